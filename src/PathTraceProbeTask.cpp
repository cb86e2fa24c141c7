#include "PathTraceProbeTask.h"

#include "net/Connection.h"
#include "net/PacketAccess.h"
#include "net/TcpHeader.h"
#include "utils/TcpSequenceSpace.h"

#include <stdexcept>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;

// An ICMP error long enough to quote an IPv4 header and 8 bytes behind it,
// whose quoted datagram is IPv4.
const std::string QUOTE_V4 = "(icmp and ip[2:2] >= 37 and icmp[8] & 0xF0 == 0x40)";
// ICMPv6 right after the fixed header, quoting an IPv6 datagram.
const std::string QUOTE_V6 = "(icmp6 and ip6[6] == 0x3A and ip6[4:2] >= 12 and (ip6[40+8] & 0xF0) == 0x60)";

// Direct answers from the destination, or a quoted probe of the same kind
// (and, for TCP and UDP, from the same local port).
const std::string TCP_V4 = "ip dst %1% and (  (tcp dst port %2% and ip src %3% and tcp src port %4%) or   (" +
                           QUOTE_V4 + " and icmp[8+9] == 0x06 and icmp[(8+(icmp[8]&0x0F)*4):2] == %2%))";
const std::string TCP_V6 = "ip6 dst %1% and (  (tcp dst port %2% and ip6 src %3% and tcp src port %4%) or   (" +
                           QUOTE_V6 + " and ip6[40+8+6] == 0x06 and ip6[(40+8+40):2] == %2%))";
const std::string ICMP_V4 = "ip dst %1% and (  (ip src %2% and icmp) or   (" + QUOTE_V4 + " and icmp[8+9] == 0x01))";
const std::string ICMP_V6 =
    "ip6 dst %1% and (  (ip6 src %2% and icmp6) or   (" + QUOTE_V6 + " and ip6[40+8+6] == 0x3a))";
const std::string UDP_V4 = "ip dst %1% and (  (udp dst port %2% and ip src %3% and udp src port %4%) or   (" +
                           QUOTE_V4 + " and (icmp[8+9] == 0x11 and icmp[(8+(icmp[8]&0x0F)*4):2] == %2%)))";
const std::string UDP_V6 = "ip6 dst %1% and (  (udp dst port %2% and ip6 src %3% and udp src port %4%) or   (" +
                           QUOTE_V6 + " and ip6[40+8+6] == 0x11 and ip6[(40+8+40):2] == %2%))";

// Bytes of the first raw layer behind the layer at `from`: the layer-5 bytes
// or the payload of a probe.
const pkt::RawLayer* firstRawLayerAfter(const pkt::Packet& packet, const pkt::Layer* layer) {
    const long index = packet.getLayerIndex(layer);
    if (index < 0) {
        return nullptr;
    }
    return static_cast<const pkt::RawLayer*>(packet.findLayer(pkt::protocol::RAW, static_cast<size_t>(index) + 1));
}

bool isTcpResponse(net::Connection& connection, const net::TcpHeader& tcp, const pkt::Packet& sent,
                   const pkt::Packet& received, bool fromDestination) {
    const auto* reply = received.getLayer<pkt::TcpLayer>();
    const auto* probe = sent.getLayer<pkt::TcpLayer>();
    if (reply == nullptr || probe == nullptr || reply->getSourcePort() != probe->getDestinationPort() ||
        reply->getDestinationPort() != probe->getSourcePort()) {
        return false;
    }
    uint32_t advance = probe->getFlags() == pkt::TcpLayer::SYN ? 1 : 0;
    if (const auto* data = firstRawLayerAfter(sent, probe)) {
        advance += static_cast<uint32_t>(data->getSize());
    }
    if (!fromDestination) {
        return false;
    }
    if (connection.isEstablished()) {
        const auto sacked = utils::TcpSequenceSpace::sackOptionSpace(received.getLayer<pkt::TcpOptionSack>());
        const uint32_t seq = probe->getSequenceNumber();
        if (!sacked.empty()) {
            return sacked.contains(seq, seq + 1);
        }
        // A duplicate acknowledgement of the connection's start answers a
        // probe the peer could not take in; data from the peer (a banner,
        // say) is no such answer.
        if (reply->getAcknowledgementNumber() == tcp.isn_ && firstRawLayerAfter(received, reply) == nullptr) {
            return true;
        }
    }
    if (reply->hasFlags(pkt::TcpLayer::ACK) &&
        reply->getAcknowledgementNumber() == probe->getSequenceNumber() + advance) {
        connection.acknowledge(reply->getSequenceNumber());
        return true;
    }
    return false;
}

bool isUdpResponse(const net::Connection& connection, const pkt::Packet& sent, const pkt::Packet& received) {
    const auto* reply = received.getLayer<pkt::UdpLayer>();
    const auto* probe = sent.getLayer<pkt::UdpLayer>();
    if (reply == nullptr || probe == nullptr || reply->getSourcePort() != probe->getDestinationPort() ||
        reply->getDestinationPort() != probe->getSourcePort()) {
        return false;
    }
    const auto* replyPayload = firstRawLayerAfter(received, reply);
    const auto* probePayload = firstRawLayerAfter(sent, probe);
    return replyPayload != nullptr && probePayload != nullptr && connection.isLayer5Reply(*probePayload, *replyPayload);
}

} // namespace

std::string PathTraceProbeTask::buildCaptureFilter(const net::Connection& connection) {
    const std::string filter = connection.formatCaptureFilter(
        connection.layer3_.destinationAddress.is_v6() ? net::Connection::CaptureFilterFormats{TCP_V6, UDP_V6, ICMP_V6}
                                                      : net::Connection::CaptureFilterFormats{TCP_V4, UDP_V4, ICMP_V4});
    if (filter.empty()) {
        throw std::runtime_error("unsupported connection type: " + connection.toString(false));
    }
    return filter;
}

bool PathTraceProbeTask::isResponse(net::Connection& connection, const PacketPtr& sent, const PacketPtr& received,
                                    bool& fromDestination) {
    const pkt::IpLayer* ip = received ? received->getIpLayer() : nullptr;
    if (ip == nullptr || !sent) {
        fromDestination = false;
        return false;
    }
    fromDestination = connection.isFromDestination(received);

    if (const pkt::IcmpLayer* icmp = received->getIcmpLayer()) {
        const bool echoReply = icmp->getVersion() == 4 ? icmp->getType() == pkt::Icmpv4Layer::ECHO_REPLY
                                                       : icmp->getType() == pkt::Icmpv6Layer::ECHO_REPLY;
        if (connection.icmp() != nullptr && echoReply) {
            const pkt::IcmpLayer* probe = sent->getIcmpLayer();
            return probe != nullptr && fromDestination && icmp->getIdentifier() == probe->getIdentifier() &&
                   icmp->getSequenceNumber() == probe->getSequenceNumber();
        }
        return net::icmpQuoteMatches(*sent, *received);
    }

    if (const net::TcpHeader* tcp = connection.tcp()) {
        return isTcpResponse(connection, *tcp, *sent, *received, fromDestination);
    }
    if (connection.udp() != nullptr) {
        return isUdpResponse(connection, *sent, *received);
    }
    return false;
}

} // namespace vx::ravlet
