/*
 * Replaces the process log with an in-memory list. LogMessage and LogMessageW append each line
 * along with the id of the thread that wrote it. The logcapture functions clear, copy and search
 * that list under one shared mutex.
 */
#include "tests/recognition/log_capture.h"

#include "common/log/log.h"
#include "platform/text.h"
#include "platform/thread_id.h"

#include <mutex>

namespace {

std::mutex g_lock;
// Kept index for index with g_threads, and both change only under g_lock, so ThreadOf can pair a
// line with its writer.
std::vector<logcapture::Line> g_lines;
std::vector<std::uint32_t> g_threads;  // the writer of each line

}  // namespace

void LogMessage(std::uint32_t code, const char* text, std::uint32_t level) {
    std::lock_guard guard(g_lock);
    // A null text is stored as an empty line rather than dropped.
    g_lines.push_back({code, text == nullptr ? std::string() : std::string(text), level});
    g_threads.push_back(platform::CurrentThreadId());
}

void LogMessageW(const char16_t* text, std::uint32_t level) {
    // Unlike LogMessage, a null wide text writes no line at all; any other text is logged as UTF-8
    // with code 0.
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
    g_threads.clear();
}

std::vector<Line> Lines() {
    std::lock_guard guard(g_lock);
    // Returns a copy, so Texts and Contains scan a snapshot without holding the lock.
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

std::uint32_t logcapture::ThreadOf(const std::string& fragment) {
    std::lock_guard guard(g_lock);
    for (std::size_t i = 0; i < g_lines.size(); ++i) {
        if (g_lines[i].text.find(fragment) != std::string::npos) {
            return g_threads[i];
        }
    }
    return 0;
}
