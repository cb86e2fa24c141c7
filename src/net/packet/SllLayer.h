#pragma once
// Linux cooked capture header, version 1 (what the "any" device yields).
//
//   0           2           4           6                      14       16
//   +-----------+-----------+-----------+-----------------------+--------+
//   |packet type| ARPHRD    | addr len  | link-layer address    |protocol|
//   +-----------+-----------+-----------+-----------------------+--------+
//
// The address is the sender's; for a frame going out (packet type 4) the
// destination's link-layer address is not in the header at all.

#include "net/packet/Layer.h"

#include <array>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

class SllLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::SLL;
    static constexpr size_t HEADER_SIZE = 16;
    /// Packet types.
    static constexpr uint16_t HOST = 0, BROADCAST = 1, MULTICAST = 2, OTHER_HOST = 3, OUTGOING = 4;

    SllLayer() : Layer(PROTOCOL_ID) {}

    uint16_t getPacketType() const { return packetType_; }
    void setPacketType(uint16_t v) { packetType_ = v; }
    uint16_t getArphrdType() const { return arphrdType_; }
    void setArphrdType(uint16_t v) { arphrdType_ = v; }
    uint16_t getAddressLength() const { return addressLength_; }
    void setAddressLength(uint16_t v) { addressLength_ = v; }
    const std::array<uint8_t, 8>& getAddress() const { return address_; }
    void setAddress(const std::array<uint8_t, 8>& a) { address_ = a; }
    /// The EtherType of the payload; crafting sets it from the next layer when that is IP.
    uint16_t getProtocol() const { return protocol_; }
    void setProtocol(uint16_t v) { protocol_ = v; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "SLL"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new SllLayer(*this)); }

private:
    uint16_t packetType_ = 0;
    uint16_t arphrdType_ = 1;
    uint16_t addressLength_ = 6;
    std::array<uint8_t, 8> address_{};
    uint16_t protocol_ = 0;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
