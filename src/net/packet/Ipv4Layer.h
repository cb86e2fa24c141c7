#pragma once
// IPv4 header (RFC 791), options kept as bytes.
//
//   0       4       8               16    19                        32
//   +-------+-------+---------------+-----+--------------------------+
//   |version|  IHL  |      TOS      |         total length            |
//   +-------+-------+---------------+-----+--------------------------+
//   |        identification         |flags|     fragment offset      |
//   +---------------+---------------+-----+--------------------------+
//   |      TTL      |   protocol    |        header checksum         |
//   +---------------+---------------+--------------------------------+
//   |                        source address                          |
//   |                      destination address                       |
//   |                options (IHL * 4 - 20 bytes)                    |
//   +----------------------------------------------------------------+

#include "net/packet/IpLayer.h"

#include <array>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

class Ipv4Layer final : public IpLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::IPV4;
    static constexpr size_t MIN_HEADER_SIZE = 20;
    /// Flag bits (the 3-bit field).
    static constexpr uint8_t MORE_FRAGMENTS = 1, DONT_FRAGMENT = 2;

    Ipv4Layer() : IpLayer(PROTOCOL_ID) {}

    uint8_t getVersionField() const { return version_; }
    void setVersionField(uint8_t v) { version_ = v & 0x0f; }
    /// IHL, in 32-bit words; crafting sets it from the options.
    uint8_t getHeaderLength() const { return headerLength_; }
    void setHeaderLength(uint8_t v) { headerLength_ = v & 0x0f; }
    uint8_t getTos() const { return tos_; }
    void setTos(uint8_t v) { tos_ = v; }
    /// The upper six bits of the TOS byte.
    uint8_t getDscp() const { return tos_ >> 2; }
    void setDscp(uint8_t dscp) { tos_ = static_cast<uint8_t>(((dscp & 0x3f) << 2) | (tos_ & 0x03)); }
    uint16_t getTotalLength() const { return totalLength_; }
    void setTotalLength(uint16_t v) { totalLength_ = v; }
    uint16_t getIdentification() const { return identification_; }
    void setIdentification(uint16_t v) { identification_ = v; }
    uint8_t getFlags() const { return flags_; }
    void setFlags(uint8_t v) { flags_ = v & 0x07; }
    /// In units of 8 bytes.
    uint16_t getFragmentOffset() const { return fragmentOffset_; }
    void setFragmentOffset(uint16_t v) { fragmentOffset_ = v & 0x1fff; }
    uint8_t getTtl() const { return ttl_; }
    void setTtl(uint8_t v) { ttl_ = v; }
    uint8_t getProtocol() const { return protocol_; }
    void setProtocol(uint8_t v) { protocol_ = v; }
    uint16_t getChecksum() const { return checksum_; }
    void setChecksum(uint16_t v) { checksum_ = v; }
    const std::array<uint8_t, 4>& getSourceBytes() const { return source_; }
    void setSourceBytes(const std::array<uint8_t, 4>& a) { source_ = a; }
    const std::array<uint8_t, 4>& getDestinationBytes() const { return destination_; }
    void setDestinationBytes(const std::array<uint8_t, 4>& a) { destination_ = a; }
    /// Option bytes; crafting pads them to a multiple of 4 with zeros.
    const std::vector<uint8_t>& getOptions() const { return options_; }
    void setOptions(const std::vector<uint8_t>& v) { options_ = v; }

    int getVersion() const override { return 4; }
    std::string getSourceIp() const override;
    std::string getDestinationIp() const override;
    void setSourceIp(const std::string& address) override;
    void setDestinationIp(const std::string& address) override;
    uint8_t getUpperProtocol() const override { return protocol_; }
    void setUpperProtocol(uint8_t p) override { protocol_ = p; }

    /// Reads a header whose IHL is at least 5 and whose options are all there;
    /// false (and nothing consumed that matters) otherwise.
    bool parse(ByteReader& in);

    const char* getName() const override { return "IP"; }
    size_t getSize() const override { return MIN_HEADER_SIZE + options_.size(); }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new Ipv4Layer(*this)); }

private:
    uint8_t version_ = 4;
    uint8_t headerLength_ = 5;
    uint8_t tos_ = 0;
    uint16_t totalLength_ = 0;
    uint16_t identification_ = 0;
    uint8_t flags_ = 0;
    uint16_t fragmentOffset_ = 0;
    uint8_t ttl_ = 64;
    uint8_t protocol_ = 0;
    uint16_t checksum_ = 0;
    std::array<uint8_t, 4> source_{};
    std::array<uint8_t, 4> destination_{};
    std::vector<uint8_t> options_;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
