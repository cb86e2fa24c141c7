#pragma once
// The engine's deadline watchdog: once a period, on the executor strand, it
// ends the process (FATAL line, crash hooks, SIGABRT) when a started task
// that is not a server task has run longer than the task deadline, and
// writes the resource line at DEBUG. Outside standalone mode only: in it no
// timer is ever made.
//
// Threads: arm and the checks run on the executor strand (arm also in run(),
// before the loop runs); checkDeadlines and printResources may be called
// from any thread. The task sets are read through TaskQueue, under its
// lock; the watchdog's own timer is touched on the strand only.

#include "asio/Asio.h"
#include "prober/IEngineClock.h"
#include "prober/TaskQueue.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <functional>

namespace vx::ravlet::prober {

class DeadlineWatchdog {
public:
    /// A new deadline timer on the engine's event loop.
    using TimerMaker = std::function<asio::IDeadlineTimerPtr()>;
    /// Whether the process runs in standalone mode, asked before every arming.
    using IsStandalone = std::function<bool()>;

    /// `tasks` and `clock` must outlive the watchdog; FATAL and DEBUG lines go to `logger`.
    DeadlineWatchdog(log4cxx::LoggerPtr logger, TaskQueue& tasks, IEngineClock& clock,
                     boost::posix_time::time_duration deadline, boost::posix_time::time_duration period,
                     IsStandalone isStandalone);
    DeadlineWatchdog(const DeadlineWatchdog&) = delete;
    DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;

    /// Arms the first check, a period from now, on `strand`; nothing in standalone mode.
    void arm(TimerMaker makeTimer, asio::IStrandPtr strand);
    /// One check: a started, non-server task over the deadline ends the
    /// process; then the resource line, when DEBUG is on.
    void checkDeadlines();
    /// DEBUG "Resources: N tasks", with " (M servers)" when there are any.
    void printResources();

    const boost::posix_time::time_duration& getDeadline() const { return deadline_; }

private:
    void schedule();
    void handleTimer(const boost::system::error_code& error);

    const log4cxx::LoggerPtr logger_;
    TaskQueue& tasks_;
    IEngineClock& clock_;
    const boost::posix_time::time_duration deadline_;
    const boost::posix_time::time_duration period_;
    const IsStandalone isStandalone_;
    // Set by arm, then touched on the strand only.
    TimerMaker makeTimer_;
    asio::IStrandPtr strand_;
    asio::IDeadlineTimerPtr timer_;
};

} // namespace vx::ravlet::prober
