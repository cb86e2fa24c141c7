#include "PathReplyRules.h"

#include "net/Connection.h"
#include "net/FragmentedReply.h"
#include "net/PacketAccess.h"
#include "net/TcpHeader.h"
#include "utils/TcpSequenceSpace.h"

#include <algorithm>
#include <cstdlib>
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
// (and, for TCP and UDP, from the same local port; for ICMP, with the same
// echo identifier, so that each path captures only its own echoes).
//
// An answer larger than the way back takes (the echo of a large probe, a
// long SIP answer) comes in fragments, and the first of them is the answer
// (net/FragmentedReply.h). An IPv4 first fragment passes the port and ICMP
// tests above (they look at offset 0); an IPv6 one has a Fragment header in
// front of its transport header, and a clause of its own: offset 0, then the
// echo identifier or the ports at the same places behind it. Later fragments
// carry nothing to filter on.
const std::string TCP_V4 = "ip dst %1% and (  (tcp dst port %2% and ip src %3% and tcp src port %4%) or   (" +
                           QUOTE_V4 + " and icmp[8+9] == 0x06 and icmp[(8+(icmp[8]&0x0F)*4):2] == %2%))";
const std::string TCP_V6 = "ip6 dst %1% and (  (tcp dst port %2% and ip6 src %3% and tcp src port %4%) or   (" +
                           QUOTE_V6 + " and ip6[40+8+6] == 0x06 and ip6[(40+8+40):2] == %2%))";
const std::string ICMP_V4 = "ip dst %1% and (  (ip src %2% and icmp and icmp[4:2] == %3%) or   (" + QUOTE_V4 +
                            " and icmp[8+9] == 0x01 and icmp[(8+(icmp[8]&0x0F)*4+4):2] == %3%))";
const std::string ICMP_V6 = "ip6 dst %1% and (  (ip6 src %2% and icmp6 and icmp6[4:2] == %3%) or   (" + QUOTE_V6 +
                            " and ip6[40+8+6] == 0x3a and ip6[(40+8+40+4):2] == %3%) or   (ip6 src %2% and "
                            "ip6[6] == 44 and ip6[40] == 0x3a and (ip6[42:2] & 0xFFF8) == 0 and ip6[(40+8+4):2] "
                            "== %3%))";
const std::string UDP_V4 = "ip dst %1% and (  (udp dst port %2% and ip src %3% and udp src port %4%) or   (" +
                           QUOTE_V4 + " and (icmp[8+9] == 0x11 and icmp[(8+(icmp[8]&0x0F)*4):2] == %2%)))";
const std::string UDP_V6 = "ip6 dst %1% and (  (udp dst port %2% and ip6 src %3% and udp src port %4%) or   (" +
                           QUOTE_V6 +
                           " and ip6[40+8+6] == 0x11 and ip6[(40+8+40):2] == %2%) or   (ip6 src %3% and "
                           "ip6[6] == 44 and ip6[40] == 0x11 and (ip6[42:2] & 0xFFF8) == 0 and ip6[(40+8):2] == %4% "
                           "and ip6[(40+8+2):2] == %2%))";

} // namespace

const pkt::RawLayer* PathReplyRules::firstRawLayerAfter(const pkt::Packet& packet, const pkt::Layer* layer) {
    const long index = packet.getLayerIndex(layer);
    if (index < 0) {
        return nullptr;
    }
    return static_cast<const pkt::RawLayer*>(packet.findLayer(pkt::protocol::RAW, static_cast<size_t>(index) + 1));
}

namespace {

// Whether the peer advertises the window its SYN-ACK did: the same size, up
// to what the scaling of its later windows rounds away. True when the
// handshake was not seen: there is nothing to compare.
bool advertisesHandshakeWindow(const net::TcpHeader& tcp, const pkt::TcpLayer& reply) {
    if (!tcp.peerHandshakeWindow_) {
        return true;
    }
    const unsigned shift = std::min<unsigned>(tcp.peerWindowShift_, net::TcpHeader::MAX_WINDOW_SHIFT);
    const int64_t now = int64_t(reply.getWindow()) << shift;
    const int64_t before = *tcp.peerHandshakeWindow_;
    return std::abs(now - before) < (int64_t(1) << shift);
}

// The duplicate acknowledgement of a probe the peer got but could not take
// in: it acknowledges again the connection's start. Other segments of the
// peer carry that acknowledgement too and answer nothing. As RFC 5681 has
// it, a duplicate acknowledgement carries no data, neither SYN nor FIN (nor
// RST), and the window the peer advertised before; and it is no older than
// the peer's next sequence number (what the connection acknowledges). So a
// SYN-ACK sent again, a keep-alive (one below the peer's next), a FIN, a
// reset, a window update and a segment of an earlier connection on the same
// ports answer no probe.
bool isDuplicateAckOfStart(const net::TcpHeader& tcp, const pkt::TcpLayer& reply, const pkt::Packet& received) {
    constexpr uint8_t NOT_AN_ACK = pkt::TcpLayer::SYN | pkt::TcpLayer::FIN | pkt::TcpLayer::RST;
    return reply.getAcknowledgementNumber() == tcp.isn_ && reply.hasFlags(pkt::TcpLayer::ACK) &&
           (reply.getFlags() & NOT_AN_ACK) == 0 && PathReplyRules::firstRawLayerAfter(received, &reply) == nullptr &&
           static_cast<int32_t>(reply.getSequenceNumber() - tcp.ack_) >= 0 && advertisesHandshakeWindow(tcp, reply);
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
    if (const auto* data = PathReplyRules::firstRawLayerAfter(sent, probe)) {
        advance += static_cast<uint32_t>(data->getSize());
    }
    if (!fromDestination) {
        return false;
    }
    if (connection.isEstablished()) {
        // The handshake is over: a SYN now is the peer's SYN-ACK sent again
        // (the handshake's last ACK was lost, or its accept queue was full),
        // or a segment of another connection, and answers no probe.
        if (reply->hasFlags(pkt::TcpLayer::SYN)) {
            return false;
        }
        const auto sacked = utils::TcpSequenceSpace::sackOptionSpace(received.getLayer<pkt::TcpOptionSack>());
        const uint32_t seq = probe->getSequenceNumber();
        if (!sacked.empty()) {
            return sacked.contains(seq, seq + 1);
        }
        if (isDuplicateAckOfStart(tcp, *reply, received)) {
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
    const auto* replyPayload = PathReplyRules::firstRawLayerAfter(received, reply);
    const auto* probePayload = PathReplyRules::firstRawLayerAfter(sent, probe);
    return replyPayload != nullptr && probePayload != nullptr && connection.isLayer5Reply(*probePayload, *replyPayload);
}

} // namespace

std::string PathReplyRules::buildCaptureFilter(const net::Connection& connection) {
    const std::string filter = connection.formatCaptureFilter(
        connection.layer3_.destinationAddress.is_v6() ? net::Connection::CaptureFilterFormats{TCP_V6, UDP_V6, ICMP_V6}
                                                      : net::Connection::CaptureFilterFormats{TCP_V4, UDP_V4, ICMP_V4});
    if (filter.empty()) {
        throw std::runtime_error("unsupported connection type: " + connection.toString(false));
    }
    return filter;
}

bool PathReplyRules::isResponse(net::Connection& connection, const net::PacketPtr& sent, const net::PacketPtr& captured,
                                bool& fromDestination) {
    const pkt::IpLayer* ip = captured ? captured->getIpLayer() : nullptr;
    if (ip == nullptr || !sent) {
        fromDestination = false;
        return false;
    }
    fromDestination = connection.isFromDestination(captured);
    // The first fragment of an answer that came in pieces is the answer.
    const net::PacketPtr received = net::replyForMatching(captured, connection.getLayer5Protocol());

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
