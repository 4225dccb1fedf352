#include "tools/quorvane_client/quorvane_client.h"

// wmain: paths on the command line keep every character, whatever the code page.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view arg(argv[i]);
        args.emplace_back(arg.begin(), arg.end());
    }
    return RunQuorvaneClient(args);
}
