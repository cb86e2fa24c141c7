/*
 * Fixes the wire format of the one-way TCP message header in its two versions, 30 bytes for v1 and
 * 39 for v2. Headers are built with setters, compared with literal bytes and parsed back through
 * the buffer constructor. On parsing, a first byte of 4 means v2, while in v1 that byte is the
 * type code itself. Callers use the v2 type values throughout; v1 codes are converted on the way
 * in and out, and unknown ones turn into PING with a logged warning.
 */
#include "net/OnewayTcpHeader.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace {

using Type = ConnectionOnewayTcp::message_type_v2_t;
using V1 = ConnectionOnewayTcp::message_type_t;
using Bytes = std::vector<uint8_t>;

class OnewayTcpHeaderTest : public ::testing::Test {
protected:
    // The logger name must be the one the header code writes to, or the checks for an empty log
    // would pass without testing anything.
    vx::test::LogScope log_{"vx.ravlet.ConnectionOnewayTcp"};
};

Bytes bytesOf(const OnewayTcpHeader& h) { return Bytes(h.data(), h.data() + h.size()); }

TEST_F(OnewayTcpHeaderTest, Version1Layout) {
    OnewayTcpHeader h(false);
    h.setType(Type::CLOCK_OFFSET);
    h.setSequence(7);
    h.setAgentId(5);
    h.setTaskId(9);
    h.setRound(3);
    // Integers are little-endian. After type and sequence, one byte each, come agent, task and
    // round with four bytes each, then 16 bytes for the two unset timestamps: 2 + 12 + 16 = 30.
    const Bytes expected = {0x01, 0x07, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0x03, 0, 0, 0, 0,
                            0,    0,    0,    0, 0, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0};
    EXPECT_EQ(h.size(), 30u);
    EXPECT_EQ(bytesOf(h), expected);

    const OnewayTcpHeader parsed(expected.data(), expected.size());
    EXPECT_FALSE(parsed.isV2());
    EXPECT_EQ(parsed.getType(), Type::CLOCK_OFFSET);
    EXPECT_EQ(parsed.getSequence(), 7);
    EXPECT_EQ(parsed.getAgentId(), 5);
    EXPECT_EQ(parsed.getTaskId(), 9);
    EXPECT_EQ(parsed.getRound(), 3);
    EXPECT_TRUE(log_.log->lines().empty());
}

TEST_F(OnewayTcpHeaderTest, Version2Layout) {
    OnewayTcpHeader h(true);
    h.setType(Type::PING);
    h.setSequence(1);
    // 2^32 does not fit in the four id bytes of v1. In v2 it sets the fifth byte of the agent id,
    // at offset 3 + 4 = 7.
    h.setAgentId(4294967296);
    h.setTaskId(2);
    h.setRound(3);
    const Bytes expected = {0x04, 0x02, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x03,
                            0,    0,    0,    0, 0, 0, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(h.size(), 39u);
    EXPECT_EQ(bytesOf(h), expected);

    const OnewayTcpHeader parsed(expected.data(), expected.size());
    EXPECT_TRUE(parsed.isV2());
    EXPECT_EQ(parsed.getType(), Type::PING);
    EXPECT_EQ(parsed.getSequence(), 1);
    EXPECT_EQ(parsed.getAgentId(), 4294967296);
    EXPECT_EQ(parsed.getTaskId(), 2);
    EXPECT_EQ(parsed.getRound(), 3);
}

TEST_F(OnewayTcpHeaderTest, RoundTripsEveryField) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2" : "v1");
        OnewayTcpHeader h(v2);
        h.setType(Type::THROUGHPUT);
        h.setDuration(60);
        h.setAgentId(v2 ? -5 : 0xfedcba98);
        // 2^40 needs the eight-byte task id of v2; v1 gets a value that fits in 32 bits.
        h.setTaskId(v2 ? int64_t{1} << 40 : 77);
        h.setRound(-2);
        h.setTs1(1700000000123456);
        h.setTs2(-1);
        Bytes wire = bytesOf(h);
        wire.insert(wire.end(), 16, 0xab); // a PING address block or payload behind it
        const OnewayTcpHeader parsed(wire.data(), wire.size());
        EXPECT_EQ(parsed.isV2(), v2);
        // The 16 bytes appended above are not counted: the size follows from the version, not from
        // the buffer length.
        EXPECT_EQ(parsed.size(), OnewayTcpHeader::headerSize(v2));
        EXPECT_EQ(bytesOf(parsed), bytesOf(h));
        EXPECT_EQ(parsed.getType(), Type::THROUGHPUT);
        EXPECT_EQ(parsed.getDuration(), 60);
        EXPECT_EQ(parsed.getAgentId(), v2 ? -5 : 0xfedcba98);
        EXPECT_EQ(parsed.getTaskId(), v2 ? int64_t{1} << 40 : 77);
        EXPECT_EQ(parsed.getRound(), -2);
        EXPECT_EQ(parsed.getTs1(), 1700000000123456);
        EXPECT_EQ(parsed.getTs2(), -1);
    }
    EXPECT_EQ(OnewayTcpHeader::headerSize(false), 30u);
    EXPECT_EQ(OnewayTcpHeader::headerSize(true), 39u);
}

TEST_F(OnewayTcpHeaderTest, Version1KeepsLow32BitsOfIds) {
    OnewayTcpHeader h(false);
    h.setAgentId(4294967295);
    EXPECT_EQ(h.getAgentId(), 4294967295);
    // Storing -1 keeps the bits 0xffffffff, which are read back unsigned. 2^32 + 12 below loses
    // its upper half and leaves 12.
    h.setAgentId(-1);
    EXPECT_EQ(h.getAgentId(), 4294967295);
    h.setTaskId(4294967296 + 12);
    EXPECT_EQ(h.getTaskId(), 12);
}

TEST_F(OnewayTcpHeaderTest, ShortBuffersThrow) {
    Bytes v1(39, 0);
    v1[0] = 1;
    Bytes v2(39, 0);
    v2[0] = 4;
    struct Case {
        const char* name;
        const Bytes& bytes;
        size_t size;
    };
    const Bytes empty;
    // Apart from the empty one, the vectors really hold 39 bytes and only the stated size is cut,
    // so the check must go by that size. v2_30 would be long enough for v1, which shows that the
    // limit depends on the version byte.
    const Case cases[] = {{"v1_29", v1, 29}, {"v2_38", v2, 38}, {"v2_30", v2, 30}, {"empty", empty, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            OnewayTcpHeader h(c.bytes.data(), c.size);
            FAIL() << "no exception";
        } catch (const OnewayTcpHeader::BufferTooSmall& e) {
            EXPECT_STREQ(e.what(), "Received less data than TCP message header");
        }
    }
    EXPECT_THROW(OnewayTcpHeader(nullptr, 40), OnewayTcpHeader::BufferTooSmall);
    // Surplus bytes are no error.
    const OnewayTcpHeader longV1(v1.data(), v1.size());
    EXPECT_FALSE(longV1.isV2());
    EXPECT_EQ(longV1.size(), 30u);
}

TEST_F(OnewayTcpHeaderTest, TypeCodesConvertBothWays) {
    struct Row {
        Type v2;
        uint8_t v1Code;
    };
    // The v1 codes differ from the v2 values: PING is 3 in v1 but 2 on the v2 wire.
    const Row rows[] = {{Type::CLOCK_OFFSET, 1}, {Type::CLOCK_OFFSET_REPLY, 2}, {Type::PING, 3}, {Type::THROUGHPUT, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.v2));
        EXPECT_EQ(convertTypeToV2(row.v1Code), row.v2);
        EXPECT_EQ(static_cast<uint8_t>(convertTypeToV1(row.v2)), row.v1Code);
        OnewayTcpHeader v1(false);
        v1.setType(row.v2);
        EXPECT_EQ(v1.data()[0], row.v1Code);
        EXPECT_TRUE(v1.hasKnownType());
        EXPECT_EQ(v1.getType(), row.v2);
        OnewayTcpHeader v2(true);
        v2.setType(row.v2);
        EXPECT_EQ(v2.data()[0], 4);
        EXPECT_EQ(v2.data()[1], static_cast<uint8_t>(row.v2));
        EXPECT_EQ(v2.getType(), row.v2);
    }
    EXPECT_TRUE(log_.log->lines().empty());
}

TEST_F(OnewayTcpHeaderTest, UnknownTypeCodesBecomePingWithWarning) {
    Bytes wire(30, 0);
    wire[0] = 9;
    const OnewayTcpHeader h(wire.data(), wire.size());
    EXPECT_FALSE(h.hasKnownType()); // and says nothing
    EXPECT_EQ(h.getType(), Type::PING);

    OnewayTcpHeader v1(false);
    // The conversion to v1 runs inside setType(), so this warning is logged when writing, not when
    // reading.
    v1.setType(static_cast<Type>(7));
    EXPECT_EQ(v1.data()[0], static_cast<uint8_t>(V1::PING));

    const std::vector<std::string> expected = {
        "WARN Error converting unknown oneway TCP message type 9 to its v2 counterpart",
        "WARN Error converting unknown oneway TCP message type 7 to its v1 counterpart"};
    // Comparing the whole list also proves that hasKnownType() logged nothing.
    EXPECT_EQ(log_.log->lines(), expected);
}

TEST(ConnectionOnewayTcp, StartsWithClockOffsetRequest) {
    const ConnectionOnewayTcp generator;
    EXPECT_TRUE(generator.clockOffset_.is_not_a_date_time());
    EXPECT_EQ(generator.messageType_, Type::CLOCK_OFFSET);
    EXPECT_EQ(generator.sequence_, 0);
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
