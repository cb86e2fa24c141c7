// The path-MTU task driven by the synchronous fake engine with crafted replies.

#include "PathMtuProbeTask.h"

#include "net/IcmpHeader.h"
#include "net/RouteFactory.h"
#include "net/TcpHeader.h"
#include "support/EngineTestSupport.h"
#include "support/FakeEngine.h"
#include "support/PingTestSupport.h"
#include "support/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace vx::ravlet {
namespace {

using boost::posix_time::milliseconds;
using net::Layer4Protocol;
using prober::ProbeTaskResult;
using prober::test::LogScope;
using test::labConnection;
using vx::test::FakeEngine;
namespace pkt = net::packet;

// Checks how the path-MTU search picks probe sizes, reacts to reports, answers and silence, and
// words its result, once per address family. A test builds a connection with a chosen interface
// MTU and hands it to startTask(), which returns with the first probe already sent or the task
// already ended. It then delivers replies built from the last probe or advances the engine's clock
// by the 1000 ms time-out, and compares the sizes sent and the final report. The engine, its list
// of sends and the list of fallback connections are shared by the helpers, so replies have to be
// built after the probe they answer.
class PathMtuTest : public ::testing::TestWithParam<bool> {
protected:
    // Has to stay the first member: members are initialised in declaration order, and the
    // addresses below are chosen by this flag.
    bool ipv6 = GetParam();
    const char* source = ipv6 ? test::SOURCE_V6 : test::SOURCE_V4;
    const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
    const char* router = ipv6 ? test::ROUTER_V6 : test::ROUTER_V4;
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    // Uses the logger name that startTask() gives the task, so that the tests can look up the
    // task's own messages.
    LogScope log{"vx.test.mtu"};
    // Connections handed out by the factory, in order of creation; the size tells how often a task
    // asked for an ICMP fallback. Replacing the engine does not clear it.
    std::vector<std::shared_ptr<net::Connection>> fallbacks;
    /// The local MTU of the ICMP fallback's connections.
    int fallbackMtu = 1500;

    void SetUp() override { makeFallbacks(); }

    // Installs the factory on the current engine object only. A test that replaces the engine and
    // still expects a fallback has to call this again.
    void makeFallbacks() {
        engine->connectionFactory = [this](const net::ConnectionParameters& params) {
            // These expectations run when the task asks for its fallback. They pin that it keeps
            // the first connection's two addresses and does not have the source resolved anew.
            EXPECT_EQ(Layer4Protocol::ICMP, params.layer4);
            EXPECT_EQ(target, params.destination);
            EXPECT_EQ(source, params.sourceAddress);
            EXPECT_FALSE(params.resolveSource);
            auto connection = open(labConnection(Layer4Protocol::ICMP, ipv6), fallbackMtu);
            fallbacks.push_back(connection);
            return connection;
        };
    }

    // isOpen() is what start() checks; the raw sockets record (labConnection).
    std::shared_ptr<net::Connection> open(std::shared_ptr<net::Connection> connection, int localMtu) {
        // Only the tested family gets the MTU; the other one is -1, so a task reading the wrong
        // family's field would not find the expected size.
        connection->interface_.mtu4 = ipv6 ? -1 : localMtu;
        connection->interface_.mtu6 = ipv6 ? localMtu : -1;
        EXPECT_TRUE(connection->openRawSockets());
        return connection;
    }

    // Builds a TCP connection as if the handshake had used sequence number 1000 and the peer's
    // next byte were 5000. With established false, the probe goes out as a SYN with data, which
    // the EPERM test needs.
    std::shared_ptr<net::Connection> tcpConnection(int localMtu, bool established = true) {
        auto connection = open(labConnection(Layer4Protocol::TCP, ipv6), localMtu);
        auto& tcp = *connection->tcp();
        tcp.isn_ = tcp.seq_ = tcp.nextSeq_ = 1000;
        tcp.ack_ = 5000;
        connection->setEstablished(established);
        return connection;
    }

    // Step mode has to be allowed before the task is added, because runReady() starts it and sends
    // the first probe. Faults meant for that first send or capture must therefore be set on the
    // engine before this call.
    std::shared_ptr<PathMtuProbeTask> startTask(std::shared_ptr<net::Connection> connection, int maxMtu,
                                                bool stepMode = false) {
        auto task =
            std::make_shared<PathMtuProbeTask>(log4cxx::Logger::getLogger("vx.test.mtu"), connection, maxMtu, 1000);
        // Without this call a silent path ends incomplete after the time-outs, with no smaller
        // sizes tried.
        if (stepMode) {
            task->allowStepMode();
        }
        engine->addProbeTask(task);
        engine->runReady();
        return task;
    }

    const PathMtuProbeTask::Results& result(const std::shared_ptr<PathMtuProbeTask>& task) {
        return task->getMtuResults();
    }
    // Lists the sizes of the engine's sends, oldest first, over the tasks it has run. A test
    // running several tasks on one engine has to compare against an earlier count.
    std::vector<size_t> sentSizes() const {
        std::vector<size_t> sizes;
        for (const auto& send : engine->sends()) {
            sizes.push_back(send.packet->getSize());
        }
        return sizes;
    }
    // Needs at least one send, since back() on an empty list is undefined.
    pkt::PacketPtr lastProbe() const { return engine->sends().back().packet; }
    // Builds the router's "too big" message: Packet Too Big with code 0 for IPv6, Destination
    // Unreachable (3) with code 4, fragmentation needed, for IPv4. It quotes the newest probe, so
    // after a fallback it refers to the echo request and no longer to the TCP segment.
    pkt::PacketPtr mtuReport(const char* from, uint32_t mtu) const {
        return test::icmpQuoting(ipv6, from, ipv6 ? pkt::Icmpv6Layer::PACKET_TOO_BIG : 3, ipv6 ? 0 : 4, mtu,
                                 *lastProbe());
    }
    // The destination's duplicate acknowledgement of the probes' start.
    pkt::PacketPtr tcpAnswer(const std::shared_ptr<net::Connection>& connection) const {
        // The sequence number 5000 equals the connection's ack_. The acknowledgement is read from
        // isn_ at the time of the call, so it must be built after the start, which moves isn_ from
        // 1000 to 1001.
        return test::tcpReply(ipv6, pkt::TcpLayer::ACK, 5000, connection->tcp()->isn_);
    }
    // Copies identifier and sequence number from the last probe, which therefore has to be an ICMP
    // echo request; on a TCP connection that holds only once the fallback has sent.
    pkt::PacketPtr echoAnswer() const {
        const pkt::IcmpLayer* icmp = lastProbe()->getIcmpLayer();
        return test::echoReply(ipv6, target, icmp->getIdentifier(), icmp->getSequenceNumber());
    }
};

TEST_P(PathMtuTest, RouterReportThenDestinationAnswer) {
    auto connection = tcpConnection(1500);
    // Read before the start, because sending the first probe already advances it by one.
    const uint16_t ipId = connection->layer3_.ipId;
    auto task = startTask(connection, 9000);
    // Probes continue one byte past the handshake.
    EXPECT_EQ(1001u, connection->tcp()->isn_);
    // The smaller of the interface's 1500 and the maximum of 9000 is the first size.
    ASSERT_EQ(std::vector<size_t>{1500}, sentSizes());
    EXPECT_EQ(uint16_t(ipId + 1), connection->layer3_.ipId);
    EXPECT_EQ(milliseconds(1000), engine->sends()[0].timeout);
    EXPECT_TRUE(engine->sends()[0].capture);

    // deliver() tells whether the task took the packet as a reply to its probe. Here 1400 is below
    // 1500, so the search goes on at once with a probe of 1400 bytes.
    EXPECT_TRUE(engine->deliver(task, mtuReport(router, 1400)));
    EXPECT_EQ((std::vector<size_t>{1500, 1400}), sentSizes());
    EXPECT_TRUE(engine->deliver(task, tcpAnswer(connection)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    EXPECT_EQ(1400, result(task).pathMtu);
    // The source is listed as the first hop because its own interface set the starting size; the
    // router follows with the MTU it reported.
    EXPECT_EQ(std::string("Path MTU: 1400\n") + source + ": 1500\n" + router + ": 1400\n",
              task->getResults()->report());
    EXPECT_EQ("Path MTU: 1400", task->getResults()->summary());
}

// The interface would take 9000 bytes but the maximum is 1500, so 1500 is probed. The interface
// did not limit the search, and the report has no line for the source.
TEST_P(PathMtuTest, NoSeedingAboveTheMaximum) {
    auto connection = tcpConnection(9000);
    auto task = startTask(connection, 1500);
    ASSERT_EQ(std::vector<size_t>{1500}, sentSizes());
    EXPECT_TRUE(engine->deliver(task, tcpAnswer(connection)));
    EXPECT_EQ("Path MTU: 1500\n", task->getResults()->report());
}

TEST_P(PathMtuTest, ReportNotBelowTheSizeIsIgnored) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    // A report of 1500 for a probe of 1500 offers no smaller size to try. The probe has to stay in
    // flight, or the answer delivered below would find nothing to match.
    EXPECT_FALSE(engine->deliver(task, mtuReport(router, 1500)));
    EXPECT_FALSE(engine->isDone(task));
    EXPECT_EQ(1u, engine->inFlight(task).size());
    EXPECT_TRUE(engine->deliver(task, tcpAnswer(connection)));
    EXPECT_EQ(std::string("Path MTU: 1500\n") + source + ": 1500\n", task->getResults()->report());
}

// A report of 1280 sent by the target itself is taken as the path MTU straight away: no probe of
// 1280 follows, since the message already came from the far end.
TEST_P(PathMtuTest, ReportFromTheDestinationEndsTheSearch) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    EXPECT_TRUE(engine->deliver(task, mtuReport(target, 1280)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(1u, engine->sends().size());
    EXPECT_EQ(1280, result(task).pathMtu);
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
}

TEST_P(PathMtuTest, OtherRouterErrorsLeaveTheResultIncomplete) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    // Time Exceeded, which is type 3 in IPv6 and 11 in IPv4, stops the search without giving a
    // size. The status is still SUCCESS; only the path MTU of -1 shows that nothing was found.
    EXPECT_TRUE(engine->deliver(task, test::icmpQuoting(ipv6, router, ipv6 ? 3 : 11, 0, 0, *lastProbe())));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(-1, result(task).pathMtu);
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    // Position 0 means that the report begins with this line; what follows it is left open.
    EXPECT_EQ(0u, task->getResults()->report().find("Path MTU: incomplete\n"));
}

// A report below the family's smallest MTU (0 from old routers) is no MTU:
// ignored like a report not below the size, never a hop; the smallest MTU
// itself is one.
TEST_P(PathMtuTest, ReportsBelowTheSmallestMtuAreIgnored) {
    const int minimum = ipv6 ? PathMtuProbeTask::MIN_MTU_IPV6 : PathMtuProbeTask::MIN_MTU_IPV4;
    // The last value is the edge: one byte below the minimum is still ignored, while the minimum
    // itself is accepted after the loop.
    for (const int reported : {0, 1, minimum - 1}) {
        SCOPED_TRACE(reported);
        auto connection = tcpConnection(1500);
        auto task = startTask(connection, 9000);
        EXPECT_FALSE(engine->deliver(task, mtuReport(router, reported)));
        EXPECT_FALSE(engine->isDone(task));
        EXPECT_EQ(1u, engine->inFlight(task).size());
        EXPECT_TRUE(engine->deliver(task, tcpAnswer(connection)));
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(std::string("Path MTU: 1500\n") + source + ": 1500\n", task->getResults()->report());
    }
    auto connection = tcpConnection(1500);
    // The engine still holds the sends of the loop's three tasks, so the count is taken here. The
    // task adds two: the first probe of 1500 and the one at the minimum.
    const size_t sent = engine->sends().size();
    auto task = startTask(connection, 9000);
    EXPECT_TRUE(engine->deliver(task, mtuReport(router, static_cast<uint32_t>(minimum))));
    ASSERT_EQ(sent + 2, engine->sends().size());
    EXPECT_EQ(static_cast<size_t>(minimum), lastProbe()->getSize());
}

// An ignored report must not cancel the probe's time-out. The first 1000 ms end the TCP probe and
// bring the ICMP fallback, the second end the echo request, and neither report appears as a hop.
TEST_P(PathMtuTest, IgnoredReportsLeaveTheTimeOutToFallBack) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    EXPECT_FALSE(engine->deliver(task, mtuReport(router, 0)));
    engine->advance(milliseconds(1000));
    ASSERT_EQ(1u, fallbacks.size());
    EXPECT_FALSE(engine->deliver(task, mtuReport(router, 50)));
    engine->advance(milliseconds(1000));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(std::string("Path MTU: incomplete\n") + source + ": 1500\n", task->getResults()->report());
}

TEST_P(PathMtuTest, SilentTcpFallsBackToIcmpThenEndsIncomplete) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    // Read after the start, so the first probe is already counted. The fallback carries the number
    // on and ends one higher after its own first probe.
    const uint16_t ipId = connection->layer3_.ipId;
    engine->advance(milliseconds(1000));
    ASSERT_EQ(1u, fallbacks.size());
    EXPECT_TRUE(log.log->contains("Falling back to ICMP mode after sending 1 packets."));
    EXPECT_EQ(fallbacks[0], task->getConnection());
    // The first connection's capture went back: the task holds the fallback's only.
    EXPECT_EQ(1u, engine->captureHandles(task).size());
    EXPECT_TRUE(result(task).icmpFallback);
    EXPECT_EQ(uint16_t(ipId + 1), fallbacks[0]->layer3_.ipId);
    // The fallback repeats the size that stayed unanswered, 1500, and does not try a smaller one.
    ASSERT_EQ((std::vector<size_t>{1500, 1500}), sentSizes());
    EXPECT_NE(nullptr, lastProbe()->getIcmpLayer());

    engine->advance(milliseconds(1000));
    ASSERT_TRUE(engine->isDone(task));
    // The fallback connection serves only during the search; at the end the task holds the
    // connection it was given.
    EXPECT_EQ(connection, task->getConnection());
    EXPECT_EQ(-1, result(task).pathMtu);
    EXPECT_EQ(std::string("Path MTU: incomplete\n") + source + ": 1500\n", task->getResults()->report());
}

// After the fallback the search works as before: the report quoting the echo request lowers the
// size to 1400, and the echo reply confirms it.
TEST_P(PathMtuTest, IcmpFallbackAnsweredAfterAReport) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    engine->advance(milliseconds(1000));
    ASSERT_EQ(1u, fallbacks.size());
    EXPECT_TRUE(engine->deliver(task, mtuReport(router, 1400)));
    EXPECT_TRUE(engine->deliver(task, echoAnswer()));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(1400, result(task).pathMtu);
    EXPECT_EQ(connection, task->getConnection());
}

// An ICMP connection has nothing to fall back to, so its first time-out leads directly to step
// mode. Each further time-out takes off 100 bytes, from 1500 down to 500.
TEST_P(PathMtuTest, StepModeOnASilentPath) {
    auto connection = open(labConnection(Layer4Protocol::ICMP, ipv6), 1500);
    auto task = startTask(connection, 9000, true);
    // Eleven sizes need eleven time-outs, the last of which ends the task; the bound keeps a task
    // that never ends from looping forever.
    for (int i = 0; i < 11 && !engine->isDone(task); ++i) {
        engine->advance(milliseconds(1000));
    }
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_TRUE(fallbacks.empty());
    EXPECT_EQ((std::vector<size_t>{1500, 1400, 1300, 1200, 1100, 1000, 900, 800, 700, 600, 500}), sentSizes());
    EXPECT_EQ(std::string("Path MTU: incomplete\n") + source + ": 1500\n", task->getResults()->report());
}

// With TCP, step mode comes only after the ICMP fallback has been silent too, and it runs on the
// original connection. An answer there proves just that 1300 bytes passed, so the path MTU stays
// -1 and the size is given apart.
TEST_P(PathMtuTest, StepModeAnsweredAt1300) {
    auto connection = tcpConnection(1500, false);
    connection->setEstablished(true);
    auto task = startTask(connection, 9000, true);
    engine->advance(milliseconds(1000)); // fallback to ICMP
    engine->advance(milliseconds(1000)); // step mode on the TCP connection: 1400
    EXPECT_EQ(connection, task->getConnection());
    // Step mode keeps the sequence start it had.
    EXPECT_EQ(1001u, connection->tcp()->isn_);
    engine->advance(milliseconds(1000)); // 1300
    ASSERT_EQ((std::vector<size_t>{1500, 1500, 1400, 1300}), sentSizes());
    EXPECT_TRUE(engine->deliver(task, tcpAnswer(connection)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(std::string("Path MTU: incomplete (step mode: 1300)\n") + source + ": 1500\n",
              task->getResults()->report());
    EXPECT_EQ("Path MTU: -1 (step mode: 1300)", task->getResults()->summary());
}

// The step probe of 1400 is refused with a report of 1280, so the answer that follows counts for
// 1280. Reporting 1400 would name a size the router had just turned down.
TEST_P(PathMtuTest, StepModeNeverReportsARefusedSize) {
    auto connection = open(labConnection(Layer4Protocol::ICMP, ipv6), 1500);
    auto task = startTask(connection, 9000, true);
    engine->advance(milliseconds(1000)); // step mode: 1400
    EXPECT_TRUE(engine->deliver(task, mtuReport(router, 1280)));
    EXPECT_TRUE(engine->deliver(task, echoAnswer()));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(std::string("Path MTU: incomplete (step mode: 1280)\n") + source + ": 1500\n" + router + ": 1280\n",
              task->getResults()->report());
}

// Send errors that end the task at once, without a fallback and without a path MTU.
TEST_P(PathMtuTest, SendErrors) {
    const struct {
        int error;
        ProbeTaskResult::Status status;
        // Text to look for in the log; nullptr means that the log is not checked for that case.
        // The numbers 90 and 105 are the Linux values of EMSGSIZE and ENOBUFS.
        const char* warning;
    } cases[] = {
        {EHOSTUNREACH, ProbeTaskResult::INTERNAL_ERROR, nullptr},
        {EMSGSIZE, ProbeTaskResult::INTERNAL_ERROR, "Failed sending packet system:90"},
        {ENOBUFS, ProbeTaskResult::INTERNAL_ERROR, "Error while sending packet: system:105"},
    };
    for (const auto& c : cases) {
        auto connection = tcpConnection(1500);
        // Has to come before startTask(), which sends the first probe before it returns.
        engine->failNextSends(c.error);
        auto task = startTask(connection, 9000);
        ASSERT_TRUE(engine->isDone(task)) << c.error;
        EXPECT_EQ(c.status, result(task).getStatus());
        EXPECT_EQ(-1, result(task).pathMtu);
        if (c.warning) {
            EXPECT_TRUE(log.log->contains(c.warning)) << log.log->all();
        }
    }
}

// The engine reports a send that took long as ETIMEDOUT, with the probe in
// flight: its answer still counts.
TEST_P(PathMtuTest, SlowSendWaitsForTheAnswer) {
    auto connection = tcpConnection(1500);
    engine->failNextSends(ETIMEDOUT);
    auto task = startTask(connection, 9000);
    // Unlike the errors above, ETIMEDOUT leaves the task running, and the usual exchange of report
    // and answer then leads to 1400.
    EXPECT_FALSE(engine->isDone(task));
    EXPECT_TRUE(engine->deliver(task, mtuReport(router, 1400)));
    EXPECT_TRUE(engine->deliver(task, tcpAnswer(connection)));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    EXPECT_EQ(1400, result(task).pathMtu);
}

// EPERM on the SYN with data leads to the fallback at once, without waiting for a time-out. The
// second half repeats this with a factory that throws.
TEST_P(PathMtuTest, EpermOnASynFallsBackAndAFailedFallbackEndsTheTask) {
    auto connection = tcpConnection(1500, false);
    engine->failNextSends(EPERM);
    auto task = startTask(connection, 9000);
    EXPECT_TRUE(log.log->contains("Operation not permitted while sending TCP SYN + data"));
    EXPECT_EQ(1u, fallbacks.size());
    EXPECT_FALSE(engine->isDone(task));

    // Replaced only now, after the first task has its fallback, so that only the second task meets
    // the failure.
    engine->connectionFactory = [](const net::ConnectionParameters&) -> std::shared_ptr<net::Connection> {
        throw net::RouteException("No route to host");
    };
    auto second = tcpConnection(1500, false);
    engine->failNextSends(EPERM);
    auto failing = startTask(second, 9000);
    ASSERT_TRUE(engine->isDone(failing));
    // The failed send is what ended the search here, so the status is an error; when a time-out
    // asked for the fallback, the same routing failure leaves SUCCESS.
    EXPECT_EQ(ProbeTaskResult::INTERNAL_ERROR, result(failing).getStatus());
    EXPECT_EQ(-1, result(failing).pathMtu);
    // A fallback that could not be made must not cost the task its own connection.
    EXPECT_EQ(second, failing->getConnection());
}

// The TCP probe was sent properly and merely stayed unanswered, so failing to make the fallback is
// logged and the task ends with SUCCESS and no path MTU.
TEST_P(PathMtuTest, UnresolvableFallbackAfterTimeOut) {
    engine->connectionFactory = [](const net::ConnectionParameters&) -> std::shared_ptr<net::Connection> {
        throw net::RouteException("No route to host");
    };
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    engine->advance(milliseconds(1000));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_TRUE(log.log->contains("Failed to fall back to ICMP mode due to resolution problem: No route to host"));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
    EXPECT_EQ(-1, result(task).pathMtu);
}

TEST_P(PathMtuTest, CaptureFailureOnALaterSendEndsTheTask) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    // The ICMP fallback's first probe needs a capture with a new filter.
    engine->failNextCapture("capture device vanished");
    // The start had its capture; the time-out now creates the fallback, whose capture fails. The
    // fallback connection thus exists, but the task gives it up and returns to the first one.
    engine->advance(milliseconds(1000));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(1u, fallbacks.size());
    EXPECT_EQ(ProbeTaskResult::INTERNAL_ERROR, result(task).getStatus());
    EXPECT_NE(std::string::npos, result(task).getMessage().find("capture device vanished"));
    EXPECT_EQ(-1, result(task).pathMtu);
    EXPECT_EQ(connection, task->getConnection());
}

TEST_P(PathMtuTest, LocalTargetSendsNothing) {
    auto connection = tcpConnection(1500);
    // Makes source and target the same address, for which there is no path to probe. The task ends
    // during the start, and even the interface's 1500 is not reported as a hop.
    connection->layer3_.destinationAddress = connection->layer3_.sourceAddress;
    auto task = startTask(connection, 9000);
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_TRUE(engine->sends().empty());
    EXPECT_EQ("Path MTU: incomplete\n", task->getResults()->report());
}

TEST_P(PathMtuTest, AbortNeverReportsTheSeededSize) {
    auto connection = tcpConnection(1500);
    // Set before the start, so the very first capture fails. The size of 1500 was already chosen
    // by then but never tested, so the report must say incomplete.
    engine->failNextCapture("no such device");
    auto task = startTask(connection, 9000);
    ASSERT_TRUE(engine->isDone(task));
    // A capture failing at the start gives the bare message as status text, whereas one failing
    // later in the search gives INTERNAL_ERROR.
    EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, result(task).getStatus());
    EXPECT_EQ("no such device", result(task).statusText());
    EXPECT_EQ(0u, task->getResults()->report().find("Path MTU: incomplete\n"));
}

TEST_P(PathMtuTest, RedirectIsIgnored) {
    auto connection = tcpConnection(1500);
    auto task = startTask(connection, 9000);
    // Redirect is type 137 in IPv6 and 5 in IPv4. It concerns the choice of route and says nothing
    // about the probe's fate, so the probe stays in flight.
    EXPECT_FALSE(engine->deliver(task, test::icmpQuoting(ipv6, router, ipv6 ? 137 : 5, 1, 0, *lastProbe())));
    EXPECT_FALSE(engine->isDone(task));
    EXPECT_EQ(1u, engine->inFlight(task).size());
}

// A target whose SYN-ACK comes again while a probe is out (the handshake's
// last ACK was lost, or its accept queue was full) has not answered the
// probe, though its acknowledgement is the connection's start: the probe
// runs into its time-out, and a path silent beyond the last report ends
// incomplete, not with the size that never passed.
TEST_P(PathMtuTest, SynAckSentAgainIsNoAnswer) {
    auto connection = tcpConnection(1500);
    connection->takePeerWindow(65160, 7);
    auto task = startTask(connection, 9000);
    EXPECT_TRUE(engine->deliver(task, mtuReport(router, 1400)));
    ASSERT_EQ((std::vector<size_t>{1500, 1400}), sentSizes());
    // Read after the start, so it is 1001, the same acknowledgement that tcpAnswer() carries. The
    // repeated SYN-ACK differs by its SYN flag and by sequence number 4999, one before the 5000 of
    // a real answer.
    const uint32_t start = connection->tcp()->isn_;
    for (int again = 0; again < 2; ++again) {
        EXPECT_FALSE(engine->deliver(task, test::tcpReply(ipv6, pkt::TcpLayer::SYN | pkt::TcpLayer::ACK, 4999, start)));
    }
    EXPECT_FALSE(engine->isDone(task));
    EXPECT_EQ(1u, engine->inFlight(task).size());
    // This ends the TCP probe of 1400 bytes and brings the fallback; the next advance ends the
    // echo request. The hop of 1400 stays in the report although that size was never confirmed.
    engine->advance(milliseconds(1000));
    ASSERT_EQ(1u, fallbacks.size());
    engine->advance(milliseconds(1000));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(std::string("Path MTU: incomplete\n") + source + ": 1500\n" + router + ": 1400\n",
              task->getResults()->report());
}

// The destination's answer to the probe of 1400 bytes is as large and comes
// back in fragments: the capture takes the first, which ends the search at
// 1400, for echo replies, RTP echoes (of an echoer that sends the whole
// datagram back) and SIP answers alike. A later fragment answers nothing.
TEST_P(PathMtuTest, AnswerInFragmentsEndsTheSearch) {
    // Adds the probe's payload to the echo reply, since the reply has to be as large as the probe
    // for splitting it to make sense.
    const auto echoOf = [this](const pkt::PacketPtr& probe) {
        const pkt::IcmpLayer* icmp = probe->getIcmpLayer();
        pkt::Packet reply = *test::echoReply(ipv6, target, icmp->getIdentifier(), icmp->getSequenceNumber());
        reply.push(pkt::RawLayer(test::payloadOf(*probe)));
        reply.craft();
        return std::make_shared<pkt::Packet>(reply);
    };
    const auto rtpEchoOf = [this](const pkt::PacketPtr& probe) {
        const std::vector<uint8_t> request = test::payloadOf(*probe);
        std::vector<uint8_t> echo = test::RtpReflector::echo(request.data(), request.size(), 1, 2, 0x1234, 0);
        // Brings the echo to the length of the request, so that this datagram too is as large as
        // the probe.
        echo.resize(request.size());
        return test::udpAnswer(ipv6, probe, echo, 0x1234);
    };
    const auto sipAnswerOf = [this](const pkt::PacketPtr& probe) {
        return test::largeSipAnswer(ipv6, probe, 200, 1800);
    };
    const struct {
        const char* name;
        std::function<std::shared_ptr<net::Connection>()> make;
        std::function<pkt::PacketPtr(const pkt::PacketPtr&)> answer;
    } cases[] = {
        {"echo", [this] { return open(labConnection(Layer4Protocol::ICMP, ipv6), 1500); }, echoOf},
        {"RTP",
         [this] {
             auto c = labConnection(Layer4Protocol::UDP, ipv6);
             c->setUdp(40000, 5004);
             c->setRtp(0);
             return open(c, 1500);
         },
         rtpEchoOf},
        {"SIP",
         [this] {
             auto c = labConnection(Layer4Protocol::UDP, ipv6);
             const std::string host = ipv6 ? "[" + std::string(target) + "]" : target;
             c->setSip(source, 40000, true, "sip:vx-agent@" + host, "sip:vx-agent@" + host, 0);
             return open(c, 1500);
         },
         sipAnswerOf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case, so that its sends and captures start empty. No fallback factory
        // is installed on it, as none of these cases may fall back.
        engine = FakeEngine::create();
        auto task = startTask(c.make(), 9000);
        EXPECT_TRUE(engine->deliver(task, mtuReport(router, 1400)));
        ASSERT_EQ(1400u, lastProbe()->getSize());
        const pkt::PacketPtr answer = c.answer(lastProbe());
        // The answer has to reach beyond the cut at 1232, or the later fragment would be empty.
        ASSERT_GT(answer->getSize(), 1280u);
        // 1232 is a multiple of 8, as fragment offsets require, and with the 40-byte IPv6 header
        // and the 8-byte fragment header it makes a packet of 1280 bytes.
        const pkt::PacketPtr first = test::fragmentOf(*answer, 0, 1232);
        const pkt::PacketPtr later = test::fragmentOf(*answer, 1232, 2000);
        // The filter is checked by itself: a filter that let only whole packets pass would keep
        // the first fragment from the task on a real capture.
        EXPECT_TRUE(test::filterPasses(task->getCaptureFilter(), *first));
        // Delivered before the first fragment, because that one ends the task and there would be
        // no probe left to ignore it for.
        EXPECT_FALSE(engine->deliver(task, later));
        EXPECT_TRUE(engine->deliver(task, first));
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_FALSE(result(task).icmpFallback);
        EXPECT_EQ(std::string("Path MTU: 1400\n") + source + ": 1500\n" + router + ": 1400\n",
                  task->getResults()->report());
    }
}

// A maximum above the largest probe a connection can build (its payload is
// cut at 9216 bytes) and an interface that takes more (loopback's 65536):
// the search starts at the size of that probe and goes on from there, so
// that an answer shows no more than the probe carried. An interface larger
// than the probe limits nothing and is no hop.
TEST_P(PathMtuTest, NothingAboveTheLargestProbe) {
    // 9216 bytes of payload plus the headers: 20 + 8 for IPv4 and ICMP gives 9244, 40 + 8 for IPv6
    // gives 9264. TCP has a 20-byte header in place of the 8, hence 9256 and 9276 below.
    const size_t icmpLargest = ipv6 ? 9264 : 9244;
    const size_t tcpLargest = ipv6 ? 9276 : 9256;
    const auto icmp = [this] { return open(labConnection(Layer4Protocol::ICMP, ipv6), 65536); };
    const auto tcp = [this] { return tcpConnection(65536); };
    const auto rtp = [this] {
        auto c = labConnection(Layer4Protocol::UDP, ipv6);
        c->setUdp(40000, 5004);
        c->setRtp(9);
        return open(c, 65536);
    };
    // Port unreachable from the target itself, code 4 of type 1 in IPv6 and code 3 of type 3 in
    // IPv4. It shows that the probe arrived, so it counts as an answer.
    const auto portUnreachable = [this] {
        return test::icmpQuoting(ipv6, target, ipv6 ? 1 : 3, ipv6 ? 4 : 3, 0, *lastProbe());
    };
    using Step = std::function<void(const std::shared_ptr<PathMtuProbeTask>&)>;
    const struct {
        const char* name;
        std::function<std::shared_ptr<net::Connection>()> make;
        int maxMtu;
        bool stepMode;
        Step run;
        std::vector<size_t> sizes; // empty: the first probe alone
        std::string report;        // "%": the one probe's size; "@": the router
    } cases[] = {
        {"echo answered",
         icmp,
         65535,
         false,
         [&](auto& task) { EXPECT_TRUE(engine->deliver(task, echoAnswer())); },
         {icmpLargest},
         "Path MTU: %\n"},
        // Without the cut, the interface's 65536 would have been the first
        // size and hop.
        {"echo answered, maximum above the interface",
         icmp,
         70000,
         false,
         [&](auto& task) { EXPECT_TRUE(engine->deliver(task, echoAnswer())); },
         {icmpLargest},
         "Path MTU: %\n"},
        {"TCP answered",
         tcp,
         65535,
         false,
         [&](auto& task) { EXPECT_TRUE(engine->deliver(task, tcpAnswer(task->getConnection()))); },
         {tcpLargest},
         "Path MTU: %\n"},
        {"RTP answered by the closed port",
         rtp,
         65535,
         false,
         [&](auto& task) { EXPECT_TRUE(engine->deliver(task, portUnreachable())); },
         {},
         "Path MTU: %\n"},
        // A report above the probe is no limit to it; one below is.
        {"report above the probe",
         icmp,
         65535,
         false,
         [&](auto& task) {
             // 9300 lies above the largest echo request of either family, 9244 or 9264, yet below
             // the interface and the maximum, so only a comparison with the real probe size
             // rejects it.
             EXPECT_FALSE(engine->deliver(task, mtuReport(router, 9300)));
             EXPECT_TRUE(engine->deliver(task, echoAnswer()));
         },
         {icmpLargest},
         "Path MTU: %\n"},
        {"report below the probe",
         icmp,
         65535,
         false,
         [&](auto& task) {
             EXPECT_TRUE(engine->deliver(task, mtuReport(router, 9000)));
             EXPECT_TRUE(engine->deliver(task, echoAnswer()));
         },
         {icmpLargest, 9000},
         "Path MTU: 9000\n@: 9000\n"},
        // The fallback's echo requests are smaller than the TCP segments.
        {"TCP silent, echo answered",
         tcp,
         65535,
         false,
         [&](auto& task) {
             // The time-out has to come first: only then is the last probe an echo request that
             // echoAnswer() can read.
             engine->advance(milliseconds(1000));
             EXPECT_TRUE(engine->deliver(task, echoAnswer()));
         },
         {tcpLargest, icmpLargest},
         "Path MTU: " + std::to_string(icmpLargest) + "\n"},
        {"silent, step mode answered",
         icmp,
         65535,
         true,
         [&](auto& task) {
             // Step mode counts down from the size really sent, not from the maximum: 9244 becomes
             // 9144 for IPv4.
             engine->advance(milliseconds(1000));
             EXPECT_TRUE(engine->deliver(task, echoAnswer()));
         },
         {icmpLargest, icmpLargest - 100},
         "Path MTU: incomplete (step mode: " + std::to_string(icmpLargest - 100) + ")\n"},
        {"silent, no step mode",
         icmp,
         65535,
         false,
         [&](auto&) { engine->advance(milliseconds(1000)); },
         {icmpLargest},
         "Path MTU: incomplete\n"},
    };
    // Gives the fallback the same large interface, so that its echo request can reach icmpLargest
    // as the silent TCP case expects.
    fallbackMtu = 65536;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        // The factory belonged to the engine just replaced, and the silent TCP case needs one.
        makeFallbacks();
        auto task = startTask(c.make(), c.maxMtu, c.stepMode);
        ASSERT_EQ(1u, engine->sends().size());
        const size_t first = lastProbe()->getSize();
        // More than the payload limit alone, so the first probe carries its headers on top of a
        // full payload.
        ASSERT_GT(first, net::MAX_PAYLOAD_SIZE);
        c.run(task);
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(ProbeTaskResult::SUCCESS, result(task).getStatus());
        // The RTP case gives no sizes and is measured against its own first probe; this still
        // proves that no second probe went out.
        EXPECT_EQ(c.sizes.empty() ? std::vector<size_t>{first} : c.sizes, sentSizes());
        std::string report;
        for (const char letter : c.report) {
            // Fills in the first probe's size and the family's router address, which are not fixed
            // when the table is written.
            report += letter == '%'   ? std::to_string(first)
                      : letter == '@' ? std::string(router)
                                      : std::string(1, letter);
        }
        EXPECT_EQ(report, task->getResults()->report());
        const int pathMtu = result(task).pathMtu;
        // Either no path MTU was found, or it is at most what the first probe carried. The sign is
        // tested before the cast, which would turn a negative value into a huge one.
        EXPECT_TRUE(pathMtu == -1 || (pathMtu > 0 && static_cast<size_t>(pathMtu) <= first)) << pathMtu;
    }
}

// Runs each test once with ipv6 false and once with true, and names the runs after the family so
// that a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Families, PathMtuTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

} // namespace
} // namespace vx::ravlet
