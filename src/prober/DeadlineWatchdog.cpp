/*
 * Checks at a fixed period whether a running task has exceeded its deadline, and aborts the
 * process through the crash handler if so. arm starts a chain: each timer callback runs on the
 * strand, checks the tasks and schedules the next wait.
 */
#include "prober/DeadlineWatchdog.h"

#include "prober/HandlerChecks.h"
#include "vx/util/CrashHandler.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

DeadlineWatchdog::DeadlineWatchdog(log4cxx::LoggerPtr logger, TaskQueue& tasks, IEngineClock& clock,
                                   time_duration deadline, time_duration period, IsStandalone isStandalone)
    : logger_(std::move(logger)), tasks_(tasks), clock_(clock), deadline_(deadline), period_(period),
      isStandalone_(std::move(isStandalone)) {}

// Stores the timer maker and strand before schedule, which uses both.
void DeadlineWatchdog::arm(TimerMaker makeTimer, asio::IStrandPtr strand) {
    makeTimer_ = std::move(makeTimer);
    strand_ = std::move(strand);
    schedule();
}

void DeadlineWatchdog::schedule() {
    // Asked before every wait, so the chain ends once this turns true.
    if (isStandalone_()) {
        return;
    }
    if (!timer_) {
        timer_ = makeTimer_();
    }
    time_duration period = period_;
    timer_->expiresFromNow(period);
    // The callback holds a bare `this`, so the watchdog must outlive a pending wait.
    timer_->asyncWait(strand_->wrapWaitHandler([this](const boost::system::error_code& error) { handleTimer(error); }));
}

void DeadlineWatchdog::handleTimer(const boost::system::error_code& error) {
    if (checkHandlerError(error, "ProbeTaskExecutor::verifyProbeTaskDeadlines()")) {
        checkDeadlines();
    }
    schedule();
}

void DeadlineWatchdog::checkDeadlines() {
    // The tasks are asked outside the lock.
    const std::vector<ProbeTaskPtr> running = tasks_.running();
    const time_duration now = clock_.monotonicNow();
    for (const ProbeTaskPtr& task : running) {
        // Server tasks have no deadline, and a task not yet started has no start time to measure
        // from.
        if (!task->hasStarted() || task->isServerTask()) {
            continue;
        }
        const time_duration elapsed = now - task->getStartTime();
        // Exactly the deadline still passes. With a deadline of 60 s, a task at 60.5 s is reported
        // as "60500 ms".
        if (elapsed > deadline_) {
            const std::string type = task->getType();
            const std::string text =
                "ProbeTaskExecutor::verifyProbeTaskDeadlines saw a task running for too long: Task " + type +
                " exceeded deadline (" + std::to_string(elapsed.total_milliseconds()) + " ms).";
            vx::util::CrashHandler::fatalAbort(logger_, text, {{"probeTask", type}});
        }
    }
    if (logger_->isDebugEnabled()) {
        printResources();
    }
}

void DeadlineWatchdog::printResources() {
    // Servers and finished tasks are taken off the total: 5 running, 2 pending, 1 server and 1
    // finished print "5 tasks (1 servers)". The subtraction is signed, so it cannot wrap to a huge
    // number.
    const TaskQueue::Counts counts = tasks_.counts();
    const int64_t tasks = static_cast<int64_t>(counts.running + counts.pending) -
                          (counts.servers + static_cast<int64_t>(counts.finished));
    std::string text = std::to_string(tasks) + " tasks";
    if (counts.servers > 0) {
        text += " (" + std::to_string(counts.servers) + " servers)";
    }
    LOG4CXX_DEBUG(logger_, "Resources: " << text);
}

} // namespace vx::ravlet::prober
