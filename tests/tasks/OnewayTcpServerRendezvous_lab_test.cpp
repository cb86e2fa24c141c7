// The one-way TCP server with a rendezvous connector on the real engine in
// the lab's target (the server): its hole-punch task's control connection is
// a real TCP connection of the rendezvous double to the test service in the
// router (the rendezvous host), and the peer agent is the client. The
// server's capture follows the control connection's port, and a TCP hole
// punch gives the server a stream it counts like an accepted one. Every test
// body runs inside the target's namespace.

#include "HolePunchProbeTask.h"
#include "OnewayMergedServerResults.h"
#include "OnewayTcpServerProbeTask.h"

#include "lab/RendezvousLab.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/FakeRendezvous.h"
#include "support/LogCapture.h"
#include "support/OnewayPinger.h"
#include "support/OnewayServerInLab.h"
#include "support/OnewayThroughputClient.h"
#include "support/RendezvousService.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vx::ravlet {
namespace {

using prober::ProbeTaskResult;
using test::FakeConnector;
using test::FakeControlConnection;
using test::RendezvousService;
using Params = prober::IProbeTaskExecutor::ServerProbeTaskParameters;
using Results = std::vector<std::shared_ptr<OnewayMergedServerResults>>;
using tcp = boost::asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const LOGGER = "vx.test.onewayRendezvous.lab";
constexpr uint16_t PORT = 5001;
constexpr AgentId AGENT = 9;
// Registered for both server types: its pings wait for its throughput.
constexpr TaskId BOTH = 7;
// Registered for pings only: its ping results come out at once.
constexpr TaskId PING_ONLY = 6;
constexpr uint16_t PEER_PORT = 7100;
constexpr seconds LIMIT(40);

// A listening TCP socket of the calling thread's namespace.
int listenTcp(const tcp::endpoint& at) {
    const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0 || ::listen(fd, 4) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::system_error(error, std::generic_category(), "listen");
    }
    return fd;
}

struct Accepted {
    int fd = -1;
    tcp::endpoint peer;
};

// The next connection to the listener, waiting at most `limit`; fd -1 when none came.
Accepted acceptTcp(int listener, milliseconds limit) {
    Accepted accepted;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
        return accepted;
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    accepted.fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (accepted.fd >= 0) {
        std::memcpy(accepted.peer.data(), &peer, size);
        accepted.peer.resize(size);
    }
    return accepted;
}

class OnewayRendezvousLab : public lab::RendezvousLabSuite {
protected:
    void TearDown() override {
        if (engine) {
            for (const auto& p : registrations()) {
                engine->removeServerProbeTask(p, boost::posix_time::seconds(0));
            }
            // The server's shutdown stops its hole-punch task.
            if (holePunch) {
                EXPECT_TRUE(test::eventually([&] { return holePunch->isFinished(); }, LIMIT));
            }
            engine->stop();
        }
        holePunch.reset();
        server.reset();
        control.reset();
        engine.reset();
        RendezvousLabSuite::TearDown();
    }

    Params params(int32_t type, TaskId taskId) const {
        Params p;
        p.serverType = type;
        p.taskId = taskId;
        p.agentId = AGENT;
        p.connector = connector;
        p.listenPort = PORT;
        return p;
    }
    std::vector<Params> registrations() const {
        return {params(ONEWAY_PING, BOTH), params(ONEWAY_THROUGHPUT, BOTH), params(ONEWAY_PING, PING_ONLY)};
    }

    // A server engine with the registrations; its hole-punch task connected.
    void startServer() {
        prober::ProbeTaskExecutor::setStandaloneMode(true);
        const auto logger = log4cxx::Logger::getLogger(LOGGER);
        engine = std::make_shared<prober::ProbeTaskExecutor>(logger, 2, 1, false);
        engine->setServerTaskFactory(OnewayTcpServerProbeTask::makeServerTask);
        engine->start();
        connector = std::make_shared<FakeConnector>(AGENT);
        for (const auto& p : registrations()) {
            engine->addServerProbeTask(p, logger);
        }
        engine->getServerProbeTask(params(ONEWAY_PING, BOTH), [this](prober::ServerTask& task) {
            server = std::static_pointer_cast<OnewayTcpServerProbeTask>(task.shared_from_this());
        });
        ASSERT_TRUE(server);
        ASSERT_TRUE(test::eventually([&] { return (holePunch = server->getHolePunchTask()) != nullptr; }, LIMIT));
        control = acceptNextConnect(LIMIT);
    }

    // The server's capture names the listen port and `controlPort`.
    bool capturesOn(uint16_t controlPort) const {
        return test::eventually(
            [&] {
                return server->getCaptureFilter() == OnewayTcpServerProbeTask::buildCaptureFilter(PORT, controlPort);
            },
            LIMIT);
    }

    // The server logged that its capture of the listen port and `controlPort`
    // has started (once).
    bool movedCaptureTo(uint16_t controlPort) const {
        const std::string line = "Starting capture on ports " + std::to_string(controlPort) + " (NATECHO) and " +
                                 std::to_string(PORT) + " (listen port)";
        return test::eventually([&] { return logs.log->count(line) == 1; }, LIMIT);
    }

    // Pings from the peer to `port` of the server, and the result they give.
    Results pingResults(uint16_t port, int32_t round) {
        test::OnewayPinger::Options options;
        options.source = peerAddress();
        options.destination = serverAddress();
        options.destinationPort = port;
        options.taskId = PING_ONLY;
        options.agentId = AGENT;
        options.round = round;
        const int sent = lab().runIn(lab().client(), [options] { return test::OnewayPinger(options).sendPings(); });
        EXPECT_EQ(sent, options.count);
        return waitForResults(PING_ONLY, 1);
    }

    Results waitForResults(TaskId taskId, std::size_t count) {
        Results results;
        test::eventually(
            [&] {
                for (const auto& r : engine->getServerProbeTaskResults(params(ONEWAY_PING, taskId))) {
                    results.push_back(std::dynamic_pointer_cast<OnewayMergedServerResults>(r));
                }
                return results.size() >= count;
            },
            LIMIT, milliseconds(50));
        return results;
    }

    test::LogScope logs{LOGGER};
    std::shared_ptr<prober::ProbeTaskExecutor> engine;
    std::shared_ptr<OnewayTcpServerProbeTask> server;
    std::shared_ptr<HolePunchProbeTask> holePunch;
};

TEST_F(OnewayRendezvousLab, OnceConnectedTheCaptureCoversTheControlPort) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(control);
    const auto calls = connector->connectCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].serverForm);
    EXPECT_EQ(calls[0].tcpPort, PORT);
    const uint16_t controlPort = control->getLocalEndpoint().port();
    ASSERT_TRUE(capturesOn(controlPort)) << server->getCaptureFilter();
    // Logged once the capture of the new filter has started.
    ASSERT_TRUE(movedCaptureTo(controlPort)) << logs.log->all();

    // Pings to the control port reach the server through its capture.
    const Results results = pingResults(controlPort, 100);
    ASSERT_EQ(results.size(), 1u);
    auto& r = *results[0];
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS) << r.summary();
    ASSERT_TRUE(r.ping);
    EXPECT_EQ(r.ping->received, 50u);
}

TEST_F(OnewayRendezvousLab, ATcpHolePunchGivesTheServerAStreamItCountsExactly) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(control);
    const uint16_t controlPort = control->getLocalEndpoint().port();
    const tcp::endpoint peer(boost::asio::ip::make_address(peerAddress()), PEER_PORT);
    const int listener = lab().runIn(lab().client(), [peer] { return listenTcp(peer); });

    natecho::HoleRequestInformation request;
    request.host = peerAddress();
    request.clientPorts = {PEER_PORT};
    request.protocol = natecho::TCP;
    request.waitTime = boost::posix_time::milliseconds(200);
    ASSERT_TRUE(control->requestHole(request, "tcp-1"));

    // The connect comes from the control port, after the notice to the service.
    const Accepted accepted = acceptTcp(listener, LIMIT);
    ::close(listener);
    ASSERT_GE(accepted.fd, 0) << "no connect from the server";
    EXPECT_EQ(accepted.peer, tcp::endpoint(boost::asio::ip::make_address(serverAddress()), controlPort));
    EXPECT_EQ(control->holeRequestsAccepted(), std::vector<std::string>{"tcp-1"});

    // The peer measures throughput over the connection the server opened.
    test::OnewayThroughputClient::Options options;
    options.taskId = BOTH;
    options.agentId = AGENT;
    options.round = 200;
    options.durationSeconds = 2;
    options.writeFor = milliseconds(1500);
    struct Stream {
        uint64_t written = 0;
        bool closedByServer = false;
    };
    const int fd = accepted.fd;
    const Stream stream = lab().runIn(lab().client(), [options, fd] {
        test::OnewayThroughputClient client(options, fd);
        Stream s;
        s.written = client.run();
        s.closedByServer = client.waitForClose(seconds(30));
        return s;
    });
    EXPECT_TRUE(stream.closedByServer);
    const Results results = waitForResults(BOTH, 1);
    ASSERT_EQ(results.size(), 1u);
    auto& r = *results[0];
    EXPECT_TRUE(test::measuredOrServerLate(r));
    ASSERT_TRUE(r.throughput);
    EXPECT_EQ(r.throughput->bytesRx, stream.written);
    EXPECT_GT(r.throughput->bytesRx, 1000000u);
}

TEST_F(OnewayRendezvousLab, ALostConnectionMovesTheCaptureToTheNewControlPort) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(control);
    const uint16_t firstPort = control->getLocalEndpoint().port();
    ASSERT_TRUE(capturesOn(firstPort));

    service->dropControlConnections();
    ASSERT_TRUE(test::eventually([&] { return control->lost(); }, LIMIT));
    const auto second = acceptNextConnect(LIMIT);
    ASSERT_TRUE(second);
    const uint16_t secondPort = second->getLocalEndpoint().port();
    ASSERT_NE(secondPort, firstPort);
    ASSERT_TRUE(capturesOn(secondPort)) << server->getCaptureFilter();
    ASSERT_TRUE(movedCaptureTo(secondPort)) << logs.log->all();
    EXPECT_EQ(connector->connectCalls().size(), 2u);

    const Results results = pingResults(secondPort, 300);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]->ping);
    EXPECT_EQ(results[0]->ping->received, 50u);
    control = second;
}

} // namespace
} // namespace vx::ravlet
