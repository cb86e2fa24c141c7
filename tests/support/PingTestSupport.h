#pragma once
// Answers to ping probes as the target would send them, for the ping and
// connection task tests on the fake engine: the echo of an RTP probe (by the
// test reflector's own encoder), a SIP response to an OPTIONS probe, a
// one-way clock-offset reply and a SYN-ACK or reset.

#include "net/OnewayTcpHeader.h"
#include "support/RtpReflector.h"
#include "support/TaskTestSupport.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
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

/// The answer of a SIP server whose answer runs long: `padding` bytes more
/// in a header behind the request's own.
inline pkt::PacketPtr largeSipAnswer(bool ipv6, const pkt::PacketPtr& probe, int status, std::size_t padding) {
    const std::vector<uint8_t> request = probePayload(probe);
    std::string text(request.begin(), request.end());
    text = "SIP/2.0 " + std::to_string(status) + " Whatever" + text.substr(text.find("\r\n"));
    text.insert(text.find("\r\n\r\n") + 2, "X-Pad: " + std::string(padding, 'p') + "\r\n");
    return udpAnswer(ipv6, probe, std::vector<uint8_t>(text.begin(), text.end()), 0x2345);
}

/// The fragment of a datagram (as crafted, behind its IP header) that
/// carries `bytes` bytes of it from `offset` (a multiple of 8) on, as the
/// sender's kernel cuts it: IPv4 with its own header, IPv6 with a Fragment
/// header (identification 0x2345) in front.
inline pkt::PacketPtr fragmentOf(const pkt::Packet& datagram, std::size_t offset, std::size_t bytes) {
    std::vector<uint8_t> whole = datagram.getBytes();
    const bool ipv6 = datagram.getLayer<pkt::Ipv6Layer>() != nullptr;
    const std::size_t headerSize = ipv6 ? pkt::Ipv6Layer::HEADER_SIZE : 20;
    const std::size_t payloadSize = whole.size() - headerSize;
    const std::size_t end = std::min(payloadSize, offset + bytes);
    const bool more = end < payloadSize;
    std::vector<uint8_t> fragment(whole.begin(), whole.begin() + long(headerSize));
    if (ipv6) {
        const uint16_t field = static_cast<uint16_t>(offset | (more ? 1 : 0));
        const uint8_t header[8] = {fragment[6], 0, uint8_t(field >> 8), uint8_t(field), 0, 0, 0x23, 0x45};
        fragment[6] = pkt::Ipv6Layer::FRAGMENT;
        fragment.insert(fragment.end(), header, header + 8);
    }
    fragment.insert(fragment.end(), whole.begin() + long(headerSize + offset), whole.begin() + long(headerSize + end));
    const std::size_t length = ipv6 ? fragment.size() - headerSize : fragment.size();
    fragment[ipv6 ? 4 : 2] = static_cast<uint8_t>(length >> 8);
    fragment[ipv6 ? 5 : 3] = static_cast<uint8_t>(length);
    if (!ipv6) {
        const uint16_t field = static_cast<uint16_t>(offset / 8 | (more ? 0x2000 : 0));
        fragment[6] = static_cast<uint8_t>(field >> 8);
        fragment[7] = static_cast<uint8_t>(field);
        fragment[10] = fragment[11] = 0;
        uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2) {
            sum += uint32_t(fragment[i]) << 8 | fragment[i + 1];
        }
        while (sum >> 16 != 0) {
            sum = (sum & 0xffff) + (sum >> 16);
        }
        fragment[10] = static_cast<uint8_t>(~sum >> 8);
        fragment[11] = static_cast<uint8_t>(~sum);
    }
    return pkt::dissectIp(fragment.data(), fragment.size());
}

/// Whether a capture with `filter` takes the packet (from its IP header on).
inline bool filterPasses(const std::string& filter, const pkt::Packet& packet) {
    pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
    bpf_program program{};
    if (dead == nullptr || pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        if (dead != nullptr) {
            pcap_close(dead);
        }
        throw std::runtime_error("filter does not compile: " + filter);
    }
    const std::vector<uint8_t> bytes = packet.getBytes();
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    const bool passes = pcap_offline_filter(&program, &header, bytes.data()) != 0;
    pcap_freecode(&program);
    pcap_close(dead);
    return passes;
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
