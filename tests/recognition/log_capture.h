// The recognition tests replace the process log with an in-memory one
// (log_capture.cpp defines LogMessage and LogMessageW), so that every line
// the session and the sink write can be checked exactly, with its level.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace logcapture {

struct Line {
    std::uint32_t code;
    std::string text;  // UTF-8, as the log writes wide text
    std::uint32_t level;
    bool operator==(const Line&) const = default;
};
// How a failing expectation shows a line.
void PrintTo(const Line& line, std::ostream* out);

void Clear();
std::vector<Line> Lines();
// The texts alone, in order.
std::vector<std::string> Texts();
bool Contains(const std::string& fragment);
// The thread (platform::CurrentThreadId) that wrote the first line holding
// the fragment; 0 when there is none.
std::uint32_t ThreadOf(const std::string& fragment);

}  // namespace logcapture
