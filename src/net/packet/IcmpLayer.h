#pragma once
// ICMP (RFC 792) and ICMPv6 (RFC 4443) headers: type, code, checksum and the
// 32-bit word behind them, whose meaning depends on the type. Whatever
// follows the 8 header bytes (echo data, the quoted datagram) is a raw layer,
// and an RFC 4884 extension structure behind the quote is decoded into the
// layers of IcmpExtension.h.
//
//   0       8       16              32
//   +-------+-------+---------------+
//   | type  | code  |   checksum    |
//   +-------+-------+---------------+
//   |     rest of header (word)     |   echo: identifier, sequence number
//   +-------------------------------+   ICMP frag. needed: unused, length, MTU
//                                       ICMPv6 packet too big: MTU
//                                       errors (RFC 4884): v4 unused, length, unused
//                                                          v6 length, unused

#include "net/packet/Layer.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

/// What both versions share; concrete layers are Icmpv4Layer and Icmpv6Layer.
class IcmpLayer : public Layer {
public:
    static constexpr size_t HEADER_SIZE = 8;

    /// 4 for ICMP, 6 for ICMPv6.
    virtual int getVersion() const = 0;

    uint8_t getType() const { return type_; }
    void setType(uint8_t v) { type_ = v; }
    uint8_t getCode() const { return code_; }
    void setCode(uint8_t v) { code_ = v; }
    uint16_t getChecksum() const { return checksum_; }
    void setChecksum(uint16_t v) { checksum_ = v; }
    uint32_t getRestOfHeader() const { return rest_; }
    void setRestOfHeader(uint32_t v) { rest_ = v; }

    /// Echo request and reply: the upper half of the word.
    uint16_t getIdentifier() const { return static_cast<uint16_t>(rest_ >> 16); }
    void setIdentifier(uint16_t v) { rest_ = (rest_ & 0x0000ffffu) | (uint32_t(v) << 16); }
    /// Echo request and reply: the lower half of the word.
    uint16_t getSequenceNumber() const { return static_cast<uint16_t>(rest_ & 0xffff); }
    void setSequenceNumber(uint16_t v) { rest_ = (rest_ & 0xffff0000u) | v; }

    /// ICMP fragmentation needed: next-hop MTU, the lower 16 bits.
    /// ICMPv6 packet too big: the whole word.
    virtual uint32_t getMtu() const = 0;
    virtual void setMtu(uint32_t mtu) = 0;
    /// RFC 4884 length of the quoted datagram, in the version's unit
    /// (32-bit words for ICMP, 64-bit words for ICMPv6); 0 when not given.
    virtual uint8_t getLength() const = 0;
    virtual void setLength(uint8_t length) = 0;
    /// Bytes per unit of `getLength`.
    virtual size_t getLengthUnit() const = 0;
    /// Whether this type quotes a datagram and may carry RFC 4884 extensions.
    virtual bool isExtensible() const = 0;

    bool parse(ByteReader& in);

    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;

protected:
    explicit IcmpLayer(uint16_t protocolId) : Layer(protocolId) {}
    IcmpLayer(const IcmpLayer&) = default;

    uint8_t type_ = 0;
    uint8_t code_ = 0;
    uint16_t checksum_ = 0;
    uint32_t rest_ = 0;
};

class Icmpv4Layer final : public IcmpLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::ICMP;
    static constexpr uint8_t ECHO_REPLY = 0, DESTINATION_UNREACHABLE = 3, REDIRECT = 5, ECHO_REQUEST = 8,
                             TIME_EXCEEDED = 11, PARAMETER_PROBLEM = 12;
    /// Destination unreachable code.
    static constexpr uint8_t FRAGMENTATION_NEEDED = 4;

    Icmpv4Layer() : IcmpLayer(PROTOCOL_ID) { type_ = ECHO_REQUEST; }

    int getVersion() const override { return 4; }
    uint32_t getMtu() const override { return rest_ & 0xffff; }
    void setMtu(uint32_t mtu) override { rest_ = (rest_ & 0xffff0000u) | (mtu & 0xffff); }
    uint8_t getLength() const override { return static_cast<uint8_t>(rest_ >> 16); }
    void setLength(uint8_t v) override { rest_ = (rest_ & 0xff00ffffu) | (uint32_t(v) << 16); }
    size_t getLengthUnit() const override { return 4; }
    bool isExtensible() const override;

    const char* getName() const override { return "ICMP"; }
    LayerPtr clone() const override { return LayerPtr(new Icmpv4Layer(*this)); }
};

class Icmpv6Layer final : public IcmpLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::ICMPV6;
    static constexpr uint8_t DESTINATION_UNREACHABLE = 1, PACKET_TOO_BIG = 2, TIME_EXCEEDED = 3, PARAMETER_PROBLEM = 4,
                             ECHO_REQUEST = 128, ECHO_REPLY = 129, REDIRECT = 137;

    Icmpv6Layer() : IcmpLayer(PROTOCOL_ID) { type_ = ECHO_REQUEST; }

    int getVersion() const override { return 6; }
    uint32_t getMtu() const override { return rest_; }
    void setMtu(uint32_t mtu) override { rest_ = mtu; }
    uint8_t getLength() const override { return static_cast<uint8_t>(rest_ >> 24); }
    void setLength(uint8_t v) override { rest_ = (rest_ & 0x00ffffffu) | (uint32_t(v) << 24); }
    size_t getLengthUnit() const override { return 8; }
    bool isExtensible() const override;

    const char* getName() const override { return "ICMPv6"; }
    LayerPtr clone() const override { return LayerPtr(new Icmpv6Layer(*this)); }
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
