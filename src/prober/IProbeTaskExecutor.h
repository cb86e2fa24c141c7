#pragma once
// The probe engine as the programs see it: tasks in, waiting for them, start
// and stop, server-side measurements, and connection and route creation.

#include "asio/StrandLayout.h"
#include "utils/Ids.h"

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vx::natecho {
class Connector;
} // namespace vx::natecho

namespace vx::ravlet {
class ServerProbeTaskResult;
namespace net {
class Connection;
struct ConnectionParameters;
class Route;
class RouteFactory;
} // namespace net
} // namespace vx::ravlet

namespace vx::ravlet::prober {

class ProbeTask;

class IProbeTaskExecutor {
public:
    /// One server-side measurement a host program registers.
    struct ServerProbeTaskParameters {
        /// 8 (one-way ping) or 16 (one-way throughput) for a registration.
        int32_t serverType = 0;
        TaskId taskId = 0;
        AgentId agentId = 0;
        /// The rendezvous-service client; may be empty.
        std::shared_ptr<natecho::Connector> connector;
        /// Carried along, read by nothing.
        boost::optional<int64_t> extraValue;
        uint16_t listenPort = 0;
        /// Listen on the IPv6 unspecified address instead of the IPv4 one.
        bool ipv6 = false;
    };

    /// Results of finished client measurements of a server task.
    using ServerTaskResults = std::vector<std::shared_ptr<ServerProbeTaskResult>>;
    using TaskPtr = std::shared_ptr<ProbeTask>;
    using DoneCallback = boost::function<void(TaskPtr)>;

    virtual ~IProbeTaskExecutor() = default;

    /// Queues the task; it starts about 200 ms after the latest addition. Any thread.
    virtual void addProbeTask(const TaskPtr& task) = 0;
    /// The same, and `onDone` is called with the task once it ended (such a
    /// task is never handed to waitForProbeTask).
    virtual void addProbeTask(const TaskPtr& task, DoneCallback onDone) = 0;
    /// Starts the task without the dispatch delay.
    virtual void runProbeTask(const TaskPtr& task, DoneCallback onDone) = 0;
    /// Calls the task's start in the calling thread (stop() is refused
    /// there until this returns: see stop).
    virtual void runProbeTaskInline(const TaskPtr& task, DoneCallback onDone) = 0;
    /// Blocks until the task is done, then forgets it.
    virtual void waitForProbeTask(const TaskPtr& task) = 0;
    /// Starts the engine's threads; returns once its event loop takes work.
    /// Call once. A thread that cannot be started (the system's limit of
    /// tasks or processes: a container's, a service's) throws
    /// std::system_error, with nothing of the engine left running: the
    /// threads already started are joined, and the loop, if it was made, has
    /// ended as after stop(), so that what is handed to the engine later is
    /// refused. Tasks added before never run; stop() does not wait for them.
    /// The constructor starts no thread.
    virtual void start() = 0;
    /// Ends the registered server tasks (as if their last clients were
    /// removed), waits until no task is pending or running, then stops the
    /// event loop, joins its threads and ends the loop for good: what is
    /// still queued or pending on it is destroyed without running, and what
    /// is handed to it later is refused (a post says false, a connection or
    /// a server registration throws). Any thread but the engine's own
    /// event-loop threads, outside runProbeTaskInline, once or more: a
    /// second call, also at the same time, returns once the engine has
    /// stopped. Where it would wait for itself it throws std::logic_error at
    /// once, having ended nothing, and the engine goes on: on a loop thread
    /// (in a task's handler, a completion or sub-task callback, a call posted
    /// to a task's strand; the loop threads are the engine's workers, its
    /// executor thread when it has fewer than two, and a host's thread in its
    /// own run()), and on any thread inside its own call of
    /// runProbeTaskInline (the start of the task run there, which is
    /// running until it ends, and what that start calls). A host that stops
    /// the engine once its last task is done does so from a thread of its
    /// own, outside any task's code.
    /// The objects made on the loop (sockets, TLS ones too, timers, and the
    /// connections and tasks holding them) may be closed, cancelled or let go
    /// on any thread, before, during or after it, and after the engine is
    /// gone (asio::ISocket says what a cancel ends).
    virtual void stop() = 0;

    /// Server-side measurements. The engine serves them with a one-way TCP
    /// server per listen port and family (ProbeTaskExecutor can be given
    /// another server-task factory). Any thread.

    virtual void addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger) = 0;
    virtual void notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params) = 0;
    virtual void removeServerProbeTask(const ServerProbeTaskParameters& params,
                                       const boost::posix_time::time_duration& delay) = 0;
    virtual ServerTaskResults getServerProbeTaskResults(const ServerProbeTaskParameters& params) = 0;

    /// Throws std::logic_error once the engine was stopped, and
    /// net::InterfaceResolutionException where the connection's socket
    /// cannot be opened or bound (its text says why).
    virtual std::shared_ptr<net::Connection> createConnection(const net::ConnectionParameters& params) = 0;
    virtual std::shared_ptr<net::RouteFactory> getRouteFactory() = 0;
    virtual std::shared_ptr<net::Route> createRoute(const boost::asio::ip::address& destination) = 0;
};

using IProbeTaskExecutorPtr = std::shared_ptr<IProbeTaskExecutor>;

} // namespace vx::ravlet::prober
