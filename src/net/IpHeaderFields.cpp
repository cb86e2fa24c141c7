/*
 * Sets header fields of a probe through the common IP layer type, choosing the IPv4 field or its
 * IPv6 counterpart. The protocol id is checked before each static_cast, because the cast itself
 * checks nothing; a null layer or another protocol is left alone. A separate helper gives address
 * text without a scope.
 */
#include "net/IpHeaderFields.h"

namespace vx {
namespace ravlet {
namespace net {

// For IPv6, DSCP 46 becomes traffic class 46 << 2 = 184.
void setIpDscp(packet::IpLayer* ip, int dscp) {
    if (ip == nullptr) {
        return;
    }
    if (ip->getProtocolId() == packet::Ipv4Layer::PROTOCOL_ID) {
        static_cast<packet::Ipv4Layer*>(ip)->setDscp(static_cast<uint8_t>(dscp & 0xff));
    } else if (ip->getProtocolId() == packet::Ipv6Layer::PROTOCOL_ID) {
        // The traffic class holds the DSCP in its upper six bits, as the
        // IPv4 TOS byte does; the two ECN bits stay clear.
        static_cast<packet::Ipv6Layer*>(ip)->setTrafficClass(static_cast<uint8_t>((dscp & 0x3f) << 2));
    }
}

void setDontFragment(packet::IpLayer* ip) {
    // IPv6 has no such flag, as its routers never fragment packets, so nothing is set there.
    if (ip != nullptr && ip->getProtocolId() == packet::Ipv4Layer::PROTOCOL_ID) {
        static_cast<packet::Ipv4Layer*>(ip)->setFlags(packet::Ipv4Layer::DONT_FRAGMENT);
    }
}

void setIpTtl(packet::IpLayer* ip, int ttl) {
    if (ip == nullptr) {
        return;
    }
    if (ip->getProtocolId() == packet::Ipv4Layer::PROTOCOL_ID) {
        // The cast keeps the low eight bits, so 256 would become 0; callers should stay within 0
        // to 255.
        static_cast<packet::Ipv4Layer*>(ip)->setTtl(static_cast<uint8_t>(ttl));
    } else if (ip->getProtocolId() == packet::Ipv6Layer::PROTOCOL_ID) {
        static_cast<packet::Ipv6Layer*>(ip)->setHopLimit(static_cast<uint8_t>(ttl));
    }
}

void setIpId(packet::IpLayer* ip, int id) {
    if (ip == nullptr) {
        return;
    }
    if (ip->getProtocolId() == packet::Ipv4Layer::PROTOCOL_ID) {
        static_cast<packet::Ipv4Layer*>(ip)->setIdentification(static_cast<uint16_t>(id));
    } else if (ip->getProtocolId() == packet::Ipv6Layer::PROTOCOL_ID) {
        // The fixed IPv6 header has no identification field, so the flow label carries the number.
        // It has room for 20 bits, but the cast keeps 16, the same value as in IPv4: 65541 becomes
        // 5 in both.
        static_cast<packet::Ipv6Layer*>(ip)->setFlowLabel(static_cast<uint16_t>(id));
    }
}

std::string unscopedText(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        boost::asio::ip::address_v6 v6 = address.to_v6();
        // A nonzero scope would be appended to the text, as in fe80::1%2. Only the local copy is
        // cleared; the caller's address keeps its scope.
        v6.scope_id(0);
        return v6.to_string();
    }
    return address.to_string();
}

} // namespace net
} // namespace ravlet
} // namespace vx
