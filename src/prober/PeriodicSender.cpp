/*
 * Sends series of packets at fixed intervals, one packet of each series per tick, with one timer
 * chain for each interval, kept either for the whole executor or for a single task. Registering a
 * series either joins a schedule that is already ticking or creates one and arms its timer. A tick
 * finds its schedule again under the mutex, takes the front packet of each series, rearms or drops
 * the schedule, and sends after the lock is released. Cancelling takes the schedule out of its
 * map, which is what makes a tick already on its way do nothing.
 */
#include "prober/PeriodicSender.h"

#include "prober/HandlerChecks.h"
#include "prober/TaskEngineAccess.h"

#include <stdexcept>
#include <utility>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

namespace {

const char* const HANDLER_CONTEXT = "ProbeTaskExecutor::executePacketTimeout()";

// Division drops the fraction towards zero: 97600 microseconds give 97, and -1500 give -1. The
// result goes into trace lines; the timer gets the untruncated duration.
int64_t truncatedMilliseconds(const time_duration& d) { return d.total_microseconds() / 1000; }

// The strand a launched task runs on; registering for a task the engine has
// not launched is a programming error.
const asio::IStrandPtr& launchedStrand(const ProbeTaskPtr& task, const char* operation) {
    const asio::IStrandPtr& strand = TaskEngineAccess::strand(*task);
    if (!strand) {
        throw std::logic_error(std::string("ProbeTaskExecutor::") + operation + ": task " + task->getType() +
                               " has not been launched");
    }
    return strand;
}

} // namespace

// prepareCapture may be empty, and registration then skips that step; the other callables are
// invoked without such a test, so they must be set.
PeriodicSender::PeriodicSender(log4cxx::LoggerPtr logger, TimerMaker makeTimer, asio::IStrandPtr executorStrand,
                               IEngineClock& clock, PostToTask postToTask, Send send, PrepareCapture prepareCapture)
    : logger_(std::move(logger)), makeTimer_(std::move(makeTimer)), executorStrand_(std::move(executorStrand)),
      clock_(clock), postToTask_(std::move(postToTask)), send_(std::move(send)),
      prepareCapture_(std::move(prepareCapture)) {}

// ---------------------------------------------------------------------------
// Registration and cancellation

void PeriodicSender::schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                             const time_duration& interval, const BeforeSendHook& beforeSend) {
    if (packets.empty()) {
        throw std::runtime_error("Scheduling a container with zero packets.");
    }
    // Called for its exception alone, the returned strand being ignored. It stands before the move
    // so that a refused registration leaves the caller's packets untouched and adds no schedule.
    launchedStrand(task, "schedulePeriodicPackets");
    PeriodicEntry entry{asio_lifetime_t{task, nullptr, beforeSend}, std::move(packets), false};
    // A moved-from deque is valid but its content is unspecified, so the promise to leave it empty
    // needs this explicit clear.
    packets.clear();
    std::lock_guard<std::mutex> lock(periodicSchedulesMutex_);
    // The chain is started under the lock: a first tick that fires at once on another thread waits
    // for the mutex and then finds the schedule complete. The lock also guards nextTime, which is
    // changed while arming.
    if (const SchedulePtr schedule = addPeriodicEntry(periodicSchedules_, interval, std::move(entry), makeTimer_)) {
        schedulePeriodicSending(schedule, interval);
    }
}

void PeriodicSender::schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                                   const time_duration& interval, bool capture,
                                                   const BeforeSendHook& beforeSend) {
    if (packets.empty()) {
        throw std::runtime_error("Scheduling a container with zero packets.");
    }
    launchedStrand(task, "schedulePeriodicPacketsByTask");
    // Runs before the packets are moved and before the mutex is taken: if opening the capture
    // throws, the caller keeps its series, no schedule is left behind, and the lock is not held
    // during foreign code.
    if (capture && prepareCapture_) {
        prepareCapture_(task);
    }
    PeriodicEntry entry{asio_lifetime_t{task, nullptr, beforeSend}, std::move(packets), capture};
    packets.clear();
    std::lock_guard<std::mutex> lock(taskPeriodicSchedulesMutex_);
    if (const SchedulePtr schedule =
            addPeriodicEntry(taskPeriodicSchedules_[task], interval, std::move(entry), makeTimer_)) {
        schedulePeriodicSendingByTask(task, schedule, interval);
    }
}

PeriodicSender::SchedulePtr PeriodicSender::addPeriodicEntry(ScheduleMap& schedules, const time_duration& interval,
                                                             PeriodicEntry entry, const TimerMaker& makeTimer) {
    // A reference to the map's own slot, null when the interval is new, so the assignment below
    // stores the schedule in the map as well.
    SchedulePtr& schedule = schedules[interval];
    const bool fresh = !schedule;
    if (fresh) {
        schedule = std::make_shared<PeriodicSchedule>();
        schedule->timer = makeTimer();
    }
    schedule->entries.push_back(std::move(entry));
    // With two series registered at 200 ms, the first call returns the schedule and its chain is
    // started; the second returns null and its series gets its first send at the next tick already
    // armed, not at once.
    return fresh ? schedule : nullptr;
}

// An unknown task or interval is ignored. All series the task registered for this interval go
// together, while its other intervals keep ticking.
void PeriodicSender::cancelPeriodicSending(const ProbeTaskPtr& task, const time_duration& interval) {
    std::lock_guard<std::mutex> lock(taskPeriodicSchedulesMutex_);
    const auto found = taskPeriodicSchedules_.find(task);
    if (found == taskPeriodicSchedules_.end()) {
        return;
    }
    const auto schedule = found->second.find(interval);
    if (schedule != found->second.end()) {
        stopChain(schedule->second);
        found->second.erase(schedule);
    }
    // Removes the task's key along with its last interval, so that the map does not go on holding
    // a task with nothing to send.
    if (found->second.empty()) {
        taskPeriodicSchedules_.erase(found);
    }
}

// Touches the task's own schedules alone. Its series in the executor-wide schedules stay until
// their next tick, which sees that the task is finished and erases them.
void PeriodicSender::dropTaskSchedules(const ProbeTaskPtr& task) {
    std::lock_guard<std::mutex> lock(taskPeriodicSchedulesMutex_);
    const auto found = taskPeriodicSchedules_.find(task);
    if (found == taskPeriodicSchedules_.end()) {
        return;
    }
    for (const auto& schedule : found->second) {
        stopChain(schedule.second);
    }
    taskPeriodicSchedules_.erase(found);
}

void PeriodicSender::clear() {
    {
        // The inner block releases this mutex before the second one is taken, which keeps the two
        // from being held together.
        std::lock_guard<std::mutex> lock(periodicSchedulesMutex_);
        for (const auto& schedule : periodicSchedules_) {
            stopChain(schedule.second);
        }
        periodicSchedules_.clear();
    }
    std::lock_guard<std::mutex> lock(taskPeriodicSchedulesMutex_);
    for (const auto& task : taskPeriodicSchedules_) {
        for (const auto& schedule : task.second) {
            stopChain(schedule.second);
        }
    }
    taskPeriodicSchedules_.clear();
}

// Callers hold the schedule's mutex and remove it from its map straight afterwards, so a tick that
// still gets through finds no matching schedule and sends nothing.
void PeriodicSender::stopChain(const SchedulePtr& schedule) {
    // The pending tick ends as cancelled.
    schedule->timer->cancel();
}

// ---------------------------------------------------------------------------
// The grid

void PeriodicSender::schedulePeriodicSending(const SchedulePtr& schedule, const time_duration& interval) {
    calculateAndScheduleNextPeriodicSending(schedule->timer, interval, schedule->nextTime);
    // The schedule owns the timer, and the timer's pending handler would own the schedule if it
    // held a shared pointer. The weak one breaks that cycle and lets a dropped schedule be freed.
    const std::weak_ptr<PeriodicSchedule> weakSchedule = schedule;
    schedule->timer->asyncWait(
        executorStrand_->wrapWaitHandler([this, weakSchedule, interval](const boost::system::error_code& error) {
            executePeriodicSending(weakSchedule, interval, error);
        }));
}

void PeriodicSender::schedulePeriodicSendingByTask(const ProbeTaskPtr& task, const SchedulePtr& schedule,
                                                   const time_duration& interval) {
    calculateAndScheduleNextPeriodicSending(schedule->timer, interval, schedule->nextTime);
    const std::weak_ptr<PeriodicSchedule> weakSchedule = schedule;
    // The handler carries the task itself, since the tick needs it as the key to look up the
    // schedule map again.
    schedule->timer->asyncWait(
        launchedStrand(task, "schedulePeriodicPacketsByTask")
            ->wrapWaitHandler(TaskEngineAccess::checkedOnStrand(
                task, "periodic tick",
                asio::WaitHandler([this, task, weakSchedule, interval](const boost::system::error_code& error) {
                    executePeriodicSendingByTask(task, weakSchedule, interval, error);
                }))));
}

void PeriodicSender::calculateAndScheduleNextPeriodicSending(const asio::IDeadlineTimerPtr& timer,
                                                             const time_duration& interval, time_duration& nextTime) {
    const time_duration now = clock_.monotonicNow();
    time_duration wait;
    if (nextTime.is_not_a_date_time()) {
        LOG4CXX_TRACE(logger_, "rescheduling periodic timer to NOW");
        // This instant becomes the origin of the grid from which later ticks are counted.
        nextTime = now;
        wait = boost::posix_time::not_a_date_time; // the next loop turn
    } else {
        LOG4CXX_TRACE(logger_, "rescheduling periodic timer to " << truncatedMilliseconds(nextTime - now));
        // The step is added to the previous target, not to the current time, so lateness does not
        // build up. At an interval of 100 ms with a target of 1000, a tick running at 1003 sets
        // 1100 and waits 97. One running at 1250 gets 1200, already past, so the target becomes
        // 1350 and the wait 100.
        nextTime += interval;
        wait = nextTime - now;
        if (nextTime < now) {
            // More than an interval behind: the grid starts again from now.
            nextTime = now + interval;
            LOG4CXX_TRACE(logger_,
                          "resetting rescheduling periodic timer to " << truncatedMilliseconds(nextTime - now));
            wait = interval;
        }
    }
    timer->expiresFromNow(wait);
}

// One wall-clock reading serves both calls. The grid is computed from the monotonic clock, so a
// step of the wall clock does not move nextTime.
void PeriodicSender::noteTick(const asio::IDeadlineTimerPtr& timer) {
    const time_duration now = clock_.wallClockNow();
    timer->noteExpiry(now);
    timer->waitUntilDue(now);
}

// ---------------------------------------------------------------------------
// Ticks

void PeriodicSender::executePeriodicSending(const std::weak_ptr<PeriodicSchedule>& weakSchedule,
                                            const time_duration& interval, const boost::system::error_code& error) {
    // Returning before the timer is armed again ends the chain here.
    if (!checkHandlerError(error, HANDLER_CONTEXT)) {
        return;
    }
    // The shared pointer held from here on keeps the schedule alive through the tick, even if
    // clear() empties the map meanwhile.
    const SchedulePtr schedule = weakSchedule.lock();
    if (!schedule) {
        return; // dropped with every schedule
    }
    noteTick(schedule->timer);

    std::vector<DueProbe> due;
    {
        std::lock_guard<std::mutex> lock(periodicSchedulesMutex_);
        const auto found = periodicSchedules_.find(interval);
        // Before the lock was taken, the schedule may have been dropped and a new one registered
        // for the same interval. Comparing identity keeps this old tick from serving and rearming
        // the new schedule beside its own chain.
        if (found == periodicSchedules_.end() || found->second != schedule) {
            return;
        }
        auto& entries = schedule->entries;
        for (auto entry = entries.begin(); entry != entries.end();) {
            // A finished task loses its whole remaining series. erase returns the following entry,
            // so the loop must not advance again.
            if (entry->binding.task->isFinished() || entry->packets.empty()) {
                LOG4CXX_TRACE(logger_, "task is finished, remove entry from vector");
                entry = entries.erase(entry);
                continue;
            }
            // One packet per series and tick: with A holding three and B one, the first tick sends
            // A1 and B1 and removes B, and the third sends A3 and drops the schedule. The binding
            // is copied because the entry may be erased just below.
            due.push_back(DueProbe{entry->binding, entry->packets.front(), false});
            entry->packets.pop_front();
            if (entry->packets.empty()) {
                LOG4CXX_TRACE(logger_, "queue is empty, remove entry from vector");
                entry = entries.erase(entry);
            } else {
                ++entry;
            }
        }
        // Decided under the same lock as the removals: a concurrent registration either joined
        // before this test and keeps the chain going, or finds no schedule and starts a fresh one.
        if (!entries.empty()) {
            LOG4CXX_TRACE(logger_, "More periodic packets to send, rescheduling periodic sending");
            schedulePeriodicSending(schedule, interval);
        } else {
            LOG4CXX_TRACE(logger_, "no more periodic packets to send, stopping periodic sending");
            periodicSchedules_.erase(found);
        }
    }
    // Each task's send, and the handlePacketSent it calls, on that task's strand.
    for (const DueProbe& probe : due) {
        // The lambda copies the probe, as the local list is gone by the time the task's strand
        // runs it.
        postToTask_(probe.binding.task, [this, probe] {
            PacketEntry entry;
            entry.packet = probe.packet;
            send_(probe.binding, entry, false);
        });
    }
}

void PeriodicSender::executePeriodicSendingByTask(const ProbeTaskPtr& task,
                                                  const std::weak_ptr<PeriodicSchedule>& weakSchedule,
                                                  const time_duration& interval,
                                                  const boost::system::error_code& error) {
    if (!checkHandlerError(error, HANDLER_CONTEXT)) {
        return;
    }
    const SchedulePtr schedule = weakSchedule.lock();
    // An expired schedule does not end the tick here, unlike in the executor-wide one: the lookup
    // below can still clean up after a finished task.
    if (schedule) {
        noteTick(schedule->timer);
    }

    std::vector<DueProbe> due;
    {
        std::lock_guard<std::mutex> lock(taskPeriodicSchedulesMutex_);
        const auto found = taskPeriodicSchedules_.find(task);
        if (found == taskPeriodicSchedules_.end()) {
            LOG4CXX_WARN(logger_, "Could not find task for scheduled interval");
            return;
        }
        // A finished task has all its intervals stopped at once, not just the one that ticked.
        // This single test also covers every entry below, since they all belong to this task.
        if (task->isFinished() || found->second.empty()) {
            for (const auto& other : found->second) {
                stopChain(other.second);
            }
            taskPeriodicSchedules_.erase(found);
            return;
        }
        const auto current = found->second.find(interval);
        // Also catches an expired schedule, whose null pointer matches no stored one.
        if (current == found->second.end() || current->second != schedule) {
            LOG4CXX_WARN(logger_, "Could not find schedule entry for interval");
            return;
        }
        auto& entries = schedule->entries;
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (entry->packets.empty()) {
                entry = entries.erase(entry);
                continue;
            }
            due.push_back(DueProbe{entry->binding, entry->packets.front(), entry->capture});
            entry->packets.pop_front();
            entry = entry->packets.empty() ? entries.erase(entry) : std::next(entry);
        }
        if (!entries.empty()) {
            // Armed before the sends, so the time they take does not enter the calculation of the
            // next deadline.
            schedulePeriodicSendingByTask(task, schedule, interval);
        } else {
            // The local shared pointer keeps the schedule, and the entries reference into it,
            // valid after this erase.
            found->second.erase(current);
            if (found->second.empty()) {
                taskPeriodicSchedules_.erase(found);
            }
        }
    }
    // On the task's strand already; the task may cancel or register from its handlers.
    for (const DueProbe& probe : due) {
        PacketEntry entry;
        entry.packet = probe.packet;
        // The list is fixed by now: if a handler called from one send cancels the schedule, the
        // probes already taken out for this tick are still sent.
        send_(probe.binding, entry, probe.capture);
    }
}

} // namespace vx::ravlet::prober
