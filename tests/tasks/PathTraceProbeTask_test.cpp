// Capture filter and reply test shared by the path tasks.

#include "PathTraceProbeTask.h"

#include "TaskTestSupport.h"
#include "net/TcpHeader.h"
#include "net/UdpHeader.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

namespace vx::ravlet {
namespace {

using net::Layer4Protocol;
using test::labConnection;
namespace pkt = net::packet;

// The filter compiles as a BPF program for an Ethernet capture.
void expectCompiles(const std::string& filter, int linkType = DLT_EN10MB) {
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    ASSERT_NE(nullptr, dead);
    bpf_program program{};
    const int rc = pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN);
    EXPECT_EQ(0, rc) << pcap_geterr(dead) << "\n" << filter;
    if (rc == 0) {
        pcap_freecode(&program);
    }
    pcap_close(dead);
}

TEST(PathCaptureFilter, TcpIpv4FillsAddressesAndPorts) {
    auto connection = labConnection(Layer4Protocol::TCP, false);
    const std::string expected =
        "ip dst 198.18.0.2 and (  (tcp dst port 40000 and ip src 198.19.0.2 and tcp src port 80) or   "
        "((icmp and ip[2:2] >= 37 and icmp[8] & 0xF0 == 0x40) and icmp[8+9] == 0x06 and "
        "icmp[(8+(icmp[8]&0x0F)*4):2] == 40000))";
    EXPECT_EQ(expected, PathTraceProbeTask::buildCaptureFilter(*connection));
    expectCompiles(expected);
}

TEST(PathCaptureFilter, EveryKindAndFamilyCompiles) {
    const struct {
        Layer4Protocol kind;
        bool ipv6;
        const char* expected;
    } cases[] = {
        {Layer4Protocol::TCP, true,
         "ip6 dst 2001:db8:1::2 and (  (tcp dst port 40000 and ip6 src 2001:db8:2::2 and tcp src port 80) or   "
         "((icmp6 and ip6[6] == 0x3A and ip6[4:2] >= 12 and (ip6[40+8] & 0xF0) == 0x60) and ip6[40+8+6] == 0x06 "
         "and ip6[(40+8+40):2] == 40000))"},
        {Layer4Protocol::ICMP, false,
         "ip dst 198.18.0.2 and (  (ip src 198.19.0.2 and icmp) or   ((icmp and ip[2:2] >= 37 and icmp[8] & 0xF0 "
         "== 0x40) and icmp[8+9] == 0x01))"},
        {Layer4Protocol::ICMP, true,
         "ip6 dst 2001:db8:1::2 and (  (ip6 src 2001:db8:2::2 and icmp6) or   ((icmp6 and ip6[6] == 0x3A and "
         "ip6[4:2] >= 12 and (ip6[40+8] & 0xF0) == 0x60) and ip6[40+8+6] == 0x3a))"},
        {Layer4Protocol::UDP, false,
         "ip dst 198.18.0.2 and (  (udp dst port 40000 and ip src 198.19.0.2 and udp src port 5060) or   ((icmp "
         "and ip[2:2] >= 37 and icmp[8] & 0xF0 == 0x40) and (icmp[8+9] == 0x11 and icmp[(8+(icmp[8]&0x0F)*4):2] "
         "== 40000)))"},
        {Layer4Protocol::UDP, true,
         "ip6 dst 2001:db8:1::2 and (  (udp dst port 40000 and ip6 src 2001:db8:2::2 and udp src port 5060) or   "
         "((icmp6 and ip6[6] == 0x3A and ip6[4:2] >= 12 and (ip6[40+8] & 0xF0) == 0x60) and ip6[40+8+6] == 0x11 "
         "and ip6[(40+8+40):2] == 40000))"},
    };
    for (const auto& c : cases) {
        auto connection = labConnection(c.kind, c.ipv6);
        const std::string filter = PathTraceProbeTask::buildCaptureFilter(*connection);
        EXPECT_EQ(c.expected, filter);
        expectCompiles(filter);
        expectCompiles(filter, DLT_LINUX_SLL);
    }
}

TEST(PathCaptureFilter, FamilyFollowsTheDestination) {
    auto connection = labConnection(Layer4Protocol::TCP, false);
    connection->layer3_.destinationAddress = boost::asio::ip::make_address(test::TARGET_V6);
    const std::string filter = PathTraceProbeTask::buildCaptureFilter(*connection);
    EXPECT_EQ(0u, filter.find("ip6 dst 198.18.0.2 and (  (tcp dst port 40000 and ip6 src 2001:db8:2::2"));
}

TEST(PathCaptureFilter, OtherKindsAreRefused) {
    auto connection = labConnection(Layer4Protocol::NONE, false);
    try {
        PathTraceProbeTask::buildCaptureFilter(*connection);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("unsupported connection type: "));
    }
}

class IsResponse : public ::testing::TestWithParam<bool> {
protected:
    bool ipv6 = GetParam();
    const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
    const char* router = ipv6 ? test::ROUTER_V6 : test::ROUTER_V4;
    uint8_t timeExceeded = ipv6 ? pkt::Icmpv6Layer::TIME_EXCEEDED : pkt::Icmpv4Layer::TIME_EXCEEDED;
    uint8_t tooBig = ipv6 ? pkt::Icmpv6Layer::PACKET_TOO_BIG : pkt::Icmpv4Layer::DESTINATION_UNREACHABLE;
    uint8_t tooBigCode = ipv6 ? 0 : pkt::Icmpv4Layer::FRAGMENTATION_NEEDED;

    static net::TcpHeader& tcp(const std::shared_ptr<net::Connection>& c) { return *c->tcp(); }
    static pkt::PacketPtr probeOf(const pkt::Packet& packet) { return std::make_shared<pkt::Packet>(packet); }
};

TEST_P(IsResponse, NoIpLayerIsNoAnswer) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    auto probe = probeOf(test::tcpProbe(ipv6, pkt::TcpLayer::SYN, {}, {}));
    auto raw = std::make_shared<pkt::Packet>();
    raw->push(pkt::RawLayer(test::counting(40)));
    bool fromDestination = true;
    EXPECT_FALSE(PathTraceProbeTask::isResponse(*connection, probe, raw, fromDestination));
    EXPECT_FALSE(fromDestination);
}

TEST_P(IsResponse, EchoRepliesOnIcmpConnections) {
    auto connection = labConnection(Layer4Protocol::ICMP, ipv6);
    auto probe = probeOf(test::echoProbe(ipv6, test::counting(32))); // id 0x1234, sequence 7
    const struct {
        bool fromTarget;
        uint16_t id;
        uint16_t seq;
        bool answer;
    } cases[] = {
        {true, 0x1234, 7, true},
        {false, 0x1234, 7, false}, // a host other than the destination
        {true, 0x1234, 8, false},
        {true, 0x1235, 7, false},
    };
    for (const auto& c : cases) {
        bool fromDestination = false;
        auto reply = test::echoReply(ipv6, c.fromTarget ? target : router, c.id, c.seq);
        EXPECT_EQ(c.answer, PathTraceProbeTask::isResponse(*connection, probe, reply, fromDestination))
            << c.fromTarget << " " << c.id << " " << c.seq;
        EXPECT_EQ(c.fromTarget, fromDestination);
    }
}

TEST_P(IsResponse, IcmpErrorsCountWhenTheyQuoteTheProbe) {
    for (auto kind : {Layer4Protocol::TCP, Layer4Protocol::ICMP, Layer4Protocol::UDP}) {
        auto connection = labConnection(kind, ipv6);
        pkt::Packet probe = kind == Layer4Protocol::TCP   ? test::tcpProbe(ipv6, pkt::TcpLayer::SYN, {}, {})
                            : kind == Layer4Protocol::UDP ? test::udpProbe(ipv6, test::counting(20))
                                                          : test::echoProbe(ipv6, test::counting(20));
        bool fromDestination = true;
        EXPECT_TRUE(PathTraceProbeTask::isResponse(
            *connection, probeOf(probe), test::icmpQuoting(ipv6, router, timeExceeded, 0, 0, probe), fromDestination));
        EXPECT_FALSE(fromDestination);
        EXPECT_TRUE(PathTraceProbeTask::isResponse(*connection, probeOf(probe),
                                                   test::icmpQuoting(ipv6, target, tooBig, tooBigCode, 1400, probe),
                                                   fromDestination));
        EXPECT_TRUE(fromDestination);

        // An error that quotes another probe.
        pkt::Packet other = probe;
        if (auto* tcpLayer = other.getLayer<pkt::TcpLayer>()) {
            tcpLayer->setSourcePort(40001);
        } else if (auto* udpLayer = other.getLayer<pkt::UdpLayer>()) {
            udpLayer->setSourcePort(40001);
        } else {
            other.getIcmpLayer()->setSequenceNumber(99);
        }
        other.craft();
        EXPECT_FALSE(PathTraceProbeTask::isResponse(*connection, probeOf(probe),
                                                    test::icmpQuoting(ipv6, router, tooBig, tooBigCode, 1400, other),
                                                    fromDestination));
    }
}

TEST_P(IsResponse, TcpSynAcknowledgedAcrossTheWrap) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    pkt::Packet syn = test::tcpProbe(ipv6, pkt::TcpLayer::SYN, {}, {});
    syn.getLayer<pkt::TcpLayer>()->setSequenceNumber(0xffffffffu);
    syn.craft();
    bool fromDestination = false;
    EXPECT_TRUE(PathTraceProbeTask::isResponse(*connection, probeOf(syn),
                                               test::tcpReply(ipv6, pkt::TcpLayer::SYN | pkt::TcpLayer::ACK, 5000, 0),
                                               fromDestination));
    EXPECT_TRUE(fromDestination);
    EXPECT_EQ(5001u, tcp(connection).ack_);
}

TEST_P(IsResponse, TcpDataAcknowledgement) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    auto probe = probeOf(test::tcpProbe(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, {}, test::counting(100)));
    const struct {
        uint8_t flags;
        uint32_t ack;
        bool fromTarget;
        bool answer;
    } cases[] = {
        {pkt::TcpLayer::ACK, 1100, true, true},
        {pkt::TcpLayer::ACK, 1099, true, false},
        {pkt::TcpLayer::RST, 1100, true, false},  // no ACK flag
        {pkt::TcpLayer::ACK, 1100, false, false}, // reversed ports from another address
    };
    for (const auto& c : cases) {
        tcp(connection).ack_ = 0;
        bool fromDestination = false;
        auto reply = test::tcpReply(ipv6, c.flags, 7000, c.ack, {}, {}, c.fromTarget ? nullptr : router);
        EXPECT_EQ(c.answer, PathTraceProbeTask::isResponse(*connection, probe, reply, fromDestination)) << c.ack;
        EXPECT_EQ(c.answer ? 7001u : 0u, tcp(connection).ack_);
    }
}

TEST_P(IsResponse, EstablishedConnectionsUseSackBlocksAndDuplicateAcks) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    connection->setEstablished(true);
    tcp(connection).isn_ = 999;
    tcp(connection).ack_ = 1;
    auto probe = probeOf(test::tcpProbe(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, {}, test::counting(100)));
    bool fromDestination = false;
    // SACK blocks decide alone: the probe's sequence 1000 is outside, though the ack matches.
    EXPECT_FALSE(PathTraceProbeTask::isResponse(
        *connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK, 7000, 1100, {{1200, 1300}}), fromDestination));
    EXPECT_TRUE(PathTraceProbeTask::isResponse(
        *connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK, 7000, 999, {{1000, 1100}}), fromDestination));
    // A duplicate acknowledgement of the start: accepted, the ack field stays.
    EXPECT_TRUE(PathTraceProbeTask::isResponse(*connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK, 7000, 999),
                                               fromDestination));
    EXPECT_EQ(1u, tcp(connection).ack_);
    // Data from the peer (a banner) is no answer to a probe.
    EXPECT_FALSE(PathTraceProbeTask::isResponse(
        *connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, 7000, 999, {}, {'h', 'i'}),
        fromDestination));
}

TEST_P(IsResponse, UdpWithoutPayloadKindOnlyMatchesQuotes) {
    auto connection = labConnection(Layer4Protocol::UDP, ipv6);
    auto probe = probeOf(test::udpProbe(ipv6, test::counting(20)));
    pkt::Packet reply = test::ipFrom(target, ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, ipv6);
    pkt::UdpLayer udp;
    udp.setSourcePort(5060);
    udp.setDestinationPort(40000);
    reply.push(udp);
    reply.push(pkt::RawLayer(test::counting(20)));
    bool fromDestination = false;
    EXPECT_FALSE(PathTraceProbeTask::isResponse(*connection, probe, test::captured(reply), fromDestination));
    EXPECT_TRUE(fromDestination);
}

TEST_P(IsResponse, RtpReplyThatDoesNotParseIsNoAnswer) {
    auto connection = labConnection(Layer4Protocol::UDP, ipv6);
    connection->setRtp(0);
    auto probe = connection->buildPacket(0, net::zeroPayload);
    pkt::Packet reply = test::ipFrom(target, ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, ipv6);
    pkt::UdpLayer udp;
    udp.setSourcePort(5060);
    udp.setDestinationPort(40000);
    reply.push(udp);
    reply.push(pkt::RawLayer(test::counting(7)));
    bool fromDestination = false;
    EXPECT_NO_THROW(
        EXPECT_FALSE(PathTraceProbeTask::isResponse(*connection, probe, test::captured(reply), fromDestination)));
}

INSTANTIATE_TEST_SUITE_P(Families, IsResponse, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

} // namespace
} // namespace vx::ravlet
