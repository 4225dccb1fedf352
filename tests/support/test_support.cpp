#include "tests/support/test_support.h"

#include "common/config/config_store.h"
#include "common/log/log.h"
#include "platform/folders.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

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

struct LogCapture::State {
    mutable std::mutex lock;
    std::vector<std::string> texts;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    SetLogObserver([state = state_](std::string_view line) {
        const auto marker = line.find(" :: ");
        std::string_view text = marker == std::string_view::npos ? line : line.substr(marker + 4);
        if (text.ends_with("\r\n")) {
            text.remove_suffix(2);
        }
        std::lock_guard guard(state->lock);
        state->texts.emplace_back(text);
    });
}

LogCapture::~LogCapture() {
    SetLogObserver(nullptr);
}

std::vector<std::string> LogCapture::Texts() const {
    std::lock_guard guard(state_->lock);
    return state_->texts;
}

bool LogCapture::Has(std::string_view text) const {
    return Count(text) > 0;
}

std::size_t LogCapture::Count(std::string_view text) const {
    std::lock_guard guard(state_->lock);
    return static_cast<std::size_t>(
        std::count(state_->texts.begin(), state_->texts.end(), std::string(text)));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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
