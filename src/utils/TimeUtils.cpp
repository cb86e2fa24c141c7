#include "utils/TimeUtils.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {

namespace {

int64_t wallClockMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t monotonicMicros() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return wallClockMicros();
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Typical (negated) cost of one clock reading; a sleep whose remaining time
// is at or below it returns without spinning.
const int32_t clockCalibration = medianClockDelta(30);

} // namespace

boost::posix_time::time_duration wallClockNow() { return boost::posix_time::microseconds(wallClockMicros()); }

boost::posix_time::time_duration monotonicNow() { return boost::posix_time::microseconds(monotonicMicros()); }

void sleepUntil(const boost::posix_time::time_duration& now, const boost::posix_time::time_duration& deadline) {
    if (now.is_special() || deadline.is_special()) {
        return;
    }
    // The span is measured against the caller's wall-clock stamps, then
    // waited out on the monotonic clock, so that a wall-clock step during
    // the sleep neither cuts it short nor stretches it.
    const int64_t span = (deadline - now).total_microseconds();
    const int64_t end = monotonicMicros() + span;
    int64_t remaining = span;
    if (remaining > spinThreshold) {
        const int64_t sleepUs = remaining - spinThreshold;
        struct timespec request;
        request.tv_sec = static_cast<time_t>(sleepUs / 1000000);
        request.tv_nsec = static_cast<long>((sleepUs % 1000000) * 1000);
        struct timespec left;
        while (nanosleep(&request, &left) != 0 && errno == EINTR) {
            request = left;
        }
        remaining = end - monotonicMicros();
    }
    if (clockCalibration >= remaining) {
        return;
    }
    while (monotonicMicros() < end) {
    }
}

void sleepFor(const boost::posix_time::time_duration& d) {
    const boost::posix_time::time_duration now = wallClockNow();
    sleepUntil(now, now + d);
}

int medianClockDelta(int rounds) {
    if (rounds <= 0) {
        return 0;
    }
    std::vector<int32_t> deltas;
    deltas.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const int64_t first = wallClockMicros();
        const int64_t second = wallClockMicros();
        deltas.push_back(static_cast<int32_t>(first - second));
    }
    std::sort(deltas.begin(), deltas.end());
    return deltas[static_cast<size_t>(rounds / 2)];
}

} // namespace utils
} // namespace ravlet
} // namespace vx
