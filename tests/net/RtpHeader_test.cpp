/*
 * Pins the RTP probe header down to its bytes: layout, checksum, parsing, reply matching, time
 * stamps and printed text. Headers are built by the constructors and setters, written with
 * toBytes, which also stores the checksum, and read back through the parsing constructor. Parsing
 * first removes CSRCs and header extensions, then uses the checksum to decide whether the probe's
 * own extension can replace the RTP sequence and time stamp. Several tests damage single bytes, so
 * they depend on fixed offsets: checksum at 12, sequence at 14, version and type at 16, round at
 * 20 and the type-dependent part from 24.
 */
#include "net/RtpCodec.h"
#include "net/RtpHeader.h"

#include "utils/Utils.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace {

namespace pt = boost::posix_time;
using Bytes = std::vector<uint8_t>;

// Reads two digits at a time; a single digit left at the end is dropped, and an empty string gives
// no bytes.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high half of each byte first and in lower case, the form the expected wire strings
// use.
std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// A clock offset of zero makes time stamps come from `now` alone.
const pt::time_duration ZERO_OFFSET = pt::seconds(0);

// make is a function and not a finished header because toBytes changes the header it is called on,
// while gtest hands out its parameters as const.
struct LayoutCase {
    const char* name;
    std::function<RtpHeader()> make;
    const char* wire; // expected bytes, checksum included
};

// In v1_type1_g729 the bytes read: 80 05, sequence 1234, time stamp 0, SSRC 11223344, checksum
// 40f1, sequence again, 11 for version 1 and type 1, 2e for DSCP 46, IP id beef, the round, then
// agent and task id in four bytes each. Version 2 gives each id eight bytes. Type 5 puts its
// 64-bit value at 24, the 16-byte endpoint id at 32 and the test id at 48, which ends at byte 56.
const LayoutCase kLayouts[] = {
    {"v1_type1_g729",
     [] {
         RtpHeader h(1, 1, 5, 0x1234, 0x11223344, 0x55667788, 0x0a0b0c0d);
         h.setDscp(46);
         h.setIpId(0xbeef);
         return h;
     },
     "80051234000000001122334440f11234112ebeef0a0b0c0d1122334455667788"},
    {"v2_type1_g729",
     [] {
         RtpHeader h(2, 1, 5, 7, 0x0102030405060708, -2, 3);
         h.setIpId(0x0102);
         return h;
     },
     "800500070000000005060708e0c8000721000102000000030102030405060708fffffffffffffffe"
     "00000000000000000000000000000000"},
    {"v2_type2_g729_runs_past_packet",
     [] {
         // The wire ends in round 3, Ts 0x3e8 and Ts2 0xfffffffb, which is -5. Ts also stands in
         // the RTP header at byte 4.
         RtpHeader h(2, 2, 5, 9, 5, 0, 3);
         h.setClockOffset(ZERO_OFFSET);
         h.setTimestamp(pt::microseconds(3125000), false); // 1000 ticks after the round
         h.setTs2(pt::microseconds(2999375));              // 5 ticks before it
         return h;
     },
     "80050009000003e8000000050fd500092200000000000003000003e8fffffffb"},
    {"v1_type3_g723",
     [] {
         // 62500 microseconds past the round are 500 ticks at 8000 Hz, or 0x1f4. The packet is 12
         // + 24 = 36 bytes long, so zeros follow Ts to its end.
         RtpHeader h(1, 3, 4, 1, 0, 0, 3);
         h.setDscp(10);
         h.setIpId(20);
         h.setClockOffset(ZERO_OFFSET);
         h.setTimestamp(pt::microseconds(3062500), false); // 500 ticks
         return h;
     },
     "80040001000001f400000000e9e60001130a001400000003000001f40000000000000000"},
    {"type5_custom_codec",
     [] { return RtpHeader(5, 127, 42, 0xdeadbeefcafef00dull, "00112233-4455-6677-8899-aabbccddeeff", -3, 77); },
     "807f002a00000000000004d29c46002a250000000000004ddeadbeefcafef00d00112233445566778899aabbccddee"
     "fffffffffffffffffd"},
};

class RtpLayout : public ::testing::TestWithParam<LayoutCase> {};

// toBytes has to run before the checksum is looked at, since it is what computes and stores it.
// The parsed copy is then compared both as a whole and getter by getter, so a field left out of
// the comparison operator would still be noticed.
TEST_P(RtpLayout, WireBytesAndRoundTrip) {
    RtpHeader h = GetParam().make();
    const Bytes wire = h.toBytes();
    EXPECT_EQ(toHex(wire), GetParam().wire);
    EXPECT_EQ(wire.size(), h.getPacketSize());

    // The checksum field now holds the computed value, and is the RFC 1071
    // checksum of the extension (from byte 14) with its bytes exchanged,
    // minus the codec id.
    const size_t end = h.getVersion() == 1 ? 32 : 56;
    // A version 2 packet may be only 32 bytes long while its checksum runs to byte 56, so the copy
    // is filled up with zeros before it is summed.
    Bytes padded(wire);
    padded.resize(56, 0);
    const uint16_t rfc = utils::internetChecksum(padded.data() + 14, padded.data() + end);
    // For v1_type1_g729 the words from byte 14 add up to 0x209bd, which folds to 0x09bf; the
    // complement is 0xf640, with its bytes exchanged 0x40f6, and less codec id 5 it is the 0x40f1
    // on the wire.
    EXPECT_EQ(h.getChecksum(), static_cast<uint16_t>(rfc - h.getCodec().id));
    EXPECT_EQ(wire[12], h.getChecksum() >> 8);
    EXPECT_EQ(wire[13], h.getChecksum() & 0xff);

    const RtpHeader parsed(wire.data(), wire.size());
    EXPECT_FALSE(parsed.isCorrupted());
    EXPECT_EQ(parsed, h);
    EXPECT_EQ(parsed.getSequence(), h.getSequence());
    EXPECT_EQ(parsed.getRound(), h.getRound());
    EXPECT_EQ(parsed.getAgentId(), h.getAgentId());
    EXPECT_EQ(parsed.getTaskId(), h.getTaskId());
    EXPECT_EQ(parsed.getTestId(), h.getTestId());
    EXPECT_EQ(parsed.getType5Value(), h.getType5Value());
    EXPECT_EQ(parsed.getEndpointAgentId(), h.getEndpointAgentId());
    EXPECT_EQ(parsed.getTimestamp(), h.getTimestamp());
    EXPECT_EQ(parsed.getCodec().id, h.getCodec().id);
}

// The row's name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Probes, RtpLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The size is 12 header bytes plus the codec's payload. A version 2 type 1 probe is raised to at
// least 56 bytes, which matters for codec 4 (12 + 24 = 36) and codec 5 (12 + 20 = 32); the other
// rows are already that long.
TEST(RtpHeader, PacketSizeFollowsCodecVersionAndType) {
    struct Row {
        int codec;
        size_t v1Type1, v2Type1, v2Type2;
    };
    const Row rows[] = {{0, 172, 172, 172}, {1, 72, 72, 72},    {2, 92, 92, 92},    {3, 92, 92, 92},
                        {4, 36, 56, 36},    {5, 32, 56, 32},    {6, 124, 124, 124}, {7, 82, 82, 82},
                        {8, 102, 102, 102}, {9, 172, 172, 172}, {127, 56, 56, 56}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.codec);
        const uint8_t id = static_cast<uint8_t>(row.codec);
        EXPECT_EQ(RtpHeader(1, 1, id, 0, 1, 1, 0).getPacketSize(), row.v1Type1);
        EXPECT_EQ(RtpHeader(2, 1, id, 0, 1, 1, 0).getPacketSize(), row.v2Type1);
        EXPECT_EQ(RtpHeader(2, 2, id, 0, 1, 1, 0).getPacketSize(), row.v2Type2);
        EXPECT_EQ(RtpHeader(2, 1, id, 0, 1, 1, 0).toBytes().size(), row.v2Type1);
    }
}

// The 32-bit SSRC cannot hold a 64-bit agent id, so bits 58 to 60 move to its top three bits above
// bits 0 to 28. Bits 29 to 57 are all set here and must leave no trace. The type 5 constructor
// uses the constant 1234.
TEST(RtpHeader, SsrcKeepsAgentBits0To28And58To60) {
    const int64_t agent = (int64_t{5} << 58) | (int64_t{0x1fffffff} << 29) | 0x0abcdef1;
    EXPECT_EQ(RtpHeader(2, 1, 0, 0, agent, 0, 0).getSsrc(), (5u << 29) | 0x0abcdef1u);
    EXPECT_EQ(RtpHeader(5, 0, 0, 0, "", 0, 0).getSsrc(), 1234u);
}

TEST(RtpHeader, UnknownCodecThrowsEverywhere) {
    EXPECT_THROW(RtpHeader(1, 1, 10, 0, 0, 0, 0), RtpHeader::CodecException);
    RtpHeader h(1, 1, 5, 0, 0, 0, 0);
    try {
        h.setCodec(10);
        FAIL() << "no exception";
    } catch (const RtpHeader::CodecException& e) {
        EXPECT_STREQ(e.what(), "unsupported codec enum: 10");
    }
    // A refused codec leaves the header as it was, still with codec 5.
    EXPECT_EQ(h.getCodec().id, 5);

    Bytes wire = RtpHeader(1, 1, 5, 0, 0, 0, 0).toBytes();
    // The codec id is read from byte 1. An unknown one makes the parser throw instead of returning
    // a header marked as corrupted.
    wire[1] = 10;
    EXPECT_THROW(RtpHeader(wire.data(), wire.size()), RtpHeader::CodecException);
}

// Byte 1 shares the marker in its top bit with the codec id in the lower seven. Changing the codec
// to 0 must leave 0x80 there, and the packet size follows the new codec: 12 + 160 = 172.
TEST(RtpHeader, SetCodecKeepsMarkerBit) {
    RtpHeader h(1, 1, 5, 0, 0, 0, 0);
    Bytes wire = h.toBytes();
    wire[1] |= 0x80;
    RtpHeader marked(wire.data(), wire.size());
    marked.setCodec(0);
    EXPECT_EQ(marked.data()[1], 0x80);
    EXPECT_EQ(marked.getCodec().id, 0);
    EXPECT_EQ(marked.getPacketSize(), 172u);
}

// The bytes from 24 on mean different things for each type, so a getter for a field the type lacks
// returns zero or an empty string, and a setter for it does nothing. Otherwise setting an agent id
// on type 2 would overwrite its time stamps.
TEST(RtpHeader, TypeDecidesWhichFieldsExist) {
    RtpHeader type1(2, 1, 5, 0, 11, 12, 0);
    EXPECT_EQ(type1.getTestId(), 0);
    EXPECT_EQ(type1.getType5Value(), 0u);
    EXPECT_EQ(type1.getEndpointAgentId(), "");
    EXPECT_EQ(type1.getAgentIdString(), "11");
    EXPECT_EQ(type1.getTaskIdString(), "12");

    RtpHeader type2(2, 2, 5, 0, 11, 12, 0);
    type2.setAgentId(99);
    type2.setTaskId(98);
    EXPECT_EQ(type2.getAgentId(), 0);
    EXPECT_EQ(type2.getTaskId(), 0);
    EXPECT_EQ(type2.getTaskIdString(), "0");
    EXPECT_EQ(type2.getAgentIdString(), "");

    // Changing the type clears the type part; setting the same type does not.
    type1.setType(1);
    EXPECT_EQ(type1.getAgentId(), 11);
    type1.setType(2);
    type1.setType(1);
    EXPECT_EQ(type1.getAgentId(), 0);
    EXPECT_EQ(type1.getAgentIdString(), "");

    // Version 1 keeps only 32 bits of an id and reads them back unsigned, so -1 comes back as
    // 4294967295. Changing the version leaves the type alone.
    RtpHeader v1(1, 1, 5, 0, -1, -1, 0);
    EXPECT_EQ(v1.getAgentId(), 4294967295);
    v1.setVersion(2);
    EXPECT_EQ(v1.getType(), 1);
    EXPECT_EQ(v1.getVersion(), 2);

    // For type 5 the string getters return the endpoint id and the test id in place of agent and
    // task id, while the numeric agent id stays 0.
    RtpHeader type5(5, 0, 0, 1, "ffeeddcc-bbaa-9988-7766-554433221100", -7, 0);
    EXPECT_EQ(type5.getAgentIdString(), "ffeeddcc-bbaa-9988-7766-554433221100");
    EXPECT_EQ(type5.getTaskIdString(), "-7");
    EXPECT_EQ(type5.getAgentId(), 0);
}

// The clock offset is not part of the wire bytes, so a copy has to carry it over separately.
TEST(RtpHeader, CopyIsIndependent) {
    RtpHeader h(2, 1, 5, 3, 4, 5, 6);
    h.setClockOffset(pt::seconds(2));
    RtpHeader copy(h);
    EXPECT_EQ(copy, h);
    EXPECT_EQ(copy.getClockOffset(), pt::seconds(2));
    copy.setSequence(4);
    EXPECT_NE(copy, h);
    EXPECT_EQ(h.getSequence(), 3);
    EXPECT_EQ(copy.getSequenceCopy(), 4);
}

// --- parsing -----------------------------------------------------------------

Bytes probeV1() {
    RtpHeader h(1, 1, 5, 0x1234, 0x11223344, 0x55667788, 0x0a0b0c0d);
    return h.toBytes();
}

// Below 12 bytes the fixed header is incomplete; at exactly 12 it is complete but has no payload,
// which gets a different message. A null pointer must throw even when the size given looks valid.
TEST(RtpHeaderParse, RejectsShortAndBareBuffers) {
    const Bytes wire = probeV1();
    struct Case {
        size_t size;
        const char* error;
    };
    const Case cases[] = {{0, "wrong RTP packet size: packet too small"},
                          {11, "wrong RTP packet size: packet too small"},
                          {12, "not an RTP packet"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        try {
            RtpHeader h(wire.data(), c.size);
            FAIL() << "no exception";
        } catch (const RtpHeader::RtpException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_THROW(RtpHeader(nullptr, 40), RtpHeader::RtpException);
}

// Inserts CSRCs and an extension between the fixed header and the rest of the probe. The CSRC
// count goes into the low four bits of byte 0 and the extension flag is 0x10. -1 words means no
// extension, 0 words one with just its 4-byte header; 3 CSRCs and 2 words add 12 + 4 + 8 = 24
// bytes. The nonzero filler makes bytes left behind by the strip visible.
Bytes withCsrcAndExtension(const Bytes& probe, unsigned csrcs, int extensionWords) {
    Bytes out(probe.begin(), probe.begin() + 12);
    out[0] = static_cast<uint8_t>((out[0] & 0xe0) | csrcs);
    for (unsigned i = 0; i < 4 * csrcs; ++i)
        out.push_back(0xc0);
    if (extensionWords >= 0) {
        out[0] |= 0x10;
        const Bytes ext = {0xbe, 0xde, 0x00, static_cast<uint8_t>(extensionWords)};
        out.insert(out.end(), ext.begin(), ext.end());
        for (int i = 0; i < 4 * extensionWords; ++i)
            out.push_back(0xee);
    }
    out.insert(out.end(), probe.begin() + 12, probe.end());
    return out;
}

// stripRtpExtensions works in place and returns the new length; byte 0 goes back to 0x80, with
// count and flag cleared. The parsing constructor must reach the same result from a buffer it may
// not change. 15 is the largest count the four bits can hold.
TEST(RtpHeaderParse, StripsCsrcsAndHeaderExtension) {
    const Bytes probe = probeV1();
    const RtpHeader original(probe.data(), probe.size());
    struct Case {
        unsigned csrcs;
        int extensionWords; // -1: no extension
    };
    const Case cases[] = {{2, -1}, {0, 1}, {0, 0}, {3, 2}, {15, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.csrcs << " csrcs, extension " << c.extensionWords);
        Bytes wire = withCsrcAndExtension(probe, c.csrcs, c.extensionWords);
        Bytes stripped(wire);
        EXPECT_EQ(stripRtpExtensions(stripped.data(), stripped.size()), probe.size());
        EXPECT_TRUE(std::equal(probe.begin() + 12, probe.end(), stripped.begin() + 12));
        EXPECT_EQ(stripped[0], 0x80);

        const RtpHeader parsed(wire.data(), wire.size());
        EXPECT_FALSE(parsed.isCorrupted());
        EXPECT_EQ(parsed, original);
    }
}

TEST(RtpHeaderParse, StrippedShortPacketKeepsZeroTail) {
    // A version 2 type 2 probe of G.729 is 32 bytes but its checksum covers
    // bytes 14-55; bytes left behind by the strip must not enter it.
    RtpHeader reply(2, 2, 5, 9, 0, 0, 3);
    const Bytes probe = reply.toBytes();
    // Four CSRCs and two extension words add 16 + 4 + 8 = 28 bytes, so moving the probe forward
    // leaves nonzero bytes from 32 on, inside the checksummed range.
    const Bytes wire = withCsrcAndExtension(probe, 4, 2);
    const RtpHeader parsed(wire.data(), wire.size());
    EXPECT_FALSE(parsed.isCorrupted());
    EXPECT_EQ(parsed, reply);
}

TEST(RtpHeaderParse, RejectsExtensionsThatLeaveNoPayload) {
    const Bytes probe = probeV1();
    const size_t body = probe.size() - 12; // 20 bytes
    std::vector<Bytes> cases;
    cases.push_back(withCsrcAndExtension(Bytes(probe.begin(), probe.begin() + 12), 1, -1));
    cases.push_back(withCsrcAndExtension(Bytes(probe.begin(), probe.begin() + 12), 0, 0));
    // Extension length word claims more than the packet holds.
    cases.push_back(withCsrcAndExtension(probe, 0, 0));
    // Byte 15 is the low byte of the extension's length. Five words of 4 bytes take up all 20
    // bytes behind the extension header, so the payload would start right at the end of the
    // packet.
    cases.back()[15] = static_cast<uint8_t>(body / 4);
    // Extension header itself cut off.
    Bytes cut(probe.begin(), probe.begin() + 14);
    // The flag announces a 4-byte extension header, but only two bytes follow the fixed header.
    cut[0] |= 0x10;
    cases.push_back(cut);
    // CSRC list reaches the end.
    Bytes csrcOnly(probe);
    // Five CSRCs of 4 bytes use up the 20 bytes behind the fixed header.
    csrcOnly[0] |= 0x05;
    cases.push_back(csrcOnly);
    for (const Bytes& wire : cases) {
        SCOPED_TRACE(toHex(wire));
        try {
            RtpHeader h(wire.data(), wire.size());
            FAIL() << "no exception";
        } catch (const RtpHeader::RtpException& e) {
            EXPECT_STREQ(e.what(), "not an RTP packet");
        }
    }
}

TEST(RtpHeaderParse, ValidChecksumTakesSequenceAndTimestampFromExtension) {
    RtpHeader reply(2, 2, 5, 0x0102, 0, 0, 3);
    reply.setClockOffset(ZERO_OFFSET);
    reply.setTimestamp(pt::microseconds(3125000), false); // Ts = 1000
    Bytes wire = reply.toBytes();
    // A middlebox rewrote the RTP sequence and time stamp.
    wire[2] = 0xaa;
    wire[3] = 0xbb;
    wire[7] = 0x01;

    // The checksum covers bytes from 14 on, so changes in bytes 2 to 7 do not break it, and the
    // values in the extension win over those in the RTP header.
    const RtpHeader parsed(wire.data(), wire.size());
    EXPECT_FALSE(parsed.isCorrupted());
    EXPECT_EQ(parsed.getSequence(), 0x0102);
    EXPECT_EQ(parsed.getTimestamp(), 1000);

    // With the extension damaged nothing is replaced and nothing is thrown.
    wire[20] ^= 0xff;
    const RtpHeader corrupted(wire.data(), wire.size());
    EXPECT_TRUE(corrupted.isCorrupted());
    EXPECT_EQ(corrupted.getSequence(), 0xaabb);
    // Ts 1000 is 0x3e8; with byte 7 overwritten by 0x01 the RTP header holds 0x301.
    EXPECT_EQ(corrupted.getTimestamp(), 0x301);
}

// 172 bytes are the 12-byte header plus the 160-byte payload of codecs 0 and 9, the largest in the
// table. What lies behind must affect neither the checksum nor the comparison.
TEST(RtpHeaderParse, LongPayloadKeepsFirst172Bytes) {
    RtpHeader h(2, 1, 0, 5, 6, 7, 8);
    Bytes wire = h.toBytes();
    wire.resize(400, 0x5a);
    const RtpHeader parsed(wire.data(), wire.size());
    EXPECT_FALSE(parsed.isCorrupted());
    EXPECT_EQ(parsed, h);
    EXPECT_EQ(parsed.getTaskId(), 7);
}

// --- reply matching ---------------------------------------------------------

TEST(RtpHeader, MatchesResponse) {
    const RtpHeader request(1, 1, 5, 7, 1, 2, 3);
    RtpHeader reply(1, 2, 5, 7, 0, 0, 3);
    const Bytes good = reply.toBytes();
    EXPECT_TRUE(request.matchesResponse(good.data(), good.size()));

    // A type 5 header counts as a request too; sequence 7 and round 3 agree with the reply, and
    // its other fields play no part.
    RtpHeader type5(5, 5, 7, 0, "", 0, 3);
    EXPECT_TRUE(type5.matchesResponse(good.data(), good.size()));

    struct Case {
        const char* name;
        Bytes wire;
        bool matches;
    };
    auto variant = [](uint16_t seq, uint32_t round, uint8_t type) {
        RtpHeader h(1, type, 5, seq, 0, 0, round);
        return h.toBytes();
    };
    // A broken checksum does not rule out a match: sequence and round are still compared, the
    // sequence then taken from the RTP header. Here the round itself is damaged, so the match
    // fails.
    Bytes badChecksum(good);
    badChecksum[20] ^= 0x01; // round damaged in transit is still read
    Bytes badChecksumSameFields(good);
    badChecksumSameFields[12] ^= 0xff;
    Bytes sequenceOnlyInRtp(good);
    sequenceOnlyInRtp[12] ^= 0xff; // checksum broken, so the RTP sequence counts
    // The extension now says 8 while the RTP header still says 7. If the extension were believed
    // in spite of the broken checksum, this reply would be missed.
    sequenceOnlyInRtp[15] = 8;
    const Case cases[] = {
        {"other_sequence", variant(8, 3, 2), false},
        {"other_round", variant(7, 4, 2), false},
        {"the_request_itself", variant(7, 3, 1), false},
        {"checksum_broken_fields_agree", badChecksumSameFields, true},
        {"checksum_broken_round_differs", badChecksum, false},
        {"checksum_broken_rtp_sequence_agrees", sequenceOnlyInRtp, true},
        {"too_short", Bytes(good.begin(), good.begin() + 8), false},
        {"garbage_codec", Bytes(32, 0x7f), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request.matchesResponse(c.wire.data(), c.wire.size()), c.matches);
    }

    // Sequence and round agree, but a header of type 2 is itself a reply and matches nothing.
    const RtpHeader notARequest(1, 2, 5, 7, 0, 0, 3);
    EXPECT_FALSE(notARequest.matchesResponse(good.data(), good.size()));
}

// --- time stamps --------------------------------------------------------------

TEST(RtpHeaderTime, TimestampCountsCodecTicksSinceRound) {
    const uint32_t round = 1700000000;
    const pt::time_duration roundTime = pt::seconds(round);
    const pt::time_duration now = roundTime + pt::minutes(30);
    RtpHeader h(1, 1, 5, 0, 0, 0, round);

    // The flag says whether a missing clock offset is acceptable. With false no time can be given,
    // so the header gets the invalid mark, which reads back and prints as not-a-date-time.
    h.setTimestamp(now, false); // no clock offset yet
    EXPECT_EQ(h.getTimestamp(), RtpHeader::INVALID_TIMESTAMP);
    EXPECT_TRUE(h.getTimestampTime().is_not_a_date_time());
    std::ostringstream text;
    h.print(text);
    EXPECT_NE(text.str().find("(not-a-date-time)"), std::string::npos);

    h.setTimestamp(now, true);
    EXPECT_EQ(h.getTimestamp(), 1800 * 8000);
    EXPECT_EQ(h.getTimestampTime(), now);

    h.setClockOffset(pt::seconds(2));
    h.setTimestamp(now + pt::microseconds(500000), false);
    // The offset is added before counting: 1800 s plus 2 s plus half a second is 1802 * 8000 +
    // 4000 ticks. Reading the time takes the offset off again, so the original moment comes back.
    EXPECT_EQ(h.getTimestamp(), 1802 * 8000 + 4000);
    EXPECT_EQ(h.getTimestampTime(), now + pt::microseconds(500000));

    h.setTimestamp(pt::time_duration(pt::not_a_date_time), true);
    EXPECT_EQ(h.getTimestamp(), RtpHeader::INVALID_TIMESTAMP);

    // Too far from the round to fit in 31 bits.
    h.setTimestamp(roundTime + pt::seconds(300000), true);
    // 300000 s at 8000 Hz are 2400000000 ticks, more than the 2147483647 a signed 32-bit value can
    // hold. Wrapping round would give a believable but wrong time, so the result is the invalid
    // mark, in both directions.
    EXPECT_EQ(h.getTimestamp(), RtpHeader::INVALID_TIMESTAMP);
    h.setTimestamp(roundTime - pt::seconds(300000), true);
    EXPECT_EQ(h.getTimestamp(), RtpHeader::INVALID_TIMESTAMP);
    h.setTimestamp(roundTime - pt::seconds(2) - pt::seconds(1), false);
    // Three seconds before the round plus the offset of 2 s is one second early, and such small
    // negative values are kept.
    EXPECT_EQ(h.getTimestamp(), -8000);
}

// Without an offset Ts becomes invalid, but Ts2 is still counted from the given time: 11 s less
// the round of 10 s is one second, or 8000 ticks.
TEST(RtpHeaderTime, Ts2AndTsFollowType) {
    RtpHeader type2(1, 2, 0, 0, 0, 0, 10);
    const pt::time_duration now = pt::seconds(11);
    type2.setTimestamp(now, false); // no offset: invalid
    type2.setTs2(now);              // Ts2 falls back to now alone
    EXPECT_EQ(type2.getTimestamp(), RtpHeader::INVALID_TIMESTAMP);
    EXPECT_EQ(type2.getTs2Time(), now);
    std::ostringstream text;
    type2.print(text);
    EXPECT_NE(text.str().find("; Ts: 2147483647; Ts2: 8000>"), std::string::npos) << text.str();

    // Type 1 keeps its ids: only the RTP time stamp changes.
    RtpHeader type1(1, 1, 0, 0, 21, 22, 10);
    type1.setTimestamp(now, true);
    EXPECT_EQ(type1.getTimestamp(), 8000);
    // In type 1 the ids lie where other types keep Ts and Ts2, so stamping must not write there.
    EXPECT_EQ(type1.getAgentId(), 21);
}

// Codec 1 runs at 7000 Hz, so 7000 ticks are one second. A default codec gives back the round time
// without dividing by its clock. Special durations such as infinity become the invalid mark, or 0
// when counted in microseconds.
TEST(RtpHeaderTime, FreeConversions) {
    const RtpHeader::Codec& g7221 = RtpHeader::getCodec(1);
    EXPECT_EQ(timeToRtpTimestamp(g7221, 100, pt::seconds(101)), 7000);
    EXPECT_EQ(rtpTimestampToTime(g7221, 100, 7000), pt::seconds(101));
    EXPECT_EQ(rtpTimestampToTime(RtpHeader::Codec(), 100, 7000), pt::seconds(100));
    EXPECT_TRUE(rtpTimestampToTime(g7221, 100, RtpHeader::INVALID_TIMESTAMP).is_not_a_date_time());
    EXPECT_EQ(timeToRtpTimestamp(g7221, 0, pt::time_duration(pt::pos_infin)), RtpHeader::INVALID_TIMESTAMP);
    EXPECT_EQ(durationMicros(pt::time_duration(pt::not_a_date_time)), 0);
    EXPECT_EQ(durationMicros(pt::milliseconds(-3)), -3000);
}

// --- text ---------------------------------------------------------------------

TEST(RtpHeader, PrintsOneLine) {
    struct Case {
        const char* name;
        std::function<RtpHeader()> make;
        const char* line;
    };
    const Case cases[] = {
        {"type1", [] { return RtpHeader(1, 1, 5, 1, 5, 9, 3); },
         "< RTP (32 bytes):: V:2; P:0; X:0; CC:0; M:0; PT:G.729a @ 8 Kbps; Seq:1; Ts: 0 (00:00:03); SSrc: 5; "
         "Checksum: 0; Version: 1; Type: 1; DSCP: 0; IpId: 0; Round: 3; AgentId: 5; TaskId: 9>\n"},
        {"type1_v2_negative_ids",
         [] {
             RtpHeader h(2, 1, 127, 65535, -1, -2, 4000000000u);
             h.setDscp(46);
             h.setIpId(258);
             // Called for its side effect: it stores the checksum, so the line shows 25672. The
             // headers that are printed without it show 0.
             h.toBytes();
             return h;
         },
         "< RTP (56 bytes):: V:2; P:0; X:0; CC:0; M:0; PT:minimum codec; Seq:65535; Ts: 0 (1111111:06:40); "
         "SSrc: 4294967295; Checksum: 25672; Version: 2; Type: 1; DSCP: 46; IpId: 258; Round: 4000000000; "
         "AgentId: -1; TaskId: -2>\n"},
        {"type3",
         [] {
             RtpHeader h(1, 3, 4, 1, 0, 0, 3);
             h.setClockOffset(ZERO_OFFSET);
             h.setTimestamp(pt::microseconds(3062500), false);
             return h;
         },
         "< RTP (36 bytes):: V:2; P:0; X:0; CC:0; M:0; PT:G.723.1 @ 6.4 Kbps; Seq:1; Ts: 500 (00:00:03.062500); "
         "SSrc: 0; Checksum: 0; Version: 1; Type: 3; DSCP: 0; IpId: 0; Round: 3; Ts: 500; Unused: 0; StreamId: 0>\n"},
        {"type5", [] { return RtpHeader(5, 0, 2, 1, "00112233-4455-6677-8899-aabbccddeeff", -3, 0); },
         "< RTP (172 bytes):: V:2; P:0; X:0; CC:0; M:0; PT:G.711 @ 64 Kbps; Seq:2; Ts: 0 (00:00:00); SSrc: 1234; "
         "Checksum: 0; Version: 2; Type: 5; DSCP: 0; IpId: 0; Round: 0; "
         "EndpointAgentId: 00112233-4455-6677-8899-aabbccddeeff; TestId: -3>\n"},
        {"type7_no_part", [] { return RtpHeader(2, 7, 9, 0, 0, 0, 0); },
         "< RTP (172 bytes):: V:2; P:0; X:0; CC:0; M:0; PT:G.722 @ 64 Kbps; Seq:0; Ts: 0 (00:00:00); SSrc: 0; "
         "Checksum: 0; Version: 2; Type: 7; DSCP: 0; IpId: 0; Round: 0>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpHeader h = c.make();
        std::ostringstream out;
        // print has to write decimal numbers even when the caller's stream is set to hex.
        out << std::hex;
        h.print(out);
        EXPECT_EQ(out.str(), c.line);
        // dump writes the same line to standard output.
        testing::internal::CaptureStdout();
        h.dump();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

// Digits are taken in pairs, so "abc" gives 0xab and drops the c, and bytes not given stay zero.
// The doubled hyphen is pinned too: "ab--cd" gives 0xab, 0x0c and not 0xcd.
TEST(RtpHeader, HexIdText) {
    const std::array<uint8_t, 16> ordered = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const std::array<uint8_t, 16> zero{};
    struct Case {
        const char* text;
        std::array<uint8_t, 16> bytes;
    };
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", ordered},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", ordered}, // upper case reads the same
        {"00112233445566778899aabbccddeeff", ordered},
        {"00112233445566778899aabbccddeeff0011", ordered}, // stops after 16 bytes
        {"", zero},
        {"a", zero},
        {"zz", zero},
        {"abc", {0xab}},
        {"ab-", {0xab}},
        {"ab-cd", {0xab, 0xcd}},
        {"ab--cd", {0xab, 0x0c}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHexId(c.text), c.bytes);
    }
    EXPECT_EQ(formatHexId(ordered.data(), ordered.data() + 16), "00112233-4455-6677-8899-aabbccddeeff");
    // Anything other than 16 bytes gives an empty text instead of a partial id.
    EXPECT_EQ(formatHexId(ordered.data(), ordered.data() + 15), "");
    EXPECT_EQ(formatHexId(ordered.data(), ordered.data()), "");
}

// Comparing each length from 0 to 7 covers the empty range and the odd ones, where the last byte
// has no partner.
TEST(RtpHeader, ProbeChecksumMatchesRfc1071OnLittleEndian) {
    const Bytes data = fromHex("6162630001ff80");
    for (size_t n = 0; n <= data.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(probeChecksum(data.data(), data.data() + n), utils::internetChecksum(data.data(), data.data() + n));
    }
    // Read as little-endian words, 61 62 63 is 0x6261 + 0x0063 = 0x62c4, whose complement is
    // 0x9d3b.
    EXPECT_EQ(probeChecksum(data.data(), data.data() + 3), 0x9d3b);
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
