#pragma once
// Writers of single IP header fields; an IPv4 or IPv6 layer is chosen by its
// kind, any other layer is left unchanged.

#include "net/packet/Packet.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace vx {
namespace ravlet {
namespace net {

/// IPv4: the DSCP field (upper six bits of TOS). IPv6: the traffic class,
/// where the DSCP takes the same upper six bits.
void setIpDscp(packet::IpLayer* ip, int dscp);
/// IPv4: the don't-fragment flag alone. IPv6 has no such flag.
void setDontFragment(packet::IpLayer* ip);
/// IPv4 TTL, IPv6 hop limit.
void setIpTtl(packet::IpLayer* ip, int ttl);
/// IPv4 identification; IPv6 flow label (the 16-bit value in the 20-bit field).
void setIpId(packet::IpLayer* ip, int id);

/// Address text without an IPv6 scope, as the packet model writes addresses.
std::string unscopedText(const boost::asio::ip::address& address);

} // namespace net
} // namespace ravlet
} // namespace vx
