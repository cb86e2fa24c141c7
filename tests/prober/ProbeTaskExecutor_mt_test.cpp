// The executor's threads: dispatch, one strand per task, completion exactly
// once, waiting, callbacks, timers, stop and destruction with tasks in
// flight; each with 1, 2 and 8 event-loop threads. Only orders and counts
// are asserted, never durations.

#include "prober/ProbeTaskExecutor.h"
#include "prober/TaskEngineAccess.h"

#include "support/ChildProcess.h"
#include "support/EngineTestSupport.h"
#include "support/Eventually.h"
#include "support/PacketFixtures.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using test::LogScope;
using test::TestTask;
using test::TestTaskPtr;

using vx::test::eventually;
// How long a wait for the executor's threads may take before the test fails.
constexpr std::chrono::seconds WAIT(20);

// Handlers of one task must never overlap: `inside` counts the handlers of the
// task running now, `work` is a plain counter that ThreadSanitizer watches.
struct Occupancy {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int work = 0;
    void enter() {
        if (inside.fetch_add(1) != 0) {
            ++overlaps;
        }
        ++work;
        for (volatile int spin = 0; spin < 300; ++spin) {
        }
        inside.fetch_sub(1);
    }
};

class ExecutorThreads : public ::testing::TestWithParam<int> {
protected:
    std::shared_ptr<ProbeTaskExecutor> makeExecutor(int deadlineMinutes = 10) {
        return std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"), GetParam(),
                                                   deadlineMinutes, false);
    }
};

TEST_P(ExecutorThreads, StartsLogsItsThreadsAndStopsWithoutTasks) {
    LogScope log("vx.test.engine", log4cxx::Level::getInfo());
    auto executor = makeExecutor();
    executor->start();
    executor->stop();
    const auto lines = log.log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("INFO ProbeTaskExecutor started with " + std::to_string(GetParam()) + " threads.", lines.front());
    EXPECT_EQ(0u, lines.back().find("INFO ProbeTaskExecutor finished; Stats: packets (sent/recv/errors): 0/0/0"));
}

TEST_P(ExecutorThreads, TasksAddedFromFourThreadsStartOnceOnStrandsOfTheirOwn) {
    auto executor = makeExecutor();
    executor->start();
    constexpr int ADDERS = 4;
    constexpr int PER_ADDER = 200;
    std::vector<TestTaskPtr> tasks;
    std::mutex strandsMutex;
    std::set<asio::IStrand*> strands;
    for (int i = 0; i < ADDERS * PER_ADDER; ++i) {
        auto task = std::make_shared<TestTask>();
        task->onStart = [&](TestTask& t) {
            {
                std::lock_guard<std::mutex> lock(strandsMutex);
                strands.insert(TaskEngineAccess::strand(t).get());
            }
            t.finishWith(ProbeTaskResult::SUCCESS);
        };
        tasks.push_back(task);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> adders;
    for (int a = 0; a < ADDERS; ++a) {
        adders.emplace_back([&, a] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < PER_ADDER; ++i) {
                executor->addProbeTask(tasks[static_cast<std::size_t>(a * PER_ADDER + i)]);
            }
        });
    }
    go = true;
    for (auto& adder : adders) {
        adder.join();
    }
    for (const auto& task : tasks) {
        executor->waitForProbeTask(task);
    }
    for (const auto& task : tasks) {
        EXPECT_EQ(1, task->starts);
        EXPECT_TRUE(task->isFinished());
        EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
        EXPECT_EQ(nullptr, executor->getTaskEntry(task)); // collected
    }
    EXPECT_EQ(tasks.size(), strands.size());
    executor->stop();
}

// Additions close together are launched together, after the latest one.
// Each addition re-arms the dispatch timer only if it comes before the timer
// of the one before expired, which a busy machine may delay; a round proves
// the re-arming only when its additions were close enough on the timer's own
// clock (the wall clock), and rounds are repeated, a bounded number of times,
// until one was.
TEST_P(ExecutorThreads, DispatchFollowsTheLatestAddition) {
    constexpr int ROUNDS = 5;
    bool proven = false;
    for (int round = 0; round < ROUNDS && !proven; ++round) {
        SCOPED_TRACE(round);
        auto executor = makeExecutor();
        executor->start();
        std::atomic<int> added{0}; ///< additions begun
        std::vector<TestTaskPtr> tasks;
        std::vector<int> addedAtStart(3, -1);
        for (int i = 0; i < 3; ++i) {
            auto task = std::make_shared<TestTask>();
            task->onStart = [&added, &addedAtStart, i](TestTask& t) {
                addedAtStart[static_cast<std::size_t>(i)] = added.load();
                t.finish();
            };
            tasks.push_back(task);
        }
        std::vector<boost::posix_time::time_duration> before(3), after(3);
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ++added;
            before[static_cast<std::size_t>(i)] = utils::wallClockNow();
            executor->addProbeTask(tasks[static_cast<std::size_t>(i)]);
            after[static_cast<std::size_t>(i)] = utils::wallClockNow();
        }
        for (const auto& task : tasks) {
            executor->waitForProbeTask(task);
        }
        executor->stop();

        // Whatever the timing: no task starts before its own addition.
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(addedAtStart[static_cast<std::size_t>(i)], i + 1) << i;
        }
        // Each addition ended before the timer armed by the one before could expire.
        proven = after[1] < before[0] + ProbeTaskExecutor::DISPATCH_DELAY &&
                 after[2] < before[1] + ProbeTaskExecutor::DISPATCH_DELAY;
        if (proven) {
            EXPECT_EQ((std::vector<int>{3, 3, 3}), addedAtStart);
        }
    }
    if (!proven) {
        GTEST_SKIP() << "the machine was too busy to add three tasks within the dispatch delay in " << ROUNDS
                     << " rounds";
    }
}

// A sub-task run now starts without the dispatch delay: while the owner goes
// on adding tasks, each addition putting the dispatch of every queued task
// off again. (A machine that holds the owner back longer than the delay lets
// a dispatch through; the child starts then at the latest.)
TEST_P(ExecutorThreads, ASubTaskRunNowStartsWhileTheOwnersAdditionsHoldTheQueueBack) {
    auto executor = makeExecutor();
    executor->start();
    auto parent = std::make_shared<TestTask>();
    auto child = std::make_shared<TestTask>("ChildTask");
    std::atomic<bool> childStarted{false};
    child->onStart = [&childStarted](TestTask& t) {
        childStarted = true;
        t.finish();
    };
    std::atomic<bool> parentStarted{false};
    parent->onStart = [&parentStarted, child](TestTask& t) {
        t.services().runSubTask(t.shared_from_this(), child, [](ProbeTaskPtr) {});
        parentStarted = true;
        t.finish();
    };
    executor->addProbeTask(parent);
    ASSERT_TRUE(eventually([&] { return parentStarted.load(); }, WAIT));
    std::vector<TestTaskPtr> added;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!childStarted.load() && std::chrono::steady_clock::now() < giveUp) {
        auto task = std::make_shared<TestTask>();
        task->onStart = [](TestTask& t) { t.finish(); };
        executor->addProbeTask(task);
        added.push_back(task);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(childStarted.load()) << "still queued after " << added.size() << " additions";
    executor->waitForProbeTask(parent);
    for (const auto& task : added) {
        executor->waitForProbeTask(task);
    }
    executor->stop();
    EXPECT_EQ(1, child->starts);
}

TEST_P(ExecutorThreads, TasksAddedBeforeTheStartRunOnceItStarts) {
    auto executor = makeExecutor();
    auto task = std::make_shared<TestTask>();
    task->onStart = [](TestTask& t) { t.finish(); };
    executor->addProbeTask(task);
    EXPECT_EQ(0, task->starts);
    executor->start();
    executor->waitForProbeTask(task);
    EXPECT_EQ(1, task->starts);
    executor->stop();
}

TEST_P(ExecutorThreads, HandlersOfOneTaskNeverOverlap) {
    auto executor = makeExecutor();
    executor->start();
    static constexpr int TASKS = 16;
    static constexpr int PER_KIND = 40;
    struct Probe {
        TestTaskPtr task;
        Occupancy occupancy;
        std::atomic<int> handled{0};
    };
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < TASKS; ++i) {
        auto probe = std::make_unique<Probe>();
        probe->task = std::make_shared<TestTask>();
        Probe* p = probe.get();
        // Timers and callbacks from the task itself, posts from outside; the
        // task ends when it has seen them all.
        auto handle = [p, &executor] {
            p->occupancy.enter();
            if (++p->handled == 3 * PER_KIND && !p->task->isFinished()) {
                p->task->finish();
            }
            (void)executor;
        };
        p->task->onTimeout = [handle](TestTask&, int) { handle(); };
        p->task->onStart = [p, handle, &executor](TestTask& t) {
            p->occupancy.enter();
            for (int k = 0; k < PER_KIND; ++k) {
                executor->scheduleTaskTimeout(t.shared_from_this(), milliseconds(k % 3), k);
                executor->scheduleTaskCallback(t.shared_from_this(), boost::posix_time::not_a_date_time, handle);
            }
        };
        probes.push_back(std::move(probe));
    }
    for (auto& probe : probes) {
        executor->addProbeTask(probe->task);
    }
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& probe : probes) {
                if (probe->task->starts == 0) {
                    return false;
                }
            }
            return true;
        },
        WAIT));
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
        posters.emplace_back([&] {
            for (int k = 0; k < PER_KIND / 2; ++k) {
                for (auto& probe : probes) {
                    Probe* p = probe.get();
                    executor->postToTaskStrand(p->task, [p] {
                        p->occupancy.enter();
                        if (++p->handled == 3 * PER_KIND && !p->task->isFinished()) {
                            p->task->finish();
                        }
                    });
                }
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    for (auto& probe : probes) {
        executor->waitForProbeTask(probe->task);
        EXPECT_EQ(0, probe->occupancy.overlaps);
        EXPECT_EQ(3 * PER_KIND, probe->handled);
        EXPECT_EQ(1 + 3 * PER_KIND, probe->occupancy.work);
    }
    executor->stop();
}

// With several loop threads, two tasks are inside their handlers at once.
TEST_P(ExecutorThreads, DifferentTasksRunInParallel) {
    if (GetParam() < 2) {
        GTEST_SKIP() << "one loop thread runs one handler at a time";
    }
    auto executor = makeExecutor();
    executor->start();
    std::atomic<int> inside{0};
    std::atomic<int> sawBoth{0};
    std::vector<TestTaskPtr> tasks;
    for (int i = 0; i < 2; ++i) {
        auto task = std::make_shared<TestTask>();
        task->onStart = [&](TestTask& t) {
            ++inside;
            if (eventually([&] { return inside.load() == 2; }, std::chrono::seconds(10))) {
                ++sawBoth;
            }
            t.finish();
        };
        tasks.push_back(task);
        executor->addProbeTask(task);
    }
    for (const auto& task : tasks) {
        executor->waitForProbeTask(task);
    }
    EXPECT_EQ(2, sawBoth);
    executor->stop();
}

// Several handlers race to end the task; the strand lets exactly one do it.
TEST_P(ExecutorThreads, RacingEndsFinishTheTaskOnce) {
    auto executor = makeExecutor();
    executor->start();
    constexpr int TASKS = 50;
    std::atomic<int> callbacks{0};
    std::vector<TestTaskPtr> tasks;
    for (int i = 0; i < TASKS; ++i) {
        auto task = std::make_shared<TestTask>();
        task->setHardDeadline(milliseconds(1 + i % 3));
        task->onStart = [&executor](TestTask& t) {
            auto self = t.shared_from_this();
            auto end = [&t] {
                if (!t.isFinished()) {
                    t.finishWith(ProbeTaskResult::NO_RESPONSE);
                }
            };
            executor->scheduleTaskCallback(self, milliseconds(1), end);
            executor->scheduleTaskCallback(self, milliseconds(2), end);
            executor->postToTaskStrand(self, end);
        };
        tasks.push_back(task);
        executor->addProbeTask(task, [&callbacks](ProbeTaskPtr) { ++callbacks; });
    }
    ASSERT_TRUE(eventually([&] { return callbacks.load() == TASKS; }, WAIT));
    for (const auto& task : tasks) {
        EXPECT_TRUE(task->isFinished());
        EXPECT_EQ(nullptr, executor->getTaskEntry(task)); // a task with a callback is never kept
    }
    executor->stop();
    EXPECT_EQ(TASKS, callbacks);
}

// Ended while queued, by its owner or by the engine: the dispatch does not
// start it; it ends once, with the end's result, and its owner's wait returns.
TEST_P(ExecutorThreads, TasksEndedWhileQueuedNeverStart) {
    LogScope log("vx.test.task");
    auto executor = makeExecutor();
    auto byOwner = std::make_shared<TestTask>();
    auto byEngine = std::make_shared<TestTask>();
    executor->addProbeTask(byOwner);
    executor->addProbeTask(byEngine);
    // Before the start, so that no dispatch can come first.
    byOwner->abort("refused by its owner");
    executor->finishAllTasks();
    executor->start();
    executor->waitForProbeTask(byOwner);
    executor->waitForProbeTask(byEngine);
    executor->stop();
    for (const auto& task : {byOwner, byEngine}) {
        EXPECT_EQ(0, task->starts);
        EXPECT_TRUE(task->isFinished());
        EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, task->getResults()->getStatus());
    }
    EXPECT_EQ("refused by its owner", byOwner->getResults()->statusText());
    EXPECT_EQ(ProbeTask::ENGINE_END_TEXT, byEngine->getResults()->statusText());
    EXPECT_EQ(2, log.log->count("Task is done (0 ms): ")) << log.log->all();
}

// A task the engine is ending may still add a sub-task in a handler that
// ran before the end reached its strand: the stop took stock before the
// child existed, and the child ends all the same, without starting, rather
// than running to its own deadline.
TEST_P(ExecutorThreads, SubTaskAddedWhileTheStopEndsItsParentIsEndedToo) {
    auto executor = makeExecutor();
    auto parent = std::make_shared<TestTask>();
    auto child = std::make_shared<TestTask>("ChildTask");
    child->setHardDeadline(seconds(600));
    std::promise<void> started;
    std::promise<void> stockTaken;
    std::shared_future<void> stockTakenFuture = stockTaken.get_future().share();
    std::atomic<int> childDone{0};
    parent->onStart = [&](TestTask& t) {
        started.set_value();
        stockTakenFuture.wait();
        t.services().addSubTask(t.shared_from_this(), child, [&childDone](ProbeTaskPtr) { ++childDone; });
    };
    executor->addProbeTask(parent);
    executor->start();
    started.get_future().wait();
    executor->finishAllTasks();
    stockTaken.set_value();
    executor->waitForProbeTask(parent);
    ASSERT_TRUE(eventually([&] { return childDone.load() == 1; }, WAIT));
    executor->stop();
    EXPECT_EQ(0, child->starts);
    EXPECT_EQ(ProbeTask::ENGINE_END_TEXT, child->abortReason);
    EXPECT_EQ(ProbeTask::ENGINE_END_TEXT, parent->abortReason);
}

TEST_P(ExecutorThreads, WaitingForTasksInEveryState) {
    auto executor = makeExecutor();
    // Pending before the start: a waiter on another thread blocks until it is done.
    auto pending = std::make_shared<TestTask>();
    pending->onStart = [](TestTask& t) { t.finish(); };
    executor->addProbeTask(pending);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        executor->waitForProbeTask(pending);
        waited = true;
    });
    executor->start();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(1, pending->starts);

    // Ends inside its start.
    auto quick = std::make_shared<TestTask>();
    quick->onStart = [](TestTask& t) { t.finishWith(ProbeTaskResult::SUCCESS); };
    executor->addProbeTask(quick);
    executor->waitForProbeTask(quick);
    EXPECT_TRUE(quick->isFinished());

    // Finished long ago: collected at once.
    auto early = std::make_shared<TestTask>();
    early->onStart = [](TestTask& t) { t.finish(); };
    executor->runProbeTask(early, {});
    ASSERT_TRUE(eventually([&] { return early->isFinished(); }, WAIT));
    // Known again once it waits in the finished set.
    ASSERT_TRUE(eventually([&] { return executor->getTaskEntry(early) != nullptr; }, WAIT));
    executor->waitForProbeTask(early);
    EXPECT_EQ(nullptr, executor->getTaskEntry(early));

    // Still running: the waiter sees the final, checked status.
    auto slow = std::make_shared<TestTask>();
    slow->onStart = [&executor](TestTask& t) {
        executor->scheduleTaskCallback(t.shared_from_this(), milliseconds(20), [&t] { t.finish(); });
    };
    executor->addProbeTask(slow);
    executor->waitForProbeTask(slow);
    EXPECT_EQ(ProbeTaskResult::SUCCESS, slow->getResults()->getStatus()); // was UNDEFINED

    std::set<ProbeTaskPtr> group;
    for (int i = 0; i < 3; ++i) {
        auto task = std::make_shared<TestTask>();
        task->onStart = [](TestTask& t) { t.finish(); };
        group.insert(task);
        executor->addProbeTask(task);
    }
    std::set<ProbeTaskPtr> collected;
    while (collected.size() < group.size()) {
        collected.insert(*executor->waitForAnyProbeTask(group));
    }
    EXPECT_EQ(group, collected);
    executor->stop();
}

TEST_P(ExecutorThreads, SubTaskCallbackOnTheParentStrand) {
    auto executor = makeExecutor();
    executor->start();
    auto parent = std::make_shared<TestTask>("Parent");
    auto child = std::make_shared<TestTask>("Child");
    child->onStart = [](TestTask& t) { t.finish(); }; // leaves UNDEFINED: the check makes it SUCCESS
    ProbeTaskResult::Status childStatus = ProbeTaskResult::UNDEFINED;
    Occupancy parentOccupancy;
    parent->onStart = [&](TestTask& t) {
        parentOccupancy.enter();
        auto self = std::static_pointer_cast<TestTask>(t.shared_from_this());
        executor->addSubTask(self, child, [self, &childStatus, &parentOccupancy](ProbeTaskPtr done) {
            parentOccupancy.enter();
            childStatus = done->getResults()->getStatus();
            self->finishWith(ProbeTaskResult::SUCCESS);
        });
    };
    executor->addProbeTask(parent);
    executor->waitForProbeTask(parent);
    EXPECT_EQ(ProbeTaskResult::SUCCESS, childStatus);
    EXPECT_EQ(0, parentOccupancy.overlaps);
    EXPECT_EQ(2, parentOccupancy.work);
    EXPECT_EQ(nullptr, executor->getTaskEntry(child));
    executor->stop();
}

TEST_P(ExecutorThreads, HardDeadlineEndsTasksAsTimeoutUnlessTheySetAnOutcome) {
    auto executor = makeExecutor();
    executor->start();
    auto silent = std::make_shared<TestTask>();
    silent->setHardDeadline(milliseconds(20));
    auto failed = std::make_shared<TestTask>();
    failed->setHardDeadline(milliseconds(20));
    failed->onStart = [](TestTask& t) { t.result().setError("unreachable"); };
    executor->addProbeTask(silent);
    executor->addProbeTask(failed);
    executor->waitForProbeTask(silent);
    executor->waitForProbeTask(failed);
    EXPECT_EQ(ProbeTaskResult::TIMEOUT, silent->getResults()->getStatus());
    EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, failed->getResults()->getStatus());
    EXPECT_EQ("unreachable", failed->getResults()->statusText());
    executor->stop();
}

TEST_P(ExecutorThreads, TaskTimersFireOnceOrNotAtAll) {
    auto executor = makeExecutor();
    executor->start();
    auto task = std::make_shared<TestTask>();
    std::atomic<int> calls{0};
    std::atomic<bool> insideScheduling{false};
    std::atomic<bool> ranInsideScheduling{false};
    task->onTimeout = [&](TestTask& t, int id) {
        if (id == 7) {
            // The cancelled one never gets here; this one ends the task and
            // the late timer finds it finished.
            executor->scheduleTaskCallback(t.shared_from_this(), milliseconds(1), [&t] { t.finish(); });
        }
    };
    task->onStart = [&](TestTask& t) {
        auto self = t.shared_from_this();
        auto cancelled = executor->scheduleTaskTimeout(self, milliseconds(5), 99);
        cancelled->cancel();
        insideScheduling = true;
        executor->scheduleTaskCallback(self, boost::posix_time::not_a_date_time, [&] {
            ++calls;
            ranInsideScheduling = insideScheduling.load();
        });
        insideScheduling = false;
        executor->scheduleCaptureTimeout(self, milliseconds(2));
        executor->scheduleTaskTimeout(self, milliseconds(10), 7);
        executor->scheduleTaskTimeout(self, seconds(30), 8); // fires after the end: nothing
    };
    executor->addProbeTask(task);
    executor->waitForProbeTask(task);
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(ranInsideScheduling);
    EXPECT_EQ(1, task->captureExpired);
    EXPECT_EQ(1, task->timeouts); // number 7 only
    executor->stop();
}

TEST_P(ExecutorThreads, ResourceLineCountsRunningTasks) {
    auto executor = makeExecutor();
    executor->start();
    std::vector<TestTaskPtr> tasks;
    for (int i = 0; i < 2; ++i) {
        tasks.push_back(std::make_shared<TestTask>());
        executor->addProbeTask(tasks.back());
    }
    ASSERT_TRUE(eventually([&] { return tasks[0]->starts == 1 && tasks[1]->starts == 1; }, WAIT));
    {
        LogScope log("vx.test.engine", log4cxx::Level::getDebug());
        executor->printAllResources();
        EXPECT_EQ((std::vector<std::string>{"DEBUG Resources: 2 tasks"}), log.log->lines());
    }
    for (const auto& task : tasks) {
        executor->postToTaskStrand(task, [task] { task->finish(); });
    }
    executor->stop();
}

TEST_P(ExecutorThreads, StopWaitsForRunningAndPendingTasks) {
    auto executor = makeExecutor();
    executor->start();
    std::vector<TestTaskPtr> tasks;
    for (int i = 0; i < 20; ++i) {
        auto task = std::make_shared<TestTask>();
        task->onStart = [&executor, i](TestTask& t) {
            executor->scheduleTaskCallback(t.shared_from_this(), milliseconds(i % 5), [&t] { t.finish(); });
        };
        tasks.push_back(task);
        executor->addProbeTask(task, [](ProbeTaskPtr) {});
    }
    executor->stop();
    for (const auto& task : tasks) {
        EXPECT_TRUE(task->isFinished());
    }
}

TEST_P(ExecutorThreads, HostThreadRunsTheLoopUntilTheLastTaskIsDone) {
    auto executor = makeExecutor();
    auto task = std::make_shared<TestTask>();
    task->onStart = [&executor](TestTask& t) {
        executor->scheduleTaskCallback(t.shared_from_this(), milliseconds(5), [&t] { t.finish(); });
    };
    executor->addProbeTask(task, [](ProbeTaskPtr) {});
    std::thread host([&] { executor->run(); });
    host.join(); // returns because the last task is done
    EXPECT_TRUE(task->isFinished());
}

// Destroying the executor while tasks are queued, running, waiting on timers
// or just ending must neither hang, abort, leak nor race.
TEST_P(ExecutorThreads, DestructionWithTasksInFlight) {
    constexpr int ROUNDS = 70;
    std::vector<TestTaskPtr> survivors;
    for (int round = 0; round < ROUNDS; ++round) {
        auto executor = makeExecutor();
        executor->start();
        std::vector<TestTaskPtr> tasks;
        for (int i = 0; i < 6; ++i) {
            auto task = std::make_shared<TestTask>();
            switch (i) {
            case 0: // never ends, waits on timers
                task->setHardDeadline(seconds(30));
                task->onStart = [](TestTask& t) {
                    t.services().scheduleTaskTimeout(t.shared_from_this(), seconds(30), 1);
                    t.services().scheduleTaskCallback(t.shared_from_this(), seconds(30), [] {});
                };
                break;
            case 1: // ends at once
                task->onStart = [](TestTask& t) { t.finish(); };
                break;
            case 2: // ends a little later, maybe during the destruction
                task->onStart = [round](TestTask& t) {
                    t.services().scheduleTaskCallback(t.shared_from_this(), milliseconds(round % 3),
                                                      [&t] { t.finish(); });
                };
                break;
            default:
                task->onStart = [](TestTask& t) {
                    // Handlers reach the executor through the task, as real tasks do.
                    t.services().postToTaskStrand(t.shared_from_this(), [] {});
                };
                break;
            }
            tasks.push_back(task);
        }
        executor->addProbeTask(tasks[0]);
        executor->addProbeTask(tasks[1], [](ProbeTaskPtr) {});
        executor->runProbeTask(tasks[2], [](ProbeTaskPtr) {});
        executor->runProbeTask(tasks[3], {});
        executor->addProbeTask(tasks[4]);
        if (round % 2 == 0) {
            eventually([&] { return tasks[3]->starts > 0; }, std::chrono::seconds(5));
        }
        if (round % 3 == 0) {
            executor->runProbeTask(tasks[5], {});
        }
        executor.reset();
        // Some tasks outlive the executor, as a program's own pointers would.
        survivors.push_back(tasks[round % 6]);
    }
    for (const auto& task : survivors) {
        EXPECT_LE(task->starts, 1);
    }
    survivors.clear();
}

TEST_P(ExecutorThreads, DestructionWhileAHostThreadPostsToATask) {
    // A host's own thread (a rendezvous client's callback, say) reaches the
    // engine through a task while the host destroys the engine: its calls
    // either go in while the engine still stands or find no engine at all.
    constexpr int ROUNDS = 10;
    for (int round = 0; round < ROUNDS; ++round) {
        auto executor = makeExecutor();
        executor->start();
        auto task = std::make_shared<TestTask>();
        task->setHardDeadline(seconds(30));
        executor->addProbeTask(task);
        ASSERT_TRUE(eventually([&] { return task->starts > 0; }, WAIT));
        std::atomic<int> posts{0};
        std::thread host([&] {
            for (int i = 0; i < 10000000; ++i) {
                if (!postToTaskWeakly<TestTask>(task, [](TestTask&) {})) {
                    return;
                }
                ++posts;
            }
        });
        ASSERT_TRUE(eventually([&] { return posts.load() > round * 10; }, WAIT));
        executor.reset();
        host.join();
        EXPECT_FALSE(postToTaskWeakly<TestTask>(task, [](TestTask&) {}));
    }
}

// A UDP port on loopback held open while this exists: the kernel tells
// whether what holds it has been let go (portFree).
struct HeldPort {
    HeldPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
};

bool portFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound;
}

// A task that tells the thread it was destroyed on.
class RecordedTask : public TestTask {
public:
    explicit RecordedTask(std::shared_ptr<std::atomic<std::thread::id>> destroyedOn)
        : destroyedOn_(std::move(destroyedOn)) {}
    ~RecordedTask() override { destroyedOn_->store(std::this_thread::get_id()); }

private:
    std::shared_ptr<std::atomic<std::thread::id>> destroyedOn_;
};

// Once stop() has returned the loop never runs again: a post to a task's
// strand is refused (false) and its handler never runs, but is let go at
// once, so that what it was to take over (a socket's port) is free as the
// call returns, while the engine still stands; the task itself the engine
// keeps until it goes, so that the thread that posted (a host's, holding the
// task only for the post) never destroys it.
TEST_P(ExecutorThreads, APostAfterStopIsRefusedAndItsHandlerLetGoAtOnce) {
    auto executor = makeExecutor();
    executor->start();
    const auto destroyedOn = std::make_shared<std::atomic<std::thread::id>>();
    auto task = std::make_shared<RecordedTask>(destroyedOn);
    task->onStart = [](TestTask& t) { t.finish(); };
    executor->addProbeTask(task, [](ProbeTaskPtr) {});
    ASSERT_TRUE(eventually([&] { return task->isFinished(); }, WAIT));
    executor->stop();

    std::atomic<int> ran{0};
    auto held = std::make_shared<HeldPort>();
    const uint16_t port = held->port;
    ASSERT_NE(port, 0);
    ASSERT_FALSE(portFree(port));
    EXPECT_FALSE(executor->postToTaskStrand(task, [&ran, held] { ++ran; }));
    EXPECT_FALSE(postToTaskWeakly<TestTask>(task, [&ran, held](TestTask&) { ++ran; }));
    held.reset();
    EXPECT_TRUE(portFree(port));

    // A host's thread hands over the last reference it holds.
    const std::weak_ptr<ProbeTask> weakTask = task;
    std::thread host([moved = ProbeTaskPtr(std::move(task)), &ran]() mutable {
        EXPECT_FALSE(detail::postHeldTask(std::move(moved), [&ran](const ProbeTaskPtr&) { ++ran; }));
    });
    const std::thread::id hostId = host.get_id();
    host.join();
    EXPECT_FALSE(weakTask.expired());
    executor.reset();
    EXPECT_TRUE(weakTask.expired());
    EXPECT_NE(destroyedOn->load(), hostId);
    EXPECT_EQ(destroyedOn->load(), std::this_thread::get_id());
    EXPECT_EQ(ran.load(), 0);
}

// A handler posted before the loop's end and not run by then is destroyed
// at that end, by stop(), not kept until the engine goes: what it was to
// take over is let go while the engine stands. A host runs the loop itself,
// which stops as the last task ends; a post to the task's strand after that
// (the task posted one of its own just before its end, which another loop
// thread may still have run) is queued, and never runs.
TEST_P(ExecutorThreads, APostTheLoopNeverRanGoesAtStopNotWithTheEngine) {
    auto executor = makeExecutor();
    std::atomic<int> ran{0};
    auto task = std::make_shared<TestTask>();
    task->onStart = [](TestTask& t) {
        EXPECT_TRUE(t.services().postToTaskStrand(t.shared_from_this(), [] {}));
        t.finish();
    };
    executor->addProbeTask(task, [](ProbeTaskPtr) {});
    std::thread host([&] { executor->run(); });
    host.join(); // returns because the last task is done
    ASSERT_TRUE(task->isFinished());
    task->onStart = nullptr;

    auto held = std::make_shared<HeldPort>();
    const uint16_t port = held->port;
    ASSERT_NE(port, 0);
    EXPECT_TRUE(executor->postToTaskStrand(task, [&ran, held] { ++ran; }));
    held.reset();
    EXPECT_FALSE(portFree(port)); // the queued handler holds it
    executor->stop();
    EXPECT_TRUE(portFree(port));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(executor->postToTaskStrand(task, [&ran] { ++ran; }));
    executor.reset();
    EXPECT_EQ(ran.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(LoopThreads, ExecutorThreads, ::testing::Values(1, 2, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

TEST(ExecutorThreadCounts, BelowTwoRunsTheLoopOnTheExecutorThread) {
    for (int threads : {0, -3}) {
        LogScope log("vx.test.engine", log4cxx::Level::getInfo());
        auto executor =
            std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"), threads, 1, false);
        executor->start();
        auto task = std::make_shared<TestTask>();
        std::thread::id ranOn;
        task->onStart = [&ranOn](TestTask& t) {
            ranOn = std::this_thread::get_id();
            t.finish();
        };
        executor->addProbeTask(task);
        executor->waitForProbeTask(task);
        EXPECT_NE(std::this_thread::get_id(), ranOn);
        executor->stop();
        EXPECT_TRUE(log.log->contains("INFO ProbeTaskExecutor started with " + std::to_string(threads) + " threads."));
    }
}

// The engine enters a task on the task's strand only. A capture handed to a
// running task from a thread outside its strand is a broken invariant that
// ends the process in the debug builds the tests run in. Runs in a fresh copy
// of the test program: the abort must not take this one.
TEST(TaskStrandCheck, DISABLED_OffStrandHelper) {
    utils::configureLogging(0);
    auto executor = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"), 2, 1, false);
    executor->start();
    auto task = std::make_shared<TestTask>("Entered");
    executor->runProbeTask(task, {});
    ASSERT_TRUE(eventually([&] { return task->hasStarted(); }, WAIT));
    // This thread runs no handler of the task's strand.
    executor->getCaptureDispatch().pcapAsyncReadHandler(
        task, nullptr, std::make_shared<PcapHandle>(), false,
        std::make_shared<net::packet::Packet>(vx::test::udpProbe(false, {1})), seconds(1));
    std::cout << "survived" << std::endl;
    executor->postToTaskStrand(task, [task] { task->finish(); });
    executor->waitForProbeTask(task);
    executor->stop();
}

TEST(TaskStrandCheck, EnteringATaskOffItsStrandEndsTheProcess) {
#ifdef NDEBUG
    GTEST_SKIP() << "the strand check is built into debug builds only";
#endif
    const auto result = vx::test::runTestProgram("TaskStrandCheck.DISABLED_OffStrandHelper");
    EXPECT_NE(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.output.find("Engine entered task Entered off its strand (capture)"))
        << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("survived"));
}

} // namespace
} // namespace vx::ravlet::prober
