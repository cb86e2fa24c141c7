#pragma once
// Linux cooked capture header, version 2.
//
//   0        2        4                 8        10   11   12                     20
//   +--------+--------+-----------------+--------+----+----+----------------------+
//   |protocol|reserved| interface index | ARPHRD |type|alen| link-layer address   |
//   +--------+--------+-----------------+--------+----+----+----------------------+

#include "net/packet/Layer.h"

#include <array>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

class Sll2Layer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::SLL2;
    static constexpr size_t HEADER_SIZE = 20;

    Sll2Layer() : Layer(PROTOCOL_ID) {}

    /// The EtherType of the payload; crafting sets it from the next layer when that is IP.
    uint16_t getProtocol() const { return protocol_; }
    void setProtocol(uint16_t v) { protocol_ = v; }
    uint16_t getReserved() const { return reserved_; }
    void setReserved(uint16_t v) { reserved_ = v; }
    uint32_t getInterfaceIndex() const { return interfaceIndex_; }
    void setInterfaceIndex(uint32_t v) { interfaceIndex_ = v; }
    uint16_t getArphrdType() const { return arphrdType_; }
    void setArphrdType(uint16_t v) { arphrdType_ = v; }
    uint8_t getPacketType() const { return packetType_; }
    void setPacketType(uint8_t v) { packetType_ = v; }
    uint8_t getAddressLength() const { return addressLength_; }
    void setAddressLength(uint8_t v) { addressLength_ = v; }
    const std::array<uint8_t, 8>& getAddress() const { return address_; }
    void setAddress(const std::array<uint8_t, 8>& a) { address_ = a; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "SLL2"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new Sll2Layer(*this)); }

private:
    uint16_t protocol_ = 0;
    uint16_t reserved_ = 0;
    uint32_t interfaceIndex_ = 0;
    uint16_t arphrdType_ = 1;
    uint8_t packetType_ = 0;
    uint8_t addressLength_ = 6;
    std::array<uint8_t, 8> address_{};
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
