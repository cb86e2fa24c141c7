/*
 * Arms one deadline timer for each scheduling call and runs the task's code when it expires. A
 * call makes the timer and sets its expiry, then starts the wait with a handler wrapped by the
 * task's strand, and returns the timer. The handler carries a binding of task and timer, and
 * passes the mayRunTaskHandler gate before it touches either. Numbered time-outs and free
 * callbacks share one completion path, while capture time-outs have their own, shorter one.
 */
#include "prober/TaskTimers.h"

#include "prober/HandlerChecks.h"
#include "prober/TaskEngineAccess.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"

#include <utility>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

TaskTimers::TaskTimers(TimerMaker makeTimer) : makeTimer_(std::move(makeTimer)) {}

// Takes a timer from the maker and sets its expiry. The delay counts from this call, so callers
// start the wait straight afterwards.
asio::IDeadlineTimerPtr TaskTimers::makeTimer(const time_duration& delay) {
    auto timer = makeTimer_();
    time_duration wait = delay;
    timer->expiresFromNow(wait);
    return timer;
}

asio::IDeadlineTimerPtr TaskTimers::scheduleTaskTimeout(const ProbeTaskPtr& task, const time_duration& delay,
                                                        int timerId) {
    auto timer = makeTimer(delay);
    // The hook stays empty because the timer handlers use only the task and the timer of the
    // binding.
    const asio_lifetime_t binding{task, timer, BeforeSendHook()};
    timer->asyncWait(
        TaskEngineAccess::strand(*task)->wrapWaitHandler([binding, timerId](const boost::system::error_code& e) {
            executeTaskCallback(
                binding, [&binding, timerId] { binding.task->handleTimeout(timerId); }, e);
        }));
    return timer;
}

asio::IDeadlineTimerPtr TaskTimers::scheduleTaskCallback(const ProbeTaskPtr& task, const time_duration& delay,
                                                         boost::function<void()> callback) {
    auto timer = makeTimer(delay);
    const asio_lifetime_t binding{task, timer, BeforeSendHook()};
    timer->asyncWait(TaskEngineAccess::strand(*task)->wrapWaitHandler(
        [binding, callback = std::move(callback)](const boost::system::error_code& e) {
            executeTaskCallback(binding, callback, e);
        }));
    return timer;
}

asio::IDeadlineTimerPtr TaskTimers::scheduleCaptureTimeout(const ProbeTaskPtr& task, const time_duration& timeout) {
    auto timer = makeTimer(timeout);
    const asio_lifetime_t binding{task, timer, BeforeSendHook()};
    timer->asyncWait(TaskEngineAccess::strand(*task)->wrapWaitHandler(
        [binding](const boost::system::error_code& e) { executePacketCapturedExpired(binding, e); }));
    return timer;
}

// Shared end of numbered time-outs and free callbacks. An error such as a cancelled wait is judged
// by the gate together with the task's state, so the callback is skipped without any report to the
// caller.
void TaskTimers::executeTaskCallback(const asio_lifetime_t& binding, const boost::function<void()>& callback,
                                     const boost::system::error_code& error) {
    if (!mayRunTaskHandler(binding.task, error)) {
        return;
    }
    TaskEngineAccess::checkOnStrand(*binding.task, "task timer");
    // One clock reading serves both timer calls below, so the noted expiry and the wait until due
    // refer to the same moment.
    const time_duration now = utils::wallClockNow();
    binding.timer->noteExpiry(now);
    binding.timer->waitUntilDue(now);
    callback();
}

// Unlike executeTaskCallback, this neither notes the expiry nor waits until the timer is due: the
// task is told at once.
void TaskTimers::executePacketCapturedExpired(const asio_lifetime_t& binding, const boost::system::error_code& error) {
    if (!mayRunTaskHandler(binding.task, error)) {
        return;
    }
    TaskEngineAccess::checkOnStrand(*binding.task, "capture time-out");
    if (utils::isVerbose()) {
        const auto& log = binding.task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "Packet capture expired.");
    }
    binding.task->handleCaptureExpired();
}

} // namespace vx::ravlet::prober
