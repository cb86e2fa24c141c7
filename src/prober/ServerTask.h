#pragma once
// A task the engine's server-task registry keeps. One server task serves
// every client measurement registered for its listen port and address
// family: the registry adds and removes clients through these operations and
// takes the results of finished measurements out of it. ServerProbeTask
// implements them with its table of clients.
//
// The registry may call them from any thread while the task runs on its
// strand; an implementation guards its tables itself.

#include "prober/ProbeTask.h"
#include "prober/ServerType.h"
#include "utils/Ids.h"

#include <atomic>
#include <memory>
#include <vector>

namespace vx::ravlet {
class ServerProbeTaskResult;
} // namespace vx::ravlet

namespace vx::ravlet::prober {

class ServerTask : public ProbeTask {
public:
    /// Results of finished client measurements, oldest first.
    using TaskResultVector = std::vector<std::shared_ptr<ServerProbeTaskResult>>;

    using ProbeTask::ProbeTask;

    /// Registers the client (taskId, agentId) for `type`.
    virtual void acceptClient(TaskId taskId, AgentId agentId, ServerType type) = 0;
    /// Takes the client's registration for `type` back.
    virtual void refuseClient(TaskId taskId, AgentId agentId, ServerType type) = 0;
    /// True when no client but the catch-all one is left.
    virtual bool hasNoClientsLeft() const = 0;
    /// Moves out the stored results of exactly `type` and `taskId`.
    virtual TaskResultVector takeResults(ServerType type, TaskId taskId) = 0;
    /// The set of agents allowed to reach the task changed.
    virtual void notifyAllowedAgentsChange() = 0;
    /// Stops what the task runs beside its own work; the default does
    /// nothing. The task's abort calls it (ServerProbeTask), and so does the
    /// engine's end of a task the registry retires; the registry calls it
    /// itself for a task that ended by itself before it is replaced or the
    /// engine stops.
    virtual void shutdownServer() {}

    /// Standalone mode: the engine runs in a program of its own, not in an
    /// agent. The registry sets it, as its engine says, when it creates the
    /// task (before the task is added); off until then. Any thread.
    void setStandaloneMode(bool standalone) { standalone_.store(standalone, std::memory_order_relaxed); }
    bool isStandaloneMode() const { return standalone_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> standalone_{false};
};

using ServerTaskPtr = std::shared_ptr<ServerTask>;

} // namespace vx::ravlet::prober
