/*
 * Checks the bookkeeping of TCP sequence numbers: a set of 32-bit ranges that may cross 2^32, and
 * a tracker built on it that pairs received acknowledgements with sent segments. The set
 * arithmetic is tested with tables and against a plain set of numbers. For the tracker, tests
 * record segments with addSentPacket, pass acknowledgements to matchReceivedPacket and compare the
 * segment it returns; getLateMatches then gives pairs that could be settled only after a later
 * acknowledgement. A segment has to be recorded before its acknowledgement comes in, since a claim
 * on numbers never sent is expected to throw and leave the state as it was. Ranges are half open,
 * and a stored end of 0 means 2^32.
 */
#include "utils/TcpSequenceSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

using net::packet::Ipv4Layer;
using net::packet::Packet;
using net::packet::PacketPtr;
using net::packet::RawLayer;
using net::packet::TcpLayer;
using net::packet::TcpOptionSack;
using Space = TcpSequenceSpace::Space;
using Range = Space::Range;
using Ranges = std::vector<Range>;

constexpr uint32_t TOP = 0xffffffffu; // 2^32 - 1; TOP - n + 1 is 2^32 - n

// Adds the ranges one by one in the order given, so a table row can test the order of adding as
// well.
Space spaceOf(const Ranges& ranges) {
    Space space;
    for (const auto& range : ranges)
        space.add(range);
    return space;
}

std::string text(const Space& space) {
    std::ostringstream os;
    os << space;
    return os.str();
}

// A TCP segment of our side or of the peer.
PacketPtr segment(uint32_t seq, uint32_t ack, size_t payload = 0, const std::vector<TcpOptionSack::Block>& sack = {},
                  bool withSack = false) {
    // Sequence numbers count payload by length, so the content is one repeated byte. A payload of
    // 0 adds no raw layer.
    auto packet = std::make_shared<Packet>();
    Ipv4Layer ip;
    ip.setSourceIp("198.18.0.1");
    ip.setDestinationIp("198.18.0.2");
    packet->push(ip);
    TcpLayer tcp;
    tcp.setFlags(TcpLayer::ACK);
    tcp.setSequenceNumber(seq);
    tcp.setAcknowledgementNumber(ack);
    packet->push(tcp);
    // withSack puts in an option even when it has no blocks. That differs from having no option: a
    // plain ACK is accepted, while an empty SACK option is expected to be rejected.
    if (withSack || !sack.empty())
        packet->push(TcpOptionSack(sack));
    if (payload > 0)
        packet->push(RawLayer(std::vector<uint8_t>(payload, 0x5a)));
    // Not crafted: the bookkeeping reads fields only, and the property test
    // hands in more SACK blocks than an options area holds.
    return packet;
}

// The 7 is the peer's own sequence number, which plays no part in matching; the acknowledgement
// number and the blocks decide.
PacketPtr ackOf(uint32_t ack, const std::vector<TcpOptionSack::Block>& sack = {}) { return segment(7, ack, 0, sack); }

// ---------------------------------------------------------------------------
// Space arithmetic

struct AddCase {
    const char* name;
    Ranges added;
    // In stored form: sorted by begin, merged where ranges touch, and split at 2^32.
    Ranges expected;
};

TEST(TcpSequenceSpaceSpace, AddMergesSortsAndSplitsWrappingRanges) {
    // The range from TOP - 15 to 16 holds 16 numbers on each side of the wrap. It is stored as
    // [0,16[ and [TOP - 15,0[, low part first because of the sorting. Equal bounds mean an empty
    // range, as in {5, 5}, except for {0, 0}, which is the whole space. The range {100, 50} lacks
    // just 50 to 99, so adding {50, 100} completes the whole.
    const AddCase cases[] = {
        {"adjacent ranges merge", {{10, 20}, {20, 30}}, {{10, 30}}},
        {"bridging range merges three", {{10, 20}, {30, 40}, {15, 35}}, {{10, 40}}},
        {"range in a gap stays apart", {{10, 20}, {30, 40}, {25, 28}}, {{10, 20}, {25, 28}, {30, 40}}},
        {"added out of order", {{30, 40}, {10, 20}}, {{10, 20}, {30, 40}}},
        {"covered range changes nothing", {{10, 40}, {15, 20}}, {{10, 40}}},
        {"covering range swallows", {{15, 20}, {30, 35}, {10, 40}}, {{10, 40}}},
        {"touching on the left", {{20, 30}, {10, 20}}, {{10, 30}}},
        {"wrapping range splits", {{TOP - 15, 16}}, {{0, 16}, {TOP - 15, 0}}},
        {"wrapping then overlapping the low part", {{TOP - 15, 16}, {8, 32}}, {{0, 32}, {TOP - 15, 0}}},
        {"range to the top stays last", {{TOP - 15, 0}, {10, 20}}, {{10, 20}, {TOP - 15, 0}}},
        {"merges into the range to the top", {{TOP - 15, 0}, {TOP - 255, TOP - 15}}, {{TOP - 255, 0}}},
        {"empty range changes nothing", {{10, 20}, {5, 5}}, {{10, 20}}},
        {"zero-zero makes the space whole", {{10, 20}, {0, 0}}, {{0, 0}}},
        {"whole space absorbs more", {{0, 0}, {TOP - 3, 7}, {100, 200}}, {{0, 0}}},
        {"two halves make the whole", {{0, 0x80000000u}, {0x80000000u, 0}}, {{0, 0}}},
        {"wrap meeting itself makes the whole", {{100, 50}, {50, 100}}, {{0, 0}}},
        {"one number below the top", {{TOP, 0}}, {{TOP, 0}}},
        {"range from zero", {{0, 1}, {1, 2}}, {{0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the stored ranges and not just the numbers they hold, so a missed merge fails
        // too.
        EXPECT_EQ(spaceOf(c.added).getRanges(), c.expected);
    }
}

struct SubtractCase {
    const char* name;
    Ranges from;
    // These are joined into one space first and then taken away in a single call.
    Ranges removed;
    Ranges expected;
};

TEST(TcpSequenceSpaceSpace, SubtractShrinksRemovesAndSplits) {
    // Taking {TOP - 9, 10} from the whole removes ten numbers on each side of the wrap and leaves
    // the single range [10,TOP - 9[. In the last row the cut removes just the number TOP, so the
    // stored end goes from 0, meaning 2^32, to TOP.
    const SubtractCase cases[] = {
        {"hole splits a range", {{10, 20}}, {{12, 15}}, {{10, 12}, {15, 20}}},
        {"hole in the range to the top", {{10, 0}}, {{20, 30}}, {{10, 20}, {30, 0}}},
        {"front cut", {{10, 0}}, {{5, 15}}, {{15, 0}}},
        {"whole minus whole", {{0, 0}}, {{0, 0}}, {}},
        {"nothing in common", {{10, 20}}, {{30, 40}}, {{10, 20}}},
        {"removing an empty space", {{10, 20}}, {}, {{10, 20}}},
        {"exact removal", {{10, 20}, {30, 40}}, {{10, 20}}, {{30, 40}}},
        {"one cut across two ranges", {{10, 20}, {30, 40}}, {{15, 35}}, {{10, 15}, {35, 40}}},
        {"several cuts in one range", {{0, 100}}, {{10, 20}, {30, 40}, {90, 100}}, {{0, 10}, {20, 30}, {40, 90}}},
        {"whole minus a wrapping range", {{0, 0}}, {{TOP - 9, 10}}, {{10, TOP - 9}}},
        {"wrapping minus its top part", {{TOP - 9, 10}}, {{TOP - 4, 0}}, {{0, 10}, {TOP - 9, TOP - 4}}},
        {"top end cut", {{TOP - 99, 0}}, {{TOP, 0}}, {{TOP - 99, TOP}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Space space = spaceOf(c.from);
        space.subtract(spaceOf(c.removed));
        EXPECT_EQ(space.getRanges(), c.expected);
    }
}

TEST(TcpSequenceSpaceSpace, ContainsMeansInsideOneRange) {
    // Stored as [0,5[, [10,30[, [40,50[ and [TOP - 9,0[. The first two ranges given merge, which
    // is why 10 to 30 counts as inside one range.
    const Space space = spaceOf({{10, 20}, {20, 30}, {40, 50}, {TOP - 9, 5}});
    EXPECT_TRUE(space.contains(10, 30));
    EXPECT_TRUE(space.contains(15, 16));
    EXPECT_TRUE(space.contains(TOP - 9, 0));
    EXPECT_TRUE(space.contains(TOP, 3));  // wrapping, each part inside
    EXPECT_TRUE(space.contains(33, 33));  // empty
    EXPECT_FALSE(space.contains(25, 45)); // spans a gap
    EXPECT_FALSE(space.contains(9, 11));
    EXPECT_FALSE(space.contains(TOP - 10, 0));
    // The part above the wrap would be [0,6[, one number more than the space holds there.
    EXPECT_FALSE(space.contains(TOP, 6));
    EXPECT_FALSE(space.contains(0, 0)); // the whole space
    EXPECT_TRUE(Space(0, 0).contains(0, 0));
    EXPECT_TRUE(Space(0, 0).contains(TOP, 1));
}

TEST(TcpSequenceSpaceSpace, SizeCountsNumbersAcrossTheWrap) {
    EXPECT_EQ(Space().size(), 0u);
    EXPECT_EQ(Space(1000, 1101).size(), 101u);
    EXPECT_EQ(Space(TOP - 15, 16).size(), 32u);
    EXPECT_EQ(Space(TOP, 0).size(), 1u);
    // The whole space has one number more than 32 bits can express, so the size has to be a 64-bit
    // value.
    EXPECT_EQ(Space(0, 0).size(), uint64_t(1) << 32);
    EXPECT_EQ(spaceOf({{10, 20}, {30, 35}}).size(), 15u);
}

TEST(TcpSequenceSpaceSpace, OrderingBySizeThenRanges) {
    // Smaller first, whatever the positions.
    EXPECT_LT(Space(500, 510), Space(10, 30));
    EXPECT_FALSE(Space(10, 30) < Space(500, 510));
    // Equal sizes: by begins, then by the stored ends, 0 lowest.
    EXPECT_LT(Space(10, 20), Space(11, 21));
    // Both hold 10 numbers and start with the same range, so the second begins, 20 and 30, decide.
    EXPECT_LT(spaceOf({{10, 15}, {20, 25}}), spaceOf({{10, 15}, {30, 35}}));
    // Sizes (4 + 6 and 5 + 5) and begins are equal. The first ends, 14 and 15, decide, although
    // the second ends compare the other way round.
    EXPECT_LT(spaceOf({{10, 14}, {20, 26}}), spaceOf({{10, 15}, {20, 25}}));
    // Both hold 9 numbers, 4 + 5 and 5 + 4, with the same begins, so again the ends decide.
    EXPECT_LT(spaceOf({{0, 4}, {TOP - 4, 0}}), spaceOf({{0, 5}, {TOP - 4, TOP}}));
    // Equal spaces are equivalent.
    EXPECT_FALSE(Space(10, 20) < Space(10, 20));
    EXPECT_EQ(Space(10, 20), spaceOf({{10, 15}, {15, 20}}));
    EXPECT_FALSE(Space() < Space());
    EXPECT_LT(Space(), Space(0, 1));
}

TEST(TcpSequenceSpaceSpace, PrintsRangesWithStoredEnds) {
    EXPECT_EQ(text(Space()), "{}");
    EXPECT_EQ(text(spaceOf({{1000, 1001}, {1001, 1101}})), "{[1000,1101[}");
    // TOP - 15 is 4294967280, or 2^32 - 16. The upper part is printed with its stored end of 0.
    EXPECT_EQ(text(Space(TOP - 15, 16)), "{[0,16[, [4294967280,0[}");
}

TEST(TcpSequenceSpaceSpace, SackOptionSpaceMergesBlocks) {
    EXPECT_TRUE(TcpSequenceSpace::sackOptionSpace(nullptr).empty());
    // An option without blocks gives the same empty space as no option. The temporary lives until
    // the end of the full expression, so the pointer stays valid during the call.
    EXPECT_TRUE(TcpSequenceSpace::sackOptionSpace(std::make_unique<TcpOptionSack>().get()).empty());
    // The blocks are out of order on purpose. 100 to 200 and 200 to 250 touch and merge, while the
    // last one wraps and is split in two.
    TcpOptionSack option({{300, 400}, {100, 200}, {200, 250}, {TOP - 9, 10}});
    EXPECT_EQ(TcpSequenceSpace::sackOptionSpace(&option).getRanges(),
              (Ranges{{0, 10}, {100, 250}, {300, 400}, {TOP - 9, 0}}));
}

// Random adds and subtracts within a window across 2^32, against a plain set
// of the numbers the space should hold.
TEST(TcpSequenceSpaceSpace, PropertyAgreesWithASetOfNumbers) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(20240611);
    const uint32_t origin = TOP - 299; // the window is [2^32 - 300, 300)
    constexpr uint32_t WINDOW = 600;
    // The begin lies in the window and the end 0 to 59 further on, so ends may pass the window:
    // 299 + 59 = 358. The additions are meant to wrap in 32 bits, as origin + 599 is 299.
    auto rangeIn = [&](uint32_t& b, uint32_t& e) {
        b = origin + random() % WINDOW;
        e = b + random() % 60;
    };
    for (int round = 0; round < 2000; ++round) {
        Space space;
        std::set<uint32_t> numbers;
        const int steps = 1 + int(random() % 12);
        for (int step = 0; step < steps; ++step) {
            uint32_t b, e;
            rangeIn(b, e);
            // Two out of three steps add, so that the space tends to hold something for the other
            // steps to cut.
            if (random() % 3 != 0) {
                space.add(b, e);
                // Compared with != because a range across 2^32 has its end below its begin; n goes
                // from TOP to 0 and still arrives at e.
                for (uint32_t n = b; n != e; ++n)
                    numbers.insert(n);
            } else {
                // Collects one to three ranges and subtracts them in one call, while the plain set
                // loses the same numbers one range at a time.
                Space cut;
                const int cuts = 1 + int(random() % 3);
                for (int i = 0; i < cuts; ++i) {
                    rangeIn(b, e);
                    cut.add(b, e);
                    for (uint32_t n = b; n != e; ++n)
                        numbers.erase(n);
                }
                space.subtract(cut);
            }
        }
        SCOPED_TRACE(text(space));
        // Invariant: sorted, disjoint, not touching, not empty, not wrapping.
        const auto& ranges = space.getRanges();
        for (size_t i = 0; i < ranges.size(); ++i) {
            // Read as 2^32 in 64 bits, an end of 0 still compares greater than any begin.
            const uint64_t end = ranges[i].second == 0 ? uint64_t(1) << 32 : ranges[i].second;
            ASSERT_LT(ranges[i].first, end);
            if (i > 0) {
                // Strictly less, because two ranges that touch should have been merged.
                ASSERT_LT(uint64_t(ranges[i - 1].second), ranges[i].first);
            }
            if (i + 1 < ranges.size()) {
                // An end of 0 reaches the top of the number space, so no range may follow it.
                ASSERT_NE(ranges[i].second, 0u);
            }
        }
        // Same numbers.
        std::set<uint32_t> held;
        for (const auto& range : ranges)
            for (uint32_t n = range.first; n != range.second; ++n)
                held.insert(n);
        ASSERT_EQ(held, numbers);
        ASSERT_EQ(space.size(), numbers.size());
        // A range is inside exactly when all its numbers are held and, on the
        // 64-bit line, no gap lies between them (a wrap is split at 2^32).
        for (int probe = 0; probe < 5; ++probe) {
            uint32_t b, e;
            rangeIn(b, e);
            // Starts out true, so an empty range away from zero counts as contained.
            bool all = true;
            for (uint32_t n = b; n != e && all; ++n)
                all = numbers.count(n) > 0;
            if (b == 0 && e == 0)
                all = space == Space(0, 0); // [0, 0) is the whole space
            ASSERT_EQ(space.contains(b, e), all) << b << ".." << e;
        }
    }
}

// ---------------------------------------------------------------------------
// Sent segments and acknowledgements

TEST(TcpSequenceSpace, PacketSpaceIsPayloadOrOneNumber) {
    TcpSequenceSpace space(1000);
    EXPECT_EQ(space.computePacketSpace(segment(1000, 1, 100)), Space(1000, 1100));
    EXPECT_EQ(space.computePacketSpace(segment(1000, 1)), Space(1000, 1001));
    // Twenty bytes from TOP - 9 put ten numbers below the wrap and ten from 0 on.
    EXPECT_EQ(space.computePacketSpace(segment(TOP - 9, 1, 20)).getRanges(), (Ranges{{0, 10}, {TOP - 9, 0}}));
    auto udp = std::make_shared<Packet>();
    udp->push(Ipv4Layer());
    udp->push(net::packet::UdpLayer());
    // Without a TCP layer there are no sequence numbers, and a null packet is treated alike: both
    // give an empty space instead of an error.
    EXPECT_TRUE(space.computePacketSpace(udp).empty());
    EXPECT_TRUE(space.computePacketSpace(nullptr).empty());
}

TEST(TcpSequenceSpace, AddSentPacketReportsARetransmission) {
    TcpSequenceSpace space(1000);
    auto first = segment(1000, 1, 100);
    EXPECT_TRUE(space.addSentPacket(first));
    // A different object with the same numbers: the sequence space makes it a retransmission, not
    // the pointer.
    EXPECT_FALSE(space.addSentPacket(segment(1000, 1, 100)));
    EXPECT_TRUE(space.addSentPacket(segment(1100, 1, 100)));
    EXPECT_TRUE(space.addSentPacket(segment(1200, 1))); // a bare ACK occupies one number
    EXPECT_EQ(space.getTotalSpace(), Space(1000, 1201));
    // The first recording is the one that is matched.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1100)), first);
}

TEST(TcpSequenceSpace, CumulativeAcknowledgementsMatchInTurn) {
    TcpSequenceSpace space(1000);
    auto s1 = segment(1000, 1, 100);
    auto s2 = segment(1100, 1, 100);
    space.addSentPacket(s1);
    space.addSentPacket(s2);
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1100)), s1);
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1200)), s2);
    EXPECT_EQ(space.getAckedSpace(), Space(1000, 1200));

    // The printed state serves as a snapshot, since it shows the spaces and the packet counts
    // together.
    std::ostringstream before;
    before << space;
    try {
        space.matchReceivedPacket(ackOf(1300));
        FAIL() << "no exception";
    } catch (const TcpSequenceSpace::AckException& e) {
        EXPECT_STREQ(e.what(), "illegal ack number");
        // The reported space runs from the base to the rejected number, including the part
        // acknowledged before, and not just from 1200 on.
        EXPECT_EQ(e.getSpace(), Space(1000, 1300));
    }
    std::ostringstream after;
    after << space;
    EXPECT_EQ(after.str(), before.str());
}

TEST(TcpSequenceSpace, IllegalAcknowledgementNumbers) {
    struct Case {
        const char* name;
        uint32_t ack;
    };
    // The sent space is [1000,1300[, so 1300 would be the highest legal number. Read as a range
    // from the base, an acknowledgement of 999 wraps and claims 2^32 - 1 numbers, far more than
    // was sent.
    const Case cases[] = {
        {"beyond everything sent", 1301},
        {"behind the base", 999},
        {"far behind the base", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSequenceSpace space(1000);
        space.addSentPacket(segment(1000, 1, 300));
        EXPECT_THROW(space.matchReceivedPacket(ackOf(c.ack)), TcpSequenceSpace::AckException);
        EXPECT_TRUE(space.getAckedSpace().empty());
        EXPECT_TRUE(space.getLateMatches().empty());
        // The state is as before: the segment is still there to be matched.
        EXPECT_EQ(space.getUnackedPackets().size(), 1u);
    }
}

TEST(TcpSequenceSpace, AcknowledgementOfTheBaseCoversNothing) {
    TcpSequenceSpace space(1000);
    auto bare = segment(1000, 1); // a segment without payload occupies one number
    space.addSentPacket(bare);
    // From the base to 1000 is an empty range. It is legal and covers no segment, not even one
    // that starts there, so the answer is null and not an exception.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1000)), nullptr);
    EXPECT_TRUE(space.getAckedSpace().empty());
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1001)), bare);
}

TEST(TcpSequenceSpace, SelectiveAcknowledgementsMatchSegments) {
    TcpSequenceSpace space(1000);
    auto s1 = segment(1000, 1, 100);
    auto s2 = segment(1100, 1, 100);
    auto s3 = segment(1200, 1, 100);
    for (const auto& s : {s1, s2, s3})
        space.addSentPacket(s);
    // s1 lost: the peer SACKs s3, then s2, then the retransmitted s1 arrives.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1000, {{1200, 1300}})), s3);
    // The block repeats the numbers of s3. Only [1100,1200[ is new, and that is exactly s2.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1000, {{1100, 1300}})), s2);
    EXPECT_EQ(space.getUnackedPackets(), std::vector<PacketPtr>{s1});
    // The ACK covers [1000,1300[; without the parts already SACKed, [1000,1100[ remains, the space
    // of s1.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1300)), s1);
    EXPECT_TRUE(space.getUnackedPackets().empty());
    EXPECT_EQ(space.getAckedSpace(), Space(1000, 1300));
}

TEST(TcpSequenceSpace, SackBlocksOutsideTheSentSpace) {
    struct Case {
        const char* name;
        std::vector<TcpOptionSack::Block> blocks;
        bool valid;
        Ranges acked; // when valid
    };
    // Invalid blocks are dropped whole and not trimmed: 1250 to 1350 gains nothing from its sent
    // half. A single valid block is enough to accept the packet, and then just that block counts.
    // The reversed block claims everything except 1100 to 1199.
    const Case cases[] = {
        {"all blocks outside", {{2000, 2100}, {500, 600}}, false, {}},
        {"no blocks", {}, false, {}},
        {"block reaching past the sent space", {{1250, 1350}}, false, {}},
        {"one valid block among invalid ones", {{2000, 2100}, {1100, 1200}, {500, 600}}, true, {{1100, 1200}}},
        {"reversed block wrapping far out", {{1200, 1100}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSequenceSpace space(1000);
        auto s1 = segment(1000, 1, 100);
        auto s2 = segment(1100, 1, 100);
        auto s3 = segment(1200, 1, 100);
        for (const auto& s : {s1, s2, s3})
            space.addSentPacket(s);
        // Acknowledging the base covers nothing, so the outcome rests on the blocks. The last
        // argument keeps the option in place for the row without blocks.
        auto received = segment(7, 1000, 0, c.blocks, true);
        if (c.valid) {
            EXPECT_EQ(space.matchReceivedPacket(received), s2);
            EXPECT_EQ(space.getAckedSpace().getRanges(), c.acked);
        } else {
            try {
                space.matchReceivedPacket(received);
                ADD_FAILURE() << "no exception";
            } catch (const TcpSequenceSpace::SAckException& e) {
                EXPECT_STREQ(e.what(), "could not find any valid s-acked space inside packet");
                TcpOptionSack option(c.blocks);
                // The exception carries the space of the blocks as received, merged like any other
                // option space.
                EXPECT_EQ(e.getSpace(), TcpSequenceSpace::sackOptionSpace(&option));
            }
            EXPECT_TRUE(space.getAckedSpace().empty());
            EXPECT_EQ(space.getUnackedPackets().size(), 3u);
        }
    }
}

TEST(TcpSequenceSpace, BothExceptionsAreSequenceSpaceErrors) {
    TcpSequenceSpace space(1000);
    space.addSentPacket(segment(1000, 1, 100));
    // Both exception types can be caught through this common base, which in turn is a
    // std::runtime_error.
    EXPECT_THROW(space.matchReceivedPacket(ackOf(5000)), TcpSequenceSpace::Exception);
    EXPECT_THROW(space.matchReceivedPacket(ackOf(1000, {{5000, 5001}})), std::runtime_error);
    // A valid ACK with invalid SACK blocks is rejected whole.
    EXPECT_THROW(space.matchReceivedPacket(ackOf(1100, {{5000, 5001}})), TcpSequenceSpace::SAckException);
    EXPECT_TRUE(space.getAckedSpace().empty());
}

TEST(TcpSequenceSpace, AcknowledgementOfTwoSegmentsWaitsForALateMatch) {
    TcpSequenceSpace space(1000);
    auto s1 = segment(1000, 1, 100);
    auto s2 = segment(1100, 1, 100);
    space.addSentPacket(s1);
    space.addSentPacket(s2);
    // ACK 1200 overtakes ACK 1100: no sent segment has the space [1000,1200).
    auto ack1200 = ackOf(1200);
    auto ack1100 = ackOf(1100);
    EXPECT_EQ(space.matchReceivedPacket(ack1200), nullptr);
    EXPECT_TRUE(space.getLateMatches().empty());
    EXPECT_TRUE(space.getUnackedPackets().empty()); // acknowledged, though not matched
    // Nothing here is newly acknowledged, as ACK 1200 had covered it before, yet the match is
    // found. Taking [1000,1100[ from the waiting [1000,1200[ leaves [1100,1200[, which settles s2
    // as a late match.
    EXPECT_EQ(space.matchReceivedPacket(ack1100), s1);
    auto late = space.getLateMatches();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].first, s2);
    EXPECT_EQ(late[0].second, ack1200);
    // Reading the late matches clears them, so a caller gets a pair once and has to keep it.
    EXPECT_TRUE(space.getLateMatches().empty());
}

TEST(TcpSequenceSpace, WaitingAcknowledgementHelpsMatchAWiderOne) {
    TcpSequenceSpace space(1000);
    auto s1 = segment(1000, 1, 100);
    auto s2 = segment(1100, 1, 100);
    auto s3 = segment(1200, 1, 100);
    for (const auto& s : {s1, s2, s3})
        space.addSentPacket(s);
    // A SACK of s2 and s3 together waits; the cumulative ACK of all three then
    // newly covers only s1 beyond what that SACK covered.
    auto sack = ackOf(1000, {{1100, 1300}});
    EXPECT_EQ(space.matchReceivedPacket(sack), nullptr);
    // [1000,1300[ less the waiting [1100,1300[ leaves [1000,1100[. The waiting SACK itself still
    // spans two segments and cannot be settled by this.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1300)), s1);
    EXPECT_TRUE(space.getLateMatches().empty()); // s2 and s3 stay unmatched
    EXPECT_TRUE(space.getUnackedPackets().empty());
}

TEST(TcpSequenceSpace, RepeatedAcknowledgementMatchesNothingNew) {
    TcpSequenceSpace space(1000);
    auto s1 = segment(1000, 1, 100);
    space.addSentPacket(s1);
    space.addSentPacket(segment(1100, 1, 100));
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1100)), s1);
    // The repeated number covers nothing beyond the acknowledged space. It must neither return s1
    // again nor turn up later as a late match.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1100)), nullptr);
    EXPECT_TRUE(space.getLateMatches().empty());
}

TEST(TcpSequenceSpace, SegmentWithoutTcpIsNeverMatched) {
    TcpSequenceSpace space(1000);
    auto udp = std::make_shared<Packet>();
    udp->push(Ipv4Layer());
    udp->push(net::packet::UdpLayer());
    // True means not recorded before, even though the packet adds no numbers to the total space.
    EXPECT_TRUE(space.addSentPacket(udp));
    EXPECT_TRUE(space.getTotalSpace().empty());
    // This acknowledgement covers an empty range, which must not be taken as equal to the empty
    // space of the UDP packet.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(1000)), nullptr);
    EXPECT_TRUE(space.getLateMatches().empty());
}

TEST(TcpSequenceSpace, AcrossTheWrap) {
    const uint32_t base = TOP - 99; // 2^32 - 100
    TcpSequenceSpace space(base);
    auto s1 = segment(base, 1, 100);     // [2^32 - 100, 0)
    auto s2 = segment(0, 1, 100);        // [0, 100)
    auto s4 = segment(TOP - 49, 1, 100); // [2^32 - 50, 50): wraps
    space.addSentPacket(s1);
    space.addSentPacket(s2);
    EXPECT_EQ(space.getTotalSpace().getRanges(), (Ranges{{0, 100}, {base, 0}}));
    // An acknowledgement of 0 stands for 2^32 here and covers the 100 numbers from the base up to
    // the wrap.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(0)), s1);
    EXPECT_EQ(space.matchReceivedPacket(ackOf(100)), s2);
    // The sent space ends at 100, so this claims one number too many.
    EXPECT_THROW(space.matchReceivedPacket(ackOf(101)), TcpSequenceSpace::AckException);

    // A wrapping segment matched by a SACK block that wraps as well.
    TcpSequenceSpace wrapped(base);
    auto before = segment(base, 1, 50); // [2^32 - 100, 2^32 - 50)
    wrapped.addSentPacket(before);
    wrapped.addSentPacket(s4);
    EXPECT_EQ(wrapped.matchReceivedPacket(ackOf(base, {{TOP - 49, 50}})), s4);
    // The ACK covers [2^32 - 100, 50). Without the SACKed part from 2^32 - 50 on, the 50 numbers
    // of the first segment remain.
    EXPECT_EQ(wrapped.matchReceivedPacket(ackOf(50)), before);
    EXPECT_EQ(wrapped.getAckedSpace().getRanges(), (Ranges{{0, 50}, {base, 0}}));
}

TEST(TcpSequenceSpace, RangeAcrossTheWrapIsValidWholeOrNotAtAll) {
    const uint32_t base = TOP - 99;
    TcpSequenceSpace space(base);
    auto sent = segment(base, 1, 100); // [2^32 - 100, 0) only
    space.addSentPacket(sent);
    // ACK 50 claims [2^32 - 100, 50): the part above 0 was never sent.
    try {
        space.matchReceivedPacket(ackOf(50));
        FAIL() << "no exception";
    } catch (const TcpSequenceSpace::AckException& e) {
        EXPECT_EQ(e.getSpace().getRanges(), (Ranges{{0, 50}, {base, 0}}));
    }
    // So does a SACK block across the wrap.
    EXPECT_THROW(space.matchReceivedPacket(ackOf(base, {{TOP - 9, 10}})), TcpSequenceSpace::SAckException);
    EXPECT_TRUE(space.getAckedSpace().empty());
    // Ends exactly at the wrap, where the sent space ends too, so it is legal. It also shows that
    // the rejected claims left the segment open for matching.
    EXPECT_EQ(space.matchReceivedPacket(ackOf(0)), sent);
}

// Random sends, a receiver taking them in a random order and acknowledging
// each arrival (cumulative ACK up to the first gap, SACK blocks beyond it),
// and those acknowledgements delivered in order, shuffled or with losses,
// with illegal ones mixed in; checked against sets of byte numbers.
TEST(TcpSequenceSpace, PropertyMatchesAgreeWithAcknowledgedBytes) {
    std::mt19937 random(77345);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Near the wrap most of the time, anywhere otherwise.
        const uint32_t base = random() % 4 != 0 ? TOP - random() % 3000 : uint32_t(random());
        TcpSequenceSpace space(base);

        // Sent segments as offsets from the base: [begin, end).
        struct Sent {
            // Offsets do not wrap, so they can be compared with < where the sequence numbers
            // themselves could not.
            uint32_t begin, end;
            PacketPtr packet;
        };
        std::vector<Sent> sent;
        uint32_t offset = 0;
        const int count = 1 + int(random() % 12);
        for (int i = 0; i < count; ++i) {
            const uint32_t payload = random() % 5 == 0 ? 0 : 1 + random() % 150;
            // A segment without payload still takes one number, so offsets advance by at least 1
            // and no two segments share a space.
            const uint32_t length = std::max<uint32_t>(payload, 1);
            Sent s{offset, offset + length, segment(base + offset, 1, payload)};
            ASSERT_TRUE(space.addSentPacket(s.packet));
            sent.push_back(s);
            offset += length;
            if (random() % 6 == 0) { // retransmission of an earlier segment
                const Sent& again = sent[random() % sent.size()];
                // Built as a new object, so that it has to be recognised by its numbers. A length
                // of 1 may come from a bare segment or from one byte of payload; both take one
                // number, so payload 0 serves for either.
                ASSERT_FALSE(space.addSentPacket(
                    segment(base + again.begin, 1, again.end - again.begin == 1 ? 0 : again.end - again.begin)));
            }
        }
        const uint32_t total = offset;
        // Offsets held by a space within [base, base + total); false when it
        // holds anything else.
        using Bytes = std::vector<bool>;
        auto bytesOf = [&](const Space& s, Bytes& bytes) {
            bytes.assign(total, false);
            for (const auto& r : s)
                for (uint32_t n = r.first; n != r.second; ++n) {
                    // Unsigned subtraction catches both sides with one comparison: a number just
                    // below the base gives 2^32 - 1, which is far above total.
                    if (n - base >= total)
                        return false;
                    bytes[n - base] = true;
                }
            return true;
        };
        Bytes bytes;
        ASSERT_TRUE(bytesOf(space.getTotalSpace(), bytes));
        // The segments follow each other without gaps from offset 0, so the total space has to
        // hold all offsets.
        ASSERT_EQ(bytes, Bytes(total, true));

        // The receiver: after each arrival, an ACK and the numbers it covers.
        struct Ack {
            PacketPtr packet;
            // A snapshot of everything received up to then, through the cumulative number and the
            // blocks together.
            Bytes covers;   // offsets
            size_t arrived; // index of the segment that caused it
        };
        std::vector<size_t> order(sent.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // The seed is fixed, but the standard leaves the way shuffle draws from the generator
        // open, so another library may produce other orders.
        std::shuffle(order.begin(), order.end(), random);
        std::vector<bool> have(total, false);
        std::vector<Ack> acks;
        for (size_t index : order) {
            for (uint32_t n = sent[index].begin; n < sent[index].end; ++n)
                have[n] = true;
            // If [20,30[ arrives before [0,10[ and [10,20[, the first acknowledgement has
            // cumulative 0 and the block [20,30[. Once [0,10[ is in, cumulative is 10 and the
            // block remains.
            uint32_t cumulative = 0;
            while (cumulative < total && have[cumulative])
                ++cumulative;
            std::vector<TcpOptionSack::Block> blocks;
            // The header has no increment because the body moves n itself, by one across a gap or
            // to the end of a received run.
            for (uint32_t n = cumulative; n < total;) {
                if (!have[n]) {
                    ++n;
                    continue;
                }
                uint32_t e = n;
                while (e < total && have[e])
                    ++e;
                blocks.emplace_back(base + n, base + e);
                n = e;
            }
            // The blocks come in any order, so the tracker cannot count on sorted ones.
            std::shuffle(blocks.begin(), blocks.end(), random);
            acks.push_back(Ack{ackOf(base + cumulative, blocks), have, index});
        }

        const int mode = int(random() % 3); // 0 in order, 1 shuffled, 2 in order with losses
        if (mode == 1)
            std::shuffle(acks.begin(), acks.end(), random);
        // Drops about one acknowledgement in three. The later ones still report everything
        // received, so a lost one widens what the next one newly covers.
        if (mode == 2)
            acks.erase(std::remove_if(acks.begin(), acks.end(), [&](const Ack&) { return random() % 3 == 0; }),
                       acks.end());

        std::map<PacketPtr, size_t> indexOf;
        for (size_t i = 0; i < sent.size(); ++i)
            indexOf[sent[i].packet] = i;
        std::vector<bool> matched(sent.size(), false);
        Bytes acked(total, false);
        // Used for direct and late matches alike, so a segment handed out both ways is noticed. A
        // failing ASSERT leaves just this lambda; the round itself goes on.
        auto checkMatch = [&](const PacketPtr& packet, const Bytes& covers) {
            ASSERT_TRUE(indexOf.count(packet));
            const size_t i = indexOf[packet];
            ASSERT_FALSE(matched[i]) << "segment " << i << " matched twice";
            matched[i] = true;
            for (uint32_t n = sent[i].begin; n < sent[i].end; ++n)
                ASSERT_TRUE(covers[n]) << "matched segment " << i << " not covered at " << n;
        };

        for (const auto& ack : acks) {
            if (random() % 8 == 0) {
                // An illegal acknowledgement changes nothing.
                std::ostringstream before;
                before << space;
                // base + total is the highest legal acknowledgement, so this lies 1 to 1000 beyond
                // it, and the SACK block starting there is wholly outside the sent space.
                const uint32_t beyond = base + total + 1 + random() % 1000;
                if (random() % 2 == 0)
                    EXPECT_THROW(space.matchReceivedPacket(ackOf(beyond)), TcpSequenceSpace::AckException);
                else
                    EXPECT_THROW(space.matchReceivedPacket(ackOf(base, {{beyond, beyond + 10}})),
                                 TcpSequenceSpace::SAckException);
                std::ostringstream after;
                after << space;
                ASSERT_EQ(after.str(), before.str());
            }
            PacketPtr match = space.matchReceivedPacket(ack.packet);
            // The model is the union of everything delivered so far. A shuffled, older
            // acknowledgement may add nothing to it.
            for (uint32_t n = 0; n < total; ++n)
                acked[n] = acked[n] || ack.covers[n];
            ASSERT_TRUE(bytesOf(space.getAckedSpace(), bytes));
            // Checked after each delivery and regardless of a match, because numbers count as
            // acknowledged even while no segment can be named for them.
            ASSERT_EQ(bytes, acked);
            if (match)
                checkMatch(match, ack.covers);
            if (mode == 0) {
                // Each acknowledgement newly covers exactly the segment that
                // arrived, so it must match that one.
                ASSERT_EQ(match, sent[ack.arrived].packet);
            }
        }
        std::map<PacketPtr, const Ack*> ackOfPacket;
        // Stores pointers into acks, which must therefore not be changed from here on.
        for (const auto& ack : acks)
            ackOfPacket[ack.packet] = &ack;
        // Read once after all deliveries, so it holds the late matches of the whole round. Each is
        // checked against the acknowledgement it is paired with, not against the last one
        // delivered.
        for (const auto& late : space.getLateMatches()) {
            ASSERT_TRUE(ackOfPacket.count(late.second));
            checkMatch(late.first, ackOfPacket[late.second]->covers);
        }
        // Whatever is not acknowledged is reported, and nothing else.
        std::vector<PacketPtr> unacked;
        for (size_t i = 0; i < sent.size(); ++i) {
            // A segment counts as acknowledged only if all its offsets are; a single open one
            // keeps it in the list.
            bool covered = true;
            for (uint32_t n = sent[i].begin; n < sent[i].end && covered; ++n)
                covered = acked[n];
            if (!covered)
                unacked.push_back(sent[i].packet);
        }
        std::vector<PacketPtr> reported = space.getUnackedPackets();
        // Both lists are sorted by pointer, so the comparison asks for the same objects and leaves
        // the order of reporting open.
        std::sort(unacked.begin(), unacked.end());
        std::sort(reported.begin(), reported.end());
        ASSERT_EQ(reported, unacked);
        if (mode == 0) {
            // Delivered in order and without losses, the acknowledgements name the segments one by
            // one, so none may be left over.
            ASSERT_TRUE(std::all_of(matched.begin(), matched.end(), [](bool m) { return m; }));
        }
    }
}

TEST(TcpSequenceSpace, PrintsItsState) {
    TcpSequenceSpace space(1000);
    space.addSentPacket(segment(1000, 1));
    space.addSentPacket(segment(1001, 1, 100));
    space.addSentPacket(segment(1101, 1, 100));
    space.matchReceivedPacket(ackOf(1001));
    // Covers both 100-byte segments at once, so neither can be matched and the SACK stays waiting.
    space.matchReceivedPacket(ackOf(1000, {{1001, 1201}}));
    std::ostringstream os;
    os << space;
    // The total is 1 + 100 + 100 = 201 numbers. The matched space holds the bare segment alone,
    // and 2/1 in the last line stands for the two segments and the one SACK still waiting for a
    // match.
    EXPECT_EQ(os.str(), "  total space: (201) {[1000,1201[}\n"
                        "  acked space: (201) {[1000,1201[}\n"
                        "matched space: (1) {[1000,1001[}\n"
                        "     unacked pkts (sn): 3\n"
                        " unmatched pkts (sn/rc): 2/1\n");
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
