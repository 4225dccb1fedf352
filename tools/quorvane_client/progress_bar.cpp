/*
 * Formats byte counts and draws a 30-column progress bar on standard error. Redraws are limited to
 * one per 100 ms, except when the work is complete.
 */
#include "tools/quorvane_client/progress_bar.h"

#include <cstdio>
#include <iterator>

std::string FormatBytes(std::int64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    constexpr const char* kUnits[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // From 1023.95 on, one decimal would show 1024.0: the next unit reads better.
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

void ProgressBar::Show(std::int64_t done, std::int64_t total, const std::string& text) {
    if (!shown_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Redraws when nothing has been drawn yet, when done has reached total, or when 100 ms have
    // passed.
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100)) {
        return;
    }
    last_ = now;
    drawn_ = true;
    constexpr int kWidth = 30;
    // A total of 0 or less is drawn as full. Example: done 50 of 200 gives part 0.25, 7 of 30
    // columns filled (7.5 truncated) and 25%.
    const double part = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1;
    const int filled = static_cast<int>(part * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, ' ');
    // Spaces after the text wipe what a longer earlier text left.
    std::fprintf(stderr, "\r[%s] %3d%%  %s   ", bar.c_str(), static_cast<int>(part * 100),
                 text.c_str());
    std::fflush(stderr);
}

void ProgressBar::Finish() {
    if (drawn_) {
        // The newline leaves the final bar on screen and moves later messages below it. drawn_ is
        // reset so a second Finish, such as the one from the destructor, writes nothing.
        std::fputc('\n', stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}
