// The one-way server's rendezvous path on the real engine with worker
// threads, with its capture: the hole-punch task's callbacks reach the
// server on the server's strand (the engine's debug check on the capture
// table would end the process otherwise, and ThreadSanitizer sees any race),
// while the host changes the allowed agents from its own thread. The
// rendezvous side is the in-process double on loopback; nothing is sent
// anywhere. Captures need CAP_NET_RAW: without it the test skips, and so it
// does under user-mode emulation (live capture fails there).

#include "HolePunchProbeTask.h"
#include "OnewayTcpServerProbeTask.h"

#include "support/Emulator.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/OnewayServerOnEngine.h"
#include "support/TaskStrand.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vx::test {
namespace {

using ravlet::HolePunchProbeTask;
using ravlet::OnewayTcpServerProbeTask;

using OnewayServerRendezvousThreads = OnewayServerOnEngine;

TEST_F(OnewayServerRendezvousThreads, ConnectsAndLossesMoveTheCaptureWhileTheHostChangesTheAgents) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "captures need CAP_NET_RAW";
    }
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

} // namespace
} // namespace vx::test
