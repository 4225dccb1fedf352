/*
 * Converts each UTF-8 argument after the program name to UTF-16 for the portable client.
 */
#include "platform/text.h"
#include "tools/quorvane_client/quorvane_client.h"

int main(int argc, char** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(platform::Utf8ToUtf16(argv[i]));
    }
    return RunQuorvaneClient(args);
}
