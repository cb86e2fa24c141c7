// The one-way server's rendezvous path on the real engine with worker
// threads: the hole-punch task's callbacks reach the server on the server's
// strand (the engine's debug check on the capture table would end the
// process otherwise, and ThreadSanitizer sees any race), while the host
// changes the allowed agents from its own thread; a server removed right
// after its start still ends its hole-punch task. The rendezvous side is the
// in-process double on loopback; nothing is sent anywhere. Captures need
// CAP_NET_RAW: without it the tests skip; under user-mode emulation, where
// live capture fails, only the second one runs (its server ends at its start
// anyway).

#include "HolePunchProbeTask.h"
#include "OnewayTcpServerProbeTask.h"

#include "prober/ProbeTaskExecutor.h"
#include "support/Emulator.h"
#include "support/Eventually.h"
#include "support/FakeRendezvous.h"
#include "support/LogCapture.h"
#include "support/TaskStrand.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {
namespace {

using ravlet::HolePunchProbeTask;
using ravlet::OnewayTcpServerProbeTask;
using ravlet::prober::ProbeTaskExecutor;
using Params = ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters;
using tcp = boost::asio::ip::tcp;

const char* const LOGGER = "vx.test.OnewayServerRendezvousMt";

tcp::endpoint loopback(uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// A TCP port nothing listens on right now.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

class OnewayServerRendezvousThreads : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "captures need CAP_NET_RAW";
        }
        port = freePort();
        ASSERT_NE(port, 0);
        engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
        engine->setServerTaskFactory(OnewayTcpServerProbeTask::makeServerTask);
        engine->start();
    }

    void TearDown() override {
        if (engine) {
            engine->stop();
        }
    }

    Params params(ravlet::AgentId agentId, int32_t type = ravlet::ONEWAY_THROUGHPUT) const {
        Params p;
        p.serverType = type;
        p.taskId = 7;
        p.agentId = agentId;
        p.connector = connector;
        p.listenPort = port;
        return p;
    }

    std::shared_ptr<OnewayTcpServerProbeTask> server(const Params& p) {
        std::shared_ptr<OnewayTcpServerProbeTask> found;
        engine->getServerProbeTask(p, [&found](ravlet::prober::ServerTask& task) {
            found = std::static_pointer_cast<OnewayTcpServerProbeTask>(task.shared_from_this());
        });
        return found;
    }

    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(42);
    std::shared_ptr<ProbeTaskExecutor> engine;
    uint16_t port = 0;
};

TEST_F(OnewayServerRendezvousThreads, ConnectsAndLossesMoveTheCaptureWhileTheHostChangesTheAgents) {
    if (runsUnderEmulator()) {
        GTEST_SKIP() << "live capture with libpcap fails under user-mode emulation (the ethtool ioctl)";
    }
    LogScope log(LOGGER, log4cxx::Level::getInfo());
    const auto& lines = log.log;
    const Params first = params(9);
    engine->addServerProbeTask(first, log4cxx::Logger::getLogger(LOGGER));
    std::shared_ptr<OnewayTcpServerProbeTask> task;
    std::shared_ptr<HolePunchProbeTask> holePunch;
    ASSERT_TRUE(eventually([&] {
        task = server(first);
        holePunch = task ? task->getHolePunchTask() : nullptr;
        return holePunch && connector->pendingConnects() == 1;
    }));

    // The host registers and announces agents all along.
    std::atomic<bool> done{false};
    std::atomic<ravlet::AgentId> lastAgent{99};
    std::thread host([&] {
        for (ravlet::AgentId agent = 100; !done.load(); ++agent) {
            engine->addServerProbeTask(params(agent), log4cxx::Logger::getLogger(LOGGER));
            lastAgent = agent;
            engine->notifyServerProbeTaskAllowedAgentsChange(first);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done = true;
            if (thread.joinable()) {
                thread.join();
            }
        }
    } join{done, host};

    // Each round: a connect on a local port (every other round the same as
    // the round before), the capture follows it, then the service loses it.
    constexpr int ROUNDS = 12;
    std::shared_ptr<FakeControlConnection> control;
    uint16_t localPort = 41000;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }));
        if (round % 2 == 1) {
            ++localPort;
        }
        control = connector->acceptConnect(loopback(localPort), loopback(7777));
        ASSERT_TRUE(eventually([&] { return control->count("setCloseHandler") == 1; }));
        const std::string expected = OnewayTcpServerProbeTask::buildCaptureFilter(port, localPort);
        ASSERT_TRUE(eventually([&] { return task->getCaptureFilter() == expected; }));
        if (round + 1 < ROUNDS) {
            ASSERT_TRUE(control->loseConnection());
        }
    }
    done = true;
    host.join();
    // The server moved its capture once per new port: once for the first
    // connect, then every second round.
    ASSERT_TRUE(eventually([&] { return lines->count("Starting capture on ports ") == 1 + ROUNDS / 2; }));
    EXPECT_EQ(lines->count("Old pcap handle was not found"), 0);
    EXPECT_EQ(lines->count("Failed to capture"), 0);

    // The last removal ends the server, whose shutdown stops the hole-punch
    // task; a loss reported after that reaches nothing.
    engine->removeServerProbeTask(first, boost::posix_time::seconds(0));
    for (ravlet::AgentId agent = 100; agent <= lastAgent.load(); ++agent) {
        engine->removeServerProbeTask(params(agent), boost::posix_time::seconds(0));
    }
    ASSERT_TRUE(eventually([&] { return task->isFinished() && holePunch->isFinished(); }));
    EXPECT_FALSE(task->getHolePunchTask());
    EXPECT_TRUE(control->closed());
    const int lossesBefore = lines->count("Lost connection to NATECHO server");
    const auto connectsBefore = connector->connectCalls().size();
    ASSERT_TRUE(control->loseConnection());
    // The loss reached the stopped task (the first line of its handler); once
    // a call posted to its strand after that has run, the handler is done.
    ASSERT_TRUE(eventually([&] { return lines->count("Lost connection to NATECHO server") == lossesBefore + 1; }));
    ASSERT_TRUE(taskStrandPassed(*engine, holePunch));
    EXPECT_EQ(connector->connectCalls().size(), connectsBefore);
    EXPECT_EQ(connector->pendingConnects(), 0u);
}

TEST_F(OnewayServerRendezvousThreads, AServerRemovedRightAfterItsStartStillEndsItsHolePunchTask) {
    const Params only = params(9);
    engine->addServerProbeTask(only, log4cxx::Logger::getLogger(LOGGER));
    std::shared_ptr<OnewayTcpServerProbeTask> task;
    std::shared_ptr<HolePunchProbeTask> holePunch;
    ASSERT_TRUE(eventually(
        [&] {
            task = server(only);
            holePunch = task ? task->getHolePunchTask() : nullptr;
            return static_cast<bool>(holePunch);
        },
        std::chrono::seconds(10), std::chrono::microseconds(100)));
    // Most likely within the engine's dispatch delay: the hole-punch task is
    // still queued when the server shuts down.
    engine->removeServerProbeTask(only, boost::posix_time::seconds(0));
    ASSERT_TRUE(eventually([&] { return holePunch->isFinished(); }));
    // If it did connect before the stop, the connection that comes is not kept.
    if (connector->pendingConnects() == 1) {
        const auto control = connector->acceptConnect(loopback(41000), loopback(7777));
        EXPECT_TRUE(eventually([&] { return control->closed(); }));
    }
    EXPECT_LE(connector->connectCalls().size(), 1u);
}

} // namespace
} // namespace vx::test
