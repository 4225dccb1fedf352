// The client's progress bar: one line on standard error, redrawn in place,
// and the sizes it shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// A byte count in the unit that reads best: "512 bytes", "68.4 KB",
// "1.5 MB", "2.0 GB" (units of 1024).
std::string FormatBytes(std::int64_t bytes);

class ProgressBar {
  public:
    // A bar that is not shown draws nothing: the caller decides, from the
    // options and from whether standard error is a terminal.
    explicit ProgressBar(bool shown) : shown_(shown) {}
    ~ProgressBar() { Finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Redraws the bar for done of total, with a text after it; at most every
    // 100 ms, and always at the end.
    void Show(std::int64_t done, std::int64_t total, const std::string& text);
    // Ends the line, if one was drawn.
    void Finish();

  private:
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};
