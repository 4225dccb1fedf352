// Runs the fuzz driver without libFuzzer: the well-formed requests of every
// code, every code cut after 1 to 7 of its bytes, then generated inputs
// (mutated requests and plain noise), all from a fixed seed so a failure
// repeats. Argument: the number of generated inputs.
#include "access/request_protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// The paths the fuzzed register lists: files of several sizes, and missing ones.
const std::vector<std::u16string>& AccessFuzzListedPaths();

namespace {

// The codes the protocol has, the operators' ones included, and their unknown
// neighbours: codes just past each range, and large ones whose low bytes
// match a known code (a reader of fewer than 8 bytes would take them for it).
constexpr std::uint64_t kCodes[] = {
    CLIENT_CODE_DISCONNECT,
    CLIENT_CODE_GETSTATS,
    CLIENT_CODE_SESSION_START,
    CLIENT_CODE_SESSION_STOP,
    CLIENT_CODE_GETNEXTDOCUMENT_ID,
    CLIENT_CODE_GETDOCUMENT_SOURCE_FILE,
    CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT,
    CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE,
    CLIENT_CODE_GETDOCUMENT_FILE_DATA,
    CLIENT_CODE_SESSION_REMOVE_START,
    CLIENT_CODE_SESSION_REMOVE_STOP,
    CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT,
    CLIENT_CODE_CHECKING_START,
    CLIENT_CODE_CHECKING_GET_STARTED_FLAG,
    CLIENT_CODE_CHECKING_GET_RECORDS_COUNT,
    CLIENT_CODE_CHECKING_GET_REMOVED_RECORDS_COUNT,
    CLIENT_CODE_CHECKING_GET_CURRENT_RECORD,
    CLIENT_CODE_CHECKING_STOP,
    CLIENT_CODE_CHECKING_START_FORCED,
    CLIENT_CODE_AGENT_STATUS,
    CLIENT_CODE_LOCATE,
    18,
    255,
    259,
    (1ull << 32) | CLIENT_CODE_GETSTATS,
    (1ull << 8) | CLIENT_CODE_GETDOCUMENT_FILE_DATA,
    ~0ull,
};

void Put(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A plausible session: requests of random codes with fitting arguments.
std::vector<std::uint8_t> Session(std::mt19937_64& random) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(random())};
    const int requests = 1 + static_cast<int>(random() % 12);
    for (int r = 0; r < requests; ++r) {
        const std::uint64_t code = kCodes[random() % std::size(kCodes)];
        Put(out, code);
        if (code == CLIENT_CODE_GETSTATS || code == CLIENT_CODE_SESSION_START ||
            code == CLIENT_CODE_SESSION_REMOVE_START) {
            Put(out, random() % 8);
        } else if (code == CLIENT_CODE_GETDOCUMENT_FILE_DATA || code == CLIENT_CODE_LOCATE) {
            const auto& listed = AccessFuzzListedPaths();
            const std::u16string path =
                random() % 3 ? listed[random() % listed.size()] : std::u16string(u"C:\\in\\a.tif");
            for (const char16_t c : path) {
                out.push_back(static_cast<std::uint8_t>(c));
                out.push_back(0);
            }
            out.push_back(0);
            out.push_back(0);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
    std::mt19937_64 random(20261216);
    for (const std::uint64_t code : kCodes) {
        std::vector<std::uint8_t> input{0};
        Put(input, code);
        Put(input, 0);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        // The code cut short, alone and behind a whole request, in two
        // different splits of the stream.
        for (std::size_t cut = 1; cut < 8; ++cut) {
            for (const std::uint8_t seed : {0, 7}) {
                std::vector<std::uint8_t> partial{seed};
                Put(partial, CLIENT_CODE_GETNEXTDOCUMENT_ID);
                Put(partial, code);
                partial.resize(1 + 8 + cut);
                LLVMFuzzerTestOneInput(partial.data(), partial.size());
                partial.erase(partial.begin() + 1, partial.begin() + 9);
                LLVMFuzzerTestOneInput(partial.data(), partial.size());
            }
        }
    }
    for (long i = 0; i < count; ++i) {
        std::vector<std::uint8_t> input = Session(random);
        switch (random() % 4) {
            case 0:  // flip some bytes
                for (int f = static_cast<int>(random() % 4); f > 0; --f) {
                    input[random() % input.size()] ^=
                        static_cast<std::uint8_t>(1u << (random() % 8));
                }
                break;
            case 1:  // cut anywhere, often inside a code
                input.resize(1 + random() % input.size());
                break;
            case 2:  // noise
                input.resize(random() % 200);
                for (auto& b : input) {
                    b = static_cast<std::uint8_t>(random());
                }
                break;
            default:
                break;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("access_fuzz: %ld generated inputs ran clean\n", count);
    return 0;
}
