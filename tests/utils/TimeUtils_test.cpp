#include "utils/TimeUtils.h"

#include "support/ReturnsWithin.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::time_duration;

TEST(Clocks, WallClockCountsFromUnixEpoch) {
    // std::time reads the coarse clock, which may still show the previous
    // second: the bounds come from the precise wall clock.
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = seconds();
    const time_duration now = wallClockNow();
    const auto after = seconds();
    EXPECT_FALSE(now.is_special());
    EXPECT_GE(now.total_seconds(), before);
    EXPECT_LE(now.total_seconds(), after);
}

TEST(Clocks, MonotonicNeverGoesBack) {
    time_duration previous = monotonicNow();
    for (int i = 0; i < 1000; ++i) {
        const time_duration now = monotonicNow();
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_GT(previous, time_duration(0, 0, 0));
}

TEST(Clocks, MonotonicNanosIsTheSteadyClock) {
    const auto steady = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const int64_t before = steady();
    const int64_t now = monotonicNanos();
    const int64_t after = steady();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(MedianClockDelta, NeverPositive) {
    EXPECT_LE(medianClockDelta(30), 0);
    EXPECT_LE(medianClockDelta(1), 0);
    EXPECT_EQ(0, medianClockDelta(0));
}

// The sleeps are checked only for not ending before their deadline; how
// closely they meet it is measured by the benchmarks. The span from the
// caller's stamp to the deadline is waited out on the monotonic clock, so
// the check reads that clock alone: the wall clock, read in microseconds of
// its own and possibly slewed meanwhile, may show the deadline a little late.
TEST(SleepUntil, DoesNotReturnBeforeDeadline) {
    for (int ms : {0, 1, 5, 9, 10, 11, 25}) {
        SCOPED_TRACE(ms);
        const time_duration now = wallClockNow();
        const time_duration startMono = monotonicNow();
        const time_duration deadline = now + milliseconds(ms);
        sleepUntil(now, deadline);
        EXPECT_GE(monotonicNow() - startMono, milliseconds(ms));
    }
}

TEST(SleepUntil, PastOrUnsetDeadlineReturns) {
    // Each call returns without waiting. The spans are an hour or more, so a
    // call that waits at all hangs, and the bound fails it long before the
    // test program's time-out.
    const auto took = vx::test::returnsWithin(std::chrono::seconds(30), [] {
        const time_duration now = wallClockNow();
        sleepUntil(now, now - hours(1));
        sleepUntil(now, now - microseconds(1));
        sleepUntil(now, now);
        sleepUntil(time_duration(not_a_date_time), now + hours(1));
        sleepUntil(time_duration(boost::posix_time::neg_infin), now + hours(1));
        sleepUntil(now, time_duration(not_a_date_time));
        sleepUntil(now, time_duration(boost::posix_time::pos_infin));
    });
    EXPECT_TRUE(took) << "sleepUntil still waiting after 30 s";
}

TEST(SleepFor, DoesNotReturnEarly) {
    const time_duration start = monotonicNow();
    sleepFor(milliseconds(15));
    EXPECT_GE(monotonicNow() - start, milliseconds(15));
    sleepFor(milliseconds(-5));
    sleepFor(time_duration(not_a_date_time));
}

// --- The sleep margin, fed with overshoots and costs instead of real sleeps.

constexpr int64_t US = 1000;

/// A fixed pseudo-random sequence, the same in every run.
class Sequence {
public:
    /// Uniform in [low, high].
    int64_t uniform(int64_t low, int64_t high) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return low + static_cast<int64_t>((state_ >> 33) % static_cast<uint64_t>(high - low + 1));
    }

private:
    uint64_t state_ = 12345;
};

struct Spell {
    std::string name;
    std::function<int64_t(Sequence&)> draw;
    int64_t lowest;  ///< where the figure settles, at least ...
    int64_t highest; ///< ... and at most
};

// A margin that follows the 95th percentile lets about one wake in twenty
// come late, covers overshoots that come often, and is not held up by wakes
// that come very late now and then (a descheduled thread, not the timer).
TEST(SleepMargin, FollowsTheNinetyFifthPercentileOfTheOvershoots) {
    const int64_t up = SleepMargin::STEP_UP_NS;
    const std::vector<Spell> spells = {
        {"steady 3 us", [](Sequence&) { return 3 * US; }, 3 * US - SleepMargin::STEP_DOWN_NS, 3 * US + up},
        {"steady 120 us", [](Sequence&) { return 120 * US; }, 120 * US - SleepMargin::STEP_DOWN_NS, 120 * US + up},
        // The 95th percentile is 21.8 us.
        {"18-22 us, one in 100 at 5 ms",
         [](Sequence& random) { return random.uniform(0, 99) == 0 ? 5000 * US : random.uniform(18 * US, 22 * US); },
         18 * US, 22 * US + 5 * up},
        {"18-22 us, one in 10 at 60 us",
         [](Sequence& random) { return random.uniform(0, 9) == 0 ? 60 * US : random.uniform(18 * US, 22 * US); },
         50 * US, 60 * US + up},
    };
    for (const auto& spell : spells) {
        SCOPED_TRACE(spell.name);
        Sequence random;
        SleepMargin margin;
        for (int i = 0; i < 20000; ++i) {
            margin.recordWake(spell.draw(random));
        }
        int late = 0;
        int64_t lowest = SleepMargin::CEILING_NS;
        int64_t highest = SleepMargin::FLOOR_NS;
        const int wakes = 20000;
        for (int i = 0; i < wakes; ++i) {
            const int64_t overshoot = spell.draw(random);
            late += overshoot > margin.get() ? 1 : 0;
            margin.recordWake(overshoot);
            lowest = std::min(lowest, margin.get());
            highest = std::max(highest, margin.get());
        }
        EXPECT_GE(lowest, spell.lowest);
        EXPECT_LE(highest, spell.highest);
        EXPECT_GE(late, wakes * 3 / 100);
        EXPECT_LE(late, wakes * 7 / 100);
    }
}

TEST(SleepMargin, StaysWithinItsBounds) {
    SleepMargin margin;
    EXPECT_EQ(SleepMargin::INITIAL_NS, margin.get());
    EXPECT_EQ(SleepMargin::COST_INITIAL_NS, margin.cost());
    for (int i = 0; i < 2000; ++i) {
        margin.recordWake(10 * 1000 * US);
        margin.recordCost(10 * 1000 * US);
    }
    EXPECT_EQ(SleepMargin::CEILING_NS, margin.get());
    EXPECT_EQ(SleepMargin::CEILING_NS, margin.cost());
    // At the ceiling not even the longest gap of busy-wait pacing is slept in.
    EXPECT_EQ(0, margin.sleepSpan(202 * US));
    // Woken on time or (read with a coarser clock) apparently early.
    for (int i = 0; i < 20000; ++i) {
        margin.recordWake(i % 2 == 0 ? 0 : -5 * US);
        margin.recordCost(0);
    }
    EXPECT_EQ(SleepMargin::FLOOR_NS, margin.get());
    EXPECT_EQ(SleepMargin::COST_FLOOR_NS, margin.cost());
}

// The cost follows the median of what sleeps took: a sleep now and then that
// is charged a page fault or an interrupt does not make short sleeps look
// dear, and on a machine where sleeping is dear, sleeps that would cost more
// than the spinning they replace are not taken.
TEST(SleepMargin, ShortestSleepIsTheMedianCostOfASleep) {
    const std::vector<Spell> spells = {
        {"2-3 us", [](Sequence& random) { return random.uniform(2 * US, 3 * US); }, 2 * US, 3 * US},
        {"13-15 us, one in 4 at 300 us",
         [](Sequence& random) { return random.uniform(0, 3) == 0 ? 300 * US : random.uniform(13 * US, 15 * US); },
         13 * US, 16 * US},
    };
    for (const auto& spell : spells) {
        SCOPED_TRACE(spell.name);
        Sequence random;
        SleepMargin margin;
        for (int i = 0; i < 2000; ++i) {
            margin.recordCost(spell.draw(random));
        }
        int64_t lowest = SleepMargin::CEILING_NS;
        int64_t highest = 0;
        for (int i = 0; i < 2000; ++i) {
            margin.recordCost(spell.draw(random));
            lowest = std::min(lowest, margin.cost());
            highest = std::max(highest, margin.cost());
        }
        EXPECT_GE(lowest, spell.lowest - SleepMargin::COST_STEP_NS);
        EXPECT_LE(highest, spell.highest + SleepMargin::COST_STEP_NS);
        // What is left of a wait after the margin is slept only when it is at
        // least the cost.
        const int64_t cost = margin.cost();
        EXPECT_EQ(cost, margin.sleepSpan(margin.get() + cost));
        EXPECT_EQ(0, margin.sleepSpan(margin.get() + cost - 1));
    }
}

TEST(SleepMargin, SleepsWhatTheMarginLeavesWhenItIsWorthASleep) {
    const SleepMargin margin;
    const int64_t m = SleepMargin::INITIAL_NS;
    const int64_t cost = SleepMargin::COST_INITIAL_NS;
    EXPECT_EQ(100 * US - m, margin.sleepSpan(100 * US));
    EXPECT_EQ(cost, margin.sleepSpan(m + cost));
    EXPECT_EQ(0, margin.sleepSpan(m + cost - 1));
    EXPECT_EQ(0, margin.sleepSpan(m));
    EXPECT_EQ(0, margin.sleepSpan(10 * US));
    EXPECT_EQ(0, margin.sleepSpan(-10 * US));
}

// A bad spell drives the margin to its ceiling, where no busy-wait gap is
// long enough to sleep in; the waits spun through then bring it down until
// sleeping is tried again. Waits too short for any sleep leave it alone.
TEST(SleepMargin, WaitsSpunThroughBringARaisedMarginDown) {
    SleepMargin margin;
    for (int i = 0; i < 1000; ++i) {
        margin.recordWake(1000 * US);
    }
    const int64_t raised = margin.get();
    for (int i = 0; i < 1000; ++i) {
        margin.recordSpunThrough(SleepMargin::FLOOR_NS + margin.cost() - 1);
        margin.recordSpunThrough(0);
    }
    EXPECT_EQ(raised, margin.get());
    const int64_t gap = 80 * US;
    ASSERT_EQ(0, margin.sleepSpan(gap));
    int spun = 0;
    while (margin.sleepSpan(gap) == 0 && spun < 100000) {
        margin.recordSpunThrough(gap);
        ++spun;
    }
    EXPECT_GT(margin.sleepSpan(gap), 0);
    const int64_t needed = raised - (gap - margin.cost());
    EXPECT_EQ((needed + SleepMargin::STEP_DOWN_NS - 1) / SleepMargin::STEP_DOWN_NS, spun);
}

// How closely the waits meet their deadlines is measured by the benchmarks;
// here only that they never end early and that long waits sleep.
TEST(PreciseWaiter, NeverEndsBeforeTheDeadlineAndReturnsTheReading) {
    PreciseWaiter waiter;
    for (int64_t span : {-1000 * US, int64_t{0}, 2 * US, 30 * US, 80 * US, 300 * US, 2000 * US}) {
        SCOPED_TRACE(span);
        const int64_t deadline = monotonicNanos() + span;
        const int64_t ended = waiter.waitUntil(deadline);
        const int64_t after = monotonicNanos();
        EXPECT_GE(ended, deadline);
        EXPECT_LE(ended, after);
    }
}

// A wait far longer than the margin sleeps, and its sleep is measured: how
// late it woke (the margin moves) and what it cost. A thread descheduled
// between taking the deadline and the wait may find too little of it left to
// sleep, so it gets a few tries.
TEST(PreciseWaiter, LongWaitSleepsAndMeasuresTheSleep) {
    PreciseWaiter waiter;
    for (int i = 0; i < 20 && waiter.sleeps() == 0; ++i) {
        waiter.waitUntil(monotonicNanos() + 2000 * US);
    }
    ASSERT_GE(waiter.sleeps(), 1u);
    EXPECT_NE(SleepMargin::INITIAL_NS, waiter.margin().get());
    EXPECT_NE(SleepMargin::COST_INITIAL_NS, waiter.margin().cost());
}

TEST(ScopedTimerSlack, SetsTheSlackAndRestoresIt) {
    const long before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ASSERT_GT(before, 0);
    {
        const ScopedTimerSlack slack(1);
        EXPECT_EQ(1, prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
        {
            const ScopedTimerSlack inner(7000);
            EXPECT_EQ(7000, prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
        }
        EXPECT_EQ(1, prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    }
    EXPECT_EQ(before, prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
