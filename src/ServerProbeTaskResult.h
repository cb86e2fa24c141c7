#pragma once
// Result base of the server-side tasks: a probe task result that also says
// under which server type the client measurement was made, so that a host
// program can fetch the results of one type.

#include "prober/ProbeTaskResult.h"

#include <cstdint>
#include <memory>

namespace vx::ravlet {

/// Kinds of server-side measurement a client is registered for, used as a bit
/// mask. The server task names it as its own ServerType.
enum ServerType : int32_t {
    ONEWAY_PING = 8,        ///< one-way pings and clock-offset requests
    ONEWAY_THROUGHPUT = 16, ///< one-way TCP throughput streams
    ANY_SERVER_TYPE = 255,  ///< every bit; only the catch-all client has it
};

class ServerProbeTaskResult : public prober::ProbeTaskResult {
public:
    /// Status UNDEFINED, message "UNDEFINED"; `serverType` is `type`.
    ServerProbeTaskResult(const asio::Endpoint& source, const asio::Endpoint& target, TaskId taskId, AgentId agentId,
                          int round, ServerType type);

    ServerType serverType;
};

using ServerProbeTaskResultPtr = std::shared_ptr<ServerProbeTaskResult>;

} // namespace vx::ravlet
