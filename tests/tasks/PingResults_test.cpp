// The ping result without a task: its summary, report and reply lines, its
// plausibility check and the merge of two results.

#include "PingResults.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vx::ravlet {
namespace {

using prober::ProbeMode;
using Results = PingResults;

// Five probes with replies to sequence numbers 1, 2 and 4. The aggregates are set by hand and have
// to agree with the reply times 11, 14 and 12: the mean is 37/3 = 12.333, and the mean absolute
// deviation is (1.333 + 1.667 + 0.333)/3 = 1.111. Change a reply time and these must change too.
Results withReplies() {
    Results r(asio::Endpoint("192.0.2.1", 0, 1, 1), asio::Endpoint("192.0.2.7", 80, 1, 1), prober::TCP_SYN, false);
    r.sent = 5;
    r.received = 3;
    r.rttMin = 11;
    r.rttAvg = 12.333f;
    r.rttMax = 14;
    r.rttMdev = 1.111f;
    // Each reply is code, sequence number, ttl, time, size. Code 1 shows up as "(RST)" in the TCP
    // report below.
    r.replies = {{0, 1, 52, 11, 60}, {1, 2, 52, 14, 60}, {0, 4, 52, 12, 60}};
    return r;
}

TEST(PingResults, SummaryAndReport) {
    Results r = withReplies();
    // Two of five probes lack a reply, hence 40.00 percent loss.
    EXPECT_EQ("pkts sent/recv = 5/3; loss/drop = 40.00/0.00; syn mode; rtt min/avg/max/mdev = "
              "11.00/12.33/14.00/1.11 ms",
              r.summary());
    EXPECT_EQ("60 bytes from 192.0.2.7: tcp_syn=1 ttl=52 time=11 ms\n"
              "60 bytes from 192.0.2.7: tcp_syn=2 ttl=52 time=14 ms (RST)\n"
              "60 bytes from 192.0.2.7: tcp_syn=4 ttl=52 time=12 ms\n"
              "\n"
              "--- 192.0.2.7 ping statistics ---\n"
              "5 packets transmitted, 3 received, 40.0% packet loss\n"
              "rtt min/avg/max/mdev = 11.00/12.33/14.00/1.11 ms\n",
              r.report());
    // Offsets are cut to whole milliseconds towards zero, not rounded: -2500 us gives -2 and 1999
    // us gives 1.
    r.clockOffset = boost::posix_time::microseconds(-2500);
    EXPECT_NE(std::string::npos, r.summary().find("; clock offset = -2"));
    // The newline right after the number proves that no fraction follows, which the search in the
    // summary cannot show.
    EXPECT_NE(std::string::npos, r.report().find("1.11 ms; clock offset = -2\n"));
    r.clockOffset = boost::posix_time::microseconds(1999);
    EXPECT_NE(std::string::npos, r.summary().find("; clock offset = 1"));

    // With nothing sent, loss prints as zero, and the mode, rtt and clock offset parts are left
    // out.
    Results empty(asio::Endpoint(), asio::Endpoint("192.0.2.7", 0, 1, 2), prober::ICMP, false);
    EXPECT_EQ("pkts sent/recv = 0/0; loss/drop = 0.00/0.00", empty.summary());
    EXPECT_EQ("\n--- 192.0.2.7 ping statistics ---\n0 packets transmitted, 0 received, 0.0% packet loss\n",
              empty.report());

    // The same code reads differently by mode: SIP prints the bare number, ICMP a text, and either
    // one replaces ttl and time. TCP_ONEWAY has no label before the "=".
    struct Line {
        Results::Reply reply;
        ProbeMode mode;
        const char* text;
    } lines[] = {
        {{200, 3, 60, 8, 412}, prober::SIP, "412 bytes from 192.0.2.7: sip_seq=3 (200)"},
        {{0, 1, 60, 8, 70}, prober::TCP_ONEWAY, "70 bytes from 192.0.2.7: =1 ttl=60 time=8 ms"},
        {{2, 2, 60, 8, 56}, prober::ICMP, "56 bytes from 192.0.2.7: icmp_seq=2 (Destination unreachable)"},
        {{3, 2, 60, 8, 56}, prober::ICMP, "56 bytes from 192.0.2.7: icmp_seq=2 (Time exceeded)"},
        {{0, 9, 61, 3, 200}, prober::RTP, "200 bytes from 192.0.2.7: rtp_seq=9 ttl=61 time=3 ms"},
        {{0, 9, 61, 3, 66}, prober::TCP_SACK, "66 bytes from 192.0.2.7: tcp_seq=9 ttl=61 time=3 ms"},
    };
    for (const Line& line : lines) {
        EXPECT_EQ(line.text, Results::formatReply(line.reply, line.mode, "192.0.2.7"));
    }
}

TEST(PingResults, Validate) {
    Results r = withReplies();
    EXPECT_NO_THROW(r.validate());
    r.received = 6;
    try {
        r.validate();
        FAIL() << "six replies to five probes";
    } catch (const std::runtime_error& e) {
        // The message embeds the whole report, so the text must match what the same object reports
        // after the throw.
        EXPECT_EQ("wrong results: " + r.report(), e.what());
    }
    // Starting again from a valid result leaves one bad value per case.
    r = withReplies();
    r.dropRatio = 1.5f;
    EXPECT_THROW(r.validate(), std::runtime_error);
    r = withReplies();
    r.rttMin = -1;
    EXPECT_THROW(r.validate(), std::runtime_error);
}

TEST(PingResults, MergeWeighsByProbesSent) {
    Results a(5, 5, "192.0.2.7", 5, 10, 15, 1, 2);
    Results b(5, 4, "192.0.2.7", 8, 20, 30, 3, 4);
    a.merge(b);
    // Weighed by probes sent, (5*10 + 5*20)/10 = 15; weighing by the 5 and 4 replies would give
    // about 14.4.
    EXPECT_EQ(15.0f, a.rttAvg);
    EXPECT_EQ(5.0f, a.rttMin);
    EXPECT_EQ(30.0f, a.rttMax);
    EXPECT_EQ(10, a.sent);
    EXPECT_EQ(9, a.received);

    Results one(1, 1, "192.0.2.7", 10, 10, 10, 0, 0);
    Results three(3, 3, "192.0.2.7", 20, 20, 20, 0, 0);
    one.clockOffset = boost::posix_time::milliseconds(100);
    three.clockOffset = boost::posix_time::milliseconds(200);
    one.merge(three);
    // Unequal counts tell weighing from a plain mean: (1*10 + 3*20)/4 = 17.5 rather than 15, and
    // likewise 175 ms rather than 150 for the offset.
    EXPECT_EQ(17.5f, one.rttAvg);
    EXPECT_EQ(boost::posix_time::milliseconds(175), one.clockOffset);

    // An offset only one side measured is no offset of the merged result.
    Results measured(2, 2, "192.0.2.7", 1, 1, 1, 0, 0);
    measured.clockOffset = boost::posix_time::milliseconds(5);
    Results unmeasured(2, 2, "192.0.2.7", 1, 1, 1, 0, 0);
    measured.merge(unmeasured);
    EXPECT_TRUE(measured.clockOffset.is_not_a_date_time());

    // No probes on either side: nothing to weigh, nothing divided by zero.
    Results none(0, 0, "192.0.2.7", 0, 0, 0, 0, 0);
    Results alsoNone(0, 0, "192.0.2.7", 0, 0, 0, 0, 0);
    none.merge(alsoNone);
    EXPECT_EQ(0, none.sent);
    // A 0/0 would leave NaN, which equals nothing, so this comparison would fail.
    EXPECT_EQ(0.0f, none.rttAvg);
    EXPECT_EQ(0.0f, none.dropRatio);
}

} // namespace
} // namespace vx::ravlet
