// Frame dissection on arbitrary bytes: the first byte picks the link type,
// the rest is the captured frame. Dissection must not crash, must not read
// outside the frame, and must keep at most the bytes it was given; printing,
// copying, crafting and decoding an ICMP quote must cope with what it made.
//
// The frame is then read as the reply tasks match their probes against, on a
// plain and on a SIP connection: a first fragment of either family becomes
// the answer it starts (behind an IPv6 Fragment header too, a SIP answer cut
// to its whole header lines). What comes back is matched as the ping and
// path-trace tasks match it against an echo, a SYN and a SIP probe of the
// frame's family: ICMP identifiers and quotes, TCP ports and numbers, UDP
// ports and the SIP answer, then printed, copied and crafted. Only a first
// fragment may come back changed, the captured packet never is, and a changed
// one keeps its addresses and has a transport header.

#include "SipProbe.h"

#include "net/FragmentedReply.h"
#include "net/PacketAccess.h"
#include "net/SipHeader.h"
#include "net/packet/Packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace vx::ravlet::net::packet;
namespace net = vx::ravlet::net;

namespace {

using vx::fuzz::SIP_PROBE;

// The probes a task of one family sends from 198.18.0.1 (2001:db8::1) to
// 198.18.0.2 (2001:db8::2): an echo request, a SYN and the SIP probe.
struct Probes {
    Packet echo, syn, sip;

    explicit Probes(bool ipv6) {
        echo = header(ipv6);
        if (ipv6) {
            Icmpv6Layer icmp;
            icmp.setType(Icmpv6Layer::ECHO_REQUEST);
            icmp.setIdentifier(0x1234);
            icmp.setSequenceNumber(7);
            echo.push(icmp);
        } else {
            Icmpv4Layer icmp;
            icmp.setType(Icmpv4Layer::ECHO_REQUEST);
            icmp.setIdentifier(0x1234);
            icmp.setSequenceNumber(7);
            echo.push(icmp);
        }
        echo.push(RawLayer(std::vector<uint8_t>(64, 0x5a)));
        echo.craft();

        syn = header(ipv6);
        TcpLayer tcp;
        tcp.setSourcePort(40000);
        tcp.setDestinationPort(80);
        tcp.setSequenceNumber(1000);
        tcp.setFlags(TcpLayer::SYN);
        syn.push(tcp);
        syn.craft();

        sip = header(ipv6);
        UdpLayer udp;
        udp.setSourcePort(5060);
        udp.setDestinationPort(5060);
        sip.push(udp);
        sip.push(RawLayer(std::vector<uint8_t>(SIP_PROBE, SIP_PROBE + sizeof SIP_PROBE - 1)));
        sip.craft();
    }

    static Packet header(bool ipv6) {
        Packet packet;
        if (ipv6) {
            Ipv6Layer ip;
            ip.setSourceIp("2001:db8::1");
            ip.setDestinationIp("2001:db8::2");
            packet.push(ip);
        } else {
            Ipv4Layer ip;
            ip.setSourceIp("198.18.0.1");
            ip.setDestinationIp("198.18.0.2");
            ip.setIdentification(0x4711);
            packet.push(ip);
        }
        return packet;
    }
};

// What the ping and path-trace tasks read of a reply to `probes` to match
// it; the figures go to `sink` so that nothing is left out.
void matchReply(const Probes& probes, const Packet& reply, net::Layer5Protocol layer5, std::ostream& sink) {
    if (const IcmpLayer* icmp = reply.getIcmpLayer()) {
        const IcmpLayer* probe = probes.echo.getIcmpLayer();
        const bool echoReply = icmp->getVersion() == 4 ? icmp->getType() == Icmpv4Layer::ECHO_REPLY
                                                       : icmp->getType() == Icmpv6Layer::ECHO_REPLY;
        sink << (echoReply && icmp->getIdentifier() == probe->getIdentifier() &&
                 icmp->getSequenceNumber() == probe->getSequenceNumber());
        if (net::isIcmpError(icmp)) {
            sink << net::icmpQuoteMatches(probes.echo, reply) << net::icmpQuoteMatches(probes.syn, reply)
                 << net::icmpQuoteMatches(probes.sip, reply);
        }
    }
    if (const auto* tcp = reply.getLayer<TcpLayer>()) {
        const auto* probe = probes.syn.getLayer<TcpLayer>();
        if (net::isReverseOf(probes.syn, reply)) {
            sink << (tcp->getAcknowledgementNumber() == probe->getSequenceNumber() + 1 &&
                     (tcp->getFlags() == (TcpLayer::SYN | TcpLayer::ACK) || tcp->hasFlags(TcpLayer::RST)));
        }
        uint16_t mss = 0;
        sink << net::getMssOption(reply, mss) << mss;
    }
    if (const auto* udp = reply.getLayer<UdpLayer>()) {
        const auto* probe = probes.sip.getLayer<UdpLayer>();
        const Layer* data = reply.findLayer(protocol::RAW, size_t(reply.getLayerIndex(udp)) + 1);
        if (udp->getSourcePort() == probe->getDestinationPort() &&
            udp->getDestinationPort() == probe->getSourcePort() && data != nullptr &&
            layer5 == net::Layer5Protocol::SIP) {
            const auto& payload = *static_cast<const RawLayer*>(data);
            try {
                static const net::SipHeader sent(*probes.sip.getLayer<RawLayer>(), "", 0, net::Layer4Protocol::UDP);
                sink << sent.matchesResponse(payload);
            } catch (const net::SipHeader::Exception&) {
            }
            sink << net::SipHeader::parseStatusCode(payload);
        }
    }
    sink << int(net::getIpTtl(reply.getIpLayer())) << reply.getSize();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int linkTypes[] = {linktype::ETHERNET,
                                    linktype::LINUX_SLL,
                                    linktype::LINUX_SLL2,
                                    linktype::RAW,
                                    linktype::IPV4,
                                    linktype::IPV6,
                                    0};
    if (size == 0)
        return 0;
    const int linkType = linkTypes[data[0] % (sizeof linkTypes / sizeof linkTypes[0])];
    const uint8_t* frame = data + 1;
    const size_t length = size - 1;

    PacketPtr packet = dissectFrame(frame, length, linkType);
    std::vector<uint8_t> bytes = packet->getBytes();
    if (bytes.size() > length || (!bytes.empty() && std::memcmp(bytes.data(), frame, bytes.size()) != 0))
        std::abort(); // dissection invented or reordered bytes

    std::ostringstream text;
    packet->print(text);

    if (const IcmpLayer* icmp = packet->getIcmpLayer()) {
        long index = packet->getLayerIndex(icmp);
        if (const Layer* quote = packet->findLayer(protocol::RAW, size_t(index) + 1)) {
            const auto& payload = static_cast<const RawLayer*>(quote)->getPayload();
            PacketPtr quoted = dissectIp(payload.data(), payload.size(), icmp->getVersion());
            quoted->print(text);
        }
    }

    Packet copy(*packet);
    copy.craft();

    static const Probes probes4(false), probes6(true);
    const IpLayer* ip = packet->getIpLayer();
    const Probes& probes = ip != nullptr && ip->getVersion() == 6 ? probes6 : probes4;
    const bool first = net::isFirstFragment(*packet);
    for (const auto layer5 : {net::Layer5Protocol::NONE, net::Layer5Protocol::SIP}) {
        const PacketPtr reply = net::replyForMatching(packet, layer5);
        if (reply == nullptr)
            __builtin_trap();
        if (reply != packet) {
            if (!first)
                __builtin_trap(); // only a first fragment is read anew
            if (reply->getLayer<TcpLayer>() == nullptr && reply->getLayer<UdpLayer>() == nullptr &&
                reply->getIcmpLayer() == nullptr)
                __builtin_trap(); // read anew, yet no transport header
            if (net::getPacketSourceIp(*reply) != net::getPacketSourceIp(*packet) ||
                reply->getIpLayer()->getDestinationIp() != ip->getDestinationIp())
                __builtin_trap(); // the answer came from elsewhere
            reply->print(text);
            Packet again(*reply);
            again.craft();
        }
        if (packet->getBytes() != bytes)
            __builtin_trap(); // the captured packet changed
        // The packet as captured is matched once, with the SIP reading's
        // checks, which hold the plain one's.
        if (layer5 != net::Layer5Protocol::NONE || reply != packet)
            matchReply(probes, *reply, layer5, text);
    }
    return 0;
}
