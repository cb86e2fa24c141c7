#pragma once

// What this process holds: its open descriptors and resident memory, read
// from /proc. For tests and benchmarks that check what a flood leaves behind.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vx::test {

inline long openDescriptors() {
    return static_cast<long>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

/// Resident memory in KiB, or -1 when /proc does not say.
inline long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, name);
    }
    return -1;
}

} // namespace vx::test
