#include "net/packet/TcpLayer.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

std::string tcpFlagsToString(uint8_t flags) {
    static const char letters[] = "FSRPAUEC";
    std::string text;
    for (int bit = 0; bit < 8; ++bit)
        if (flags & (1u << bit))
            text += letters[bit];
    return text;
}

bool TcpLayer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    sourcePort_ = in.readU16();
    destinationPort_ = in.readU16();
    sequenceNumber_ = in.readU32();
    acknowledgementNumber_ = in.readU32();
    uint8_t b = in.readU8();
    dataOffset_ = b >> 4;
    reserved_ = b & 0x0f;
    flags_ = in.readU8();
    window_ = in.readU16();
    checksum_ = in.readU16();
    urgentPointer_ = in.readU16();
    return true;
}

void TcpLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeU16(sourcePort_);
    out.writeU16(destinationPort_);
    out.writeU32(sequenceNumber_);
    out.writeU32(acknowledgementNumber_);
    out.writeU8(static_cast<uint8_t>((dataOffset_ << 4) | reserved_));
    out.writeU8(flags_);
    out.writeU16(window_);
    out.writeU16(checksum_);
    out.writeU16(urgentPointer_);
}

void TcpLayer::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .field("SrcPort", sourcePort_)
        .field("DstPort", destinationPort_)
        .field("SeqNumber", sequenceNumber_)
        .field("AckNumber", acknowledgementNumber_)
        .field("DataOffset", dataOffset_)
        .field("Reserved", reserved_)
        .field("Flags", "( " + tcpFlagsToString(flags_) + " )")
        .field("WindowsSize", window_)
        .hex("CheckSum", checksum_)
        .field("UrgPointer", urgentPointer_);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
