// A timer that a host thread cancels while a loop thread re-arms it, as a
// task's strand re-arms its timers: a cancel that comes once a wait has
// started is never lost.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"

#include "support/Eventually.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vx::ravlet::asio {
namespace {

// Re-arms its timer for an hour each time a cancel ends the wait, until it
// has been cancelled `cycles` times: only a cancel ends a wait here.
struct Rearm {
    IDeadlineTimer* timer;
    int left;
    std::atomic<int>* cancelled;
    std::atomic<int>* done;

    void operator()(const boost::system::error_code& ec) const {
        if (ec != boost::asio::error::operation_aborted) {
            return;
        }
        ++*cancelled;
        if (left == 0) {
            ++*done;
            return;
        }
        boost::posix_time::time_duration hour = boost::posix_time::hours(1);
        timer->expiresFromNow(hour);
        timer->asyncWait(Rearm{timer, left - 1, cancelled, done});
    }
};

// A lost cancel leaves its wait pending for the hour, and every later cancel
// of that timer finds nothing: the cancels stop ending waits.
TEST(DeadlineTimerThreads, AHostsCancelsEndEveryWaitThatLoopThreadsRearm) {
    constexpr int TIMERS = 8;
    constexpr int CYCLES = 2000;
    constexpr int LOOP_THREADS = 2;
    AsioFactory factory;
    const IIoServicePtr loop = factory.createIoService();
    std::atomic<int> cancelled{0};
    std::atomic<int> done{0};
    std::vector<IDeadlineTimerPtr> timers;
    for (int i = 0; i < TIMERS; ++i) {
        auto timer = factory.createDeadlineTimer(loop);
        boost::posix_time::time_duration hour = boost::posix_time::hours(1);
        timer->expiresFromNow(hour);
        timer->asyncWait(Rearm{timer.get(), CYCLES, &cancelled, &done});
        timers.push_back(timer);
    }
    auto work = factory.createWork(loop);
    std::vector<std::thread> runners;
    for (int i = 0; i < LOOP_THREADS; ++i) {
        runners.emplace_back([loop] { loop->run(); });
    }
    std::atomic<bool> finished{false};
    std::thread host([&] {
        while (!finished.load()) {
            for (const auto& timer : timers) {
                timer->cancel();
            }
        }
    });
    // As long as the cancels end waits, the waits are going round.
    const bool allDone = vx::test::eventuallyWhileProgressing(
        [&] { return done.load() == TIMERS; }, [&] { return cancelled.load(); }, std::chrono::seconds(30));
    finished = true;
    host.join();
    work.reset();
    loop->stop();
    for (auto& runner : runners) {
        runner.join();
    }
    EXPECT_TRUE(allDone) << cancelled.load() << " waits of " << TIMERS * (CYCLES + 1) << " cancelled";
}

} // namespace
} // namespace vx::ravlet::asio
