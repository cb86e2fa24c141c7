// stop() called where the engine runs a host's code: a task's completion
// callback, a task's start, a call posted to a task's strand, a sub-task's
// callback, the start of a task its parent runs inline; each on an event-loop
// thread: a worker, the executor thread of an engine of one thread, or a
// host's thread in its own run(). Such a stop() could neither wait for
// the task it runs in nor join the thread it runs on. Nor could one in the
// start of a task that a host's own thread runs inline, which it would wait
// for. Each throws at once, having done nothing, and the owner's stop() from
// its own thread ends the engine as usual. Each row runs in a fresh copy of
// the test program, whose watchdog ends it with what it was waiting for, so
// that a stop() that aborts or hangs fails its row, not the whole program.

#include "prober/ProbeTaskExecutor.h"

#include "support/ChildProcess.h"
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vx::ravlet::prober {
namespace {

using test::TestTask;
using test::TestTaskPtr;

enum class Place { COMPLETION_CALLBACK, TASK_START, POSTED_CALL, SUB_TASK_CALLBACK, INLINE_START, HOST_INLINE_START };
enum class Loop { EXECUTOR_THREAD, WORKERS, HOST_RUN };

const char* const REFUSAL = "ProbeTaskExecutor::stop called on one of the executor's own event-loop threads, "
                            "which it would wait for";
const char* const INLINE_REFUSAL = "ProbeTaskExecutor::stop called inside the start of a task that this thread "
                                   "runs inline (runProbeTaskInline), which it would wait for";

const struct PlaceRow {
    Place place;
    const char* name;
    // What the stop() there throws.
    const char* refusal;
} PLACES[] = {
    {Place::COMPLETION_CALLBACK, "completion callback", REFUSAL},
    {Place::TASK_START, "task start", REFUSAL},
    {Place::POSTED_CALL, "posted call", REFUSAL},
    {Place::SUB_TASK_CALLBACK, "sub-task callback", REFUSAL},
    {Place::INLINE_START, "start of a task its parent runs inline", REFUSAL},
    // The owner's thread, no loop thread: the loop runs beside it.
    {Place::HOST_INLINE_START, "start of a task the owner's thread runs inline", INLINE_REFUSAL},
};

const struct LoopRow {
    Loop loop;
    const char* name;
} LOOPS[] = {
    {Loop::EXECUTOR_THREAD, "one loop thread: the executor thread"},
    {Loop::WORKERS, "two loop threads"},
    {Loop::HOST_RUN, "a host's own run()"},
};

// Ends the program, saying what it waited for, when a step makes no progress
// within a bound far beyond what any step takes: a stop() that hangs leaves
// threads that could never be joined.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!done_) {
                  const std::string waited = step_;
                  if (!changed_.wait_for(lock, std::chrono::seconds(60),
                                         [this, &waited] { return done_ || step_ != waited; })) {
                      std::cout << "hung: " << waited << std::endl;
                      _exit(3);
                  }
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void step(const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            step_ = name;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string step_ = "the start";
    bool done_ = false;
    std::thread thread_;
};

// A registration of a type no server serves: refused for its type while the
// engine takes registrations, as after a stop once its server tasks were ended.
std::string registration(ProbeTaskExecutor& engine) {
    IProbeTaskExecutor::ServerProbeTaskParameters params;
    params.serverType = 0;
    try {
        engine.addServerProbeTask(params, log4cxx::Logger::getLogger("vx.test.engine"));
        return "taken";
    } catch (const std::exception& e) {
        return e.what();
    }
}

const PlaceRow& placeNamed(const std::string& name) {
    for (const auto& row : PLACES) {
        if (name == row.name) {
            return row;
        }
    }
    throw std::invalid_argument("no place " + name);
}

const LoopRow& loopNamed(const std::string& name) {
    for (const auto& row : LOOPS) {
        if (name == row.name) {
            return row;
        }
    }
    throw std::invalid_argument("no loop " + name);
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// In the copy: an engine on the loop VX_STOP_LOOP names, and stop() called at
// the place VX_STOP_PLACE names. Says what that stop() did, whether the engine still takes
// registrations and runs tasks, and that the owner's own stop() returned.
TEST(StopOnTheEnginesThreads, DISABLED_StopAtThePlace) {
    const Place place = placeNamed(variable("VX_STOP_PLACE")).place;
    const Loop loop = loopNamed(variable("VX_STOP_LOOP")).loop;
    Watchdog watchdog;
    auto engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"),
                                                      loop == Loop::WORKERS ? 2 : 1, 10, false);
    ProbeTaskExecutor* const owner = engine.get();

    // A host's run() leaves the loop with its last task: there a task that
    // runs until the owner ends it keeps the loop for a task added afterwards.
    std::shared_ptr<TestTask> keeper;
    std::promise<void> hostLeft;
    std::thread host;
    if (loop == Loop::HOST_RUN) {
        keeper = std::make_shared<TestTask>("Keeper");
        std::promise<void> keeperStarted;
        keeper->onStart = [&keeperStarted](TestTask&) { keeperStarted.set_value(); };
        engine->addProbeTask(keeper, [](ProbeTaskPtr) {});
        host = std::thread([owner, &hostLeft] {
            owner->run();
            hostLeft.set_value();
        });
        watchdog.step("the keeper's start");
        keeperStarted.get_future().wait();
    } else {
        engine->start();
    }

    const auto answer = std::make_shared<std::promise<std::string>>();
    const auto stopHere = [owner, answer] {
        try {
            owner->stop();
            answer->set_value("returned");
        } catch (const std::logic_error& e) {
            answer->set_value(e.what());
        }
    };
    const auto noCallback = [](ProbeTaskPtr) {};
    auto task = std::make_shared<TestTask>("Stopper");
    switch (place) {
    case Place::COMPLETION_CALLBACK:
        task->onStart = [](TestTask& t) { t.finish(); };
        engine->addProbeTask(task, [stopHere](ProbeTaskPtr) { stopHere(); });
        break;
    case Place::TASK_START:
        task->onStart = [stopHere](TestTask& t) {
            stopHere();
            t.finish();
        };
        engine->addProbeTask(task, noCallback);
        break;
    case Place::POSTED_CALL: {
        std::promise<void> started;
        task->onStart = [&started](TestTask&) { started.set_value(); };
        engine->addProbeTask(task, noCallback);
        watchdog.step("the task's start");
        started.get_future().wait();
        TestTask* const posted = task.get();
        engine->postToTaskStrand(task, [stopHere, posted] {
            stopHere();
            posted->finish();
        });
        break;
    }
    case Place::SUB_TASK_CALLBACK: {
        auto child = std::make_shared<TestTask>("Child");
        child->onStart = [](TestTask& t) { t.finish(); };
        task->onStart = [owner, child, stopHere](TestTask& t) {
            const auto self = std::static_pointer_cast<TestTask>(t.shared_from_this());
            owner->addSubTask(self, child, [self, stopHere](ProbeTaskPtr) {
                stopHere();
                self->finish();
            });
        };
        engine->addProbeTask(task, noCallback);
        break;
    }
    case Place::INLINE_START: {
        auto child = std::make_shared<TestTask>("Child");
        child->onStart = [stopHere](TestTask& t) {
            stopHere();
            t.finish();
        };
        task->onStart = [owner, child](TestTask& t) {
            owner->runProbeTaskInline(child, [](ProbeTaskPtr) {});
            t.finish();
        };
        engine->addProbeTask(task, noCallback);
        break;
    }
    case Place::HOST_INLINE_START:
        task->onStart = [stopHere](TestTask& t) {
            stopHere();
            t.finish();
        };
        watchdog.step("the return of the inline start");
        engine->runProbeTaskInline(task, noCallback);
        break;
    }
    watchdog.step("the answer of stop() at the place");
    const std::string said = answer->get_future().get();
    std::cout << "stop there: " << said << "\n";
    watchdog.step("the end of the task that called stop()");
    while (!task->isFinished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Nothing of a stop was done: registrations are taken, tasks run.
    std::cout << "registration: " << registration(*engine) << "\n";
    watchdog.step("a task added afterwards");
    auto later = std::make_shared<TestTask>("Later");
    later->onStart = [](TestTask& t) { t.finish(); };
    std::promise<void> laterDone;
    engine->addProbeTask(later, [&laterDone](ProbeTaskPtr) { laterDone.set_value(); });
    laterDone.get_future().wait();
    std::cout << "a later task: ran\n";

    watchdog.step("the owner's stop()");
    if (keeper) {
        // The loop ends with its last task.
        engine->postToTaskStrand(keeper, [k = keeper.get()] { k->finish(); });
        hostLeft.get_future().wait();
        host.join();
    }
    engine->stop();
    std::cout << "owner's stop: returned\n";
    watchdog.step("the engine's destruction");
    engine.reset();
    std::cout << "let go" << std::endl;
}

TEST(StopOnTheEnginesThreads, ThrowsThereHavingDoneNothingAndTheOwnersStopReturns) {
    for (const auto& loop : LOOPS) {
        for (const auto& place : PLACES) {
            SCOPED_TRACE(std::string(place.name) + " on " + loop.name);
            const auto result = vx::test::runTestProgram("StopOnTheEnginesThreads.DISABLED_StopAtThePlace",
                                                         {{"VX_STOP_PLACE", place.name}, {"VX_STOP_LOOP", loop.name}});
            EXPECT_EQ(0, result.exitCode) << result.output;
            EXPECT_NE(std::string::npos, result.output.find(std::string("stop there: ") + place.refusal +
                                                            "\n"
                                                            "registration: Unknown server type\n"
                                                            "a later task: ran\n"
                                                            "owner's stop: returned\n"
                                                            "let go\n"))
                << result.output;
        }
    }
}

} // namespace
} // namespace vx::ravlet::prober
