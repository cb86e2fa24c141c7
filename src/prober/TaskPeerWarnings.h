#pragma once
// The warnings a peer can cause, of one task (utils::PeerWarnings), with
// their flush timer on the task's engine. The task's end (end()) tells what
// is held back at once, not when the task is destroyed (a host may keep its
// engine long after, or end its process without letting go of it), and
// cancels the pending flush, whose wait would hold the ended task for up to
// an interval; no timer is armed after it.
//
// Any thread; the task owns it, so it lives exactly as long as the task.

#include "asio/Asio.h"
#include "prober/IProbeTaskServices.h"
#include "utils/PeerWarnings.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <memory>
#include <mutex>

namespace vx::ravlet::prober {

class ProbeTask;

class TaskPeerWarnings {
public:
    using time_duration = boost::posix_time::time_duration;
    /// The task's engine, or empty when it is gone (the task's tryEngine).
    using EngineOf = boost::function<std::shared_ptr<IProbeTaskServices>()>;

    TaskPeerWarnings(ProbeTask& task, EngineOf engine, time_duration interval);
    TaskPeerWarnings(const TaskPeerWarnings&) = delete;
    TaskPeerWarnings& operator=(const TaskPeerWarnings&) = delete;

    utils::PeerWarnings& warnings() { return warnings_; }
    /// The task's end: tells what every kind holds back and cancels the
    /// pending flush. A warning after it is held back and told when the task
    /// goes.
    void end();

private:
    time_duration now() const;
    /// Arms the flush on the task's strand; false once it cannot.
    bool arm(const time_duration& delay);

    ProbeTask& task_;
    const EngineOf engine_;
    std::mutex mutex_;
    /// The following two under mutex_: the pending flush, and whether the
    /// end has come.
    asio::IDeadlineTimerPtr timer_;
    bool ended_ = false;
    utils::PeerWarnings warnings_;
};

} // namespace vx::ravlet::prober
