// The one-way TCP server on the real engine, in process in the lab's target,
// registered through the engine's server-task registry; its peers are the
// test-only pinger and throughput client in the lab's client, and the
// project's own connection task on a one-way connection.

#include "OnewayMergedServerResults.h"
#include "OnewayTcpServerProbeTask.h"

#include "lab/Lab.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/OnewayPinger.h"
#include "support/OnewayThroughputClient.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vx::ravlet {
namespace {

using prober::IProbeTaskExecutor;
using prober::ProbeTaskExecutor;
using prober::ProbeTaskResult;
using Params = IProbeTaskExecutor::ServerProbeTaskParameters;
using Results = std::vector<std::shared_ptr<OnewayMergedServerResults>>;

constexpr uint16_t PORT = 5001;
constexpr AgentId AGENT = 9;
// Registered for both server types: its ping results wait for its throughput.
constexpr TaskId BOTH = 7;
// Registered for pings only: its ping results come out at once.
constexpr TaskId PING_ONLY = 6;
// Registered for nothing.
constexpr TaskId STRANGER = 8;

Params params(int32_t type, TaskId taskId, bool ipv6) {
    Params p;
    p.serverType = type;
    p.taskId = taskId;
    p.agentId = AGENT;
    p.listenPort = PORT;
    p.ipv6 = ipv6;
    return p;
}

const std::vector<Params> registrations(bool ipv6) {
    return {params(ONEWAY_PING, BOTH, ipv6), params(ONEWAY_THROUGHPUT, BOTH, ipv6),
            params(ONEWAY_PING, PING_ONLY, ipv6)};
}

class OnewayServerLab : public lab::LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    // A server engine in the target with the three registrations, listening.
    std::shared_ptr<ProbeTaskExecutor> startServer(bool ipv6) {
        const auto executor = lab().runIn(lab().target(), [ipv6] {
            ProbeTaskExecutor::setStandaloneMode(true);
            const auto logger = log4cxx::Logger::getLogger("vx.test.onewayServer");
            auto engine = std::make_shared<ProbeTaskExecutor>(logger, 2, 1, false);
            engine->setServerTaskFactory(OnewayTcpServerProbeTask::makeServerTask);
            engine->start();
            for (const auto& p : registrations(ipv6)) {
                engine->addServerProbeTask(p, logger);
            }
            return engine;
        });
        EXPECT_TRUE(test::eventually([&] { return listening(); }, std::chrono::seconds(20)));
        return executor;
    }

    void stopServer(const std::shared_ptr<ProbeTaskExecutor>& executor, bool ipv6) {
        for (const auto& p : registrations(ipv6)) {
            executor->removeServerProbeTask(p, boost::posix_time::seconds(0));
        }
        executor->stop();
    }

    bool listening() const {
        return lab().run(lab().target(), "ss -ltnH").output.find(":" + std::to_string(PORT) + " ") != std::string::npos;
    }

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

TEST_F(OnewayServerLab, FiftyPingsGiveOneResultAndEarlyStampsShowAsDelay) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto executor = startServer(ipv6);
        for (const int64_t earlyMs : {0, 20}) {
            SCOPED_TRACE("stamped " + std::to_string(earlyMs) + " ms early");
            auto options = pinger(ipv6, PING_ONLY, 100 + static_cast<int32_t>(earlyMs));
            options.stampEarlyUs = earlyMs * 1000;
            ASSERT_EQ(sendPings(options), 50);
            const Results results = waitForResults(executor, PING_ONLY, ipv6, 1);
            ASSERT_EQ(results.size(), 1u);
            auto& r = *results[0];
            EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS) << r.summary();
            ASSERT_TRUE(r.ping);
            EXPECT_FALSE(r.throughput);
            EXPECT_EQ(r.ping->expected, 50u);
            EXPECT_EQ(r.ping->received, 50u);
            EXPECT_EQ(r.ping->lost, 0u);
            if (earlyMs == 0) {
                EXPECT_GE(r.ping->delay, 0);
                EXPECT_LT(r.ping->delay, 20);
            } else {
                EXPECT_NEAR(r.ping->delay, 20, 2);
            }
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
        const Stream stream = throughput(ipv6, BOTH, 200, 2, std::chrono::milliseconds(1500), std::chrono::seconds(30));
        EXPECT_TRUE(stream.closedByServer);
        const Results results = waitForResults(executor, BOTH, ipv6, 1);
        ASSERT_EQ(results.size(), 1u);
        auto& r = *results[0];
        EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS) << r.summary();
        EXPECT_FALSE(r.ping);
        ASSERT_TRUE(r.throughput);
        EXPECT_EQ(r.throughput->bytesRx, stream.written);
        EXPECT_GT(r.throughput->bytesRx, 1000000u);
        EXPECT_GT(r.throughput->duration, 0u);
        EXPECT_LE(r.throughput->duration, 2250u);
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
        EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS) << r.summary();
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
        // Closed long before the 20 s a stream without a header gets.
        const auto started = std::chrono::steady_clock::now();
        const Stream stream =
            throughput(ipv6, STRANGER, 400, 2, std::chrono::milliseconds(500), std::chrono::seconds(15));
        EXPECT_TRUE(stream.closedByServer);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        // A registered client's pings, sent after, come out; the stranger's never do.
        ASSERT_EQ(sendPings(pinger(ipv6, PING_ONLY, 401)), 50);
        EXPECT_EQ(waitForResults(executor, PING_ONLY, ipv6, 1).size(), 1u);
        EXPECT_TRUE(waitForResults(executor, STRANGER, ipv6, 1, std::chrono::seconds(1)).empty());
        stopServer(executor, ipv6);
    }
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
