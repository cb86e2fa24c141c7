// The task base driven by the synchronous fake engine: start protocol, hard
// deadline, the finish line, capture errors at start, default handlers.

#include "prober/ProbeTask.h"

#include "net/Connection.h"
#include "support/EngineTestSupport.h"
#include "support/FakeEngine.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using test::LogScope;
using test::TestTask;
using vx::test::FakeEngine;

// A task that ends through the base's one way out, as the measurement tasks
// do: its own finish and its abort each write the result in their step,
// and every such write is counted.
class EndingTask : public TestTask {
public:
    // The result is written inside the step, so an abort that comes after another end leaves
    // abortReason, the result and the counter as they were. The reason is captured by value, so
    // the step does not depend on the caller's string.
    void abort(const std::string& reason) override {
        finishTask([this, reason] {
            abortReason = reason;
            result().setError(reason);
            ++writes;
        });
    }
    // Setting the status before calling finishTask() would let a second finish overwrite the first
    // outcome; inside the step, it is written only if this call is the one that ends the task.
    void finishOwn(ProbeTaskResult::Status status) {
        finishTask([this, status] {
            result().status_ = status;
            ++writes;
        });
    }
    /// The base's weakly held timer, for the test to arm.
    asio::IDeadlineTimerPtr callLater(boost::posix_time::time_duration delay, std::function<void(EndingTask&)> fn) {
        // The template argument hands the callback the task as an EndingTask, so a test can call
        // finishOwn() on it. fn is copied into the closure because the timer fires after this call
        // has returned.
        return scheduleCallbackWeakly<EndingTask>(delay, [fn](EndingTask& task) { fn(task); });
    }

    // Counts the steps that ran, not the calls made: two finishes give 1, and a task ended by its
    // hard deadline gives 0, since the base writes TIMEOUT itself.
    int writes = 0;
};

// Each test gets a fresh fixture and so a fresh engine, whose time moves only when the test
// advances it. The two scopes catch the lines of the task logger and of the sanity check
// separately.
class ProbeTaskTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    LogScope taskLog{"vx.test.task"};
    LogScope sanityLog{"vx.sanity"};
};

TEST(ProbeModeName, NamesEveryModeAndRejectsOthers) {
    // The position in this array is the numeric value of the mode, so reordering the enum breaks
    // the test. Values on either side of 0 to 6 get the fallback text.
    const char* names[] = {"TCP_DATA", "TCP_SYN", "TCP_SACK", "ICMP", "RTP", "TCP_ONEWAY", "SIP"};
    for (int mode = 0; mode < 7; ++mode) {
        EXPECT_EQ(names[mode], probeModeName(static_cast<ProbeMode>(mode)));
    }
    EXPECT_EQ("Unknown mode.", probeModeName(static_cast<ProbeMode>(7)));
    EXPECT_EQ("Unknown mode.", probeModeName(static_cast<ProbeMode>(-1)));
}

TEST_F(ProbeTaskTest, FreshTaskDefaults) {
    auto task = std::make_shared<TestTask>();
    EXPECT_EQ(TCP_SACK, task->getProbeMode());
    EXPECT_TRUE(task->getCheckDuplicates());
    EXPECT_FALSE(task->hasStarted());
    EXPECT_FALSE(task->isFinished());
    EXPECT_FALSE(task->isServerTask());
    // not_a_date_time means "not set" for both the deadline and the start time, so test for it
    // before calculating with either.
    EXPECT_TRUE(task->getHardDeadline().is_not_a_date_time());
    EXPECT_TRUE(task->getStartTime().is_not_a_date_time());
    // The task has no engine services until an engine takes it up.
    EXPECT_EQ(nullptr, TaskEngineAccess::services(*task));
    EXPECT_EQ("", task->getLogger().prefix);
    // Not started: any non-negative span counts as elapsed.
    EXPECT_TRUE(task->hasElapsed(seconds(0)));
    EXPECT_TRUE(task->hasElapsed(seconds(3600)));
}

TEST_F(ProbeTaskTest, StartProtocolStampsTimesAndTagsThePrefix) {
    auto task = std::make_shared<TestTask>();
    engine->addProbeTask(task);
    // Adding only queues the task; its start runs from the engine's ready queue in runReady().
    EXPECT_EQ(0, task->starts);
    engine->runReady();
    EXPECT_EQ(1, task->starts);
    EXPECT_TRUE(task->hasStarted());
    // The fake clock has not moved since the launch, so the start stamp can be compared exactly.
    EXPECT_EQ(engine->monotonicNow(), task->getStartTime());
    EXPECT_EQ(engine->getTaskId(task), 1);
    EXPECT_EQ("{TestTask,1} ", task->getLogger().prefix);
    EXPECT_TRUE(taskLog.log->contains("DEBUG {TestTask,1} Task started: "));
    // No hard deadline: no timer.
    EXPECT_EQ(0u, engine->pendingTimerCount());

    // The bound is inclusive: after 250 ms a span of 250 ms has elapsed and one of 251 ms has not.
    engine->advance(milliseconds(250));
    EXPECT_FALSE(task->hasElapsed(milliseconds(251)));
    EXPECT_TRUE(task->hasElapsed(milliseconds(250)));
}

TEST_F(ProbeTaskTest, StartLineNamesTheConnection) {
    auto task = std::make_shared<TestTask>();
    auto connection = std::make_shared<net::Connection>(1, 2, 3);
    task->setConnection(connection);
    EXPECT_TRUE(task->isIpv4());
    // The flag is changed after the connection was handed over and isIpv4() follows it, so the
    // task reads the shared connection on each call and keeps no copy of the family.
    connection->layer3_.isIpv6 = true;
    EXPECT_FALSE(task->isIpv4());
    engine->addProbeTask(task);
    engine->runReady();
    EXPECT_TRUE(
        taskLog.log->contains("DEBUG " + task->getLogger().prefix + "Task started: " + connection->toString(false)))
        << taskLog.log->all();
}

TEST_F(ProbeTaskTest, FinishLineShowsElapsedTimeAndOutcome) {
    // A missing result and an UNDEFINED one both read N/A. SUCCESS has an empty status text, so
    // the line shows the result's summary instead; NO_RESPONSE shows its status text.
    const struct {
        bool withResult;
        ProbeTaskResult::Status status;
        const char* outcome;
    } cases[] = {
        {false, ProbeTaskResult::UNDEFINED, "N/A"},
        {true, ProbeTaskResult::UNDEFINED, "N/A"},
        {true, ProbeTaskResult::SUCCESS, "summary of the test"},
        {true, ProbeTaskResult::NO_RESPONSE, "No probe response received."},
    };
    for (const auto& c : cases) {
        auto task = std::make_shared<TestTask>();
        if (!c.withResult) {
            task->dropResult();
        }
        engine->addProbeTask(task);
        engine->runReady();
        engine->advance(milliseconds(1500));
        task->finishWith(c.status);
        // The prefix is read after the launch because starting the task adds the engine's id to
        // it.
        const std::string expected = task->getLogger().prefix + "Task is done (1500 ms): " + std::string(c.outcome);
        EXPECT_TRUE(taskLog.log->contains("DEBUG " + expected)) << expected << "\n" << taskLog.log->all();
        EXPECT_TRUE(task->isFinished());
        EXPECT_EQ(milliseconds(1500), task->getTotalElapsedTime());
        EXPECT_EQ(milliseconds(0), task->getClockDiff());
    }
}

TEST_F(ProbeTaskTest, ElapsedTimeOfAnUnfinishedTaskIsZeroWithAWarning) {
    auto task = std::make_shared<TestTask>();
    // Asking too early gives zero and a warning, not an exception, so a zero here does not prove
    // that the task took no time.
    EXPECT_EQ(seconds(0), task->getTotalElapsedTime());
    EXPECT_TRUE(taskLog.log->contains("WARN Called getTotalElapsedTime on not-finished task"));
    // The clock difference has no zero fallback: before the end it is a special value that must
    // not be used as a duration.
    EXPECT_TRUE(task->getClockDiff().is_not_a_date_time());
}

// The hard deadline ends a task that has no outcome yet as TIMEOUT; an
// outcome the task set itself stands.
TEST_F(ProbeTaskTest, HardDeadlineOutcomes) {
    // CUSTOM_MESSAGE has its own flag because it needs a message as well, which setError() stores
    // together with the status; the other rows only set the status.
    const struct {
        bool setError;
        ProbeTaskResult::Status before;
        ProbeTaskResult::Status after;
    } cases[] = {
        {false, ProbeTaskResult::UNDEFINED, ProbeTaskResult::TIMEOUT},
        {false, ProbeTaskResult::SUCCESS, ProbeTaskResult::SUCCESS},
        {false, ProbeTaskResult::NO_RESPONSE, ProbeTaskResult::NO_RESPONSE},
        {false, ProbeTaskResult::CONNECTION_RESET, ProbeTaskResult::CONNECTION_RESET},
        {true, ProbeTaskResult::CUSTOM_MESSAGE, ProbeTaskResult::CUSTOM_MESSAGE},
    };
    for (const auto& c : cases) {
        auto task = std::make_shared<TestTask>();
        task->setHardDeadline(seconds(2));
        // Capturing the row by reference is fine here, as the start runs in runReady() within the
        // same pass of the loop.
        task->onStart = [&c](TestTask& t) {
            if (c.setError) {
                t.result().setError("refused by peer");
            } else {
                t.result().status_ = c.before;
            }
        };
        engine->addProbeTask(task);
        engine->runReady();
        // The deadline counts from the start, so with 2 s the task is still open at 1999 ms and
        // ends at exactly 2000 ms.
        engine->advance(milliseconds(1999));
        EXPECT_FALSE(engine->isDone(task));
        engine->advance(milliseconds(1));
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(c.after, task->getResults()->getStatus()) << statusName(c.before);
        if (c.setError) {
            EXPECT_EQ("refused by peer", task->getResults()->statusText());
        }
        // The warning is logged in each row, even where the outcome the task had already set is
        // kept.
        EXPECT_TRUE(taskLog.log->contains("WARN " + task->getLogger().prefix + "Reached hard deadline: exiting task."));
    }
    // A task without a result ends all the same.
    auto bare = std::make_shared<TestTask>();
    bare->dropResult();
    bare->setHardDeadline(milliseconds(10));
    engine->addProbeTask(bare);
    // There is no runReady() before this: advance() launches the queued task first and then
    // reaches its 10 ms deadline in the same call.
    engine->advance(milliseconds(10));
    EXPECT_TRUE(engine->isDone(bare));
    EXPECT_TRUE(sanityLog.log->contains("TRACE " + bare->getLogger().prefix + "Task has no results"));
}

TEST_F(ProbeTaskTest, HardDeadlineIsCancelledWhenTheTaskEndsFirst) {
    auto task = std::make_shared<TestTask>();
    task->setHardDeadline(seconds(1));
    // Ends the task from within its own start, the earliest point at which a started task can
    // finish. No deadline timer may be left behind by then.
    task->onStart = [](TestTask& t) { t.finishWith(ProbeTaskResult::NO_RESPONSE); };
    engine->addProbeTask(task);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(0u, engine->pendingTimerCount());
    // Goes well past the 1 s deadline, so a timer that had survived would show up in the timeout
    // count or replace NO_RESPONSE.
    engine->advance(seconds(5));
    EXPECT_EQ(0, task->timeouts);
    EXPECT_EQ(ProbeTaskResult::NO_RESPONSE, task->getResults()->getStatus());
}

// Arming the hard deadline again moves it: the earlier timer is cancelled,
// and the task ends once, at the later deadline.
TEST_F(ProbeTaskTest, HardDeadlineArmedAgainReplacesTheEarlierOne) {
    auto task = std::make_shared<TestTask>();
    task->setHardDeadline(seconds(1));
    engine->addProbeTask(task);
    engine->runReady();
    ASSERT_EQ(1u, engine->pendingTimerCount());
    engine->advance(milliseconds(600));
    // Arming counts the full span from now, not from the start: at 600 ms with a 1 s span the new
    // deadline is 1600 ms. The 999 ms step below reaches 1599 ms, the last one 1600 ms.
    task->armHardDeadline();
    engine->runReady();
    // Still one timer: arming again must not leave the old one beside the new, or the task would
    // end at 1000 ms.
    EXPECT_EQ(1u, engine->pendingTimerCount());
    engine->advance(milliseconds(999)); // past the first deadline, short of the second
    EXPECT_FALSE(engine->isDone(task));
    EXPECT_EQ(0, task->timeouts);
    engine->advance(milliseconds(1));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::TIMEOUT, task->getResults()->getStatus());
    engine->advance(seconds(5));
    EXPECT_EQ(1, task->timeouts);
    EXPECT_EQ(1, taskLog.log->count("Reached hard deadline: exiting task."));
}

TEST_F(ProbeTaskTest, HardDeadlineSetAfterTheStartIsIgnored) {
    auto task = std::make_shared<TestTask>();
    engine->addProbeTask(task);
    engine->runReady();
    // The setter does not arm a timer. The start has already passed without a deadline, so this
    // span takes no effect.
    task->setHardDeadline(milliseconds(5));
    engine->advance(seconds(1));
    EXPECT_FALSE(engine->isDone(task));
    EXPECT_EQ(0, task->timeouts);
}

TEST_F(ProbeTaskTest, OtherTimerNumbersChangeNothingInTheBase) {
    auto task = std::make_shared<TestTask>();
    engine->addProbeTask(task);
    engine->runReady();
    // Both timers reach handleTimeout(), which the count of 2 shows, but the base acts only on its
    // own deadline number. Other numbers are left for derived tasks to use.
    engine->scheduleTaskTimeout(task, milliseconds(10), 4);
    engine->scheduleTaskTimeout(task, milliseconds(20), -2);
    engine->advance(milliseconds(30));
    EXPECT_EQ(2, task->timeouts);
    EXPECT_FALSE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::UNDEFINED, task->getResults()->getStatus());
}

TEST_F(ProbeTaskTest, CaptureErrorAtStartAbortsTheTaskLater) {
    auto task = std::make_shared<TestTask>();
    // Records whether abort() had already run while the start was still on the stack. It must stay
    // false, since ending a task in the middle of its own start would pull its state from under
    // the code still running.
    bool abortedInsideStart = false;
    task->onStart = [&](TestTask& t) {
        // Arms a single failure, which the next capture request reports with this text.
        engine->failNextCapture("pcap_activate: no such device");
        try {
            engine->startPacketCapture(t.shared_from_this());
        } catch (...) {
            abortedInsideStart = !t.abortReason.empty();
            // Passing the error on is essential: the base's start has to see it to turn it into an
            // abort.
            throw;
        }
    };
    engine->addProbeTask(task);
    engine->runReady();
    EXPECT_FALSE(abortedInsideStart);
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ("pcap_activate: no such device", task->abortReason);
    EXPECT_EQ("pcap_activate: no such device", task->getResults()->statusText());
    EXPECT_TRUE(taskLog.log->contains("WARN " + task->getLogger().prefix + "Stopping tests due to pcap error"));
}

TEST_F(ProbeTaskTest, MissingFilterIsACaptureError) {
    auto task = std::make_shared<TestTask>("TestTask", "");
    // No failure is armed here, unlike in the test above: the engine refuses the capture itself,
    // and the error takes the same way through the task's abort().
    task->onStart = [&](TestTask& t) { engine->startPacketCapture(t.shared_from_this()); };
    engine->addProbeTask(task);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ("Unable to acquire pcap, the filter is missing", task->abortReason);
}

TEST_F(ProbeTaskTest, OtherExceptionsLeaveTheStart) {
    auto task = std::make_shared<TestTask>();
    // Only capture errors are turned into an abort. Any other exception passes through the start
    // to whoever runs the engine, and the task is left without an end.
    task->onStart = [](TestTask&) { throw std::runtime_error("boom"); };
    engine->addProbeTask(task);
    EXPECT_THROW(engine->runReady(), std::runtime_error);
    EXPECT_FALSE(engine->isDone(task));
}

// The engine's own guard: a task it was told about once cannot be done again.
TEST_F(ProbeTaskTest, SecondTaskIsDoneThrows) {
    auto task = std::make_shared<TestTask>();
    engine->addProbeTask(task);
    engine->runReady();
    // This already reports the task to the engine, so the direct call below is the second report.
    // Tasks that end through finishTask() do not run into this guard, as a repeated end stops
    // before the engine is told.
    task->finish();
    try {
        engine->taskIsDone(task);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Task TestTask calling taskIsDone twice.", e.what());
    }
}

// Whichever ways a task is ended, and however often, by itself, its owner
// or its engine: the engine is told once, the result is written once (by the
// first way taken) and nothing throws. A task ended before its launch is
// never started.
TEST_F(ProbeTaskTest, OneWayOutOfATask) {
    // DEADLINE_FIRES moves the clock by the 1 s deadline, so a cancelled timer does nothing.
    // DEADLINE_CALLED enters the handler directly and so tests its own check for a task that has
    // already ended. FINISH_AGAIN uses a different status from FINISH, so a second write would be
    // visible.
    enum Step { ADD, RUN, FINISH, FINISH_AGAIN, ABORT, DEADLINE_FIRES, DEADLINE_CALLED, ENGINE_STOPS, ENGINE_GONE };
    const std::vector<Step> LAUNCH = {ADD, RUN};
    // Both lists are taken by value, so appending leaves LAUNCH unchanged for the other rows.
    const auto after = [](std::vector<Step> first, std::vector<Step> then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    const std::string refused = "refused by peer";
    const std::string stopped = ProbeTask::ENGINE_END_TEXT;
    // Take "the deadline before an own finish": the clock reaches 1 s, the base writes TIMEOUT and
    // logs one deadline line, and the engine is told once. The later FINISH finds the task ended,
    // so its step never runs and writes stays 0.
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool started;
        // Stays 0 once the engine is gone, since nobody is left to run the callback; the result is
        // still written.
        int engineTold; // completion callbacks
        bool finished;  // as the engine marked it
        int writes;     // the task's own result steps that ran
        int deadlineLines;
        ProbeTaskResult::Status status;
        std::string message; // of a CUSTOM_MESSAGE result
    } cases[] = {
        {"finish twice", after(LAUNCH, {FINISH, FINISH_AGAIN}), true, 1, true, 1, 0, ProbeTaskResult::SUCCESS, ""},
        {"finish after the engine is gone", after(LAUNCH, {ENGINE_GONE, FINISH, FINISH_AGAIN}), true, 0, false, 1, 0,
         ProbeTaskResult::SUCCESS, ""},
        {"abort after the engine is gone", after(LAUNCH, {ENGINE_GONE, ABORT, FINISH}), true, 0, false, 1, 0,
         ProbeTaskResult::CUSTOM_MESSAGE, refused},
        {"the deadline before an own finish", after(LAUNCH, {DEADLINE_FIRES, FINISH}), true, 1, true, 0, 1,
         ProbeTaskResult::TIMEOUT, ""},
        {"the deadline after an own finish", after(LAUNCH, {FINISH, DEADLINE_CALLED}), true, 1, true, 1, 0,
         ProbeTaskResult::SUCCESS, ""},
        {"abort then finish", after(LAUNCH, {ABORT, FINISH}), true, 1, true, 1, 0, ProbeTaskResult::CUSTOM_MESSAGE,
         refused},
        {"finish then abort", after(LAUNCH, {FINISH, ABORT}), true, 1, true, 1, 0, ProbeTaskResult::SUCCESS, ""},
        // Its owner ended it before any engine took it up: the engine that
        // launches it does not start it, and the task's own end comes to nothing.
        {"abort before the add",
         {ABORT, ADD, RUN, FINISH},
         false,
         1,
         true,
         1,
         0,
         ProbeTaskResult::CUSTOM_MESSAGE,
         refused},
        {"abort while queued",
         {ADD, ABORT, RUN, FINISH, DEADLINE_FIRES},
         false,
         1,
         true,
         1,
         0,
         ProbeTaskResult::CUSTOM_MESSAGE,
         refused},
        // The engine's own end goes through the task's abort.
        {"the engine stops a running task", after(LAUNCH, {ENGINE_STOPS, FINISH, ENGINE_STOPS}), true, 1, true, 1, 0,
         ProbeTaskResult::CUSTOM_MESSAGE, stopped},
        {"the engine stops a queued task",
         {ADD, ENGINE_STOPS, RUN, FINISH},
         false,
         1,
         true,
         1,
         0,
         ProbeTaskResult::CUSTOM_MESSAGE,
         stopped},
        {"the engine stops a task that ended", after(LAUNCH, {FINISH, ENGINE_STOPS}), true, 1, true, 1, 0,
         ProbeTaskResult::SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A scope for each row keeps the line counts below from including the rows before it.
        LogScope log{"vx.test.task"};
        // Hides the fixture's engine on purpose of isolation: every row starts at its own time
        // zero, and dropping this one leaves the fixture's alone.
        auto engine = FakeEngine::create();
        auto task = std::make_shared<EndingTask>();
        task->setHardDeadline(seconds(1));
        int told = 0;
        for (const Step step : c.steps) {
            switch (step) {
            case ADD:
                // Counts how often the owner hears of the end, separately from how often the
                // result is written.
                engine->addProbeTask(task, [&told](ProbeTaskPtr) { ++told; });
                break;
            case RUN:
                engine->runReady();
                break;
            case FINISH:
                EXPECT_NO_THROW(task->finishOwn(ProbeTaskResult::SUCCESS));
                break;
            case FINISH_AGAIN:
                EXPECT_NO_THROW(task->finishOwn(ProbeTaskResult::NO_RESPONSE));
                break;
            case ABORT:
                EXPECT_NO_THROW(task->abort(refused));
                break;
            case DEADLINE_FIRES:
                EXPECT_NO_THROW(engine->advance(seconds(1)));
                break;
            case DEADLINE_CALLED:
                EXPECT_NO_THROW(task->handleTimeout(ProbeTask::HARD_DEADLINE_TIMER));
                break;
            case ENGINE_STOPS:
                // The stop is followed by a run of the ready queue, so that work it has queued is
                // done before the next step.
                engine->finishAllTasks();
                EXPECT_NO_THROW(engine->runReady());
                break;
            case ENGINE_GONE:
                // Gives up the test's hold on the engine while the task lives on. Later steps in
                // such a row must not touch the engine, and the check after the loop skips it.
                engine.reset();
                break;
            }
        }
        if (engine) {
            // A deadline the engine still holds fires for nobody.
            EXPECT_NO_THROW(engine->advance(seconds(5)));
        }
        // This alone would accept a task that should not start but started twice, as both sides
        // would be false; the next line rules that out.
        EXPECT_EQ(c.started, task->starts == 1);
        EXPECT_LE(task->starts, 1);
        EXPECT_EQ(c.engineTold, told);
        // The finished mark is set by the engine, so a task that ended after its engine was gone
        // has its result but does not count as finished.
        EXPECT_EQ(c.finished, task->isFinished());
        EXPECT_EQ(c.writes, task->writes);
        EXPECT_EQ(c.deadlineLines, log.log->count("Reached hard deadline: exiting task.")) << log.log->all();
        EXPECT_EQ(c.status, task->getResults()->getStatus());
        if (c.status == ProbeTaskResult::CUSTOM_MESSAGE) {
            EXPECT_EQ(c.message, task->getResults()->statusText());
        }
        if (!c.started) {
            // A task that never started still gets its finish line, exactly once, with 0 ms
            // because there is no start to measure from.
            EXPECT_EQ(1, log.log->count("Task is done (0 ms): " + c.message)) << log.log->all();
        }
    }
}

// The base's timer runs its callback on the task, as its own type, after
// the delay and in due order; a cancelled one, or one due after the task's
// end, runs nothing; without an engine it cannot be armed.
TEST_F(ProbeTaskTest, ScheduledCallbacksRunOnTheTaskUntilItEnds) {
    auto task = std::make_shared<EndingTask>();
    engine->addProbeTask(task);
    engine->runReady();
    std::vector<std::string> calls;
    const auto timer = task->callLater(milliseconds(7), [&calls](EndingTask&) { calls.push_back("second"); });
    ASSERT_NE(nullptr, timer);
    // Armed after the 7 ms timer but due before it, so the recorded order shows that due time
    // counts, not the order of arming.
    task->callLater(milliseconds(3), [&calls](EndingTask&) { calls.push_back("first"); });
    task->callLater(milliseconds(5), [&calls](EndingTask&) { calls.push_back("cancelled"); })->cancel();
    // Ends the task at 10 ms, which silences the timer due at 20 ms although nobody cancels that
    // one explicitly.
    task->callLater(milliseconds(10), [](EndingTask& t) { t.finishOwn(ProbeTaskResult::SUCCESS); });
    task->callLater(milliseconds(20), [&calls](EndingTask&) { calls.push_back("after the end"); });
    // At 6 ms the 3 ms callback has run, the cancelled one due at 5 ms has passed without a call,
    // and the 7 ms one is still waiting.
    engine->advance(milliseconds(6));
    EXPECT_EQ(std::vector<std::string>{"first"}, calls);
    // Moves the clock to 36 ms, past the remaining due times of 7, 10 and 20 ms.
    engine->advance(milliseconds(30));
    EXPECT_TRUE(engine->isDone(task));
    // The extra parentheses keep the commas within the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), calls);

    auto orphan = std::make_shared<EndingTask>();
    engine->addProbeTask(orphan);
    engine->runReady();
    // Releases the fixture's engine, so nothing after this line may use it. Arming a timer then
    // throws EngineGone instead of handing back a null timer that a caller might overlook.
    engine.reset();
    EXPECT_THROW(orphan->callLater(milliseconds(5), [](EndingTask&) {}), EngineGone);
}

TEST_F(ProbeTaskTest, DefaultSocketHandlers) {
    auto task = std::make_shared<TestTask>();
    const boost::system::error_code reset(ECONNRESET, boost::system::system_category());
    // Without an error the default read and send handlers do nothing, so the null arguments are
    // never used. The default accept handler stays quiet even when given an error.
    EXPECT_NO_THROW(task->handleSocketRead(boost::system::error_code(), nullptr));
    EXPECT_NO_THROW(task->handleSocketSend(boost::system::error_code(), nullptr));
    EXPECT_NO_THROW(task->handleSocketTcpAccept(reset, nullptr));
    try {
        task->handleSocketRead(reset, nullptr);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(reset, e.code());
        // A position of 0 means that the text starts this way. Only the beginning is compared, as
        // Boost may add details after the error's message.
        EXPECT_EQ(0u, std::string(e.what()).find("Error reading from socket: " + reset.message()));
    }
    try {
        task->handleSocketSend(reset, nullptr);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Error sending from socket: "));
    }
    try {
        // A read timeout has no harmless default: a task that can get one must override the
        // handler. The exception text is general, while the log line names the task and the
        // method.
        task->handleSocketReadTimeout(nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("ProbeTask must override handler", e.what());
    }
    EXPECT_TRUE(
        taskLog.log->contains("ERROR ProbeTask TestTask must override handler: ProbeTask::handleSocketReadTimeout()"));
    EXPECT_FALSE(task->handlePacketCaptured(nullptr, seconds(0)));
}

TEST_F(ProbeTaskTest, SanityCheckRunsBeforeTheCallbackSeesTheTask) {
    auto task = std::make_shared<TestTask>();
    // The validator stands for a result whose values contradict each other; its exception is
    // caught by the sanity check and does not reach the code that finishes the task.
    task->result().validator = [] { throw std::runtime_error("RTT below zero"); };
    ProbeTaskResult::Status seen = ProbeTaskResult::UNDEFINED;
    // Reads the status at the moment of the call, since looking only afterwards could not tell
    // whether the check ran before or after the callback.
    engine->addProbeTask(task, [&seen](ProbeTaskPtr done) { seen = done->getResults()->getStatus(); });
    engine->runReady();
    task->finishWith(ProbeTaskResult::SUCCESS);
    // The task reported SUCCESS, but the failed check replaced it before the owner saw it. The
    // callback still runs, once, so the owner is not left waiting.
    EXPECT_EQ(ProbeTaskResult::SANITY_CHECK_FAILED, seen);
    EXPECT_EQ(1, engine->callbackCount(task));
    EXPECT_TRUE(sanityLog.log->contains("WARN " + task->getLogger().prefix +
                                        "Sanity check failed (clock  diff 0): RTT below zero"));
}

} // namespace
} // namespace vx::ravlet::prober
