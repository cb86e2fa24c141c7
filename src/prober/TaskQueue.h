#pragma once
// The engine's task sets, each task with its entry (its number): the tasks
// added and waiting for their dispatch (pending), the launched ones
// (running) and, for a task added without a completion callback, the done
// ones waiting to be collected (finished). The owner waits here for its
// tasks to be done; the engine moves them from set to set.
//
// Threads: every operation may be called from any thread. mutex_ guards the
// three sets; it is never held while task code runs (nothing here calls a
// task but for isServerTask, a plain flag), and changed_ wakes the waiters
// whenever a task leaves the pending or running set.

#include "prober/ProbeTask.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace vx::ravlet::prober {

class TaskQueue {
public:
    /// Per added task. Whether the task ended is its own guard's to say
    /// (ProbeTask::isFinished); where it waits is the set that holds the entry.
    struct TaskEntry {
        TaskEntry();
        /// Moved to the running set.
        std::atomic<bool> started{false};
        /// 1, 2, ... process-wide; wraps to 0 after 65535.
        uint16_t id;
    };
    using TaskEntryPtr = std::shared_ptr<TaskEntry>;

    /// What the resource line counts.
    struct Counts {
        std::size_t pending = 0;
        std::size_t running = 0;
        std::size_t finished = 0;
        /// Launched server tasks not done yet.
        int64_t servers = 0;
    };

    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // --- Into the sets.
    /// Queues the task for the next dispatch.
    void addPending(const ProbeTaskPtr& task, TaskEntryPtr entry);
    /// Puts the task in the running set at once, marked started (a run without the queue).
    void addRunning(const ProbeTaskPtr& task, const TaskEntryPtr& entry);
    /// Moves every queued task to the running set, marked started, and
    /// returns them in `launched`; never waits: false, with nothing moved,
    /// when another thread holds the lock.
    bool tryTakePending(std::vector<ProbeTaskPtr>& launched);
    /// Counts a launched server task until it is done.
    void countServerTask(const ProbeTaskPtr& task);

    /// Moves one queued task to the running set at once, marked started (the
    /// engine launches it without waiting for the dispatch); false when it
    /// is not queued.
    bool takePending(const ProbeTaskPtr& task);

    // --- Out of the sets.
    /// The task is done: it leaves the running set, into the finished set
    /// when `keep` (no completion callback). True when no task is left
    /// running or queued. The task must be running.
    bool complete(const ProbeTaskPtr& task, bool keep);
    /// Empties every set and returns what they held.
    std::vector<ProbeTaskPtr> takeAll();

    // --- Queries.
    bool isRunning(const ProbeTaskPtr& task);
    /// The running tasks as they are now.
    std::vector<ProbeTaskPtr> running();
    /// The queued and the running tasks as they are now, the queued first.
    std::vector<ProbeTaskPtr> queuedAndRunning();
    /// A finished task's entry while it waits to be collected; a running task's entry.
    TaskEntryPtr getEntry(const ProbeTaskPtr& task);
    /// The number of a task in any set; 0 for one it does not hold.
    uint16_t getTaskId(const ProbeTaskPtr& task);
    Counts counts();

    // --- Waiting (the owner's threads).
    /// Blocks until the task is done, then collects it.
    void waitFor(const ProbeTaskPtr& task);
    /// Blocks until one of the tasks is done; collects it and returns its position.
    std::set<ProbeTaskPtr>::const_iterator waitForAny(const std::set<ProbeTaskPtr>& tasks);
    /// Blocks until no task is running or queued.
    void waitUntilIdle();

private:
    using TaskMap = std::unordered_map<ProbeTaskPtr, TaskEntryPtr>;

    std::mutex mutex_;
    std::condition_variable changed_;
    TaskMap pending_;
    TaskMap running_;
    TaskMap finished_;
    /// Raised without the lock at the launch, lowered under it at the end,
    /// read under it with the sets.
    std::atomic<int32_t> serverTasks_{0};
};

} // namespace vx::ravlet::prober
