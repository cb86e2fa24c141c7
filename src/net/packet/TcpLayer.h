#pragma once
// TCP header (RFC 9293) without its options: each option is a layer of its
// own right behind it (TcpOption.h), and crafting sets the data offset from them.
//
//   0               16              32
//   +---------------+---------------+
//   |  source port  |   dest port   |
//   |        sequence number        |
//   |     acknowledgement number    |
//   |off|rsv| flags |    window     |
//   |   checksum    |urgent pointer |
//   +---------------+---------------+

#include "net/packet/Layer.h"

#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;

class TcpLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP;
    static constexpr size_t HEADER_SIZE = 20;
    /// Flag bits.
    static constexpr uint8_t FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, URG = 32, ECE = 64, CWR = 128;

    TcpLayer() : Layer(PROTOCOL_ID) {}

    uint16_t getSourcePort() const { return sourcePort_; }
    void setSourcePort(uint16_t v) { sourcePort_ = v; }
    uint16_t getDestinationPort() const { return destinationPort_; }
    void setDestinationPort(uint16_t v) { destinationPort_ = v; }
    uint32_t getSequenceNumber() const { return sequenceNumber_; }
    void setSequenceNumber(uint32_t v) { sequenceNumber_ = v; }
    uint32_t getAcknowledgementNumber() const { return acknowledgementNumber_; }
    void setAcknowledgementNumber(uint32_t v) { acknowledgementNumber_ = v; }
    /// In 32-bit words, header and options.
    uint8_t getDataOffset() const { return dataOffset_; }
    void setDataOffset(uint8_t v) { dataOffset_ = v & 0x0f; }
    /// The four bits between data offset and flags.
    uint8_t getReserved() const { return reserved_; }
    void setReserved(uint8_t v) { reserved_ = v & 0x0f; }
    uint8_t getFlags() const { return flags_; }
    void setFlags(uint8_t v) { flags_ = v; }
    bool hasFlags(uint8_t bits) const { return (flags_ & bits) == bits; }
    uint16_t getWindow() const { return window_; }
    void setWindow(uint16_t v) { window_ = v; }
    uint16_t getChecksum() const { return checksum_; }
    void setChecksum(uint16_t v) { checksum_ = v; }
    uint16_t getUrgentPointer() const { return urgentPointer_; }
    void setUrgentPointer(uint16_t v) { urgentPointer_ = v; }

    /// Reads the 20 fixed bytes; the options are the dissector's business.
    bool parse(ByteReader& in);

    const char* getName() const override { return "TCP"; }
    size_t getSize() const override { return HEADER_SIZE; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpLayer(*this)); }

private:
    uint16_t sourcePort_ = 0;
    uint16_t destinationPort_ = 0;
    uint32_t sequenceNumber_ = 0;
    uint32_t acknowledgementNumber_ = 0;
    uint8_t dataOffset_ = 5;
    uint8_t reserved_ = 0;
    uint8_t flags_ = SYN;
    uint16_t window_ = 5840;
    uint16_t checksum_ = 0;
    uint16_t urgentPointer_ = 0;
};

/// "FSRPAUEC" letters of the set flags, in that order; nothing for none.
std::string tcpFlagsToString(uint8_t flags);

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
