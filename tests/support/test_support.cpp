/*
 * Implements the shared test helpers: temporary folders, log and operator-event captures, polling,
 * and locating and reading files. Each capture installs an observer lambda holding its own copy of
 * the shared State. The observer can therefore keep using the state while the capture is being
 * destroyed, and each State's mutex guards it against observers called from other threads. A
 * capture's destructor clears the observer, so it collects only between its construction and
 * destruction.
 */
#include "tests/support/test_support.h"

#include "common/config/config_store.h"
#include "common/log/log.h"
#include "platform/folders.h"

#include <atomic>
#include <charconv>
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
    // Two folders made in the same clock tick still differ by the counter, for example
    // agent-test-5000-0 and agent-test-5000-1.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << "agent-test-" << stamp << "-" << counter++;
    path_ = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool WriteDwordValue(std::u16string_view name, std::uint32_t value) {
    // The value's bytes are stored in the host's byte order.
    std::byte data[sizeof value];
    std::memcpy(data, &value, sizeof value);
    return WriteConfigValue(name, ConfigType::Dword, data);
}

void PrintTo(const LogLine& line, std::ostream* out) {
    *out << "{" << line.code << ", \"" << line.text << "\", level " << line.level << "}";
}

struct LogCapture::State {
    struct Entry {
        LogLine line;
        std::uint32_t thread = 0;
    };
    mutable std::mutex lock;
    std::vector<Entry> entries;
};

struct EventCapture::State {
    mutable std::mutex lock;
    std::vector<Event> events;
};

EventCapture::EventCapture() : state_(std::make_shared<State>()) {
    // The lambda copies the shared_ptr, so the state outlives the capture for as long as the
    // observer holds it.
    SetOperatorEventObserver([state = state_](const OperatorEventRecord& record) {
        std::lock_guard guard(state->lock);
        state->events.push_back({record.event, record.severity, std::string(record.text)});
    });
}

EventCapture::~EventCapture() {
    SetOperatorEventObserver(nullptr);
}

std::vector<EventCapture::Event> EventCapture::Events() const {
    std::lock_guard guard(state_->lock);
    // A copy is returned under the lock, so callers read it without holding the lock.
    return state_->events;
}

std::size_t EventCapture::Count(OperatorEvent event) const {
    std::lock_guard guard(state_->lock);
    return static_cast<std::size_t>(
        std::count_if(state_->events.begin(), state_->events.end(),
                      [&](const Event& entry) { return entry.event == event; }));
}

std::optional<std::string> EventCapture::TextOf(OperatorEvent event) const {
    std::lock_guard guard(state_->lock);
    for (const auto& entry : state_->events) {
        if (entry.event == event) {
            return entry.text;
        }
    }
    return std::nullopt;
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    SetLogObserver([state = state_](const LogRecord& record) {
        // "DD:MM:YYYY hh:mm:ss:mmm (0xTHREADID) :: text"
        const std::string_view line = record.line;
        // Without the marker, the whole line counts as the text.
        const auto marker = line.find(" :: ");
        // Adding 4 skips the four characters of " :: ".
        std::string_view text = marker == std::string_view::npos ? line : line.substr(marker + 4);
        if (text.ends_with("\r\n")) {
            text.remove_suffix(2);
        }
        std::uint32_t thread = 0;
        // Parsing the hex stops at the first non-hex character, so "(0x1A2B) :: hi" yields 0x1A2B.
        // A failed parse leaves thread at 0.
        if (const auto open = line.find("(0x"); open != std::string_view::npos && open < marker) {
            std::from_chars(line.data() + open + 3, line.data() + marker, thread, 16);
        }
        // Parsing happens before the lock, so only the append is serialised.
        std::lock_guard guard(state->lock);
        state->entries.push_back({{record.code, std::string(text), record.level}, thread});
    });
}

LogCapture::~LogCapture() {
    SetLogObserver(nullptr);
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard guard(state_->lock);
    std::vector<LogLine> lines;
    for (const auto& entry : state_->entries) {
        lines.push_back(entry.line);
    }
    return lines;
}

std::vector<std::string> LogCapture::Texts() const {
    std::vector<std::string> texts;
    // Lines returns copies, so moving the text out of them touches no stored entry.
    for (auto& line : Lines()) {
        texts.push_back(std::move(line.text));
    }
    return texts;
}

bool LogCapture::Has(std::string_view text) const {
    return Count(text) > 0;
}

// This is an exact match of the whole text, unlike Contains.
std::size_t LogCapture::Count(std::string_view text) const {
    std::lock_guard guard(state_->lock);
    return static_cast<std::size_t>(
        std::count_if(state_->entries.begin(), state_->entries.end(),
                      [&](const State::Entry& entry) { return entry.line.text == text; }));
}

// Lines are searched in arrival order. A returned 0 can also mean the matching line had no thread
// id that could be read.
std::optional<std::uint32_t> LogCapture::FirstHolding(std::string_view fragment) const {
    std::lock_guard guard(state_->lock);
    for (const auto& entry : state_->entries) {
        if (entry.line.text.find(fragment) != std::string::npos) {
            return entry.thread;
        }
    }
    return std::nullopt;
}

bool LogCapture::Contains(std::string_view fragment) const {
    return FirstHolding(fragment).has_value();
}

std::uint32_t LogCapture::ThreadOf(std::string_view fragment) const {
    return FirstHolding(fragment).value_or(0);
}

void LogCapture::Clear() {
    std::lock_guard guard(state_->lock);
    state_->entries.clear();
}

// The condition is checked at least once, even with a zero deadline, and then polled every 2 ms
// until it holds or the deadline passes.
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
    // The folder string is joined to the name directly, with no separator added here.
    return std::filesystem::path(platform::ExecutableFolder() + name);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
