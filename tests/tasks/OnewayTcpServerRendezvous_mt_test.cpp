// The one-way server's rendezvous path on the real engine with worker
// threads: a server removed right after its start still ends its hole-punch
// task, whatever the engine's threads were doing with it. The rendezvous
// side is the in-process double on loopback; nothing is sent anywhere. The
// test does not depend on the server's capture, so it runs as any user and
// under user-mode emulation (where the capture fails). The capture's moves
// on the same path need root: OnewayTcpServerRendezvous_lab_mt_test.cpp.

#include "HolePunchProbeTask.h"
#include "OnewayTcpServerProbeTask.h"

#include "support/Eventually.h"
#include "support/OnewayServerOnEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace vx::test {
namespace {

using ravlet::HolePunchProbeTask;
using ravlet::OnewayTcpServerProbeTask;

using OnewayServerRendezvousThreads = OnewayServerOnEngine;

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
