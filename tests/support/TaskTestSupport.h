#pragma once
// Connections whose raw sockets record, and crafted replies, for the task
// tests on the fake engine.

#include "net/Connection.h"
#include "net/packet/Packet.h"
#include "support/PacketFixtures.h"
#include "support/RecordingRawSockets.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

namespace net = ravlet::net;

/// A connection from the test source to the test target, on interface
/// veth0, without kernel socket: TCP 40000 > 80, UDP 40000 > 5060, or ICMP.
/// Its raw sockets record (recordingConnection): closed until
/// openRawSockets(), which needs no privilege.
inline std::shared_ptr<net::Connection> labConnection(net::Layer4Protocol kind, bool ipv6, int round = 0) {
    auto connection = recordingConnection(0, 0, round);
    connection->layer3_.isIpv6 = ipv6;
    connection->layer3_.sourceAddress = boost::asio::ip::make_address(ipv6 ? SOURCE_V6 : SOURCE_V4);
    connection->layer3_.destinationAddress = boost::asio::ip::make_address(ipv6 ? TARGET_V6 : TARGET_V4);
    connection->interface_.name = "veth0";
    switch (kind) {
    case net::Layer4Protocol::TCP:
        connection->setTcp(40000, 80, false);
        break;
    case net::Layer4Protocol::UDP:
        connection->setUdp(40000, 5060);
        break;
    case net::Layer4Protocol::ICMP:
        connection->setIcmp();
        break;
    default:
        break;
    }
    return connection;
}

/// Round trip through bytes, as a capture would see it.
inline pkt::PacketPtr captured(pkt::Packet packet) {
    packet.craft();
    const auto bytes = packet.getBytes();
    return pkt::dissectIp(bytes.data(), bytes.size());
}

inline pkt::Packet ipFrom(const std::string& from, const std::string& to, bool ipv6) {
    pkt::Packet packet;
    if (ipv6) {
        pkt::Ipv6Layer ip;
        ip.setSourceIp(from);
        ip.setDestinationIp(to);
        packet.push(ip);
    } else {
        pkt::Ipv4Layer ip;
        ip.setSourceIp(from);
        ip.setDestinationIp(to);
        packet.push(ip);
    }
    return packet;
}

/// A TCP segment from the target's port 80 to the source's port 40000.
inline pkt::PacketPtr tcpReply(bool ipv6, uint8_t flags, uint32_t seq, uint32_t ack,
                               const std::vector<std::pair<uint32_t, uint32_t>>& sack = {},
                               const std::vector<uint8_t>& payload = {}, const char* from = nullptr) {
    pkt::Packet packet = ipFrom(from ? from : (ipv6 ? TARGET_V6 : TARGET_V4), ipv6 ? SOURCE_V6 : SOURCE_V4, ipv6);
    pkt::TcpLayer tcp;
    tcp.setSourcePort(80);
    tcp.setDestinationPort(40000);
    tcp.setSequenceNumber(seq);
    tcp.setAcknowledgementNumber(ack);
    tcp.setFlags(flags);
    packet.push(tcp);
    if (!sack.empty()) {
        packet.push(pkt::TcpOptionSack(sack));
    }
    if (!payload.empty()) {
        packet.push(pkt::RawLayer(payload));
    }
    return captured(packet);
}

/// An ICMP (ICMPv6) message from `from` that quotes the probe's first `quoted` bytes.
inline pkt::PacketPtr icmpQuoting(bool ipv6, const char* from, uint8_t type, uint8_t code, uint32_t mtu,
                                  const pkt::Packet& probe, size_t quoted = 128) {
    pkt::Packet packet = ipFrom(from, ipv6 ? SOURCE_V6 : SOURCE_V4, ipv6);
    if (ipv6) {
        pkt::Icmpv6Layer icmp;
        icmp.setType(type);
        icmp.setCode(code);
        icmp.setMtu(mtu);
        packet.push(icmp);
    } else {
        pkt::Icmpv4Layer icmp;
        icmp.setType(type);
        icmp.setCode(code);
        icmp.setMtu(mtu);
        packet.push(icmp);
    }
    auto bytes = probe.getBytes();
    bytes.resize(std::min(bytes.size(), quoted));
    packet.push(pkt::RawLayer(bytes));
    return captured(packet);
}

/// An echo reply from `from` with this identifier and sequence number.
inline pkt::PacketPtr echoReply(bool ipv6, const char* from, uint16_t id, uint16_t seq) {
    pkt::Packet packet = ipFrom(from, ipv6 ? SOURCE_V6 : SOURCE_V4, ipv6);
    if (ipv6) {
        pkt::Icmpv6Layer icmp;
        icmp.setType(pkt::Icmpv6Layer::ECHO_REPLY);
        icmp.setIdentifier(id);
        icmp.setSequenceNumber(seq);
        packet.push(icmp);
    } else {
        pkt::Icmpv4Layer icmp;
        icmp.setType(pkt::Icmpv4Layer::ECHO_REPLY);
        icmp.setIdentifier(id);
        icmp.setSequenceNumber(seq);
        packet.push(icmp);
    }
    return captured(packet);
}

} // namespace vx::test
