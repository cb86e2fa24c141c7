// The probe connection without sockets: its defaults, printing, layer set-up,
// state flags, parameters, and the exact bytes of the probes it builds.
#include "net/Connection.h"

#include "net/ConnectionOnewayTcp.h"
#include "net/IcmpHeader.h"
#include "net/OnewayTcpHeader.h"
#include "net/RouteFactory.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "net/TcpHeader.h"
#include "net/UdpHeader.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/PacketFixtures.h"
#include "support/RecordingRawSockets.h"
#include "support/StubSocket.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"
#include "vx/util/CrashHandler.h"

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>
#include <tins/tins.h>

#include <linux/capability.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace {

using boost::asio::ip::make_address;
using packet::TcpLayer;

// Builds a connection that has addresses and an interface but no layer 4 and no sockets, so each
// test picks its own kind with setTcp, setUdp or setIcmp. The address family is taken from the
// source alone; a destination of the other family would contradict isIpv6.
std::unique_ptr<Connection> makeConnection(const std::string& source, const std::string& destination,
                                           AgentId agent = 11, TaskId task = 22, int round = 33) {
    auto connection = std::make_unique<Connection>(agent, task, round);
    connection->layer3_.sourceAddress = make_address(source);
    connection->layer3_.destinationAddress = make_address(destination);
    connection->layer3_.isIpv6 = connection->layer3_.sourceAddress.is_v6();
    // A real interface name is not needed, because nothing here is looked up. The two MTUs have to
    // be in place before setTcp, which derives the MSS from them: 1500 gives 1460 over IPv4 and
    // 1440 over IPv6.
    connection->interface_ = Interface("eth0");
    connection->interface_.mtu4 = 1500;
    connection->interface_.mtu6 = 1500;
    return connection;
}

} // namespace

/// Sets what the connection's setters keep consistent, to prove that the
/// connection refuses what they never produce.
class ConnectionPeerForTest {
public:
    // Changes the kind alone and leaves the layer 4 header as it was, so afterwards the two can
    // disagree. A test that uses it should put a matching kind back before the connection is
    // destroyed.
    static void setLayer4Kind(Connection& connection, Layer4Protocol kind) { connection.layer4Protocol_ = kind; }
};

namespace {

/// Keeps the messages of the connection's logger while it exists.
class ConnectionLog {
public:
    // Compares whole lines of the form "LEVEL message". A message that carries additional text, or
    // the same text logged at another level, does not count.
    int count(const std::string& level, const std::string& message) const {
        const std::vector<std::string> lines = scope_.log->lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), level + " " + message));
    }

private:
    // Capturing starts with this member, so a ConnectionLog has to be created before the calls
    // whose messages a test wants to count.
    vx::test::LogScope scope_{"vx.ravlet.Connection"};
};

/// Kinds of the packet's layers, in order.
std::vector<uint16_t> kinds(const packet::Packet& p) {
    std::vector<uint16_t> result;
    for (const auto& layer : p.getLayers()) {
        result.push_back(layer->getProtocolId());
    }
    return result;
}

using vx::test::payloadOf;

/// libtins parses our bytes and serialises them again with its own lengths
/// and checksums: equal bytes prove ours.
void expectOracleAgrees(const packet::Packet& p) {
    // The bytes are taken once, so the oracle parses exactly what it is later compared with.
    const std::vector<uint8_t> bytes = p.getBytes();
    // The version decides which libtins class can parse the bytes. The packet therefore needs an
    // IP layer; one that holds just a raw layer must not be passed here.
    if (p.getIpLayer()->getVersion() == 6) {
        Tins::IPv6 oracle(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(oracle.serialize(), bytes);
    } else {
        Tins::IP oracle(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(oracle.serialize(), bytes);
    }
}

// ---------------------------------------------------------------------------
// Defaults and printing

TEST(Connection, NewConnectionDefaults) {
    Connection c(1, 2, 3);
    EXPECT_EQ(c.toString(false), "Interface: any; Layer 4: (no connection)");
    EXPECT_EQ(c.interface_.name, "any");
    // -1 stands for an MTU that is not known yet. It is not treated specially when the MSS is
    // derived, see TcpMssFollowsTheInterfaceMtu.
    EXPECT_EQ(c.interface_.mtu4, -1);
    EXPECT_EQ(c.interface_.mtu6, -1);
    EXPECT_EQ(c.layer3_.sourceAddress, make_address("0.0.0.0"));
    EXPECT_EQ(c.layer3_.destinationAddress, make_address("0.0.0.0"));
    EXPECT_FALSE(c.layer3_.isIpv6);
    EXPECT_EQ(c.layer3_.ttl, 64);
    EXPECT_EQ(c.layer3_.replyTtl, 0);
    EXPECT_EQ(c.layer3_.dscp, 0);
    EXPECT_FALSE(c.isOpen());
    EXPECT_EQ(c.getLastError(), 0);
    EXPECT_FALSE(c.isEstablished());
    EXPECT_FALSE(c.isReset());
    EXPECT_FALSE(c.getProxy());
    EXPECT_FALSE(c.proxyFlag());
    EXPECT_FALSE(c.getBindSource());
    EXPECT_EQ(c.getFlags(), 0);
    EXPECT_EQ(c.getSourcePort(), 0);
    // The TCP getters answer 0 on a connection without a TCP header, so callers need not ask for
    // the kind first.
    EXPECT_EQ(c.getTcpSeq(), 0u);
    EXPECT_EQ(c.getTcpMss(), 0);
    EXPECT_FALSE(c.getSocket());
    // Closing a connection that was never opened counts as success.
    EXPECT_TRUE(c.close());
}

TEST(Connection, IpIdentificationIsDrawnPerConnection) {
    // 20 connections drawing the same 16-bit value would be a broken draw.
    std::set<uint16_t> ids;
    for (int i = 0; i < 20; ++i) {
        ids.insert(Connection(0, 0, 0).layer3_.ipId);
    }
    // Asks for two different values, not for 20. With 16 bits, 20 fair draws hold an equal pair
    // about once in 345 runs (190 pairs out of 65536), so demanding distinct values would make the
    // test fail now and then.
    EXPECT_GT(ids.size(), 1u);
}

TEST(Connection, PrintsEachLayerKind) {
    auto tcp = makeConnection("10.0.0.5", "192.0.2.7");
    tcp->setTcp(40001, 80, false);
    EXPECT_EQ(tcp->toString(false), "Interface: eth0; Layer 4: 10.0.0.5:40001 > 192.0.2.7:80 (TCP)");
    std::ostringstream streamed;
    // The stream operator prints the short form, the one without MAC addresses and TCP state.
    streamed << *tcp;
    EXPECT_EQ(streamed.str(), tcp->toString(false));

    auto icmp = makeConnection("10.0.0.5", "192.0.2.7");
    icmp->setIcmp();
    // setIcmp draws identifier and sequence at random, so both are overwritten to get a text that
    // can be compared.
    auto& echo = *icmp->icmp();
    echo.id_ = 4711;
    echo.sequence_ = 815;
    EXPECT_EQ(icmp->toString(false), "Interface: eth0; Layer 4: 10.0.0.5 > 192.0.2.7 (ICMP id: 4711, seq: 815)");

    auto sip = makeConnection("10.0.0.5", "192.0.2.7");
    sip->setUdp(5060, 5060);
    sip->setSip("10.0.0.5", 5060, true, "sip:probe@10.0.0.5", "sip:192.0.2.7", 0);
    EXPECT_EQ(sip->toString(false), "Interface: eth0; Layer 4: 10.0.0.5:5060 > 192.0.2.7:5060 (UDP/SIP)");

    auto rtp = makeConnection("2001:db8::5", "2001:db8::7");
    rtp->setUdp(5004, 5006);
    rtp->setRtp(0);
    // The proxy mark is a suffix that depends on the flag's value, not on whether the flag was
    // ever set: after setProxy(false) the text is the plain one again.
    rtp->setProxy(true);
    EXPECT_EQ(rtp->toString(false), "Interface: eth0; Layer 4: 2001:db8::5:5004 > 2001:db8::7:5006 (UDP/RTP) (proxy)");
    rtp->setProxy(false);
    EXPECT_EQ(rtp->toString(false), "Interface: eth0; Layer 4: 2001:db8::5:5004 > 2001:db8::7:5006 (UDP/RTP)");

    auto oneway = makeConnection("10.0.0.5", "192.0.2.7");
    oneway->setTcp(40001, 80, false);
    // The one-way layer is not named in the text. Such a connection prints as plain TCP and is
    // told apart by getKindName, which gives "tcp_oneway".
    oneway->setOnewayTcp();
    EXPECT_EQ(oneway->toString(false), "Interface: eth0; Layer 4: 10.0.0.5:40001 > 192.0.2.7:80 (TCP)");
}

TEST(Connection, PrintsVerboseTcpState) {
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    c->setTcp(40001, 80, false);
    auto h = c->tcp();
    // setTcp draws the sequence number, so it is fixed here for the expected text.
    h->seq_ = 1000;
    h->ack_ = 0;
    // The MSS of 1460 comes from the MTU of 1500 less 20 bytes each of IPv4 and TCP header. No
    // round trip time is printed yet, since none has been stored.
    EXPECT_EQ(c->toString(true), "Interface: eth0; Layer 2: 00:00:00:00:00:00 > 00:00:00:00:00:00; Layer 4: "
                                 "10.0.0.5:40001 > 192.0.2.7:80 (TCP seq: 1000; ack: 0; flags: S; win: 5840; "
                                 "mss: 1460; handshake: no)");
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    c->layer2_.destinationMac = MacAddress(mac);
    // Besides the handshake mark this changes the header's flags, which is why the text goes from
    // "S" to "PA" although no flag is written here.
    c->setEstablished(true);
    h->ack_ = 77;
    c->rttMs_ = 12;
    EXPECT_EQ(c->toString(true), "Interface: eth0; Layer 2: 00:00:00:00:00:00 > 00:1A:2B:3C:4D:5E; Layer 4: "
                                 "10.0.0.5:40001 > 192.0.2.7:80 (TCP seq: 1000; ack: 77; flags: PA; win: 5840; "
                                 "mss: 1460; handshake: yes; rtt: 12ms)");
}

// Covers three mismatches: no layer 4 at all, a kind outside the known ones, and a known kind
// whose header is of another type. Each must raise an exception instead of producing bytes.
TEST(Connection, UnknownLayer4KindIsRefused) {
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    try {
        c->buildPacket(0, nullptr);
        // FAIL returns from the test function and does not throw, so the handler below cannot
        // swallow it.
        FAIL() << "built a packet without layer 4";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connection unsupported layer 4 protocol.");
    }
    // Gives the connection a genuine TCP header, which stays in place while the kind is changed
    // around it.
    c->setTcp(40001, 80, false);
    // Only a peek behind the setters makes a kind they never set.
    ConnectionPeerForTest::setLayer4Kind(*c, static_cast<Layer4Protocol>(7));
    try {
        c->toString(false);
        FAIL() << "printed an unknown layer 4";
    } catch (const std::runtime_error& e) {
        // Printing has a message of its own, different from the one buildPacket gives for a
        // missing layer 4.
        EXPECT_STREQ(e.what(), "Unsupported layer 4 protocol.");
    }
    EXPECT_THROW(c->buildPacket(0, nullptr), std::runtime_error);
    // A header that does not belong to the kind is no better.
    ConnectionPeerForTest::setLayer4Kind(*c, Layer4Protocol::ICMP);
    EXPECT_THROW(c->buildPacket(0, nullptr), std::runtime_error);
    // Puts back the kind that matches the TCP header, so the connection is consistent again when
    // it is destroyed at the end of the test.
    ConnectionPeerForTest::setLayer4Kind(*c, Layer4Protocol::TCP);
}

// ---------------------------------------------------------------------------
// Layer set-up

TEST(Connection, IcmpIdentifiersStayClearOfWrapping) {
    // Created before the draws, or the redraw messages counted at the end would be missed.
    ConnectionLog log;
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    for (int i = 0; i < 5000; ++i) {
        // Every call draws a new pair, so one connection is enough for the whole loop.
        c->setIcmp();
        const auto& h = *c->icmp();
        // 65335 is 65535 - 200: even the largest sequence accepted can be raised 200 times before
        // the 16-bit field wraps to 0. ASSERT ends the test at the first bad draw instead of
        // reporting thousands.
        ASSERT_LE(h.sequence_, 65335) << "draw " << i;
        ASSERT_GE(h.id_, 200) << "draw " << i;
    }
    EXPECT_EQ(c->getLayer4Protocol(), Layer4Protocol::ICMP);
    // About one pair in 160 needs drawing again; 5000 pairs without a
    // redraw would take odds of e^-30.
    EXPECT_GT(log.count("TRACE", "Generating new seq/id because they wrap around"), 0);
}

// The MSS is the MTU less the headers: 1500 - 20 - 20 = 1460 for IPv4 and 1500 - 40 - 20 = 1440
// for IPv6. An unknown MTU goes through the same subtraction, -1 - 40 = -41 and -1 - 60 = -61, and
// the negative result later keeps the MSS option off the SYN.
TEST(Connection, TcpMssFollowsTheInterfaceMtu) {
    struct Case {
        const char* source;
        int32_t mtu;
        int32_t mss;
    };
    const Case cases[] = {
        {"10.0.0.5", 1500, 1460}, {"2001:db8::5", 1500, 1440}, {"10.0.0.5", -1, -41}, {"2001:db8::5", -1, -61}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.source) + " mtu " + std::to_string(k.mtu));
        // The first character tells the families apart in this table: IPv6 sources start with
        // "2001", IPv4 ones with "10". The destination has to be of the same family as the source.
        auto c = makeConnection(k.source, k.source[0] == '2' ? "2001:db8::7" : "192.0.2.7");
        // Both MTUs get the same value, so a difference between two results can come from the
        // address family alone.
        c->interface_.mtu4 = k.mtu;
        c->interface_.mtu6 = k.mtu;
        c->setTcp(40001, 80, true);
        const auto h = c->tcp();
        EXPECT_EQ(h->mss_, k.mss);
        EXPECT_EQ(c->getTcpMss(), k.mss);
        EXPECT_TRUE(h->tls_);
        EXPECT_EQ(h->flags_, TcpLayer::SYN);
        // A SYN takes up one sequence number although it carries no data. The sum is a 32-bit one
        // and wraps like the header's own counter.
        EXPECT_EQ(h->nextSeq_, h->seq_ + 1);
        EXPECT_EQ(c->getSourcePort(), 40001);
        EXPECT_EQ(c->getDestinationPort(), 80);
    }
    // The one-argument forms: no destination port, no TLS.
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    c->setTcp(40002);
    EXPECT_EQ(c->getDestinationPort(), 0);
    EXPECT_FALSE(c->tcp()->tls_);
    // A second layer 4 setter replaces the header of the first. The TCP header is gone afterwards,
    // which the last check of this test sees as a sequence number of 0.
    c->setUdp(5000);
    EXPECT_EQ(c->getLayer4Protocol(), Layer4Protocol::UDP);
    EXPECT_EQ(c->getSourcePort(), 5000);
    EXPECT_EQ(c->getDestinationPort(), 0);
    EXPECT_EQ(c->getTcpSeq(), 0u); // no longer TCP
}

// The header version depends on the size of the identifiers: 4294967296 (2^32) no longer fits 32
// bits and gives version 2, while 4294967295 still gives version 1.
TEST(Connection, RtpHeaderFollowsTheConnection) {
    auto c = makeConnection("10.0.0.5", "192.0.2.7", 4294967296LL, 5, 6);
    // Set ahead of setRtp, because the RTP header takes the IP identification along; a fixed value
    // makes that visible.
    c->layer3_.ipId = 0x1234;
    c->setUdp(5004, 5006);
    c->setRtp(0);
    auto rtp = c->rtpGenerator();
    EXPECT_EQ(rtp->getVersion(), 2);
    EXPECT_EQ(rtp->getType(), 1);
    EXPECT_EQ(rtp->getSequence(), 0);
    EXPECT_EQ(rtp->getAgentId(), 4294967296LL);
    EXPECT_EQ(rtp->getTaskId(), 5);
    EXPECT_EQ(rtp->getRound(), 6u);
    EXPECT_EQ(rtp->getIpId(), 0x1234);
    EXPECT_EQ(rtp->getDscp(), 0);
    // The setter writes the connection and the RTP header together. A write to layer3_.dscp alone
    // reaches the header later, with the next probe; see NextProbeDiffersFromTheLast.
    c->setDscp(46);
    EXPECT_EQ(c->layer3_.dscp, 46);
    EXPECT_EQ(rtp->getDscp(), 46);
    c->setRtpClockOffset(boost::posix_time::milliseconds(5));
    EXPECT_EQ(rtp->getClockOffset(), boost::posix_time::milliseconds(5));

    auto small = makeConnection("10.0.0.5", "192.0.2.7", 4294967295LL, 5, 6);
    small->setUdp(5004, 5006);
    small->setRtp(0);
    EXPECT_EQ(small->rtpGenerator()->getVersion(), 1);
    // A codec number that is not known is refused with an exception, even though the connection
    // already has an RTP layer from the call before.
    EXPECT_THROW(small->setRtp(200), RtpHeader::CodecException);
}

TEST(Connection, SipRequestUsesTheGivenTransport) {
    for (const bool udp : {true, false}) {
        auto c = makeConnection("10.0.0.5", "192.0.2.7");
        // This form is told the local address, port and transport, so it works on a connection
        // that has no layer 4 yet. The shorter form with three arguments takes them from the
        // connection and throws if it has neither TCP nor UDP.
        c->setSip("10.0.0.5", 5062, udp, "sip:probe@10.0.0.5", "sip:192.0.2.7", 0);
        EXPECT_EQ(c->getLayer5Protocol(), Layer5Protocol::SIP);
        const auto& sip = *c->sipGenerator();
        EXPECT_EQ(sip.getTransport(), udp ? Layer4Protocol::UDP : Layer4Protocol::TCP);
        EXPECT_EQ(sip.getLocalPort(), 5062);
        EXPECT_EQ(sip.getMethod(), "OPTIONS");
    }
}

// One large identifier is enough, be it the agent's or the task's. Negative values count as small:
// the comparison has to be signed, since -1 read as unsigned would be 2^64 - 1 and would ask for
// the wide format.
TEST(Connection, Needs64BitIdsOnlyAbove32Bits) {
    struct Case {
        AgentId agent;
        TaskId task;
        bool needs;
    };
    const Case cases[] = {{4294967295LL, 0, false},
                          {4294967296LL, 0, true},
                          {0, 4294967296LL, true},
                          {-1, -5, false},
                          {0, 4294967295LL, false}};
    for (const Case& k : cases) {
        EXPECT_EQ(Connection(k.agent, k.task, 0).needs64BitIds(), k.needs) << k.agent << " " << k.task;
    }
}

// ---------------------------------------------------------------------------
// State flags

TEST(Connection, EstablishedAndResetExcludeEachOther) {
    // Has to exist before the first refused change, as both warnings are counted further down.
    ConnectionLog log;
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    c->setTcp(40001, 80, false);
    c->setEstablished(true);
    // setEstablished also keeps the flags of the segments to come: ACK and PSH while established,
    // SYN otherwise. buildPacket relies on this pairing and ends the process when it is broken.
    EXPECT_EQ(c->tcp()->flags_, TcpLayer::ACK | TcpLayer::PSH);
    c->setReset(true); // refused once established
    EXPECT_FALSE(c->isReset());
    // Taking the established state back is allowed and opens the way for the reset that follows,
    // which was refused a moment ago.
    c->setEstablished(false);
    EXPECT_EQ(c->tcp()->flags_, TcpLayer::SYN);

    c->setReset(true);
    EXPECT_TRUE(c->isReset());
    c->setEstablished(true); // refused once reset
    EXPECT_FALSE(c->isEstablished());
    // The refused change must leave the flags alone too. ACK and PSH on a connection that is not
    // established would break the invariant in buildPacket.
    EXPECT_EQ(c->tcp()->flags_, TcpLayer::SYN);
    c->setEstablished(false); // quietly
    // Each refusal logs one warning. A count of exactly 1 also shows that the calls which were
    // accepted, and the last setEstablished(false), logged nothing of the kind.
    EXPECT_EQ(log.count("WARN", "Received reset packet after connection was previously established"), 1);
    EXPECT_EQ(log.count("WARN", "Trying to set connection to 'established' even though it was previously reset"), 1);

    c->addFlags(1);
    // Flags accumulate and are not replaced: 1 followed by 4 gives 5.
    c->addFlags(4);
    EXPECT_EQ(c->getFlags(), 5);
    c->setBindSource();
    EXPECT_TRUE(c->getBindSource());
    boost::optional<bool> unset;
    c->setProxy(true);
    // An unset optional clears the flag; it does not mean "leave it as it is".
    c->setProxy(unset);
    EXPECT_FALSE(c->proxyFlag());
    // proxyFlag hands out the stored flag itself, so an assignment through it is seen by getProxy.
    c->proxyFlag() = true;
    EXPECT_TRUE(c->getProxy());
}

// A segment whose flags go against the connection's state (what
// setEstablished keeps) ends the process through the crash hooks, in every
// build; FIN and RST segments are exempt.
TEST(Connection, TcpFlagsAgainstTheConnectionStateEndTheProcess) {
    struct Case {
        const char* name;
        bool established;
        uint8_t flags;
        // The condition as it is spelled in the message, or null when the segment is exempt and
        // the child has to end normally.
        const char* invariant;
    };
    for (const Case& c :
         {Case{"established, SYN|ACK", true, TcpLayer::SYN | TcpLayer::ACK,
               "h.flags_ == (packet::TcpLayer::ACK | packet::TcpLayer::PSH)"},
          Case{"established, ACK only", true, TcpLayer::ACK,
               "h.flags_ == (packet::TcpLayer::ACK | packet::TcpLayer::PSH)"},
          Case{"not established, ACK|PSH", false, TcpLayer::ACK | TcpLayer::PSH, "h.flags_ == packet::TcpLayer::SYN"},
          Case{"not established, RST", false, TcpLayer::RST, nullptr},
          Case{"established, FIN|ACK", true, TcpLayer::FIN | TcpLayer::ACK, nullptr}}) {
        SCOPED_TRACE(c.name);
        // The abort would take the whole test run with it, so each case builds its segment in a
        // child process and is judged by exit code and output.
        const auto result = vx::test::runInChild([&c] {
            utils::configureLogging(0);
            // Registered in the child, before the packet is built. The hook prints both the
            // message and the "tcpFlags" annotation, so the output proves that the hook ran and
            // what it was given.
            vx::util::CrashHandler::addPreCrashHook(
                [](const log4cxx::LoggerPtr&, const std::string& message, const vx::util::CrashAnnotations& notes) {
                    std::cout << "hook: " << message << " [" << notes.at("tcpFlags") << "]" << std::endl;
                });
            auto connection = makeConnection("10.0.0.5", "192.0.2.7");
            connection->setTcp(40001, 80, false);
            connection->setEstablished(c.established);
            // Written after setEstablished, which sets the flags itself and would otherwise undo
            // the case's value.
            connection->tcp()->flags_ = c.flags;
            connection->buildPacket(0, nullptr);
            return 0;
        });
        if (c.invariant == nullptr) {
            EXPECT_EQ(result.exitCode, 0) << result.output;
            // An exempt segment must leave no trace: neither a logged message nor a line from the
            // hook.
            EXPECT_EQ(result.output, "");
            continue;
        }
        EXPECT_EQ(result.exitCode, -1) << result.output; // killed by SIGABRT
        // For the first case SYN|ACK is 2 + 16, so the message ends in "(flags 18)".
        const std::string message = std::string("Connection::pushTcp: invariant ") + c.invariant + " broken (flags " +
                                    std::to_string(c.flags) + ")";
        // The order matters: the message is written first, then the hooks run. A hook that fails
        // can therefore not hide the reason for the abort.
        EXPECT_EQ(result.output, message + "\nhook: " + message + " [" + std::to_string(c.flags) + "]\n");
    }
}

// ---------------------------------------------------------------------------
// Typed layer views and the moves of their state

TEST(Connection, TypedViewsFollowTheKinds) {
    struct Case {
        const char* name;
        // Brings a connection without layer 4 into the state of the case. Layer 4 is set before
        // layer 5 in each of them.
        std::function<void(Connection&)> setUp;
        const char* kindName;
        // Which of the typed views must be non-null. A layer 5 view comes in addition to the one
        // of its layer 4, so "rtp" expects udp and rtp together.
        bool tcp, udp, icmp, rtp, sip, oneway;
    };
    const Case cases[] = {
        {"none", [](Connection&) {}, "none", false, false, false, false, false, false},
        {"tcp", [](Connection& c) { c.setTcp(40001, 80, false); }, "tcp", true, false, false, false, false, false},
        {"icmp", [](Connection& c) { c.setIcmp(); }, "icmp", false, false, true, false, false, false},
        {"udp", [](Connection& c) { c.setUdp(5000, 53); }, "udp", false, true, false, false, false, false},
        {"one-way",
         [](Connection& c) {
             c.setTcp(40001, 80, false);
             c.setOnewayTcp();
         },
         "tcp_oneway", true, false, false, false, false, true},
        {"rtp",
         [](Connection& c) {
             c.setUdp(5004, 5006);
             c.setRtp(0);
         },
         "udp_rtp", false, true, false, true, false, false},
        {"sip",
         [](Connection& c) {
             c.setUdp(5060, 5060);
             c.setSip("10.0.0.5", 5060, true, "sip:a@b", "sip:c", 0);
         },
         "udp_sip", false, true, false, false, true, false},
        {"tcp replaced by icmp",
         [](Connection& c) {
             // The ICMP header takes the place of the TCP header. The tcp view must become null
             // instead of handing out the old header or the new one under a wrong type.
             c.setTcp(40001, 80, false);
             c.setIcmp();
         },
         "icmp", false, false, true, false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = makeConnection("10.0.0.5", "192.0.2.7");
        k.setUp(*c);
        // The const reference selects the const overloads. The last check of the loop then
        // compares them with the non-const one, which has to return the same object.
        const Connection& view = *c;
        EXPECT_EQ(c->getKindName(), k.kindName);
        EXPECT_EQ(view.tcp() != nullptr, k.tcp);
        EXPECT_EQ(view.udp() != nullptr, k.udp);
        EXPECT_EQ(view.icmp() != nullptr, k.icmp);
        EXPECT_EQ(view.rtpGenerator() != nullptr, k.rtp);
        EXPECT_EQ(view.sipGenerator() != nullptr, k.sip);
        EXPECT_EQ(view.onewayGenerator() != nullptr, k.oneway);
        EXPECT_EQ(c->hasLayer5(), k.rtp || k.sip || k.oneway);
        EXPECT_EQ(static_cast<const void*>(c->tcp()), static_cast<const void*>(view.tcp()));
    }
}

TEST(Connection, HandshakeMovesTheTcpState) {
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    c->setTcp(40001, 80, false);
    // The reference stays good through the whole test, because the calls below change the header
    // in place and none replaces it.
    TcpHeader& h = *c->tcp();
    // Clears the numbers setTcp drew, so that those of the kernel's own handshake can be taken
    // over.
    c->resetHandshake();
    EXPECT_EQ(h.seq_, 0u);
    EXPECT_EQ(h.isn_, 0u);
    EXPECT_EQ(h.ack_, 0u);
    EXPECT_EQ(h.nextSeq_, 0u);

    c->takeSyn(7000);
    // The later SYN wins for both the sequence and the initial sequence number. The next one is
    // 0xffffffff + 1, which wraps to 0.
    c->takeSyn(0xffffffffu); // a retransmission counts again
    EXPECT_EQ(h.seq_, 0xffffffffu);
    EXPECT_EQ(h.isn_, 0xffffffffu);
    EXPECT_EQ(h.nextSeq_, 0u);

    // The peer's SYN takes up one sequence number, hence the acknowledgement of 9000 + 1. An MSS
    // the peer announces replaces the one derived from the MTU.
    c->takeSynAck(9000, true, uint16_t(1400));
    EXPECT_EQ(h.ack_, 9001u);
    EXPECT_TRUE(h.sackPermitted_);
    EXPECT_EQ(h.mss_, 1400);
    // SACK follows the latest SYN-ACK and is withdrawn again, unlike the MSS. The acknowledgement
    // wraps: 0xffffffff + 1 is 0.
    c->takeSynAck(0xffffffffu, false, boost::none); // no MSS announced: ours stays
    EXPECT_EQ(h.ack_, 0u);
    EXPECT_FALSE(h.sackPermitted_);
    EXPECT_EQ(h.mss_, 1400);

    c->setTlsHandshakeMs(2.5f);
    EXPECT_EQ(h.handshakeMs_, 2.5f);

    // Probes start one byte past the kernel's data, and only once established.
    c->takeSyn(5000);
    // Without an established connection the call reports false and moves nothing, so the caller
    // can tell that the sequence is still the SYN's.
    EXPECT_FALSE(c->startPastHandshake());
    EXPECT_EQ(h.seq_, 5000u);
    c->setEstablished(true);
    EXPECT_TRUE(c->startPastHandshake());
    // The initial sequence number moves along with the sequence, from 5000 to 5001, so offsets
    // counted from it start at zero again.
    EXPECT_EQ(h.isn_, 5001u);
    EXPECT_EQ(h.seq_, 5001u);

    // Takes the last sequence number received and stores the one expected next, 41 + 1.
    c->acknowledge(41);
    EXPECT_EQ(h.ack_, 42u);

    // Trace segments: a gap in the sequence, the IP identification as the
    // window, a time stamp until it is cleared.
    c->layer3_.ipId = 0x4711;
    // Moves from 5001 to 5002 without a byte being sent for it, which is the gap.
    c->skipTcpSequence();
    EXPECT_EQ(h.seq_, 5002u);
    // Writes two fields at once: the window gets the IP identification and the time stamp gets a
    // value. clearTcpTimestamp takes back the time stamp.
    c->stampTcpSegments(utils::monotonicNow());
    EXPECT_EQ(h.window_, 0x4711);
    EXPECT_TRUE(h.tsVal_.has_value());
    c->clearTcpTimestamp();
    EXPECT_FALSE(h.tsVal_.has_value());
}

// The TCP and RTP moves may be called without asking for the kind first. On an ICMP connection
// they must do nothing, neither throw nor touch the echo numbers.
TEST(Connection, TcpMovesLeaveOtherKindsAlone) {
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    c->setIcmp();
    c->setEchoIds(4711, 815);
    // The verbose text serves as a snapshot of the visible state, taken before the first move and
    // compared after the last.
    const std::string before = c->toString(true);
    c->resetHandshake();
    c->takeSyn(1);
    c->takeSynAck(2, true, uint16_t(3));
    c->setTlsHandshakeMs(1);
    c->setEstablished(true);
    // False although setEstablished(true) was called just above: without a TCP header there is no
    // sequence to move.
    EXPECT_FALSE(c->startPastHandshake());
    c->acknowledge(4);
    c->startRtpRequests();
    c->skipTcpSequence();
    c->stampTcpSegments(boost::posix_time::seconds(1));
    c->clearTcpTimestamp();
    EXPECT_EQ(c->toString(true), before);
    EXPECT_EQ(c->icmp()->id_, 4711);
    EXPECT_EQ(c->icmp()->sequence_, 815);
}

TEST(Connection, RequestIpIdIsContinued) {
    struct Case {
        const char* name;
        bool tcp;
        // Wider than an IP identification, since an IPv6 request is known by its flow label, which
        // has 20 bits.
        uint32_t captured;
        uint16_t next;
    };
    // The kernel numbered its SYN, so TCP probes follow it; an echo request
    // was our own and keeps its number.
    const Case cases[] = {{"tcp", true, 0x1111, 0x1112},
                          {"tcp wraps", true, 0xffff, 0},
                          {"icmp", false, 0x2222, 0x2222},
                          {"flow label cut to 16 bits", false, 0x12345, 0x2345}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = makeConnection("10.0.0.5", "192.0.2.7");
        if (k.tcp) {
            c->setTcp(40001, 80, false);
        } else {
            c->setIcmp();
        }
        // TCP continues with the number after the captured one, 0x1111 + 1 = 0x1112, and 0xffff
        // wraps to 0. ICMP keeps the number, cut to its low 16 bits: 0x12345 becomes 0x2345.
        c->takeRequestIpId(k.captured);
        EXPECT_EQ(c->layer3_.ipId, k.next);
    }
    auto fallback = makeConnection("10.0.0.5", "192.0.2.7");
    auto initial = makeConnection("10.0.0.5", "192.0.2.7");
    initial->layer3_.ipId = 0xbeef;
    // Takes the other connection's number unchanged. In contrast to takeRequestIpId on a TCP
    // connection, nothing is added.
    fallback->continueIpIdOf(*initial);
    EXPECT_EQ(fallback->layer3_.ipId, 0xbeef);
}

TEST(Connection, NextProbeDiffersFromTheLast) {
    auto icmp = makeConnection("10.0.0.5", "192.0.2.7");
    icmp->setIcmp();
    // Sequence and IP identification both start at their largest value, so a single step shows
    // that each wraps to 0 and does not carry into a neighbouring field.
    icmp->setEchoIds(0, 0xffff);
    icmp->layer3_.ipId = 0xffff;
    icmp->advanceToNextProbe();
    EXPECT_EQ(icmp->layer3_.ipId, 0); // both wrap around
    EXPECT_EQ(icmp->icmp()->sequence_, 0);
    EXPECT_EQ(icmp->icmp()->id_, 0); // the connection's own, for its capture

    auto rtp = makeConnection("10.0.0.5", "192.0.2.7", 7, 8, 9);
    rtp->setUdp(5004, 5006);
    rtp->setRtp(0);
    RtpHeader& header = *rtp->rtpGenerator();
    // Makes the header something other than this connection's request: type 2 is what a reply
    // carries, and agent 0 is not its agent. startRtpRequests has to restore the type and the
    // identifiers from the connection.
    header.setType(2);
    header.setAgentId(0);
    rtp->startRtpRequests();
    EXPECT_EQ(header.getType(), 1);
    EXPECT_EQ(header.getAgentId(), 7);
    EXPECT_EQ(header.getTaskId(), 8);
    rtp->layer3_.dscp = 46; // written on the connection alone
    const uint16_t ipId = rtp->layer3_.ipId;
    rtp->advanceToNextProbe();
    rtp->advanceToNextProbe();
    // The identification was drawn at random and may be near its end. The cast makes the expected
    // value wrap as the field does; without it 65535 + 2 would be expected as 65537.
    EXPECT_EQ(rtp->layer3_.ipId, uint16_t(ipId + 2));
    EXPECT_EQ(header.getSequence(), 2);
    // The advance brings the header's DSCP in line with the connection, so a direct write to
    // layer3_ takes effect with the next probe.
    EXPECT_EQ(header.getDscp(), 46);
    // The two halves of the move, one at a time.
    rtp->advanceProbeHeaders();
    // The first half moves the IP identification and leaves the RTP sequence at 2; advanceLayer5
    // then does the opposite. Code that calls the halves itself needs both for a complete step.
    EXPECT_EQ(rtp->layer3_.ipId, uint16_t(ipId + 3));
    EXPECT_EQ(header.getSequence(), 2);
    rtp->advanceLayer5();
    EXPECT_EQ(rtp->layer3_.ipId, uint16_t(ipId + 3));
    EXPECT_EQ(header.getSequence(), 3);

    auto oneway = makeConnection("10.0.0.5", "192.0.2.7");
    oneway->setTcp(40001, 80, false);
    oneway->setOnewayTcp();
    oneway->onewayGenerator()->messageType_ = ConnectionOnewayTcp::message_type_v2_t::PING;
    // For a one-way connection the step also turns the message type: after a PING the following
    // probe is a CLOCK_OFFSET.
    oneway->advanceToNextProbe();
    EXPECT_EQ(oneway->onewayGenerator()->messageType_, ConnectionOnewayTcp::message_type_v2_t::CLOCK_OFFSET);

    auto sip = makeConnection("10.0.0.5", "192.0.2.7");
    sip->setUdp(5060, 5060);
    sip->setSip("10.0.0.5", 5060, true, "sip:probe@10.0.0.5", "sip:192.0.2.7", 0);
    const int cseq = sip->sipGenerator()->getCSeq();
    sip->advanceToNextProbe();
    // A SIP probe is told from the last by its CSeq. The start value is read first, so the check
    // does not depend on it.
    EXPECT_EQ(sip->sipGenerator()->getCSeq(), cseq + 1);
}

// While the header is lent, the connection carries on with a substitute that has neither the
// kernel socket nor its port. Restoring must bring back the header, the socket and whether the
// connection was established.
TEST(Connection, LentTcpHeaderComesBackWithItsSocketAndStanding) {
    auto c = makeConnection("10.0.0.5", "192.0.2.7");
    c->setTcp(40001, 80, false);
    // The result converts to false when there is nothing to lend, and callers have to check it
    // before they go on.
    EXPECT_FALSE(c->lendTcpHeader()); // no kernel socket, nothing to lend
    auto socket = std::make_shared<vx::test::StubSocket>();
    c->tcp()->socket_ = socket;
    c->takeSyn(1000);
    c->takeSynAck(5000, true, boost::none);
    c->setEstablished(true);

    const Connection::LentTcpHeader lent = c->lendTcpHeader();
    ASSERT_TRUE(lent);
    // The substitute keeps what identifies the peer and the handshake (destination port, initial
    // sequence number, acknowledgement) but gives up the socket and the source port, which is 0
    // until the borrower sets one.
    EXPECT_EQ(nullptr, c->getSocket());
    EXPECT_EQ(0, c->getSourcePort());
    EXPECT_EQ(80, c->getDestinationPort());
    EXPECT_EQ(1000u, c->getTcpIsn());
    EXPECT_EQ(5001u, c->getTcpAck());
    c->setEstablished(false); // what the borrower does with it

    c->restoreTcpHeader(lent);
    EXPECT_EQ(socket, c->getSocket());
    EXPECT_EQ(40001, c->getSourcePort());
    // Established again although the borrower had cleared it: the state is kept with the loan and
    // not read from the connection at the time of return.
    EXPECT_TRUE(c->isEstablished());
    // Its segments are those of an established connection again.
    const PacketPtr segment = c->buildPacket(1, zeroPayload);
    EXPECT_EQ(TcpLayer::ACK | TcpLayer::PSH, segment->getLayer<TcpLayer>()->getFlags());
}

TEST(Connection, PingSeriesMoveOneCounterEach) {
    auto icmp = makeConnection("10.0.0.5", "192.0.2.7");
    icmp->setIcmp();
    icmp->setEchoIds(7, 100);
    const uint16_t ipId = icmp->layer3_.ipId;
    // Raises the echo sequence and nothing else. advanceToNextProbe would move the IP
    // identification as well.
    icmp->nextEchoSequence();
    EXPECT_EQ(7, icmp->icmp()->id_);
    EXPECT_EQ(101, icmp->icmp()->sequence_);
    EXPECT_EQ(ipId, icmp->layer3_.ipId);

    auto oneway = makeConnection("10.0.0.5", "192.0.2.7");
    oneway->setTcp(40001, 80, false);
    oneway->setOnewayTcp();
    oneway->takeSyn(1000);
    oneway->startOnewayClockOffsets();
    // The SYN took number 1000, the next one is 1001, and one unsent byte on top gives 1002.
    EXPECT_EQ(1002u, oneway->getTcpSeq());
    oneway->nextOnewayClockOffset();
    EXPECT_EQ(1002u + 31, oneway->getTcpSeq()); // the 30-byte header and one unsent byte
    EXPECT_EQ(1, oneway->onewayGenerator()->sequence_);

    auto sack = makeConnection("10.0.0.5", "192.0.2.7");
    sack->setTcp(40001, 80, false);
    sack->takeSyn(1000);
    // Returns the sequence to start from: 1001, one past the SYN's 1000. The second call finds the
    // start already moved and returns the same number.
    EXPECT_EQ(1001u, sack->startPastUnsentByte());
    EXPECT_EQ(1001u, sack->startPastUnsentByte()); // moved once only
    // Moves on by the number of bytes given, here from 1001 to 1002.
    sack->nextTcpSequence(1);
    EXPECT_EQ(1002u, sack->getTcpSeq());

    auto sip = makeConnection("10.0.0.5", "192.0.2.7");
    sip->setUdp(5060, 5060);
    sip->setSip("10.0.0.5", 5060, true, "sip:probe@10.0.0.5", "sip:192.0.2.7", 0);
    const std::string callId = sip->sipGenerator()->getCallId();
    const std::string branch = sip->sipGenerator()->getViaBranch();
    // A new UDP header with another source port, as after opening a new socket. The SIP layer
    // survives, but still holds the old port until the next transaction starts.
    sip->setUdp(5077, 5060);
    sip->nextSipTransaction();
    // A new transaction starts a new dialog: the CSeq is 1, while Call-ID and branch are drawn
    // afresh. The local port is read from the connection's present layer 4.
    EXPECT_EQ(1, sip->sipGenerator()->getCSeq());
    EXPECT_EQ(5077, sip->sipGenerator()->getLocalPort());
    EXPECT_NE(callId, sip->sipGenerator()->getCallId());
    EXPECT_NE(branch, sip->sipGenerator()->getViaBranch());
}

TEST(Connection, ProbeHeaderSizeIsWhatPrecedesThePayload) {
    struct Case {
        const char* name;
        const char* source;
        const char* destination;
        std::function<void(Connection&)> setUp;
        // Expected number of header bytes: IPv4 has 20, IPv6 40, ICMP and UDP 8 each, TCP 20 plus
        // options. 0 marks the kinds whose layer 5 size is not fixed here; those are checked
        // against the built packet alone.
        std::size_t size;
    };
    const Case cases[] = {
        {"icmp", "10.0.0.5", "192.0.2.7", [](Connection& c) { c.setIcmp(); }, 28},
        {"icmpv6", "2001:db8::5", "2001:db8::7", [](Connection& c) { c.setIcmp(); }, 48},
        {"udp", "10.0.0.5", "192.0.2.7", [](Connection& c) { c.setUdp(5000, 53); }, 28},
        {"syn with mss", "10.0.0.5", "192.0.2.7", [](Connection& c) { c.setTcp(40001, 80, false); }, 44},
        {"syn without mss", "10.0.0.5", "192.0.2.7",
         [](Connection& c) {
             // Set before setTcp, which turns the unknown MTU into a negative MSS. The SYN then
             // goes without the 4-byte MSS option: 40 bytes and not 44.
             c.interface_.mtu4 = -1;
             c.setTcp(40001, 80, false);
         },
         40},
        {"established tcp", "2001:db8::5", "2001:db8::7",
         [](Connection& c) {
             c.setTcp(40001, 80, false);
             c.setEstablished(true);
         },
         60},
        {"one-way data segment", "10.0.0.5", "192.0.2.7",
         [](Connection& c) {
             c.setTcp(40001, 80, false);
             c.setOnewayTcp();
             // The one-way header is carried by data segments. Without this call the probe would
             // be a SYN and the 30 bytes would not count.
             c.setEstablished(true);
         },
         40 + 30},
        {"rtp", "10.0.0.5", "192.0.2.7",
         [](Connection& c) {
             c.setUdp(5004, 5006);
             c.setRtp(0);
         },
         0},
        {"sip", "10.0.0.5", "192.0.2.7",
         [](Connection& c) {
             c.setUdp(5060, 5060);
             c.setSip("10.0.0.5", 5060, true, "sip:probe@10.0.0.5", "sip:192.0.2.7", 0);
         },
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = makeConnection(k.source, k.destination);
        k.setUp(*c);
        const std::size_t size = c->probeHeaderSize();
        if (k.size != 0) {
            EXPECT_EQ(size, k.size);
        }
        // A probe built behind those headers has the size asked for.
        EXPECT_EQ(c->buildPacket(100, zeroPayload)->getSize(), size + 100);
    }
    // The one-way header of 64-bit identifiers is version 2.
    auto wide = makeConnection("10.0.0.5", "192.0.2.7", 4294967296LL, 1, 1);
    wide->setTcp(40001, 80, false);
    wide->setOnewayTcp();
    wide->setEstablished(true);
    // 20 bytes of IPv4, 20 of TCP and the 39 of the version 2 header, against 30 in version 1.
    EXPECT_EQ(wide->probeHeaderSize(), 40u + 39);

    auto none = makeConnection("10.0.0.5", "192.0.2.7");
    try {
        none->probeHeaderSize();
        FAIL() << "sized a probe without layer 4";
    } catch (const std::runtime_error& e) {
        // The message carries the short text of the connection, so it names the interface and the
        // missing layer.
        EXPECT_STREQ(e.what(), "unsupported connection type: Interface: eth0; Layer 4: (no connection)");
    }
}

TEST(Connection, Layer5RepliesByKind) {
    auto rtp = makeConnection("10.0.0.5", "192.0.2.7");
    rtp->setUdp(5004, 5006);
    rtp->setRtp(0);
    const packet::RawLayer probe = rtp->rtpGenerator()->toRawLayer();
    // Made by parsing our own request, so the reply matches it in everything but the type that is
    // changed next.
    RtpHeader echo(probe);
    echo.setType(2);
    EXPECT_TRUE(rtp->isLayer5Reply(probe, echo.toRawLayer()));
    EXPECT_FALSE(rtp->isLayer5Reply(probe, probe)); // our own request answers nothing
    // Too few bytes for an RTP header count as "no reply" on either side. The parsing failure must
    // not reach the caller, because captured payloads can be of whatever length.
    EXPECT_FALSE(rtp->isLayer5Reply(probe, packet::RawLayer(std::string("short"))));
    EXPECT_FALSE(rtp->isLayer5Reply(packet::RawLayer(std::string("short")), echo.toRawLayer()));

    auto plain = makeConnection("10.0.0.5", "192.0.2.7");
    plain->setUdp(5004, 5006);
    // The same pair that matched above is refused here: without an RTP layer the connection has
    // nothing to compare with, however well the bytes fit.
    EXPECT_FALSE(plain->isLayer5Reply(probe, echo.toRawLayer()));
}

TEST(Connection, SetUpFromParameters) {
    struct Case {
        const char* name;
        Layer4Protocol layer4;
        Layer5Protocol layer5;
        const char* kindName;
        uint16_t sourcePort;
        // True for TCP and UDP. ICMP and a connection without layer 4 have no kernel socket, and
        // with it no ports.
        bool kernelSocket;
    };
    const Case cases[] = {
        {"nothing", Layer4Protocol::NONE, Layer5Protocol::NONE, "none", 0, false},
        {"tcp", Layer4Protocol::TCP, Layer5Protocol::NONE, "tcp", 40001, true},
        {"one-way", Layer4Protocol::TCP, Layer5Protocol::ONEWAY_TCP, "tcp_oneway", 40001, true},
        {"sip over tcp", Layer4Protocol::TCP, Layer5Protocol::SIP, "tcp_sip", 40001, true},
        {"icmp", Layer4Protocol::ICMP, Layer5Protocol::NONE, "icmp", 0, false},
        {"rtp over icmp", Layer4Protocol::ICMP, Layer5Protocol::RTP, "icmp_rtp", 0, false},
        {"rtp", Layer4Protocol::UDP, Layer5Protocol::RTP, "udp_rtp", 40001, true},
        {"sip", Layer4Protocol::UDP, Layer5Protocol::SIP, "udp_sip", 40001, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = makeConnection("10.0.0.5", "192.0.2.7");
        ConnectionParameters params("192.0.2.7", 5060, "", nullptr);
        params.sourcePort = 40001;
        params.tls = true;
        params.codec = 8;
        params.sipFrom = "sip:probe@10.0.0.5";
        params.sipTo = "sip:192.0.2.7";
        params.layer4 = k.layer4;
        params.layer5 = k.layer5;
        // The order is layer 4, then the port the kernel assigned, then layer 5. The SIP request
        // copies the source port when it is made; set up earlier it would speak from 40001 instead
        // of 40002.
        c->setLayer4(params);
        EXPECT_EQ(c->usesKernelSocket(), k.kernelSocket);
        c->setSourcePort(40002); // the port the kernel socket got
        c->setLayer5(params);
        EXPECT_EQ(c->getKindName(), k.kindName);
        // Without a kernel socket the setter is ignored and the getters answer 0, even though the
        // parameters name ports.
        EXPECT_EQ(c->getSourcePort(), k.kernelSocket ? 40002 : 0);
        EXPECT_EQ(c->getDestinationPort(), k.kernelSocket ? 5060 : 0);
        if (const TcpHeader* h = c->tcp()) {
            EXPECT_TRUE(h->tls_);
        }
        if (const RtpHeader* rtp = c->rtpGenerator()) {
            EXPECT_EQ(rtp->getCodec().id, 8);
        }
        if (const SipHeader* sip = c->sipGenerator()) {
            // The SIP request speaks from the kernel socket's port, over its transport.
            EXPECT_EQ(sip->getLocalPort(), 40002);
            EXPECT_EQ(sip->getTransport(), k.layer4);
        }
    }

    auto icmp = makeConnection("10.0.0.5", "192.0.2.7");
    icmp->setIcmp();
    try {
        // This form reads address, port and transport from the connection. An ICMP header offers
        // no port, so it throws instead of building a request with a made-up one.
        icmp->setSip("sip:a@b", "sip:c", 0);
        FAIL() << "SIP without a TCP or UDP layer";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SIP needs a TCP or UDP connection");
    }
}

TEST(Connection, KernelSocketAndFreshLayer4) {
    auto socket = std::make_shared<vx::test::StubSocket>();
    auto udp = makeConnection("10.0.0.5", "192.0.2.7");
    udp->setUdp(0, 5004);
    udp->setRtp(0);
    udp->attachSocket(socket);
    EXPECT_EQ(udp->getSocket(), socket);
    udp->rtpGenerator()->setSequence(77);
    // Replaces the layer 4 header while the RTP layer, with its sequence of 77, is kept. The
    // argument is the new source port; the destination port is carried over.
    udp->restartLayer4(0);
    EXPECT_FALSE(udp->getSocket()); // the new header waits for its own socket
    EXPECT_EQ(udp->getDestinationPort(), 5004);
    EXPECT_EQ(udp->rtpGenerator()->getSequence(), 77);
    // Starting the sequence again is a step of its own, so a caller can change the socket without
    // breaking a running series.
    udp->restartRtpSequence();
    EXPECT_EQ(udp->rtpGenerator()->getSequence(), 0);

    auto tcp = makeConnection("10.0.0.5", "192.0.2.7");
    tcp->setTcp(40001, 80, true);
    tcp->attachSocket(socket);
    // Copied before the restart, since the header it is read from is replaced.
    const uint32_t isn = tcp->tcp()->isn_;
    tcp->restartLayer4(0);
    EXPECT_EQ(tcp->getSourcePort(), 0);
    EXPECT_EQ(tcp->getDestinationPort(), 80);
    // The fresh header does not inherit TLS although the first one had it. A caller that wants it
    // has to set it again.
    EXPECT_FALSE(tcp->tcp()->tls_);
    EXPECT_FALSE(tcp->getSocket());
    tcp->attachSocket(socket);
    tcp->setSourcePort(40003);
    EXPECT_EQ(tcp->getSocket(), socket);
    EXPECT_EQ(tcp->getSourcePort(), 40003);
    // A fresh initial sequence number; a 32-bit draw equal to the old one would be a broken draw.
    EXPECT_NE(tcp->tcp()->isn_, isn);

    // An ICMP connection has no kernel socket and keeps its header.
    auto icmp = makeConnection("10.0.0.5", "192.0.2.7");
    icmp->setIcmp();
    icmp->setEchoIds(300, 400);
    EXPECT_FALSE(icmp->usesKernelSocket());
    // On an ICMP connection these three calls have no effect, so the set-up code can make them
    // without asking for the kind.
    icmp->attachSocket(socket);
    icmp->setSourcePort(5);
    icmp->restartLayer4(0);
    EXPECT_FALSE(icmp->getSocket());
    EXPECT_EQ(icmp->getSourcePort(), 0);
    EXPECT_EQ(icmp->icmp()->id_, 300);
}

// ---------------------------------------------------------------------------
// Endpoints and packet origin

TEST(Connection, EndpointsCarryPortsFamilyAndScope) {
    auto tcp = makeConnection("10.0.0.5", "192.0.2.7");
    tcp->setTcp(40001, 80, false);
    EXPECT_EQ(tcp->getDestinationEndpoint(), asio::Endpoint("192.0.2.7", 80, asio::IPV4, 1));
    EXPECT_EQ(tcp->getSourceEndpoint(), asio::Endpoint("10.0.0.5", 40001, asio::IPV4, 1));

    // One scope is given by name and one by number. On Linux the loopback interface has index 1,
    // so "%1" and "%lo" mean the same and the endpoint shows the name.
    auto icmp = makeConnection("fe80::5%lo", "fe80::7%1");
    icmp->setIcmp();
    EXPECT_EQ(icmp->getDestinationEndpoint(), asio::Endpoint("fe80::7%lo", 0, asio::IPV6, 2));
    // ICMP has no ports, so its endpoints carry port 0.
    EXPECT_EQ(icmp->getSourceEndpoint(), asio::Endpoint("fe80::5%lo", 0, asio::IPV6, 2));

    auto global = makeConnection("2001:db8::5", "2001:db8::7");
    global->setUdp(5004, 5006);
    EXPECT_EQ(global->getDestinationEndpoint(), asio::Endpoint("2001:db8::7", 5006, asio::IPV6, 3));
}

TEST(Connection, TellsWhoSentAPacket) {
    auto c = makeConnection("fe80::5%lo", "fe80::7%lo");
    c->setIcmp();
    const PacketPtr ours = c->buildPacket(0, nullptr);
    EXPECT_TRUE(c->isFromSource(ours));
    EXPECT_FALSE(c->isFromDestination(ours));

    auto reply = std::make_shared<packet::Packet>();
    packet::Ipv6Layer ip;
    // The reply's addresses carry no scope, as on the wire, whereas those of the connection do.
    // Comparing them with the scope would miss each link-local answer.
    ip.setSourceIp("fe80::7");
    ip.setDestinationIp("fe80::5");
    reply->push(ip);
    EXPECT_TRUE(c->isFromDestination(reply)); // the scope does not decide
    EXPECT_FALSE(c->isFromSource(reply));

    auto raw = std::make_shared<packet::Packet>();
    raw->push(packet::RawLayer(std::string("not ip")));
    // A packet without an IP layer has no sender. Both questions are answered with false, so "not
    // from the destination" must not be read as "from us".
    EXPECT_FALSE(c->isFromDestination(raw));
    EXPECT_FALSE(c->isFromSource(raw));
    EXPECT_FALSE(c->isFromDestination(nullptr));
}

// ---------------------------------------------------------------------------
// Parameters

TEST(ConnectionParameters, Defaults) {
    ConnectionParameters p("192.0.2.7", 80, "", nullptr);
    EXPECT_EQ(p.destination, "192.0.2.7");
    EXPECT_EQ(p.destinationPort, 80);
    EXPECT_EQ(p.sourceAddress, "");
    EXPECT_EQ(p.sourcePort, 0);
    EXPECT_EQ(p.agentId, 0);
    EXPECT_EQ(p.taskId, 0);
    EXPECT_EQ(p.round, 0);
    EXPECT_EQ(p.layer4, Layer4Protocol::NONE);
    EXPECT_EQ(p.layer5, Layer5Protocol::NONE);
    EXPECT_EQ(p.mss, 0);
    EXPECT_TRUE(p.resolveSource);
    EXPECT_FALSE(p.bindSource);
    EXPECT_EQ(p.codec, 0);
    EXPECT_EQ(p.sipTls, 0);
    EXPECT_EQ(p.dscp, 0);
    EXPECT_FALSE(p.ipv6);
    EXPECT_TRUE(p.openRawSockets);
    EXPECT_FALSE(p.tls);
    EXPECT_TRUE(p.verifyPeer);
    // An empty name, unlike the "any" a new Connection starts with. The two defaults are not
    // interchangeable in a comparison.
    EXPECT_EQ(p.getInterface().name, "");
    p.setIds(1, 2, 3);
    EXPECT_EQ(p.agentId, 1);
    EXPECT_EQ(p.taskId, 2);
    EXPECT_EQ(p.round, 3);
    // A name without a route factory is not looked up.
    EXPECT_EQ(ConnectionParameters("", 0, "lo", nullptr).getInterface().name, "");
}

TEST(ConnectionParameters, InterfaceNameIsLookedUp) {
    // A real route factory, so the lookups ask the system. The test needs a loopback interface
    // called "lo", which Linux provides.
    auto routes = std::make_shared<RouteFactory>();
    EXPECT_EQ(ConnectionParameters("", 0, "lo", routes).getInterface().name, "lo");
    // The part after the colon is an alias label and not a separate interface, so the lookup finds
    // "lo".
    EXPECT_EQ(ConnectionParameters("", 0, "lo:1", routes).getInterface().name, "lo");
    try {
        // The constructor itself does the lookup and throws, so parameters with an unknown
        // interface never come into being.
        ConnectionParameters("", 0, "vx-no-such-if", routes);
        FAIL() << "an unknown interface was accepted";
    } catch (const RouteException& e) {
        EXPECT_STREQ(e.what(), "No route to host");
    }
}

TEST(ConnectionParameters, Layer5DerivesLayer4) {
    struct Case {
        Layer5Protocol layer5;
        Layer4Protocol layer4;
    };
    const Case cases[] = {{Layer5Protocol::ONEWAY_TCP, Layer4Protocol::TCP},
                          {Layer5Protocol::RTP, Layer4Protocol::UDP},
                          {Layer5Protocol::SIP, Layer4Protocol::UDP}};
    for (const Case& k : cases) {
        ConnectionParameters p("192.0.2.7", 80, "", nullptr);
        p.setLayer5Protocol(k.layer5);
        EXPECT_EQ(p.layer5, k.layer5);
        EXPECT_EQ(p.layer4, k.layer4);
    }
    // NONE and a value outside the enumeration both lack a layer 4 to derive, and are refused with
    // the same message.
    for (const auto bad : {Layer5Protocol::NONE, static_cast<Layer5Protocol>(9)}) {
        ConnectionParameters p("192.0.2.7", 80, "", nullptr);
        try {
            p.setLayer5Protocol(bad);
            FAIL() << "derived a layer 4";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown layer 5 protocol");
        }
        EXPECT_EQ(p.layer5, bad); // stored before the refusal
        EXPECT_EQ(p.layer4, Layer4Protocol::NONE);
    }
    // A chosen layer 4 stays.
    ConnectionParameters p("192.0.2.7", 80, "", nullptr);
    p.setLayer4Protocol(Layer4Protocol::TCP);
    p.setLayer5Protocol(Layer5Protocol::SIP);
    EXPECT_EQ(p.layer4, Layer4Protocol::TCP);
    // No exception this time: with a layer 4 already chosen nothing has to be derived, so NONE is
    // accepted here and simply removes layer 5.
    p.setLayer5Protocol(Layer5Protocol::NONE);
    EXPECT_EQ(p.layer4, Layer4Protocol::TCP);
}

// ---------------------------------------------------------------------------
// Capabilities

TEST(Connection, HasCapabilityReadsTheEffectiveSet) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // Stays 0 if the line is not found, and the test then expects every capability to be missing.
    unsigned long long effective = 0;
    while (std::getline(status, line)) {
        // rfind with start position 0 can match at the beginning of the line only, which makes it
        // a prefix test.
        if (line.rfind("CapEff:", 0) == 0) {
            // Skips the 7 characters of "CapEff:"; stoull passes over the tab that follows and
            // reads the mask as hexadecimal.
            effective = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    for (const int capability : {CAP_NET_RAW, CAP_NET_ADMIN, CAP_SYS_TIME}) {
        // A capability's number is its bit in the mask: CAP_NET_RAW is 13, so it is held if bit
        // 0x2000 is set. Comparing with the kernel's own report lets the test pass with and
        // without privileges.
        EXPECT_EQ(hasCapability(capability), ((effective >> capability) & 1) != 0) << capability;
    }
    EXPECT_FALSE(hasCapability(1000)); // no such capability
}

// ---------------------------------------------------------------------------
// Probe bytes

TEST(ConnectionPacket, Ipv4HeaderCarriesTheConnectionsFields) {
    auto c = makeConnection("198.18.0.1", "198.18.1.2");
    c->setUdp(4000, 5000);
    c->layer3_.ttl = 7;
    c->layer3_.ipId = 0xbeef;
    c->setDscp(46);
    const PacketPtr p = c->buildPacket(0, nullptr);
    const auto* ip = p->getLayer<packet::Ipv4Layer>();
    ASSERT_NE(ip, nullptr);
    // DSCP 46 fills the upper six bits of the TOS byte: 46 * 4 = 184.
    EXPECT_EQ(ip->getTos(), 184);
    EXPECT_EQ(ip->getFlags(), packet::Ipv4Layer::DONT_FRAGMENT);
    EXPECT_EQ(ip->getTtl(), 7);
    EXPECT_EQ(ip->getIdentification(), 0xbeef);
    EXPECT_EQ(ip->getSourceIp(), "198.18.0.1");
    EXPECT_EQ(ip->getDestinationIp(), "198.18.1.2");
    // 20 bytes of IPv4 header and 8 of UDP header, with no payload.
    EXPECT_EQ(ip->getTotalLength(), 28);
    const auto* udp = p->getLayer<packet::UdpLayer>();
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->getSourcePort(), 4000);
    EXPECT_EQ(udp->getDestinationPort(), 5000);
    EXPECT_EQ(udp->getLength(), 8);
    expectOracleAgrees(*p);
}

TEST(ConnectionPacket, Ipv6HeaderCarriesTheConnectionsFields) {
    auto c = makeConnection("2001:db8::1", "2001:db8:1::2");
    c->setIcmp();
    c->layer3_.ttl = 9;
    c->layer3_.ipId = 0xbeef;
    c->setDscp(46);
    const PacketPtr p = c->buildPacket(0, nullptr);
    const auto* ip = p->getLayer<packet::Ipv6Layer>();
    ASSERT_NE(ip, nullptr);
    // DSCP 46 sits in the upper six bits of the traffic class, as in IPv4's TOS.
    EXPECT_EQ(ip->getTrafficClass(), 184);
    // IPv6 has no identification field in its fixed header, so the connection's number travels in
    // the flow label. That is how a captured packet can still be matched to its probe.
    EXPECT_EQ(ip->getFlowLabel(), 0xbeefu);
    EXPECT_EQ(ip->getHopLimit(), 9);
    EXPECT_EQ(ip->getDestinationIp(), "2001:db8:1::2");
    const std::vector<uint8_t> bytes = p->getBytes();
    EXPECT_EQ(bytes[0], 0x6b); // version 6, traffic class 0xb8 ...
    EXPECT_EQ(bytes[1], 0x80); // ... then the flow label 0x0beef
    EXPECT_EQ(bytes[2], 0xbe);
    EXPECT_EQ(bytes[3], 0xef);
    expectOracleAgrees(*p);
}

TEST(ConnectionPacket, IcmpEchoOfEitherFamily) {
    for (const auto& addresses :
         {std::make_pair("198.18.0.1", "198.18.1.2"), std::make_pair("2001:db8::1", "2001:db8:1::2")}) {
        auto c = makeConnection(addresses.first, addresses.second);
        c->setIcmp();
        auto& h = *c->icmp();
        h.id_ = 4711;
        h.sequence_ = 815;
        // Three bytes make the ICMP message 11 bytes long, so the checksum also has to cope with
        // an odd length.
        const PacketPtr p = c->buildPacket(3, reinterpret_cast<const u_char*>("abc"));
        const auto* icmp = p->getIcmpLayer();
        ASSERT_NE(icmp, nullptr);
        const bool v6 = c->layer3_.isIpv6;
        // Echo request is type 8 in ICMP and type 128 in ICMPv6.
        EXPECT_EQ(icmp->getType(), v6 ? 128 : 8);
        EXPECT_EQ(icmp->getCode(), 0);
        EXPECT_EQ(icmp->getIdentifier(), 4711);
        EXPECT_EQ(icmp->getSequenceNumber(), 815);
        EXPECT_EQ(payloadOf(*p), (std::vector<uint8_t>{'a', 'b', 'c'}));
        // Matters most for IPv6, where the ICMPv6 checksum also covers the addresses of a pseudo
        // header.
        expectOracleAgrees(*p);
    }
}

TEST(ConnectionPacket, SynOptions) {
    struct Case {
        const char* name;
        int32_t mss;
        boost::optional<uint32_t> ts;
        uint32_t nops;
        std::vector<uint8_t> options; ///< as on the wire, padding included
    };
    // The bytes read as kind, length, value: 2, 4, 0x05b4 is an MSS of 1460; 8, 10 opens the time
    // stamp, whose echo part is 0. Options are filled up to a multiple of 4, with two NOPs after
    // the time stamp (4 + 10 + 2 = 16) and with zeros elsewhere (4 + 2 + 2 = 8). A negative MSS
    // drops its option, and the time stamp with it.
    const Case cases[] = {
        {"mss", 1460, boost::none, 0, {2, 4, 0x05, 0xb4}},
        {"mss and time stamp", 1460, 0x01020304u, 0, {2, 4, 0x05, 0xb4, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 1}},
        {"no mss, time stamp not alone", -1, 0x01020304u, 0, {}},
        {"nops only", -1, boost::none, 3, {1, 1, 1, 0}},
        {"mss and nops", 1400, boost::none, 2, {2, 4, 0x05, 0x78, 1, 1, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = makeConnection("198.18.0.1", "198.18.1.2");
        c->setTcp(40001, 80, false);
        auto h = c->tcp();
        h->mss_ = k.mss;
        h->tsVal_ = k.ts;
        h->nopCount_ = k.nops;
        // Deliberately not 0: the check further down shows that the stored number stays out of a
        // segment without the ACK flag.
        h->ack_ = 99;
        const PacketPtr p = c->buildPacket(0, nullptr);
        const std::vector<uint8_t> bytes = p->getBytes();
        // 40 is the 20-byte IPv4 header plus the 20-byte TCP header; the options follow directly.
        ASSERT_EQ(bytes.size(), 40 + k.options.size());
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.end()), k.options);
        const auto* tcp = p->getLayer<TcpLayer>();
        // The data offset counts 32-bit words. With 16 bytes of options it is (20 + 16) / 4 = 9.
        EXPECT_EQ(tcp->getDataOffset(), (20 + k.options.size()) / 4);
        EXPECT_EQ(tcp->getFlags(), TcpLayer::SYN);
        EXPECT_EQ(tcp->getAcknowledgementNumber(), 0u); // no ACK flag, no number
        EXPECT_EQ(tcp->getWindow(), 5840);
        EXPECT_EQ(tcp->getSequenceNumber(), h->seq_);
        EXPECT_EQ(h->nextSeq_, h->seq_ + 1);
        expectOracleAgrees(*p);
    }
}

TEST(ConnectionPacket, EstablishedSegmentsCarryAckAndNoMss) {
    auto c = makeConnection("2001:db8::1", "2001:db8:1::2");
    c->setTcp(40001, 80, false);
    c->setEstablished(true);
    auto h = c->tcp();
    // 16 below the wrap, so 100 bytes of data carry the next sequence number over it: 0xfffffff0 +
    // 100 = 0x54 in 32 bits.
    h->seq_ = 0xfffffff0u;
    h->ack_ = 12345;
    // Set to show that it is left out; a data offset of 5 words means a bare 20-byte header.
    h->tsVal_ = 5;
    std::vector<u_char> data(100, 'x');
    const PacketPtr p = c->buildPacket(data.size(), data.data());
    const auto* tcp = p->getLayer<TcpLayer>();
    EXPECT_EQ(tcp->getFlags(), TcpLayer::ACK | TcpLayer::PSH);
    EXPECT_EQ(tcp->getAcknowledgementNumber(), 12345u);
    EXPECT_EQ(tcp->getDataOffset(), 5); // options only on the SYN
    EXPECT_EQ(payloadOf(*p), std::vector<uint8_t>(100, 'x'));
    EXPECT_EQ(h->nextSeq_, 0x54u);   // wraps around
    EXPECT_EQ(h->seq_, 0xfffffff0u); // the tasks advance seq_ themselves
    expectOracleAgrees(*p);
}

TEST(ConnectionPacket, NextSequenceCountsEveryByteSent) {
    struct Case {
        const char* name;
        uint8_t flags;
        std::size_t length;
        bool nullPayload;
        // Number of sequence numbers the segment uses: one per payload byte really sent, plus one
        // for a SYN, FIN or RST. "fin with data" gives 10 + 1 = 11.
        uint32_t advance;
        std::size_t payloadBytes;
    };
    const Case cases[] = {
        {"syn", TcpLayer::SYN, 0, false, 1, 0},
        {"fin", TcpLayer::FIN, 0, false, 1, 0},
        {"rst", TcpLayer::RST, 0, false, 1, 0},
        {"data", TcpLayer::ACK | TcpLayer::PSH, 100, false, 100, 100},
        {"fin with data", TcpLayer::FIN, 10, false, 11, 10},
        {"cut at the largest payload", TcpLayer::ACK | TcpLayer::PSH, 10000, false, 9216, 9216},
        {"null payload", TcpLayer::ACK | TcpLayer::PSH, 50, true, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = makeConnection("198.18.0.1", "198.18.1.2");
        c->setTcp(40001, 80, false);
        // Has to match the flags written below: ACK|PSH on a connection that is not established
        // would end the process. It comes first because it sets the flags itself.
        c->setEstablished(k.flags == (TcpLayer::ACK | TcpLayer::PSH));
        auto h = c->tcp();
        h->flags_ = k.flags;
        h->seq_ = 1000;
        // As long as the largest length in the table, since buildPacket is told the length and
        // trusts the buffer to hold it.
        std::vector<u_char> data(10000, 0x5a);
        const PacketPtr p = c->buildPacket(k.length, k.nullPayload ? nullptr : data.data());
        // What counts is what was sent, not what was asked for. The length of 10000 advances by
        // 9216, and a length of 50 with a null payload by 0.
        EXPECT_EQ(h->nextSeq_, 1000 + k.advance);
        EXPECT_EQ(payloadOf(*p).size(), k.payloadBytes);
        // An empty payload leads to no raw layer at all, not to an empty one. Code that looks for
        // the layer has to expect null.
        EXPECT_EQ(p->findLayer(packet::protocol::RAW) != nullptr, k.payloadBytes > 0);
    }
}

TEST(ConnectionPacket, OnewayHeaderOnlyOnDataSegments) {
    using Type = ConnectionOnewayTcp::message_type_v2_t;
    auto c = makeConnection("198.18.0.1", "198.18.1.2", 7, 8, 9);
    c->setTcp(40001, 80, false);
    c->setOnewayTcp();
    auto& generator = *c->onewayGenerator();
    generator.sequence_ = 5;
    auto h = c->tcp();

    // The connection is not established here. SYN fits that state, while FIN and RST are exempt
    // from the check of the flags.
    for (const uint8_t flags : {TcpLayer::SYN, TcpLayer::FIN, TcpLayer::RST}) {
        h->flags_ = flags;
        const PacketPtr p = c->buildPacket(0, nullptr);
        EXPECT_TRUE(payloadOf(*p).empty()) << int(flags);
    }

    // Also turns the flags, left at RST by the loop, into ACK|PSH, which makes the next packet a
    // data segment.
    c->setEstablished(true);
    h->seq_ = 1000;
    generator.messageType_ = Type::PING;
    PacketPtr p = c->buildPacket(4, reinterpret_cast<const u_char*>("data"));
    std::vector<uint8_t> payload = payloadOf(*p);
    // A PING has the 30-byte version 1 header, then a block of 16 bytes with the destination
    // address, then the caller's 4 bytes: 50 in total.
    ASSERT_EQ(payload.size(), 30u + 16 + 4);
    OnewayTcpHeader header(payload.data(), payload.size());
    EXPECT_FALSE(header.isV2());
    EXPECT_EQ(header.getType(), Type::PING);
    EXPECT_EQ(header.getSequence(), 5);
    EXPECT_EQ(header.getAgentId(), 7);
    EXPECT_EQ(header.getTaskId(), 8);
    EXPECT_EQ(header.getRound(), 9);
    EXPECT_EQ(header.getTs1(), 0);
    EXPECT_EQ(header.getTs2(), 0);
    const std::vector<uint8_t> block(payload.begin() + 30, payload.begin() + 46);
    // The block has the size of an IPv6 address. An IPv4 address takes the first four bytes and
    // the rest is zero.
    EXPECT_EQ(block, (std::vector<uint8_t>{198, 18, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::string(payload.begin() + 46, payload.end()), "data");
    // The header and the address block are data the peer acknowledges.
    EXPECT_EQ(h->nextSeq_, 1000u + 50);
    expectOracleAgrees(*p);

    // A THROUGHPUT segment has no address block, and its header says sequence 0 although the
    // generator still stands at 5.
    generator.messageType_ = Type::THROUGHPUT;
    payload = payloadOf(*c->buildPacket(0, nullptr));
    ASSERT_EQ(payload.size(), 30u);
    EXPECT_EQ(OnewayTcpHeader(payload.data(), payload.size()).getSequence(), 0);
    EXPECT_EQ(OnewayTcpHeader(payload.data(), payload.size()).getType(), Type::THROUGHPUT);

    // 64-bit identifiers: version 2, and an IPv6 destination fills the block.
    auto wide = makeConnection("2001:db8::1", "2001:db8:1::2", 4294967296LL, 8, 9);
    wide->setTcp(40001, 80, false);
    wide->setOnewayTcp();
    wide->setEstablished(true);
    wide->onewayGenerator()->messageType_ = Type::PING;
    payload = payloadOf(*wide->buildPacket(0, nullptr));
    // The version 2 header has 39 bytes and the address block stays at 16, together 55.
    ASSERT_EQ(payload.size(), 39u + 16);
    EXPECT_TRUE(OnewayTcpHeader(payload.data(), payload.size()).isV2());
    EXPECT_EQ(OnewayTcpHeader(payload.data(), payload.size()).getAgentId(), 4294967296LL);
    const auto v6 = make_address("2001:db8:1::2").to_v6().to_bytes();
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 39, payload.end()), std::vector<uint8_t>(v6.begin(), v6.end()));
}

TEST(ConnectionPacket, RtpAndSipPayloads) {
    auto rtp = makeConnection("198.18.0.1", "198.18.1.2");
    rtp->setUdp(5004, 5006);
    rtp->setRtp(0);
    auto header = rtp->rtpGenerator();
    const PacketPtr p = rtp->buildPacket(0, nullptr);
    EXPECT_EQ(kinds(*p), (std::vector<uint16_t>{packet::protocol::IPV4, packet::protocol::UDP, packet::protocol::RAW}));
    // The header is serialised again after the packet was built and still gives the same bytes:
    // building a probe does not move the RTP sequence on.
    EXPECT_EQ(payloadOf(*p), header->toRawLayer().getPayload());
    EXPECT_EQ(payloadOf(*p).size(), header->getPacketSize());
    expectOracleAgrees(*p);

    auto sip = makeConnection("2001:db8::1", "2001:db8:1::2");
    sip->setUdp(5060, 5060);
    sip->setSip("2001:db8::1", 5060, true, "sip:probe@[2001:db8::1]", "sip:[2001:db8:1::2]", 0);
    const PacketPtr q = sip->buildPacket(2, reinterpret_cast<const u_char*>("\r\n"));
    const std::vector<uint8_t> payload = payloadOf(*q);
    const std::string text = sip->sipGenerator()->toString();
    // The caller's bytes are appended behind the SIP text, and the text is the one the generator
    // still gives after the build.
    EXPECT_EQ(std::string(payload.begin(), payload.end()), text + "\r\n");
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 8), "OPTIONS ");
    expectOracleAgrees(*q);
}

TEST(ConnectionPacket, SendWithoutSocketFailsQuietly) {
    auto c = makeConnection("2001:db8::1", "2001:db8:1::2");
    c->setIcmp();
    EXPECT_FALSE(c->sendPacket(c->buildPacket(0, nullptr)));
    // No system call was tried, so there is no error number to report. A false result with a last
    // error of 0 means there was nothing to send or nothing to send through.
    EXPECT_EQ(c->getLastError(), 0);
    EXPECT_FALSE(c->sendPacket(nullptr));
}

// Raw sockets handed to the connection carry everything the kernel's would:
// the opening with its binding, each probe, the closing segments.
TEST(ConnectionPacket, HandedInRawSocketsCarryItsPackets) {
    using vx::test::RecordingRawSockets;
    // Shared with the recording sockets, which the connection owns and destroys. The record has to
    // outlive them to be read after the connection is gone.
    const auto record = std::make_shared<RecordingRawSockets::Record>();
    auto c = std::make_unique<Connection>(11, 22, 33, std::make_unique<RecordingRawSockets>(record));
    c->layer3_.sourceAddress = make_address("fe80::1");
    c->layer3_.destinationAddress = make_address("fe80::2%1");
    c->layer3_.isIpv6 = true;
    c->interface_ = Interface("eth0");
    // Binding the source address and binding to the device are separate choices. Both are made
    // before the opening, which hands them to the sockets.
    c->setBindSource();
    c->bindToDevice_ = true;

    record->openError = EPERM;
    EXPECT_FALSE(c->openRawSockets());
    EXPECT_FALSE(c->isOpen());
    EXPECT_EQ(c->getLastError(), EPERM);
    record->openError = 0;
    ASSERT_TRUE(c->openRawSockets());
    // The failed attempt counts as well: one refused with EPERM, one successful. An attempt that
    // failed does not prevent the next.
    EXPECT_EQ(record->opens, 2);
    EXPECT_EQ(record->destination, c->layer3_.destinationAddress);
    ASSERT_TRUE(record->binding.source);
    EXPECT_EQ(*record->binding.source, c->layer3_.sourceAddress);
    EXPECT_EQ(record->binding.device, "eth0");

    c->setTcp(40000, 80, false);
    c->setEstablished(true);
    c->tcp()->seq_ = 5000;
    std::vector<u_char> data(100, 'd');
    ASSERT_TRUE(c->sendPacket(c->buildPacket(data.size(), data.data())));
    ASSERT_EQ(record->sent.size(), 1u);
    EXPECT_EQ(record->sentTo[0], c->layer3_.destinationAddress); // with its scope
    // The packet that fails here is not recorded, so the closing segments below are found at
    // positions 1 and 2.
    record->sendError = ENOBUFS;
    EXPECT_FALSE(c->sendPacket(c->buildPacket(data.size(), data.data())));
    EXPECT_EQ(c->getLastError(), ENOBUFS);
    // Cleared so that the segments sent on closing go through and can be recorded.
    record->sendError = 0;

    // Still established without kernel socket: FIN, then RST, then closed.
    c.reset();
    ASSERT_EQ(record->sent.size(), 3u);
    const auto* fin = record->sent[1].getLayer<TcpLayer>();
    const auto* rst = record->sent[2].getLayer<TcpLayer>();
    EXPECT_EQ(fin->getFlags(), TcpLayer::FIN);
    EXPECT_EQ(rst->getFlags(), TcpLayer::RST);
    // The FIN takes up one sequence number, so the RST has to come one later for the peer to
    // accept it in order.
    EXPECT_EQ(rst->getSequenceNumber(), fin->getSequenceNumber() + 1);
    EXPECT_EQ(record->closes, 1);
}

TEST(ConnectionPacket, FieldWritersLeaveOtherFamiliesAlone) {
    packet::Ipv4Layer v4;
    setIpDscp(&v4, 0x1ff); // only six bits fit
    // 0x1ff has nine bits set; the low six remain, 0x3f, and the two lowest bits of the TOS byte
    // are not overwritten by the excess.
    EXPECT_EQ(v4.getDscp(), 0x3f);
    setIpId(&v4, 0x12345);
    EXPECT_EQ(v4.getIdentification(), 0x2345);
    packet::Ipv6Layer v6;
    // IPv6 has no such flag in its header. The call must change nothing, which the comparison of
    // the bytes below shows.
    setDontFragment(&v6);
    setIpId(&v6, 0x12345);
    // The flow label has 20 bits and could hold 0x12345. It is cut to 16 all the same, so that a
    // probe's number reads alike in both families.
    EXPECT_EQ(v6.getFlowLabel(), 0x2345u);
    setIpTtl(&v6, 3);
    EXPECT_EQ(v6.getHopLimit(), 3);
    // Compared with a new layer in which just the two expected fields are set, so a stray write to
    // some other field would show up as well.
    EXPECT_EQ(v6.getBytes(), [] {
        packet::Ipv6Layer expected;
        expected.setFlowLabel(0x2345);
        expected.setHopLimit(3);
        return expected.getBytes();
    }());
    setIpDscp(nullptr, 1); // nothing to write to
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
