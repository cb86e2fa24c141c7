/*
 * Converts an IPv4 header between its wire bytes, the layer's fields and text. Parsing checks the
 * whole header before it consumes a byte, then fills the fields in wire order; writing emits the
 * same fields in the same order and computes nothing, so lengths and checksum must be set
 * beforehand. Addresses are held as four bytes in network order and become text only at the
 * accessors and in print.
 */
#include "net/packet/Ipv4Layer.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/HostLookup.h"
#include "net/packet/LayerPrinter.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

namespace {

std::string toText(const std::array<uint8_t, 4>& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, a.data(), text, sizeof text);
    return text;
}

// A failed conversion throws before anything is returned, so a setter given bad text leaves the
// stored address as it was.
std::array<uint8_t, 4> fromText(const std::string& text) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw std::invalid_argument("not an IPv4 address: " + text);
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &a, 4);
    return bytes;
}

} // namespace

std::string Ipv4Layer::getSourceIp() const { return toText(source_); }
std::string Ipv4Layer::getDestinationIp() const { return toText(destination_); }
void Ipv4Layer::setSourceIp(const std::string& address) { source_ = fromText(address); }
void Ipv4Layer::setDestinationIp(const std::string& address) { destination_ = fromText(address); }

bool Ipv4Layer::parse(ByteReader& reader) {
    if (!reader.canRead(MIN_HEADER_SIZE))
        return false;
    const uint8_t* start = reader.current();
    uint8_t ihl = start[0] & 0x0f;
    // The options are checked here too: an IHL of 6 needs 6 * 4 = 24 readable bytes. Testing
    // before the first read means a refused header leaves the reader where it was.
    if ((start[0] >> 4) != 4 || ihl < 5 || !reader.canRead(size_t(ihl) * 4))
        return false;
    BlockReader in = reader.readBlock(MIN_HEADER_SIZE);
    uint8_t b = in.readU8();
    version_ = b >> 4;
    headerLength_ = b & 0x0f;
    tos_ = in.readU8();
    totalLength_ = in.readU16();
    identification_ = in.readU16();
    uint16_t f = in.readU16();
    // The top three bits are flags, the other 13 the offset: 0x2003 gives flags 1 (more fragments)
    // and offset 3, which is byte 24.
    flags_ = static_cast<uint8_t>(f >> 13);
    fragmentOffset_ = f & 0x1fff;
    ttl_ = in.readU8();
    protocol_ = in.readU8();
    checksum_ = in.readU16();
    in.readBytes(source_.data(), 4);
    in.readBytes(destination_.data(), 4);
    const size_t optionSize = size_t(headerLength_) * 4 - MIN_HEADER_SIZE;
    // The second test matters when a layer is parsed again: reading zero bytes then clears the
    // options of the earlier header.
    if (optionSize > 0 || !options_.empty())
        options_ = reader.readVector(optionSize);
    return true;
}

void Ipv4Layer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(MIN_HEADER_SIZE);
    out.writeU8(static_cast<uint8_t>((version_ << 4) | headerLength_));
    out.writeU8(tos_);
    out.writeU16(totalLength_);
    out.writeU16(identification_);
    out.writeU16(static_cast<uint16_t>((flags_ << 13) | fragmentOffset_));
    out.writeU8(ttl_);
    out.writeU8(protocol_);
    out.writeU16(checksum_);
    out.writeBytes(source_.data(), 4);
    out.writeBytes(destination_.data(), 4);
    writer.writeBytes(options_);
}

void Ipv4Layer::print(std::ostream& os) const {
    // A named printer, because its destructor writes the closing mark and the options may still
    // have to go before it.
    LayerPrinter p(os, *this);
    p.field("Version", version_)
        .field("HeaderLength", headerLength_)
        .field("DiffServicesCP", getDscp())
        .field("ExpCongestionNot", tos_ & 0x03)
        .field("TotalLength", totalLength_)
        .hex("Identification", identification_)
        .field("Flags", flags_)
        .field("FragmentOffset", fragmentOffset_)
        .field("TTL", ttl_)
        .hex("Protocol", protocol_)
        .hex("CheckSum", checksum_)
        .field("SourceIP", getSourceIp())
        .field("DestinationIP", getDestinationIp());
    if (!options_.empty())
        p.bytes("Options", options_.data(), options_.size());
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
