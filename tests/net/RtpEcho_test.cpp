// Our RTP probe header against the test reflector, written apart from it
// from the wire format: the reflector takes our requests, and we read its
// echoes (checksum, type, sequence, round and both time stamps).

#include "net/RtpHeader.h"
#include "support/RtpReflector.h"

#include <gtest/gtest.h>

#include <vector>

namespace vx::ravlet::net {
namespace {

using boost::posix_time::microseconds;
using vx::test::RtpReflector;

const uint32_t ROUND = 1700000000;

TEST(RtpEcho, ReflectorAndProbeHeaderAgree) {
    const struct {
        uint8_t version;
        uint8_t codec;
        int64_t agent;
    } cases[] = {{1, 0, 7}, {1, 5, 7}, {2, 0, int64_t(1) << 40}, {2, 127, int64_t(1) << 40}, {1, 6, 9}};
    const int64_t arrival = int64_t(ROUND + 30) * 1000000 + 250000;
    const int64_t departure = arrival + 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.codec));
        RtpHeader probe(c.version, 1, c.codec, 4711, c.agent, 3, ROUND);
        probe.setTimestamp(microseconds(arrival - 8000), true);
        const std::vector<uint8_t> request = probe.toBytes();
        const std::vector<uint8_t> echo =
            RtpReflector::echo(request.data(), request.size(), arrival, departure, 0xbeef, 46);
        ASSERT_FALSE(echo.empty());
        // A type-2 packet: the codec's payload behind the RTP header.
        EXPECT_EQ(RtpHeader::getCodec(c.codec).payloadBytes + 12u, echo.size());

        const RtpHeader reply(echo.data(), echo.size());
        EXPECT_FALSE(reply.isCorrupted());
        EXPECT_EQ(2, reply.getType());
        EXPECT_EQ(c.version, reply.getVersion());
        EXPECT_EQ(4711, reply.getSequence());
        EXPECT_EQ(ROUND, reply.getRound());
        EXPECT_EQ(0xbeef, reply.getIpId());
        EXPECT_EQ(46, reply.getDscp());
        EXPECT_TRUE(probe.matchesResponse(echo.data(), echo.size()));
        // Within one codec tick.
        const double tick = 1e6 / RtpReflector::clockRate(c.codec);
        EXPECT_NEAR(double(arrival), double(reply.getTs2Time().total_microseconds()), tick);
        EXPECT_NEAR(double(departure), double(reply.getTimestampTime().total_microseconds()), tick);
    }
}

TEST(RtpEcho, ReflectorAnswersRequestsOnly) {
    RtpHeader probe(1, 1, 0, 1, 7, 3, ROUND);
    std::vector<uint8_t> request = probe.toBytes();
    EXPECT_FALSE(RtpReflector::echo(request.data(), request.size(), 0, 0, 1, 0).empty());
    std::vector<uint8_t> corrupted = request;
    corrupted[21] ^= 1; // the round, under the checksum
    EXPECT_TRUE(RtpReflector::echo(corrupted.data(), corrupted.size(), 0, 0, 1, 0).empty());
    RtpHeader reply(1, 2, 0, 1, 7, 3, ROUND);
    const std::vector<uint8_t> echo = reply.toBytes();
    EXPECT_TRUE(RtpReflector::echo(echo.data(), echo.size(), 0, 0, 1, 0).empty());
    EXPECT_TRUE(RtpReflector::echo(request.data(), 31, 0, 0, 1, 0).empty());
}

} // namespace
} // namespace vx::ravlet::net
