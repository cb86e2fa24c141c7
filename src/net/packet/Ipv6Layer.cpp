/*
 * Converts the fixed 40-byte IPv6 header between wire bytes, fields and text. Parsing and writing
 * walk the fields in the same order and share the packing of the first 32-bit word. Nothing behind
 * the fixed header is read here, and writing takes the payload length and next header as they
 * stand.
 */
#include "net/packet/Ipv6Layer.h"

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

std::string toText(const std::array<uint8_t, 16>& a) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return text;
}

// The scope suffix is removed first because inet_pton does not accept one; the error still shows
// the text as given. A throw leaves the setter's old address in place.
std::array<uint8_t, 16> fromText(const std::string& text) {
    in6_addr a;
    if (inet_pton(AF_INET6, stripScope(text).c_str(), &a) != 1)
        throw std::invalid_argument("not an IPv6 address: " + text);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &a, 16);
    return bytes;
}

} // namespace

std::string Ipv6Layer::getSourceIp() const { return toText(source_); }
std::string Ipv6Layer::getDestinationIp() const { return toText(destination_); }
void Ipv6Layer::setSourceIp(const std::string& address) { source_ = fromText(address); }
void Ipv6Layer::setDestinationIp(const std::string& address) { destination_ = fromText(address); }

bool Ipv6Layer::parse(ByteReader& reader) {
    // The size test comes first, since the version is peeked from the first byte. A refusal
    // consumes nothing.
    if (!reader.canRead(HEADER_SIZE) || (reader.current()[0] >> 4) != 6)
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    uint32_t w = in.readU32();
    version_ = static_cast<uint8_t>(w >> 28);
    // The cast drops the version bits left above the traffic class: 0x6ab12345 shifted by 20 is
    // 0x6ab, which becomes 0xab, and the flow label is 0x12345.
    trafficClass_ = static_cast<uint8_t>(w >> 20);
    flowLabel_ = w & 0xfffff;
    payloadLength_ = in.readU16();
    nextHeader_ = in.readU8();
    hopLimit_ = in.readU8();
    in.readBytes(source_.data(), 16);
    in.readBytes(destination_.data(), 16);
    return true;
}

void Ipv6Layer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    // The parts are joined without masks, which relies on the setters and parse keeping the flow
    // label within 20 bits.
    out.writeU32((uint32_t(version_) << 28) | (uint32_t(trafficClass_) << 20) | flowLabel_);
    out.writeU16(payloadLength_);
    out.writeU8(nextHeader_);
    out.writeU8(hopLimit_);
    out.writeBytes(source_.data(), 16);
    out.writeBytes(destination_.data(), 16);
}

void Ipv6Layer::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .field("Version", version_)
        .field("TrafficClass", trafficClass_)
        .hex("FlowLabel", flowLabel_)
        .field("PayloadLength", payloadLength_)
        .field("NextHeader", nextHeader_)
        .field("HopLimit", hopLimit_)
        .field("SourceIP", getSourceIp())
        .field("DestinationIP", getDestinationIp());
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
