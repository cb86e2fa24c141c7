// The engine's task sets on their own: a task's way from the queue to the
// running set and out, what each set tells about it, and the counts of the
// resource line.

#include "prober/TaskQueue.h"

#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using test::TestTask;

// Where a task is after each way through the sets.
TEST(TaskQueue, ATasksWayThroughTheSets) {
    // One task and one entry go through a case's steps in the order listed, and the checks after
    // the loop look at the end state only. The two DONE steps differ in nothing but the flag
    // complete() gets.
    enum Way { QUEUED, TAKEN, RUN_AT_ONCE, TAKEN_ALONE, DONE_KEPT, DONE_WITH_CALLBACK };
    const struct {
        const char* name;
        std::vector<Way> ways;
        bool known;   // it has a number
        bool running; // in the running set
        bool entry;   // getEntry finds it (running, or finished and kept)
        bool started; // its entry is marked started
        bool idle;    // the last completion left nothing running or queued
        // The first two numbers are also checked against the sizes of running() and
        // queuedAndRunning(); a finished and kept task is in neither list.
        std::size_t pending, runningCount, finished;
    } cases[] = {
        {"queued", {QUEUED}, true, false, false, false, false, 1, 0, 0},
        {"taken by the dispatch", {QUEUED, TAKEN}, true, true, true, true, false, 0, 1, 0},
        {"run without the queue", {RUN_AT_ONCE}, true, true, true, true, false, 0, 1, 0},
        {"taken alone, before the dispatch", {QUEUED, TAKEN_ALONE}, true, true, true, true, false, 0, 1, 0},
        {"done, kept for its owner", {QUEUED, TAKEN, DONE_KEPT}, true, false, true, true, true, 0, 0, 1},
        {"done with a callback", {RUN_AT_ONCE, DONE_WITH_CALLBACK}, false, false, false, true, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskQueue queue;
        auto task = std::make_shared<TestTask>();
        // The test keeps its own reference to the entry, so its id and started mark can still be
        // read once the queue has let the task go, as in the last case, where getEntry finds
        // nothing but started is true.
        const auto entry = std::make_shared<TaskQueue::TaskEntry>();
        bool idle = false;
        for (const Way way : c.ways) {
            switch (way) {
            case QUEUED:
                queue.addPending(task, entry);
                break;
            case TAKEN: {
                std::vector<ProbeTaskPtr> launched;
                ASSERT_TRUE(queue.tryTakePending(launched));
                EXPECT_EQ(std::vector<ProbeTaskPtr>{task}, launched);
                break;
            }
            case RUN_AT_ONCE:
                queue.addRunning(task, entry);
                break;
            case TAKEN_ALONE: {
                // takePending alone moves the task to the running set: the case ends with 0
                // pending, 1 running and the entry marked started. The second call finds it no
                // longer queued and says so.
                EXPECT_TRUE(queue.takePending(task));
                EXPECT_FALSE(queue.takePending(task)) << "taken twice";
                std::vector<ProbeTaskPtr> launched;
                // True does not mean that a task was taken: with the queue empty the call still
                // succeeds and leaves the vector empty.
                ASSERT_TRUE(queue.tryTakePending(launched));
                EXPECT_TRUE(launched.empty()) << "the dispatch finds it gone";
                break;
            }
            case DONE_KEPT:
            case DONE_WITH_CALLBACK:
                // The engine marks the task finished before it completes it.
                task->setIsFinished();
                // With true the task stays in the finished set until a wait collects it; with
                // false it is dropped at once and loses its number.
                idle = queue.complete(task, way == DONE_KEPT);
                break;
            }
        }
        // Zero is the number of a task the queue does not know, so real numbers must differ from
        // it.
        EXPECT_EQ(c.known ? entry->id : 0, queue.getTaskId(task));
        EXPECT_EQ(c.running, queue.isRunning(task));
        EXPECT_EQ(c.entry ? entry : nullptr, queue.getEntry(task));
        EXPECT_EQ(c.started, entry->started.load());
        EXPECT_EQ(c.idle, idle);
        const TaskQueue::Counts counts = queue.counts();
        EXPECT_EQ(c.pending, counts.pending);
        EXPECT_EQ(c.runningCount, counts.running);
        EXPECT_EQ(c.finished, counts.finished);
        EXPECT_EQ(c.runningCount, queue.running().size());
        EXPECT_EQ(c.pending + c.runningCount, queue.queuedAndRunning().size());
        // Only a finished task may be waited for here: no other thread would complete a queued or
        // running one, and waitFor would not return.
        if (c.finished != 0) {
            // Collected once: the owner's wait takes it out.
            queue.waitFor(task);
            EXPECT_EQ(0u, queue.counts().finished);
        }
    }
}

TEST(TaskQueue, ACompletionLeavesTheQueueIdleOnlyWhenNothingIsLeft) {
    TaskQueue queue;
    auto first = std::make_shared<TestTask>();
    auto second = std::make_shared<TestTask>();
    auto queued = std::make_shared<TestTask>();
    queue.addRunning(first, std::make_shared<TaskQueue::TaskEntry>());
    queue.addRunning(second, std::make_shared<TaskQueue::TaskEntry>());
    queue.addPending(queued, std::make_shared<TaskQueue::TaskEntry>());
    EXPECT_FALSE(queue.complete(first, false));
    // The running set is empty now, but the queued task still counts as work, so idle needs both
    // sets empty.
    EXPECT_FALSE(queue.complete(second, true)) << "one is still queued";
    std::vector<ProbeTaskPtr> launched;
    // Moves the queued task to the running set, so that it can be completed next.
    ASSERT_TRUE(queue.tryTakePending(launched));
    // Two finished tasks are kept at this point, second and queued, and the queue is idle all the
    // same: tasks waiting for their owner are not work.
    EXPECT_TRUE(queue.complete(queued, true));
    queue.waitUntilIdle();
    // Both kept ones wait to be collected, in any order.
    const std::set<ProbeTaskPtr> kept{second, queued};
    const auto one = queue.waitForAny(kept);
    // The set still names the task the first call took out. That call removed it from the finished
    // set, so this one has to give the other.
    const auto other = queue.waitForAny(kept);
    EXPECT_NE(one, other);
    EXPECT_EQ(0u, queue.counts().finished);
    EXPECT_TRUE(queue.takeAll().empty()) << "nothing left to take";
}

TEST(TaskQueue, ServerTasksAreCountedFromTheirLaunchToTheirEnd) {
    TaskQueue queue;
    auto server = std::make_shared<TestTask>();
    server->setServerTask(true);
    auto plain = std::make_shared<TestTask>();
    for (const auto& task : {server, plain}) {
        queue.addRunning(task, std::make_shared<TaskQueue::TaskEntry>());
        // Called for both tasks, but only the one marked as a server task is counted: 2 running, 1
        // server.
        queue.countServerTask(task);
    }
    EXPECT_EQ(1, queue.counts().servers);
    EXPECT_EQ(2u, queue.counts().running);
    queue.complete(plain, false);
    EXPECT_EQ(1, queue.counts().servers);
    // complete() itself lowers the server count, whether or not the task is kept; there is no
    // separate call to undo countServerTask.
    queue.complete(server, false);
    EXPECT_EQ(0, queue.counts().servers);
}

TEST(TaskQueue, TakeAllEmptiesEverySet) {
    TaskQueue queue;
    auto queued = std::make_shared<TestTask>();
    auto running = std::make_shared<TestTask>();
    auto finished = std::make_shared<TestTask>();
    queue.addPending(queued, std::make_shared<TaskQueue::TaskEntry>());
    queue.addRunning(running, std::make_shared<TaskQueue::TaskEntry>());
    queue.addRunning(finished, std::make_shared<TaskQueue::TaskEntry>());
    // Kept, so that the finished set holds a task too when takeAll runs.
    queue.complete(finished, true);
    const auto all = queue.takeAll();
    // Compared as sets, because the order in which takeAll hands the tasks out is not part of the
    // check.
    EXPECT_EQ((std::set<ProbeTaskPtr>{queued, running, finished}), std::set<ProbeTaskPtr>(all.begin(), all.end()));
    const TaskQueue::Counts counts = queue.counts();
    EXPECT_EQ(0u, counts.pending + counts.running + counts.finished);
    EXPECT_EQ(0, queue.getTaskId(running));
}

} // namespace
} // namespace vx::ravlet::prober
