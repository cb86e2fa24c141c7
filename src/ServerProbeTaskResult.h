#pragma once
// Result base of the server-side tasks: a probe task result that also says
// under which server type the client measurement was made, so that a host
// program can fetch the results of one type.

#include "prober/ProbeTaskResult.h"
#include "prober/ServerType.h"

#include <cstdint>
#include <memory>

namespace vx::ravlet {

class ServerProbeTaskResult : public prober::ProbeTaskResult {
public:
    /// Status UNDEFINED, message "UNDEFINED"; `serverType` is `type`.
    ServerProbeTaskResult(const asio::Endpoint& source, const asio::Endpoint& target, TaskId taskId, AgentId agentId,
                          int round, ServerType type);

    ServerType serverType;
};

using ServerProbeTaskResultPtr = std::shared_ptr<ServerProbeTaskResult>;

} // namespace vx::ravlet
