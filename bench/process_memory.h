// The benchmark process's own memory figures, from /proc/self.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A "Vm..." field of /proc/self/status in KiB (VmRSS, VmHWM); -1 when absent.
inline long ReadStatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

// Resets the peak resident size, so that VmHWM measures what follows alone.
inline void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace bench
