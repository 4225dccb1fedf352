#include "platform/text.h"
#include "service/process_entry.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::u16string> storage;
    storage.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        storage.push_back(platform::Utf8ToUtf16(argv[i]));
    }
    const std::vector<std::u16string_view> args(storage.begin(), storage.end());
    return AgentMain(args);
}
