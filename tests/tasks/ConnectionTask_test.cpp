// The connection task driven by the synchronous fake engine: a recorded
// kernel connect and crafted captures of the handshake or the echo exchange.

#include "ConnectionTask.h"

#include "PingProbeTask.h"
#include "net/ConnectionOnewayTcp.h"
#include "net/IcmpHeader.h"
#include "net/RtpHeader.h"
#include "net/TcpHeader.h"
#include "support/EngineTestSupport.h"
#include "support/FakeEngine.h"
#include "support/PingTestSupport.h"
#include "support/StubSocket.h"
#include "support/TaskTestSupport.h"

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace vx::ravlet {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using net::Layer4Protocol;
using prober::ProbeTaskResult;
using prober::test::LogScope;
using test::labConnection;
using vx::test::FakeEngine;
namespace pkt = net::packet;

// A kernel socket that only records what is asked of it.
class RecordingSocket : public vx::test::StubSocket {
public:
    asio::ConnectHandler onConnect;
    asio::ConnectHandler onHandshake;
    asio::Endpoint peer;
    int cancels = 0;
    int closes = 0;

    bool isOpen() override { return closes == 0; }
    bool isTcp() override { return true; }
    void close() override { ++closes; }
    void cancel() override { ++cancels; }
    asio::Endpoint getTcpRemoteEndpoint() const override { return peer; }
    void asyncConnect(const asio::Endpoint& destination, asio::ConnectHandler handler) override {
        peer = destination;
        onConnect = handler;
    }
    void asyncHandshake(asio::ConnectHandler handler) override { onHandshake = handler; }
};

const boost::system::error_code ok;
boost::system::error_code systemError(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

// Public: the tables' actions act on the fixture.
class ConnectionTaskTest : public ::testing::TestWithParam<bool> {
public:
    bool ipv6 = GetParam();
    const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    LogScope log{"vx.test.connect"};
    std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
    std::vector<std::shared_ptr<RecordingSocket>> sockets;

    // A pending completion holds its task, as the event loop would until the
    // socket is gone.
    void TearDown() override {
        for (const auto& s : sockets) {
            s->onConnect.clear();
            s->onHandshake.clear();
        }
    }

    std::shared_ptr<net::Connection> tcpConnection() {
        sockets.push_back(socket);
        auto connection = labConnection(Layer4Protocol::TCP, ipv6);
        connection->attachSocket(socket);
        return connection;
    }
    std::shared_ptr<ConnectionTask> startTask(const std::shared_ptr<net::Connection>& connection) {
        auto task =
            std::make_shared<ConnectionTask>(log4cxx::Logger::getLogger("vx.test.connect"), connection, seconds(1));
        engine->addProbeTask(task);
        engine->runReady();
        return task;
    }
    static net::TcpHeader& tcp(const std::shared_ptr<net::Connection>& connection) { return *connection->tcp(); }
    // An RTP connection with open raw sockets.
    std::shared_ptr<net::Connection> rtpConnection() {
        auto connection = test::labConnection(Layer4Protocol::UDP, ipv6, 1699999990);
        connection->setUdp(40000, 5004);
        connection->setRtp(0);
        EXPECT_TRUE(connection->openRawSockets());
        return connection;
    }
    // A SIP connection with open raw sockets.
    std::shared_ptr<net::Connection> sipConnection() {
        auto connection = test::labConnection(Layer4Protocol::UDP, ipv6);
        const std::string host = ipv6 ? "[" + std::string(target) + "]" : target;
        connection->setSip(ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, 40000, true, "sip:vx-agent@" + host,
                           "sip:vx-agent@" + host, 0);
        EXPECT_TRUE(connection->openRawSockets());
        return connection;
    }
    // The ping sub-task, once the connection task started one: the task of the sends.
    std::shared_ptr<PingProbeTask> pingOf() const {
        for (const auto& send : engine->sends()) {
            if (auto ping = std::dynamic_pointer_cast<PingProbeTask>(send.task)) {
                return ping;
            }
        }
        return nullptr;
    }
    // `count` RTP checks behind `gate`, in turn, added to the engine.
    std::vector<std::shared_ptr<ConnectionTask>> gatedRtpChecks(const std::shared_ptr<ConnectionCheckGate>& gate,
                                                                int count, time_duration timeout) {
        std::vector<std::shared_ptr<ConnectionTask>> tasks;
        for (int i = 0; i < count; ++i) {
            auto task = std::make_shared<ConnectionTask>(log4cxx::Logger::getLogger("vx.test.connect"), rtpConnection(),
                                                         timeout);
            task->setCheckGate(gate, static_cast<uint64_t>(i));
            engine->addProbeTask(task);
            tasks.push_back(task);
        }
        return tasks;
    }
    // The tasks of the sends (the pings), in the order their first probe left.
    std::vector<prober::ProbeTaskPtr> pingsSent() const {
        std::vector<prober::ProbeTaskPtr> seen;
        for (const auto& send : engine->sends()) {
            if (std::find(seen.begin(), seen.end(), send.task) == seen.end()) {
                seen.push_back(send.task);
            }
        }
        return seen;
    }
    // Echoes the first `count` probes `ping` sent, now.
    void echoProbesOf(const prober::ProbeTaskPtr& ping, std::size_t count) {
        std::size_t echoed = 0;
        for (std::size_t i = 0; i < engine->sends().size() && echoed < count; ++i) {
            if (engine->sends()[i].task == ping) {
                const auto probe = engine->sends()[i].packet;
                EXPECT_TRUE(engine->deliver(ping, test::rtpEcho(ipv6, probe, engine->now(), engine->now())));
                ++echoed;
            }
        }
    }
    // The kernel's SYN as the capture sees it (from the source, port 40000 > 80).
    pkt::PacketPtr syn(uint32_t seq, uint16_t ipId) const {
        pkt::Packet packet = test::tcpProbe(ipv6, pkt::TcpLayer::SYN, {}, {});
        packet.getLayer<pkt::TcpLayer>()->setSequenceNumber(seq);
        if (auto* ip4 = packet.getLayer<pkt::Ipv4Layer>()) {
            ip4->setIdentification(ipId);
        }
        return test::captured(packet);
    }
    /// A SYN-ACK with an MSS option, advertising `window` and, when
    /// `windowShift` is not negative, a window scale option.
    pkt::PacketPtr synAck(uint32_t seq, uint32_t ack, uint16_t mss, bool sackPermitted, uint16_t window = 5840,
                          int windowShift = -1) const {
        pkt::Packet packet = test::ipFrom(target, ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, ipv6);
        pkt::TcpLayer segment;
        segment.setSourcePort(80);
        segment.setDestinationPort(40000);
        segment.setSequenceNumber(seq);
        segment.setAcknowledgementNumber(ack);
        segment.setFlags(pkt::TcpLayer::SYN | pkt::TcpLayer::ACK);
        segment.setWindow(window);
        packet.push(segment);
        packet.push(pkt::TcpOptionMss(mss));
        if (sackPermitted) {
            packet.push(pkt::TcpOptionSackPermitted());
        }
        if (windowShift >= 0) {
            packet.push(pkt::TcpOptionWindowScale(static_cast<uint8_t>(windowShift)));
        }
        return test::captured(packet);
    }
};

TEST_P(ConnectionTaskTest, TcpHandshakeInEitherOrder) {
    for (bool connectFirst : {false, true}) {
        socket = std::make_shared<RecordingSocket>();
        auto connection = tcpConnection();
        auto task = startTask(connection);
        EXPECT_EQ("tcp", task->getType());
        ASSERT_TRUE(socket->onConnect);
        EXPECT_EQ(target, socket->peer.getAddress());
        EXPECT_EQ(80, socket->peer.getPort());
        EXPECT_TRUE(engine->isCapturing(task));

        engine->advance(milliseconds(10));
        EXPECT_FALSE(engine->deliver(task, syn(7000, 0x1111)));
        engine->advance(milliseconds(10));
        EXPECT_FALSE(engine->deliver(task, syn(7777, 0x2222))); // retransmitted: the later one counts
        engine->advance(milliseconds(23));
        if (connectFirst) {
            socket->onConnect(ok);
            EXPECT_FALSE(engine->isDone(task));
        }
        EXPECT_TRUE(engine->deliver(task, synAck(9000, 7778, 1360, true)));
        if (!connectFirst) {
            EXPECT_FALSE(engine->isDone(task));
            socket->onConnect(ok);
            engine->runReady();
        }
        ASSERT_TRUE(engine->isDone(task)) << connectFirst;
        EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
        EXPECT_TRUE(connection->isEstablished());
        EXPECT_EQ(7777u, tcp(connection).isn_);
        EXPECT_EQ(7777u, tcp(connection).seq_);
        EXPECT_EQ(7778u, tcp(connection).nextSeq_);
        EXPECT_EQ(9001u, tcp(connection).ack_);
        EXPECT_EQ(1360, tcp(connection).mss_);
        EXPECT_TRUE(tcp(connection).sackPermitted_);
        EXPECT_EQ(23u, connection->rttMs_);
        if (!ipv6) {
            EXPECT_EQ(0x1112, connection->layer3_.ipId); // the first SYN's identification + 1
        }
        // Cancelled, not closed: the kernel connection stays for the probes.
        EXPECT_GE(socket->cancels, 1);
        EXPECT_EQ(0, socket->closes);
    }
}

// The TLS handshake is timed from the connect's completion to its own, on
// the engine's clock, which the fake engine moves by hand.
TEST_P(ConnectionTaskTest, TlsHandshakeTimedOnTheEnginesClock) {
    auto connection = tcpConnection();
    tcp(connection).tls_ = true;
    auto task = startTask(connection);
    ASSERT_TRUE(socket->onConnect);
    ASSERT_TRUE(socket->onHandshake);
    EXPECT_FALSE(engine->deliver(task, syn(7777, 1)));
    EXPECT_TRUE(engine->deliver(task, synAck(9000, 7778, 1360, true)));
    engine->advance(milliseconds(3));
    socket->onConnect(ok);
    engine->advance(milliseconds(42));
    EXPECT_FALSE(engine->isDone(task));
    socket->onHandshake(ok);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_FLOAT_EQ(42.0f, tcp(connection).handshakeMs_);
}

TEST_P(ConnectionTaskTest, ResetOrRefusalGivesConnectionReset) {
    for (bool captureFirst : {true, false}) {
        socket = std::make_shared<RecordingSocket>();
        auto connection = tcpConnection();
        auto task = startTask(connection);
        EXPECT_FALSE(engine->deliver(task, syn(7000, 1)));
        if (captureFirst) {
            EXPECT_TRUE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::RST | pkt::TcpLayer::ACK, 0, 7001)));
            socket->onConnect(systemError(ECONNREFUSED));
        } else {
            socket->onConnect(systemError(ECONNREFUSED));
            EXPECT_FALSE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::RST | pkt::TcpLayer::ACK, 0, 7001)));
        }
        engine->runReady();
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(ProbeTaskResult::CONNECTION_RESET, task->getResults()->getStatus());
        EXPECT_FALSE(connection->isEstablished());
        EXPECT_EQ("Connection reset by peer.", task->getResults()->statusText());
    }
}

// Once the kernel's SYN is seen, only a SYN-ACK or a reset that
// acknowledges it answers it, as the kernel itself demands: segments of an
// earlier connection on the same ports, in their own sequence space, and a
// reset without acknowledgement change nothing. The answer's window and
// window scale are kept for the probes that follow.
TEST_P(ConnectionTaskTest, HandshakeTakesOnlyWhatAcknowledgesTheSyn) {
    auto connection = tcpConnection();
    auto task = startTask(connection);
    EXPECT_FALSE(engine->deliver(task, syn(7777, 1)));
    EXPECT_FALSE(engine->deliver(task, synAck(3000, 5556, 1200, false)));
    EXPECT_FALSE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::RST | pkt::TcpLayer::ACK, 0, 5556)));
    EXPECT_FALSE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::RST, 7778, 0)));
    EXPECT_FALSE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::ACK, 9001, 7778)));
    EXPECT_EQ(0u, tcp(connection).ack_);
    EXPECT_FALSE(connection->isReset());
    EXPECT_FALSE(tcp(connection).peerHandshakeWindow_);

    EXPECT_TRUE(engine->deliver(task, synAck(9000, 7778, 1360, true, 65160, 7)));
    socket->onConnect(ok);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_TRUE(connection->isEstablished());
    EXPECT_EQ(9001u, tcp(connection).ack_);
    EXPECT_EQ(1360, tcp(connection).mss_);
    ASSERT_TRUE(tcp(connection).peerHandshakeWindow_);
    EXPECT_EQ(65160, *tcp(connection).peerHandshakeWindow_);
    EXPECT_EQ(7, tcp(connection).peerWindowShift_);
}

TEST_P(ConnectionTaskTest, ConnectErrors) {
    const struct {
        int error;
        ProbeTaskResult::Status status;
    } cases[] = {
        {ETIMEDOUT, ProbeTaskResult::TIMEOUT},
        {EHOSTUNREACH, ProbeTaskResult::CUSTOM_MESSAGE},
    };
    for (const auto& c : cases) {
        socket = std::make_shared<RecordingSocket>();
        auto task = startTask(tcpConnection());
        socket->onConnect(systemError(c.error));
        engine->runReady();
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(c.status, task->getResults()->getStatus());
        if (c.status == ProbeTaskResult::CUSTOM_MESSAGE) {
            EXPECT_EQ(systemError(c.error).message(), task->getResults()->statusText());
        }
    }
}

TEST_P(ConnectionTaskTest, CancelledConnectLeavesTheTimeOutToDecide) {
    auto connection = tcpConnection();
    auto task = startTask(connection);
    socket->onConnect(systemError(ECANCELED));
    engine->runReady();
    EXPECT_FALSE(engine->isDone(task));
    engine->advance(seconds(1));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::TIMEOUT, task->getResults()->getStatus());
    EXPECT_EQ("TIMEOUT", task->getResults()->statusText());
    EXPECT_FALSE(connection->isEstablished());
}

TEST_P(ConnectionTaskTest, IcmpErrorFromTheTargetQuotingTheSyn) {
    auto connection = tcpConnection();
    auto task = startTask(connection);
    auto request = syn(7000, 1);
    EXPECT_FALSE(engine->deliver(task, request));
    const uint8_t type = ipv6 ? 1 : 3;
    const uint8_t code = ipv6 ? 4 : 3; // port unreachable
    EXPECT_TRUE(engine->deliver(task, test::icmpQuoting(ipv6, target, type, code, 0, *request)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, task->getResults()->getStatus());
    EXPECT_EQ("ICMP " + prober::icmpDescription(!ipv6, type, code), task->getResults()->statusText());
}

TEST_P(ConnectionTaskTest, IcmpEchoExchange) {
    auto connection = labConnection(Layer4Protocol::ICMP, ipv6);
    auto task = startTask(connection);
    const uint16_t taskNumber = engine->getTaskId(task);
    auto& icmp = *connection->icmp();
    EXPECT_EQ(taskNumber, icmp.id_);
    EXPECT_EQ(uint16_t(taskNumber + 32767), icmp.sequence_);
    ASSERT_EQ(1u, engine->sends().size());
    EXPECT_FALSE(engine->sends()[0].capture);
    EXPECT_TRUE(engine->sends()[0].timeout.is_not_a_date_time());

    auto request = test::captured(*engine->sends()[0].packet);
    engine->advance(milliseconds(5));
    EXPECT_FALSE(engine->deliver(task, request));
    EXPECT_FALSE(engine->deliver(task, test::echoReply(ipv6, target, icmp.id_, uint16_t(icmp.sequence_ + 1))));
    engine->advance(milliseconds(12));
    EXPECT_TRUE(engine->deliver(task, test::echoReply(ipv6, target, icmp.id_, icmp.sequence_)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_TRUE(connection->isEstablished());
    EXPECT_EQ(12u, connection->rttMs_);
}

// The capture opens with the echo identifier already chosen: it selects it.
TEST_P(ConnectionTaskTest, IcmpCaptureSelectsTheTasksEchoIdentifier) {
    auto task = startTask(labConnection(Layer4Protocol::ICMP, ipv6));
    const std::string id = std::to_string(engine->getTaskId(task));
    ASSERT_EQ(1u, engine->captureFilters().size());
    EXPECT_NE(std::string::npos, engine->captureFilters()[0].find("[4:2] == " + id + ")"))
        << engine->captureFilters()[0];
}

TEST_P(ConnectionTaskTest, IcmpTaskNumbersWrap) {
    // Identifier = task number, sequence = task number + 32767 modulo 2^16.
    auto connection = labConnection(Layer4Protocol::ICMP, ipv6);
    auto& icmp = *connection->icmp();
    for (int i = 0; i < 4; ++i) {
        auto task = startTask(labConnection(Layer4Protocol::ICMP, ipv6));
        engine->advance(seconds(1));
    }
    auto task = startTask(connection);
    EXPECT_EQ(5, icmp.id_);
    EXPECT_EQ(32772, icmp.sequence_);
}

TEST_P(ConnectionTaskTest, SilentTargetTimesOut) {
    auto connection = labConnection(Layer4Protocol::ICMP, ipv6);
    auto task = startTask(connection);
    engine->advance(milliseconds(999));
    EXPECT_FALSE(engine->isDone(task));
    engine->advance(milliseconds(1));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::TIMEOUT, task->getResults()->getStatus());
    EXPECT_FALSE(connection->isEstablished());
}

// --- Connections proved by a ping sub-task. Its probes need open raw
// sockets (opened for real, though the fake engine sends nothing).

TEST_P(ConnectionTaskTest, RtpConnectionIsProvedByItsPing) {
    auto connection = rtpConnection();
    auto task = startTask(connection);
    EXPECT_EQ("udp_rtp", task->getType());
    ASSERT_EQ(3u, engine->sends().size());
    auto ping = pingOf();
    ASSERT_TRUE(ping);
    EXPECT_EQ(prober::RTP, ping->getMode());
    const auto probe = [&](std::size_t i) { return engine->sends()[i].packet; };

    // The ping's capture is the path's only one: the task opens none beside it.
    EXPECT_EQ(1u, engine->captureHandles(ping).size());
    EXPECT_TRUE(engine->captureHandles(task).empty());
    engine->advance(milliseconds(7));
    EXPECT_FALSE(engine->isDone(task)); // the ping decides

    const time_duration peerClock = engine->now() + seconds(5);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(engine->deliver(ping, test::rtpEcho(ipv6, probe(i), peerClock, peerClock)));
    }
    ASSERT_TRUE(engine->isDone(ping));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_TRUE(connection->isEstablished());
    EXPECT_EQ(1, connection->getFlags() & 1);
    EXPECT_EQ(7u, connection->rttMs_);
    // The peer stamped 5 s ahead of the capture, half a round trip after the send.
    EXPECT_EQ(seconds(5) + microseconds(3500), connection->rtpGenerator()->getClockOffset());
    EXPECT_FALSE(connection->getProxy());
}

TEST_P(ConnectionTaskTest, PingOutcomeDecidesTheConnection) {
    using Act = std::function<void(ConnectionTaskTest&, const std::shared_ptr<ConnectionTask>&,
                                   const std::shared_ptr<PingProbeTask>&)>;
    const Act lateInThePing = [](ConnectionTaskTest& t, const std::shared_ptr<ConnectionTask>&,
                                 const std::shared_ptr<PingProbeTask>&) { t.engine->advance(milliseconds(900)); };
    const Act twoEchoes = [](ConnectionTaskTest& t, const std::shared_ptr<ConnectionTask>&,
                             const std::shared_ptr<PingProbeTask>& ping) {
        for (std::size_t i = 0; i < 2; ++i) {
            const auto probe = t.engine->sends()[i].packet;
            t.engine->deliver(ping, test::rtpEcho(t.ipv6, probe, t.engine->now(), t.engine->now()));
        }
    };
    struct Case {
        const char* name;
        std::vector<Act> acts;
        ProbeTaskResult::Status status;
        std::string text;
    } cases[] = {
        // Too few replies is a time-out, whenever within the ping they come.
        {"2 of 5 replies, late in the ping", {lateInThePing, twoEchoes}, ProbeTaskResult::TIMEOUT, "TIMEOUT"},
        {"2 of 5 replies at once", {twoEchoes}, ProbeTaskResult::TIMEOUT, "TIMEOUT"},
        {"no reply", {}, ProbeTaskResult::TIMEOUT, "TIMEOUT"},
        {"echoes without time stamps",
         {[](ConnectionTaskTest& t, const std::shared_ptr<ConnectionTask>&,
             const std::shared_ptr<PingProbeTask>& ping) {
             for (std::size_t i = 0; i < 3; ++i) {
                 t.engine->deliver(ping, test::rtpEchoWithoutStamps(t.ipv6, t.engine->sends()[i].packet));
             }
         }},
         ProbeTaskResult::CLOCK_SYNC_FAILED,
         "CLOCK_SYNC_FAILED"},
        // The ping's own failure keeps its message.
        {"port unreachable",
         {[](ConnectionTaskTest& t, const std::shared_ptr<ConnectionTask>&,
             const std::shared_ptr<PingProbeTask>& ping) {
             t.engine->deliver(ping, test::icmpQuoting(t.ipv6, t.target, t.ipv6 ? 1 : 3, t.ipv6 ? 4 : 3, 0,
                                                       *t.engine->sends()[0].packet));
         }},
         ProbeTaskResult::CUSTOM_MESSAGE,
         std::string("ICMP destination unreachable ") + (GetParam() ? "(type 1, code 4)" : "(type 3, code 3)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        auto connection = rtpConnection();
        auto task = startTask(connection);
        auto ping = pingOf();
        ASSERT_TRUE(ping);
        for (const Act& act : c.acts) {
            act(*this, task, ping);
        }
        engine->advance(seconds(2));
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(c.status, task->getResults()->getStatus());
        EXPECT_EQ(c.text, task->getResults()->statusText());
        EXPECT_FALSE(connection->isEstablished());
    }
}

TEST_P(ConnectionTaskTest, SipConnectionIsProvedByItsPing) {
    auto connection = test::labConnection(Layer4Protocol::UDP, ipv6);
    const std::string host = ipv6 ? "[" + std::string(target) + "]" : target;
    connection->setSip(ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, 40000, true, "sip:vx-agent@" + host,
                       "sip:vx-agent@" + host, 0);
    connection->openRawSockets();
    auto task = startTask(connection);
    EXPECT_EQ("udp_sip", task->getType());
    auto ping = pingOf();
    ASSERT_TRUE(ping);
    ASSERT_EQ(3u, engine->sends().size());
    EXPECT_EQ(1u, engine->captureHandles(ping).size());
    EXPECT_TRUE(engine->captureHandles(task).empty());
    engine->advance(milliseconds(3));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(engine->deliver(ping, test::sipAnswer(ipv6, engine->sends()[i].packet, 200)));
    }
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_TRUE(connection->isEstablished());
    EXPECT_EQ(3u, connection->rttMs_);
}

// The ping's later probes leave from ports of their own. With the first
// answer lost, the ping still gets its three answers, and that proves the
// path.
TEST_P(ConnectionTaskTest, SipPingProvesThePathWithoutItsFirstAnswer) {
    auto connection = test::labConnection(Layer4Protocol::UDP, ipv6);
    const std::string host = ipv6 ? "[" + std::string(target) + "]" : target;
    connection->setSip(ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, 40000, true, "sip:vx-agent@" + host,
                       "sip:vx-agent@" + host, 0);
    connection->openRawSockets();
    auto task = startTask(connection);
    auto ping = pingOf();
    ASSERT_TRUE(ping);
    ASSERT_EQ(3u, engine->sends().size());
    engine->advance(milliseconds(4));
    // The first answer never comes; the second, third and fourth do.
    EXPECT_TRUE(engine->deliver(ping, test::sipAnswer(ipv6, engine->sends()[1].packet, 200)));
    EXPECT_TRUE(engine->deliver(ping, test::sipAnswer(ipv6, engine->sends()[2].packet, 200)));
    ASSERT_EQ(5u, engine->sends().size()); // each answer let one more probe go
    engine->advance(milliseconds(2));
    EXPECT_TRUE(engine->deliver(ping, test::sipAnswer(ipv6, engine->sends()[3].packet, 200)));
    ASSERT_TRUE(engine->isDone(ping));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_TRUE(connection->isEstablished());
    EXPECT_EQ(1, connection->getFlags() & 1);
    // What the ping measured: its fastest answer, and the answer's TTL.
    EXPECT_EQ(2u, connection->rttMs_);
    EXPECT_EQ(64, connection->layer3_.replyTtl);
}

// With hundreds of paths starting at once, a path's ping may wait longer
// for its capture than the task's own time-out lasts. That time-out then
// falls due before the ping's first probe has left, and ends nothing: the
// path has the whole second from that probe's departure, connected when
// answered within it and timed out at its end when not.
TEST_P(ConnectionTaskTest, PingThatWaitedForItsCaptureHasItsWholeSecond) {
    for (bool rtp : {false, true}) {
        for (bool answered : {true, false}) {
            SCOPED_TRACE(std::string(rtp ? "rtp" : "sip") + (answered ? ", answered" : ", silent"));
            engine = FakeEngine::create();
            auto connection = rtp ? rtpConnection() : sipConnection();
            engine->stallNextCapture(milliseconds(1500)); // the ping's, behind the other paths'
            const time_duration started = engine->now();
            auto task = startTask(connection);
            auto ping = pingOf();
            ASSERT_TRUE(ping);
            ASSERT_EQ(3u, engine->sends().size());
            EXPECT_EQ(started + milliseconds(1500), engine->sends()[0].sendTime);
            EXPECT_FALSE(engine->isDone(task));
            engine->advance(milliseconds(999));
            ASSERT_FALSE(engine->isDone(task));
            if (answered) {
                for (std::size_t i = 0; i < 3; ++i) {
                    const auto probe = engine->sends()[i].packet;
                    EXPECT_TRUE(engine->deliver(ping, rtp ? test::rtpEcho(ipv6, probe, engine->now(), engine->now())
                                                          : test::sipAnswer(ipv6, probe, 200)));
                }
                ASSERT_TRUE(engine->isDone(task));
                EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
                EXPECT_TRUE(connection->isEstablished());
            } else {
                engine->advance(milliseconds(1));
                ASSERT_TRUE(engine->isDone(task));
                EXPECT_EQ(ProbeTaskResult::TIMEOUT, task->getResults()->getStatus());
                EXPECT_FALSE(connection->isEstablished());
            }
        }
    }
}

// --- Checks paced by a gate.

// Past the gate's bound a check waits without sending or timing anything;
// its turn comes when an earlier check ends, and then it has its whole
// second, and its ping starts at once.
TEST_P(ConnectionTaskTest, GatedChecksBeginInTurnEachWithItsWholeSecond) {
    for (bool rtp : {false, true}) {
        SCOPED_TRACE(rtp ? "rtp" : "sip");
        engine = FakeEngine::create();
        auto gate = std::make_shared<ConnectionCheckGate>(1, 1, milliseconds(100), seconds(1), 1);
        std::vector<std::shared_ptr<ConnectionTask>> tasks;
        for (int i = 0; i < 2; ++i) {
            auto task = std::make_shared<ConnectionTask>(log4cxx::Logger::getLogger("vx.test.connect"),
                                                         rtp ? rtpConnection() : sipConnection(), seconds(1));
            task->setCheckGate(gate);
            engine->addProbeTask(task);
            tasks.push_back(task);
        }
        engine->runReady();
        ASSERT_EQ(3u, engine->sends().size()) << "the second check sends nothing before its turn";
        const auto firstPing = engine->sends()[0].task;
        engine->advance(milliseconds(100));
        ASSERT_FALSE(engine->isDone(tasks[0]));
        for (const auto& send : engine->sends()) {
            EXPECT_EQ(firstPing, send.task) << "the second check sends nothing while the first is under way";
        }
        const std::size_t firstSends = engine->sends().size();
        for (std::size_t i = 0; i < 3; ++i) {
            const auto probe = engine->sends()[i].packet;
            EXPECT_TRUE(engine->deliver(firstPing, rtp ? test::rtpEcho(ipv6, probe, engine->now(), engine->now())
                                                       : test::sipAnswer(ipv6, probe, 200)));
        }
        ASSERT_TRUE(engine->isDone(tasks[0]));
        EXPECT_EQ(ProbeTaskResult::SUCCESS, tasks[0]->getResults()->getStatus());
        engine->runReady();
        // The first ping's last probe, released by an answer; then the second check's ping, at its turn.
        ASSERT_EQ(firstSends + 1 + 3, engine->sends().size());
        EXPECT_NE(firstPing, engine->sends()[firstSends + 1].task);
        EXPECT_EQ(engine->now(), engine->sends()[firstSends + 1].sendTime);
        engine->advance(milliseconds(999));
        EXPECT_FALSE(engine->isDone(tasks[1]));
        engine->advance(milliseconds(1));
        ASSERT_TRUE(engine->isDone(tasks[1]));
        EXPECT_EQ(ProbeTaskResult::TIMEOUT, tasks[1]->getResults()->getStatus());
        EXPECT_EQ(0u, gate->underWay());
    }
}

// A check ended while it waits (the run is stopped) gives its turn away; a
// capture error at a check's turn ends that check as one at its start does,
// and the next check begins.
TEST_P(ConnectionTaskTest, GatedChecksThatEndBeforeOrAtTheirTurnGiveItAway) {
    auto gate = std::make_shared<ConnectionCheckGate>(1, 1, milliseconds(100), seconds(1), 1);
    std::vector<std::shared_ptr<ConnectionTask>> tasks;
    for (int i = 0; i < 4; ++i) {
        auto task = std::make_shared<ConnectionTask>(log4cxx::Logger::getLogger("vx.test.connect"),
                                                     labConnection(Layer4Protocol::ICMP, ipv6), seconds(1));
        task->setCheckGate(gate);
        engine->addProbeTask(task);
        tasks.push_back(task);
    }
    engine->runReady();
    ASSERT_EQ(1u, engine->sends().size());
    engine->endTask(tasks[1]);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(tasks[1]));
    EXPECT_EQ(1u, engine->sends().size());
    EXPECT_EQ(2u, gate->waiting());

    engine->failNextCapture("pcap_activate: no capture today");
    engine->advance(seconds(1)); // the first check times out
    ASSERT_TRUE(engine->isDone(tasks[0]));
    engine->runReady();
    ASSERT_TRUE(engine->isDone(tasks[2]));
    EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, tasks[2]->getResults()->getStatus());
    EXPECT_NE(std::string::npos, tasks[2]->getResults()->getMessage().find("no capture today"));
    EXPECT_TRUE(log.log->contains("Stopping tests due to pcap error"));
    ASSERT_EQ(2u, engine->sends().size()) << "the last check's echo request, at its turn";
    EXPECT_EQ(tasks[3], engine->sends()[1].task);
    EXPECT_EQ(0u, gate->waiting());
}

// A gated check short of answers where the target answered another check in
// full lost them to our own traffic, as the gate judges: it got some, or none
// while a check beside it lost some. It waits for its turn once more and
// checks again with a ping of its own; a second shortfall is its verdict.
TEST_P(ConnectionTaskTest, AGatedCheckShortOfAnswersChecksOnceMore) {
    struct Case {
        const char* name;
        /// Echoes to the second check's first ping, and to its second.
        std::size_t first;
        std::size_t second;
    };
    const Case cases[] = {
        {"some answers; answered on its second go", 2, 3},
        {"some answers; short again", 2, 2},
        {"no answer while another lost some; answered on its second go", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        auto gate = std::make_shared<ConnectionCheckGate>(3, 3, milliseconds(100), seconds(1), 3);
        const auto tasks = gatedRtpChecks(gate, 3, seconds(1));
        engine->runReady();
        ASSERT_EQ(9u, engine->sends().size());
        const auto first = pingsSent();
        ASSERT_EQ(3u, first.size());
        echoProbesOf(first[0], 3);
        ASSERT_TRUE(engine->isDone(tasks[0]));
        echoProbesOf(first[1], c.first);
        // The third lacks answers past its youth: lost, as the gate sees it.
        echoProbesOf(first[2], 1);
        engine->advance(seconds(1));
        engine->runReady();
        ASSERT_FALSE(engine->isDone(tasks[1])) << tasks[1]->getResults()->statusText();
        const auto second = pingsSent();
        ASSERT_LE(4u, second.size()) << "a ping of its own on its second go";
        // The ping of its second go: the one that was not there before.
        const auto again = std::find_if(second.begin(), second.end(), [&](const prober::ProbeTaskPtr& ping) {
            return std::find(first.begin(), first.end(), ping) == first.end();
        });
        ASSERT_NE(second.end(), again);
        echoProbesOf(*again, c.second);
        engine->advance(seconds(2));
        engine->runReady();
        ASSERT_TRUE(engine->isDone(tasks[1]));
        EXPECT_EQ(c.second >= 3 ? ProbeTaskResult::SUCCESS : ProbeTaskResult::TIMEOUT,
                  tasks[1]->getResults()->getStatus());
        EXPECT_EQ(c.second >= 3, tasks[1]->getConnection()->isEstablished());
        engine->advance(seconds(3));
        engine->runReady();
        EXPECT_EQ(0u, gate->underWay());
        EXPECT_EQ(0u, gate->waiting());
    }
}

// The time-out of a check's first go falls due while the loop is busy, just
// after its ping ended short of answers: taken back too late, it comes while
// the check waits for its second go, and does not end it.
TEST_P(ConnectionTaskTest, ACheckGoingAgainOutlivesTheTimeOutOfItsFirstGo) {
    // The ping ends by its final wait (its last probe + 1 s), before the
    // task's own time-out (1.5 s).
    auto gate = std::make_shared<ConnectionCheckGate>(2, 2, milliseconds(100), milliseconds(1500), 2);
    const auto tasks = gatedRtpChecks(gate, 2, milliseconds(1500));
    engine->runReady();
    const auto pings = pingsSent();
    ASSERT_EQ(2u, pings.size());
    engine->advance(milliseconds(400)); // every probe has left
    echoProbesOf(pings[0], 3);
    ASSERT_TRUE(engine->isDone(tasks[0]));
    echoProbesOf(pings[1], 2);
    engine->advance(milliseconds(700));
    ASSERT_FALSE(engine->isDone(pings[1]));
    // Busy from 1.1 s to 1.55 s: the ping's end (1.2 s, its last probe left
    // at 0.2 s) and the task's time-out fall due in it, in that order.
    engine->busyFor(milliseconds(450));
    engine->runReady();
    ASSERT_FALSE(engine->isDone(tasks[1])) << tasks[1]->getResults()->statusText();
    ASSERT_EQ(1u, gate->underWay()) << "its second go";
    const auto sent = pingsSent();
    ASSERT_EQ(3u, sent.size()) << "a ping of its own on its second go";
    echoProbesOf(sent[2], 3);
    engine->advance(seconds(3));
    ASSERT_TRUE(engine->isDone(tasks[1]));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, tasks[1]->getResults()->getStatus());
    EXPECT_TRUE(tasks[1]->getConnection()->isEstablished());
    EXPECT_EQ(0u, gate->underWay());
}

// A gated check ended by its hard deadline (the base's end, without the
// task's own result step) leaves the gate there, and the next check begins
// at its turn, not once the owner lets the task go.
TEST_P(ConnectionTaskTest, AGatedCheckEndedByItsHardDeadlineLeavesTheGate) {
    auto gate = std::make_shared<ConnectionCheckGate>(1, 1, milliseconds(100), seconds(1), 1);
    std::vector<std::shared_ptr<ConnectionTask>> tasks;
    for (int i = 0; i < 2; ++i) {
        auto task = std::make_shared<ConnectionTask>(log4cxx::Logger::getLogger("vx.test.connect"), rtpConnection(),
                                                     seconds(1));
        task->setCheckGate(gate, static_cast<uint64_t>(i));
        if (i == 0) {
            task->setHardDeadline(milliseconds(50));
        }
        engine->addProbeTask(task);
        tasks.push_back(task);
    }
    engine->runReady();
    ASSERT_EQ(1u, gate->underWay());
    engine->advance(milliseconds(50));
    ASSERT_TRUE(engine->isDone(tasks[0]));
    EXPECT_EQ(ProbeTaskResult::TIMEOUT, tasks[0]->getResults()->getStatus());
    EXPECT_EQ(0u, gate->underWay()) << "the ended check holds no place";
    engine->advance(milliseconds(50));
    engine->runReady();
    EXPECT_EQ(1u, gate->underWay()) << "the next check, at its turn";
    EXPECT_EQ(0u, gate->waiting());
}

TEST_P(ConnectionTaskTest, OnewayConnectionPingsAfterItsHandshake) {
    for (bool connectFirst : {false, true}) {
        SCOPED_TRACE(connectFirst ? "connect completes first" : "capture completes first");
        engine = FakeEngine::create();
        socket = std::make_shared<RecordingSocket>();
        auto connection = tcpConnection();
        connection->setOnewayTcp();
        connection->openRawSockets();
        auto task = startTask(connection);
        EXPECT_EQ("tcp_oneway", task->getType());
        EXPECT_FALSE(engine->deliver(task, syn(7777, 1)));
        if (connectFirst) {
            socket->onConnect(ok);
            engine->runReady();
            EXPECT_FALSE(pingOf());
        }
        engine->advance(milliseconds(4));
        EXPECT_TRUE(engine->deliver(task, synAck(9000, 7778, 1360, true)));
        if (!connectFirst) {
            EXPECT_FALSE(pingOf());
            socket->onConnect(ok);
        }
        engine->runReady();
        auto ping = pingOf();
        ASSERT_TRUE(ping);
        EXPECT_EQ(prober::TCP_ONEWAY, ping->getMode());
        EXPECT_TRUE(connection->isEstablished());
        ASSERT_EQ(3u, engine->sends().size());
        const int64_t now = test::micros(engine->now());
        engine->advance(milliseconds(2));
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(
                engine->deliver(ping, test::onewayAnswer(ipv6, engine->sends()[i].packet, now - 20000, now - 20000)));
        }
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
        EXPECT_TRUE(connection->isEstablished());
        EXPECT_EQ(milliseconds(-21), connection->onewayGenerator()->clockOffset_);
        EXPECT_EQ(2u, connection->rttMs_);
    }
}

TEST_P(ConnectionTaskTest, LocalTargetTellsRequestFromResponse) {
    const char* self = ipv6 ? test::SOURCE_V6 : test::SOURCE_V4;
    auto connection = tcpConnection();
    connection->layer3_.destinationAddress = connection->layer3_.sourceAddress;
    auto task = startTask(connection);
    auto segment = [&](uint16_t from, uint16_t to, uint8_t flags, uint32_t seq, uint32_t ack) {
        pkt::Packet packet = test::ipFrom(self, self, ipv6);
        pkt::TcpLayer tcpLayer;
        tcpLayer.setSourcePort(from);
        tcpLayer.setDestinationPort(to);
        tcpLayer.setFlags(flags);
        tcpLayer.setSequenceNumber(seq);
        tcpLayer.setAcknowledgementNumber(ack);
        packet.push(tcpLayer);
        return test::captured(packet);
    };
    EXPECT_FALSE(engine->deliver(task, segment(40000, 80, pkt::TcpLayer::SYN, 100, 0)));
    EXPECT_TRUE(engine->deliver(task, segment(80, 40000, pkt::TcpLayer::SYN | pkt::TcpLayer::ACK, 500, 101)));
    socket->onConnect(ok);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_EQ(100u, tcp(connection).isn_);
    EXPECT_EQ(501u, tcp(connection).ack_);
}

TEST_P(ConnectionTaskTest, ResultTexts) {
    auto connection = labConnection(Layer4Protocol::ICMP, ipv6);
    ConnectionTask::Results result(connection);
    EXPECT_EQ(connection->toString(true), result.summary());
    EXPECT_EQ(connection->toString(false), result.report());
    result.connection.reset();
    EXPECT_EQ("no connection", result.summary());
    EXPECT_EQ("no connection", result.report());
}

TEST_P(ConnectionTaskTest, CaptureFilters) {
    auto tcpTask =
        std::make_shared<ConnectionTask>(log4cxx::Logger::getLogger("vx.test.connect"), tcpConnection(), seconds(1));
    auto icmpConnection = labConnection(Layer4Protocol::ICMP, ipv6);
    icmpConnection->setEchoIds(4711, 0);
    auto icmpTask =
        std::make_shared<ConnectionTask>(log4cxx::Logger::getLogger("vx.test.connect"), icmpConnection, seconds(1));
    const std::string s = ipv6 ? test::SOURCE_V6 : test::SOURCE_V4;
    const std::string t = target;
    const std::string ip = ipv6 ? "ip6" : "ip";
    const std::string icmp = ipv6 ? "icmp6" : "icmp";
    EXPECT_EQ("(" + ip + " src " + t + " and " + ip + " dst " + s + " and " + icmp + ") or (" + ip + " src " + s +
                  " and tcp src port 40000 and " + ip + " dst " + t + " and tcp dst port 80) or (" + ip + " src " + t +
                  " and tcp src port 80 and " + ip + " dst " + s + " and tcp dst port 40000)",
              tcpTask->getCaptureFilter());
    // Both directions of the connection's own echo exchange, by its identifier.
    const std::string echo = " and " + icmp + " and " + icmp + "[4:2] == 4711";
    EXPECT_EQ("(" + ip + " src " + s + " and " + ip + " dst " + t + echo + ") or (" + ip + " src " + t + " and " + ip +
                  " dst " + s + echo + ")",
              icmpTask->getCaptureFilter());
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectionTaskTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

} // namespace
} // namespace vx::ravlet
