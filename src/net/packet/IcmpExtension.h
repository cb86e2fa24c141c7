#pragma once
// ICMP extension structure (RFC 4884) and MPLS label stack entries (RFC 4950).
// Behind the quoted datagram of an ICMP error: one extension header, then
// objects, each an object header followed by its contents. The contents of an
// MPLS label stack object (class 1, C-type 1) are one layer per entry; other
// contents are a raw layer.
//
//   extension header            object header              label stack entry
//   +----+-------+----------+   +----------+-----+------+   +--------------+---+-+-----+
//   |ver2|  0    | checksum |   |  length  |class|C-type|   |    label     |exp|S| TTL |
//   +----+-------+----------+   +----------+-----+------+   +--------------+---+-+-----+
//    4     12       16 bits       16         8     8          20            3  1   8 bits

#include "net/packet/Layer.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

class IcmpExtensionLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::ICMP_EXTENSION;
    static constexpr size_t HEADER_SIZE = 4;

    IcmpExtensionLayer() : Layer(PROTOCOL_ID) {}

    uint8_t getVersion() const { return version_; }
    void setVersion(uint8_t v) { version_ = v & 0x0f; }
    uint16_t getReserved() const { return reserved_; }
    void setReserved(uint16_t v) { reserved_ = v & 0x0fff; }
    /// Over the whole extension structure; crafting fills it in.
    uint16_t getChecksum() const { return checksum_; }
    void setChecksum(uint16_t v) { checksum_ = v; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "ICMPExtension"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new IcmpExtensionLayer(*this)); }

private:
    uint8_t version_ = 2;
    uint16_t reserved_ = 0;
    uint16_t checksum_ = 0;
};

class IcmpExtensionObjectLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::ICMP_EXTENSION_OBJECT;
    static constexpr size_t HEADER_SIZE = 4;
    static constexpr uint8_t CLASS_MPLS = 1, CTYPE_MPLS_INCOMING = 1;

    IcmpExtensionObjectLayer() : Layer(PROTOCOL_ID) {}
    IcmpExtensionObjectLayer(uint8_t classNum, uint8_t cType)
        : Layer(PROTOCOL_ID), classNum_(classNum), cType_(cType) {}

    /// Bytes of this header and its contents; crafting sets it from the
    /// layers up to the next object header.
    uint16_t getLength() const { return length_; }
    void setLength(uint16_t v) { length_ = v; }
    uint8_t getClassNum() const { return classNum_; }
    void setClassNum(uint8_t v) { classNum_ = v; }
    uint8_t getCType() const { return cType_; }
    void setCType(uint8_t v) { cType_ = v; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "ICMPExtensionObject"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new IcmpExtensionObjectLayer(*this)); }

private:
    uint16_t length_ = HEADER_SIZE;
    uint8_t classNum_ = 0;
    uint8_t cType_ = 0;
};

class IcmpExtensionMplsLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::ICMP_EXTENSION_MPLS;
    static constexpr size_t HEADER_SIZE = 4;

    IcmpExtensionMplsLayer() : Layer(PROTOCOL_ID) {}
    IcmpExtensionMplsLayer(uint32_t label, uint8_t experimental, uint8_t bottomOfStack, uint8_t ttl)
        : Layer(PROTOCOL_ID), label_(label & 0xfffff), experimental_(experimental & 0x07),
          bottomOfStack_(bottomOfStack & 0x01), ttl_(ttl) {}

    /// 20 bits.
    uint32_t getLabel() const { return label_; }
    void setLabel(uint32_t v) { label_ = v & 0xfffff; }
    uint8_t getExperimental() const { return experimental_; }
    void setExperimental(uint8_t v) { experimental_ = v & 0x07; }
    uint8_t getBottomOfStack() const { return bottomOfStack_; }
    void setBottomOfStack(uint8_t v) { bottomOfStack_ = v & 0x01; }
    uint8_t getTtl() const { return ttl_; }
    void setTtl(uint8_t v) { ttl_ = v; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "ICMPExtensionMPLS"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new IcmpExtensionMplsLayer(*this)); }

private:
    uint32_t label_ = 0;
    uint8_t experimental_ = 0;
    uint8_t bottomOfStack_ = 0;
    uint8_t ttl_ = 0;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
