/*
 * Answers questions about dissected packets by searching their layers, and turns packets into
 * endpoints, socket payloads or log text. Most functions look up a layer by kind, check that it
 * was found, and only then cast it or use its index. Matching an ICMP error and decoding one both
 * dissect the bytes behind the ICMP layer as a second packet. The host name functions stand apart:
 * they return literals unchanged and look up other names.
 */
#include "net/PacketAccess.h"

#include "asio/Endpoint.h"
#include "net/Layer.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "net/packet/HostLookup.h"
#include "utils/PacketUtils.h"
#include "utils/Utils.h"

#include <log4cxx/spi/location/locationinfo.h>

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace vx {
namespace ravlet {
namespace net {

using namespace packet;

namespace {

// Null gives false, so callers can pass the result of a layer search directly. The static_casts to
// the IPv4 and IPv6 classes below rely on these two tests.
bool isIpv4(const Layer* layer) { return layer && layer->getProtocolId() == protocol::IPV4; }
bool isIpv6(const Layer* layer) { return layer && layer->getProtocolId() == protocol::IPV6; }

// The first raw layer behind the layer at `index`, or null.
const RawLayer* rawAfter(const Packet& packet, long index) {
    // An index of -1 would wrap to 0 after the + 1, and the search would start at the first layer
    // of the packet.
    if (index < 0)
        return nullptr;
    return static_cast<const RawLayer*>(packet.findLayer(protocol::RAW, size_t(index) + 1));
}

double wallClockMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec) / 1000.0;
}

std::string timedLookup(const std::string& host, float* elapsedMs, bool ipv6) {
    if (elapsedMs)
        *elapsedMs = 0;
    // Only a literal of the requested family is returned as it is; one of the other family goes on
    // to the lookup.
    if (ipv6 ? isIpv6Address(host) : isIpv4Address(host))
        return host;
    double start = wallClockMs();
    std::string address = ipv6 ? lookupIpv6Address(host) : lookupIpv4Address(host);
    // The subtraction is done in double and only the difference becomes a float. Near 1.7e12 ms,
    // neighbouring floats lie about 131 seconds apart. The time is also reported when the lookup
    // finds nothing.
    if (elapsedMs)
        *elapsedMs = float(wallClockMs() - start);
    return address;
}

} // namespace

int getIpDscp(const IpLayer* ip) {
    // Probes carry the DSCP in the upper six bits of the IPv6 traffic class
    // as of the IPv4 TOS byte, so both read the same way.
    if (isIpv4(ip))
        return static_cast<const Ipv4Layer*>(ip)->getDscp();
    // The shift drops the two low bits, which are not part of the DSCP: a traffic class of 184
    // gives 46.
    if (isIpv6(ip))
        return static_cast<const Ipv6Layer*>(ip)->getTrafficClass() >> 2;
    return 0;
}

uint8_t getIpTtl(const IpLayer* ip) {
    if (isIpv4(ip))
        return static_cast<const Ipv4Layer*>(ip)->getTtl();
    if (isIpv6(ip))
        return static_cast<const Ipv6Layer*>(ip)->getHopLimit();
    return 0;
}

std::string getPacketSourceIp(const Packet& packet) {
    const IpLayer* ip = packet.getIpLayer();
    return ip ? ip->getSourceIp() : std::string();
}

uint16_t getPacketSourcePort(const Packet& packet) {
    if (const auto* tcp = packet.getLayer<TcpLayer>())
        return tcp->getSourcePort();
    if (const auto* udp = packet.getLayer<UdpLayer>())
        return udp->getSourcePort();
    return 0;
}

int getIpTotalLength(const Packet& packet) {
    // The IPv4 total length already counts its own header, while the IPv6 payload length leaves
    // out the fixed 40 bytes: a payload length of 60 gives 100. If a packet holds both kinds, the
    // IPv4 layer decides, wherever it stands.
    if (const auto* ip = packet.getLayer<Ipv4Layer>())
        return ip->getTotalLength();
    if (const auto* ip = packet.getLayer<Ipv6Layer>())
        return ip->getPayloadLength() + int(Ipv6Layer::HEADER_SIZE);
    throw std::runtime_error("Packet contains no IPv4/6 layer");
}

bool getPacketDestinationMac(const Packet& packet, MacBytes& mac) {
    // The frame header can only be the first layer, so nothing further in is searched.
    const Layer* first = packet.getLayer(0);
    if (!first || first->getProtocolId() != protocol::ETHERNET)
        return false;
    mac = static_cast<const EthernetLayer*>(first)->getDestinationMac();
    return true;
}

bool getPacketSourceMac(const Packet& packet, MacBytes& mac) {
    const Layer* first = packet.getLayer(0);
    if (!first)
        return false;
    switch (first->getProtocolId()) {
    case protocol::ETHERNET:
        mac = static_cast<const EthernetLayer*>(first)->getSourceMac();
        return true;
    case protocol::SLL: {
        auto sll = static_cast<const SllLayer*>(first);
        // A cooked header states the length of its address. Any length but 6 is refused before
        // `mac` is written, since the copy takes exactly 6 bytes.
        if (sll->getAddressLength() != 6)
            return false;
        std::copy_n(sll->getAddress().begin(), 6, mac.begin());
        return true;
    }
    case protocol::SLL2: {
        auto sll = static_cast<const Sll2Layer*>(first);
        if (sll->getAddressLength() != 6)
            return false;
        std::copy_n(sll->getAddress().begin(), 6, mac.begin());
        return true;
    }
    default:
        return false;
    }
}

bool getPacketDestinationMac(const Packet& packet, MacAddress& mac) {
    // The bytes go into a local first, so the caller's `mac` is assigned only after success.
    MacBytes bytes;
    if (!getPacketDestinationMac(packet, bytes))
        return false;
    mac = MacAddress(bytes.data());
    return true;
}

bool getPacketSourceMac(const Packet& packet, MacAddress& mac) {
    MacBytes bytes;
    if (!getPacketSourceMac(packet, bytes))
        return false;
    mac = MacAddress(bytes.data());
    return true;
}

long getLayerOffset(const Packet& packet, uint16_t protocol) {
    long index = packet.findLayerIndex(protocol);
    // The negative "not found" index must be caught before the cast to size_t, which would turn it
    // into a huge layer number.
    return index < 0 ? -1 : long(packet.getOffset(size_t(index)));
}

long getIpLayerOffset(const Packet& packet) {
    const IpLayer* ip = packet.getIpLayer();
    return ip ? long(packet.getOffset(size_t(packet.getLayerIndex(ip)))) : -1;
}

long getIcmpLayerOffset(const Packet& packet) {
    const IcmpLayer* icmp = packet.getIcmpLayer();
    return icmp ? long(packet.getOffset(size_t(packet.getLayerIndex(icmp)))) : -1;
}

bool getMssOption(const Packet& packet, uint16_t& mss) {
    const auto* option = packet.getLayer<TcpOptionMss>();
    if (!option)
        return false;
    mss = option->getMss();
    return true;
}

bool getWindowScaleOption(const Packet& packet, int& shift) {
    // A well-formed option has its own layer; one with an odd length field is
    // a generic option of kind 3 whose first data byte is still the shift.
    long scale = packet.findLayerIndex(protocol::TCP_OPTION_WINDOW_SCALE);
    long generic = -1;
    // Walks the generic options in packet order and stops at the first of kind 3 that has data.
    // One without data holds no shift count and is passed over.
    for (long i = packet.findLayerIndex(protocol::TCP_OPTION); i >= 0;
         i = packet.findLayerIndex(protocol::TCP_OPTION, size_t(i) + 1)) {
        auto option = static_cast<const TcpOption*>(packet.getLayer(size_t(i)));
        if (option->getKind() == TcpOptionLayer::WINDOW_SCALE && !option->getData().empty()) {
            generic = i;
            break;
        }
    }
    // The option that comes first in the packet wins: with a well-formed one at layer 5 and a
    // generic one at layer 4, the generic one is used.
    if (scale >= 0 && (generic < 0 || scale < generic)) {
        shift = static_cast<const TcpOptionWindowScale*>(packet.getLayer(size_t(scale)))->getShift();
        return true;
    }
    if (generic >= 0) {
        // Element 0 exists because the loop above accepted only options with data.
        shift = static_cast<const TcpOption*>(packet.getLayer(size_t(generic)))->getData()[0];
        return true;
    }
    return false;
}

bool isIcmpError(const IcmpLayer* icmp) {
    if (!icmp)
        return false;
    // ICMP and ICMPv6 number their types differently, so the version selects the constants. The
    // test works by exclusion: an echo request also gives true.
    if (icmp->getVersion() == 4)
        return icmp->getType() != Icmpv4Layer::ECHO_REPLY && icmp->getType() != Icmpv4Layer::REDIRECT;
    return icmp->getType() != Icmpv6Layer::ECHO_REPLY && icmp->getType() != Icmpv6Layer::REDIRECT;
}

bool isReverseOf(const Packet& a, const Packet& b) {
    const IpLayer* ipA = a.getIpLayer();
    const IpLayer* ipB = b.getIpLayer();
    const auto* tcpA = a.getLayer<TcpLayer>();
    const auto* tcpB = b.getLayer<TcpLayer>();
    if (!ipA || !ipB || !tcpA || !tcpB)
        return false;
    // Addresses are compared as text, so both packets must write them in the same form. Sequence
    // numbers play no part: any segment of the opposite direction matches, not just the answer to
    // one particular segment.
    return ipA->getSourceIp() == ipB->getDestinationIp() && ipA->getDestinationIp() == ipB->getSourceIp() &&
           tcpA->getSourcePort() == tcpB->getDestinationPort() && tcpA->getDestinationPort() == tcpB->getSourcePort();
}

// Scopes are dropped on both sides, so fe80::1%eth0 matches fe80::1 and also fe80::1%eth1.
bool sameAddress(const std::string& a, const std::string& b) { return a == b || stripScope(a) == stripScope(b); }

// An ICMP error quotes the probe when the quoted datagram goes to the probe's
// destination and the bytes behind the quoted IP header agree with the
// probe's: the first 8 for TCP (ports and sequence number, all a router must
// quote), type, code and everything after the checksum for an echo probe,
// and up to the first 128 bytes of the datagram otherwise. A TCP or UDP probe
// whose quoted bytes were changed on the way still matches on the same IP
// identification and ports.
bool icmpQuoteMatches(const Packet& sent, const Packet& icmpError) {
    const IcmpLayer* icmp = icmpError.getIcmpLayer();
    // The raw layer must be the one behind the ICMP header, as it holds the quoted datagram.
    const RawLayer* raw = icmp ? rawAfter(icmpError, icmpError.getLayerIndex(icmp)) : nullptr;
    const IpLayer* sentIp = sent.getIpLayer();
    if (!raw || !sentIp)
        return false;
    const std::vector<uint8_t>& quoteBytes = raw->getPayload();
    PacketPtr quote = dissectIp(quoteBytes.data(), quoteBytes.size());
    const IpLayer* quoteIp = quote->getIpLayer();
    if (!quoteIp || quoteIp->getDestinationIp() != sentIp->getDestinationIp())
        return false;

    // The quoted IP header is taken to be as long as the sent one.
    const size_t h = sentIp->getSize();
    const std::vector<uint8_t> sentBytes = sent.getBytes();
    // The sent packet may begin with a link header, the quote begins at its IP header. With
    // Ethernet and a 20-byte IP header the sent transport bytes start at 14 + 20 = 34, the quoted
    // ones at 20.
    const size_t sentUpper = sent.getOffset(size_t(sent.getLayerIndex(sentIp))) + h;
    // Both differences are unsigned, so a buffer shorter than its header has to become 0 here
    // instead of wrapping to a huge length.
    const size_t quotedAvailable = quoteBytes.size() > h ? quoteBytes.size() - h : 0;
    const size_t sentAvailable = sentBytes.size() > sentUpper ? sentBytes.size() - sentUpper : 0;
    size_t n = std::min(quotedAvailable, sentAvailable);
    // The comparisons below read fixed positions within the first 8 bytes and depend on this
    // minimum.
    if (n < 8)
        return false;
    const uint8_t* q = quoteBytes.data() + h;
    const uint8_t* s = sentBytes.data() + sentUpper;
    const bool tcp = sent.getLayer<TcpLayer>() != nullptr;
    if (tcp)
        n = 8;
    // Bytes 2 and 3 are the ICMP checksum and are skipped. As n is at least 8, the identifier and
    // sequence number of an echo probe are always compared.
    if (quote->getIcmpLayer())
        return q[0] == s[0] && q[1] == s[1] && std::equal(q + 4, q + n, s + 4);
    const size_t quoteHeader = quoteIp->getSize();
    // The limit of 128 counts the quoted IP header: 20 bytes of header leave at most 108 to
    // compare, 40 leave 88. The condition keeps the unsigned subtraction from wrapping.
    if (quoteHeader <= 127)
        n = std::min(n, 128 - quoteHeader);
    if (std::equal(q, q + n, s))
        return true;
    const bool udp = sent.getLayer<UdpLayer>() != nullptr;
    // The first 4 bytes of TCP and UDP are the two ports. For IPv6 the identification compared
    // here is the flow label.
    return (tcp || udp) && getIpId(sentIp) == getIpId(quoteIp) && std::equal(q, q + 4, s);
}

std::string getPayloadDestinationAddress(const Packet& packet) {
    const IpLayer* ip = packet.getIpLayer();
    if (!ip)
        return std::string();
    // A version-2 one-way TCP header (first byte 4) is 39 bytes long, so its
    // address block starts later than that of version 1, which
    // payloadAddress reads.
    const RawLayer* raw = packet.getLayer<RawLayer>();
    // The TCP condition matters because a UDP payload may also begin with a byte of 4 without
    // carrying this header.
    if (raw && packet.getLayer<TcpLayer>() && !raw->getPayload().empty() && raw->getPayload()[0] == 4) {
        const std::string result = ip->getDestinationIp();
        // 55 is the 39-byte header plus the 16-byte address block. The whole block must be present
        // even for IPv4, which uses only its first 4 bytes.
        if (raw->getPayload().size() < 55)
            return result;
        const size_t addressLength = result.find(':') != std::string::npos ? 16 : 4;
        return utils::addressInPayload(raw->getPayload(), 39, addressLength, result);
    }
    return utils::payloadAddress(packet, *ip);
}

std::shared_ptr<const std::vector<uint8_t>> getSocketPayload(const Packet& packet, bool ipv4,
                                                             asio::Endpoint& destination) {
    const IpLayer* ip = packet.getIpLayer();
    const auto* tcp = packet.getLayer<TcpLayer>();
    const auto* udp = packet.getLayer<UdpLayer>();
    // TCP is accepted without an IP layer and then gets an empty address; UDP is not.
    if (!tcp && !(udp && ip))
        return nullptr;
    const auto* raw = packet.getLayer<RawLayer>();
    destination = asio::Endpoint(ip ? ip->getDestinationIp() : std::string(),
                                 tcp ? tcp->getDestinationPort() : udp->getDestinationPort(),
                                 ipv4 ? asio::IPV4 : asio::IPV6, int(tcp ? Layer4Protocol::TCP : Layer4Protocol::UDP));
    // The payload is copied, so the result may outlive the packet. A packet without payload, such
    // as a bare SYN, gives an empty vector, which callers must tell apart from null.
    return raw ? std::make_shared<const std::vector<uint8_t>>(raw->getPayload())
               : std::make_shared<const std::vector<uint8_t>>();
}

bool fillEndpoints(const Packet& packet, asio::Endpoint& source, asio::Endpoint& destination) {
    const IpLayer* ip = packet.getIpLayer();
    if (!ip)
        return false;
    Layer4Protocol protocol;
    uint16_t sourcePort = 0, destinationPort = 0;
    if (const auto* tcp = packet.getLayer<TcpLayer>()) {
        protocol = Layer4Protocol::TCP;
        sourcePort = tcp->getSourcePort();
        destinationPort = tcp->getDestinationPort();
    } else if (const auto* udp = packet.getLayer<UdpLayer>()) {
        protocol = Layer4Protocol::UDP;
        sourcePort = udp->getSourcePort();
        destinationPort = udp->getDestinationPort();
    } else if (packet.getIcmpLayer()) {
        // ICMP has no ports, so both stay 0.
        protocol = Layer4Protocol::ICMP;
    } else {
        return false;
    }
    // Reached only once every check has passed, which is why a false return leaves both endpoints
    // untouched.
    const int version = ip->getVersion() == 6 ? asio::IPV6 : asio::IPV4;
    source = asio::Endpoint(ip->getSourceIp(), sourcePort, version, int(protocol));
    destination = asio::Endpoint(ip->getDestinationIp(), destinationPort, version, int(protocol));
    return true;
}

std::string resolveHost(const std::string& host) {
    if (isIpv4Address(host) || isIpv6Address(host))
        return host;
    // IPv4 is preferred: a host with both kinds of address gives its IPv4 one, and IPv6 is looked
    // up only when that result is empty.
    std::string address = lookupIpv4Address(host);
    if (address.empty())
        address = lookupIpv6Address(host);
    return address;
}

std::string resolveIpv4Host(const std::string& host, float* elapsedMs) { return timedLookup(host, elapsedMs, false); }

std::string resolveIpv6Host(const std::string& host, float* elapsedMs) { return timedLookup(host, elapsedMs, true); }

std::ostream& decodePacket(std::ostream& os, const Packet& packet) {
    const RawLayer* raw = dumpLayers(os, packet);
    if (!raw)
        return os;
    const IcmpLayer* icmp = packet.getIcmpLayer();
    const bool echoRequest =
        icmp && icmp->getType() == (icmp->getVersion() == 4 ? Icmpv4Layer::ECHO_REQUEST : Icmpv6Layer::ECHO_REQUEST);
    // For ICMP other than an echo request, the payload is dissected as a datagram and decoded by a
    // recursive call. The recursion ends because each nested quote lies behind further headers and
    // is shorter.
    if (icmp && !echoRequest) {
        const IpLayer* ip = packet.getIpLayer();
        PacketPtr quoted = dissectIp(raw->getPayload().data(), raw->getSize(), ip ? ip->getVersion() : 0);
        return decodePacket(os, *quoted);
    }
    if (packet.getLayer<UdpLayer>()) {
        // The header constructors reject a foreign payload by throwing, so an exception here means
        // "try the next format". RTP is tried before SIP.
        try {
            RtpHeader(*raw).print(os);
            return os;
        } catch (const std::exception&) {
        }
        try {
            SipHeader(*raw, "", 0, Layer4Protocol::UDP).print(os);
            return os;
        } catch (const std::exception&) {
        }
        return os << "Could not parse raw layer" << '\n';
    }
    if (packet.getLayer<TcpLayer>()) {
        try {
            SipHeader(*raw, "", 0, Layer4Protocol::TCP).print(os);
            return os;
        } catch (const std::exception&) {
        }
        return os << "Could not parse raw layer" << '\n';
    }
    // Echo requests and packets without TCP or UDP end with the layer dump alone.
    return os;
}

void logPacket(const log4cxx::LoggerPtr& logger, const Packet& packet, const log4cxx::LevelPtr& level) {
    // Tested before the text is built, so a disabled level costs no decoding. forcedLog does not
    // check the level again, which makes this the only filter.
    if (!logger || !logger->isEnabledFor(level))
        return;
    std::ostringstream text;
    decodePacket(text, packet);
    logger->forcedLog(level, text.str(), log4cxx::spi::LocationInfo::getLocationUnavailable());
}

void logPacket(const log4cxx::LoggerPtr& logger, const PacketPtr& packet, const log4cxx::LevelPtr& level) {
    // A null packet is skipped without a log entry.
    if (packet)
        logPacket(logger, *packet, level);
}

} // namespace net
} // namespace ravlet
} // namespace vx
