#pragma once
// Probe-payload helpers over the packet model.

#include "net/packet/Packet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {

/// The bytes of all raw layers of the packet together; 0 when there are none.
int payloadLength(const net::packet::Packet& packet);
/// The destination address a probe payload carries (a one-way TCP PING's
/// address block at payload byte 30, or the address at byte 56 of a UDP
/// payload), else the IP layer's destination address.
std::string payloadAddress(const net::packet::Packet& packet, const net::packet::IpLayer& ip);
/// The address in the `length` bytes at `offset` of `payload` (which holds
/// them), or `fallback` when they are all zero.
std::string addressInPayload(const std::vector<uint8_t>& payload, size_t offset, size_t length,
                             const std::string& fallback);

} // namespace utils
} // namespace ravlet
} // namespace vx
