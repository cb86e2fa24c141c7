/*
 * Passes the probe's identity to the base result with zeros and an empty string, then keeps the
 * server type.
 */
#include "ServerProbeTaskResult.h"

namespace vx::ravlet {

ServerProbeTaskResult::ServerProbeTaskResult(const asio::Endpoint& source, const asio::Endpoint& target, TaskId taskId,
                                             AgentId agentId, int round, ServerType type)
    : prober::ProbeTaskResult(source, target, taskId, agentId, round, 0, 0, ""), serverType(type) {}

} // namespace vx::ravlet
