#pragma once
// The text of a list of agent identifiers or ports, as the hole-punch task
// and its hole requests log it.

#include "utils/Ids.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vx::ravlet {

/// "[" ids separated by "," "]"; empty: "[]".
std::string formatIdList(const std::set<AgentId>& ids);
std::string formatIdList(const std::vector<AgentId>& ids);
std::string formatIdList(const std::vector<uint16_t>& ids);

} // namespace vx::ravlet
