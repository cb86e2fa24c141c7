#pragma once
// The one-way TCP server registered on the real engine with worker threads,
// its rendezvous side the in-process double on loopback: a fixture for the
// threaded tests of its rendezvous path, with and without captures.

#include "OnewayTcpServerProbeTask.h"

#include "prober/ProbeTaskExecutor.h"
#include "support/FakeRendezvous.h"
#include "support/Loopback.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <sys/socket.h>

#include <cstdint>
#include <memory>

namespace vx {
namespace test {

/// The one-way server task registered with `engine` under the parameters' key; empty when none.
inline std::shared_ptr<ravlet::OnewayTcpServerProbeTask>
registeredOnewayServer(ravlet::prober::ProbeTaskExecutor& engine,
                       const ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters& p) {
    std::shared_ptr<ravlet::OnewayTcpServerProbeTask> found;
    engine.getServerProbeTask(p, [&found](ravlet::prober::ServerTask& task) {
        found = std::static_pointer_cast<ravlet::OnewayTcpServerProbeTask>(task.shared_from_this());
    });
    return found;
}

class OnewayServerOnEngine : public ::testing::Test {
protected:
    using Params = ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters;

    static constexpr const char* LOGGER = "vx.test.OnewayServerRendezvousMt";

    static boost::asio::ip::tcp::endpoint loopback(uint16_t port) {
        return {boost::asio::ip::make_address("127.0.0.1"), port};
    }

    void SetUp() override {
        // Held for the whole test: the server shares it as it binds, and no
        // other socket of the machine takes it before, or between two servers.
        held = std::make_unique<HeldPort>(SOCK_STREAM);
        port = held->port;
        ASSERT_NE(port, 0);
        engine = std::make_shared<ravlet::prober::ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
        engine->setServerTaskFactory(ravlet::OnewayTcpServerProbeTask::makeServerTask);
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

    /// The server task registered under the parameters' key; empty when none.
    std::shared_ptr<ravlet::OnewayTcpServerProbeTask> server(const Params& p) {
        return registeredOnewayServer(*engine, p);
    }

    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(42);
    std::unique_ptr<HeldPort> held;
    std::shared_ptr<ravlet::prober::ProbeTaskExecutor> engine;
    uint16_t port = 0;
};

} // namespace test
} // namespace vx
