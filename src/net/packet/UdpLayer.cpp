#include "net/packet/UdpLayer.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

bool UdpLayer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    sourcePort_ = in.readU16();
    destinationPort_ = in.readU16();
    length_ = in.readU16();
    checksum_ = in.readU16();
    return true;
}

void UdpLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeU16(sourcePort_);
    out.writeU16(destinationPort_);
    out.writeU16(length_);
    out.writeU16(checksum_);
}

void UdpLayer::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .field("SrcPort", sourcePort_)
        .field("DstPort", destinationPort_)
        .field("Length", length_)
        .hex("CheckSum", checksum_);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
