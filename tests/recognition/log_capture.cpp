#include "tests/recognition/log_capture.h"

#include "common/log/log.h"
#include "platform/text.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::vector<logcapture::Line> g_lines;

}  // namespace

void LogMessage(std::uint32_t code, const char* text, std::uint32_t level) {
    std::lock_guard guard(g_lock);
    g_lines.push_back({code, text == nullptr ? std::string() : std::string(text), level});
}

void LogMessageW(const char16_t* text, std::uint32_t level) {
    if (text == nullptr) {
        return;
    }
    LogMessage(0, platform::Utf16ToUtf8(text).c_str(), level);
}

namespace logcapture {

void PrintTo(const Line& line, std::ostream* out) {
    *out << "{" << line.code << ", \"" << line.text << "\", level " << line.level << "}";
}

void Clear() {
    std::lock_guard guard(g_lock);
    g_lines.clear();
}

std::vector<Line> Lines() {
    std::lock_guard guard(g_lock);
    return g_lines;
}

std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) {
        texts.push_back(line.text);
    }
    return texts;
}

bool Contains(const std::string& fragment) {
    for (const Line& line : Lines()) {
        if (line.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace logcapture
