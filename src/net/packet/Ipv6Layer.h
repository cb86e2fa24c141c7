#pragma once
// IPv6 fixed header (RFC 8200). Extension headers are not decoded: the bytes
// behind a Next Header other than TCP, UDP or ICMPv6 stay a raw layer.
//
//   0       4               12                                      32
//   +-------+---------------+---------------------------------------+
//   |version| traffic class |              flow label               |
//   +-------+---------------+-------+---------------+---------------+
//   |        payload length         |  next header  |   hop limit   |
//   +-------------------------------+---------------+---------------+
//   |                 source address (16 bytes)                     |
//   |               destination address (16 bytes)                  |
//   +---------------------------------------------------------------+

#include "net/packet/IpLayer.h"

#include <array>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

class Ipv6Layer final : public IpLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::IPV6;
    static constexpr size_t HEADER_SIZE = 40;
    /// Next Header values of the extension headers.
    static constexpr uint8_t HOP_BY_HOP = 0, ROUTING = 43, FRAGMENT = 44, DESTINATION_OPTIONS = 60;

    Ipv6Layer() : IpLayer(PROTOCOL_ID) {}

    uint8_t getVersionField() const { return version_; }
    void setVersionField(uint8_t v) { version_ = v & 0x0f; }
    uint8_t getTrafficClass() const { return trafficClass_; }
    void setTrafficClass(uint8_t v) { trafficClass_ = v; }
    /// 20 bits.
    uint32_t getFlowLabel() const { return flowLabel_; }
    void setFlowLabel(uint32_t v) { flowLabel_ = v & 0xfffff; }
    /// Crafting sets it to the bytes behind this header.
    uint16_t getPayloadLength() const { return payloadLength_; }
    void setPayloadLength(uint16_t v) { payloadLength_ = v; }
    uint8_t getNextHeader() const { return nextHeader_; }
    void setNextHeader(uint8_t v) { nextHeader_ = v; }
    uint8_t getHopLimit() const { return hopLimit_; }
    void setHopLimit(uint8_t v) { hopLimit_ = v; }
    const std::array<uint8_t, 16>& getSourceBytes() const { return source_; }
    void setSourceBytes(const std::array<uint8_t, 16>& a) { source_ = a; }
    const std::array<uint8_t, 16>& getDestinationBytes() const { return destination_; }
    void setDestinationBytes(const std::array<uint8_t, 16>& a) { destination_ = a; }

    int getVersion() const override { return 6; }
    std::string getSourceIp() const override;
    std::string getDestinationIp() const override;
    void setSourceIp(const std::string& address) override;
    void setDestinationIp(const std::string& address) override;
    uint8_t getUpperProtocol() const override { return nextHeader_; }
    void setUpperProtocol(uint8_t p) override { nextHeader_ = p; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "IPv6"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new Ipv6Layer(*this)); }

private:
    uint8_t version_ = 6;
    uint8_t trafficClass_ = 0;
    uint32_t flowLabel_ = 0;
    uint16_t payloadLength_ = 0;
    uint8_t nextHeader_ = 0;
    uint8_t hopLimit_ = 64;
    std::array<uint8_t, 16> source_{};
    std::array<uint8_t, 16> destination_{};
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
