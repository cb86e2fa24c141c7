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
        case linktype::ETHERNET: {
            EthernetLayer eth;
            if (!header(eth, in))
                return;
            etherPayload(eth.getType(), in);
            return;
        }
        case linktype::LINUX_SLL: {
            SllLayer sll;
            if (!header(sll, in))
                return;
            etherPayload(sll.getProtocol(), in);
            return;
        }
        case linktype::LINUX_SLL2: {
            Sll2Layer sll;
            if (!header(sll, in))
                return;
            etherPayload(sll.getProtocol(), in);
            return;
        }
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
    // Parses a fixed-size header and pushes it; when it is not there whole,
    // the rest becomes raw and the packet counts as truncated.
    template <class L> bool header(L& layer, ByteReader& in) {
        if (!layer.parse(in)) {
            packet_.setTruncated(true);
            raw(in);
            return false;
        }
        packet_.push(layer);
        return true;
    }

    void raw(ByteReader& in) {
        if (in.remaining() > 0)
            packet_.pushLayer(LayerPtr(new RawLayer(in.current(), in.remaining())));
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
        Ipv4Layer ip;
        if (!ip.parse(in)) {
            const uint8_t* p = in.current();
            size_t have = in.remaining();
            if (have < Ipv4Layer::MIN_HEADER_SIZE ||
                ((p[0] >> 4) == 4 && (p[0] & 0x0f) >= 5 && have < size_t(p[0] & 0x0f) * 4))
                packet_.setTruncated(true);
            raw(in);
            return;
        }
        packet_.push(ip);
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
        Ipv6Layer ip;
        if (!ip.parse(in)) {
            if (in.remaining() < Ipv6Layer::HEADER_SIZE)
                packet_.setTruncated(true);
            raw(in);
            return;
        }
        packet_.push(ip);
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
        case 17: {
            UdpLayer udp;
            if (header(udp, in))
                raw(in);
            break;
        }
        case 1: {
            Icmpv4Layer icmp;
            this->icmp(icmp, in);
            break;
        }
        case 58: {
            Icmpv6Layer icmp;
            this->icmp(icmp, in);
            break;
        }
        default:
            raw(in); // extension headers and everything else stay bytes
            break;
        }
    }

    void tcp(ByteReader& in) {
        TcpLayer tcp;
        if (!header(tcp, in))
            return;
        size_t headerSize = size_t(tcp.getDataOffset()) * 4;
        size_t optionSize = headerSize > TcpLayer::HEADER_SIZE ? headerSize - TcpLayer::HEADER_SIZE : 0;
        if (optionSize > in.remaining()) {
            packet_.setTruncated(true);
            raw(in);
            return;
        }
        ByteReader options = in.take(optionSize);
        while (options.remaining() > 0) {
            LayerPtr option = TcpOptionLayer::parse(options);
            if (!option)
                break;
            packet_.pushLayer(std::move(option));
        }
        raw(in);
    }

    void icmp(IcmpLayer& icmp, ByteReader& in) {
        if (!header(icmp, in))
            return;
        if (!icmp.isExtensible()) {
            raw(in);
            return;
        }
        const uint8_t* p = in.current();
        const size_t rest = in.remaining();
        size_t quoted = size_t(icmp.getLength()) * icmp.getLengthUnit();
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
        IcmpExtensionLayer ext;
        if (!header(ext, in))
            return;
        while (in.remaining() > 0) {
            IcmpExtensionObjectLayer object;
            if (!header(object, in))
                return;
            size_t length = object.getLength();
            if (length < IcmpExtensionObjectLayer::HEADER_SIZE) {
                raw(in); // cannot tell where the next object starts
                return;
            }
            size_t contents = length - IcmpExtensionObjectLayer::HEADER_SIZE;
            if (contents > in.remaining())
                packet_.setTruncated(true);
            ByteReader body = in.take(contents);
            if (object.getClassNum() == IcmpExtensionObjectLayer::CLASS_MPLS &&
                object.getCType() == IcmpExtensionObjectLayer::CTYPE_MPLS_INCOMING) {
                while (body.remaining() >= IcmpExtensionMplsLayer::HEADER_SIZE) {
                    IcmpExtensionMplsLayer entry;
                    entry.parse(body);
                    packet_.push(entry);
                }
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
