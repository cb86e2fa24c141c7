// The timers a task's helper keeps: what the task re-arms, cancels and ends
// stays true when a callback fell due while the strand was busy and runs
// after the task re-armed its key.

#include "prober/KeptTimers.h"

#include "support/EngineTestSupport.h"
#include "support/FakeEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::seconds;
using test::TestTask;
using vx::test::FakeEngine;

constexpr int KEY = 7;

// Owned by its task, as the tasks' helpers are: keeps its timers by key.
struct Helper {
    KeptTimers<int> timers;
    std::vector<std::string> ran;
};

// How the task lets go of the key's timer once it has re-armed it.
const struct DropRow {
    const char* name;
    std::function<void(Helper&)> drop;
} DROP_ROWS[] = {
    {"cancel of the key", [](Helper& helper) { helper.timers.cancel(KEY); }},
    {"cancel of every timer", [](Helper& helper) { helper.timers.cancelAll(); }},
    {"the task's end", [](Helper& helper) { helper.timers.end(); }},
};

// The first timer falls due while the strand is busy, and in that same step
// the task re-arms the key: the first one's callback, run after the step,
// forgets its own timer, not the one that replaced it.
TEST(KeptTimers, ALateCallbackLeavesTheTimerThatReplacedItKept) {
    for (const auto& row : DROP_ROWS) {
        SCOPED_TRACE(row.name);
        test::LogScope quiet{"vx.test.task", log4cxx::Level::getOff()};
        auto engine = FakeEngine::create();
        auto task = std::make_shared<TestTask>();
        engine->addProbeTask(task);
        engine->runReady();
        Helper helper;
        helper.timers.keepHelperCallback(KEY, *engine, task, seconds(1), &helper,
                                         [](Helper& own) { own.ran.push_back("first"); });
        engine->busyFor(seconds(2));
        helper.timers.keepHelperCallback(KEY, *engine, task, seconds(5), &helper,
                                         [](Helper& own) { own.ran.push_back("second"); });
        engine->runReady();
        ASSERT_EQ(engine->pendingTimerCount(), 1u) << "the second timer is armed";
        row.drop(helper);
        engine->runReady();
        // Nothing holds the task any more, and the second callback never runs.
        EXPECT_EQ(engine->pendingTimerCount(), 0u);
        engine->advance(seconds(10));
        EXPECT_EQ(std::count(helper.ran.begin(), helper.ran.end(), "second"), 0);
    }
}

} // namespace
} // namespace vx::ravlet::prober
