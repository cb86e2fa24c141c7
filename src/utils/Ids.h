#pragma once
// Identifiers of a measuring task and of an agent, as results, connections
// and the probe headers carry them.

#include <cstdint>

namespace vx::ravlet {

/// Identifier of an agent.
using AgentId = int64_t;
/// Identifier of a measuring task.
using TaskId = int64_t;

} // namespace vx::ravlet
