#pragma once
// One registration of a client's measurement with a server task: the
// parameters a host hands to addServerProbeTask.

#include "prober/IProbeTaskExecutor.h"

#include <cstdint>

namespace vx {
namespace test {

/// The agent's task (`taskId`, `agentId`) served by a server of `type` on `port`.
inline ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters
serverRegistration(int32_t type, ravlet::TaskId taskId, ravlet::AgentId agentId, uint16_t port, bool ipv6 = false) {
    ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters p;
    p.serverType = type;
    p.taskId = taskId;
    p.agentId = agentId;
    p.listenPort = port;
    p.ipv6 = ipv6;
    return p;
}

} // namespace test
} // namespace vx
