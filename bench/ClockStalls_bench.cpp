// How often the CPU is taken away from a thread that does nothing but read
// the monotonic clock: the floor under any busy-wait sender's timing on this
// machine. Run it pinned to the sender's CPU (scripts/bench-udprate does).
//
//   ClockStalls_bench [SECONDS] [THRESHOLD_US]
//
// Prints one line: stalls (two readings further apart than the threshold,
// 3 us by default) per second, and their median, p90 and longest length.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const double thresholdUs = argc > 2 ? std::atof(argv[2]) : 3.0;
    if (seconds <= 0 || seconds > 60 || thresholdUs <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS (0-60]] [THRESHOLD_US]\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto threshold = std::chrono::nanoseconds(static_cast<int64_t>(thresholdUs * 1000));
    const auto length = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    std::vector<int64_t> stalls;
    stalls.reserve(1 << 20);
    const auto start = Clock::now();
    auto previous = start;
    for (;;) {
        const auto now = Clock::now();
        if (now - previous > threshold && stalls.size() < stalls.capacity()) {
            stalls.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count());
        }
        previous = now;
        if (now - start >= length) {
            break;
        }
    }
    std::sort(stalls.begin(), stalls.end());
    const auto at = [&](double q) {
        return stalls.empty() ? 0.0
                              : static_cast<double>(stalls[static_cast<std::size_t>(q * (stalls.size() - 1))]) / 1000;
    };
    std::printf("stalls_per_s=%.0f median_us=%.1f p90_us=%.1f max_us=%.1f\n",
                static_cast<double>(stalls.size()) / seconds, at(0.5), at(0.9), at(1.0));
    return 0;
}
