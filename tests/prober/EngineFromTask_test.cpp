// How a task reaches the engine: the accessor with its one policy when the
// engine is gone, and the handlers that hold their task only weakly.

#include "prober/IProbeTaskServices.h"
#include "prober/ProbeTask.h"
#include "support/FakeEngine.h"

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::seconds;
using vx::test::FakeEngine;

// The tests here check how a task reaches its engine and what becomes of callbacks that hold the
// task only weakly. QuietTask opens up the accessors engine() and tryEngine(), answers the other
// task calls with as little as possible, and keeps the list of calls that the callbacks write to.
// A task gets an engine by being added to a FakeEngine, whose runReady() then runs the waiting
// work. Timers move only when a test calls advance(), so the order and number of entries in the
// list are exact.
class QuietTask : public ProbeTask {
public:
    QuietTask() : ProbeTask(log4cxx::Logger::getLogger("vx.test.task"), nullptr) {}

    using ProbeTask::engine;
    using ProbeTask::tryEngine;

    void start() override {}
    void handlePacketSent(const PacketPtr&, boost::posix_time::time_duration,
                          const boost::system::error_code&) override {}
    bool handlePacketArrived(const PacketPtr&, const PacketPtr&, const boost::posix_time::time_duration&) override {
        return false;
    }
    void handlePacketExpired(const PacketPtr&, boost::posix_time::time_duration) override {}
    std::string getCaptureFilter() override { return "udp"; }
    std::string getType() const override { return "quiet"; }
    void abort(const std::string&) override {}

    std::vector<std::string> calls;
};

// The two accessors must agree: tryEngine() answers null where engine() throws. The expected text
// opens with "quiet", the same word getType() returns.
void expectEngineGone(QuietTask& task) {
    EXPECT_EQ(nullptr, task.tryEngine());
    try {
        task.engine();
        // Reached only if engine() returned normally; the failure is recorded without throwing, so
        // the trace in the caller still names the case.
        ADD_FAILURE() << "no exception without an engine";
    } catch (const EngineGone& e) {
        EXPECT_EQ(std::string("quiet: the engine is gone"), e.what());
    }
}

TEST(EngineFromTask, GoneEngineEndsTheStepWithOneText) {
    auto task = std::make_shared<QuietTask>();
    {
        SCOPED_TRACE("never launched");
        expectEngineGone(*task);
    }
    auto engine = FakeEngine::create();
    engine->addProbeTask(task);
    engine->runReady();
    EXPECT_EQ(engine, task->engine());
    EXPECT_EQ(engine, task->tryEngine());
    // This must drop the last share of the engine. If the task owned one too, the engine would
    // live on and the checks below would fail.
    engine.reset();
    {
        SCOPED_TRACE("engine gone");
        expectEngineGone(*task);
    }
}

TEST(EngineFromTask, WeakTimerCallbackSeesTheTaskAsItsOwnType) {
    auto engine = FakeEngine::create();
    auto task = std::make_shared<QuietTask>();
    engine->addProbeTask(task);
    engine->runReady();
    // The two-second timer is registered before the one-second one, so the order in the list can
    // come only from the clock and not from the order of registration.
    const auto timer = scheduleTaskCallbackWeakly<QuietTask>(*engine, task, seconds(2),
                                                             [](QuietTask& own) { own.calls.push_back("timer"); });
    scheduleTaskCallbackWeakly<QuietTask>(*engine, task, seconds(1),
                                          [](QuietTask& own) { own.calls.push_back("first"); });
    ASSERT_NE(nullptr, timer);
    engine->advance(seconds(1));
    EXPECT_EQ(std::vector<std::string>{"first"}, task->calls);
    engine->advance(seconds(1));
    EXPECT_EQ((std::vector<std::string>{"first", "timer"}), task->calls);

    // A cancelled one never runs.
    scheduleTaskCallbackWeakly<QuietTask>(*engine, task, seconds(1), [](QuietTask& own) {
        own.calls.push_back("cancelled");
    })->cancel();
    // Five seconds are well past the one-second delay, so a cancel that had no effect would show
    // as a third entry.
    engine->advance(seconds(5));
    EXPECT_EQ(2u, task->calls.size());

    // Nor one whose task has ended meanwhile.
    scheduleTaskCallbackWeakly<QuietTask>(*engine, task, seconds(1),
                                          [](QuietTask& own) { own.calls.push_back("after the end"); });
    // The test still holds the task here, so the weak pointer can be locked; what keeps the
    // callback from running is that the task has ended.
    engine->endTask(task);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    engine->advance(seconds(5));
    EXPECT_EQ(2u, task->calls.size());
    EXPECT_EQ(0u, engine->pendingTimerCount());
}

TEST(EngineFromTask, WeakHandlerDoesNothingOnceTheTaskIsGone) {
    auto task = std::make_shared<QuietTask>();
    std::vector<int> seen;
    // Arguments of the call follow the task itself: error value 5 and value 10 arrive together and
    // give 15.
    auto handler =
        bindTaskWeakly<QuietTask>(task, [&seen](QuietTask& own, const boost::system::error_code& error, int value) {
            own.calls.push_back("handled");
            seen.push_back(error.value() + value);
        });
    handler(boost::system::error_code(5, boost::system::generic_category()), 10);
    EXPECT_EQ(std::vector<int>{15}, seen);
    EXPECT_EQ(std::vector<std::string>{"handled"}, task->calls);
    // The handler holds no share of the task.
    const std::weak_ptr<QuietTask> weak = task;
    task.reset();
    EXPECT_TRUE(weak.expired());
    // Had the callback run, it would have added 0 + 1 = 1 to the list; the call must return
    // without touching the task that no longer exists.
    handler(boost::system::error_code(), 1);
    EXPECT_EQ(std::vector<int>{15}, seen);
}

} // namespace
} // namespace vx::ravlet::prober
