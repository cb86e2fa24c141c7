// The capture filter and reply test of the path tasks, on connections and
// crafted packets alone: the filter texts, what they admit, and which reply
// answers which probe.

#include "PathReplyRules.h"

#include "net/Connection.h"
#include "net/TcpHeader.h"
#include "support/PingTestSupport.h"
#include "support/TaskTestSupport.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

namespace vx::ravlet {
namespace {

using net::Layer4Protocol;
using test::labConnection;
namespace pkt = net::packet;

// The filter compiles as a BPF program for an Ethernet capture.
void expectCompiles(const std::string& filter, int linkType = DLT_EN10MB) {
    // A dead handle compiles filters without opening a device. The ASSERT leaves only this helper,
    // so a calling test goes on after a failure here.
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    ASSERT_NE(nullptr, dead);
    bpf_program program{};
    // The unknown netmask matters only to IPv4 broadcast tests, and the filters here have none.
    const int rc = pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN);
    // The error text belongs to the handle, so it has to be read before pcap_close.
    EXPECT_EQ(0, rc) << pcap_geterr(dead) << "\n" << filter;
    // Only a successful compile fills the program, so only then is there code to free.
    if (rc == 0) {
        pcap_freecode(&program);
    }
    pcap_close(dead);
}

// The whole text is pinned, down to the runs of spaces. In the ICMP branch the quoted IPv4 header
// starts at icmp[8], and its low nibble times 4 is its length: a first byte of 0x45 gives 5 * 4 =
// 20, so the quoted source port is read at 8 + 20 = 28. It is compared with 40000, the port the
// probe was sent from.
TEST(PathCaptureFilter, TcpIpv4FillsAddressesAndPorts) {
    auto connection = labConnection(Layer4Protocol::TCP, false);
    const std::string expected =
        "ip dst 198.18.0.2 and (  (tcp dst port 40000 and ip src 198.19.0.2 and tcp src port 80) or   "
        "((icmp and ip[2:2] >= 37 and icmp[8] & 0xF0 == 0x40) and icmp[8+9] == 0x06 and "
        "icmp[(8+(icmp[8]&0x0F)*4):2] == 40000))";
    EXPECT_EQ(expected, PathReplyRules::buildCaptureFilter(*connection));
    // Equal text alone does not show that libpcap accepts it, hence the separate compile.
    expectCompiles(expected);
}

TEST(PathCaptureFilter, EveryKindAndFamilyCompiles) {
    // IPv6 offsets count from the IPv6 header: 40 bytes of header and 8 of ICMPv6 put the quoted
    // packet at ip6[48]. ICMP and UDP over IPv6 get a third branch for a first fragment: next
    // header 44, the real protocol at ip6[40], and an offset of zero once the mask 0xFFF8 drops
    // the three low bits, which include the more-fragments flag. IPv4 needs no such branch,
    // because libpcap adds its own offset-zero test to ports and to icmp[].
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
         "ip dst 198.18.0.2 and (  (ip src 198.19.0.2 and icmp and icmp[4:2] == 4711) or   ((icmp and ip[2:2] >= "
         "37 and icmp[8] & 0xF0 == 0x40) and icmp[8+9] == 0x01 and icmp[(8+(icmp[8]&0x0F)*4+4):2] == 4711))"},
        {Layer4Protocol::ICMP, true,
         "ip6 dst 2001:db8:1::2 and (  (ip6 src 2001:db8:2::2 and icmp6 and icmp6[4:2] == 4711) or   ((icmp6 and "
         "ip6[6] == 0x3A and ip6[4:2] >= 12 and (ip6[40+8] & 0xF0) == 0x60) and ip6[40+8+6] == 0x3a and "
         "ip6[(40+8+40+4):2] == 4711) or   (ip6 src 2001:db8:2::2 and ip6[6] == 44 and ip6[40] == 0x3a and "
         "(ip6[42:2] & 0xFFF8) == 0 and ip6[(40+8+4):2] == 4711))"},
        {Layer4Protocol::UDP, false,
         "ip dst 198.18.0.2 and (  (udp dst port 40000 and ip src 198.19.0.2 and udp src port 5060) or   ((icmp "
         "and ip[2:2] >= 37 and icmp[8] & 0xF0 == 0x40) and (icmp[8+9] == 0x11 and icmp[(8+(icmp[8]&0x0F)*4):2] "
         "== 40000)))"},
        {Layer4Protocol::UDP, true,
         "ip6 dst 2001:db8:1::2 and (  (udp dst port 40000 and ip6 src 2001:db8:2::2 and udp src port 5060) or   "
         "((icmp6 and ip6[6] == 0x3A and ip6[4:2] >= 12 and (ip6[40+8] & 0xF0) == 0x60) and ip6[40+8+6] == 0x11 "
         "and ip6[(40+8+40):2] == 40000) or   (ip6 src 2001:db8:2::2 and ip6[6] == 44 and ip6[40] == 0x11 and "
         "(ip6[42:2] & 0xFFF8) == 0 and ip6[(40+8):2] == 5060 and ip6[(40+8+2):2] == 40000))"},
    };
    for (const auto& c : cases) {
        auto connection = labConnection(c.kind, c.ipv6);
        // The echo id is written into the filter text as a number, so it must be set before the
        // filter is built.
        if (c.kind == Layer4Protocol::ICMP) {
            connection->setEchoIds(4711, 0);
        }
        const std::string filter = PathReplyRules::buildCaptureFilter(*connection);
        EXPECT_EQ(c.expected, filter);
        expectCompiles(filter);
        // The offsets in the text count from the IP or ICMP header, not from the link header, so
        // the same text must also compile for a Linux cooked capture.
        expectCompiles(filter, DLT_LINUX_SLL);
    }
}

// Only the destination is replaced, so the connection has an IPv4 source and an IPv6 destination.
// The keyword must be ip6 in both places, even before the IPv4 address. The mixed text is checked
// as text only and is not compiled.
TEST(PathCaptureFilter, FamilyFollowsTheDestination) {
    auto connection = labConnection(Layer4Protocol::TCP, false);
    connection->layer3_.destinationAddress = boost::asio::ip::make_address(test::TARGET_V6);
    const std::string filter = PathReplyRules::buildCaptureFilter(*connection);
    EXPECT_EQ(0u, filter.find("ip6 dst 198.18.0.2 and (  (tcp dst port 40000 and ip6 src 2001:db8:2::2"));
}

// Whether the filter admits the packet, as a capture of raw IP would.
bool admits(const std::string& filter, const pkt::Packet& packet) {
    // With DLT_RAW the bytes start at the IP header, so a crafted packet can be matched without a
    // link header in front of it.
    pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
    bpf_program program{};
    // The null test comes first, so pcap_compile is not reached without a handle.
    if (dead == nullptr || pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        // A gtest ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded by hand. It also keeps an EXPECT_FALSE around this call from hiding a filter
        // that does not compile: the false returned below would satisfy it, but the test has
        // already failed.
        ADD_FAILURE() << (dead ? pcap_geterr(dead) : "pcap_open_dead") << "\n" << filter;
        if (dead != nullptr) {
            pcap_close(dead);
        }
        return false;
    }
    const auto bytes = packet.getBytes();
    pcap_pkthdr header{};
    // Both lengths are the full packet, as if nothing was cut off. A BPF load past caplen rejects
    // the packet, so a smaller value could turn a match into a refusal.
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    // The result is zero for no match and otherwise the number of bytes to keep, so it is compared
    // with zero and not with one.
    const bool admitted = pcap_offline_filter(&program, &header, bytes.data()) != 0;
    pcap_freecode(&program);
    pcap_close(dead);
    return admitted;
}

// Many paths to one target: each path's capture takes its own echoes, and the
// errors that quote them, and none of the other paths'.
TEST(PathCaptureFilter, IcmpTakesOnlyTheConnectionsOwnEchoes) {
    // Two connections differ only in their echo id, 4711 and 4712, so a filter that left the id
    // out would admit the other path's packets and fail here.
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto own = labConnection(Layer4Protocol::ICMP, ipv6);
        auto other = labConnection(Layer4Protocol::ICMP, ipv6);
        own->setEchoIds(4711, 0);
        other->setEchoIds(4712, 0);
        const std::string filter = PathReplyRules::buildCaptureFilter(*own);
        const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
        const char* router = ipv6 ? test::ROUTER_V6 : test::ROUTER_V4;
        // IPv4 has no type of its own for a packet that is too big: it is destination unreachable
        // with the code for fragmentation needed. ICMPv6 has a separate type, with code 0.
        const uint8_t tooBig = ipv6 ? pkt::Icmpv6Layer::PACKET_TOO_BIG : pkt::Icmpv4Layer::DESTINATION_UNREACHABLE;
        const uint8_t code = ipv6 ? 0 : pkt::Icmpv4Layer::FRAGMENTATION_NEEDED;
        const auto ownProbe = own->buildPacket(1000, net::zeroPayload);
        const auto otherProbe = other->buildPacket(1000, net::zeroPayload);
        EXPECT_TRUE(admits(filter, *test::echoReply(ipv6, target, 4711, 9)));
        EXPECT_FALSE(admits(filter, *test::echoReply(ipv6, target, 4712, 9)));
        // The error comes from a router, not from the target. It passes by the id inside the
        // quoted probe, as the branch for errors does not test the sender.
        EXPECT_TRUE(admits(filter, *test::icmpQuoting(ipv6, router, tooBig, code, 1400, *ownProbe)));
        EXPECT_FALSE(admits(filter, *test::icmpQuoting(ipv6, router, tooBig, code, 1400, *otherProbe)));
    }
}

// An echo reply from `from` carrying `data` bytes, as the target answers a
// large echo probe; crafted.
pkt::Packet largeEchoReply(bool ipv6, const char* from, uint16_t id, uint16_t seq, std::size_t data) {
    // This works on a copy of the reply, and craft runs after the last layer is pushed.
    pkt::Packet packet = *test::echoReply(ipv6, from, id, seq);
    packet.push(pkt::RawLayer(test::counting(data)));
    packet.craft();
    return packet;
}

// A datagram of `size` bytes of payload between these ports, from `from`; crafted.
pkt::Packet largeDatagram(bool ipv6, const char* from, uint16_t sourcePort, uint16_t destinationPort,
                          std::size_t size) {
    // The packet travels the way back, so it is addressed to the lab's own source address of the
    // same family.
    pkt::Packet packet = test::ipFrom(from, ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, ipv6);
    pkt::UdpLayer udp;
    udp.setSourcePort(sourcePort);
    udp.setDestinationPort(destinationPort);
    packet.push(udp);
    packet.push(pkt::RawLayer(test::counting(size)));
    packet.craft();
    return packet;
}

// An answer larger than the way back takes comes in fragments: the capture
// takes the first fragment of the destination's answer to the path (the
// IPv6 one behind its Fragment header), and neither the later fragments,
// which carry nothing to tell whose they are, nor another path's.
TEST(PathCaptureFilter, FirstFragmentsOfTheAnswersPass) {
    // Each refused packet below differs from the admitted one in a single respect: a later piece,
    // another id or port, or another sender. A term missing from the filter therefore shows up as
    // one failing line.
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
        const char* router = ipv6 ? test::ROUTER_V6 : test::ROUTER_V4;

        auto icmp = labConnection(Layer4Protocol::ICMP, ipv6);
        icmp->setEchoIds(4711, 0);
        const std::string echoFilter = PathReplyRules::buildCaptureFilter(*icmp);
        const pkt::Packet echo = largeEchoReply(ipv6, target, 4711, 9, 1400);
        // The numbers are where the piece starts and how long it may be. IP counts fragment
        // offsets in units of 8 bytes, so the cut must be a multiple of 8: 1232 = 154 * 8.
        EXPECT_TRUE(test::filterPasses(echoFilter, *test::fragmentOf(echo, 0, 1232)));
        // This piece starts behind the ICMP header, so it holds no echo id to compare.
        EXPECT_FALSE(test::filterPasses(echoFilter, *test::fragmentOf(echo, 1232, 1000)));
        EXPECT_FALSE(
            test::filterPasses(echoFilter, *test::fragmentOf(largeEchoReply(ipv6, target, 4712, 9, 1400), 0, 1232)));
        // The id is right, but the router is not the destination, and the branches for answers
        // require the destination as sender.
        EXPECT_FALSE(
            test::filterPasses(echoFilter, *test::fragmentOf(largeEchoReply(ipv6, router, 4711, 9, 1400), 0, 1232)));

        auto udp = labConnection(Layer4Protocol::UDP, ipv6);
        const std::string udpFilter = PathReplyRules::buildCaptureFilter(*udp);
        // The UDP header and 1400 bytes of payload make 1408 bytes, so a cut at 1232 leaves 176
        // for the second piece, which has no ports in it.
        const pkt::Packet datagram = largeDatagram(ipv6, target, 5060, 40000, 1400);
        EXPECT_TRUE(test::filterPasses(udpFilter, *test::fragmentOf(datagram, 0, 1232)));
        EXPECT_FALSE(test::filterPasses(udpFilter, *test::fragmentOf(datagram, 1232, 1000)));
        // In turn, these three have a wrong destination port, a wrong source port and a wrong
        // sender.
        EXPECT_FALSE(
            test::filterPasses(udpFilter, *test::fragmentOf(largeDatagram(ipv6, target, 5060, 40001, 1400), 0, 1232)));
        EXPECT_FALSE(
            test::filterPasses(udpFilter, *test::fragmentOf(largeDatagram(ipv6, target, 5061, 40000, 1400), 0, 1232)));
        EXPECT_FALSE(
            test::filterPasses(udpFilter, *test::fragmentOf(largeDatagram(ipv6, router, 5060, 40000, 1400), 0, 1232)));
    }
}

// A link-local connection carries its zone; the filter text cannot.
TEST(PathCaptureFilter, ZonesStayOutOfTheFilter) {
    for (auto kind : {Layer4Protocol::TCP, Layer4Protocol::UDP, Layer4Protocol::ICMP}) {
        auto connection = labConnection(kind, true);
        boost::asio::ip::address_v6 source = boost::asio::ip::make_address_v6("fe80::1");
        boost::asio::ip::address_v6 destination = boost::asio::ip::make_address_v6("fe80::2");
        // With a scope id set, the address prints with a zone after a percent sign, which
        // libpcap's filter grammar does not take.
        source.scope_id(1);
        destination.scope_id(1);
        connection->layer3_.sourceAddress = source;
        connection->layer3_.destinationAddress = destination;
        const std::string filter = PathReplyRules::buildCaptureFilter(*connection);
        // Looking for the percent sign finds a zone whether it is printed as a number or as an
        // interface name.
        EXPECT_EQ(std::string::npos, filter.find('%')) << filter;
        // Directions are swapped against the connection: its source, fe80::1, is where answers
        // arrive, and its destination, fe80::2, is where they come from.
        EXPECT_EQ(0u, filter.find("ip6 dst fe80::1 and (")) << filter;
        EXPECT_NE(std::string::npos, filter.find("ip6 src fe80::2 and")) << filter;
        expectCompiles(filter);
    }
}

TEST(PathCaptureFilter, OtherKindsAreRefused) {
    auto connection = labConnection(Layer4Protocol::NONE, false);
    // The message is checked as well as the type, so the exception is caught by hand. Only the
    // start of the text is pinned; what follows the colon may change.
    try {
        PathReplyRules::buildCaptureFilter(*connection);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("unsupported connection type: "));
    }
}

// Each test runs once per address family; the parameter is true for IPv6. The members hold the
// addresses and ICMP types of that family, so the test bodies can be written once.
class IsResponse : public ::testing::TestWithParam<bool> {
protected:
    // This must stay the first member: members are initialized in the order they are declared, and
    // the ones below read it.
    bool ipv6 = GetParam();
    const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
    const char* router = ipv6 ? test::ROUTER_V6 : test::ROUTER_V4;
    uint8_t timeExceeded = ipv6 ? pkt::Icmpv6Layer::TIME_EXCEEDED : pkt::Icmpv4Layer::TIME_EXCEEDED;
    uint8_t tooBig = ipv6 ? pkt::Icmpv6Layer::PACKET_TOO_BIG : pkt::Icmpv4Layer::DESTINATION_UNREACHABLE;
    uint8_t tooBigCode = ipv6 ? 0 : pkt::Icmpv4Layer::FRAGMENTATION_NEEDED;

    // Gives direct access to the connection's TCP state, which tests set up before isResponse and
    // read back after it. It dereferences the header, so it is for TCP connections only.
    static net::TcpHeader& tcp(const std::shared_ptr<net::Connection>& c) { return *c->tcp(); }
    // The probe is copied, so later changes to the packet passed in do not reach it.
    static pkt::PacketPtr probeOf(const pkt::Packet& packet) { return std::make_shared<pkt::Packet>(packet); }
};

TEST_P(IsResponse, NoIpLayerIsNoAnswer) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    auto probe = probeOf(test::tcpProbe(ipv6, pkt::TcpLayer::SYN, {}, {}));
    auto raw = std::make_shared<pkt::Packet>();
    raw->push(pkt::RawLayer(test::counting(40)));
    // Starts as true, so the check for false below proves that isResponse writes the flag even
    // when it finds no IP layer.
    bool fromDestination = true;
    EXPECT_FALSE(PathReplyRules::isResponse(*connection, probe, raw, fromDestination));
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
        EXPECT_EQ(c.answer, PathReplyRules::isResponse(*connection, probe, reply, fromDestination))
            << c.fromTarget << " " << c.id << " " << c.seq;
        // The flag reports who sent the packet, not whether it was accepted: the reply with
        // sequence 8 from the target is refused and still sets it.
        EXPECT_EQ(c.fromTarget, fromDestination);
    }
}

TEST_P(IsResponse, IcmpErrorsCountWhenTheyQuoteTheProbe) {
    for (auto kind : {Layer4Protocol::TCP, Layer4Protocol::ICMP, Layer4Protocol::UDP}) {
        auto connection = labConnection(kind, ipv6);
        pkt::Packet probe = kind == Layer4Protocol::TCP   ? test::tcpProbe(ipv6, pkt::TcpLayer::SYN, {}, {})
                            : kind == Layer4Protocol::UDP ? test::udpProbe(ipv6, test::counting(20))
                                                          : test::echoProbe(ipv6, test::counting(20));
        // Starts as true so that the router's error has to clear it; the target's error then has
        // to set it again.
        bool fromDestination = true;
        EXPECT_TRUE(PathReplyRules::isResponse(
            *connection, probeOf(probe), test::icmpQuoting(ipv6, router, timeExceeded, 0, 0, probe), fromDestination));
        EXPECT_FALSE(fromDestination);
        // An error may also come from the destination itself. It counts as an answer in the same
        // way, and only the flag tells the two apart.
        EXPECT_TRUE(PathReplyRules::isResponse(*connection, probeOf(probe),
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
        // The packet is crafted again after the change, before it is quoted.
        other.craft();
        EXPECT_FALSE(PathReplyRules::isResponse(*connection, probeOf(probe),
                                                test::icmpQuoting(ipv6, router, tooBig, tooBigCode, 1400, other),
                                                fromDestination));
    }
}

TEST_P(IsResponse, TcpSynAcknowledgedAcrossTheWrap) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    pkt::Packet syn = test::tcpProbe(ipv6, pkt::TcpLayer::SYN, {}, {});
    // A SYN takes up one sequence number, so its acknowledgement is 0xffffffff + 1, which wraps to
    // 0 in 32 bits. A comparison in wider arithmetic would miss the reply, whose acknowledgement
    // number is 0.
    syn.getLayer<pkt::TcpLayer>()->setSequenceNumber(0xffffffffu);
    syn.craft();
    bool fromDestination = false;
    EXPECT_TRUE(PathReplyRules::isResponse(*connection, probeOf(syn),
                                           test::tcpReply(ipv6, pkt::TcpLayer::SYN | pkt::TcpLayer::ACK, 5000, 0),
                                           fromDestination));
    EXPECT_TRUE(fromDestination);
    // The peer's SYN takes up one number too: 5000 + 1 = 5001 is what the connection has to
    // acknowledge next.
    EXPECT_EQ(5001u, tcp(connection).ack_);
}

TEST_P(IsResponse, TcpDataAcknowledgement) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    auto probe = probeOf(test::tcpProbe(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, {}, test::counting(100)));
    // The probe starts at sequence 1000 and carries 100 bytes, so 1100 acknowledges all of it and
    // 1099 leaves the last byte out. Without the ACK flag the acknowledgement number means
    // nothing, even when it is 1100.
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
        // Cleared for each row, so the value of an accepted row is not mistaken for that of the
        // next.
        tcp(connection).ack_ = 0;
        bool fromDestination = false;
        auto reply = test::tcpReply(ipv6, c.flags, 7000, c.ack, {}, {}, c.fromTarget ? nullptr : router);
        EXPECT_EQ(c.answer, PathReplyRules::isResponse(*connection, probe, reply, fromDestination)) << c.ack;
        // An accepted reply sets the field to the reply's sequence plus one, 7000 + 1; a refused
        // one must leave it alone.
        EXPECT_EQ(c.answer ? 7001u : 0u, tcp(connection).ack_);
    }
}

TEST_P(IsResponse, EstablishedConnectionsUseSackBlocksAndDuplicateAcks) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    connection->setEstablished(true);
    // The acknowledgement of the start is recognized by this value, so a segment that acknowledges
    // 999 counts as the duplicate below.
    tcp(connection).isn_ = 999;
    tcp(connection).ack_ = 1;
    auto probe = probeOf(test::tcpProbe(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, {}, test::counting(100)));
    bool fromDestination = false;
    // SACK blocks decide alone: the probe's sequence 1000 is outside, though the ack matches.
    EXPECT_FALSE(PathReplyRules::isResponse(
        *connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK, 7000, 1100, {{1200, 1300}}), fromDestination));
    // The block from 1000 to 1100 covers the probe exactly, so this is an answer although the
    // acknowledgement number has not moved past 999.
    EXPECT_TRUE(PathReplyRules::isResponse(
        *connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK, 7000, 999, {{1000, 1100}}), fromDestination));
    // A duplicate acknowledgement of the start: accepted, the ack field stays.
    EXPECT_TRUE(PathReplyRules::isResponse(*connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK, 7000, 999),
                                           fromDestination));
    EXPECT_EQ(1u, tcp(connection).ack_);
    // Data from the peer (a banner) is no answer to a probe.
    EXPECT_FALSE(PathReplyRules::isResponse(
        *connection, probe, test::tcpReply(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, 7000, 999, {}, {'h', 'i'}),
        fromDestination));
}

// Against an established connection whose probe (sequence 1000, 100 bytes)
// is outstanding: which segments of the peer answer it. The peer's SYN-ACK
// advertised 65160 and window scale 7, its next sequence number is 7000.
// Only its acknowledgement of the probe, a SACK block that holds the probe,
// and a duplicate acknowledgement of the start do; segments it sends
// whether a probe came or not carry the same acknowledgement number and do
// not, lest a size that never passed be taken for one that did.
TEST_P(IsResponse, WhatAnswersAProbeOnAnEstablishedConnection) {
    auto connection = labConnection(Layer4Protocol::TCP, ipv6);
    connection->setEstablished(true);
    // Windows after the handshake are scaled: 65160 / 2^7 is about 509.06, so a peer with an
    // unchanged window sends 509, or 510 if it rounds up. Both must pass as a duplicate. A value
    // of 1020 stands for 130560 bytes, a window that really changed.
    connection->takePeerWindow(65160, 7);
    tcp(connection).isn_ = 1000;
    auto probe = probeOf(test::tcpProbe(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, {}, test::counting(100)));
    // The table below is built on this number, so the test stops here if the probe helper ever
    // starts elsewhere.
    ASSERT_EQ(1000u, probe->getLayer<pkt::TcpLayer>()->getSequenceNumber());
    constexpr uint8_t A = pkt::TcpLayer::ACK;
    // Most refused rows repeat the first, accepted row with one or two things changed. Sequence
    // 6999 is one below the next expected 7000: it is the SYN-ACK's own number, and the one a
    // keep-alive uses. The SYN-ACK that acknowledges 1100 is refused in spite of its matching
    // number.
    const struct {
        const char* name;
        uint8_t flags;
        uint32_t seq;
        uint32_t ack;
        uint16_t window;
        std::vector<std::pair<uint32_t, uint32_t>> sack;
        std::vector<uint8_t> payload;
        bool answer;
    } cases[] = {
        {"duplicate acknowledgement of the start", A, 7000, 1000, 509, {}, {}, true},
        {"the same, its window rounded by the scale", A, 7000, 1000, 510, {}, {}, true},
        {"acknowledgement of the probe", A, 7000, 1100, 509, {}, {}, true},
        {"SACK block that holds the probe", A, 7000, 1000, 509, {{1000, 1100}}, {}, true},
        {"SACK block without the probe", A, 7000, 1000, 509, {{1200, 1300}}, {}, false},
        {"SYN-ACK sent again", A | pkt::TcpLayer::SYN, 6999, 1000, 65160, {}, {}, false},
        {"SYN-ACK acknowledging the probe", A | pkt::TcpLayer::SYN, 6999, 1100, 65160, {}, {}, false},
        {"data (a banner)", A | pkt::TcpLayer::PSH, 7000, 1000, 509, {}, {'h', 'i'}, false},
        {"keep-alive", A, 6999, 1000, 509, {}, {}, false},
        {"keep-alive with a byte", A, 6999, 1000, 509, {}, {0}, false},
        {"window update", A, 7000, 1000, 1020, {}, {}, false},
        {"FIN", A | pkt::TcpLayer::FIN, 7000, 1000, 509, {}, {}, false},
        {"reset", A | pkt::TcpLayer::RST, 7000, 1000, 509, {}, {}, false},
        {"segment of an earlier connection", A, 123456789, 987654321, 509, {}, {}, false},
        {"reset of an earlier connection", pkt::TcpLayer::RST, 123456789, 0, 0, {}, {}, false},
    };
    for (const auto& c : cases) {
        // The row that acknowledges the probe moves this to 7001, while the later rows are written
        // for a next sequence number of 7000, so it is set back each time.
        tcp(connection).ack_ = 7000;
        // The segment is put together by hand, so that each row can choose its window along with
        // flags, numbers, options and payload.
        pkt::Packet segment = test::ipFrom(target, ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, ipv6);
        pkt::TcpLayer layer;
        layer.setSourcePort(80);
        layer.setDestinationPort(40000);
        layer.setSequenceNumber(c.seq);
        layer.setAcknowledgementNumber(c.ack);
        layer.setFlags(c.flags);
        layer.setWindow(c.window);
        segment.push(layer);
        // The option belongs to the TCP header, so it is pushed before any payload.
        if (!c.sack.empty()) {
            segment.push(pkt::TcpOptionSack(c.sack));
        }
        if (!c.payload.empty()) {
            segment.push(pkt::RawLayer(c.payload));
        }
        bool fromDestination = false;
        EXPECT_EQ(c.answer, PathReplyRules::isResponse(*connection, probe, test::captured(segment), fromDestination))
            << c.name;
        // All rows come from the target, so the flag is set for the refused ones too.
        EXPECT_TRUE(fromDestination) << c.name;
        // Only the acknowledgement of the probe is acknowledged in turn.
        EXPECT_EQ(c.ack == 1100 && c.answer ? 7001u : 7000u, tcp(connection).ack_) << c.name;
    }
}

// The first fragment of an answer that came in pieces (larger than the way
// back takes) is the answer; a later fragment is none.
TEST_P(IsResponse, FirstFragmentOfAnAnswerIsTheAnswer) {
    auto icmp = labConnection(Layer4Protocol::ICMP, ipv6);
    auto echoProbe = probeOf(test::echoProbe(ipv6, test::counting(1400))); // id 0x1234, sequence 7
    const pkt::Packet echo = largeEchoReply(ipv6, target, 0x1234, 7, 1400);

    auto rtp = labConnection(Layer4Protocol::UDP, ipv6);
    rtp->setRtp(0);
    auto rtpProbe = rtp->buildPacket(1400, net::zeroPayload);
    const std::vector<uint8_t> request = test::payloadOf(*rtpProbe); // the RTP bytes and the zeros behind them
    std::vector<uint8_t> rtpEcho = test::RtpReflector::echo(request.data(), request.size(), 1, 2, 0x1234, 0);
    // Checked before the resize, which would otherwise turn an empty result into a datagram of
    // zeros.
    ASSERT_FALSE(rtpEcho.empty());
    rtpEcho.resize(request.size()); // an echoer that sends the whole datagram back
    const pkt::PacketPtr rtpAnswer = test::udpAnswer(ipv6, rtpProbe, rtpEcho, 0x1234);

    auto sip = labConnection(Layer4Protocol::UDP, ipv6);
    // An IPv6 address inside a SIP URI needs brackets, since its colons would otherwise read as
    // the start of a port.
    const std::string host = ipv6 ? "[" + std::string(target) + "]" : target;
    sip->setSip(ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, 40000, true, "sip:vx-agent@" + host, "sip:vx-agent@" + host,
                0);
    auto sipProbe = sip->buildPacket(0, net::zeroPayload);
    const pkt::PacketPtr sipAnswer = test::largeSipAnswer(ipv6, sipProbe, 200, 1800);

    // The answers are held by reference, so the packets and the pointers that own them must stay
    // in scope for as long as the table is used.
    const struct {
        const char* name;
        std::shared_ptr<net::Connection> connection;
        pkt::PacketPtr probe;
        const pkt::Packet& answer;
    } cases[] = {
        {"echo reply", icmp, echoProbe, echo},
        {"RTP echo", rtp, rtpProbe, *rtpAnswer},
        {"SIP answer", sip, sipProbe, *sipAnswer},
    };
    for (const auto& c : cases) {
        bool fromDestination = false;
        EXPECT_TRUE(
            PathReplyRules::isResponse(*c.connection, c.probe, test::fragmentOf(c.answer, 0, 1232), fromDestination))
            << c.name;
        EXPECT_TRUE(fromDestination) << c.name;
        // The length asked for is more than what is left after 1232, so the piece runs to the end
        // of the answer. It has no UDP or ICMP header to match.
        EXPECT_FALSE(
            PathReplyRules::isResponse(*c.connection, c.probe, test::fragmentOf(c.answer, 1232, 2000), fromDestination))
            << c.name;
    }
    // A first fragment cut before the lines that tie the answer to the request answers nothing.
    bool fromDestination = false;
    // Of these 16 bytes, 8 are the UDP header, which leaves 8 for the SIP text: not enough to get
    // past the status line.
    EXPECT_FALSE(PathReplyRules::isResponse(*sip, sipProbe, test::fragmentOf(*sipAnswer, 0, 16), fromDestination));
}

// Address and ports fit, and the payload is even the same as the probe's, but with neither RTP nor
// SIP set on the connection nothing can tie a datagram to the probe. Only an ICMP error that
// quotes the probe would count.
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
    EXPECT_FALSE(PathReplyRules::isResponse(*connection, probe, test::captured(reply), fromDestination));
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
    // Seven bytes are fewer than the 12 of the fixed RTP header, so the payload cannot be parsed.
    reply.push(pkt::RawLayer(test::counting(7)));
    bool fromDestination = false;
    // The parse failure must end in a plain false; an exception that got out of isResponse would
    // be reported here as a failure of its own.
    EXPECT_NO_THROW(
        EXPECT_FALSE(PathReplyRules::isResponse(*connection, probe, test::captured(reply), fromDestination)));
}

// The generated name becomes part of the test name, which is why it is a plain word: gtest accepts
// only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Families, IsResponse, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

} // namespace
} // namespace vx::ravlet
