#include "utils/TimeUtils.h"

#include "support/ReturnsWithin.h"

#include <gtest/gtest.h>

#include <chrono>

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

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
