#pragma once
// The timers a task arms through the engine: a numbered time-out that calls
// the task's handleTimeout with its number, a delayed call of any function,
// and a capture time-out that calls handleCaptureExpired. Each is a fresh
// deadline timer whose handler runs on the task's strand and does nothing
// once the task is finished or the timer was cancelled; each scheduling call
// returns the timer, for the task to cancel.
//
// Threads: the scheduling calls come from the task's strand (or before its
// start); the handlers run on it. No state of its own: no lock.

#include "asio/Asio.h"
#include "prober/ProbeSender.h"
#include "prober/ProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

namespace vx::ravlet::prober {

class TaskTimers {
public:
    /// A new deadline timer on the engine's event loop.
    using TimerMaker = std::function<asio::IDeadlineTimerPtr()>;

    explicit TaskTimers(TimerMaker makeTimer);
    TaskTimers(const TaskTimers&) = delete;
    TaskTimers& operator=(const TaskTimers&) = delete;

    /// handleTimeout(timerId) after the delay.
    asio::IDeadlineTimerPtr scheduleTaskTimeout(const ProbeTaskPtr& task, const boost::posix_time::time_duration& delay,
                                                int timerId);
    /// `callback` after the delay.
    asio::IDeadlineTimerPtr scheduleTaskCallback(const ProbeTaskPtr& task,
                                                 const boost::posix_time::time_duration& delay,
                                                 boost::function<void()> callback);
    /// handleCaptureExpired() after the time-out.
    asio::IDeadlineTimerPtr scheduleCaptureTimeout(const ProbeTaskPtr& task,
                                                   const boost::posix_time::time_duration& timeout);

private:
    /// A timer that waits for `delay`, not yet armed.
    asio::IDeadlineTimerPtr makeTimer(const boost::posix_time::time_duration& delay);
    static void executeTaskCallback(const asio_lifetime_t& binding, const boost::function<void()>& callback,
                                    const boost::system::error_code& error);
    static void executePacketCapturedExpired(const asio_lifetime_t& binding, const boost::system::error_code& error);

    const TimerMaker makeTimer_;
};

using TaskTimersPtr = std::shared_ptr<TaskTimers>;

} // namespace vx::ravlet::prober
