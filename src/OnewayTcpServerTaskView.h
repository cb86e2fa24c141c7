#pragma once
// What the one-way server's helpers (the one-way segments of its capture and
// the streams of its accepted sockets) may ask of their task, by name. The
// task fills in the first group; the second is built on it. Each helper holds
// the state of its own job and sees nothing else of the task.
//
// The task owns its helpers and their views, so these operations are called
// only while the task exists: on its strand, unless one says otherwise. A
// handler that the engine holds binds to its helper and holds the task weakly
// (scheduleTimer below, or prober::bindHelperWeakly and its kin with task()),
// so that it reaches nothing once the task is gone.

#include "OnewayMergedServerResults.h"
#include "OnewayPingPacketTracker.h"
#include "ServerProbeTaskResult.h"
#include "prober/IProbeTaskServices.h"
#include "prober/ProbeTask.h"
#include "prober/ServerType.h"
#include "utils/Ids.h"
#include "utils/PeerWarnings.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

struct OnewayTcpServerTaskView {
    using time_duration = boost::posix_time::time_duration;
    /// One client measurement: (round, task identifier, agent identifier).
    using StreamKey = OnewayPingPacketTracker::StreamKey;
    /// One client: (task identifier, agent identifier), as ServerProbeTask's.
    using ClientKey = std::tuple<TaskId, AgentId>;

    // --- Filled in by the task.
    /// The task, to name it to the engine and to bind handlers weakly; a
    /// helper never keeps it. Any thread.
    boost::function<prober::ProbeTaskPtr()> task;
    /// The engine; throws prober::EngineGone once it is gone. Any thread.
    boost::function<std::shared_ptr<prober::IProbeTaskServices>()> engine;
    /// The task's logger. Any thread.
    boost::function<const utils::logger_t&()> logger;
    /// The task's listening connection (its family, protocol and endpoints),
    /// the same all the task's life. Any thread.
    boost::function<const net::Connection&()> connection;
    /// The port the task listens and captures on; 0 before its start. Any thread.
    boost::function<uint16_t()> listenPort;
    /// The client is registered for a server type sharing a bit with `type`
    /// (ServerProbeTask::isClientAccepted). Any thread.
    boost::function<bool(TaskId taskId, AgentId agentId, ServerType type)> isClientAccepted;
    /// A warning that a peer can cause at its own rate, of the kind
    /// `counted`, brought by `cause` (ServerProbeTask::warnFromPeer): bounded
    /// in all, not per client or per packet. Any thread.
    boost::function<void(const log4cxx::LoggerPtr& logger, const char* counted, const utils::PeerWarnings::Text& text,
                         const std::string& cause)>
        warnFromPeer;
    /// A finished result, handed to the host as it is (ServerProbeTask::addResults).
    boost::function<void(const std::shared_ptr<ServerProbeTaskResult>& result)> addResults;
    /// A finished ping result: it waits for the throughput result of its
    /// measurement when its client measures throughput too, else goes to the host.
    boost::function<void(const std::shared_ptr<OnewayMergedServerResults>& result)> submitMergedResults;
    /// The ping result of the measurement waiting for its throughput result,
    /// taken from the waiting ones; else a new result of the measurement.
    boost::function<std::shared_ptr<OnewayMergedServerResults>(const StreamKey& key)> takeOrCreateMergedResults;
    /// Counts the handlers of the task's timers until they have run (the
    /// task's getPendingTimerHandlers); shared with those handlers, which may
    /// outlive the task. Any thread.
    std::shared_ptr<std::atomic<size_t>> pendingTimerHandlers;

    // --- Built on those.
    /// The task has ended. Any thread.
    bool isFinished() const { return task()->isFinished(); }
    /// The wall clock, since the epoch.
    time_duration now() const;
    /// Runs `fn(*helper)` on the strand after `delay` while the task exists;
    /// its handler counts in pendingTimerHandlers until the engine has run
    /// (fired or cancelled) and let go of it.
    template <class Helper, class Fn>
    asio::IDeadlineTimerPtr scheduleTimer(const time_duration& delay, Helper* helper, Fn fn) const {
        return prober::scheduleHelperCallbackWeakly(
            *engine(), task(), delay, helper,
            [pending = countPendingHandler(pendingTimerHandlers), fn = std::move(fn)](Helper& self) { fn(self); });
    }
    /// Counts one handler in `count` until the returned token, which the
    /// handler holds, is let go. Any thread.
    static std::shared_ptr<const void> countPendingHandler(const std::shared_ptr<std::atomic<size_t>>& count);

    // Texts and figures the helpers share.
    static int64_t wholeMilliseconds(const time_duration& t);
    /// "Task/Client <task>/<agent>", as log lines name a client.
    static std::string clientText(TaskId taskId, AgentId agentId);
    static std::string clientText(const StreamKey& key);
};

} // namespace vx::ravlet
