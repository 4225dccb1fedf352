#include "tools/quorvane_client/output.h"

#include "platform/console.h"
#include "platform/text.h"

#include <cstdio>

namespace quorvaneclient {

const char* const kExitStatusHelp =
    R"(Exit status: 0 done; 1 the agent could not be reached, refused the request
(it closes the connection instead of replying), the connection closed, or
what answered is not the agent; 2 the command line is wrong; 3 fetch: the
output file exists (without --force) or could not be written.)";

void Out(const std::string& utf8) {
    platform::WriteStandardOutput(platform::Utf8ToUtf16(utf8));
}

void Err(const std::string& utf8) {
    std::fprintf(stderr, "quorvane-client: %s\n", utf8.c_str());
}

int Usage(const std::string& why) {
    Err(why + "\nRun \"quorvane-client --help\" for the commands.");
    return kUsage;
}

std::string Utf8(std::u16string_view text) {
    return platform::Utf16ToUtf8(text);
}

}  // namespace quorvaneclient
