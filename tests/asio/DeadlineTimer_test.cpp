/*
 * Checks the deadline timer's waits and its lateness compensation, then two rules of the factory
 * and the event loop. The wait tests arm a timer, run the loop on the test's own thread until no
 * work is left, and look at the codes the handlers recorded. With compensation on, a timer is
 * armed early by the average lateness, noteExpiry updates that average from the handler's actual
 * start, and waitUntilDue sleeps off what remains. The switch and the average are static, shared
 * by all timers, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/error.hpp>

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/DeadlineTimer.h"
#include "asio/IoService.h"
#include "support/ReturnsWithin.h"
#include "utils/TimeUtils.h"

namespace vx::ravlet::asio {
namespace {

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

// Each test gets its own loop: a loop that ran out of work cannot be restarted.
class DeadlineTimerTest : public ::testing::Test {
protected:
    // Compensation off and an average of 0 are the starting point the tests count on; some of the
    // expected numbers hold only from there.
    void SetUp() override {
        DeadlineTimer::setTimerCompensation(false);
        DeadlineTimer::setAverageLatenessForTest(0);
    }
    // Repeated here so that a test that turned compensation on does not change timers in tests
    // outside this fixture.
    void TearDown() override {
        DeadlineTimer::setTimerCompensation(false);
        DeadlineTimer::setAverageLatenessForTest(0);
    }

    // The handler keeps a reference: the vector must outlive the loop's run, in which the handler
    // is called.
    WaitHandler record(std::vector<boost::system::error_code>& into) {
        return [&into](const boost::system::error_code& ec) { into.push_back(ec); };
    }

    AsioFactory factory_;
    IIoServicePtr loop_ = factory_.createIoService();
};

TEST_F(DeadlineTimerTest, NewTimerWaitsZero) {
    std::vector<boost::system::error_code> results;
    auto timer = factory_.createDeadlineTimer(loop_);
    // No expiry was set, yet the wait ends with success instead of an error or an endless wait.
    timer->asyncWait(record(results));
    EXPECT_TRUE(results.empty()); // never run inside the call
    loop_->run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}

TEST_F(DeadlineTimerTest, NotADateTimeBecomesZeroInCallersVariable) {
    std::vector<boost::system::error_code> results;
    auto timer = factory_.createDeadlineTimer(loop_);
    time_duration d(boost::posix_time::not_a_date_time);
    // Takes its argument by reference and writes the replacement back, which is why callers pass a
    // named variable and not a temporary.
    timer->expiresFromNow(d);
    EXPECT_EQ(d, time_duration(0, 0, 0));
    timer->asyncWait(record(results));
    loop_->run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}

TEST_F(DeadlineTimerTest, SecondWaitAbortsTheFirst) {
    std::vector<boost::system::error_code> first;
    std::vector<boost::system::error_code> second;
    auto timer = factory_.createDeadlineTimer(loop_);
    time_duration d = hours(1);
    timer->expiresFromNow(d);
    timer->asyncWait(record(first));
    d = milliseconds(1);
    // Arming the timer anew gives up the hour's wait. Its handler still runs, with
    // operation_aborted, so run() returns after about a millisecond and not after an hour.
    timer->expiresFromNow(d);
    timer->asyncWait(record(second));
    loop_->run();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], boost::asio::error::operation_aborted);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0]);
}

TEST_F(DeadlineTimerTest, CancelCompletesPendingWaitWithOperationAborted) {
    std::vector<boost::system::error_code> results;
    auto timer = factory_.createDeadlineTimer(loop_);
    time_duration d = hours(1);
    timer->expiresFromNow(d);
    timer->asyncWait(record(results));
    // Nothing runs the loop yet, so the cancel only makes the handler ready; the run below
    // delivers it.
    timer->cancel();
    loop_->run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], boost::asio::error::operation_aborted);
}

TEST_F(DeadlineTimerTest, CancelWithNothingPendingLeavesTheTimerUsable) {
    std::vector<boost::system::error_code> results;
    auto timer = factory_.createDeadlineTimer(loop_);
    // This cancel is not remembered: the wait started after it ends normally.
    timer->cancel();
    timer->asyncWait(record(results));
    loop_->run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}

TEST_F(DeadlineTimerTest, DestroyedTimerStillCallsPendingHandlerOnce) {
    // Declared outside the block because the handler writes to it after the timer is gone.
    std::vector<boost::system::error_code> results;
    {
        auto timer = factory_.createDeadlineTimer(loop_);
        time_duration d = hours(1);
        timer->expiresFromNow(d);
        timer->asyncWait(record(results));
    }
    EXPECT_TRUE(results.empty());
    loop_->run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], boost::asio::error::operation_aborted);
}

TEST_F(DeadlineTimerTest, WithoutCompensationNoteAndWaitChangeNothing) {
    // Built on the loop's context directly, since the test reads values of the concrete class. The
    // cast holds because the factory made this loop.
    DeadlineTimer timer(static_cast<IoService&>(*loop_).getContext());
    DeadlineTimer::setAverageLatenessForTest(1234);
    time_duration d = milliseconds(10);
    timer.expiresFromNow(d);
    // The average of 1234 us is left out of the sum: compensated, the wait would be 8766 us.
    EXPECT_EQ(timer.getWaitDuration(), milliseconds(10));
    EXPECT_EQ(timer.getDueTime(), time_duration(0, 0, 0));
    EXPECT_EQ(timer.getScheduledTime(), time_duration(0, 0, 0));
    timer.noteExpiry(utils::wallClockNow());
    EXPECT_EQ(DeadlineTimer::getAverageLateness(), 1234);
    timer.waitUntilDue(utils::wallClockNow() - hours(1)); // must not block
}

// The worked example: average 2000 us, a 10 ms timer, handler 8.5 ms late.
TEST_F(DeadlineTimerTest, CompensationArithmetic) {
    DeadlineTimer::setTimerCompensation(true);
    DeadlineTimer::setAverageLatenessForTest(2000);
    DeadlineTimer timer(static_cast<IoService&>(*loop_).getContext());

    time_duration d = milliseconds(10);
    // The timer reads the clock itself, somewhere between these two readings, so its due time can
    // only be bounded: 10 ms after each of them.
    const time_duration before = utils::wallClockNow();
    timer.expiresFromNow(d);
    const time_duration after = utils::wallClockNow();

    EXPECT_EQ(d, milliseconds(10));
    // 10 ms less the average of 2 ms. The scheduled time lies the same 2 ms before the due time.
    EXPECT_EQ(timer.getWaitDuration(), milliseconds(8));
    EXPECT_GE(timer.getDueTime(), before + milliseconds(10));
    EXPECT_LE(timer.getDueTime(), after + milliseconds(10));
    EXPECT_EQ(timer.getDueTime() - timer.getScheduledTime(), milliseconds(2));

    // A made-up start, 0.5 ms after the scheduled time and so 8.5 ms after arming, keeps the
    // result independent of how fast the test runs.
    const time_duration now = timer.getScheduledTime() + microseconds(500);
    timer.noteExpiry(now);
    // The new lateness weighs 0.7 and the old average 0.3: 0.7 * 500 + 0.3 * 2000 = 350 + 600 =
    // 950.
    EXPECT_EQ(DeadlineTimer::getAverageLateness(), 950);

    // Sleeps the remaining 1.5 ms; at or after the due time it returns at once.
    timer.waitUntilDue(now);
    timer.waitUntilDue(timer.getDueTime());
    timer.waitUntilDue(timer.getDueTime() + hours(1));
    timer.waitUntilDue(time_duration(boost::posix_time::not_a_date_time));
}

TEST_F(DeadlineTimerTest, CompensatedWaitDurationForSpecialAndShortDurations) {
    DeadlineTimer::setTimerCompensation(true);
    DeadlineTimer::setAverageLatenessForTest(2000);
    DeadlineTimer timer(static_cast<IoService&>(*loop_).getContext());

    struct Case {
        const char* name;
        time_duration duration;
        time_duration expected;
    };
    // A wait never goes below zero: 1500 us less 2000 us gives 0, not -500 us. Plus infinity stays
    // infinite, while the other special values become 0.
    const Case cases[] = {
        {"shorter_than_average", microseconds(1500), time_duration(0, 0, 0)},
        {"equal_to_average", microseconds(2000), time_duration(0, 0, 0)},
        {"minus_infinity", time_duration(boost::posix_time::neg_infin), time_duration(0, 0, 0)},
        {"plus_infinity", time_duration(boost::posix_time::pos_infin), time_duration(boost::posix_time::pos_infin)},
        {"not_a_date_time", time_duration(boost::posix_time::not_a_date_time), time_duration(0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since expiresFromNow may change its argument and the table is const.
        time_duration d = c.duration;
        timer.expiresFromNow(d);
        EXPECT_EQ(timer.getWaitDuration(), c.expected);
    }
}

TEST_F(DeadlineTimerTest, CompensatedTimerFiresOnNextTurnWhenShorterThanAverage) {
    DeadlineTimer::setTimerCompensation(true);
    DeadlineTimer::setAverageLatenessForTest(5000);
    std::vector<boost::system::error_code> results;
    auto timer = factory_.createDeadlineTimer(loop_);
    // Shorter than the 5 ms average, so the wait is cut to zero and the handler starts before the
    // timer is due; waitUntilDue then makes up the rest of the 3 ms. Capturing by reference works
    // because run() returns while timer and results are still in scope.
    time_duration d = microseconds(3000);
    timer->expiresFromNow(d);
    timer->asyncWait([&](const boost::system::error_code& ec) {
        results.push_back(ec);
        const time_duration t = utils::wallClockNow();
        timer->noteExpiry(t);
        timer->waitUntilDue(t);
    });
    loop_->run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}

TEST_F(DeadlineTimerTest, PreciseWaitIsCappedAtHalfASecond) {
    DeadlineTimer::setTimerCompensation(true);
    // Shared, so that the lambda below holds the timer too and it lives as long as the waiting
    // call may use it.
    auto timer = std::make_shared<DeadlineTimer>(static_cast<IoService&>(*loop_).getContext());
    time_duration d = hours(1);
    timer->expiresFromNow(d);
    // Without the cap this would block for an hour: the bound fails it long
    // before the test program's time-out.
    const auto took =
        vx::test::returnsWithin(std::chrono::seconds(30), [timer] { timer->waitUntilDue(utils::wallClockNow()); });
    ASSERT_TRUE(took) << "waitUntilDue still waiting after 30 s";
    // It waits the cap out, measured on the monotonic clock it sleeps on.
    EXPECT_GE(*took, std::chrono::microseconds(DeadlineTimer::MAX_EXTRA_WAIT));
}

TEST_F(DeadlineTimerTest, LatenessWrapsAsSigned32BitValue) {
    DeadlineTimer::setTimerCompensation(true);
    DeadlineTimer timer(static_cast<IoService&>(*loop_).getContext());
    time_duration d = milliseconds(1);
    timer.expiresFromNow(d);
    // 2^31 us late wraps to -2^31; 0.7 of that is exact in single precision.
    timer.noteExpiry(timer.getScheduledTime() + microseconds(int64_t{1} << 31));
    // The average was 0, so only the new value counts: 0.7 * -2147483648 is about -1503238553.6,
    // and the nearest float, at a spacing of 128 in this range, is -1503238528.
    EXPECT_EQ(DeadlineTimer::getAverageLateness(), -1503238528);
}

TEST(AsioFactoryTest, RefusesAnEventLoopItDidNotMake) {
    // Implements the interface but is not the factory's own loop type, so it has no context to
    // build a timer or strand on. The factory must throw instead of casting it blindly.
    class ForeignLoop : public IIoService {
    public:
        void run() override {}
        void stop() override {}
        bool post(const boost::function<void()>&) override { return true; }
        void shutDown() override {}
    };
    AsioFactory factory;
    IIoServicePtr foreign = std::make_shared<ForeignLoop>();
    EXPECT_THROW(factory.createDeadlineTimer(foreign), std::runtime_error);
    EXPECT_THROW(factory.createStrand(foreign), std::runtime_error);
    EXPECT_THROW(factory.createWork(foreign), std::runtime_error);
    EXPECT_THROW(factory.createStreamDescriptor(foreign), std::runtime_error);
    // A null loop is refused with the same exception, not dereferenced.
    EXPECT_THROW(factory.createStrand(nullptr), std::runtime_error);
}

TEST(IoServiceTest, StopBeforeRunMakesRunReturnAtOnce) {
    AsioFactory factory;
    auto loop = factory.createIoService();
    // Keeps run() from returning for lack of work, so that only the earlier stop can end it.
    auto work = factory.createWork(loop);
    bool ran = false;
    loop->post([&ran] { ran = true; });
    EXPECT_FALSE(ran); // post never runs the handler itself
    loop->stop();
    loop->run(); // would block forever on the work guard if stop were lost
    // The handler was queued before the stop, yet a stopped loop returns without running it.
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace vx::ravlet::asio
