// The hole-punch task's operations that a host calls from threads of its
// own, against the task's strand on the real engine with worker threads:
// ThreadSanitizer sees any race. The rendezvous side is the in-process double
// on loopback; echoes go to a loopback port nobody answers on, from each
// port's own kernel socket. Runs as any user: the task opens its raw sockets
// where it may, and nothing here sends through them.

#include "HolePunchProbeTask.h"

#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/FakeRendezvous.h"
#include "support/Loopback.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::test {
namespace {

using ravlet::HolePunchProbeTask;
using ravlet::prober::ProbeTaskExecutor;
using tcp = boost::asio::ip::tcp;

const char* const LOGGER = "vx.test.HolePunchMt";

tcp::endpoint loopback(uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

class HolePunchThreads : public ::testing::Test {
protected:
    std::shared_ptr<HolePunchProbeTask> makeTask() {
        return std::make_shared<HolePunchProbeTask>(log4cxx::Logger::getLogger(LOGGER), connector, true, 5001, false);
    }

    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(42);
};

// While not connected, a registration reads the attempt count that the owner
// changes from another thread (and the strand counts down after a failed connect).
TEST_F(HolePunchThreads, RegistrationsWhileTheAttemptCountChanges) {
    const auto task = makeTask();
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (int i = 0; !done.load() && i < 20000; ++i) {
            task->setConnectionAttempts(i % 3 - 1);
        }
    });
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        task->registerUdpServer(6000 + i % 16, [&refused](bool ok) { refused += ok ? 0 : 1; });
        (void)task->hasConnectionAttemptsLeft();
    }
    done = true;
    owner.join();
    // Each registration either waits for a reconnect or, with no attempt left, fails at once.
    EXPECT_LE(refused, 2000);
    task->setConnectionAttempts(0);
    task->registerUdpServer(7000, [&refused](bool ok) { refused += ok ? 0 : 1; });
    EXPECT_FALSE(task->hasConnectionAttemptsLeft());
}

// The host unregisters a port while its registration is under way on the
// task's strand: its callback comes once, with false, whichever step (the
// nonces or the echo) it was waiting for.
TEST_F(HolePunchThreads, UnregisteringDuringAPendingRegistrationCallsBackFalse) {
    auto engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
    engine->start();
    const auto task = makeTask();
    engine->addProbeTask(task);
    ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }));
    const auto control = connector->acceptConnect(loopback(40000), loopback(7777));
    ASSERT_TRUE(eventually([&] { return control->count("setCloseHandler") == 1; }));

    std::mutex mutex;
    std::vector<std::vector<bool>> results(3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint16_t port = freePort(SOCK_DGRAM);
        ASSERT_NE(port, 0);
        task->registerUdpServer(port, [&mutex, &results, round](bool ok) {
            std::lock_guard<std::mutex> lock(mutex);
            results[round].push_back(ok);
        });
        // Round 0 unregisters before the nonces come, the others while the
        // strand handles them or waits for the echo.
        if (round == 0) {
            task->unregisterUdpServer(port);
        }
        ASSERT_TRUE(eventually([&] { return control->pendingNonceRequests() == 1; }));
        ASSERT_TRUE(control->answerNonces(9, {"n1", "n2", "n3"}));
        if (round == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (round != 0) {
            task->unregisterUdpServer(port);
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !results[round].empty();
        }));
    }
    task->stop();
    ASSERT_TRUE(eventually([&] { return task->isFinished(); }));
    engine->stop();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& outcome : results) {
        EXPECT_EQ(outcome, std::vector<bool>{false});
    }
}

} // namespace
} // namespace vx::test
