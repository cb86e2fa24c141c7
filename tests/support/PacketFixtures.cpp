/*
 * Builds probes and router replies with fixed field values, so that tests can compare against
 * known numbers. ipHeader() and timeExceededHeader() return unfinished packets, to which the other
 * builders add their layers before calling craft() once at the end. The labelled reply quotes the
 * bytes of a finished probe, so that probe must be crafted first. The remaining helpers produce
 * recognisable payloads, wrap IP bytes in an Ethernet header and collect the raw payload of a
 * packet.
 */
#include "support/PacketFixtures.h"

namespace vx {
namespace test {

// The addresses come from ranges reserved for benchmarking and documentation. Source and router
// share a prefix, and the target sits in another.
const char* const SOURCE_V4 = "198.18.0.2";
const char* const TARGET_V4 = "198.19.0.2";
const char* const ROUTER_V4 = "198.18.0.1";
const char* const SOURCE_V6 = "2001:db8:1::2";
const char* const TARGET_V6 = "2001:db8:2::2";
const char* const ROUTER_V6 = "2001:db8:1::1";

pkt::Packet ipHeader(bool ipv6) {
    pkt::Packet packet;
    if (ipv6) {
        pkt::Ipv6Layer ip;
        ip.setSourceIp(SOURCE_V6);
        ip.setDestinationIp(TARGET_V6);
        ip.setFlowLabel(0x4711);
        packet.push(ip);
    } else {
        pkt::Ipv4Layer ip;
        ip.setSourceIp(SOURCE_V4);
        ip.setDestinationIp(TARGET_V4);
        ip.setFlags(pkt::Ipv4Layer::DONT_FRAGMENT);
        ip.setIdentification(0x4711);
        packet.push(ip);
    }
    return packet;
}

// The reply travels from the router back to the probe's source. It is not crafted yet, because the
// caller still has to add the quoted probe.
pkt::Packet timeExceededHeader(bool ipv6) {
    pkt::Packet packet;
    if (ipv6) {
        pkt::Ipv6Layer ip;
        ip.setSourceIp(ROUTER_V6);
        ip.setDestinationIp(SOURCE_V6);
        packet.push(ip);
        pkt::Icmpv6Layer icmp;
        icmp.setType(pkt::Icmpv6Layer::TIME_EXCEEDED);
        packet.push(icmp);
    } else {
        pkt::Ipv4Layer ip;
        ip.setSourceIp(ROUTER_V4);
        ip.setDestinationIp(SOURCE_V4);
        packet.push(ip);
        pkt::Icmpv4Layer icmp;
        icmp.setType(pkt::Icmpv4Layer::TIME_EXCEEDED);
        packet.push(icmp);
    }
    return packet;
}

pkt::Packet tcpProbe(bool ipv6, uint8_t flags, const std::vector<const pkt::Layer*>& options,
                     const std::vector<uint8_t>& payload) {
    pkt::Packet packet = ipHeader(ipv6);
    pkt::TcpLayer tcp;
    tcp.setSourcePort(40000);
    tcp.setDestinationPort(80);
    tcp.setSequenceNumber(1000);
    tcp.setFlags(flags);
    // Without the ACK flag the acknowledgement number keeps the layer's default.
    if (flags & pkt::TcpLayer::ACK)
        tcp.setAcknowledgementNumber(2000);
    packet.push(tcp);
    // Options follow the TCP layer and precede the payload, in the order given. Each is cloned, so
    // the caller's objects can be used for further probes.
    for (const pkt::Layer* option : options)
        packet.pushLayer(option->clone());
    // An empty payload adds no raw layer at all, rather than an empty one.
    if (!payload.empty())
        packet.push(pkt::RawLayer(payload));
    packet.craft();
    return packet;
}

pkt::Packet udpProbe(bool ipv6, const std::vector<uint8_t>& payload) {
    pkt::Packet packet = ipHeader(ipv6);
    pkt::UdpLayer udp;
    udp.setSourcePort(40000);
    udp.setDestinationPort(5060);
    packet.push(udp);
    if (!payload.empty())
        packet.push(pkt::RawLayer(payload));
    packet.craft();
    return packet;
}

// With 200 payload bytes the probe has 228 bytes over IPv4 and 248 over IPv6, so the quote is cut
// in both families.
pkt::Packet timeExceededWithLabels(bool ipv6) { return timeExceededWithLabels(ipv6, udpProbe(ipv6, counting(200))); }

pkt::Packet timeExceededWithLabels(bool ipv6, const pkt::Packet& probe) {
    pkt::Packet reply = timeExceededHeader(ipv6);
    std::vector<uint8_t> quote = probe.getBytes();
    // Cuts a longer probe and fills a shorter one with zeros. ICMP extensions need the quoted
    // datagram to take at least 128 bytes, so that a reader knows where they begin.
    quote.resize(128);
    reply.push(pkt::RawLayer(quote));
    // The order matters: the extension header, then the object header, then the label entries that
    // belong to this object.
    reply.push(pkt::IcmpExtensionLayer());
    reply.push(pkt::IcmpExtensionObjectLayer(pkt::IcmpExtensionObjectLayer::CLASS_MPLS,
                                             pkt::IcmpExtensionObjectLayer::CTYPE_MPLS_INCOMING));
    reply.push(pkt::IcmpExtensionMplsLayer(16001, 0, 0, 1));
    reply.push(pkt::IcmpExtensionMplsLayer(16002, 5, 1, 1));
    reply.craft();
    return reply;
}

// Neither branch sets an ICMP type, so the layer's default stands.
pkt::Packet echoProbe(bool ipv6, const std::vector<uint8_t>& payload) {
    pkt::Packet packet = ipHeader(ipv6);
    if (ipv6) {
        pkt::Icmpv6Layer icmp;
        icmp.setIdentifier(0x1234);
        icmp.setSequenceNumber(7);
        packet.push(icmp);
    } else {
        pkt::Icmpv4Layer icmp;
        icmp.setIdentifier(0x1234);
        icmp.setSequenceNumber(7);
        packet.push(icmp);
    }
    if (!payload.empty())
        packet.push(pkt::RawLayer(payload));
    packet.craft();
    return packet;
}

// Each byte holds its own index, which makes a shifted or cut payload easy to spot. Values wrap
// after 255, so byte 256 is 0 again.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

std::vector<uint8_t> ethernetFrame(const std::vector<uint8_t>& ip, bool ipv6) {
    std::vector<uint8_t> frame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    // The EtherType follows the two link addresses, high byte first: 0x86dd for IPv6, 0x0800 for
    // IPv4. The IP packet thus starts at offset 14.
    frame.push_back(ipv6 ? 0x86 : 0x08);
    frame.push_back(ipv6 ? 0xdd : 0x00);
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
}

std::vector<uint8_t> payloadOf(const pkt::Packet& packet) {
    std::vector<uint8_t> bytes;
    for (const auto& layer : packet.getLayers()) {
        // The protocol check is what makes the cast below valid. Several raw layers are joined in
        // packet order, and a packet with none gives an empty vector.
        if (layer->getProtocolId() == pkt::protocol::RAW) {
            const auto& raw = static_cast<const pkt::RawLayer&>(*layer).getPayload();
            bytes.insert(bytes.end(), raw.begin(), raw.end());
        }
    }
    return bytes;
}

} // namespace test
} // namespace vx
