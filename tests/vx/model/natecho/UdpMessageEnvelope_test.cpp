/*
 * Exercises the datagram codec in both directions. Written datagrams are compared byte for byte
 * with hand-made tables and read back; the reader also gets 38-byte older-layout datagrams built
 * by oldLayout(), since the serializer writes the version-2 form only, and malformed ones. Several
 * tests read into the filled message from echo(), so that a field the reader fails to reset shows
 * up.
 */
#include "vx/model/natecho/UdpMessageEnvelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vx::natecho {
namespace {

using model::natecho::UdpMessage;
using Bytes = std::vector<uint8_t>;

// The element conversion is modulo 256, so a char of -123 becomes 0x85 and compares equal to the
// unsigned bytes in the tables.
Bytes bytesOf(const std::vector<char>& datagram) { return Bytes(datagram.begin(), datagram.end()); }

bool parse(const Bytes& datagram, UdpMessage& message) {
    return parseUdpMessage(reinterpret_cast<const char*>(datagram.data()), datagram.size(), message);
}

// The agent id needs 33 bits, so an implementation that cut it to 32 would fail the round trip. As
// a varint it takes five bytes: 0x85 0x88 0x8c 0x90 0x10.
UdpMessage echo() {
    UdpMessage m;
    m.set_type(UdpMessage::ECHO_MESSAGE);
    m.set_agent_id(0x0102030405LL);
    m.set_local_udp_port(6000);
    m.set_local_tcp_port(5001);
    m.set_nonce("n1");
    m.add_flags(UdpMessage::RESPONSE);
    return m;
}

TEST(UdpMessageEnvelope, WritesVersionLengthAndTheMessage) {
    const struct {
        const char* name;
        UdpMessage message;
        Bytes bytes;
    } cases[] = {
        {"empty", UdpMessage(), {2, 0, 0, 0, 0, 0, 0, 0}},
        {"type_only",
         [] {
             UdpMessage m;
             m.set_type(UdpMessage::ECHO_MESSAGE);
             return m;
         }(),
         {2, 0, 0, 0, 2, 0, 0, 0, 0x08, 0x01}},
        {"empty_nonce",
         [] {
             // Setting an empty string still marks the field as present, so the body holds a tag
             // and a zero length, unlike the "empty" case, whose body has no bytes.
             UdpMessage m;
             m.set_nonce("");
             return m;
         }(),
         {2, 0, 0, 0, 2, 0, 0, 0, 0x2a, 0x00}},
        // Fields in number order; each flag with its own tag (not packed).
        {"echo",
         [] {
             // echo() already has one RESPONSE, so two flag entries follow. The body is 2 + 6 + 3
             // + 3 + 4 + 4 = 22 bytes, the value in the length word; port 6000 appears as 0xf0
             // 0x2e, that is 112 + 46 * 128.
             UdpMessage m = echo();
             m.add_flags(UdpMessage::RESPONSE);
             return m;
         }(),
         {2,    0,    0,    0,    22,   0,    0,    0,    0x08, 0x01, 0x10, 0x85, 0x88, 0x8c, 0x90,
          0x10, 0x18, 0xf0, 0x2e, 0x20, 0x89, 0x27, 0x2a, 0x02, 'n',  '1',  0x30, 0x01, 0x30, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes written = bytesOf(serializeUdpMessage(c.message));
        EXPECT_EQ(c.bytes, written);
        // Starts out filled: parsing must replace the old contents, not merge with them, or the
        // "empty" case would serialize to more than nothing.
        UdpMessage back = echo();
        ASSERT_TRUE(parse(written, back));
        EXPECT_EQ(c.message.SerializeAsString(), back.SerializeAsString());
        EXPECT_EQ(c.message.has_nonce(), back.has_nonce());
    }
}

TEST(UdpMessageEnvelope, VersionIsTheFirstLittleEndianWord) {
    const char bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(0x04030201u, readEnvelopeVersion(bytes));
    EXPECT_EQ(2u, readEnvelopeVersion(serializeUdpMessage(echo()).data()));
}

// The older layout: version, type code, agent id, UDP port, TCP port, 20 nonce bytes, flags.
Bytes oldLayout(uint8_t type, uint8_t flags, uint32_t version = 1) {
    // The casts keep the low eight bits of each shift, so the version goes out lowest byte first.
    // The parts add up to 4 + 1 + 4 + 4 + 4 + 20 + 1 = 38 bytes.
    Bytes b = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version >> 16),
               static_cast<uint8_t>(version >> 24)};
    b.push_back(type);
    // The same four bytes serve as agent id and as TCP port: the reader must widen the first
    // unsigned, to 4294967295, and take the second as signed, -1.
    for (uint8_t v : {0xff, 0xff, 0xff, 0xff}) { // agent id 2^32 - 1
        b.push_back(v);
    }
    // Lowest byte first: 0x70 + 0x17 * 256 = 112 + 5888 = 6000.
    for (uint8_t v : {0x70, 0x17, 0x00, 0x00}) { // UDP port 6000
        b.push_back(v);
    }
    for (uint8_t v : {0xff, 0xff, 0xff, 0xff}) { // TCP port -1
        b.push_back(v);
    }
    for (int i = 0; i < 20; ++i) { // nonce "ab\0cd..." with NUL bytes inside and at the end
        b.push_back(i == 2 || i >= 18 ? 0 : static_cast<uint8_t>('a' + i));
    }
    b.push_back(flags);
    return b;
}

// The explicit length is needed: built from the literal alone, the string would end at the first
// NUL and hold just "ab".
const std::string OLD_NONCE("ab\0defghijklmnopqr\0\0", 20);

// Cuts the end off or pads it with zeros, leaving the length word as it was, so the datagram's
// real size no longer agrees with it.
Bytes resized(Bytes b, std::size_t size) {
    b.resize(size, 0);
    return b;
}

TEST(UdpMessageEnvelope, ReaderAcceptsEnvelopesAndTheOlderLayoutOnly) {
    const Bytes envelope = bytesOf(serializeUdpMessage(echo()));
    // A version-2 envelope padded to 38 bytes is still a version-2 envelope with a wrong length.
    Bytes envelope38 = {2, 0, 0, 0, 2, 0, 0, 0, 0x08, 0x01};
    envelope38.resize(38, 0);
    // One tag 0x32 with a length of 2 covers both flag values, where the serializer writes a 0x30
    // tag before each. The reader has to take either encoding.
    const Bytes packedFlags = {2, 0, 0, 0, 4, 0, 0, 0, 0x32, 0x02, 0x01, 0x01};

    // The length word 0xfffffff8 plus the eight header bytes is 2^32, which 32-bit arithmetic
    // would turn into 0. The "neither" case reads as version 0x01010101 and has 20 bytes, so it
    // fits neither the envelope nor the older layout.
    const struct {
        const char* name;
        Bytes datagram;
        bool accepted;
    } cases[] = {
        {"nothing", {}, false},
        {"seven_bytes", Bytes(7, 0), false},
        {"empty_envelope", {2, 0, 0, 0, 0, 0, 0, 0}, true},
        {"envelope", envelope, true},
        {"envelope_one_byte_short", resized(envelope, envelope.size() - 1), false},
        {"envelope_one_byte_long", resized(envelope, envelope.size() + 1), false},
        {"envelope_of_38_bytes", envelope38, false},
        {"length_word_wraps", {2, 0, 0, 0, 0xf8, 0xff, 0xff, 0xff}, false},
        {"length_word_largest", {2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}, false},
        {"body_does_not_parse", {2, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xff}, false},
        {"packed_flags", packedFlags, true},
        {"older_layout", oldLayout(0, 1), true},
        {"older_layout_version_zero", oldLayout(0, 1, 0), true},
        {"older_layout_short", resized(oldLayout(0, 1), 37), false},
        {"older_layout_long", resized(oldLayout(0, 1), 39), false},
        {"neither", Bytes(20, 1), false},
    };
    for (const auto& c : cases) {
        UdpMessage message;
        EXPECT_EQ(c.accepted, parse(c.datagram, message)) << c.name;
    }
}

// A type code without a counterpart does not fail the read: the type stays unset and the other
// fields are still filled in. Flags 0xfe sets every bit but bit 0 and must give no flag.
TEST(UdpMessageEnvelope, OlderLayoutFields) {
    const struct {
        const char* name;
        uint8_t type;
        uint8_t flags;
        bool hasType;
        UdpMessage::MessageType messageType;
        int flagCount;
    } cases[] = {
        {"echo_response", 0, 1, true, UdpMessage::ECHO_MESSAGE, 1},
        {"nat_check", 1, 0, true, UdpMessage::NAT_CHECK_MESSAGE, 0},
        {"unknown_type", 5, 0, false, UdpMessage::UNKNOWN_TYPE, 0},
        {"only_bit_zero_counts", 1, 0xfe, true, UdpMessage::NAT_CHECK_MESSAGE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpMessage m;
        ASSERT_TRUE(parse(oldLayout(c.type, c.flags), m));
        EXPECT_EQ(c.hasType, m.has_type());
        // An unset type reads as the enumeration's default, so comparing it would prove nothing.
        if (c.hasType) {
            EXPECT_EQ(c.messageType, m.type());
        }
        EXPECT_EQ(4294967295LL, m.agent_id());
        EXPECT_EQ(6000, m.local_udp_port());
        EXPECT_EQ(-1, m.local_tcp_port());
        EXPECT_EQ(OLD_NONCE, m.nonce());
        // Stops here on a mismatch, because flags(0) below may be read only when an entry exists.
        ASSERT_EQ(c.flagCount, m.flags_size());
        if (c.flagCount == 1) {
            EXPECT_EQ(UdpMessage::RESPONSE, m.flags(0));
        }
    }
}

TEST(UdpMessageEnvelope, ReadingIntoAUsedMessageKeepsNothingOfIt) {
    // Neither datagram yields a type or a flag (type code 5 is unknown, the envelope's body is
    // empty), so whatever remains can only come from the earlier use.
    for (const Bytes& datagram : {oldLayout(5, 0), bytesOf(serializeUdpMessage(UdpMessage()))}) {
        UdpMessage m = echo();
        m.add_flags(UdpMessage::RESPONSE);
        ASSERT_TRUE(parse(datagram, m));
        EXPECT_FALSE(m.has_type());
        EXPECT_EQ(0, m.flags_size());
    }
    // Each older-layout read appends at most the one flag it carries.
    UdpMessage m;
    ASSERT_TRUE(parse(oldLayout(0, 1), m));
    ASSERT_TRUE(parse(oldLayout(0, 1), m));
    EXPECT_EQ(1, m.flags_size());
}

TEST(UdpMessageEnvelope, UnknownEnumerationValuesGoToUnknownFields) {
    // type = 7 and one flag of value 9
    const Bytes datagram = {2, 0, 0, 0, 4, 0, 0, 0, 0x08, 0x07, 0x30, 0x09};
    UdpMessage m;
    // The parse succeeds although neither value lands in its field, so a caller that needs the
    // type has to ask has_type() and not rely on the result alone.
    ASSERT_TRUE(parse(datagram, m));
    EXPECT_FALSE(m.has_type());
    EXPECT_EQ(0, m.flags_size());
    EXPECT_FALSE(m.unknown_fields().empty());
}

} // namespace
} // namespace vx::natecho
