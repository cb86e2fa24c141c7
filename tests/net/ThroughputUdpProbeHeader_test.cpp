/*
 * Checks the byte layout of a probe header that exists in a 33-byte and a 49-byte form, chosen by
 * ids64. The tests fill a Fields value, have it written into a raw buffer, and then compare single
 * offsets or read the whole header back. The byte at index 8 tells the forms apart: 100 for the
 * short one, 101 for the long one. The tests share no state, since each builds its own buffers.
 */
#include "net/ThroughputUdpProbeHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using vx::ravlet::net::ThroughputUdpProbeHeader;
using Fields = ThroughputUdpProbeHeader::Fields;

// Copies the value out with memcpy because fields sit at unaligned offsets such as 9 and 13, where
// a cast pointer would be undefined behaviour. The value is taken in the host's byte order and the
// offset is not checked, so offset plus sizeof(T) must stay within the vector.
template <typename T> T at(const std::vector<uint8_t>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

Fields streamFields(bool ids64, int64_t agentId) {
    Fields f;
    f.ids64 = ids64;
    f.agentId = agentId;
    f.taskId = 0;
    f.round = 1700000000;
    f.packetCount = 8964;
    f.sequence = 0;
    f.durationSeconds = 10;
    // Pad length is what remains of a 1400-byte payload after the header: 1400 - 33 = 1367, or
    // 1400 - 49 = 1351 with 64-bit identifiers.
    f.padLength = static_cast<uint16_t>(1400 - ThroughputUdpProbeHeader::headerSize(ids64));
    return f;
}

TEST(ThroughputUdpProbeHeader, ThirtyThreeByteLayoutHoldsEveryFieldAtItsOffset) {
    // The 0xEE fill makes untouched bytes recognisable: byte 33 must still hold it after the
    // write.
    std::vector<uint8_t> buffer(1400, 0xEE);
    ThroughputUdpProbeHeader::write(buffer.data(), streamFields(false, 5));

    EXPECT_EQ(at<uint32_t>(buffer, 0), 5u);
    EXPECT_EQ(at<uint32_t>(buffer, 4), 0u);
    EXPECT_EQ(buffer[8], 100);
    EXPECT_EQ(at<int32_t>(buffer, 9), 1700000000);
    EXPECT_EQ(at<uint64_t>(buffer, 13), 8964u);
    EXPECT_EQ(at<uint64_t>(buffer, 21), 0u);
    EXPECT_EQ(at<uint16_t>(buffer, 29), 10);
    EXPECT_EQ(at<uint16_t>(buffer, 31), 1367);
    // Nothing past the header is touched.
    EXPECT_EQ(buffer[33], 0xEE);
}

TEST(ThroughputUdpProbeHeader, FortyNineByteLayoutStartsWithEightZeroBytes) {
    std::vector<uint8_t> buffer(1400, 0xEE);
    // 4294967296 is 2^32, one more than 32 bits can hold, so a field cut to 32 bits would read
    // back as 0.
    Fields f = streamFields(true, 4294967296LL);
    f.taskId = 4294967297LL;
    ThroughputUdpProbeHeader::write(buffer.data(), f);

    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(buffer[i], 0) << "byte " << i;
    }
    EXPECT_EQ(buffer[8], 101);
    EXPECT_EQ(at<int64_t>(buffer, 9), 4294967296LL);
    EXPECT_EQ(at<int64_t>(buffer, 17), 4294967297LL);
    EXPECT_EQ(at<int32_t>(buffer, 25), 1700000000);
    EXPECT_EQ(at<uint64_t>(buffer, 29), 8964u);
    EXPECT_EQ(at<uint64_t>(buffer, 37), 0u);
    EXPECT_EQ(at<uint16_t>(buffer, 45), 10);
    EXPECT_EQ(at<uint16_t>(buffer, 47), 1351);
    EXPECT_EQ(buffer[49], 0xEE);
}

TEST(ThroughputUdpProbeHeader, ShortLayoutKeepsTheLowThirtyTwoBitsOfIdentifiers) {
    std::vector<uint8_t> buffer(33);
    // Both identifiers have bits above the low 32: 0x100000005 is stored as 5 and 0x200000007 as
    // 7.
    Fields f = streamFields(false, 0x100000005LL);
    f.taskId = 0x200000007LL;
    ThroughputUdpProbeHeader::write(buffer.data(), f);
    EXPECT_EQ(at<uint32_t>(buffer, 0), 5u);
    EXPECT_EQ(at<uint32_t>(buffer, 4), 7u);
}

TEST(ThroughputUdpProbeHeader, SetSequenceWritesOnlySequenceAndPadLength) {
    for (bool ids64 : {false, true}) {
        SCOPED_TRACE(ids64 ? "49-byte layout" : "33-byte layout");
        std::vector<uint8_t> buffer(1400, 0);
        ThroughputUdpProbeHeader::write(buffer.data(), streamFields(ids64, ids64 ? 4294967296LL : 5));
        // Snapshot taken after the full write, so the loop below can tell which bytes setSequence
        // alone changed.
        std::vector<uint8_t> before = buffer;

        ThroughputUdpProbeHeader::setSequence(buffer.data(), ids64, 0xFFFFFFFFu, 841);

        const std::size_t seqAt = ids64 ? 37 : 21;
        const std::size_t padAt = ids64 ? 47 : 31;
        EXPECT_EQ(at<uint64_t>(buffer, seqAt), 0xFFFFFFFFull); // widened, not sign-extended
        // The last argument of setSequence is the whole payload size, header included: 841 gives a
        // pad length of 808 or 792.
        EXPECT_EQ(at<uint16_t>(buffer, padAt), 841 - ThroughputUdpProbeHeader::headerSize(ids64));
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const bool field = (i >= seqAt && i < seqAt + 8) || (i >= padAt && i < padAt + 2);
            if (!field) {
                ASSERT_EQ(buffer[i], before[i]) << "byte " << i;
            }
        }
    }
}

TEST(ThroughputUdpProbeHeader, PayloadOfExactlyTheHeaderHasPadLengthZero) {
    for (bool ids64 : {false, true}) {
        const std::size_t h = ThroughputUdpProbeHeader::headerSize(ids64);
        std::vector<uint8_t> buffer(h);
        ThroughputUdpProbeHeader::write(buffer.data(), streamFields(ids64, 1));
        // Replaces the pad length that write stored, 1367 or 1351, with h - h = 0.
        ThroughputUdpProbeHeader::setSequence(buffer.data(), ids64, 3, static_cast<uint16_t>(h));
        Fields read;
        ASSERT_TRUE(ThroughputUdpProbeHeader::read(buffer.data(), buffer.size(), read));
        EXPECT_EQ(read.padLength, 0);
        EXPECT_EQ(read.sequence, 3u);
    }
}

TEST(ThroughputUdpProbeHeader, ReadGivesBackWhatWasWritten) {
    for (bool ids64 : {false, true}) {
        Fields f = streamFields(ids64, ids64 ? -2 : 123456);
        f.taskId = ids64 ? 99999999999LL : 77;
        f.round = -5;
        f.packetCount = 0;
        f.sequence = 123456789;
        f.durationSeconds = 65535;
        // Only ten bytes follow the header, yet padLength must come back as 1367 or 1351: read
        // returns the stored field and does not derive it from the buffer size.
        std::vector<uint8_t> buffer(ThroughputUdpProbeHeader::headerSize(ids64) + 10);
        ThroughputUdpProbeHeader::write(buffer.data(), f);

        Fields r;
        ASSERT_TRUE(ThroughputUdpProbeHeader::read(buffer.data(), buffer.size(), r));
        EXPECT_EQ(r.ids64, ids64);
        EXPECT_EQ(r.agentId, f.agentId);
        EXPECT_EQ(r.taskId, f.taskId);
        EXPECT_EQ(r.round, f.round);
        EXPECT_EQ(r.packetCount, f.packetCount);
        EXPECT_EQ(r.sequence, f.sequence);
        EXPECT_EQ(r.durationSeconds, f.durationSeconds);
        EXPECT_EQ(r.padLength, f.padLength);
    }
}

TEST(ThroughputUdpProbeHeader, ReadRefusesShortPayloadsAndUnknownMarkers) {
    std::vector<uint8_t> v1(33), v2(49);
    ThroughputUdpProbeHeader::write(v1.data(), streamFields(false, 1));
    ThroughputUdpProbeHeader::write(v2.data(), streamFields(true, 1));
    Fields r;
    EXPECT_FALSE(ThroughputUdpProbeHeader::read(v1.data(), 0, r));
    // Eight bytes end just before the marker at index 8, so the layout cannot be told yet.
    EXPECT_FALSE(ThroughputUdpProbeHeader::read(v1.data(), 8, r));
    EXPECT_FALSE(ThroughputUdpProbeHeader::read(v1.data(), 32, r));
    EXPECT_TRUE(ThroughputUdpProbeHeader::read(v1.data(), 33, r));
    EXPECT_FALSE(ThroughputUdpProbeHeader::read(v2.data(), 48, r)); // marker 101 needs 49 bytes
    EXPECT_TRUE(ThroughputUdpProbeHeader::read(v2.data(), 49, r));
    v1[8] = 99;
    EXPECT_FALSE(ThroughputUdpProbeHeader::read(v1.data(), v1.size(), r));
}

} // namespace
