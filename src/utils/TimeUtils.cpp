/*
 * Reads the wall, monotonic and thread CPU clocks and waits for deadlines by sleeping through most
 * of the span and spinning through the rest. sleepUntil leaves a fixed spinThreshold of
 * microseconds to the spin. PreciseWaiter works in nanoseconds and adapts instead: SleepMargin
 * decides how long to sleep, and the outcome of each wait is fed back to adjust the next one.
 */
#include "utils/TimeUtils.h"

#include <sys/prctl.h>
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

int64_t monotonicNanos() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The wake time is absolute, so a sleep interrupted by a signal is simply repeated without working
// out what is left.
void sleepUntilNanos(int64_t wakeNs) {
    struct timespec until;
    until.tv_sec = static_cast<time_t>(wakeNs / 1000000000);
    until.tv_nsec = static_cast<long>(wakeNs % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

int64_t spinUntilNanos(int64_t deadlineNs, int64_t nowNs) {
    while (nowNs < deadlineNs) {
        nowNs = monotonicNanos();
    }
    return nowNs;
}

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
        // Measured afresh, because the sleep may have overrun.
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

// Each delta is first minus second, so a clock moving from 1000 to 1001 gives -1. The median keeps
// a single clock step or preemption from distorting the result; 30 rounds pick index 15 of the
// sorted values.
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

// Holds back the margin for spinning and returns 0 when the remainder would not repay the CPU cost
// of a sleep. With a margin of 60000 and a cost of 5000, a span of 100000 sleeps 40000, while
// 62000 leaves only 2000 and is spun through.
int64_t SleepMargin::sleepSpan(int64_t spanNs) const {
    const int64_t sleep = spanNs - margin_;
    return sleep >= cost_ ? sleep : 0;
}

// Away from its bounds the margin holds steady when late wakes make up STEP_DOWN_NS / (STEP_UP_NS
// + STEP_DOWN_NS) of all wakes.
void SleepMargin::recordWake(int64_t overshootNs) {
    if (overshootNs > margin_) {
        margin_ = std::min(margin_ + STEP_UP_NS, CEILING_NS);
    } else {
        margin_ = std::max(margin_ - STEP_DOWN_NS, FLOOR_NS);
    }
}

// Without a sleep there is no overshoot to learn from, so an overgrown margin would never shrink
// again. Only spans long enough to sleep at the smallest margin count.
void SleepMargin::recordSpunThrough(int64_t spanNs) {
    if (spanNs - FLOOR_NS >= cost_) {
        margin_ = std::max(margin_ - STEP_DOWN_NS, FLOOR_NS);
    }
}

// Moves by a fixed step whatever the difference, so one extreme sample shifts the cost no further
// than a mild one.
void SleepMargin::recordCost(int64_t cpuNs) {
    if (cpuNs > cost_) {
        cost_ = std::min(cost_ + COST_STEP_NS, CEILING_NS);
    } else if (cpuNs < cost_) {
        cost_ = std::max(cost_ - COST_STEP_NS, COST_FLOOR_NS);
    }
}

namespace {

int64_t threadCpuNanos() {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) {
        return -1;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int64_t PreciseWaiter::waitUntil(int64_t deadlineNs) {
    int64_t now = monotonicNanos();
    const int64_t span = deadlineNs - now;
    const int64_t sleep = margin_.sleepSpan(span);
    if (sleep > 0) {
        const int64_t wake = now + sleep;
        // Reading the CPU clock costs time itself, so after the first COST_SAMPLES sleeps only
        // every COST_SAMPLE_EVERY-th is measured.
        const bool sample = sleeps_ < COST_SAMPLES || sleeps_ % COST_SAMPLE_EVERY == 0;
        ++sleeps_;
        const int64_t cpuBefore = sample ? threadCpuNanos() : -1;
        sleepUntilNanos(wake);
        const int64_t cpuAfter = cpuBefore >= 0 ? threadCpuNanos() : -1;
        now = monotonicNanos();
        // Overshoot counts from the planned wake, not the deadline: one larger than the margin
        // used for this sleep means the deadline was missed.
        margin_.recordWake(now - wake);
        lateWakes_ += now > deadlineNs ? 1 : 0;
        if (cpuAfter >= 0) {
            margin_.recordCost(cpuAfter - cpuBefore);
        }
    } else if (span > 0) {
        margin_.recordSpunThrough(span);
    }
    return spinUntilNanos(deadlineNs, now);
}

// Timer slack belongs to the calling thread, so the object has to be destroyed on the thread that
// created it. If the old value reads as 0 or an error, neither end changes anything.
ScopedTimerSlack::ScopedTimerSlack(unsigned long slackNs) : previous_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (previous_ > 0) {
        prctl(PR_SET_TIMERSLACK, slackNs, 0, 0, 0);
    }
}

ScopedTimerSlack::~ScopedTimerSlack() {
    if (previous_ > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
    }
}

} // namespace utils
} // namespace ravlet
} // namespace vx
