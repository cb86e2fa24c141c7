/*
 * Pins the codec table behind RtpHeader::getCodec and the values worked out from its rows. Each
 * expected row is written out in full and compared field by field with the one looked up by id,
 * together with its display name. Ids outside the table must throw, while codecDisplayName answers
 * an id it does not know with a fixed text. Other RTP code sizes its packets and time stamps from
 * these rows, so a changed number here changes what goes on the wire.
 */
#include "net/RtpCodec.h"

#include <gtest/gtest.h>

namespace vx {
namespace ravlet {
namespace net {
namespace {

TEST(RtpCodec, TableRows) {
    // payloadBytes and packetMs are products with framesPerPacket: G726-32 has 4 frames of 20
    // bytes and 5 ms, which makes 80 bytes and 20 ms.
    struct Row {
        int id;
        const char* name;
        int wideband, clock, bytesPerFrame, frameMs, framesPerPacket, payloadBytes, packetMs;
        float delay, ie, bpl;
        const char* display;
    };
    const Row rows[] = {
        {0, "PCMU", 0, 8000, 80, 10, 2, 160, 20, 20.125f, 0, 34, "G.711 @ 64 Kbps"},
        {1, "G7221", 1, 7000, 60, 20, 1, 60, 20, 40, 33.3f, 6.2f, "G.722.1 @ 24 Kbps"},
        {2, "G7221", 1, 7000, 80, 20, 1, 80, 20, 40, 25.5f, 6.3f, "G.722.1 @ 32 Kbps"},
        {3, "G726-32", 0, 8000, 20, 5, 4, 80, 20, 20.125f, 12, 24, "G.726 @ 32 Kbps"},
        {4, "G723", 0, 8000, 24, 30, 1, 24, 30, 37.5f, 15, 20, "G.723.1 @ 6.4 Kbps"},
        {5, "G729", 0, 8000, 10, 10, 2, 20, 20, 25, 11, 17, "G.729a @ 8 Kbps"},
        {6, "x-msrta", 1, 16000, 112, 20, 1, 112, 20, 30, 23, 15, "RTAudio @ 45 Kbps (WB)"},
        {7, "x-msrta", 0, 8000, 70, 20, 1, 70, 20, 30, 36, 26, "RTAudio @ 27.8 Kbps"},
        {8, "SILK", 1, 16000, 90, 20, 1, 90, 20, 25, 8, 90, "SILK @ 36 Kbps (WB)"},
        {9, "G722", 1, 8000, 80, 10, 2, 160, 20, 25, 14.5f, 50, "G.722 @ 64 Kbps"},
        {127, "CUSTOM", 0, 1000, 44, 0, 1, 44, 0, 0, 0, 0, "minimum codec"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const RtpHeader::Codec& c = RtpHeader::getCodec(row.id);
        EXPECT_EQ(c.id, row.id);
        EXPECT_EQ(c.name, row.name);
        EXPECT_EQ(c.wideband, row.wideband);
        EXPECT_EQ(c.clock, row.clock);
        EXPECT_EQ(c.bytesPerFrame, row.bytesPerFrame);
        EXPECT_EQ(c.frameMs, row.frameMs);
        EXPECT_EQ(c.framesPerPacket, row.framesPerPacket);
        EXPECT_EQ(c.payloadBytes, row.payloadBytes);
        EXPECT_EQ(c.packetMs, row.packetMs);
        EXPECT_EQ(c.delay, row.delay);
        EXPECT_EQ(c.ie, row.ie);
        EXPECT_EQ(c.bpl, row.bpl);
        EXPECT_EQ(codecDisplayName(c), row.display);
        // Rows are handed out by reference, never copied.
        EXPECT_EQ(&RtpHeader::getCodec(row.id), &c);
    }
}

TEST(RtpCodec, UnknownIdsThrow) {
    // 10 follows the last consecutive id, and 126 and 128 sit on either side of 127, so a lookup
    // by range instead of by exact id would fail here.
    for (int id : {10, -1, 126, 128}) {
        SCOPED_TRACE(id);
        try {
            RtpHeader::getCodec(id);
            FAIL() << "no exception";
        } catch (const RtpHeader::RtpException& e) { // CodecException is an RtpException
            EXPECT_EQ(std::string(e.what()), "unsupported codec enum: " + std::to_string(id));
            EXPECT_NE(dynamic_cast<const RtpHeader::CodecException*>(&e), nullptr);
        }
    }
}

TEST(RtpCodec, DerivedValuesAndDisplayNames) {
    // 160 payload bytes are 1280 bits, and 1280 over 20 ms gives 64; the 20 bytes of codec 5 give
    // 160 / 20 = 8.
    EXPECT_FLOAT_EQ(RtpHeader::getCodec(0).bitsPerPacketOver(20), 64.0f);
    EXPECT_FLOAT_EQ(RtpHeader::getCodec(5).bitsPerPacketOver(20), 8.0f);
    const RtpHeader::Codec none;
    EXPECT_EQ(none.payloadBytes, 0);
    EXPECT_EQ(none.name, "");
    EXPECT_EQ(codecDisplayName(none), "G.711 @ 64 Kbps"); // a default row has id 0
    // Three frames of 10 bytes and 10 ms make 30 of each. The id is not in the table, which the
    // constructor accepts.
    const RtpHeader::Codec other(42, 0, 8000, 10, 10, 3, "X", 0, 0, 0);
    EXPECT_EQ(other.payloadBytes, 30);
    EXPECT_EQ(other.packetMs, 30);
    EXPECT_EQ(codecDisplayName(other), "unknown codec");
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
