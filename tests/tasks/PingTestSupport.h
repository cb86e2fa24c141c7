#pragma once
// Answers to ping probes as the target would send them, for the ping and
// connection task tests on the fake engine: the echo of an RTP probe (by the
// test reflector's own encoder), a SIP response to an OPTIONS probe, a
// one-way clock-offset reply and a SYN-ACK or reset.

#include "TaskTestSupport.h"
#include "net/OnewayTcpHeader.h"
#include "support/RtpReflector.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vx::test {

/// Microseconds since the epoch.
inline int64_t micros(const boost::posix_time::time_duration& d) { return d.total_microseconds(); }

/// The transport payload of a probe.
inline std::vector<uint8_t> probePayload(const pkt::PacketPtr& probe) {
    const auto* raw = probe->getLayer<pkt::RawLayer>();
    return raw != nullptr ? raw->getPayload() : std::vector<uint8_t>();
}

/// A UDP datagram from the target's port to the probe's source port, with
/// this IP identification (IPv6: flow label).
inline pkt::PacketPtr udpAnswer(bool ipv6, const pkt::PacketPtr& probe, const std::vector<uint8_t>& payload,
                                uint16_t ipId) {
    const auto* sent = probe->getLayer<pkt::UdpLayer>();
    pkt::Packet packet = ipFrom(ipv6 ? TARGET_V6 : TARGET_V4, ipv6 ? SOURCE_V6 : SOURCE_V4, ipv6);
    if (auto* ip4 = packet.getLayer<pkt::Ipv4Layer>()) {
        ip4->setIdentification(ipId);
    } else if (auto* ip6 = packet.getLayer<pkt::Ipv6Layer>()) {
        ip6->setFlowLabel(ipId);
    }
    pkt::UdpLayer udp;
    udp.setSourcePort(sent->getDestinationPort());
    udp.setDestinationPort(sent->getSourcePort());
    packet.push(udp);
    packet.push(pkt::RawLayer(payload));
    return captured(packet);
}

/// The echo of an RTP probe: the peer got it at `arrival` and answered at
/// `departure` (its own clock). `carriedIpId` is the identification the
/// echo says it was sent with; `seenIpId` the one it arrives with.
inline pkt::PacketPtr rtpEcho(bool ipv6, const pkt::PacketPtr& probe, const boost::posix_time::time_duration& arrival,
                              const boost::posix_time::time_duration& departure, uint16_t carriedIpId = 0x1234,
                              uint16_t seenIpId = 0x1234) {
    const std::vector<uint8_t> request = probePayload(probe);
    const std::vector<uint8_t> echo =
        RtpReflector::echo(request.data(), request.size(), micros(arrival), micros(departure), carriedIpId, 0);
    return udpAnswer(ipv6, probe, echo, seenIpId);
}

/// The echo of an RTP probe from a peer whose clock gives no time stamps.
inline pkt::PacketPtr rtpEchoWithoutStamps(bool ipv6, const pkt::PacketPtr& probe) {
    const std::vector<uint8_t> request = probePayload(probe);
    std::vector<uint8_t> echo = RtpReflector::echo(request.data(), request.size(), 0, 0, 0x1234, 0);
    for (std::size_t at : {4, 24, 28}) {
        echo[at] = 0x7f;
        echo[at + 1] = echo[at + 2] = echo[at + 3] = 0xff;
    }
    const uint16_t sum = RtpReflector::checksum(echo.data(), (echo[16] >> 4) == 1 ? 32 : 56, echo[1] & 0x7f);
    echo[12] = static_cast<uint8_t>(sum >> 8);
    echo[13] = static_cast<uint8_t>(sum);
    return udpAnswer(ipv6, probe, echo, 0x1234);
}

/// The answer of a SIP server to an OPTIONS probe: the request's headers
/// under a status line.
inline pkt::PacketPtr sipAnswer(bool ipv6, const pkt::PacketPtr& probe, int status) {
    const std::vector<uint8_t> request = probePayload(probe);
    std::string text(request.begin(), request.end());
    text = "SIP/2.0 " + std::to_string(status) + " Whatever" + text.substr(text.find("\r\n"));
    return udpAnswer(ipv6, probe, std::vector<uint8_t>(text.begin(), text.end()), 1);
}

/// The peer's reply to a one-way clock-offset request, with its stamps
/// (microseconds; -1: none) and `payloadBytes` bytes of its header (all by
/// default).
inline pkt::PacketPtr onewayAnswer(bool ipv6, const pkt::PacketPtr& probe, int64_t ts1, int64_t ts2,
                                   std::size_t payloadBytes = 0) {
    const std::vector<uint8_t> request = probePayload(probe);
    const ravlet::net::OnewayTcpHeader sent(request.data(), request.size());
    ravlet::net::OnewayTcpHeader header(sent.isV2());
    header.setType(ravlet::net::ConnectionOnewayTcp::message_type_v2_t::CLOCK_OFFSET_REPLY);
    header.setSequence(sent.getSequence());
    header.setTs1(ts1);
    header.setTs2(ts2);
    std::vector<uint8_t> payload(header.data(), header.data() + header.size());
    if (payloadBytes != 0) {
        payload.resize(payloadBytes);
    }
    const auto* tcp = probe->getLayer<pkt::TcpLayer>();
    const uint32_t seq = tcp->getAcknowledgementNumber() + 1 + uint32_t(sent.getSequence()) * uint32_t(sent.size() + 1);
    return tcpReply(ipv6, pkt::TcpLayer::ACK, seq, tcp->getSequenceNumber() + uint32_t(sent.size()), {}, payload);
}

/// The target's answer to a SYN probe: SYN-ACK (with an MSS option) or RST.
inline pkt::PacketPtr synAnswer(bool ipv6, const pkt::PacketPtr& probe, bool reset, uint16_t mss = 1400) {
    const auto* tcp = probe->getLayer<pkt::TcpLayer>();
    pkt::Packet packet = ipFrom(ipv6 ? TARGET_V6 : TARGET_V4, ipv6 ? SOURCE_V6 : SOURCE_V4, ipv6);
    pkt::TcpLayer segment;
    segment.setSourcePort(tcp->getDestinationPort());
    segment.setDestinationPort(tcp->getSourcePort());
    segment.setSequenceNumber(reset ? 0 : 777000);
    segment.setAcknowledgementNumber(tcp->getSequenceNumber() + 1);
    segment.setFlags(reset ? pkt::TcpLayer::RST | pkt::TcpLayer::ACK : pkt::TcpLayer::SYN | pkt::TcpLayer::ACK);
    packet.push(segment);
    if (!reset) {
        packet.push(pkt::TcpOptionMss(mss));
    }
    return captured(packet);
}

} // namespace vx::test
