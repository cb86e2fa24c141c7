/*
 * Turns the state of one connection into a single packet, pushing layers from the outside in: IP,
 * then ICMP, UDP or TCP, then the generator's bytes, then the payload. build() drives the work and
 * hands the TCP case to pushTcp(), which may add a one-way header behind the options. Both count
 * the bytes behind the TCP header in dataBytes, and build() uses that sum to set nextSeq_ on the
 * connection's own TCP header. Building a TCP probe therefore changes the connection, and flags_
 * and seq_ must be set before the call.
 */
#include "net/ProbePacketBuilder.h"

#include "net/Connection.h"
#include "net/ConnectionOnewayTcp.h"
#include "net/IcmpHeader.h"
#include "net/IpHeaderFields.h"
#include "net/OnewayTcpHeader.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "net/TcpHeader.h"
#include "net/UdpHeader.h"
#include "vx/util/CrashHandler.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("vx.ravlet.Connection");

} // namespace

PacketPtr ProbePacketBuilder::build(std::size_t payloadLength, const u_char* payload) {
    // The header must be the one of the connection's kind.
    TcpHeader* const tcpHeader = connection_.tcp();
    const UdpHeader* const udpHeader = connection_.udp();
    const IcmpHeader* const icmpHeader = connection_.icmp();
    // Checked before anything is built. It also lets the last branch below dereference tcpHeader,
    // since one of the three must be set.
    if (!tcpHeader && !udpHeader && !icmpHeader) {
        throw std::runtime_error("Connection unsupported layer 4 protocol.");
    }

    auto result = std::make_shared<packet::Packet>();
    std::unique_ptr<packet::IpLayer> ip = packet::makeIpLayer(unscopedText(connection_.layer3_.sourceAddress));
    setIpDscp(ip.get(), connection_.layer3_.dscp);
    setDontFragment(ip.get());
    setIpTtl(ip.get(), connection_.layer3_.ttl);
    setIpId(ip.get(), connection_.layer3_.ipId);
    ip->setDestinationIp(unscopedText(connection_.layer3_.destinationAddress));
    // The version has to be read before the move below, which leaves `ip` null. It later picks the
    // ICMPv6 or ICMPv4 layer.
    const bool v6 = ip->getVersion() == 6;
    result->pushLayer(std::move(ip));

    // Bytes behind the TCP header and its options.
    std::size_t dataBytes = 0;
    if (icmpHeader) {
        const IcmpHeader* h = icmpHeader;
        packet::LayerPtr layer =
            v6 ? packet::LayerPtr(new packet::Icmpv6Layer()) : packet::LayerPtr(new packet::Icmpv4Layer());
        auto* echo = static_cast<packet::IcmpLayer*>(layer.get()); // an echo request by default
        echo->setIdentifier(h->id_);
        echo->setSequenceNumber(h->sequence_);
        result->pushLayer(std::move(layer));
    } else if (udpHeader) {
        packet::UdpLayer udpLayer;
        udpLayer.setSourcePort(udpHeader->srcPort_);
        udpLayer.setDestinationPort(udpHeader->dstPort_);
        result->push(udpLayer);
    } else {
        pushTcp(*result, *tcpHeader, dataBytes);
    }

    // At most one generator contributes; SIP is asked only when there is no RTP generator.
    if (auto rtp = connection_.rtpGenerator()) {
        const packet::RawLayer& layer = result->push(rtp->toRawLayer());
        dataBytes += layer.getSize();
    } else if (auto sip = connection_.sipGenerator()) {
        const packet::RawLayer& layer = result->push(sip->toRawLayer());
        dataBytes += layer.getSize();
    }

    if (payloadLength > 0 && payload != nullptr) {
        // An oversized request is cut, not refused: with a limit of 9216, a length of 10000 sends
        // the first 9216 bytes.
        const std::size_t size = std::min(payloadLength, MAX_PAYLOAD_SIZE);
        dataBytes += size;
        result->push(packet::RawLayer(payload, size));
    }

    if (tcpHeader) {
        TcpHeader* h = tcpHeader;
        // Every byte the segment carries counts, so that the next segment
        // (the closing FIN or RST among them) follows the data.
        const uint8_t consuming = packet::TcpLayer::SYN | packet::TcpLayer::FIN | packet::TcpLayer::RST;
        // With seq_ 1000, a lone SYN gives 1001 and a data segment of 20 bytes gives 1020. TCP
        // options are not in dataBytes because they take no sequence space, and the cast wraps the
        // sum at 32 bits.
        h->nextSeq_ = static_cast<uint32_t>(h->seq_ + dataBytes + ((h->flags_ & consuming) != 0 ? 1 : 0));
    }

    result->craft();
    return result;
}

// Pushes the segment, its options, then the one-way bytes. Options belong to the TCP header, so
// they must go in before the first raw layer.
void ProbePacketBuilder::pushTcp(packet::Packet& packet, const TcpHeader& h, std::size_t& dataBytes) {
    const uint8_t closing = packet::TcpLayer::FIN | packet::TcpLayer::RST;
    // FIN and RST segments skip the check, as a connection may be closed in either state.
    if ((h.flags_ & closing) == 0) {
        // setEstablished keeps the flags of every other segment so; a segment
        // against the connection's state would be a probe nobody answers.
        const char* broken = nullptr;
        // Both comparisons are for exact equality, so SYN with ACK is refused on an unestablished
        // connection and a bare ACK on an established one.
        if (connection_.isEstablished() && h.flags_ != (packet::TcpLayer::ACK | packet::TcpLayer::PSH)) {
            broken = "h.flags_ == (packet::TcpLayer::ACK | packet::TcpLayer::PSH)";
        } else if (!connection_.isEstablished() && h.flags_ != packet::TcpLayer::SYN) {
            broken = "h.flags_ == packet::TcpLayer::SYN";
        }
        if (broken != nullptr) {
            const std::string flags = std::to_string(h.flags_);
            vx::util::CrashHandler::fatalAbort(
                logger, std::string("Connection::pushTcp: invariant ") + broken + " broken (flags " + flags + ")",
                {{"tcpFlags", flags}});
        }
    }

    packet::TcpLayer segment;
    segment.setSourcePort(h.srcPort_);
    segment.setDestinationPort(h.dstPort_);
    segment.setSequenceNumber(h.seq_);
    segment.setWindow(h.window_);
    segment.setFlags(h.flags_);
    // Without the ACK flag the field is sent as 0, whatever ack_ holds.
    segment.setAcknowledgementNumber((h.flags_ & packet::TcpLayer::ACK) != 0 ? h.ack_ : 0);
    packet.push(segment);

    if (h.flags_ == packet::TcpLayer::SYN && h.mss_ > 0) {
        packet.push(packet::TcpOptionMss(static_cast<uint16_t>(h.mss_)));
        // Timestamps go out only together with an MSS. The option takes 10 bytes, so two NOPs
        // round it up to 12, and with the 4-byte MSS the options end on a 32-bit boundary at 16.
        // The echo value is 0 because a first SYN has no peer timestamp to return.
        if (h.tsVal_) {
            packet.push(packet::TcpOptionTimestamp(*h.tsVal_, 0));
            packet.push(packet::TcpOptionNop());
            packet.push(packet::TcpOptionNop());
        }
    }
    for (uint32_t i = 0; i < h.nopCount_; ++i) {
        packet.push(packet::TcpOptionNop());
    }

    const uint8_t control = packet::TcpLayer::SYN | packet::TcpLayer::FIN | packet::TcpLayer::RST;
    const ConnectionOnewayTcp* oneway = connection_.onewayGenerator();
    // Control segments carry no one-way header, so dataBytes stays untouched for them here.
    if (!oneway || (h.flags_ & control) != 0) {
        return;
    }
    using Type = ConnectionOnewayTcp::message_type_v2_t;
    const ConnectionOnewayTcp& generator = *oneway;
    // The width of the identifiers is chosen at run time, so the byte count below is taken from
    // header.size() and not from a constant.
    OnewayTcpHeader header(connection_.needs64BitIds());
    header.setType(generator.messageType_);
    header.setAgentId(connection_.agentId_);
    header.setTaskId(connection_.taskId_);
    header.setRound(connection_.round_);
    // Only these two message types carry the generator's sequence; the others send 0.
    const bool counted = generator.messageType_ == Type::CLOCK_OFFSET || generator.messageType_ == Type::PING;
    header.setSequence(counted ? generator.sequence_ : 0);
    header.setTs1(0);
    header.setTs2(0);
    packet.push(packet::RawLayer(header.data(), header.size()));
    dataBytes += header.size();

    if (generator.messageType_ == Type::PING) {
        // The destination as the sender addressed it: 16 bytes, an IPv4
        // address in the first four.
        std::vector<uint8_t> block(16, 0);
        if (connection_.layer3_.destinationAddress.is_v6()) {
            const auto bytes = connection_.layer3_.destinationAddress.to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.end(), block.begin());
        } else {
            const auto bytes = connection_.layer3_.destinationAddress.to_v4().to_bytes();
            std::copy(bytes.begin(), bytes.end(), block.begin());
        }
        packet.push(packet::RawLayer(std::move(block)));
        // The size is written out because `block` has just been moved from.
        dataBytes += 16;
    }
}

} // namespace net
} // namespace ravlet
} // namespace vx
