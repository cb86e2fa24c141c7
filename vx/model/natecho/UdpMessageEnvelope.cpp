/*
 * Converts a UdpMessage to a datagram and back. The form written is a version word, a body length
 * word, both little-endian, and the serialized message. The reader goes by the version word first;
 * only when that is not the envelope's does the total length decide whether the fixed older layout
 * applies. No state is kept between calls.
 */
#include "vx/model/natecho/UdpMessageEnvelope.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vx::natecho {

namespace {

using model::natecho::UdpMessage;

// Reads through unsigned char, since a signed char of 0x85 would extend its sign over the upper
// bytes. Going byte by byte also allows unaligned offsets such as 5 and 9. The caller guarantees
// four readable bytes.
uint32_t readLe32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void writeLe32(char* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Offsets of the older 38-byte layout.
constexpr std::size_t OLD_TYPE = 4;
// The fields are packed without padding, each offset being the previous one plus that field's
// size: 5 + 4 = 9, up to 17 + 20 = 37.
constexpr std::size_t OLD_AGENT_ID = 5;
constexpr std::size_t OLD_UDP_PORT = 9;
constexpr std::size_t OLD_TCP_PORT = 13;
constexpr std::size_t OLD_NONCE = 17;
constexpr std::size_t OLD_NONCE_SIZE = 20;
constexpr std::size_t OLD_FLAGS = 37;

void readOldLayout(const char* datagram, UdpMessage& message) {
    // Fields absent from the datagram must not survive from an earlier use of the message.
    message.Clear();
    switch (static_cast<unsigned char>(datagram[OLD_TYPE])) {
    case 0:
        message.set_type(UdpMessage::ECHO_MESSAGE);
        break;
    case 1:
        message.set_type(UdpMessage::NAT_CHECK_MESSAGE);
        break;
    default:
        break;
    }
    // Widened from unsigned, so 0xffffffff becomes 4294967295; the ports below go through int32_t,
    // where the same bytes mean -1.
    message.set_agent_id(static_cast<int64_t>(readLe32(datagram + OLD_AGENT_ID)));
    message.set_local_udp_port(static_cast<int32_t>(readLe32(datagram + OLD_UDP_PORT)));
    message.set_local_tcp_port(static_cast<int32_t>(readLe32(datagram + OLD_TCP_PORT)));
    // The explicit size keeps NUL bytes inside and at the end of the nonce.
    message.set_nonce(std::string(datagram + OLD_NONCE, OLD_NONCE_SIZE));
    if ((static_cast<unsigned char>(datagram[OLD_FLAGS]) & 1) != 0) {
        message.add_flags(UdpMessage::RESPONSE);
    }
}

} // namespace

std::vector<char> serializeUdpMessage(const UdpMessage& message) {
    std::string body;
    // The length word has 32 bits, so a larger body could not be described.
    if (!message.SerializeToString(&body) || body.size() > UINT32_MAX) {
        throw std::runtime_error("cannot serialize rendezvous datagram");
    }
    std::vector<char> datagram(UDP_ENVELOPE_SIZE + body.size(), 0);
    writeLe32(datagram.data(), UDP_ENVELOPE_VERSION);
    writeLe32(datagram.data() + 4, static_cast<uint32_t>(body.size()));
    std::memcpy(datagram.data() + UDP_ENVELOPE_SIZE, body.data(), body.size());
    return datagram;
}

uint32_t readEnvelopeVersion(const char* datagram) { return readLe32(datagram); }

// False for a bad header or size leaves the message untouched; after a failed body parse its
// contents must not be used.
bool parseUdpMessage(const char* datagram, std::size_t length, UdpMessage& message) {
    if (datagram == nullptr || length < UDP_ENVELOPE_SIZE) {
        return false;
    }
    if (readEnvelopeVersion(datagram) == UDP_ENVELOPE_VERSION) {
        // Held in 64 bits so that adding the header size cannot wrap. The INT_MAX limit is for the
        // int that ParseFromArray takes.
        const uint64_t bodySize = readLe32(datagram + 4);
        if (length != bodySize + UDP_ENVELOPE_SIZE || bodySize > INT_MAX) {
            return false;
        }
        return message.ParseFromArray(datagram + UDP_ENVELOPE_SIZE, static_cast<int>(bodySize));
    }
    // The version value is not checked further: 0 and 1 are both accepted at this length.
    if (length != UDP_OLD_LAYOUT_SIZE) {
        return false;
    }
    readOldLayout(datagram, message);
    return true;
}

} // namespace vx::natecho
