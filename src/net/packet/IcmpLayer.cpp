/*
 * Reads, writes and prints the 8-byte header shared by ICMP and ICMPv6. The last four bytes stay
 * one 32-bit word, rest_, and the getters cut identifier, MTU or length out of it on demand. Which
 * of them applies depends on type and version, which print works out and isExtensible answers for
 * the Dissector.
 */
#include "net/packet/IcmpLayer.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

bool IcmpLayer::parse(ByteReader& reader) {
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    type_ = in.readU8();
    code_ = in.readU8();
    checksum_ = in.readU16();
    // In an ICMP fragmentation needed message, 0x001105dc holds length 17, or 68 quoted bytes, and
    // MTU 1500.
    rest_ = in.readU32();
    return true;
}

void IcmpLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeU8(type_);
    out.writeU8(code_);
    out.writeU16(checksum_);
    out.writeU32(rest_);
}

void IcmpLayer::print(std::ostream& os) const {
    LayerPrinter p(os, *this);
    p.field("Type", type_).field("Code", code_).hex("CheckSum", checksum_);
    // The version must be known first, as type numbers differ: 3 is destination unreachable in
    // ICMP but time exceeded in ICMPv6.
    bool echo = getVersion() == 4 ? (type_ == Icmpv4Layer::ECHO_REQUEST || type_ == Icmpv4Layer::ECHO_REPLY)
                                  : (type_ == Icmpv6Layer::ECHO_REQUEST || type_ == Icmpv6Layer::ECHO_REPLY);
    if (echo)
        p.field("Identifier", getIdentifier()).field("SequenceNumber", getSequenceNumber());
    else if (getVersion() == 4 && type_ == Icmpv4Layer::DESTINATION_UNREACHABLE &&
             code_ == Icmpv4Layer::FRAGMENTATION_NEEDED)
        p.field("Length", getLength()).field("MTU", getMtu());
    else if (getVersion() == 6 && type_ == Icmpv6Layer::PACKET_TOO_BIG)
        p.field("MTU", getMtu());
    else if (isExtensible())
        p.field("Length", getLength()).hex("RestOfHeader", rest_);
    else
        p.hex("RestOfHeader", rest_);
}

// Fragmentation needed counts here too, being a code of destination unreachable; print therefore
// tests for it before asking this, or its MTU would show only inside the raw word.
bool Icmpv4Layer::isExtensible() const {
    return type_ == DESTINATION_UNREACHABLE || type_ == TIME_EXCEEDED || type_ == PARAMETER_PROBLEM;
}

bool Icmpv6Layer::isExtensible() const {
    // RFC 4884 gives the length field to these two; parameter problem keeps its pointer there.
    return type_ == DESTINATION_UNREACHABLE || type_ == TIME_EXCEEDED;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
