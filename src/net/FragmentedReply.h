#pragma once
// Replies that left their sender in fragments. A reply larger than the way
// back takes (an echo of a large probe, a SIP server's long answer) arrives
// in pieces; only the first carries the transport header and the start of
// the answer. That start is all a reply test needs, and its capture time
// times the answer, so the first fragment counts as the answer. The other
// way, waiting for the kernel to put the datagram together, would take the
// answer out of the capture that matches and times the probes. Every task
// that matches replies of a kind that may fragment reads them through here.
// Stateless; any thread.

#include "net/Layer.h"
#include "net/packet/Packet.h"

namespace vx {
namespace ravlet {
namespace net {

/// Whether the packet is the first fragment of a datagram sent in pieces:
/// offset 0 with more to follow, in the IPv4 header or in an IPv6 Fragment
/// header right behind the fixed header.
bool isFirstFragment(const packet::Packet& packet);

/// A captured reply as the matching reads it. A first fragment becomes the
/// answer it starts: an IPv6 one with its transport header (behind the
/// Fragment header) decoded, and, on a SIP connection (`layer5`), a UDP
/// answer cut down to its header lines that came whole, so that it parses.
/// Anything else, a first fragment without a transport header included,
/// comes back as captured (the same pointer).
packet::PacketPtr replyForMatching(const packet::PacketPtr& received, Layer5Protocol layer5);

} // namespace net
} // namespace ravlet
} // namespace vx
