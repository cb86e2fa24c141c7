#pragma once
// Ethernet II header.
//
//   0                   6                  12       14
//   +-------------------+-------------------+--------+
//   |    destination    |      source       |  type  |
//   +-------------------+-------------------+--------+

#include "net/packet/Layer.h"

#include <array>
#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

using MacBytes = std::array<uint8_t, 6>;

/// "aa:bb:cc:dd:ee:ff" (lower case).
std::string macToString(const MacBytes& mac);
/// Parses six colon-separated hexadecimal bytes; false when the text is not one.
bool macFromString(const std::string& text, MacBytes& mac);

class EthernetLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::ETHERNET;
    static constexpr size_t HEADER_SIZE = 14;

    EthernetLayer() : Layer(PROTOCOL_ID) {}

    const MacBytes& getDestinationMac() const { return destination_; }
    void setDestinationMac(const MacBytes& mac) { destination_ = mac; }
    const MacBytes& getSourceMac() const { return source_; }
    void setSourceMac(const MacBytes& mac) { source_ = mac; }
    /// The EtherType; crafting sets it from the next layer when that is IPv4 or IPv6.
    uint16_t getType() const { return type_; }
    void setType(uint16_t type) { type_ = type; }

    bool parse(ByteReader& in);

    const char* getName() const override { return "Ethernet"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new EthernetLayer(*this)); }

private:
    MacBytes destination_{};
    MacBytes source_{};
    uint16_t type_ = 0;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
