#include "tests/support/test_support.h"

#include "common/config/config_store.h"
#include "platform/folders.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << "agent-test-" << stamp << "-" << counter++;
    path_ = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool WriteDwordValue(std::u16string_view name, std::uint32_t value) {
    std::byte data[sizeof value];
    std::memcpy(data, &value, sizeof value);
    return WriteConfigValue(name, ConfigType::Dword, data);
}

std::filesystem::path AgentExecutable() {
#ifdef _WIN32
    const char16_t* name = u"ABBYYRSQuorvaneAgentService.exe";
#else
    const char16_t* name = u"ABBYYRSQuorvaneAgentService";
#endif
    return std::filesystem::path(platform::ExecutableFolder() + name);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
