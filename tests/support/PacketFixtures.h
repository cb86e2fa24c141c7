#pragma once
// Probe packets and captured frames built with the packet model, for tests.

#include "net/packet/Packet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx {
namespace test {

namespace pkt = ravlet::net::packet;

/// Addresses of the test networks.
extern const char* const SOURCE_V4;
extern const char* const TARGET_V4;
extern const char* const ROUTER_V4;
extern const char* const SOURCE_V6;
extern const char* const TARGET_V6;
extern const char* const ROUTER_V6;

/// An IPv4 or IPv6 layer with the test source and target, TTL 64, DF for IPv4.
pkt::Packet ipHeader(bool ipv6);
/// The IP and ICMP or ICMPv6 layers of a time exceeded from the test router
/// to the test source; the quote and anything after it are the caller's.
pkt::Packet timeExceededHeader(bool ipv6);
/// TCP probe: IP, TCP (ports 40000 > 80, the given flags), then each of the
/// given options, then a payload when not empty; crafted.
pkt::Packet tcpProbe(bool ipv6, uint8_t flags, const std::vector<const pkt::Layer*>& options,
                     const std::vector<uint8_t>& payload);
/// UDP probe 40000 > 5060 with the payload; crafted.
pkt::Packet udpProbe(bool ipv6, const std::vector<uint8_t>& payload);
/// A time exceeded from the test router (timeExceededHeader) quoting the
/// probe's first 128 bytes (padded with zeros), with an MPLS label stack
/// object of two entries: 16001 (exp 0, TTL 1) and 16002 (exp 5, bottom of
/// stack, TTL 1); crafted. Without a probe: a UDP probe with 200 payload bytes.
pkt::Packet timeExceededWithLabels(bool ipv6);
pkt::Packet timeExceededWithLabels(bool ipv6, const pkt::Packet& probe);
/// ICMP or ICMPv6 echo request with identifier 0x1234, sequence 7 and the payload; crafted.
pkt::Packet echoProbe(bool ipv6, const std::vector<uint8_t>& payload);
/// Bytes 0, 1, 2 ... wrapping at 256.
std::vector<uint8_t> counting(size_t n);
/// An Ethernet header with fixed addresses in front of the IP bytes.
std::vector<uint8_t> ethernetFrame(const std::vector<uint8_t>& ip, bool ipv6);
/// The transport payload: the bytes of every raw layer, in order.
std::vector<uint8_t> payloadOf(const pkt::Packet& packet);

} // namespace test
} // namespace vx
