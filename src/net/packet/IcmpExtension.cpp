/*
 * Packs and unpacks the three 4-byte headers of an ICMP extension structure. Each parse reads its
 * own header only; the Dissector walks from the extension header to the objects and their label
 * entries. Lengths and checksums are stored and written as they stand, with no checking or
 * computing here.
 */
#include "net/packet/IcmpExtension.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

bool IcmpExtensionLayer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    uint16_t w = in.readU16();
    // The top 4 bits are the version and the low 12 are reserved: 0x2000 gives version 2, reserved
    // 0.
    version_ = static_cast<uint8_t>(w >> 12);
    reserved_ = w & 0x0fff;
    checksum_ = in.readU16();
    return true;
}

void IcmpExtensionLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeU16(static_cast<uint16_t>((version_ << 12) | reserved_));
    out.writeU16(checksum_);
}

void IcmpExtensionLayer::print(std::ostream& os) const {
    LayerPrinter(os, *this).field("Version", version_).field("Reserved", reserved_).hex("CheckSum", checksum_);
}

// Any length is accepted, even one below the 4 header bytes; the Dissector tests for that before
// it subtracts the header size.
bool IcmpExtensionObjectLayer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    length_ = in.readU16();
    classNum_ = in.readU8();
    cType_ = in.readU8();
    return true;
}

void IcmpExtensionObjectLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeU16(length_);
    out.writeU8(classNum_);
    out.writeU8(cType_);
}

void IcmpExtensionObjectLayer::print(std::ostream& os) const {
    LayerPrinter(os, *this).field("Length", length_).field("ClassNum", classNum_).field("CType", cType_);
}

bool IcmpExtensionMplsLayer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    uint32_t w = in.readU32();
    // For example, 0x00064b40 splits into label 100, experimental 5, bottom of stack 1 and TTL 64.
    label_ = w >> 12;
    experimental_ = (w >> 9) & 0x07;
    bottomOfStack_ = (w >> 8) & 0x01;
    ttl_ = w & 0xff;
    return true;
}

void IcmpExtensionMplsLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    // The parts are joined without masking, so this relies on the constructor, setters and parse
    // keeping each in range: an experimental value of 8 would spill into the lowest label bit.
    out.writeU32((label_ << 12) | (uint32_t(experimental_) << 9) | (uint32_t(bottomOfStack_) << 8) | ttl_);
}

void IcmpExtensionMplsLayer::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .field("Label", label_)
        .field("Experimental", experimental_)
        .field("BottomOfStack", bottomOfStack_)
        .field("TTL", ttl_);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
