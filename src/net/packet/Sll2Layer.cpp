#include "net/packet/Sll2Layer.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

bool Sll2Layer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    protocol_ = in.readU16();
    reserved_ = in.readU16();
    interfaceIndex_ = in.readU32();
    arphrdType_ = in.readU16();
    packetType_ = in.readU8();
    addressLength_ = in.readU8();
    in.readBytes(address_.data(), address_.size());
    return true;
}

void Sll2Layer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeU16(protocol_);
    out.writeU16(reserved_);
    out.writeU32(interfaceIndex_);
    out.writeU16(arphrdType_);
    out.writeU8(packetType_);
    out.writeU8(addressLength_);
    out.writeBytes(address_.data(), address_.size());
}

void Sll2Layer::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .hex("Protocol", protocol_)
        .field("Reserved", reserved_)
        .field("InterfaceIndex", interfaceIndex_)
        .field("AddressType", arphrdType_)
        .field("PacketType", packetType_)
        .field("AddressLength", addressLength_)
        .bytes("Address", address_.data(), address_.size());
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
