#pragma once
// The envelope of a rendezvous datagram. Both words little-endian:
//
//   0 version = 2 (4) | 4 n (4) | 8 serialized UdpMessage (n)
//
// A reader also takes the older fixed layout of exactly 38 bytes, told apart
// by a first word other than 2 (multi-byte fields little-endian, unaligned):
//
//   0 version (4) | 4 type: 0 echo, 1 NAT check (1) | 5 agent id, unsigned (4)
//   | 9 local UDP port (4) | 13 local TCP port (4) | 17 nonce, taken whole (20)
//   | 37 flags: bit 0 response (1)

#include "vx/model/natecho/UdpMessage.pb.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::natecho {

constexpr uint32_t UDP_ENVELOPE_VERSION = 2;
constexpr std::size_t UDP_ENVELOPE_SIZE = 8;
constexpr std::size_t UDP_OLD_LAYOUT_SIZE = 38;

/// The message in its envelope. Throws std::runtime_error when the message
/// cannot be serialized.
std::vector<char> serializeUdpMessage(const model::natecho::UdpMessage& message);

/// The first word of a datagram of at least 4 bytes.
uint32_t readEnvelopeVersion(const char* datagram);

/// Reads an envelope or the older layout into `message` (cleared first); false
/// when the datagram is neither, or its message does not parse.
bool parseUdpMessage(const char* datagram, std::size_t length, model::natecho::UdpMessage& message);

} // namespace vx::natecho
