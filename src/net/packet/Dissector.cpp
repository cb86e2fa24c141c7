// Dissection of captured bytes into layers. Nothing here throws on what the
// network sent: every parser checks that its header is there whole, and what
// does not fit (or is not understood) becomes a raw layer.

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/Packet.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

namespace {

// RFC 4884 section 5: extensions behind a non-compliant ICMP message sit
// after the first 128 bytes of the quote.
constexpr size_t LEGACY_QUOTE_SIZE = 128;

class Dissector {
public:
    explicit Dissector(Packet& packet) : packet_(packet) {}

    void frame(ByteReader& in, int linkType) {
        switch (linkType) {
        case linktype::ETHERNET:
            if (const EthernetLayer* eth = header<EthernetLayer>(in))
                etherPayload(eth->getType(), in);
            return;
        case linktype::LINUX_SLL:
            if (const SllLayer* sll = header<SllLayer>(in))
                etherPayload(sll->getProtocol(), in);
            return;
        case linktype::LINUX_SLL2:
            if (const Sll2Layer* sll = header<Sll2Layer>(in))
                etherPayload(sll->getProtocol(), in);
            return;
        case linktype::RAW:
        case linktype::RAW_OPENBSD:
        case linktype::RAW_FILE:
            ip(in, 0);
            return;
        case linktype::IPV4:
            ip(in, 4);
            return;
        case linktype::IPV6:
            ip(in, 6);
            return;
        default:
            raw(in);
            return;
        }
    }

    void ip(ByteReader& in, int version) {
        if (version == 0 && in.remaining() > 0)
            version = in.current()[0] >> 4;
        if (version == 4)
            ipv4(in);
        else if (version == 6)
            ipv6(in);
        else
            raw(in);
    }

private:
    // Parses a fixed-size header into a new layer of the packet; when it is
    // not there whole, the rest becomes raw instead and the packet counts as
    // truncated. Null then.
    template <class L> L* header(ByteReader& in) {
        L& layer = packet_.emplace<L>();
        if (!layer.parse(in)) {
            packet_.popLayers(1);
            packet_.setTruncated(true);
            raw(in);
            return nullptr;
        }
        return &layer;
    }

    void raw(ByteReader& in) {
        if (in.remaining() > 0)
            packet_.emplace<RawLayer>(in.current(), in.remaining());
        in.skip(in.remaining());
    }

    void etherPayload(uint16_t type, ByteReader& in) {
        if (type == 0x0800)
            ipv4(in);
        else if (type == 0x86DD)
            ipv6(in);
        else
            raw(in);
    }

    // The IP payload as the length field gives it, within the bytes there;
    // bytes beyond it (link-layer padding) are not part of the packet.
    ByteReader payloadOf(ByteReader& in, size_t declared) {
        if (declared > in.remaining())
            packet_.setTruncated(true);
        return in.take(declared);
    }

    void ipv4(ByteReader& in) {
        Ipv4Layer& ip = packet_.emplace<Ipv4Layer>();
        if (!ip.parse(in)) {
            packet_.popLayers(1);
            const uint8_t* p = in.current();
            size_t have = in.remaining();
            if (have < Ipv4Layer::MIN_HEADER_SIZE ||
                ((p[0] >> 4) == 4 && (p[0] & 0x0f) >= 5 && have < size_t(p[0] & 0x0f) * 4))
                packet_.setTruncated(true);
            raw(in);
            return;
        }
        size_t declared = in.remaining();
        if (ip.getTotalLength() >= ip.getSize())
            declared = ip.getTotalLength() - ip.getSize();
        ByteReader payload = payloadOf(in, declared);
        if (ip.getFragmentOffset() != 0) {
            raw(payload); // a later fragment: no transport header here
            return;
        }
        transport(ip.getProtocol(), payload);
    }

    void ipv6(ByteReader& in) {
        Ipv6Layer& ip = packet_.emplace<Ipv6Layer>();
        if (!ip.parse(in)) {
            packet_.popLayers(1);
            if (in.remaining() < Ipv6Layer::HEADER_SIZE)
                packet_.setTruncated(true);
            raw(in);
            return;
        }
        // A payload length of 0 announces a jumbogram: take what is there.
        size_t declared = ip.getPayloadLength() ? ip.getPayloadLength() : in.remaining();
        ByteReader payload = payloadOf(in, declared);
        transport(ip.getNextHeader(), payload);
    }

    void transport(uint8_t protocol, ByteReader& in) {
        switch (protocol) {
        case 6:
            tcp(in);
            break;
        case 17:
            if (header<UdpLayer>(in))
                raw(in);
            break;
        case 1:
            icmp<Icmpv4Layer>(in);
            break;
        case 58:
            icmp<Icmpv6Layer>(in);
            break;
        default:
            raw(in); // extension headers and everything else stay bytes
            break;
        }
    }

    void tcp(ByteReader& in) {
        const TcpLayer* tcp = header<TcpLayer>(in);
        if (!tcp)
            return;
        size_t headerSize = size_t(tcp->getDataOffset()) * 4;
        size_t optionSize = headerSize > TcpLayer::HEADER_SIZE ? headerSize - TcpLayer::HEADER_SIZE : 0;
        if (optionSize > in.remaining()) {
            packet_.setTruncated(true);
            raw(in);
            return;
        }
        ByteReader options = in.take(optionSize);
        TcpOptionLayer::parseAll(options, packet_);
        raw(in);
    }

    template <class L> void icmp(ByteReader& in) {
        const IcmpLayer* icmp = header<L>(in);
        if (!icmp)
            return;
        if (!icmp->isExtensible()) {
            raw(in);
            return;
        }
        const uint8_t* p = in.current();
        const size_t rest = in.remaining();
        size_t quoted = size_t(icmp->getLength()) * icmp->getLengthUnit();
        size_t extension = 0; // where the extension structure starts; 0 for none
        if (quoted > 0) {
            if (quoted + IcmpExtensionLayer::HEADER_SIZE <= rest && (p[quoted] >> 4) == 2)
                extension = quoted;
            else if (quoted > rest)
                packet_.setTruncated(true);
        } else if (rest >= LEGACY_QUOTE_SIZE + IcmpExtensionLayer::HEADER_SIZE && (p[LEGACY_QUOTE_SIZE] >> 4) == 2 &&
                   checksumFinish(checksumAdd(0, p + LEGACY_QUOTE_SIZE, rest - LEGACY_QUOTE_SIZE)) == 0) {
            // Without a length only a valid checksum tells an extension from quoted bytes.
            extension = LEGACY_QUOTE_SIZE;
        }
        if (extension == 0) {
            raw(in);
            return;
        }
        ByteReader quote = in.take(extension);
        raw(quote);
        extensions(in);
    }

    void extensions(ByteReader& in) {
        if (!header<IcmpExtensionLayer>(in))
            return;
        while (in.remaining() > 0) {
            const IcmpExtensionObjectLayer* object = header<IcmpExtensionObjectLayer>(in);
            if (!object)
                return;
            size_t length = object->getLength();
            if (length < IcmpExtensionObjectLayer::HEADER_SIZE) {
                raw(in); // cannot tell where the next object starts
                return;
            }
            size_t contents = length - IcmpExtensionObjectLayer::HEADER_SIZE;
            if (contents > in.remaining())
                packet_.setTruncated(true);
            ByteReader body = in.take(contents);
            if (object->getClassNum() == IcmpExtensionObjectLayer::CLASS_MPLS &&
                object->getCType() == IcmpExtensionObjectLayer::CTYPE_MPLS_INCOMING) {
                while (body.remaining() >= IcmpExtensionMplsLayer::HEADER_SIZE)
                    packet_.emplace<IcmpExtensionMplsLayer>().parse(body);
            }
            raw(body);
        }
    }

    Packet& packet_;
};

} // namespace

void Packet::decodeFrame(const uint8_t* data, size_t size, int linkType) {
    clear();
    ByteReader in(data, size);
    Dissector(*this).frame(in, linkType);
}

void Packet::decodeIp(const uint8_t* data, size_t size, int ipVersion) {
    clear();
    ByteReader in(data, size);
    Dissector(*this).ip(in, ipVersion);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
