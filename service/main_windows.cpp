/*
 * Windows entry point: hands the wide command-line arguments, as UTF-16 string views, to AgentMain
 * and returns its exit code.
 */
#include "platform/windows_text.h"
#include "service/process_entry.h"

#include <vector>

int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string_view> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        args.emplace_back(platform::AsU16(argv[i]));
    }
    return AgentMain(args);
}
