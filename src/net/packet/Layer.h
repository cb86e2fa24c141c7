#pragma once
// Base of every layer of the packet model, and the numeric protocol ids that
// name the layer kinds. A packet is a flat, ordered list of layers; a layer
// knows its own header fields and how to write them, nothing about its
// neighbours (crafting fills in what depends on them).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteWriter;

/// Layer kinds. IPv4, IPv6, ICMP, ICMPv6, TCP, UDP, raw bytes, the cooked
/// capture header and the generic and MSS TCP options keep the numbers the
/// rest of the system relies on; the others are this model's own.
namespace protocol {
constexpr uint16_t ICMP = 0x0001;
constexpr uint16_t TCP = 0x0006;
constexpr uint16_t UDP = 0x0011;
constexpr uint16_t IPV4 = 0x0800;
constexpr uint16_t IPV6 = 0x86DD;
constexpr uint16_t ICMPV6 = 0x3A01;
constexpr uint16_t SLL = 0xFFF0; ///< Linux cooked capture header, version 1
constexpr uint16_t RAW = 0xFFF1;
constexpr uint16_t ETHERNET = 0xFFF2;
constexpr uint16_t SLL2 = 0xFFF3;                  ///< Linux cooked capture header, version 2
constexpr uint16_t ICMP_EXTENSION = 0x4884;        ///< RFC 4884 extension header
constexpr uint16_t ICMP_EXTENSION_OBJECT = 0x4885; ///< RFC 4884 object header
constexpr uint16_t ICMP_EXTENSION_MPLS = 0x4950;   ///< RFC 4950 label stack entry
constexpr uint16_t TCP_OPTION = 0x9000;            ///< any option kept as kind, length, data
constexpr uint16_t TCP_OPTION_MSS = 0x9001;
constexpr uint16_t TCP_OPTION_TIMESTAMP = 0x9002;
constexpr uint16_t TCP_OPTION_WINDOW_SCALE = 0x9003;
constexpr uint16_t TCP_OPTION_SACK_PERMITTED = 0x9004;
constexpr uint16_t TCP_OPTION_SACK = 0x9005;
constexpr uint16_t TCP_OPTION_NOP = 0x9006;
constexpr uint16_t TCP_OPTION_PAD = 0x9007; ///< end-of-list byte and the zero bytes after it
} // namespace protocol

class Layer;
using LayerPtr = std::unique_ptr<Layer>;

class Layer {
public:
    virtual ~Layer() = default;
    Layer& operator=(const Layer&) = delete;

    /// The layer kind (see `protocol`).
    uint16_t getProtocolId() const { return protocolId_; }
    virtual const char* getName() const = 0;
    /// Bytes this layer occupies on the wire.
    virtual size_t getSize() const = 0;
    /// Writes the fields as they stand; nothing is computed here.
    virtual void write(ByteWriter& out) const = 0;
    /// Writes every field on one line, without a line end.
    virtual void print(std::ostream& os) const = 0;
    virtual LayerPtr clone() const = 0;

    std::vector<uint8_t> getBytes() const;

protected:
    explicit Layer(uint16_t protocolId) : protocolId_(protocolId) {}
    Layer(const Layer&) = default;

private:
    uint16_t protocolId_;
};

std::ostream& operator<<(std::ostream& os, const Layer& layer);

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
