/*
 * Pins the starting values of the TCP, UDP and ICMP header records, the letters printed for TCP
 * flags, and the 32-bit timestamp derived from a monotonic clock. The headers are built directly
 * and their fields read back, so no test here sends a packet.
 */
#include "net/IcmpHeader.h"
#include "net/TcpHeader.h"
#include "net/UdpHeader.h"

#include "utils/TimeUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vx {
namespace ravlet {
namespace net {
namespace {

namespace pt = boost::posix_time;

TEST(TcpHeader, ConstructorState) {
    const TcpHeader h(40000, 80, 1000, 0);
    EXPECT_EQ(h.srcPort_, 40000);
    EXPECT_EQ(h.dstPort_, 80);
    EXPECT_EQ(h.flags_, 2);
    EXPECT_EQ(h.window_, 5840);
    EXPECT_EQ(h.seq_, 1000u);
    EXPECT_EQ(h.isn_, 1000u);
    EXPECT_EQ(h.ack_, 0u);
    // A SYN takes up one sequence number, hence 1001 after an initial 1000.
    EXPECT_EQ(h.nextSeq_, 1001u);
    EXPECT_EQ(h.mss_, -1);
    EXPECT_FALSE(h.tsVal_);
    EXPECT_FALSE(h.sackPermitted_);
    EXPECT_EQ(h.nopCount_, 0u);
    EXPECT_FALSE(h.tls_);
    EXPECT_FALSE(h.socket_);
    // The next sequence number wraps with the 32-bit space.
    EXPECT_EQ(TcpHeader(1, 2, 0xffffffff, 7).nextSeq_, 0u);
}

TEST(TcpHeader, PrintFlags) {
    const struct {
        uint8_t flags;
        const char* text;
    } cases[] = {{2, "S"}, {0x18, "PA"}, {0x11, "FA"}, {1, "F"}, {4, "R"}, {0, ""}, {0xff, "FSRPAUEC"}, {0xc0, "EC"}};
    // Letters come out from the lowest flag bit to the highest: 0x18 is 0x08 plus 0x10 and prints
    // PA.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        TcpHeader h(1, 2, 3, 4);
        h.flags_ = c.flags;
        std::ostringstream out;
        h.printFlags(out);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(TcpHeader, TimestampCountsMicrosecondsSinceStart) {
    TcpHeader h(1, 2, 3, 4);
    // The clock moves on between the two readings: allow a generous margin
    // above the expected value, never below it.
    const pt::time_duration margin = pt::seconds(60);
    // 4295 seconds are 4295000000 microseconds, just above 2^32, so the second case expects the
    // value to wrap to 32704.
    const struct {
        pt::time_duration elapsed;
        uint64_t micros;
    } cases[] = {{pt::milliseconds(1500), 1500000}, {pt::seconds(4295), 4295000000ull}};
    for (const auto& c : cases) {
        const pt::time_duration start = utils::monotonicNow() - c.elapsed;
        h.updateTimestamp(start);
        ASSERT_TRUE(h.tsVal_);
        const uint32_t low = static_cast<uint32_t>(c.micros);
        // A reading even one microsecond below the expected value wraps to nearly 2^32 here and
        // fails the margin check.
        const uint32_t ahead = *h.tsVal_ - low; // modulo 2^32
        EXPECT_LT(ahead, static_cast<uint32_t>(margin.total_microseconds())) << *h.tsVal_;
    }
    // A start that is no time still sets the field, to a fixed value.
    h.updateTimestamp(pt::time_duration(pt::not_a_date_time));
    EXPECT_EQ(*h.tsVal_, 0xfffffffeu);
}

TEST(Layer4Headers, UdpAndIcmpHoldTheirFields) {
    const std::shared_ptr<Layer4> udp = std::make_shared<UdpHeader>(5000, 53);
    const auto* u = dynamic_cast<const UdpHeader*>(udp.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->srcPort_, 5000);
    EXPECT_EQ(u->dstPort_, 53);
    EXPECT_FALSE(u->socket_);

    const std::shared_ptr<Layer4> icmp = std::make_shared<IcmpHeader>(300, 65000);
    const auto* i = dynamic_cast<const IcmpHeader*>(icmp.get());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->id_, 300);
    EXPECT_EQ(i->sequence_, 65000);
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
