/*
 * Checks the text and the plausibility check of a server result that merges an optional ping part
 * with an optional throughput part. Small builders fill the parts, and two tables attach them to a
 * fresh result: one compares summary() and report() with a whole expected string, the other calls
 * validate() and compares the start of the exception's message. That message quotes the text of
 * the offending part, so a change to the wording shows up in both tables. Further tests cover the
 * starting state and the rate when nothing arrived in no time.
 */
#include "OnewayMergedServerResults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vx::ravlet {
namespace {

const asio::Endpoint SOURCE("198.18.1.2", 40000, 1, 1);
// This address is the server IP spelled out in the expected texts, so HEAD and the
// round_as_unsigned row must change with it.
const asio::Endpoint TARGET("10.1.2.3", 5000, 1, 1);

// The fields not set here keep their defaults, which the expected messages show as "OOO: 0" and
// "mss: 0".
OnewayPingResults pingPart(uint32_t expected, uint32_t received, uint32_t lost, float delay, float jitter) {
    OnewayPingResults p;
    p.expected = expected;
    p.received = received;
    p.lost = lost;
    p.delay = delay;
    p.jitter = jitter;
    return p;
}

// The duration is in milliseconds. The loss counters stay at their defaults and print as "0/0
// (lost/expected)".
OnewayServerThroughputResults throughputPart(uint64_t duration, uint64_t bytesRx, uint64_t bytesTx) {
    OnewayServerThroughputResults t;
    t.duration = duration;
    t.bytesRx = bytesRx;
    t.bytesTx = bytesTx;
    return t;
}

// 7 is the task id and 9 the agent id, printed as "Task/Client 7/9"; the default round matches the
// "#3" in HEAD.
OnewayMergedServerResults result(int round = 3) {
    return OnewayMergedServerResults(SOURCE, TARGET, 7, 9, round, 1700000000123, ONEWAY_PING);
}

TEST(OnewayMergedServerResults, StartsSuccessfulWithoutParts) {
    auto r = result();
    EXPECT_EQ(prober::ProbeTaskResult::SUCCESS, r.getStatus());
    EXPECT_EQ(ONEWAY_PING, r.serverType);
    EXPECT_EQ(1700000000123, r.time);
    EXPECT_EQ(0, r.roundStart);
    EXPECT_FALSE(r.ping);
    EXPECT_FALSE(r.throughput);
    EXPECT_EQ(7, r.getTaskId());
    EXPECT_EQ(9, r.getAgentId());
    EXPECT_EQ(TARGET, r.target_);
    EXPECT_EQ(SOURCE, r.source_);
}

TEST(ServerProbeTaskResult, StartsUndefinedWithItsServerType) {
    // Adds nothing but empty overrides, so the checks see what the base constructor sets:
    // UNDEFINED, where the merged result starts as SUCCESS.
    struct Bare : ServerProbeTaskResult {
        Bare() : ServerProbeTaskResult(SOURCE, TARGET, 7, 9, 3, ONEWAY_THROUGHPUT) {}
        void validate() override {}
        std::string summary() override { return ""; }
        std::string report() override { return ""; }
    } bare;
    EXPECT_EQ(prober::ProbeTaskResult::UNDEFINED, bare.getStatus());
    EXPECT_EQ("UNDEFINED", bare.getMessage());
    EXPECT_EQ(ONEWAY_THROUGHPUT, bare.serverType);
    EXPECT_EQ(3, bare.round_);
    EXPECT_EQ(0, bare.extraValue_);
}

struct TextCase {
    const char* name;
    int round;
    boost::optional<OnewayPingResults> ping;
    boost::optional<OnewayServerThroughputResults> throughput;
    std::string summary;
};

// Works on a copy. The packet size decides which size is printed: with 0 the text shows the mss,
// with 1400 it shows "pkt size: 1400" and leaves the mss out.
OnewayPingResults withSizes(OnewayPingResults p, uint32_t outOfOrder, uint16_t pktSize, uint16_t mss) {
    p.outOfOrder = outOfOrder;
    p.pktSize = pktSize;
    p.mss = mss;
    p.dscp = 46; // never shown
    return p;
}

// Ends in a space, and the throughput text starts with one, so a row without a ping part has two
// spaces in a row.
const std::string HEAD = "Task/Client 7/9: round #3, server IP 10.1.2.3: ";
const std::string PING_48 = "50/48/2 (expected/received/lost); OOO: 1; delay: 12.500000; jitter: 0.750000; mss: 100;";

// Megabytes are units of 1048576 bytes, but the rate counts millions of bits: 625 bytes in 500 ms
// are 5000 bits, so 10000 per second, printed as 0.010000mbps. The sent amount appears in the rows
// where it differs from the received one. For 1048576 bytes in a second the exact rate is
// 8.388608, so the expected 8.388609 also pins the rounding of the calculation. A duration of 0
// divides by zero in floating point and prints "inf".
const TextCase kTexts[] = {
    {"no_parts", 3, boost::none, boost::none, HEAD},
    {"round_as_unsigned", -1, boost::none, boost::none, "Task/Client 7/9: round #4294967295, server IP 10.1.2.3: "},
    {"ping_with_mss", 3, withSizes(pingPart(50, 48, 2, 12.5f, 0.75f), 1, 0, 100), boost::none, HEAD + PING_48},
    {"ping_with_packet_size", 3, withSizes(pingPart(50, 50, 0, 3, 0), 0, 1400, 100), boost::none,
     HEAD + "50/50/0 (expected/received/lost); OOO: 0; delay: 3.000000; jitter: 0.000000; pkt size: 1400;"},
    {"both_parts", 3, withSizes(pingPart(50, 48, 2, 12.5f, 0.75f), 1, 0, 100), throughputPart(500, 625, 625),
     HEAD + PING_48 + " - throughput: 0/0 (lost/expected); duration: 500ms; MB rx: 0.000596; rate: 0.010000mbps;"},
    {"throughput_sent_more_than_received", 3, boost::none, throughputPart(1000, 1048576, 2097152),
     HEAD + " - throughput: 0/0 (lost/expected); duration: 1000ms; MB rx: 1.000000; MB tx: 2.000000Mb; "
            "rate: 8.388609mbps;"},
    {"throughput_in_no_time", 3, boost::none, throughputPart(0, 1000, 1000),
     HEAD + " - throughput: 0/0 (lost/expected); duration: 0ms; MB rx: 0.000954; rate: infmbps;"},
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class MergedResultText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MergedResultText, SummaryAndReportAgree) {
    const TextCase& c = GetParam();
    auto r = result(c.round);
    r.ping = c.ping;
    r.throughput = c.throughput;
    EXPECT_EQ(c.summary, r.summary());
    EXPECT_EQ(r.summary(), r.report());
}

INSTANTIATE_TEST_SUITE_P(Texts, MergedResultText, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Zero bytes over zero time is 0/0, a NaN. Its sign is not fixed and may print as "-nan", so the
// label and the ending are searched for separately.
TEST(OnewayMergedServerResults, RateOfNothingInNoTimeIsNotANumber) {
    const std::string text = throughputPart(0, 0, 0).toString();
    EXPECT_NE(std::string::npos, text.find("rate: ")) << text;
    EXPECT_NE(std::string::npos, text.find("nanmbps;")) << text;
}

struct CheckCase {
    const char* name;
    boost::optional<OnewayPingResults> ping;
    boost::optional<OnewayServerThroughputResults> throughput;
    const char* thrown; // nullptr: passes
};

// Starts from values that pass on their own, so a failure can come only from the loss counters,
// such as 3 lost of 2 expected.
OnewayServerThroughputResults lossy(uint64_t lost, uint64_t expected) {
    auto t = throughputPart(500, 625, 625);
    t.lost = lost;
    t.expected = expected;
    return t;
}

// Comparisons such as NaN < 0 are false, so a check written only as a search for bad values would
// let it pass; the ping_delay_nan row demands a throw.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// The passing rows mark the limits: delay and jitter may be 0 but not negative, received may equal
// expected, and sent bytes may equal or exceed received ones, so 625 and 700 pass against 625
// where 624 fails. The last two rows fix the order: with both parts bad the message is about the
// ping, and a good ping does not hide a bad throughput.
const CheckCase kChecks[] = {
    {"no_parts", boost::none, boost::none, nullptr},
    {"ping_plausible", pingPart(50, 50, 0, 0, 0), boost::none, nullptr},
    {"ping_no_delay", pingPart(50, 0, 50, -1, -1), boost::none,
     "wrong metrics: 50/0/50 (expected/received/lost); OOO: 0; delay: -1.000000; jitter: -1.000000; mss: 0;"},
    {"ping_received_above_expected", pingPart(50, 51, 0, 1, 1), boost::none,
     "wrong metrics: 50/51/0 (expected/received/lost); OOO: 0; delay: 1.000000; jitter: 1.000000; mss: 0;"},
    {"ping_lost_above_expected", pingPart(50, 0, 51, 1, 1), boost::none,
     "wrong metrics: 50/0/51 (expected/received/lost); OOO: 0; delay: 1.000000; jitter: 1.000000; mss: 0;"},
    {"ping_jitter_negative", pingPart(50, 50, 0, 1, -0.5f), boost::none,
     "wrong metrics: 50/50/0 (expected/received/lost); OOO: 0; delay: 1.000000; jitter: -0.500000; mss: 0;"},
    {"ping_delay_nan", pingPart(50, 50, 0, NaN, 0), boost::none, "wrong metrics: 50/50/0 (expected/received/lost)"},
    {"throughput_plausible", boost::none, throughputPart(500, 625, 625), nullptr},
    {"throughput_more_tx", boost::none, throughputPart(500, 625, 700), nullptr},
    {"throughput_less_tx", boost::none, throughputPart(500, 625, 624),
     "wrong metrics: 0/0 (lost/expected); duration: 500ms; MB rx: 0.000596; MB tx: 0.000595Mb; rate: 0.010000mbps;"},
    {"throughput_lost_above_expected", boost::none, lossy(3, 2),
     "wrong metrics: 3/2 (lost/expected); duration: 500ms; MB rx: 0.000596; rate: 0.010000mbps;"},
    {"ping_checked_first", pingPart(50, 51, 0, 1, 1), lossy(3, 2), "wrong metrics: 50/51/0"},
    {"throughput_checked_after_a_good_ping", pingPart(50, 50, 0, 1, 1), lossy(3, 2), "wrong metrics: 3/2"},
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class MergedResultCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(MergedResultCheck, ValidateThrowsTheFirstImplausiblePart) {
    const CheckCase& c = GetParam();
    auto r = result();
    r.ping = c.ping;
    r.throughput = c.throughput;
    if (c.thrown == nullptr) {
        EXPECT_NO_THROW(r.validate());
        return;
    }
    try {
        r.validate();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Position 0 means that the message begins with the expected text, which lets a row give
        // only the first part, as the NaN row does to leave out how a NaN prints.
        EXPECT_EQ(0u, std::string(e.what()).find(c.thrown)) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, MergedResultCheck, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vx::ravlet
