/*
 * Tells new packets from repeated ones by reducing each to a digest of its addresses, network
 * protocol, IP id and transport header fields. addPacket has digestOf build the digest, retries
 * behind IPv6 extension headers when no transport layer is found, and inserts the result into
 * digests_. The digest's header is a variant whose alternative must match its kind, because the
 * ordering reads it by kind. A packet that cannot be digested counts as new and is logged when a
 * logger is given.
 */
#include "utils/ReceivedPackets.h"

#include "utils/Logging.h"

#include <log4cxx/level.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

namespace vx {
namespace ravlet {
namespace utils {

namespace {

using net::packet::IcmpLayer;
using net::packet::Packet;
using net::packet::RawLayer;
using net::packet::TcpLayer;
using net::packet::TcpOptionSack;
using net::packet::UdpLayer;
using Digest = ReceivedPackets::PacketDigest;

// Payload bytes that follow the TCP header and its options.
int32_t tcpPayloadLength(const Packet& packet, const TcpLayer* tcp) {
    int64_t bytes = 0;
    const auto& layers = packet.getLayers();
    // The parser keeps TCP options as layers of their own, so they are stepped over first. For IP,
    // TCP, two options and a raw layer of 100 bytes, i starts at 2, stops at 4, and the result is
    // 100.
    size_t i = size_t(packet.getLayerIndex(tcp)) + 1;
    while (i < layers.size() && net::packet::isTcpOption(layers[i]->getProtocolId()))
        ++i;
    // Stops at the first layer that is not raw, so only the contiguous run behind the options
    // counts.
    for (; i < layers.size() && layers[i]->getProtocolId() == net::packet::protocol::RAW; ++i)
        bytes += int64_t(layers[i]->getSize());
    return static_cast<int32_t>(bytes);
}

Digest::tcp_header_t tcpHeaderOf(const Packet& packet, const TcpLayer* tcp) {
    Digest::tcp_header_t header;
    header.checksum = tcp->getChecksum();
    header.sourcePort = tcp->getSourcePort();
    header.destinationPort = tcp->getDestinationPort();
    header.sequence = tcp->getSequenceNumber();
    header.acknowledgement = tcp->getAcknowledgementNumber();
    header.flags = tcp->getFlags();
    header.payloadLength = tcpPayloadLength(packet, tcp);
    // The SACK option enters the digest too, so two acknowledgements that differ only there remain
    // distinct.
    header.sackSpace = TcpSequenceSpace::sackOptionSpace(packet.getLayer<TcpOptionSack>());
    return header;
}

Digest::icmp_header_t icmpHeaderOf(const IcmpLayer* icmp) {
    Digest::icmp_header_t header;
    header.checksum = icmp->getChecksum();
    header.type = icmp->getType();
    header.code = icmp->getCode();
    header.identifier = icmp->getIdentifier();
    header.sequenceNumber = icmp->getSequenceNumber();
    return header;
}

// The payload of a datagram is the raw layers behind its UDP header. One
// layer (the usual case) is hashed where it lies; several are joined first.
Digest::udp_header_t udpHeaderOf(const Packet& packet, const UdpLayer* udp) {
    Digest::udp_header_t header;
    header.sourcePort = udp->getSourcePort();
    header.destinationPort = udp->getDestinationPort();
    header.checksum = udp->getChecksum();
    const auto& layers = packet.getLayers();
    size_t first = size_t(packet.getLayerIndex(udp)) + 1;
    size_t end = first;
    // Afterwards [first, end) is the run of raw layers directly behind the UDP header; it is empty
    // for a datagram without payload.
    while (end < layers.size() && layers[end]->getProtocolId() == net::packet::protocol::RAW)
        ++end;
    std::string_view bytes;
    // Declared outside the branch because bytes may point into it until the hash is taken.
    std::string joined;
    if (end - first == 1) {
        const auto& payload = static_cast<const RawLayer*>(layers[first])->getPayload();
        bytes = std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
    } else {
        // Also covers an empty run: nothing is appended and the payload length is 0.
        for (size_t i = first; i < end; ++i) {
            const auto& payload = static_cast<const RawLayer*>(layers[i])->getPayload();
            joined.append(payload.begin(), payload.end());
        }
        bytes = joined;
    }
    header.payloadLength = static_cast<int32_t>(bytes.size());
    // The digest keeps length and hash in place of the payload, so its size does not grow with the
    // datagram. std::hash is only stable within one run of the program, so the value must not be
    // stored or compared across processes.
    header.payloadHash = std::hash<std::string_view>()(bytes);
    return header;
}

// Sequence space is compared last and on its own, through its own operator<, once all the plain
// fields are equal. A field added to the header must be added here as well, or packets differing
// only in it are taken for duplicates.
bool headerLess(const Digest::tcp_header_t& a, const Digest::tcp_header_t& b) {
    auto fields = [](const Digest::tcp_header_t& h) {
        return std::tie(h.checksum, h.sourcePort, h.destinationPort, h.sequence, h.acknowledgement, h.flags,
                        h.payloadLength);
    };
    if (fields(a) != fields(b))
        return fields(a) < fields(b);
    return a.sackSpace < b.sackSpace;
}

bool headerLess(const Digest::icmp_header_t& a, const Digest::icmp_header_t& b) {
    return std::tie(a.checksum, a.type, a.code, a.sequenceNumber, a.identifier) <
           std::tie(b.checksum, b.type, b.code, b.sequenceNumber, b.identifier);
}

bool headerLess(const Digest::udp_header_t& a, const Digest::udp_header_t& b) {
    return std::tie(a.checksum, a.sourcePort, a.destinationPort, a.payloadLength, a.payloadHash) <
           std::tie(b.checksum, b.sourcePort, b.destinationPort, b.payloadLength, b.payloadHash);
}

// The packet dump after the WARN line. Only a packet without a TCP, ICMP or
// UDP layer gets here (digesting one that has them cannot fail), so there is
// no payload to decode: the layers are all the dump has to show.
void logDump(const log4cxx::LoggerPtr& logger, const Packet& packet) {
    // Tested up front so that the dump is not built for nothing; forcedLog below then skips the
    // level check.
    if (!logger || !logger->isEnabledFor(log4cxx::Level::getWarn()))
        return;
    std::ostringstream text;
    net::packet::dumpLayers(text, packet);
    logger->forcedLog(log4cxx::Level::getWarn(), text.str(), log4cxx::spi::LocationInfo::getLocationUnavailable());
}

} // namespace

// Orders by kind, addresses, network protocol and IP id before the transport header. Two digests
// are equivalent when neither is less than the other, which requires every compared field to
// match.
bool ReceivedPackets::PacketDigest::operator<(const PacketDigest& other) const {
    if (std::tie(kind, source, destination, network, ipId) !=
        std::tie(other.kind, other.source, other.destination, other.network, other.ipId))
        return std::tie(kind, source, destination, network, ipId) <
               std::tie(other.kind, other.source, other.destination, other.network, other.ipId);
    // Equal kinds: both headers hold the same alternative.
    switch (kind) {
    case TCP:
        return headerLess(std::get<tcp_header_t>(header), std::get<tcp_header_t>(other.header));
    case ICMP:
        return headerLess(std::get<icmp_header_t>(header), std::get<icmp_header_t>(other.header));
    case UDP:
        return headerLess(std::get<udp_header_t>(header), std::get<udp_header_t>(other.header));
    default:
        return false;
    }
}

// Returns false only when an equal digest is already in the set. A null packet, one without an IP
// layer and one that cannot be digested all return true, so they are never dropped as duplicates,
// and nothing is remembered about them.
bool ReceivedPackets::addPacket(PacketPtr packet, const logger_t* logger) {
    if (!packet || !packet->getIpLayer())
        return true;
    try {
        PacketDigestPtr digest = digestOf(*packet);
        if (!digest) {
            // The transport header may sit behind IPv6 extension headers.
            PacketPtr rebuilt = net::packet::skipIpv6ExtensionHeaders(packet);
            // The rebuilt packet serves only to compute the digest; it needs an IP layer because
            // digestOf reads that without a check.
            digest = rebuilt && rebuilt->getIpLayer() ? digestOf(*rebuilt) : nullptr;
            // Thrown to reach the handler below, which logs this case like any other runtime error
            // raised while digesting.
            if (!digest)
                throw std::runtime_error("no transport header to digest");
        }
        return digests_.insert(std::move(digest)).second;
    } catch (const std::runtime_error& e) {
        if (logger) {
            LOG4CXX_WARN(logger->logger, logger->prefix << e.what());
            // Dumps the packet as received, not the rebuilt one.
            logDump(logger->logger, *packet);
        }
        return true;
    }
}

// The caller must have checked that the packet has an IP layer. Null means that no TCP, ICMP or
// UDP layer was found, which addPacket takes as the cue to look behind extension headers.
ReceivedPackets::PacketDigestPtr ReceivedPackets::digestOf(const Packet& packet) {
    const auto* ip = packet.getIpLayer();
    const auto* tcp = packet.getLayer<TcpLayer>();
    const auto* icmp = packet.getIcmpLayer();
    const auto* udp = packet.getLayer<UdpLayer>();
    if (!tcp && !icmp && !udp)
        return nullptr;

    auto digest = std::make_shared<PacketDigest>();
    digest->source = ip->getSourceIp();
    digest->destination = ip->getDestinationIp();
    digest->network = ip->getProtocolId();
    digest->ipId = net::packet::getIpId(ip);
    // Kind and header are set together in each branch: operator< calls std::get by kind, which
    // throws if the variant holds another alternative. TCP is tried before ICMP and ICMP before
    // UDP, so a packet with several such layers is digested by the first match in that order.
    if (tcp) {
        digest->kind = PacketDigest::TCP;
        digest->header = tcpHeaderOf(packet, tcp);
    } else if (icmp) {
        digest->kind = PacketDigest::ICMP;
        digest->header = icmpHeaderOf(icmp);
    } else {
        digest->kind = PacketDigest::UDP;
        digest->header = udpHeaderOf(packet, udp);
    }
    return digest;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
