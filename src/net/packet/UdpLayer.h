#pragma once
// UDP header (RFC 768).
//
//   0               16              32
//   +---------------+---------------+
//   |  source port  |   dest port   |
//   |    length     |   checksum    |
//   +---------------+---------------+

#include "net/packet/Layer.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

class UdpLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::UDP;
    static constexpr size_t HEADER_SIZE = 8;

    UdpLayer() : Layer(PROTOCOL_ID) {}

    uint16_t getSourcePort() const { return sourcePort_; }
    void setSourcePort(uint16_t v) { sourcePort_ = v; }
    uint16_t getDestinationPort() const { return destinationPort_; }
    void setDestinationPort(uint16_t v) { destinationPort_ = v; }
    /// Crafting sets it to this header and everything behind it.
    uint16_t getLength() const { return length_; }
    void setLength(uint16_t v) { length_ = v; }
    uint16_t getChecksum() const { return checksum_; }
    void setChecksum(uint16_t v) { checksum_ = v; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "UDP"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new UdpLayer(*this)); }

private:
    uint16_t sourcePort_ = 0;
    uint16_t destinationPort_ = 0;
    uint16_t length_ = 0;
    uint16_t checksum_ = 0;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
