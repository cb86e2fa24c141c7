/*
 * Feeds hand-made pings with fixed time stamps into a packet tracker and checks the loss, delay,
 * jitter, reordering and DSCP figures it derives, along with its record keeping and log lines.
 * Table rows build their pings with steady or a literal list; statsOf opens one stream, adds the
 * pings in list order and asks for the figures, which TrackerStats compares with the row. The
 * other tests cover stream records, timers, printing and key order. Trackers are local to a test,
 * so no stream carries over. A stream must be created before packets go in, and a LogScope must
 * stand before the calls whose lines it checks.
 */
#include "OnewayPingPacketTracker.h"

#include "asio/Asio.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vx::ravlet {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using Tracker = OnewayPingPacketTracker;
using Stream = Tracker::TaskInstanceInformation;

// Stamps near today's clock, in whole milliseconds since the epoch.
constexpr int64_t BASE_MS = 1700000000000;
// Marks a ping without a time stamp; it lies far outside the values built from BASE_MS, so no real
// stamp here can be mistaken for it.
constexpr int64_t NO_STAMP = INT64_MIN;

// The marker becomes Boost's special not_a_date_time duration, which is how the tracker is handed
// a ping that has no send time.
time_duration at(int64_t ms) {
    return ms == NO_STAMP ? time_duration(boost::posix_time::not_a_date_time) : milliseconds(ms);
}

struct Ping {
    uint32_t sequence;
    int64_t sendMs; // NO_STAMP: the header carried none
    int64_t arrivalMs;
};

// Pings first..last, each sent 100 ms after the previous one and captured `delay` ms after its stamp.
std::vector<Ping> steady(uint32_t first, uint32_t last, int64_t delay) {
    std::vector<Ping> pings;
    // The counter is 64 bits wide because last may be 0xFFFFFFFF: a 32-bit counter would wrap to 0
    // after it and the loop would not end.
    for (uint64_t s = first; s <= last; ++s) {
        // Counted from first, not from 0, so the stamps start at BASE_MS whatever the first
        // sequence number is: steady(5, 49, 10) sends ping 5 at BASE_MS and ping 6 at 100 ms
        // later.
        const int64_t sent = BASE_MS + static_cast<int64_t>(s - first) * 100;
        pings.push_back({static_cast<uint32_t>(s), sent, sent + delay});
    }
    return pings;
}

// A stream fed through the tracker the way the server task feeds it.
Tracker::StreamStats statsOf(Tracker& tracker, const std::vector<Ping>& pings, uint32_t seqStep = 1) {
    // Round, task and agent, in that order.
    const Tracker::StreamKey key{1, 7, 9};
    // The addresses go in as destination first, then source. The last three arguments are the IP
    // total length, the DSCP value and the time the stream was seen.
    Stream* stream =
        tracker.getOrCreateTaskInstance(key, "198.18.0.1", "198.18.1.2", 40000, 100, 0, at(BASE_MS)).second;
    for (const Ping& p : pings) {
        // A refused ping fails the test, so a list must hold distinct sequence numbers and no more
        // of them than the tracker's window takes.
        EXPECT_TRUE(tracker.addPacket(*stream, p.sequence, at(p.sendMs), at(p.arrivalMs))) << p.sequence;
    }
    return tracker.generateStreamStats(*stream, seqStep);
}

// In delay and jitter, -1 means that there was nothing to average, as opposed to 0, which is a
// measured value.
struct Expected {
    int32_t expected;
    int32_t lost;
    float delay;
    float jitter;
    int32_t outOfOrder;
};

// One row of the table. seqStep is how far apart two sequence numbers must be to form a jitter
// pair: with step 2 and pings 0, 2 and 3, only 0 and 2 pair up, so delays 10, 30 and 0 give a
// jitter of 20.
struct StatsCase {
    const char* name;
    bool ignoreTailLoss;
    uint32_t seqStep;
    Expected stats;
    std::vector<Ping> pings;
};

const int64_t T = BASE_MS;

Expected want(int32_t expected, int32_t lost, float delay, float jitter, int32_t outOfOrder) {
    return {expected, lost, delay, jitter, outOfOrder};
}

std::vector<Ping> pings(std::vector<Ping> list) { return list; }

// The window is 50 numbers from the first one received, and lost is expected minus received. With
// the switch on, a long enough gap at the end shrinks expected: pings 5..49 leave 50..54 open,
// five numbers, and 45 are expected, while 0..45 leave four and 50 stay expected. A span of only
// nine pings keeps its tail as loss. Jitter averages the absolute delay differences of paired
// pings: in jitter_only_for_neighbours the delays 10, 20, 50, 80 have mean 40, and pairs 0-1 and
// 3-4 give (10 + 30) / 2 = 20.
const StatsCase kStats[] = {
    {"all_fifty_in_order", true, 1, want(50, 0, 10, 0, 0), steady(0, 49, 10)},
    {"tail_twenty_missing_is_ignored", true, 1, want(30, 0, 10, 0, 0), steady(0, 29, 10)},
    {"tail_of_four_counts_as_lost", true, 1, want(50, 4, 10, 0, 0), steady(0, 45, 10)},
    {"span_of_nine_counts_the_tail", true, 1, want(50, 41, 10, 0, 0), steady(0, 8, 10)},
    {"window_starts_at_first_received", true, 1, want(45, 0, 10, 0, 0), steady(5, 49, 10)},
    {"tail_counted_without_the_switch", false, 1, want(50, 20, 10, 0, 0), steady(0, 29, 10)},
    {"last_beyond_the_window", true, 1, want(50, 48, 10, -1, 0), pings({{0, T, T + 10}, {60, T + 10, T + 20}})},
    // Sequence 1 carries no stamp: received, but no delay, and no jitter pair 0-1 or 1-2.
    {"missing_stamp_breaks_the_chain", true, 1, want(50, 46, 20, 10, 0),
     pings({{0, T, T + 10}, {1, NO_STAMP, T + 150}, {2, T + 200, T + 220}, {3, T + 300, T + 330}})},
    // 500 ms before the stamp: delay 0; 1500 ms before: left out of delay and jitter.
    {"early_arrival_counts_as_zero", true, 1, want(50, 48, 5, 10, 0),
     pings({{0, T + 10000, T + 9500}, {1, T + 11000, T + 11010}})},
    {"far_too_early_is_left_out", true, 1, want(50, 47, 15, 10, 0),
     pings({{0, T + 10000, T + 8500}, {1, T + 11000, T + 11010}, {2, T + 12000, T + 12020}})},
    // Arrivals 100, 90, 95: only sequence 1 came before its predecessor.
    {"out_of_order_once", true, 1, want(50, 47, 14, 7.5f, 1),
     pings({{0, T + 80, T + 100}, {1, T + 81, T + 90}, {2, T + 82, T + 95}})},
    {"jitter_only_for_neighbours", true, 1, want(50, 46, 40, 20, 0),
     pings({{0, T, T + 10}, {1, T + 100, T + 120}, {3, T + 300, T + 350}, {4, T + 400, T + 480}})},
    {"sequence_step_two", true, 2, want(50, 47, 40.0f / 3, 20, 0),
     pings({{0, T, T + 10}, {2, T + 100, T + 130}, {3, T + 200, T + 200}})},
    {"no_valid_stamp_at_all", true, 1, want(50, 48, -1, -1, 0), pings({{0, NO_STAMP, T}, {1, NO_STAMP, T + 100}})},
    // Two delays 2^31 ms apart: the distance does not fit 32 signed bits.
    {"delay_distance_beyond_32_bits", true, 1, want(50, 48, 1073741824.0f, 2147483648.0f, 0),
     pings({{0, T, T}, {1, T + 100 - 2147483648LL, T + 100}})},
    // 2^32 + 5 apart: cut to 32 bits the distance would read 5.
    {"delay_distance_beyond_32_bits_wrapping_to_small", true, 1, want(50, 48, 2147483648.0f, 4294967296.0f, 0),
     pings({{0, T, T + 10}, {1, T - 4294967296LL, T + 15}})},
    // The window that starts at 2^32 - 16 reaches past 2^32; the 16 pings are all that were expected.
    {"window_reaching_past_sequence_limit", true, 1, want(16, 0, 10, 0, 0), steady(0xFFFFFFF0u, 0xFFFFFFFFu, 10)},
    {"highest_sequence_numbers_in_a_full_window", true, 1, want(50, 0, 10, 0, 0), steady(0xFFFFFFCEu, 0xFFFFFFFFu, 10)},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatsCase; without it a failing row would be printed as raw bytes.
void PrintTo(const StatsCase& c, std::ostream* out) { *out << c.name; }

class TrackerStats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(TrackerStats, LossDelayJitterAndOrder) {
    const StatsCase& c = GetParam();
    Tracker tracker(50, c.ignoreTailLoss);
    const auto stats = statsOf(tracker, c.pings, c.seqStep);
    EXPECT_EQ(c.stats.expected, stats.expected);
    EXPECT_EQ(c.stats.lost, stats.lost);
    // Compared within a few units in the last place, since a mean such as 40/3 or one near 2^31
    // has no exact float.
    EXPECT_FLOAT_EQ(c.stats.delay, stats.delay);
    EXPECT_FLOAT_EQ(c.stats.jitter, stats.jitter);
    EXPECT_EQ(c.stats.outOfOrder, stats.outOfOrder);
    // statsOf passes DSCP 0 for its stream, so any row must report 0.
    EXPECT_EQ(0, stats.dscp);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, TrackerStats, ::testing::ValuesIn(kStats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OnewayPingPacketTracker, RecordWithoutPingsHasNoDelayAndLosesAll) {
    Tracker tracker(50, true);
    // statsOf still creates the stream for an empty list. With no ping received the tail rule does
    // not shrink the window, although the switch is on.
    const auto stats = statsOf(tracker, {});
    EXPECT_EQ(50, stats.expected);
    EXPECT_EQ(50, stats.lost);
    EXPECT_EQ(-1, stats.delay);
    EXPECT_EQ(-1, stats.jitter);
    EXPECT_EQ(0, stats.outOfOrder);
}

TEST(OnewayPingPacketTracker, TailLossRuleSaysWhatItDid) {
    test::LogScope scope("vx.ravlet");
    Tracker tracker(50, true);
    // Sequences 0..29 leave 20 of the 50 expected numbers open, which is the 20/50 in the line.
    statsOf(tracker, steady(0, 29, 10));
    EXPECT_TRUE(scope.log->contains("DEBUG Ignoring tail loss (20/50)")) << scope.log->all();

    Tracker beyond(50, true);
    statsOf(beyond, {{0, T, T + 10}, {60, T, T + 10}});
    EXPECT_TRUE(scope.log->contains("DEBUG Last sequence number is greater than the expected")) << scope.log->all();
}

TEST(OnewayPingPacketTracker, MeanDelayAboveOneSecondIsReportedWithTheDump) {
    test::LogScope scope("vx.sanity");
    Tracker exact(50, true);
    // A mean of exactly 1000 ms is still accepted; the count of 0 must be checked before the
    // second tracker logs into the same scope.
    EXPECT_FLOAT_EQ(1000.0f, statsOf(exact, {{0, T, T + 1000}, {1, T + 100, T + 1100}}).delay);
    EXPECT_EQ(0, scope.log->count("Invalid oneway ping data")) << scope.log->all();

    Tracker above(50, true);
    // Delays of 1000 and 1001 ms average 1000.5, just over the limit. The small stamps appear
    // unchanged in the dump.
    const auto stats = statsOf(above, {{0, 5000, 6000}, {1, 5100, 6101}});
    EXPECT_FLOAT_EQ(1000.5f, stats.delay);
    EXPECT_TRUE(scope.log->contains("WARN Invalid oneway ping data: [(5000,6000),(5100,6101),]")) << scope.log->all();
}

TEST(OnewayPingPacketTracker, RecordKeepsItsFirstPingAndCountsEveryDscp) {
    Tracker tracker(50, true);
    const Tracker::StreamKey key{3, 7, 9};
    auto [made, stream] = tracker.getOrCreateTaskInstance(key, "198.18.0.1", "198.18.1.2", 40000, 140, 46, at(T));
    ASSERT_TRUE(made);
    EXPECT_EQ("198.18.1.2", stream->sourceAddress);
    EXPECT_EQ("198.18.0.1", stream->destinationAddress);
    EXPECT_EQ(40000, stream->sourcePort);
    EXPECT_EQ(140, stream->ipTotalLength);
    EXPECT_EQ(at(T), stream->lastSeen);
    EXPECT_TRUE(tracker.addPacket(*stream, 7, at(T - 10), at(T)));

    // A repeated sequence number: refused, the first copy's times stay, yet it counts for DSCP and lastSeen.
    auto again = tracker.getOrCreateTaskInstance(key, "198.18.0.5", "198.18.1.5", 1, 1, 46, at(T + 50));
    EXPECT_FALSE(again.first);
    EXPECT_EQ(stream, again.second);
    EXPECT_FALSE(tracker.addPacket(*stream, 7, at(T + 40), at(T + 50)));
    EXPECT_EQ(at(T - 10), stream->packets.at(7).sendTime);
    EXPECT_EQ(at(T), stream->packets.at(7).arrivalTime);
    EXPECT_EQ("198.18.1.2", stream->sourceAddress);
    EXPECT_EQ(at(T + 50), stream->lastSeen);
    // getOrCreateTaskInstance does the counting, once per call, so the refused second packet is
    // included.
    EXPECT_EQ(2u, stream->dscpCounts.at(46));

    // A full stream refuses a further distinct sequence number.
    for (uint32_t s = 100; stream->packets.size() < 50; ++s) {
        // Sequence 7 is already held, so 49 more fill the stream. The assertion also ends the loop
        // on a refusal, when the size would stop growing.
        ASSERT_TRUE(tracker.addPacket(*stream, s, at(T), at(T)));
    }
    // Sequence 1 was not used before, so it is refused for lack of room and not as a duplicate.
    EXPECT_FALSE(tracker.addPacket(*stream, 1, at(T), at(T)));
    EXPECT_EQ(50u, stream->packets.size());

    EXPECT_EQ(stream, tracker.findTaskInstance(key));
    // Differs from the stored key in the agent alone; the count below shows that a lookup does not
    // create a stream.
    EXPECT_EQ(nullptr, tracker.findTaskInstance({3, 7, 10}));
    EXPECT_EQ(1u, tracker.streamCount());
}

TEST(OnewayPingPacketTracker, MostFrequentDscpTakesTheLowerOnATie) {
    const struct {
        std::vector<std::pair<uint8_t, int>> counts;
        uint8_t dscp;
    } cases[] = {
        {{{0, 3}, {46, 3}}, 0},
        {{{10, 1}, {46, 4}}, 46},
        {{{46, 2}, {10, 2}, {34, 3}}, 34},
        {{{63, 1}}, 63},
    };
    for (const auto& c : cases) {
        Tracker tracker(50, true);
        Stream* stream = nullptr;
        for (const auto& [dscp, n] : c.counts) {
            for (int i = 0; i < n; ++i) {
                // Calling this n times for one key counts the DSCP value n times on the same
                // stream; no packet is needed for that.
                stream = tracker.getOrCreateTaskInstance({1, 1, 1}, "a", "b", 1, 40, dscp, at(T)).second;
            }
        }
        EXPECT_EQ(c.dscp, tracker.mostFrequentDscp(*stream)) << int(c.dscp);
        EXPECT_EQ(c.dscp, tracker.generateStreamStats(*stream, 1).dscp) << int(c.dscp);
    }
    // Built without a tracker, so no DSCP value was ever counted; the answer is then 0.
    Stream empty("a", "b", 1, 40);
    EXPECT_EQ(0, Tracker(50, true).mostFrequentDscp(empty));
}

// Does nothing but count cancels, so a test can tell a timer that was released from one that was
// cancelled.
class StubTimer : public asio::IDeadlineTimer {
public:
    void expiresFromNow(boost::posix_time::time_duration&) override {}
    void asyncWait(asio::WaitHandler) override {}
    void cancel() override { ++cancels; }
    void noteExpiry(const boost::posix_time::time_duration&) override {}
    void waitUntilDue(const boost::posix_time::time_duration&) override {}
    int cancels = 0;
};

TEST(OnewayPingPacketTracker, EraseReleasesTheTimerWithoutCancellingIt) {
    Tracker tracker(50, true);
    auto timer = std::make_shared<StubTimer>();
    tracker.getOrCreateTaskInstance({1, 7, 9}, "a", "b", 1, 40, 0, at(T)).second->inactivityTimer = timer;
    tracker.getOrCreateTaskInstance({2, 7, 9}, "a", "b", 1, 40, 0, at(T));
    // One reference is the test's own, the other the stream's; erasing the stream must bring this
    // down to 1.
    EXPECT_EQ(2, timer.use_count());

    tracker.eraseTaskInstances({1, 7, 9});
    EXPECT_EQ(1, timer.use_count());
    EXPECT_EQ(0, timer->cancels);
    EXPECT_EQ(nullptr, tracker.findTaskInstance({1, 7, 9}));
    EXPECT_NE(nullptr, tracker.findTaskInstance({2, 7, 9}));
    EXPECT_EQ(1u, tracker.streamCount());
}

TEST(OnewayPingPacketTracker, PacketsPrintInSequenceOrder) {
    Tracker::PacketTrackerMap packets;
    EXPECT_EQ("[]", Tracker::packetsToString(packets));
    // Inserted before sequence 0 so that the printed order shows the map's sorting, not the order
    // of insertion.
    packets[1] = {milliseconds(25), milliseconds(36)};
    // Microseconds are cut, not rounded, to whole milliseconds: 5999 prints as 5 and 17001 as 17.
    packets[0] = {boost::posix_time::microseconds(5999), boost::posix_time::microseconds(17001)};
    EXPECT_EQ("[(5,17),(25,36),]", Tracker::packetsToString(packets));
    packets[2] = {at(NO_STAMP), milliseconds(40)};
    // A send time that is not_a_date_time is printed as its raw tick count in milliseconds: a
    // value next to INT64_MAX in microseconds, divided by 1000.
    EXPECT_EQ("[(5,17),(25,36),(9223372036854775,40),]", Tracker::packetsToString(packets));
}

TEST(OnewayPingPacketTracker, StreamKeysOrderByRoundThenTaskThenAgent) {
    Tracker tracker(50, true);
    tracker.getOrCreateTaskInstance({2, 1, 1}, "a", "b", 1, 40, 0, at(T));
    tracker.getOrCreateTaskInstance({1, 9, 9}, "a", "b", 1, 40, 0, at(T));
    tracker.getOrCreateTaskInstance({1, 9, 8}, "a", "b", 1, 40, 0, at(T));
    EXPECT_EQ(3u, tracker.streamCount());
    // The round decides first: 1 sorts before 2 although the task and agent numbers of the first
    // key are larger.
    EXPECT_LT(Tracker::StreamKey(1, 9, 9), Tracker::StreamKey(2, 1, 1));
    EXPECT_LT(Tracker::StreamKey(1, 9, 8), Tracker::StreamKey(1, 9, 9));
}

} // namespace
} // namespace vx::ravlet
