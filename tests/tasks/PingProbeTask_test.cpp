// The ping task driven by the synchronous fake engine: its modes, its
// pacing, the replies each mode takes, how it ends, the fallback from SACK to
// SYN probes and the clock offset. The result's texts are PingResults_test's.

#include "PingProbeTask.h"

#include "net/Connection.h"
#include "net/IcmpHeader.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "net/TcpHeader.h"
#include "support/EngineTestSupport.h"
#include "support/FakeEngine.h"
#include "support/PingTestSupport.h"
#include "support/TaskTestSupport.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <stdexcept>

namespace vx::ravlet {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using net::Layer4Protocol;
using prober::ProbeMode;
using prober::ProbeTaskResult;
using prober::test::LogScope;
using test::labConnection;
using vx::test::FakeEngine;
namespace pkt = net::packet;

// The client's initial sequence number, handed to takeSyn(). The SYN takes one number, and the
// byte at ISN + 1 = 1001 stays unsent, so the first SACK probe carries sequence 1002 and the
// answers keep acknowledging 1001.
const uint32_t ISN = 1000;
// The peer's next sequence number after the handshake. Its SYN-ACK is given as PEER_SEQ - 1 =
// 4999, and since a SYN takes one number the connection then acknowledges 5000. Data from the peer
// moves that on; three bytes make it 5003.
const uint32_t PEER_SEQ = 5000;
// RTP rounds are whole seconds; the fake clock starts at 1700000000 s.
const int ROUND = 1699999990;

// Kinds of connection to build, not ping modes. SYN and SACK are the same TCP connection apart
// from the established flag, and ONEWAY adds the one-way payload to an established one. PLAIN_UDP
// has no payload kind, so a ping on it is refused unless a test adds one.
enum class Kind { ICMP, SYN, SACK, RTP, SIP, ONEWAY, PLAIN_UDP };

// Constructor arguments of the task, with the defaults most rows rely on. Several tests fill it by
// position, as in PingParams{5, 100, 3, 1000, 2000, 0, 3}, so reordering or inserting a field
// silently changes what they ask for.
struct PingParams {
    int count = 5;
    int intervalMs = 100;
    // Probes sent at once at the start. It is also the number of replies at which the speed of
    // SACK answers is held against the handshake.
    int burst = 3;
    // Time left for replies once the series is out; on a SACK ping the close step follows it.
    int finalWaitMs = 1000;
    // Length of the close step that a SACK ping goes through after its final wait: with the
    // defaults it is still running after 1 s and done 2 s later.
    int closeWaitMs = 2000;
    // Probes per second. 0 selects the burst, with later probes released by replies or the
    // interval timer.
    int rate = 0;
    int required = -1; ///< -1: all of them
};

// Public: the tables' causes act on the fixture.
class PingTest : public ::testing::TestWithParam<bool> {
public:
    // Has to be declared before `target`: members are initialised in the order of declaration, and
    // `target` reads this flag.
    bool ipv6 = GetParam();
    const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
    // Table tests put a new engine here for each row, so that sends, timers and the clock start
    // afresh. The helpers below go through this member, so replace it before calling start() and
    // do not keep a pointer to the old one.
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    // Listens to the logger name that ping() gives the task. The two names must stay the same, or
    // the checks on log lines see nothing.
    LogScope log{"vx.test.ping"};

    // start() checks that the raw sockets are open; they record (labConnection).
    std::shared_ptr<net::Connection> connection(Kind kind, bool open = true) {
        // Pass open = false when just the mode or the capture filter is looked at, or to get the
        // task's error for a connection that is not open.
        std::shared_ptr<net::Connection> c;
        switch (kind) {
        case Kind::ICMP:
            c = labConnection(Layer4Protocol::ICMP, ipv6);
            // Identifier and last used sequence number: the first probe goes out with 101.
            c->setEchoIds(0x2222, 100);
            break;
        case Kind::SYN:
        case Kind::SACK:
        case Kind::ONEWAY:
            c = labConnection(Layer4Protocol::TCP, ipv6);
            // Plays the handshake without a network. The `true` says that the peer permits SACK,
            // and 1360 is the MSS that the SACK test finds in the result. Tests that need another
            // peer call takeSynAck() again before the start.
            c->takeSyn(ISN);
            c->takeSynAck(PEER_SEQ - 1, true, uint16_t(1360));
            // Handshake time that SACK replies are compared with. At 10 ms even immediate replies
            // are believed; the fallback table raises it to 30 ms to make 12 ms replies look too
            // quick.
            c->rttMs_ = 10;
            if (kind == Kind::ONEWAY) {
                c->setOnewayTcp();
            }
            // This flag alone separates a SYN ping from a SACK ping on the same connection.
            // One-way connections count as established too.
            c->setEstablished(kind != Kind::SYN);
            break;
        case Kind::RTP:
            // The round lies 10 s before the start of the fake clock, so the time stamps of the
            // RTP probes fall after it.
            c = labConnection(Layer4Protocol::UDP, ipv6, ROUND);
            c->setUdp(40000, 5004);
            c->setRtp(0);
            break;
        case Kind::SIP:
        case Kind::PLAIN_UDP:
            c = labConnection(Layer4Protocol::UDP, ipv6);
            if (kind == Kind::SIP) {
                // An IPv6 address needs brackets in a SIP URI, as its colons would otherwise read
                // as the start of a port.
                const std::string host = ipv6 ? "[" + std::string(target) + "]" : target;
                c->setSip(ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, 40000, true, "sip:vx-agent@" + host,
                          "sip:vx-agent@" + host, 0);
            }
            break;
        }
        c->interface_.mtu4 = c->interface_.mtu6 = 1500;
        if (open) {
            // An EXPECT, because a fatal ASSERT can't be used in a function that returns a value.
            // If opening fails the test is marked failed but goes on with the connection.
            EXPECT_TRUE(c->openRawSockets());
        }
        return c;
    }

    // Builds the task without starting it, so that a test can still set the mode, deadline, packet
    // size or observer. The constructor itself throws on a connection without a mode and on a bad
    // rate, which ModeFollowsTheConnection relies on.
    std::shared_ptr<PingProbeTask> ping(std::shared_ptr<net::Connection> c, const PingParams& p = PingParams()) {
        auto task = std::make_shared<PingProbeTask>(log4cxx::Logger::getLogger("vx.test.ping"), c, p.count,
                                                    p.intervalMs, p.burst, p.finalWaitMs, p.closeWaitMs, p.rate);
        // A negative value leaves the task's own rule in place, which is to require a reply to
        // each of the `count` probes. Setting -1 through the setter is avoided.
        if (p.required >= 0) {
            task->setRequiredReplies(p.required);
        }
        return task;
    }
    // Runs the engine until nothing is due, so on return the first burst has left, or the task has
    // already ended on bad input. The caller moves the time from here on.
    std::shared_ptr<PingProbeTask> start(std::shared_ptr<PingProbeTask> task) {
        engine->addProbeTask(task);
        engine->runReady();
        return task;
    }

    // A fresh list in the order of departure. Call it again after a delivery, since a reply can
    // release another probe. After a fallback it still holds the SACK probes in front of the SYN
    // ones.
    std::vector<pkt::PacketPtr> probes() const {
        std::vector<pkt::PacketPtr> packets;
        for (const auto& send : engine->sends()) {
            packets.push_back(send.packet);
        }
        return packets;
    }
    // Milliseconds since the first departure, with fractions dropped. front() is read inside the
    // loop alone, so a run without sends gives an empty list rather than undefined behaviour.
    std::vector<int64_t> sendTimesMs() const {
        std::vector<int64_t> times;
        for (const auto& send : engine->sends()) {
            times.push_back((send.sendTime - engine->sends().front().sendTime).total_milliseconds());
        }
        return times;
    }
    static const PingProbeTask::Results& result(const std::shared_ptr<PingProbeTask>& task) {
        return task->getPingResults();
    }

    // The answer each mode expects to a probe.
    pkt::PacketPtr answer(Kind kind, const pkt::PacketPtr& probe) const {
        switch (kind) {
        case Kind::ICMP: {
            const pkt::IcmpLayer* icmp = probe->getIcmpLayer();
            return test::echoReply(ipv6, target, icmp->getIdentifier(), icmp->getSequenceNumber());
        }
        case Kind::SYN:
            // `false` asks for a SYN-ACK; `true` would give the reset that a closed port sends.
            return test::synAnswer(ipv6, probe, false);
        case Kind::SACK: {
            // The acknowledgement stays at ISN + 1 because that byte is missing, and the SACK
            // block names the one byte of the probe. For the first probe: sequence 1002,
            // acknowledgement 1001, block 1002 to 1003.
            const uint32_t seq = probe->getLayer<pkt::TcpLayer>()->getSequenceNumber();
            return test::tcpReply(ipv6, pkt::TcpLayer::ACK, PEER_SEQ, ISN + 1, {{seq, seq + 1}});
        }
        case Kind::RTP: {
            // The same time for receiving and sending means that the peer held the probe for no
            // time, so the round trip equals the time the test has advanced since the probe left.
            const time_duration now = engine->now();
            return test::rtpEcho(ipv6, probe, now, now);
        }
        case Kind::SIP:
            return test::sipAnswer(ipv6, probe, 200);
        case Kind::ONEWAY:
            return test::onewayAnswer(ipv6, probe, test::micros(engine->now()), test::micros(engine->now()));
        default:
            // A plain UDP connection has no probe that could be answered.
            return nullptr;
        }
    }
};

// In the table, a requested TCP_DATA means that no mode is asked for and the connection decides.
// An explicit request overrides that choice even when the connection's state does not fit it, as
// in the two rows that ask for the opposite TCP mode.
TEST_P(PingTest, ModeFollowsTheConnection) {
    struct Case {
        const char* name;
        Kind kind;
        ProbeMode requested;
        ProbeMode mode;
    } cases[] = {
        {"tcp not established", Kind::SYN, prober::TCP_DATA, prober::TCP_SYN},
        {"tcp established", Kind::SACK, prober::TCP_DATA, prober::TCP_SACK},
        {"established, SYN asked for", Kind::SACK, prober::TCP_SYN, prober::TCP_SYN},
        {"not established, SACK asked for", Kind::SYN, prober::TCP_SACK, prober::TCP_SACK},
        {"icmp", Kind::ICMP, prober::TCP_DATA, prober::ICMP},
        {"rtp", Kind::RTP, prober::TCP_DATA, prober::RTP},
        {"sip", Kind::SIP, prober::TCP_DATA, prober::SIP},
        {"one-way", Kind::ONEWAY, prober::TCP_DATA, prober::TCP_ONEWAY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left closed: the mode is settled before the start, and nothing is sent here.
        auto task = ping(connection(c.kind, false));
        if (c.requested != prober::TCP_DATA) {
            task->setRequestedMode(c.requested);
        }
        EXPECT_EQ(c.mode, task->getMode());
        EXPECT_EQ(c.mode, result(task).mode);
        EXPECT_EQ("ping", task->getType());
    }
    // The mode is chosen in the constructor, so this is where an unfit connection is refused. Only
    // the start of the message is compared, as the rest describes the connection.
    try {
        ping(connection(Kind::PLAIN_UDP, false));
        FAIL() << "a UDP connection without payload kind has no mode";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("unsupported connection type: Interface: veth0")) << e.what();
    }
    auto tcp = ping(connection(Kind::SYN, false));
    // The inner catch checks the text and throws again; without the rethrow EXPECT_THROW would see
    // no exception and fail.
    EXPECT_THROW(
        try { tcp->setRequestedMode(prober::ICMP); } catch (const std::runtime_error& e) {
            // The 3 is the numeric value of prober::ICMP, so reordering the ProbeMode values
            // changes this text.
            EXPECT_STREQ("Unexpected ping mode 3", e.what());
            throw;
        },
        std::runtime_error);
    // A rate sender needs probes to send, and a rate is never negative.
    PingParams none;
    none.count = 0;
    none.rate = 4;
    EXPECT_THROW(ping(connection(Kind::ICMP, false), none), std::invalid_argument);
    PingParams negative;
    negative.rate = -1;
    EXPECT_THROW(ping(connection(Kind::ICMP, false), negative), std::invalid_argument);
}

// Six probes with a burst of three. Trace of the 10.5 ms row: three leave at 0, the reply at 10
// releases the fourth, the reply at 11 the fifth. The mean is then (10 + 11) / 2 = 10.5, the gap
// 15, and the sixth leaves at 11 + 15 = 26.
TEST_P(PingTest, BurstThenOnePerReplyOrTimer) {
    struct Case {
        const char* name;
        std::vector<int> replyRttMs; ///< replies to the first probes, each after this long
        std::vector<int64_t> sendTimes;
    } cases[] = {
        // No reply: the rest one interval apart, then the final wait.
        {"silent", {}, {0, 0, 0, 100, 200, 300}},
        // A reply of 10 ms releases the next probe at once; the ones after
        // follow 1.5 x the mean RTT apart.
        {"10 ms", {10}, {0, 0, 0, 10, 25, 40}},
        // Mean 10.5 ms: 15.75, truncated to 15 ms.
        {"10.5 ms", {10, 11}, {0, 0, 0, 10, 11, 26}},
        // Mean 0.5 ms: no wait at all.
        {"0.5 ms", {0, 1}, {0, 0, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        auto conn = connection(Kind::ICMP);
        PingParams params;
        params.count = 6;
        auto task = start(ping(conn, params));
        ASSERT_EQ(3u, engine->sends().size());
        time_duration elapsed(0, 0, 0);
        for (std::size_t i = 0; i < c.replyRttMs.size(); ++i) {
            // The row's times count from the start of the burst, while advance() takes a step, so
            // the part already passed is subtracted. For {10, 11} the steps are 10 ms and 1 ms.
            engine->advance(milliseconds(c.replyRttMs[i]) - elapsed);
            elapsed = milliseconds(c.replyRttMs[i]);
            EXPECT_TRUE(engine->deliver(task, answer(Kind::ICMP, probes()[i])));
        }
        // 999 ms after the start lies before the end of every row. The earliest last probe leaves
        // at 1 ms, which puts the end at 1001 ms; the latest leaves at 300 ms and ends at 1300 ms.
        // One more second therefore passes them all.
        engine->advance(milliseconds(999) - elapsed);
        EXPECT_EQ(c.sendTimes, sendTimesMs());
        EXPECT_FALSE(engine->isDone(task));
        engine->advance(seconds(1));
        ASSERT_TRUE(engine->isDone(task));
        // SUCCESS means that the series ran to its end, not that the target answered: the silent
        // row has it with no reply received.
        EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
        EXPECT_EQ(6, result(task).sent);
        EXPECT_EQ(int(c.replyRttMs.size()), result(task).received);
        // Echo probes count the sequence number up and keep the identifier.
        for (std::size_t i = 0; i < probes().size(); ++i) {
            EXPECT_EQ(0x2222, probes()[i]->getIcmpLayer()->getIdentifier());
            EXPECT_EQ(101 + i, probes()[i]->getIcmpLayer()->getSequenceNumber());
        }
    }
}

// The interval is 1000 / rate in whole milliseconds, with 1 ms as the least. A rate of 3 gives
// 333, and 2000 would give half a millisecond but is held at 1.
TEST_P(PingTest, RateSenderSpacesProbesEvenly) {
    struct Case {
        int rate;
        int64_t intervalMs;
    } cases[] = {{4, 250}, {3, 333}, {2000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        engine = FakeEngine::create();
        auto conn = connection(Kind::ICMP);
        PingParams params;
        params.count = 4;
        params.rate = c.rate;
        auto task = start(ping(conn, params));
        // The series counts as four full intervals, one more than the gap between its first and
        // last probe. At rate 4 the last probe leaves at 750 ms, the series ends at 1000 ms and
        // the task at 2000 ms.
        engine->advance(milliseconds(4 * c.intervalMs));
        EXPECT_EQ((std::vector<int64_t>{0, c.intervalMs, 2 * c.intervalMs, 3 * c.intervalMs}), sendTimesMs());
        // Replies release nothing: the rate decides.
        EXPECT_TRUE(engine->deliver(task, answer(Kind::ICMP, probes()[0])));
        EXPECT_EQ(4u, engine->sends().size());
        // The end: the final wait after the time the series takes.
        engine->advance(milliseconds(1000 - 1));
        EXPECT_FALSE(engine->isDone(task));
        engine->advance(milliseconds(1));
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(4, result(task).sent);
        EXPECT_EQ(1, result(task).received);
    }
}

// For each mode a near miss is delivered first and the right answer to the same probe second. The
// order matters: it shows that a refused packet does not use up the probe it resembles. deliver()
// returns whether the task took the packet.
TEST_P(PingTest, EachModeTakesItsOwnAnswersOnly) {
    using Mutate = std::function<pkt::PacketPtr(const pkt::PacketPtr& probe)>;
    const bool v6 = ipv6;
    const char* to = target;
    struct Case {
        const char* name;
        Kind kind;
        Mutate other; ///< an answer that looks alike but answers nothing
    } cases[] = {
        {"icmp", Kind::ICMP,
         [v6, to](const pkt::PacketPtr& probe) {
             const pkt::IcmpLayer* icmp = probe->getIcmpLayer();
             // The first probe has sequence 101 and the series ends at 105, so 108 belongs to none
             // of them.
             return test::echoReply(v6, to, icmp->getIdentifier(), uint16_t(icmp->getSequenceNumber() + 7));
         }},
        {"syn", Kind::SYN,
         [v6](const pkt::PacketPtr& probe) {
             const auto* tcp = probe->getLayer<pkt::TcpLayer>();
             // Acknowledges the SYN correctly but is a bare ACK, neither a SYN-ACK nor a reset,
             // which are the two answers a SYN probe takes.
             return test::tcpReply(v6, pkt::TcpLayer::ACK, 1, tcp->getSequenceNumber() + 1, {}, {}, nullptr);
         }},
        {"sack", Kind::SACK,
         [v6](const pkt::PacketPtr&) { return test::tcpReply(v6, pkt::TcpLayer::ACK, PEER_SEQ, ISN + 5); }},
        {"rtp", Kind::RTP,
         [this](const pkt::PacketPtr& probe) {
             // The echo of another sequence number.
             auto other = std::make_shared<pkt::Packet>(*probe);
             std::vector<uint8_t> bytes = test::probePayload(probe);
             net::RtpHeader rtp(bytes.data(), bytes.size());
             // Nine further on is outside the five probes of the series. The change is made on a
             // copy, because the right answer is built from the original probe afterwards.
             rtp.setSequence(uint16_t(rtp.getSequence() + 9));
             other->getLayer<pkt::RawLayer>()->setPayload(rtp.toBytes());
             return test::rtpEcho(ipv6, other, engine->now(), engine->now());
         }},
        {"sip", Kind::SIP,
         [v6](const pkt::PacketPtr& probe) {
             auto other = std::make_shared<pkt::Packet>(*probe);
             std::vector<uint8_t> bytes = test::probePayload(probe);
             std::string text(bytes.begin(), bytes.end());
             // The replacement has the same eight characters' length, so nothing after it moves.
             // The first probe has CSeq 1, and a series of five does not get to 9.
             text.replace(text.find("CSeq: 1 "), 8, "CSeq: 9 ");
             other->getLayer<pkt::RawLayer>()->setPayload(std::vector<uint8_t>(text.begin(), text.end()));
             return test::sipAnswer(v6, other, 200);
         }},
        // Too short for a one-way header: no answer (and nothing to read later).
        {"one-way", Kind::ONEWAY,
         [this](const pkt::PacketPtr& probe) {
             return test::onewayAnswer(ipv6, probe, test::micros(engine->now()), test::micros(engine->now()), 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        auto conn = connection(c.kind);
        PingParams params;
        // One more than the single good reply, so that the task is still running when its results
        // are read.
        params.required = 2;
        auto task = start(ping(conn, params));
        ASSERT_FALSE(engine->sends().empty());
        // Shows up as the 4 ms round trip below, since the answers claim no holding time.
        engine->advance(milliseconds(4));
        EXPECT_FALSE(engine->deliver(task, c.other(probes()[0])));
        EXPECT_EQ(0, result(task).received);
        EXPECT_TRUE(engine->deliver(task, answer(c.kind, probes()[0])));
        EXPECT_EQ(1, result(task).received);
        ASSERT_EQ(1u, result(task).replies.size());
        EXPECT_EQ(1, result(task).replies[0].seq);
        // For SIP the kind is the status code of the answer; for the other modes 0 marks the
        // ordinary reply.
        EXPECT_EQ(c.kind == Kind::SIP ? 200 : 0, result(task).replies[0].kind);
        EXPECT_EQ(4, result(task).replies[0].rtt);
    }
}

// Each row starts a ping that requires three replies, applies one cause and expects the task to be
// done. Silence alone is no failure for RTP or for explicit SACK, but a one-way ping without a
// reply ends with NO_RESPONSE.
TEST_P(PingTest, Endings) {
    const bool v6 = ipv6;
    const char* to = target;
    struct Case {
        const char* name;
        Kind kind;
        // Gets the fixture as an argument and reaches the engine through it, because the engine is
        // replaced after the table has been built.
        std::function<void(PingTest&, const std::shared_ptr<PingProbeTask>&)> cause;
        ProbeTaskResult::Status status;
        std::string message;
        int received;
        ProbeMode requested = prober::TCP_DATA;
    } cases[] = {
        {"required replies", Kind::ICMP,
         [](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             for (int i = 0; i < 3; ++i) {
                 t.engine->deliver(task, t.answer(Kind::ICMP, t.probes()[std::size_t(i)]));
             }
         },
         ProbeTaskResult::SUCCESS, "", 3},
        {"end timer", Kind::RTP,
         [](PingTest& t, const std::shared_ptr<PingProbeTask>&) { t.engine->advance(seconds(2)); },
         ProbeTaskResult::SUCCESS, "", 0},
        {"one-way without reply", Kind::ONEWAY,
         [](PingTest& t, const std::shared_ptr<PingProbeTask>&) { t.engine->advance(seconds(2)); },
         ProbeTaskResult::NO_RESPONSE, "", 0},
        {"port unreachable", Kind::RTP,
         [v6, to](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             // A good reply comes before the error on purpose: the row expects 0 received, so the
             // ICMP error discards what had been counted. The error quotes the second probe, which
             // is what ties it to this ping.
             t.engine->deliver(task, test::rtpEcho(v6, t.probes()[0], t.engine->now(), t.engine->now()));
             t.engine->deliver(task, test::icmpQuoting(v6, to, v6 ? 1 : 3, v6 ? 4 : 3, 0, *t.probes()[1]));
         },
         ProbeTaskResult::CUSTOM_MESSAGE,
         "ICMP destination unreachable " + std::string(v6 ? "(type 1, code 4)" : "(type 3, code 3)"), 0},
        {"message too long", Kind::ICMP,
         [](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             // Set before the reply because the reply triggers the failure: it is counted,
             // releases the fourth probe, and that send fails. Hence one received along with the
             // error text.
             t.engine->failNextSends(EMSGSIZE);
             t.engine->deliver(task, t.answer(Kind::ICMP, t.probes()[0]));
         },
         ProbeTaskResult::CUSTOM_MESSAGE,
         boost::system::error_code(EMSGSIZE, boost::system::system_category()).message(), 1},
        {"abort", Kind::SIP, [](PingTest&, const std::shared_ptr<PingProbeTask>& task) { task->abort("no capture"); },
         ProbeTaskResult::CUSTOM_MESSAGE, "no capture", 0},
        {"explicit SACK, reset", Kind::SACK,
         [v6](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             // With SACK asked for explicitly, a reset ends the ping instead of switching it to
             // SYN probes, and the reply counted before it is dropped.
             t.engine->deliver(task, t.answer(Kind::SACK, t.probes()[0]));
             t.engine->deliver(task, test::tcpReply(v6, pkt::TcpLayer::RST, PEER_SEQ, ISN + 1));
         },
         ProbeTaskResult::CUSTOM_MESSAGE, "Failed to calculate end to end metrics", 0, prober::TCP_SACK},
        {"explicit SACK, silent peer", Kind::SACK,
         [](PingTest& t, const std::shared_ptr<PingProbeTask>&) { t.engine->advance(seconds(1)); },
         ProbeTaskResult::SUCCESS, "", 0, prober::TCP_SACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        auto conn = connection(c.kind);
        PingParams params;
        params.required = 3;
        auto task = ping(conn, params);
        // Has to come before start(), as the request decides whether trouble with SACK ends the
        // task or makes it fall back.
        if (c.requested != prober::TCP_DATA) {
            task->setRequestedMode(c.requested);
        }
        start(task);
        c.cause(*this, task);
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(c.status, result(task).getStatus());
        // The text is compared for CUSTOM_MESSAGE alone. For other states the expression yields an
        // empty string, so those rows must keep an empty message.
        EXPECT_EQ(c.message, c.status == ProbeTaskResult::CUSTOM_MESSAGE ? result(task).statusText() : "");
        EXPECT_EQ(c.received, result(task).received);
    }
}

// Errors found at the start are reported through the task's status, and the task is done by the
// time start() returns. This differs from a connection without a mode, which the constructor
// refuses by throwing.
TEST_P(PingTest, BadInputEndsTheTaskInsteadOfThrowing) {
    // Not open.
    auto closed = connection(Kind::ICMP, false);
    auto task = start(ping(closed));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, result(task).getStatus());
    EXPECT_EQ("Connection not open.", result(task).statusText());
    EXPECT_TRUE(engine->sends().empty());

    // A one-way payload on a UDP connection: no TCP to probe with.
    auto udp = connection(Kind::PLAIN_UDP);
    // The one-way payload gives the UDP connection a mode, so the constructor accepts it and the
    // mismatch comes up at the start.
    udp->setOnewayTcp();
    auto oneway = start(ping(udp));
    ASSERT_TRUE(engine->isDone(oneway));
    EXPECT_EQ("unsupported TCP_ONEWAY mode", result(oneway).statusText());

    // Explicit SACK towards a peer that did not permit it.
    auto noSack = connection(Kind::SACK);
    // Replaces the handshake answer that connection() played: SACK not permitted, no MSS.
    noSack->takeSynAck(PEER_SEQ - 1, false, boost::none);
    auto sack = ping(noSack);
    sack->setRequestedMode(prober::TCP_SACK);
    start(sack);
    ASSERT_TRUE(engine->isDone(sack));
    // The same peer without the explicit request makes the ping fall back to SYN probes, see
    // SackFallsBackToSynProbes.
    EXPECT_EQ("Target doesn't support SACK mode", result(sack).statusText());
}

TEST_P(PingTest, SackProbesAndTheirReplies) {
    auto conn = connection(Kind::SACK);
    PingParams params;
    // The burst covers the whole series, so no reply has a probe left to release and the sequence
    // numbers can be checked at once.
    params.burst = 5;
    // More than the five probes there are, so the replies delivered here cannot end the ping and
    // it runs through both of its waits.
    params.required = 9;
    auto task = start(ping(conn, params));
    ASSERT_EQ(5u, engine->sends().size());
    // One byte apart from initial + 2 on; the byte at initial + 1 is never sent.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto* tcp = probes()[i]->getLayer<pkt::TcpLayer>();
        EXPECT_EQ(ISN + 2 + i, tcp->getSequenceNumber());
        EXPECT_EQ(PEER_SEQ, tcp->getAcknowledgementNumber());
        EXPECT_EQ(1u, test::probePayload(probes()[i]).size());
    }
    EXPECT_EQ(1360, result(task).mss);
    engine->advance(milliseconds(12));
    // Replies newly covering probes 2 and then 1; one that covers nothing new is only counted.
    EXPECT_TRUE(engine->deliver(task, answer(Kind::SACK, probes()[1])));
    engine->advance(milliseconds(1));
    // The block from 1002 to 1004 covers probes 1 and 2. Probe 2 was covered by the reply before,
    // so only probe 1 is recorded, 13 ms after it left. The next packet repeats the block, adds to
    // `received` and records no reply.
    EXPECT_TRUE(engine->deliver(
        task, test::tcpReply(ipv6, pkt::TcpLayer::ACK, PEER_SEQ, ISN + 1, {{ISN + 2, ISN + 4}}, {}, nullptr)));
    EXPECT_TRUE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, PEER_SEQ, ISN + 1,
                                                     {{ISN + 2, ISN + 4}}, {})));
    EXPECT_EQ(3, result(task).received);
    ASSERT_EQ(2u, result(task).replies.size());
    EXPECT_EQ(2, result(task).replies[0].seq);
    EXPECT_EQ(12, result(task).replies[0].rtt);
    EXPECT_EQ(1, result(task).replies[1].seq);
    // A banner is acknowledged by the probes that follow.
    EXPECT_FALSE(engine->deliver(
        task, test::tcpReply(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, PEER_SEQ, ISN + 1, {}, {'h', 'i', '\n'})));
    // Three bytes of data move the acknowledgement from 5000 to 5003, although the packet itself
    // is no answer to a probe.
    EXPECT_EQ(PEER_SEQ + 3, conn->getTcpAck());

    // The last probes' wait ends in the close step, then the end.
    engine->advance(seconds(1));
    EXPECT_FALSE(engine->isDone(task));
    engine->advance(seconds(2));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    EXPECT_EQ(5, result(task).sent);
    // Counted: the two recorded replies and the one that only acknowledged;
    // the acknowledged space covers two probes.
    EXPECT_EQ(3, result(task).received);
}

// SACK is not asked for by name here, so the task may switch modes. The rows tell a peer that
// seems unable to do SACK (permanent) from one whose plain acknowledgement comes after good SACK
// replies (temporary), and from cases that must not switch.
TEST_P(PingTest, SackFallsBackToSynProbes) {
    struct Case {
        const char* name;
        std::function<void(PingTest&, const std::shared_ptr<PingProbeTask>&)> cause;
        bool fallsBack;
        bool permanent;
        // False makes the fallback happen during start(), before the row's cause runs; that is why
        // the first row has an empty one.
        bool sackPermitted = true;
        uint32_t handshakeRttMs = 10;
    } cases[] = {
        {"peer without SACK", [](PingTest&, const std::shared_ptr<PingProbeTask>&) {}, true, true, false},
        {"silent for a second",
         [](PingTest& t, const std::shared_ptr<PingProbeTask>&) { t.engine->advance(seconds(1)); }, true, true},
        {"reset",
         [](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             t.engine->deliver(task, test::tcpReply(t.ipv6, pkt::TcpLayer::RST, PEER_SEQ, ISN + 1));
         },
         true, true},
        {"third reply without SACK",
         [](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             // Two SACK answers, then an acknowledgement without blocks as the third reply. The
             // peer has shown that it can do SACK, so the switch is suggested as temporary.
             t.engine->deliver(task, t.answer(Kind::SACK, t.probes()[0]));
             t.engine->deliver(task, t.answer(Kind::SACK, t.probes()[1]));
             t.engine->deliver(task, test::tcpReply(t.ipv6, pkt::TcpLayer::ACK, PEER_SEQ, ISN + 1));
         },
         true, false},
        {"twelfth reply without SACK: a duplicate",
         [](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             // Each reply releases another probe, so with a burst of three there is a probe for
             // each index up to 10. After eleven SACK answers a bare acknowledgement no longer
             // changes the mode.
             for (std::size_t i = 0; i < 11; ++i) {
                 t.engine->deliver(task, t.answer(Kind::SACK, t.probes()[i]));
             }
             t.engine->deliver(task, test::tcpReply(t.ipv6, pkt::TcpLayer::ACK, PEER_SEQ, ISN + 1));
         },
         false, false},
        // At the burst-th reply: 12 ms against a 30 ms handshake is too quick to believe.
        {"SACK replies much faster than the handshake",
         [](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             // Gives the three replies a round trip of 12 ms against the row's handshake of 30.
             // The third reply is the burst-th, where the comparison is made.
             t.engine->advance(milliseconds(12));
             for (std::size_t i = 0; i < 3; ++i) {
                 t.engine->deliver(task, t.answer(Kind::SACK, t.probes()[i]));
             }
         },
         true, true, true, 30},
        // A handshake of 10 ms is too quick to doubt them.
        {"SACK replies after a quick handshake",
         [](PingTest& t, const std::shared_ptr<PingProbeTask>& task) {
             for (std::size_t i = 0; i < 3; ++i) {
                 t.engine->deliver(task, t.answer(Kind::SACK, t.probes()[i]));
             }
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        // Starts a new record for the row. Otherwise a fallback line logged by an earlier row
        // would break the rows that expect none, and could satisfy a row that logged nothing.
        log.log->detach();
        log.log = test::LogLines::attach("vx.test.ping");
        auto conn = connection(Kind::SACK);
        // Overrides the values set by connection(), so it has to follow that call and precede the
        // start, where the task looks at whether SACK is permitted.
        conn->takeSynAck(PEER_SEQ - 1, c.sackPermitted, boost::none);
        conn->rttMs_ = c.handshakeRttMs;
        PingParams params;
        // Enough probes for the row with twelve replies; the requirement of 20 lies above the
        // count so that replies cannot end the ping before the mode is checked.
        params.count = 15;
        params.required = 20;
        auto task = start(ping(conn, params));
        c.cause(*this, task);
        EXPECT_EQ(c.fallsBack ? prober::TCP_SYN : prober::TCP_SACK, task->getMode());
        EXPECT_EQ(c.fallsBack, result(task).synMode);
        EXPECT_EQ(c.permanent, result(task).synModePermanent);
        if (c.fallsBack) {
            // SYN probes from a fresh socket; the SACK attempt's counts are gone.
            EXPECT_EQ(0, result(task).received);
            // The last packet sent, as the SACK probes of the first attempt are still at the front
            // of the list.
            const auto* syn = engine->sends().back().packet->getLayer<pkt::TcpLayer>();
            EXPECT_EQ(pkt::TcpLayer::SYN, syn->getFlags());
            // The fake engine hands out fresh ports from 50000 up, while the connection's own port
            // is 40000.
            EXPECT_GE(syn->getSourcePort(), 50000);
            EXPECT_TRUE(log.log->contains(std::string("Falling back to SYN mode (suggested as ") +
                                          (c.permanent ? "permanent" : "temporary") + ")."));
        } else {
            EXPECT_FALSE(log.log->contains("Falling back to SYN mode"));
        }
    }
}

// The first probe uses the connection's own port 40000 and the later ones a fresh port each. The
// answers can thus be told apart by port alone.
TEST_P(PingTest, SynProbesLeaveFromFreshPorts) {
    auto conn = connection(Kind::SYN);
    PingParams params;
    params.required = 5;
    auto task = start(ping(conn, params));
    engine->advance(milliseconds(8));
    engine->deliver(task, test::synAnswer(ipv6, probes()[0], false, 1400));
    // `true` makes this a reset. It counts as a reply like the SYN-ACKs and is recorded with kind
    // 1.
    engine->deliver(task, test::synAnswer(ipv6, probes()[1], true));
    engine->deliver(task, test::synAnswer(ipv6, probes()[2], false, 1300));
    engine->advance(seconds(1));
    ASSERT_EQ(5u, engine->sends().size());
    std::set<uint16_t> ports;
    for (const auto& probe : probes()) {
        const auto* tcp = probe->getLayer<pkt::TcpLayer>();
        EXPECT_EQ(pkt::TcpLayer::SYN, tcp->getFlags());
        ports.insert(tcp->getSourcePort());
    }
    EXPECT_EQ(5u, ports.size());
    EXPECT_EQ(1u, ports.count(40000));
    engine->advance(seconds(1));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(1300, result(task).mss);
    ASSERT_EQ(3u, result(task).replies.size());
    EXPECT_EQ((std::vector<int>{0, 1, 0}), (std::vector<int>{result(task).replies[0].kind, result(task).replies[1].kind,
                                                             result(task).replies[2].kind}));
    EXPECT_TRUE(result(task).synMode);
}

// Both probes leave at t0, and the second reply ends the ping. The offset is the mean of the two
// ways' differences: (1050 - 0) and (1051 - 21) give (1050 + 1030) / 2 = 1040. The round trip is
// 21 less the 1 ms held, so 20.
TEST_P(PingTest, ClockOffsetFromTheFastestExchange) {
    auto conn = connection(Kind::RTP);
    PingParams params;
    params.count = 2;
    params.burst = 2;
    params.required = 2;
    auto task = start(ping(conn, params));
    ASSERT_EQ(2u, engine->sends().size());
    const time_duration t0 = engine->now();
    // t0 0, ts1 1050, ts2 1051, t3 21: RTT 20 ms, offset 1040 ms.
    engine->advance(milliseconds(21));
    EXPECT_TRUE(engine->deliver(
        task, test::rtpEcho(ipv6, probes()[0], t0 + milliseconds(1050), t0 + milliseconds(1051), 0x1234, 0x1234)));
    EXPECT_EQ(milliseconds(1040), result(task).clockOffset);
    // Compared as an optional, so an unset value fails as well: equal identifications must give a
    // definite "no proxy".
    EXPECT_EQ(boost::optional<bool>(false), result(task).proxy);
    // A slower exchange leaves the offset alone; an identification rewritten on the way marks a proxy.
    engine->advance(milliseconds(30));
    // Captured at 51 ms and held for 1 ms, so the round trip is 50 ms. Taken alone its offset
    // would be (1000 + 950) / 2 = 975 ms, which must not replace the 1040 of the 20 ms exchange.
    EXPECT_TRUE(engine->deliver(
        task, test::rtpEcho(ipv6, probes()[1], t0 + milliseconds(1000), t0 + milliseconds(1001), 0x1234, 0x4321)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(milliseconds(1040), result(task).clockOffset);
    EXPECT_EQ(boost::optional<bool>(true), result(task).proxy);
    EXPECT_EQ(20, result(task).replies[0].rtt);
    EXPECT_EQ(50, result(task).replies[1].rtt);
    EXPECT_NE(std::string::npos, task->getPingResultsPtr()->summary().find("; clock offset = 1040"));
}

// What each counted reply tells the task's observer: how long after its probe
// it was captured, the time the peer says it held the probe included (a peer
// that answers late is late, whatever its round trip), and how long after
// its capture the task took it.
TEST_P(PingTest, TheObserverIsToldHowLongEachReplyTook) {
    auto conn = connection(Kind::RTP);
    PingParams params;
    params.count = 2;
    params.burst = 2;
    params.required = 2;
    auto pinged = ping(conn, params);
    // Filled through a reference in the observer, so it has to outlive the deliveries.
    std::vector<std::pair<time_duration, time_duration>> told;
    // Set before the start, so that the first reply is already reported.
    pinged->setReplyObserver(
        [&told](const time_duration& waited, const time_duration& lag) { told.emplace_back(waited, lag); });
    auto task = start(pinged);
    ASSERT_EQ(2u, engine->sends().size());
    const time_duration t0 = engine->now();
    // Held 300 ms by the peer, captured 320 ms after it left.
    engine->advance(milliseconds(320));
    // The peer's stamps say received at 10 ms and sent at 310 ms. The observer gets the full 320
    // ms, while the recorded round trip is 320 - 300 = 20 ms.
    EXPECT_TRUE(engine->deliver(task, test::rtpEcho(ipv6, probes()[0], t0 + milliseconds(10), t0 + milliseconds(310))));
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(milliseconds(320), told[0].first);
    EXPECT_EQ(20, result(task).replies[0].rtt) << "its round trip leaves the held time out";
    // Captured 5 ms before the task took it.
    engine->advance(milliseconds(10));
    // The last argument is the capture time. The clock stands at 330 ms and the capture at 325 ms,
    // so the observer is told 325 ms of waiting and 5 ms of lag.
    EXPECT_TRUE(engine->deliver(task, test::rtpEcho(ipv6, probes()[1], engine->now(), engine->now()),
                                engine->now() - milliseconds(5)));
    ASSERT_EQ(2u, told.size());
    EXPECT_EQ(milliseconds(325), told[1].first);
    EXPECT_EQ(milliseconds(5), told[1].second);
}

TEST_P(PingTest, ReplyWithoutStampsClearsTheOffset) {
    auto conn = connection(Kind::ONEWAY);
    PingParams params;
    params.count = 3;
    auto task = start(ping(conn, params));
    ASSERT_EQ(3u, engine->sends().size());
    // One-way probes: initial + 2, then one header and one unsent byte further each.
    const uint32_t header = uint32_t(conn->onewayHeaderSize());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ISN + 2 + i * (header + 1), probes()[i]->getLayer<pkt::TcpLayer>()->getSequenceNumber());
    }
    const int64_t t0 = test::micros(engine->now());
    engine->advance(milliseconds(10));
    // Both stamps lie 500 ms after departure and the capture at 10 ms: (500 + 490) / 2 = 495 ms.
    engine->deliver(task, test::onewayAnswer(ipv6, probes()[0], t0 + 500000, t0 + 500000));
    EXPECT_EQ(milliseconds(495), result(task).clockOffset);
    // Stamps of -1 stand for a reply that has none. It still counts as a reply, but the offset
    // found before is dropped.
    engine->deliver(task, test::onewayAnswer(ipv6, probes()[1], -1, -1));
    EXPECT_TRUE(result(task).clockOffset.is_not_a_date_time());
    engine->advance(milliseconds(90));
    // Captured at 100 ms with stamps at 600 ms: (600 + 500) / 2 = 550 ms. This exchange is slower
    // than the first one's 10 ms, yet its offset is taken, so the earlier best no longer counts
    // after a reply without stamps.
    engine->deliver(task, test::onewayAnswer(ipv6, probes()[2], t0 + 600000, t0 + 600000));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(milliseconds(550), result(task).clockOffset);
}

// The same echo is delivered three times and accepted once. Loss is then (5 - 1) / 5 = 80 %; if
// the duplicates were counted it would read 40 % and hide real losses.
TEST_P(PingTest, DuplicatesStayApartFromReceived) {
    auto conn = connection(Kind::RTP);
    auto task = start(ping(conn));
    auto echo = answer(Kind::RTP, probes()[0]);
    EXPECT_TRUE(engine->deliver(task, echo));
    EXPECT_FALSE(engine->deliver(task, echo));
    EXPECT_FALSE(engine->deliver(task, echo));
    // Well past the end: the last of the five probes leaves at 200 ms and the final wait adds
    // 1000.
    engine->advance(seconds(3));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(5, result(task).sent);
    EXPECT_EQ(1, result(task).received);
    EXPECT_EQ(80.0f, result(task).loss());
}

// Each probe has its own Call-ID, CSeq and source port, so an answer finds its probe even when it
// arrives first for the last one sent.
TEST_P(PingTest, SipProbesAreTransactionsOfTheirOwn) {
    auto conn = connection(Kind::SIP);
    auto task = start(ping(conn));
    ASSERT_EQ(3u, engine->sends().size());
    std::set<std::string> callIds;
    std::set<uint16_t> ports;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> bytes = test::probePayload(probes()[i]);
        const net::SipHeader sip(bytes.data(), bytes.size(), "", 0, Layer4Protocol::UDP);
        EXPECT_EQ(int(i + 1), sip.getCSeq());
        const uint16_t port = probes()[i]->getLayer<pkt::UdpLayer>()->getSourcePort();
        // The Via names the port the probe leaves from.
        const std::string text(bytes.begin(), bytes.end());
        const std::string via =
            text.substr(text.find("Via: "), text.find("\r\n", text.find("Via: ")) - text.find("Via: "));
        // The colon and semicolon around the number keep a port from matching as part of a longer
        // one.
        EXPECT_NE(std::string::npos, via.find(":" + std::to_string(port) + ";")) << via;
        callIds.insert(sip.getCallId());
        ports.insert(port);
    }
    EXPECT_EQ(3u, callIds.size());
    EXPECT_EQ(3u, ports.size());
    // An error status is still an answer: the ping measures whether and when the server replies,
    // and keeps the code as the reply's kind.
    EXPECT_TRUE(engine->deliver(task, test::sipAnswer(ipv6, probes()[2], 404)));
    ASSERT_EQ(1u, result(task).replies.size());
    EXPECT_EQ(404, result(task).replies[0].kind);
    EXPECT_EQ(3, result(task).replies[0].seq);
}

// A ping whose capture took long to set up (behind those of many other
// tasks) still has its whole time: the hard deadline and the replies'
// horizon count from the first probe's departure.
TEST_P(PingTest, DeadlineCountsFromTheFirstProbe) {
    for (Kind kind : {Kind::ICMP, Kind::RTP, Kind::SIP}) {
        for (bool answered : {true, false}) {
            SCOPED_TRACE(std::string(kind == Kind::ICMP  ? "icmp"
                                     : kind == Kind::RTP ? "rtp"
                                                         : "sip") +
                         (answered ? ", answered" : ", silent"));
            engine = FakeEngine::create();
            auto conn = connection(kind);
            auto task = ping(conn, PingParams{5, 100, 3, 1000, 2000, 0, 3});
            // Shorter than the 1500 ms stall below. Counted from the start of the task, it would
            // have expired before the first probe left.
            task->setHardDeadline(seconds(1));
            const time_duration started = engine->now();
            engine->stallNextCapture(milliseconds(1500));
            start(task);
            ASSERT_EQ(3u, engine->sends().size());
            EXPECT_EQ(started + milliseconds(1500), engine->sends()[0].sendTime);
            for (const auto& send : engine->sends()) {
                // The time limit handed over with each probe is the same 1 s as the deadline.
                EXPECT_EQ(seconds(1), send.timeout);
            }
            // 1 ms before the deadline, counted from the first probe. The ordinary end would come
            // later, with the last probe at 200 ms and the final wait up to 1200 ms, so the silent
            // case below is ended by the deadline and nothing else.
            engine->advance(milliseconds(999));
            ASSERT_FALSE(engine->isDone(task));
            // Three answers meet the requirement in the last millisecond, so replies are still
            // taken up to the deadline.
            if (answered) {
                for (std::size_t i = 0; i < 3; ++i) {
                    EXPECT_TRUE(engine->deliver(task, answer(kind, probes()[i])));
                }
                ASSERT_TRUE(engine->isDone(task));
                EXPECT_EQ(3, result(task).received);
            } else {
                engine->advance(milliseconds(1));
                ASSERT_TRUE(engine->isDone(task));
                EXPECT_EQ(0, result(task).received);
            }
            EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
        }
    }
}

// SYN probes asked for on an established connection: the ping sets the
// connection aside and arms its deadline again for the SYN probes, then once
// more when the first one leaves. Only that last deadline counts: an earlier
// one, due while the capture was set up, ends nothing.
TEST_P(PingTest, ExplicitSynPingOnAnEstablishedConnectionHasOneDeadline) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "silent");
        engine = FakeEngine::create();
        log.log->detach();
        // A new record for each pass, because the deadline lines are counted at the end.
        log.log = test::LogLines::attach("vx.test.ping");
        auto conn = connection(Kind::SACK);
        auto task = ping(conn, PingParams{5, 100, 3, 1000, 2000, 0, 3});
        task->setRequestedMode(prober::TCP_SYN);
        task->setHardDeadline(seconds(1));
        const time_duration started = engine->now();
        engine->stallNextCapture(milliseconds(1500));
        start(task);
        // The connection is established, so without the request above this would be a SACK ping.
        ASSERT_EQ(prober::TCP_SYN, task->getMode());
        ASSERT_EQ(3u, engine->sends().size());
        EXPECT_EQ(started + milliseconds(1500), engine->sends()[0].sendTime);
        EXPECT_EQ(pkt::TcpLayer::SYN, probes()[0]->getLayer<pkt::TcpLayer>()->getFlags());
        ASSERT_FALSE(engine->isDone(task));
        engine->advance(milliseconds(999));
        ASSERT_FALSE(engine->isDone(task));
        if (answered) {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_TRUE(engine->deliver(task, answer(Kind::SYN, probes()[i])));
            }
            ASSERT_TRUE(engine->isDone(task));
            EXPECT_EQ(3, result(task).received);
        } else {
            engine->advance(milliseconds(1));
            ASSERT_TRUE(engine->isDone(task));
            EXPECT_EQ(0, result(task).received);
        }
        // An ended task must leave no timer behind, in particular none of the deadlines it armed
        // before the last one.
        EXPECT_EQ(0u, engine->pendingTimerCount());
        engine->advance(seconds(5));
        // Reads as "at most once". The clock was moved on by 5 s first so that a leftover deadline
        // would have had time to fire and log a second line.
        EXPECT_GE(1, log.log->count("Reached hard deadline"));
    }
}

// Every probe's port is taken at the start and kept: one capture, whose
// filter names them all, sees the answers to every probe, also one that
// comes after later probes have left.
TEST_P(PingTest, SipProbesShareOneCapture) {
    auto conn = connection(Kind::SIP);
    // Five probes with four answers required: the last one goes unanswered, and the ping ends at
    // the fourth answer.
    auto task = start(ping(conn, PingParams{5, 100, 3, 1000, 2000, 0, 4}));
    ASSERT_EQ(3u, engine->sends().size());
    const auto handles = engine->captureHandles(task);
    ASSERT_EQ(1u, handles.size());
    // The handles are keyed by filter text, and with a single capture the first key is the whole
    // filter.
    const std::string filter = handles.begin()->first;
    // The connection's own port, then the fake engine's fresh ones.
    const std::string s = ipv6 ? test::SOURCE_V6 : test::SOURCE_V4;
    const std::string ports = "40000 or 50000 or 50001 or 50002 or 50003";
    EXPECT_EQ(0u, filter.find(std::string(ipv6 ? "(ip6 src " : "(ip src ") + target + " and udp src port 5060 and " +
                              (ipv6 ? "ip6 dst " : "ip dst ") + s + " and (udp dst port " + ports + ")) or ("))
        << filter;
    // Position of the source port in the probe that an ICMP error quotes. For IPv4 it follows 8
    // bytes of ICMP and the quoted header, whose length is the low half of its first byte times 4:
    // 0x45 gives 20, so offset 28. For IPv6 the offset includes the outer header: 40 + 8 + 40 =
    // 88.
    const std::string quoted = ipv6 ? "ip6[(40 + 8 + 40):2] == " : "icmp[(8+(icmp[8]&0x0F)*4):2] == ";
    EXPECT_NE(std::string::npos, filter.find("(" + quoted + "40000 or " + quoted + "50000 or " + quoted + "50001 or " +
                                             quoted + "50002 or " + quoted + "50003)"))
        << filter;
    // Answers to the third, then the first probe; the fourth and fifth leave.
    EXPECT_TRUE(engine->deliver(task, test::sipAnswer(ipv6, probes()[2], 200)));
    ASSERT_EQ(4u, engine->sends().size());
    EXPECT_TRUE(engine->deliver(task, test::sipAnswer(ipv6, probes()[0], 200)));
    ASSERT_EQ(5u, engine->sends().size());
    EXPECT_TRUE(engine->deliver(task, test::sipAnswer(ipv6, probes()[1], 200)));
    // The answer to the second probe came after the fourth and fifth had left, and still there is
    // just one capture.
    EXPECT_EQ(1u, engine->captureHandles(task).size());
    EXPECT_TRUE(engine->deliver(task, test::sipAnswer(ipv6, probes()[3], 200)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    EXPECT_EQ(4, result(task).received);
    // The connection goes on from the port of the last probe.
    EXPECT_EQ(probes().back()->getLayer<pkt::UdpLayer>()->getSourcePort(), conn->getSourcePort());
}

// A server whose answer is larger than the way back takes: only the first
// fragment has the UDP header and the start of the answer, and it is the
// answer. Later fragments are not even captured.
TEST_P(PingTest, SipAnswerInFragmentsCountsByItsFirst) {
    auto conn = connection(Kind::SIP);
    auto task = start(ping(conn, PingParams{5, 100, 3, 1000, 2000, 0, 3}));
    ASSERT_EQ(3u, engine->sends().size());
    const std::string filter = engine->captureHandles(task).begin()->first;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto whole = test::largeSipAnswer(ipv6, probes()[i], 200, 1800);
        // The cut at 1232 is a multiple of 8, as fragment offsets count in units of 8 bytes. With
        // an IPv6 header and a Fragment header the first piece is 1280 bytes long.
        const auto first = test::fragmentOf(*whole, 0, 1232);
        const auto second = test::fragmentOf(*whole, 1232, 2000);
        EXPECT_TRUE(test::filterPasses(filter, *first)) << *first;
        // A later fragment has no UDP header, so there are no ports for the filter to match.
        EXPECT_FALSE(test::filterPasses(filter, *second)) << *second;
        engine->advance(milliseconds(2));
        EXPECT_TRUE(engine->deliver(task, first));
    }
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    EXPECT_EQ(3, result(task).received);
    ASSERT_EQ(3u, result(task).replies.size());
    EXPECT_EQ(200, result(task).replies[0].kind);
    // The size recorded is that of the captured fragment, not of the whole answer: 1280 bytes for
    // IPv6, 1252 for IPv4.
    EXPECT_EQ(ipv6 ? 40u + 8 + 1232 : 20u + 1232, result(task).replies[0].bytes);
}

// The start of an answer is one only when it is a first fragment and the
// headers that tie it to the probe came: a later fragment, or a first one
// cut before CSeq, answers nothing.
TEST_P(PingTest, SipFragmentsThatAreNoAnswer) {
    auto conn = connection(Kind::SIP);
    auto task = start(ping(conn, PingParams{5, 100, 3, 1000, 2000, 0, 3}));
    ASSERT_EQ(3u, engine->sends().size());
    const auto whole = test::largeSipAnswer(ipv6, probes()[0], 200, 1800);
    const std::vector<uint8_t> payload = test::probePayload(probes()[0]);
    const std::string text(payload.begin(), payload.end());
    // Length of a first fragment that stops short of CSeq, measured in the probe's own text. The 8
    // stands for the UDP header, and the result is rounded down to a multiple of 8, less one more
    // unit. With CSeq at 201: 211 becomes 208, then 200, while the header starts at 209.
    const std::size_t beforeCSeq = (8 + text.find("CSeq:") + 2) / 8 * 8 - 8;
    EXPECT_FALSE(engine->deliver(task, test::fragmentOf(*whole, 0, beforeCSeq)));
    // Handed to the task directly, past the filter, to show that the task refuses it as well.
    EXPECT_FALSE(engine->deliver(task, test::fragmentOf(*whole, 1232, 2000)));
    EXPECT_EQ(0, result(task).received);
    EXPECT_FALSE(engine->isDone(task));
}

// An echo reply larger than the way back takes comes in fragments: the
// first is the answer, as for every other kind of reply.
TEST_P(PingTest, EchoReplyInFragmentsCountsByItsFirst) {
    auto conn = connection(Kind::ICMP);
    auto task = ping(conn, PingParams{3, 100, 3, 1000, 2000, 0, 3});
    // Makes the probes, and with them the replies, long enough to be cut at 1232.
    task->setPacketSize(1400);
    start(task);
    ASSERT_EQ(3u, engine->sends().size());
    const std::string filter = task->getCaptureFilter();
    for (std::size_t i = 0; i < 3; ++i) {
        const pkt::IcmpLayer* icmp = probes()[i]->getIcmpLayer();
        pkt::Packet reply = *test::echoReply(ipv6, target, icmp->getIdentifier(), icmp->getSequenceNumber());
        // An echo reply returns the payload of its request, so the probe's own bytes are appended
        // before the packet is crafted again.
        reply.push(pkt::RawLayer(test::payloadOf(*probes()[i])));
        reply.craft();
        const auto first = test::fragmentOf(reply, 0, 1232);
        EXPECT_TRUE(test::filterPasses(filter, *first)) << *first;
        // The later fragment goes first, so its refusal can't be put down to the probe having been
        // answered already.
        EXPECT_FALSE(engine->deliver(task, test::fragmentOf(reply, 1232, 2000)));
        engine->advance(milliseconds(2));
        EXPECT_TRUE(engine->deliver(task, first));
    }
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    EXPECT_EQ(3, result(task).received);
}

// A keep-alive of the peer (one below its next sequence number, which the
// connection acknowledges) acknowledges the never-sent byte as every SACK
// answer does, but the peer sends it whether a probe came or not: it is no
// answer, leaves the acknowledgement number alone, and does not drive the
// fall-back to SYN mode that a reply without SACK blocks does.
TEST_P(PingTest, SackKeepAliveIsNoAnswer) {
    // The mode is left to the connection, so a fallback to SYN probes would be possible and the
    // mode check below has something to show.
    auto conn = connection(Kind::SACK);
    auto task = start(ping(conn));
    ASSERT_EQ(3u, engine->sends().size());
    EXPECT_FALSE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::ACK, PEER_SEQ - 1, ISN + 1)));
    EXPECT_EQ(0, result(task).received);
    EXPECT_EQ(PEER_SEQ, conn->getTcpAck());
    EXPECT_EQ(prober::TCP_SACK, task->getMode());
    // The real answer is still taken afterwards: the keep-alive has not used up the probe.
    EXPECT_TRUE(engine->deliver(task, answer(Kind::SACK, probes()[0])));
    EXPECT_EQ(1, result(task).received);
}

// The filters are read from tasks that have not started, on connections that are not open, so they
// name the connection's own port and none of the fresh ones.
TEST_P(PingTest, CaptureFilters) {
    const std::string s = ipv6 ? test::SOURCE_V6 : test::SOURCE_V4;
    const std::string t = target;
    const std::string ip = ipv6 ? "ip6" : "ip";
    const std::string icmp = ipv6 ? "icmp6" : "icmp";
    // IPv6 first fragments of echo replies carry a Fragment header (offset 0) in front.
    EXPECT_EQ("(" + ip + " src " + t + " and " + ip + " dst " + s + " and " + icmp + ")" +
                  (ipv6 ? " or (ip6 src " + t + " and ip6 dst " + s +
                              " and ip6[6] == 44 and ip6[40] == 0x3a and (ip6[42:2] & 0xFFF8) == 0)"
                        : ""),
              ping(connection(Kind::ICMP, false))->getCaptureFilter());
    // No destination port here, because SYN probes leave from changing ports and the answers come
    // back to those.
    EXPECT_EQ("(" + ip + " src " + t + " and " + ip + " dst " + s + " and " + icmp + ") or (" + ip + " src " + t +
                  " and tcp src port 80 and " + ip + " dst " + s + ")",
              ping(connection(Kind::SYN, false))->getCaptureFilter());
    // SACK probes stay on the established connection, so the filter can name its port 40000.
    EXPECT_EQ("(" + ip + " src " + t + " and " + ip + " dst " + s + " and " + icmp + ") or (" + ip + " src " + t +
                  " and tcp src port 80 and " + ip + " dst " + s + " and tcp dst port 40000)",
              ping(connection(Kind::SACK, false))->getCaptureFilter());
    const std::string udp = ping(connection(Kind::SIP, false))->getCaptureFilter();
    // Compared by its beginning; the parts for quoted probes and for fragments are looked for
    // separately below.
    EXPECT_EQ(0u, udp.find("(" + ip + " src " + t + " and udp src port 5060 and " + ip + " dst " + s +
                           " and udp dst port 40000) or (("))
        << udp;
    EXPECT_NE(std::string::npos, udp.find(ipv6 ? "ip6[(40 + 8 + 40):2] == 40000)" : "icmp[8]&0x0F)*4):2] == 40000))"))
        << udp;
    // In the expected text, 44 is the next header value for a Fragment header and 0x11 that for
    // UDP. The mask 0xFFF8 keeps the fragment offset and drops the flag bits. The ports are at 48
    // and 50, behind 40 bytes of IPv6 and 8 of Fragment header.
    if (ipv6) {
        // First fragments of the target's datagrams: a Fragment header with offset 0, then UDP.
        EXPECT_NE(std::string::npos, udp.find(" or (ip6 src " + t + " and ip6 dst " + s +
                                              " and ip6[6] == 44 and ip6[40] == 0x11 and (ip6[42:2] & 0xFFF8) == 0 "
                                              "and ip6[48:2] == 5060 and ip6[50:2] == 40000)"))
            << udp;
    }
}

// Runs each test once per address family; the parameter is the fixture's `ipv6`, and the generator
// puts IPv4 or IPv6 in the test's name.
INSTANTIATE_TEST_SUITE_P(Families, PingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

} // namespace
} // namespace vx::ravlet
