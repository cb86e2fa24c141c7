#pragma once
// Clock readings and the precise sleep.
//
// Wall-clock stamps are durations since 1970-01-01 00:00 UTC (microsecond
// resolution); monotonic stamps are durations since the monotonic clock's
// origin. Not-a-date-time marks a value that is not set.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>

namespace vx {
namespace ravlet {
namespace utils {

/// Part of a sleep, in microseconds, that is spun instead of slept.
constexpr int32_t spinThreshold = 10000;

/// Nanoseconds since the monotonic clock's origin (CLOCK_MONOTONIC, the clock
/// of std::chrono::steady_clock).
int64_t monotonicNanos();

/// Sleeps until `wakeNs` on the monotonic clock (as monotonicNanos), through
/// interruptions; ends within the thread's timer slack after it.
void sleepUntilNanos(int64_t wakeNs);

/// Spins until the monotonic clock reads `deadlineNs` or later, from a
/// reading `nowNs` taken just before; returns the reading it ended at.
int64_t spinUntilNanos(int64_t deadlineNs, int64_t nowNs);

/// Microseconds since the Unix epoch, read with gettimeofday.
boost::posix_time::time_duration wallClockNow();

/// Microseconds since the monotonic clock's origin (CLOCK_MONOTONIC); the
/// wall clock when the monotonic clock cannot be read.
boost::posix_time::time_duration monotonicNow();

/// Blocks the calling thread until the wall clock reaches `deadline`; `now`
/// is the caller's current wall-clock stamp. The span from `now` to
/// `deadline` is waited out on the monotonic clock, so a step of the wall
/// clock neither cuts the sleep short nor stretches it. Sleeps all but the
/// last spinThreshold and spins through the rest. Returns at once when either
/// value is not a date-time or the deadline has passed.
void sleepUntil(const boost::posix_time::time_duration& now, const boost::posix_time::time_duration& deadline);

/// Sleeps for `d` with the precision of sleepUntil.
void sleepFor(const boost::posix_time::time_duration& d);

/// Reads the wall clock twice back to back `rounds` times and returns the
/// median of (first - second) in microseconds: zero or the negated typical
/// cost of one clock reading.
int medianClockDelta(int rounds);

/// Decides how much of a wait to sleep, from two figures learnt as the
/// waits run:
///   - the margin: how long before the deadline a sleep has to end so that
///     spinning the rest meets the deadline. It follows the 95th percentile
///     of the overshoots (how long after the time it was asked to end a
///     sleep returns): it rises a large step after each wake past it and
///     falls a step a nineteenth of that size after each wake within it, so
///     that about one wake in twenty comes late (by no more than the tail of
///     the overshoots reaches past their 95th percentile), and a single wake
///     delayed by a descheduled thread moves it by one step only;
///   - the cost: the CPU time one sleep takes (entering it, the switches,
///     the timer), its median. A sleep shorter than that saves nothing over
///     spinning, so the shortest sleep taken is the cost.
/// Both stay within bounds; at the ceiling (above the longest gap of
/// busy-wait pacing) nothing is slept, so that a machine whose sleeps keep
/// waking late is spun through as if there were no sleeping.
class SleepMargin {
public:
    static constexpr int64_t INITIAL_NS = 50 * 1000;
    static constexpr int64_t FLOOR_NS = 1000;
    static constexpr int64_t CEILING_NS = 250 * 1000;
    static constexpr int64_t STEP_UP_NS = 2000;
    static constexpr int64_t STEP_DOWN_NS = STEP_UP_NS / 19;
    static constexpr int64_t COST_INITIAL_NS = 4000;
    static constexpr int64_t COST_FLOOR_NS = 2000;
    static constexpr int64_t COST_STEP_NS = 250;

    int64_t get() const { return margin_; }
    /// The CPU time one sleep takes: the shortest sleep worth taking.
    int64_t cost() const { return cost_; }

    /// How much of a wait of `spanNs` to sleep: the span less the margin, or
    /// 0 when that is shorter than the cost of a sleep.
    int64_t sleepSpan(int64_t spanNs) const;

    /// A sleep returned `overshootNs` after the time it was asked to end.
    void recordWake(int64_t overshootNs);

    /// A wait of `spanNs` was spun through: sleepSpan gave 0. Where a smaller
    /// margin would have left a sleep worth taking, it counts as a wake within
    /// the margin (the wait ended on time): a margin raised by a bad spell
    /// comes down again and sleeping is tried anew.
    void recordSpunThrough(int64_t spanNs);

    /// A sleep took `cpuNs` of the thread's CPU time.
    void recordCost(int64_t cpuNs);

private:
    int64_t margin_ = INITIAL_NS;
    int64_t cost_ = COST_INITIAL_NS;
};

/// Waits for deadlines on the monotonic clock (nanoseconds, as
/// monotonicNanos): sleeps through the part of the wait that the margin
/// allows and spins the rest, measuring each sleep's overshoot into the
/// margin. For waits that must end on time to within the cost of a clock
/// reading, such as datagrams sent at a fixed rate. The first COST_SAMPLES
/// sleeps, then every COST_SAMPLE_EVERY-th, also measure their CPU time.
/// Sleeps end within the thread's timer slack; see ScopedTimerSlack. One
/// waiter serves one thread at a time.
class PreciseWaiter {
public:
    static constexpr uint64_t COST_SAMPLES = 64;
    static constexpr uint64_t COST_SAMPLE_EVERY = 8;

    /// Returns the reading of the monotonic clock the wait ended at: the
    /// deadline or later (at once when the deadline has passed).
    int64_t waitUntil(int64_t deadlineNs);

    const SleepMargin& margin() const { return margin_; }
    /// Waits that slept, and of those the ones that woke past the deadline.
    uint64_t sleeps() const { return sleeps_; }
    uint64_t lateWakes() const { return lateWakes_; }

private:
    SleepMargin margin_;
    uint64_t sleeps_ = 0;
    uint64_t lateWakes_ = 0;
};

/// Sets the calling thread's timer slack (how late the kernel may end its
/// sleeps to batch wake-ups; 50 us by default) for the object's lifetime and
/// restores the previous value afterwards. Create and destroy it on the same
/// thread. `slackNs` is at least 1 (0 would mean the default). Where the
/// slack cannot be set, sleeps stay as they were.
class ScopedTimerSlack {
public:
    explicit ScopedTimerSlack(unsigned long slackNs);
    ~ScopedTimerSlack();
    ScopedTimerSlack(const ScopedTimerSlack&) = delete;
    ScopedTimerSlack& operator=(const ScopedTimerSlack&) = delete;

private:
    long previous_;
};

} // namespace utils
} // namespace ravlet
} // namespace vx
