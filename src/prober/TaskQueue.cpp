/*
 * Moves tasks between three maps under one mutex: a queued task goes from pending to running at
 * the dispatch or by takePending, and complete() takes it out, into finished if someone will
 * collect it. The maps pass on the same entry object, so a task keeps its number on the way. The
 * wait calls sleep on changed_, which complete() signals, and look at the maps again on each wake.
 */
#include "prober/TaskQueue.h"

namespace vx::ravlet::prober {

namespace {

std::atomic<uint16_t> taskCounter{0};

} // namespace

// fetch_add returns the old value, so a count of 0 gives number 1, and a count of 65535 gives
// 65536, which the cast cuts to 0.
TaskQueue::TaskEntry::TaskEntry() : id(static_cast<uint16_t>(taskCounter.fetch_add(1) + 1)) {}

void TaskQueue::addPending(const ProbeTaskPtr& task, TaskEntryPtr entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace keeps the entry already there if the task is queued twice.
    pending_.emplace(task, std::move(entry));
}

void TaskQueue::addRunning(const ProbeTaskPtr& task, const TaskEntryPtr& entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.emplace(task, entry);
    }
    entry->started = true;
}

bool TaskQueue::tryTakePending(std::vector<ProbeTaskPtr>& launched) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    launched.reserve(launched.size() + pending_.size());
    for (const auto& pending : pending_) {
        pending.second->started = true;
        running_.emplace(pending.first, pending.second);
        launched.push_back(pending.first);
    }
    // Cleared under the same lock that filled running_, so waitUntilIdle cannot see both sets
    // empty in the middle of a launch.
    pending_.clear();
    return true;
}

// complete() lowers the count for every server task it takes out of running_, so each one needs
// exactly one call here.
void TaskQueue::countServerTask(const ProbeTaskPtr& task) {
    if (task->isServerTask()) {
        ++serverTasks_;
    }
}

bool TaskQueue::takePending(const ProbeTaskPtr& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(task);
    if (found == pending_.end()) {
        return false;
    }
    found->second->started = true;
    running_.emplace(found->first, found->second);
    pending_.erase(found);
    return true;
}

bool TaskQueue::complete(const ProbeTaskPtr& task, bool keep) {
    const bool serverTask = task->isServerTask();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = running_.find(task);
    if (entry != running_.end()) {
        if (keep) {
            // Done before the erase below, which invalidates entry.
            finished_.emplace(task, entry->second);
        }
        if (serverTask) {
            --serverTasks_;
        }
        running_.erase(entry);
        changed_.notify_all();
    }
    return running_.empty() && pending_.empty();
}

// The vector holds a reference to each task before the maps are cleared, so clearing them destroys
// no task while mutex_ is held.
std::vector<ProbeTaskPtr> TaskQueue::takeAll() {
    std::vector<ProbeTaskPtr> tasks;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TaskMap* map : {&running_, &pending_, &finished_}) {
        for (const auto& entry : *map) {
            tasks.push_back(entry.first);
        }
    }
    running_.clear();
    pending_.clear();
    finished_.clear();
    return tasks;
}

bool TaskQueue::isRunning(const ProbeTaskPtr& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.count(task) != 0;
}

std::vector<ProbeTaskPtr> TaskQueue::running() {
    std::vector<ProbeTaskPtr> running;
    std::lock_guard<std::mutex> lock(mutex_);
    running.reserve(running_.size());
    for (const auto& entry : running_) {
        running.push_back(entry.first);
    }
    return running;
}

std::vector<ProbeTaskPtr> TaskQueue::queuedAndRunning() {
    std::vector<ProbeTaskPtr> tasks;
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.reserve(pending_.size() + running_.size());
    for (const TaskMap* map : {&pending_, &running_}) {
        for (const auto& entry : *map) {
            tasks.push_back(entry.first);
        }
    }
    return tasks;
}

TaskQueue::TaskEntryPtr TaskQueue::getEntry(const ProbeTaskPtr& task) {
    // A task that ended is known once it waits in the finished set.
    const bool finished = task->isFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    const TaskMap& map = finished ? finished_ : running_;
    const auto found = map.find(task);
    return found != map.end() ? found->second : nullptr;
}

uint16_t TaskQueue::getTaskId(const ProbeTaskPtr& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TaskMap* map : {&running_, &pending_, &finished_}) {
        const auto found = map->find(task);
        if (found != map->end()) {
            return found->second->id;
        }
    }
    return 0;
}

TaskQueue::Counts TaskQueue::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts counts;
    counts.pending = pending_.size();
    counts.running = running_.size();
    counts.finished = finished_.size();
    counts.servers = serverTasks_.load();
    return counts;
}

void TaskQueue::waitFor(const ProbeTaskPtr& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only tasks completed with keep reach finished_. The wait does not end for a task completed
    // without it, nor for one that another waiter has already collected.
    changed_.wait(lock, [this, &task] { return finished_.count(task) != 0; });
    finished_.erase(task);
}

std::set<ProbeTaskPtr>::const_iterator TaskQueue::waitForAny(const std::set<ProbeTaskPtr>& tasks) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Looks before it first sleeps, so a task already finished is returned at once. The order
        // is that of the set, not of finishing, and the iterator points into the caller's set.
        for (auto it = tasks.begin(); it != tasks.end(); ++it) {
            if (finished_.erase(*it) != 0) {
                return it;
            }
        }
        changed_.wait(lock);
    }
}

void TaskQueue::waitUntilIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return running_.empty() && pending_.empty(); });
}

} // namespace vx::ravlet::prober
