// The one-way TCP server on the real engine, in process in the lab's target,
// registered through the engine's server-task registry; its peers are the
// test-only pinger and throughput client in the lab's client, and the
// project's own connection task on a one-way connection.

#include "OnewayMergedServerResults.h"
#include "OnewayTcpServerProbeTask.h"

#include "ConnectionTask.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/ConnectionOnewayTcp.h"
#include "net/OnewayTcpHeader.h"
#include "net/PacketAccess.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/OnewayPinger.h"
#include "support/OnewayServerInLab.h"
#include "support/OnewayThroughputClient.h"
#include "support/PacketSniffer.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vx::ravlet {
namespace {

using prober::ProbeTaskExecutor;
using prober::ProbeTaskResult;
using Params = test::OnewayServerInLab::Params;
using Results = std::vector<std::shared_ptr<OnewayMergedServerResults>>;

constexpr uint16_t PORT = 5001;
constexpr AgentId AGENT = 9;
// Above 32 bits: its headers are version 2.
constexpr AgentId BIG_AGENT = 4294967296LL + 9;
// Registered for both server types: its ping results wait for its throughput.
constexpr TaskId BOTH = 7;
// Registered for pings only: its ping results come out at once.
constexpr TaskId PING_ONLY = 6;
// Registered for nothing.
constexpr TaskId STRANGER = 8;

Params params(int32_t type, TaskId taskId, bool ipv6, AgentId agentId = AGENT) {
    return test::OnewayServerInLab::registration(type, taskId, agentId, PORT, ipv6);
}

const std::vector<Params> registrations(bool ipv6) {
    return {params(ONEWAY_PING, BOTH, ipv6), params(ONEWAY_THROUGHPUT, BOTH, ipv6),
            params(ONEWAY_PING, PING_ONLY, ipv6), params(ONEWAY_PING, BOTH, ipv6, BIG_AGENT),
            params(ONEWAY_THROUGHPUT, BOTH, ipv6, BIG_AGENT)};
}

// Each test starts its server engines itself, one family at a time or both.
class OnewayServerLab : public test::OnewayServerInLab {
protected:
    // A server engine in the target with the registrations, listening.
    std::shared_ptr<ProbeTaskExecutor> startServer(bool ipv6) {
        const auto executor = startEngine("vx.test.onewayServer", registrations(ipv6));
        EXPECT_TRUE(test::eventually([&] { return listening(); }, std::chrono::seconds(20)));
        return executor;
    }

    void stopServer(const std::shared_ptr<ProbeTaskExecutor>& executor, bool ipv6) {
        for (const auto& p : registrations(ipv6)) {
            executor->removeServerProbeTask(p, boost::posix_time::seconds(0));
        }
        executor->stop();
    }

    // A server engine in the target with the registrations of both families on the one port, both listening.
    std::shared_ptr<ProbeTaskExecutor> startDualServer() {
        const auto executor = startServer(false);
        // In the target: the registration opens the server's sockets.
        lab().runIn(lab().target(), [executor] {
            const auto logger = log4cxx::Logger::getLogger("vx.test.onewayServer");
            for (const auto& p : registrations(true)) {
                executor->addServerProbeTask(p, logger);
            }
        });
        EXPECT_TRUE(test::eventually(
            [&] {
                const std::string sockets = lab().run(lab().target(), "ss -ltnH").output;
                return sockets.find("0.0.0.0:" + std::to_string(PORT) + " ") != std::string::npos &&
                       sockets.find("[::]:" + std::to_string(PORT) + " ") != std::string::npos;
            },
            std::chrono::seconds(20)));
        return executor;
    }

    bool listening() const { return OnewayServerInLab::listening(PORT); }

    std::string clientAddress(bool ipv6) const {
        return (ipv6 ? lab().client().ipv6() : lab().client().ipv4()).to_string();
    }
    std::string serverAddress(bool ipv6) const {
        return (ipv6 ? lab().target().ipv6() : lab().target().ipv4()).to_string();
    }

    test::OnewayPinger::Options pinger(bool ipv6, TaskId taskId, int32_t round) const {
        test::OnewayPinger::Options options;
        options.source = clientAddress(ipv6);
        options.destination = serverAddress(ipv6);
        options.destinationPort = PORT;
        options.v2 = ipv6; // both header versions, one per family
        options.taskId = taskId;
        options.agentId = AGENT;
        options.round = round;
        options.dscp = 10;
        return options;
    }

    int sendPings(const test::OnewayPinger::Options& options) const {
        return lab().runIn(lab().client(), [options] { return test::OnewayPinger(options).sendPings(); });
    }

    // Results of the task until `count` came, or the time is up.
    static Results waitForResults(const std::shared_ptr<ProbeTaskExecutor>& executor, TaskId taskId, bool ipv6,
                                  size_t count, std::chrono::seconds limit = std::chrono::seconds(40)) {
        Results results;
        test::eventually(
            [&] {
                for (const auto& r : executor->getServerProbeTaskResults(params(ONEWAY_PING, taskId, ipv6))) {
                    results.push_back(std::dynamic_pointer_cast<OnewayMergedServerResults>(r));
                }
                return results.size() >= count;
            },
            limit, std::chrono::milliseconds(50));
        return results;
    }

    struct Stream {
        uint64_t written = 0;
        bool closedByServer = false;
    };
    Stream throughput(bool ipv6, TaskId taskId, int32_t round, uint8_t announce, std::chrono::milliseconds writeFor,
                      std::chrono::milliseconds closeWithin) const {
        test::OnewayThroughputClient::Options options;
        options.server = serverAddress(ipv6);
        options.port = PORT;
        options.v2 = !ipv6;
        options.taskId = taskId;
        options.agentId = AGENT;
        options.round = round;
        options.durationSeconds = announce;
        options.writeFor = writeFor;
        return lab().runIn(lab().client(), [options, closeWithin] {
            test::OnewayThroughputClient client(options);
            Stream stream;
            stream.written = client.run();
            stream.closedByServer = client.waitForClose(closeWithin);
            return stream;
        });
    }
};

// What the project's own client saw of one clock-offset exchange.
struct ClientOutcome {
    ProbeTaskResult::Status status = ProbeTaskResult::UNDEFINED;
    std::string text;
    bool established = false;
    boost::posix_time::time_duration clockOffset = boost::posix_time::not_a_date_time;
    uint32_t rttMs = 0;      ///< the fastest exchange's round trip, whole milliseconds
    uint16_t sourcePort = 0; ///< of its connection: its requests', its replies' destination
};

// The connection task on a one-way connection proves it with its ping
// sub-task in one-way mode: clock-offset requests that the server answers.
TEST_F(OnewayServerLab, TheConnectionTaskOnAOnewayConnectionIsAnsweredWithClockOffsetReplies) {
    using net::packet::Packet;
    using net::packet::RawLayer;
    using net::packet::TcpLayer;
    using Type = net::ConnectionOnewayTcp::message_type_v2_t;
    for (const bool ipv6 : {false, true}) {
        const auto executor = startServer(ipv6);
        for (const bool v2 : {false, true}) {
            SCOPED_TRACE(std::string(ipv6 ? "IPv6" : "IPv4") + (v2 ? ", version 2" : ", version 1"));
            // The client's own view: the requests it sends, the replies it gets
            // (queued in the sniffers while the task runs).
            auto leaving = lab().runIn(lab().client(), [] {
                return std::make_unique<test::PacketSniffer>(test::PacketSniffer::Direction::LEAVING);
            });
            auto arriving = lab().runIn(lab().client(), [] { return std::make_unique<test::PacketSniffer>(); });

            const std::string target = serverAddress(ipv6);
            const AgentId agent = v2 ? BIG_AGENT : AGENT;
            const int32_t round = v2 ? 501 : 500;
            const ClientOutcome out = lab().runIn(lab().client(), [target, agent, round] {
                ProbeTaskExecutor::setStandaloneMode(true);
                const auto logger = log4cxx::Logger::getLogger("vx.test.onewayClient");
                auto engine = std::make_shared<ProbeTaskExecutor>(logger, 1, 1, false);
                engine->start();
                net::ConnectionParameters p(target, PORT, "", nullptr);
                p.setLayer5Protocol(net::Layer5Protocol::ONEWAY_TCP);
                p.setIds(agent, BOTH, round);
                auto connection = engine->createConnection(p);
                // A time-out long enough for a busy machine.
                auto task = std::make_shared<ConnectionTask>(logger, connection, boost::posix_time::seconds(10));
                task->setPingParameters(5, 3);
                engine->addProbeTask(task);
                engine->waitForProbeTask(task);
                ClientOutcome o;
                o.status = task->getResults()->getStatus();
                o.text = task->getResults()->statusText();
                o.established = connection->isEstablished();
                if (const auto* oneway = connection->onewayGenerator()) {
                    o.clockOffset = oneway->clockOffset_;
                }
                o.rttMs = connection->rttMs_;
                o.sourcePort = connection->getSourcePort();
                engine->stop();
                return o;
            });
            EXPECT_EQ(out.status, ProbeTaskResult::SUCCESS) << out.text;
            EXPECT_TRUE(out.established);
            ASSERT_FALSE(out.clockOffset.is_special());
            // The namespaces share one clock, so the estimate is off only by
            // half the difference of the two ways' transit, of the fastest
            // exchange: never more than half its round trip (plus the
            // millisecond its whole-millisecond figure drops). Within 2 ms
            // whenever one exchange got through promptly; a busy machine that
            // delayed every exchange widens the bound only as far as the
            // method itself can promise.
            const double bound = std::max(2.0, (out.rttMs + 1) / 2.0);
            EXPECT_LE(std::abs(out.clockOffset.total_microseconds() / 1000.0), bound) << out.rttMs << " ms round trip";

            // This connection's exchange only: a loaded machine's server may
            // still answer an earlier connection's requests meanwhile.
            const uint16_t clientPort = out.sourcePort;
            const auto isOneway = [clientPort](const Packet& packet, bool toServer) {
                const auto* tcp = packet.getLayer<TcpLayer>();
                return tcp != nullptr && (toServer ? tcp->getDestinationPort() : tcp->getSourcePort()) == PORT &&
                       (toServer ? tcp->getSourcePort() : tcp->getDestinationPort()) == clientPort &&
                       packet.getLayer<RawLayer>() != nullptr;
            };
            const auto requests = leaving->collect([&](const Packet& packet) { return isOneway(packet, true); }, 500);
            const auto replies = arriving->collect([&](const Packet& packet) { return isOneway(packet, false); }, 500);
            const size_t headerSize = net::OnewayTcpHeader::headerSize(v2);
            ASSERT_GE(replies.size(), 3u) << requests.size() << " requests";
            ASSERT_LE(replies.size(), requests.size());
            std::set<uint8_t> answered;
            for (const auto& reply : replies) {
                const auto* tcp = reply.packet->getLayer<TcpLayer>();
                const auto* data = reply.packet->getLayer<RawLayer>();
                ASSERT_EQ(data->getSize(), headerSize);
                EXPECT_EQ(data->getPayload()[0] == net::OnewayTcpHeader::V2_MARKER, v2);
                const net::OnewayTcpHeader header(data->getPayload().data(), data->getSize());
                EXPECT_EQ(header.getType(), Type::CLOCK_OFFSET_REPLY);
                EXPECT_EQ(header.getAgentId(), 0);
                EXPECT_EQ(header.getTaskId(), 0);
                EXPECT_GT(header.getTs1(), 0);
                EXPECT_GE(header.getTs2(), header.getTs1());
                // Sent with TTL 64, one router on the way.
                EXPECT_EQ(net::getIpTtl(reply.packet->getIpLayer()), 63);
                EXPECT_TRUE(tcp->hasFlags(TcpLayer::ACK));
                // Its sequence numbers step past the request it answers: the
                // request's count times (header + 1) on from the request's
                // acknowledgement, and back from the request's sequence number.
                bool paired = false;
                for (const auto& request : requests) {
                    const auto* asked = request.packet->getLayer<TcpLayer>();
                    const auto* askedData = request.packet->getLayer<RawLayer>();
                    ASSERT_EQ(askedData->getSize(), headerSize);
                    const net::OnewayTcpHeader question(askedData->getPayload().data(), askedData->getSize());
                    EXPECT_EQ(question.getType(), Type::CLOCK_OFFSET);
                    EXPECT_EQ(question.getAgentId(), agent);
                    EXPECT_EQ(question.getTaskId(), BOTH);
                    const uint32_t step = uint32_t(question.getSequence()) * uint32_t(headerSize + 1);
                    if (tcp->getSequenceNumber() == asked->getAcknowledgementNumber() + 1 + step &&
                        tcp->getAcknowledgementNumber() == asked->getSequenceNumber() - 1 - step) {
                        paired = answered.insert(question.getSequence()).second;
                        break;
                    }
                }
                EXPECT_TRUE(paired) << "reply " << tcp->getSequenceNumber() << "/" << tcp->getAcknowledgementNumber();
            }
        }
        stopServer(executor, ipv6);
    }
}

TEST_F(OnewayServerLab, FiftyPingsGiveOneResultAndEarlyStampsShowAsDelay) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto executor = startServer(ipv6);
        for (const int64_t earlyMs : {0, 20}) {
            SCOPED_TRACE("stamped " + std::to_string(earlyMs) + " ms early");
            auto options = pinger(ipv6, PING_ONLY, 100 + static_cast<int32_t>(earlyMs));
            options.stampEarlyUs = earlyMs * 1000;
            const auto sending = std::chrono::system_clock::now();
            ASSERT_EQ(sendPings(options), 50);
            const Results results = waitForResults(executor, PING_ONLY, ipv6, 1);
            // Every ping was stamped after `sending` (less the early part) and
            // captured before its result was collected, on the same wall clock.
            const double spanMs =
                std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - sending).count();
            ASSERT_EQ(results.size(), 1u);
            auto& r = *results[0];
            EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS) << r.summary();
            ASSERT_TRUE(r.ping);
            EXPECT_FALSE(r.throughput);
            EXPECT_EQ(r.ping->expected, 50u);
            EXPECT_EQ(r.ping->received, 50u);
            EXPECT_EQ(r.ping->lost, 0u);
            // Each ping's delay is its capture time less its send stamp, in
            // whole milliseconds: never less than the early part, whatever the
            // load (the stamp is taken before the send and the capture time
            // after it, on one clock; 1 ms spares the clock's granularity).
            // The real transit on top of it depends on how promptly a busy
            // machine schedules the pinger and the forwarding: it is bounded
            // by the span measured around the pings, not by a fixed figure.
            EXPECT_GE(r.ping->delay, earlyMs == 0 ? 0 : earlyMs - 1);
            EXPECT_LE(r.ping->delay, earlyMs + spanMs + 1) << spanMs << " ms from the first ping to the result";
            EXPECT_GE(r.ping->jitter, 0);
            // The one-way header and the 16-byte address block.
            EXPECT_EQ(r.ping->mss, ipv6 ? 55 : 46);
            EXPECT_EQ(r.ping->dscp, 10);
            EXPECT_EQ(r.source_.getAddress(), clientAddress(ipv6));
            EXPECT_EQ(r.target_.getAddress(), serverAddress(ipv6));
            EXPECT_EQ(r.target_.getPort(), PORT);
        }
        stopServer(executor, ipv6);
    }
}

TEST_F(OnewayServerLab, AThroughputStreamCountsExactlyWhatTheClientWrote) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto executor = startServer(ipv6);
        // Data for 1.5 s of the announced 2 s: everything is in before the server counts.
        const auto started = std::chrono::steady_clock::now();
        const Stream stream = throughput(ipv6, BOTH, 200, 2, std::chrono::milliseconds(1500), std::chrono::seconds(30));
        // The stream's first and last data both fall between the client's
        // connect and the server's close, which it waited for.
        const auto streamMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(stream.closedByServer);
        const Results results = waitForResults(executor, BOTH, ipv6, 1);
        ASSERT_EQ(results.size(), 1u);
        auto& r = *results[0];
        EXPECT_TRUE(test::measuredOrServerLate(r));
        EXPECT_FALSE(r.ping);
        ASSERT_TRUE(r.throughput);
        EXPECT_EQ(r.throughput->bytesRx, stream.written);
        EXPECT_GT(r.throughput->bytesRx, 1000000u);
        EXPECT_GT(r.throughput->duration, 0u);
        EXPECT_LE(r.throughput->duration, static_cast<uint64_t>(streamMs) + 1);
        stopServer(executor, ipv6);
    }
}

// A fast stream is read in large steps; when its client stops sending and
// keeps the connection open, what it sent last may still wait unread when
// the stream's time is up. It counts, and the stream ends with it, not then.
TEST_F(OnewayServerLab, AStreamThatFallsSilentIsCountedToItsLastByte) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto executor = startServer(ipv6);
        test::OnewayThroughputClient::Options options;
        options.server = serverAddress(ipv6);
        options.port = PORT;
        options.taskId = BOTH;
        options.agentId = AGENT;
        options.round = 250;
        options.durationSeconds = 3;
        options.writeFor = std::chrono::milliseconds(1000);
        options.chunk = 65536;
        struct Outcome {
            uint64_t written = 0;
            int64_t tailMs = 0; ///< from before the connect to the tail's send
            bool closedByServer = false;
        };
        const Outcome outcome = lab().runIn(lab().client(), [options] {
            const auto start = std::chrono::steady_clock::now();
            test::OnewayThroughputClient client(options);
            Outcome o;
            o.written = client.run();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::vector<uint8_t> tail(1000, 0x7e);
            o.written += client.write(tail.data(), tail.size());
            o.tailMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            o.closedByServer = client.waitForClose(std::chrono::seconds(30));
            return o;
        });
        EXPECT_TRUE(outcome.closedByServer);
        const Results results = waitForResults(executor, BOTH, ipv6, 1);
        ASSERT_EQ(results.size(), 1u);
        auto& r = *results[0];
        EXPECT_TRUE(test::measuredOrServerLate(r));
        ASSERT_TRUE(r.throughput);
        EXPECT_EQ(r.throughput->bytesRx, outcome.written);
        EXPECT_GT(r.throughput->bytesRx, 1000000u);
        // To the tail's arrival (the kernel's clock steps allowed), not to the end at 3.25 s.
        EXPECT_LE(r.throughput->duration, static_cast<uint64_t>(outcome.tailMs) + 50);
        stopServer(executor, ipv6);
    }
}

TEST_F(OnewayServerLab, PingThenThroughputOfOneMeasurementGiveOneMergedResult) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto executor = startServer(ipv6);
        ASSERT_EQ(sendPings(pinger(ipv6, BOTH, 300)), 50);
        // The stream ends well after the ping stream's 5 s timer.
        const Stream stream =
            throughput(ipv6, BOTH, 300, 10, std::chrono::milliseconds(1000), std::chrono::seconds(40));
        const Results results = waitForResults(executor, BOTH, ipv6, 1);
        ASSERT_EQ(results.size(), 1u);
        auto& r = *results[0];
        EXPECT_TRUE(test::measuredOrServerLate(r));
        ASSERT_TRUE(r.ping);
        ASSERT_TRUE(r.throughput);
        EXPECT_EQ(r.ping->received, 50u);
        EXPECT_EQ(r.throughput->bytesRx, stream.written);
        EXPECT_EQ(r.round_, 300);
        stopServer(executor, ipv6);
    }
}

TEST_F(OnewayServerLab, AnUnregisteredClientIsIgnoredAndItsStreamClosedAtOnce) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto executor = startServer(ipv6);
        ASSERT_EQ(sendPings(pinger(ipv6, STRANGER, 400)), 50);
        // Refused at its header, the stream is closed at once. Counted, it
        // would stay open for the 255 s it announces; unread, for the 20 s a
        // stream without a header gets: the client's 15 s wait for the close
        // tells them apart without timing it.
        const Stream stream =
            throughput(ipv6, STRANGER, 400, 255, std::chrono::milliseconds(500), std::chrono::seconds(15));
        EXPECT_TRUE(stream.closedByServer);
        // A registered client's pings, sent after, come out; the stranger's never do.
        ASSERT_EQ(sendPings(pinger(ipv6, PING_ONLY, 401)), 50);
        EXPECT_EQ(waitForResults(executor, PING_ONLY, ipv6, 1).size(), 1u);
        EXPECT_TRUE(waitForResults(executor, STRANGER, ipv6, 1, std::chrono::seconds(1)).empty());
        stopServer(executor, ipv6);
    }
}

// A client registered in both families on one port: the two servers capture
// with the same filter, which passes both families, yet each request is
// answered once and one ping stream gives one result, by the server of the
// segments' own family.
TEST_F(OnewayServerLab, WithBothFamiliesRegisteredEachSegmentIsAnsweredAndCountedOnce) {
    using net::packet::RawLayer;
    using net::packet::TcpLayer;
    using Type = net::ConnectionOnewayTcp::message_type_v2_t;
    constexpr int REQUESTS = 10;
    const auto executor = startDualServer();
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const int32_t round = ipv6 ? 701 : 700;
        const auto options = pinger(ipv6, PING_ONLY, round);
        auto arriving = lab().runIn(lab().client(), [] { return std::make_unique<test::PacketSniffer>(); });
        lab().runIn(lab().client(), [options] {
            const test::OnewayPinger requests(options);
            for (int n = 0; n < REQUESTS; ++n) {
                EXPECT_TRUE(requests.send(requests.craft(Type::CLOCK_OFFSET, static_cast<uint8_t>(n), -1)));
            }
        });
        // Each reply steps past its request's count from the request's acknowledgement number.
        const uint32_t step = static_cast<uint32_t>(net::OnewayTcpHeader::headerSize(options.v2) + 1);
        const auto replies = arriving->collect(
            [&](const net::packet::Packet& packet) {
                const auto* tcp = packet.getLayer<TcpLayer>();
                return tcp != nullptr && tcp->getSourcePort() == PORT && packet.getLayer<RawLayer>() != nullptr;
            },
            3000);
        std::map<uint32_t, int> answers;
        for (const auto& reply : replies) {
            const auto* tcp = reply.packet->getLayer<TcpLayer>();
            ++answers[(tcp->getSequenceNumber() - options.tcpAcknowledgement - 1) / step];
            EXPECT_EQ(reply.packet->getIpLayer()->getVersion(), ipv6 ? 6 : 4);
        }
        EXPECT_EQ(replies.size(), static_cast<size_t>(REQUESTS));
        for (int n = 0; n < REQUESTS; ++n) {
            EXPECT_EQ(answers[static_cast<uint32_t>(n)], 1) << "request " << n;
        }

        // The pings of the same measurement: one result, from the family's own server.
        ASSERT_EQ(sendPings(options), 50);
        const Results results = waitForResults(executor, PING_ONLY, ipv6, 1);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0]->ping);
        EXPECT_EQ(results[0]->ping->received, 50u);
        EXPECT_EQ(results[0]->round_, round);
        // The other family's server had its ping stream end at the same time,
        // had it counted the pings: nothing comes from either after a while.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(executor->getServerProbeTaskResults(params(ONEWAY_PING, PING_ONLY, !ipv6)).empty());
        EXPECT_TRUE(executor->getServerProbeTaskResults(params(ONEWAY_PING, PING_ONLY, ipv6)).empty());
    }
    for (const bool ipv6 : {false, true}) {
        for (const auto& p : registrations(ipv6)) {
            executor->removeServerProbeTask(p, boost::posix_time::seconds(0));
        }
    }
    executor->stop();
}

TEST_F(OnewayServerLab, RemovingEveryRegistrationClosesTheListener) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto executor = startServer(ipv6);
        for (const auto& p : registrations(ipv6)) {
            executor->removeServerProbeTask(p, boost::posix_time::seconds(0));
        }
        EXPECT_TRUE(test::eventually([&] { return !listening(); }, std::chrono::seconds(20)));
        const bool refused = lab().runIn(lab().client(), [&] {
            test::OnewayThroughputClient::Options options;
            options.server = serverAddress(ipv6);
            options.port = PORT;
            try {
                test::OnewayThroughputClient client(options);
            } catch (const std::system_error& e) {
                return e.code().value() == ECONNREFUSED;
            }
            return false;
        });
        EXPECT_TRUE(refused);
        executor->stop();
    }
}

} // namespace
} // namespace vx::ravlet
