#include "platform/text.h"
#include "service/process_entry.h"
#include "service/service_status.h"
#include "standin/standin_posix.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    BlockConsoleSignals();
    // Linux has no COM registry: the recognition server's class is the
    // stand-in linked into the executable.
    RegisterRecognitionStandIn();
    std::vector<std::u16string> storage;
    storage.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        storage.push_back(platform::Utf8ToUtf16(argv[i]));
    }
    const std::vector<std::u16string_view> args(storage.begin(), storage.end());
    return AgentMain(args);
}
