#pragma once
// The registry of server tasks a host program registers with the engine.
//
// One server task, with a listening connection of its own, serves every
// client measurement registered for the same listen port and address family:
// both server types fold into one key. Registering a measurement adds its
// client to the key's task (creating the task and its connection first when
// the key has none); removing it refuses the client after a delay, and the
// task ends once its last client is gone. The results of finished client
// measurements are taken out of the task by server type and task identifier.
//
// Server tasks are made by one factory function, so that the registry knows
// no concrete server task: the engine's default one (defaultServerTaskFactory,
// the one-way TCP server) unless the host installs another.
//
// Ending a task: a removal that leaves only the catch-all client frees the
// key and closes the task's listening socket at once (a registration for the
// same key right after it binds the port anew), then ends the task on its own
// strand, in turn with its capture and socket handlers, closes the rest of its
// connection and calls shutdownServer; a task still queued (within the
// dispatch delay) is taken back from the engine instead and never starts.
// A task that ended by itself stays registered until the next registration
// for its key replaces it; it is never ended twice.
//
// Order: operations on one registration take effect in the order they were
// called. A removal waits for its delay, but a registration of the same
// client and type called after it (before it took effect) is the host's
// latest word: the removal then does nothing. Once the engine stops (all
// tasks removed), a registration cannot take effect any more and throws.
//
// Threads: every operation may be called from any thread; the delayed half of
// a removal runs on the executor strand. `mutex_` guards the map; it is held
// while a task is created (connection creation, the engine's task queue) and
// while a task's client table or results are touched, so the lock order is
// this registry before the engine's task lock and before the task's own locks.

#include "asio/Asio.h"
#include "prober/IProbeTaskExecutor.h"
#include "prober/ServerTask.h"
#include "utils/Ids.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <log4cxx/logger.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace vx::ravlet::prober {

class ServerTaskRegistry {
public:
    using ServerProbeTaskParameters = IProbeTaskExecutor::ServerProbeTaskParameters;
    using TaskResultVector = ServerTask::TaskResultVector;
    /// Makes the server task of a new key over its listening connection; the
    /// connector (possibly empty) comes from the registration.
    using ServerTaskFactory =
        std::function<ServerTaskPtr(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection,
                                    std::shared_ptr<natecho::Connector> connector)>;
    /// A new deadline timer on the engine's event loop.
    using TimerMaker = std::function<asio::IDeadlineTimerPtr()>;
    /// The engine's own end of a task (ProbeTaskExecutor::endTask): the
    /// task's end step on its strand, then `after` there; a queued task
    /// never starts.
    using EndTask = std::function<void(const ProbeTaskPtr& task, boost::function<void()> after)>;

    /// The registry key: both server types of one port and family share one.
    struct ServerTaskKey {
        uint16_t type = 0;
        uint16_t port = 0;
        bool ipv6 = false;

        bool operator<(const ServerTaskKey& other) const;
        bool operator==(const ServerTaskKey& other) const;
    };

    /// Type 24 when `serverType` has bit 8 or 16, else its low 16 bits; the
    /// listen port; the family.
    static ServerTaskKey makeServerTaskKey(const ServerProbeTaskParameters& params);

    /// `engine` creates connections and queues tasks; it must outlive the
    /// registry. `endTask` ends a task the registry retires. WARN lines go
    /// to `logger`. `standalone`: the engine's standalone mode, which every
    /// task the registry creates gets (ServerTask::setStandaloneMode).
    ServerTaskRegistry(log4cxx::LoggerPtr logger, IProbeTaskExecutor& engine, TimerMaker makeTimer,
                       asio::IStrandPtr executorStrand, EndTask endTask, ServerTaskFactory factory, bool standalone);
    ServerTaskRegistry(const ServerTaskRegistry&) = delete;
    ServerTaskRegistry& operator=(const ServerTaskRegistry&) = delete;

    void setServerTaskFactory(ServerTaskFactory factory);

    /// Finds or creates the key's task, then accepts the client with the
    /// unfolded server type; a removal of the same registration called
    /// earlier and still waiting is called off. A new key with a type other
    /// than 8 or 16 throws std::runtime_error "Unknown server type"; a
    /// connection that cannot be made (a listen port held by another socket)
    /// throws its InterfaceResolutionException; a registration after
    /// removeAllServerTasks (the engine stops) throws std::logic_error; then
    /// nothing is registered.
    void addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger);
    /// Tells the key's task that its set of accepted agents changed; only for
    /// registrations with a connector and a one-way server type.
    void notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params);
    /// After `delay`, on the executor strand, refuses the client and ends the
    /// task when no client is left, unless the same registration was added
    /// again meanwhile. Returns at once.
    void removeServerProbeTask(const ServerProbeTaskParameters& params, const boost::posix_time::time_duration& delay);
    /// The delayed half of removeServerProbeTask (at once when called directly).
    void executeRemoveServerProbeTask(const ServerProbeTaskParameters& params);
    /// Ends every registered task as the removal of its last client would,
    /// at once; the engine's stop calls it before it waits for its tasks.
    /// Later registrations throw.
    void removeAllServerTasks();
    /// Takes the key's task's results of the server type and task identifier out.
    TaskResultVector getServerProbeTaskResults(const ServerProbeTaskParameters& params);
    /// Blocks until the key's task has ended.
    void waitForServerProbeTask(const ServerProbeTaskParameters& params);
    /// Calls `fn` with the key's task. `fn` runs under the registry's lock:
    /// it must not call back into the registry (the lock is not recursive).
    /// An empty `fn` throws boost::bad_function_call.
    void getServerProbeTask(const ServerProbeTaskParameters& params, const boost::function<void(ServerTask&)>& fn);

private:
    /// Wakes the waiters of waitForServerProbeTask when a task ends.
    struct DoneSignal {
        std::mutex mutex;
        std::condition_variable condition;
        void notify();
    };
    using TaskMap = std::map<ServerTaskKey, ServerTaskPtr>;
    /// One registration: the key, the client and its unfolded server type.
    using Registration = std::tuple<ServerTaskKey, TaskId, AgentId, int32_t>;
    /// The removals of one registration still waiting for their delay, and
    /// how many registrations of it were called since the first of them.
    struct PendingRemovals {
        size_t count = 0;
        uint64_t additions = 0;
    };

    /// The key's task when it is registered, else end(); under mutex_.
    TaskMap::iterator findTask(const ServerTaskKey& key);
    ServerTaskPtr createServerTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger);
    static Registration makeRegistration(const ServerProbeTaskParameters& params);
    /// Refuses the client and ends the task when no client is left; under mutex_.
    void removeRegistration(const ServerProbeTaskParameters& params);
    /// Ends a task whose last client went, through the engine's end (a
    /// queued one never starts); under mutex_.
    void retireServerTask(const ServerTaskPtr& task);
    /// Closes the connection of a task that has ended and stops its server.
    static void releaseServerTask(const ServerTaskPtr& task);
    /// Closes the task's listening socket only: its port is free for the next task of its key.
    static void closeListener(const ServerTaskPtr& task);

    const log4cxx::LoggerPtr logger_;
    IProbeTaskExecutor& engine_;
    const TimerMaker makeTimer_;
    const asio::IStrandPtr executorStrand_;
    const EndTask endTask_;
    const std::shared_ptr<DoneSignal> doneSignal_;
    const bool standalone_;

    std::mutex mutex_;
    ServerTaskFactory factory_;
    TaskMap serverTasks_;
    std::map<Registration, PendingRemovals> pendingRemovals_;
    /// removeAllServerTasks ran: registrations are refused from then on.
    bool stopped_ = false;
};

using ServerTaskRegistryPtr = std::shared_ptr<ServerTaskRegistry>;

/// The factory an engine starts with: every new key gets a one-way TCP
/// server. Defined with the task classes, which this layer does not include.
ServerTaskRegistry::ServerTaskFactory defaultServerTaskFactory();

} // namespace vx::ravlet::prober
