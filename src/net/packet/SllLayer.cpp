#include "net/packet/SllLayer.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

bool SllLayer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    packetType_ = in.readU16();
    arphrdType_ = in.readU16();
    addressLength_ = in.readU16();
    in.readBytes(address_.data(), address_.size());
    protocol_ = in.readU16();
    return true;
}

void SllLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeU16(packetType_);
    out.writeU16(arphrdType_);
    out.writeU16(addressLength_);
    out.writeBytes(address_.data(), address_.size());
    out.writeU16(protocol_);
}

void SllLayer::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .field("PacketType", packetType_)
        .field("AddressType", arphrdType_)
        .field("AddressLength", addressLength_)
        .bytes("Address", address_.data(), address_.size())
        .hex("Protocol", protocol_);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
