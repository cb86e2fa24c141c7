/*
 * Converts the 14-byte Ethernet header between wire bytes and fields, and MAC addresses between
 * six bytes and text. parse and write handle destination, source and type in the same order, so a
 * header that was parsed is written back byte for byte. print shows both addresses through
 * macToString.
 */
#include "net/packet/EthernetLayer.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

#include <cstdio>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

std::string macToString(const MacBytes& mac) {
    // Six two-digit groups and five colons make 17 characters, plus the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool macFromString(const std::string& text, MacBytes& mac) {
    if (text.size() != 17)
        return false;
    MacBytes parsed{};
    for (size_t i = 0; i < 6; ++i) {
        // The colon before byte i sits at i * 3 - 1: index 2 for byte 1, index 14 for byte 5.
        if (i > 0 && text[i * 3 - 1] != ':')
            return false;
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = text[i * 3 + j];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = unsigned(c - 'A' + 10);
            else
                return false;
            value = value * 16 + digit;
        }
        parsed[i] = static_cast<uint8_t>(value);
    }
    // Assigned only once all six bytes are valid, so a failed call leaves the caller's mac as it
    // was.
    mac = parsed;
    return true;
}

bool EthernetLayer::parse(ByteReader& reader) {
    // Tested before the first field is read, so on false the layer keeps its old values.
    if (!reader.canRead(HEADER_SIZE))
        return false;
    BlockReader in = reader.readBlock(HEADER_SIZE);
    in.readBytes(destination_.data(), 6);
    in.readBytes(source_.data(), 6);
    type_ = in.readU16();
    return true;
}

void EthernetLayer::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(HEADER_SIZE);
    out.writeBytes(destination_.data(), 6);
    out.writeBytes(source_.data(), 6);
    out.writeU16(type_);
}

void EthernetLayer::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .field("DestinationMAC", macToString(destination_))
        .field("SourceMAC", macToString(source_))
        .hex("Type", type_);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
