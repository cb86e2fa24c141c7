// The one-way server with a rendezvous connector, on the fake engine and the
// rendezvous double: the hole-punch task it runs, the capture that follows
// the control connection's local port, hole-punched sockets read as accepted
// streams, and the shutdown that lets go of the hole-punch task. Nothing
// leaves the process: the service's side is 127.0.0.1 and the kernel sockets
// of hole punches are recording stubs.

#include "HolePunchProbeTask.h"
#include "OnewayTcpServerProbeTask.h"

#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "net/OnewayTcpHeader.h"
#include "net/RouteFactory.h"
#include "support/FakeEngine.h"
#include "support/FakeRendezvous.h"
#include "support/LogCapture.h"
#include "support/StubSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vx::test {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using ravlet::HolePunchProbeTask;
using ravlet::ONEWAY_PING;
using ravlet::ONEWAY_THROUGHPUT;
using ravlet::OnewayMergedServerResults;
using ravlet::OnewayTcpServerProbeTask;
namespace asio = ravlet::asio;
namespace net = ravlet::net;
namespace natecho = ::vx::natecho;
using tcp = boost::asio::ip::tcp;

constexpr uint16_t LISTEN_PORT = 5000;

tcp::endpoint loopback(uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// The kernel socket of a hole punch: records its connects and closes.
class PunchSocket : public StubSocket {
public:
    bool isTcp() override { return true; }
    bool isOpen() override { return closes == 0; }
    void close() override { ++closes; }
    void asyncConnect(const Endpoint&, ConnectHandler handler) override { connects.push_back(std::move(handler)); }
    /// Completes the oldest pending connect.
    void completeConnect(const boost::system::error_code& error = {}) {
        ASSERT_FALSE(connects.empty());
        auto handler = connects.front();
        connects.erase(connects.begin());
        handler(error);
    }
    std::vector<ConnectHandler> connects;
    int closes = 0;
};

class OnewayServerRendezvous : public ::testing::Test {
protected:
    void SetUp() override {
        engine->routeFactory = [](const boost::asio::ip::address&) {
            return std::make_shared<net::Route>(net::Interface("lo"), boost::asio::ip::make_address("127.0.0.1"));
        };
        // Hole-punch connections: a TCP connection whose socket is a stub.
        engine->connectionFactory = [this](const net::ConnectionParameters& params) {
            auto socket = std::make_shared<PunchSocket>();
            punchSockets.push_back(socket);
            auto connection = std::make_shared<net::Connection>(0, 0, 0);
            connection->layer3_.isIpv6 = false;
            connection->layer3_.sourceAddress = boost::asio::ip::make_address("127.0.0.1");
            connection->layer3_.destinationAddress = boost::asio::ip::make_address(params.destination);
            connection->setTcp(params.sourcePort, params.destinationPort, false);
            connection->attachSocket(socket);
            return connection;
        };
    }

    void TearDown() override {
        for (const auto& socket : punchSockets) {
            socket->connects.clear();
        }
    }

    /// The server over a listening connection on port 5000, client 7/9
    /// registered for both types; not started.
    std::shared_ptr<OnewayTcpServerProbeTask> makeServer(std::shared_ptr<natecho::Connector> withConnector) {
        auto connection = std::make_shared<net::Connection>(0, 0, 0);
        connection->layer3_.isIpv6 = false;
        connection->layer3_.sourceAddress = boost::asio::ip::make_address("0.0.0.0");
        connection->layer3_.destinationAddress = connection->layer3_.sourceAddress;
        connection->setTcp(LISTEN_PORT);
        auto server = std::make_shared<OnewayTcpServerProbeTask>(log.logger(), connection, withConnector);
        server->acceptClient(7, 9, ONEWAY_PING);
        server->acceptClient(7, 9, ONEWAY_THROUGHPUT);
        return server;
    }

    std::shared_ptr<OnewayTcpServerProbeTask> startServer() {
        auto server = makeServer(connector);
        engine->addProbeTask(server);
        engine->runReady();
        return server;
    }

    /// Completes the hole-punch task's pending connect with a control
    /// connection on local port `localPort`.
    std::shared_ptr<FakeControlConnection> connect(uint16_t localPort) {
        auto control = connector->acceptConnect(loopback(localPort), loopback(7777));
        engine->runReady();
        return control;
    }

    std::vector<std::string> filters(const std::shared_ptr<OnewayTcpServerProbeTask>& server) const {
        std::vector<std::string> out;
        for (const auto& entry : engine->captureHandles(server)) {
            out.push_back(entry.first);
        }
        return out;
    }

    int postsTo(const std::shared_ptr<OnewayTcpServerProbeTask>& server) const {
        int posts = 0;
        for (const auto& call : engine->serviceCalls()) {
            posts += call.name == "postToTaskStrand" && call.task == server ? 1 : 0;
        }
        return posts;
    }

    /// A TCP hole request for one client port; the task connects after its
    /// wait. Returns the socket of the connect.
    std::shared_ptr<PunchSocket> punch(const std::shared_ptr<FakeControlConnection>& control, uint16_t clientPort) {
        const std::size_t before = punchSockets.size();
        EXPECT_TRUE(control->requestHole({"198.18.5.5", {clientPort}, 0, natecho::TCP, {}}, "t1"));
        engine->runReady();
        engine->advance(milliseconds(250));
        if (punchSockets.size() != before + 1) {
            ADD_FAILURE() << "no hole-punch connection";
            return nullptr;
        }
        return punchSockets.back();
    }

    /// The latest read the server asked for on `socket`, and its size.
    std::shared_ptr<asio::SocketBuffer> readBuffer(const asio::ISocketPtr& socket, std::size_t* size = nullptr,
                                                   int* reads = nullptr) const {
        const auto asked = engine->readsOf(socket);
        if (size && asked.count > 0) {
            *size = asked.size;
        }
        if (reads) {
            *reads = asked.count;
        }
        return asked.buffer;
    }

    /// The reads complete with as much of `bytes` as each one's buffer has
    /// room for (a discard: as much as it takes).
    void receive(const std::shared_ptr<OnewayTcpServerProbeTask>& server, const asio::ISocketPtr& socket,
                 const std::vector<uint8_t>& bytes) {
        engine->deliverStream(server, socket, bytes);
    }

    static std::vector<uint8_t> throughputHeader(uint8_t seconds) {
        net::OnewayTcpHeader header(true);
        header.setType(net::ConnectionOnewayTcp::message_type_v2_t::THROUGHPUT);
        header.setSequence(seconds);
        header.setTaskId(7);
        header.setAgentId(9);
        header.setRound(3);
        return std::vector<uint8_t>(header.data(), header.data() + header.size());
    }

    LogCapture log{"vx.test.OnewayServerRendezvous"};
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(42);
    std::vector<std::shared_ptr<PunchSocket>> punchSockets;
};

// Until the control connection is up both ports of the filter are the listen port.
std::string beforeConnect() { return OnewayTcpServerProbeTask::buildCaptureFilter(LISTEN_PORT, LISTEN_PORT); }

// --- The hole-punch task.

TEST_F(OnewayServerRendezvous, OnlyAConnectorMakesTheServerRunAHolePunchTask) {
    auto plain = makeServer(nullptr);
    engine->addProbeTask(plain);
    engine->runReady();
    EXPECT_FALSE(plain->getHolePunchTask());
    EXPECT_EQ(filters(plain), std::vector<std::string>{OnewayTcpServerProbeTask::buildCaptureFilter(LISTEN_PORT)});
    EXPECT_TRUE(connector->connectCalls().empty());

    auto server = makeServer(connector);
    // Agents handed in before the start wait for the hole-punch task.
    server->setAcceptedAgentIds({8, 3});
    EXPECT_FALSE(server->getHolePunchTask());
    engine->addProbeTask(server);
    engine->runReady();
    const auto holePunch = server->getHolePunchTask();
    ASSERT_TRUE(holePunch);
    EXPECT_TRUE(holePunch->isServerTask());
    EXPECT_TRUE(engine->isRunning(holePunch));
    EXPECT_EQ(holePunch->getType(), "punch5000");
    EXPECT_TRUE(log.contains("Waiting for hole punched connections"));
    // Its connect registers the server's listen port for those agents.
    const auto calls = connector->connectCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].serverForm);
    EXPECT_EQ(calls[0].tcpPort, LISTEN_PORT);
    EXPECT_EQ(calls[0].agentIds, (std::vector<natecho::AgentId>{3, 8}));
    // Until the control connection is up both ports of the filter are the listen port.
    EXPECT_EQ(filters(server), std::vector<std::string>{beforeConnect()});

    // Later changes go straight to the hole-punch task, and from it to the service.
    auto control = connect(40000);
    server->setAcceptedAgentIds({3, 8, 11});
    EXPECT_EQ(control->acceptedClients(), (std::vector<std::vector<natecho::AgentId>>{{3, 8, 11}}));
}

TEST_F(OnewayServerRendezvous, TheRegistryForwardsAllowedAgentsAndItsLastRemovalEndsBothTasks) {
    engine->serverTaskFactory = OnewayTcpServerProbeTask::makeServerTask;
    engine->connectionFactory = [](const net::ConnectionParameters& params) {
        auto connection = std::make_shared<net::Connection>(0, 0, 0);
        connection->layer3_.isIpv6 = false;
        connection->layer3_.sourceAddress = boost::asio::ip::make_address("0.0.0.0");
        connection->layer3_.destinationAddress = connection->layer3_.sourceAddress;
        connection->setTcp(params.sourcePort);
        return connection;
    };
    ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters params;
    params.serverType = ONEWAY_PING;
    params.taskId = 7;
    params.agentId = 9;
    params.connector = connector;
    params.listenPort = LISTEN_PORT;
    engine->addServerProbeTask(params, log.logger());
    engine->runReady();
    std::shared_ptr<HolePunchProbeTask> holePunch;
    engine->serverTasks().getServerProbeTask(params, [&holePunch](ravlet::prober::ServerTask& task) {
        holePunch = dynamic_cast<OnewayTcpServerProbeTask&>(task).getHolePunchTask();
    });
    ASSERT_TRUE(holePunch);
    auto control = connect(40000);
    engine->notifyServerProbeTaskAllowedAgentsChange(params);
    EXPECT_EQ(control->acceptedClients(), (std::vector<std::vector<natecho::AgentId>>{{9}}));

    engine->removeServerProbeTask(params, seconds(0));
    engine->advance(seconds(1));
    EXPECT_TRUE(holePunch->isFinished());
    EXPECT_TRUE(control->closed());
    EXPECT_EQ(connector->connectCalls().size(), 1u);
}

// --- The capture follows the control connection.

TEST_F(OnewayServerRendezvous, TheCaptureMovesToEachNewControlPortAndAnUnchangedOneKeepsItsHandle) {
    auto server = startServer();
    const int postsBefore = postsTo(server);
    auto control = connect(40000);
    // The state callback reached the server through a post onto its strand.
    EXPECT_GT(postsTo(server), postsBefore);
    const std::string first = OnewayTcpServerProbeTask::buildCaptureFilter(LISTEN_PORT, 40000);
    EXPECT_EQ(filters(server), std::vector<std::string>{first});
    EXPECT_EQ(server->getCaptureFilter(), first);
    EXPECT_TRUE(log.contains("Starting capture on ports 40000 (NATECHO) and 5000 (listen port)"));
    const auto handle = engine->captureHandles(server).at(first);

    // Lost and made again on the same local port: the capture stays as it is.
    ASSERT_TRUE(control->loseConnection());
    engine->runReady();
    control = connect(40000);
    EXPECT_EQ(engine->captureHandles(server), (std::map<std::string, ravlet::prober::PcapHandlePtr>{{first, handle}}));
    EXPECT_FALSE(log.contains("Old pcap handle was not found"));

    // On a new local port the new capture replaces the old one.
    ASSERT_TRUE(control->loseConnection());
    engine->runReady();
    control = connect(40001);
    const std::string second = OnewayTcpServerProbeTask::buildCaptureFilter(LISTEN_PORT, 40001);
    EXPECT_EQ(filters(server), std::vector<std::string>{second});
    EXPECT_TRUE(log.contains("Starting capture on ports 40001 (NATECHO) and 5000 (listen port)"));
    EXPECT_FALSE(log.contains("Old pcap handle was not found"));
    EXPECT_TRUE(engine->isCapturing(server));
}

TEST_F(OnewayServerRendezvous, AConnectionGivenUpClosesTheCaptureWithoutReplacingIt) {
    for (const bool wasUp : {false, true}) {
        SCOPED_TRACE(wasUp);
        auto server = startServer();
        const auto holePunch = server->getHolePunchTask();
        std::shared_ptr<FakeControlConnection> control;
        if (wasUp) {
            control = connect(40000);
            ASSERT_TRUE(control->loseConnection());
            engine->runReady();
        }
        holePunch->setConnectionAttempts(0);
        ASSERT_TRUE(connector->failConnect());
        engine->runReady();
        EXPECT_TRUE(holePunch->isFinished());
        EXPECT_TRUE(filters(server).empty());
        EXPECT_FALSE(engine->isCapturing(server));
        EXPECT_FALSE(log.contains("Old pcap handle was not found"));
        EXPECT_FALSE(server->isFinished());
        server->abort("end");
        engine->runReady();
    }
}

TEST_F(OnewayServerRendezvous, AFailingCaptureOnTheNewPortKeepsTheOldOne) {
    auto server = startServer();
    engine->failNextCapture("no capture for you");
    connect(40000);
    EXPECT_EQ(filters(server), std::vector<std::string>{beforeConnect()});
    EXPECT_EQ(server->getCaptureFilter(), beforeConnect());
    EXPECT_TRUE(log.contains("no capture for you"));
    EXPECT_FALSE(server->isFinished());
}

// --- Hole-punched sockets.

TEST_F(OnewayServerRendezvous, AHolePunchedSocketIsReadAsAnAcceptedStreamAndItsBytesCounted) {
    auto server = startServer();
    auto control = connect(40000);
    const auto socket = punch(control, 6000);
    ASSERT_TRUE(socket);
    const int postsBefore = postsTo(server);
    socket->completeConnect();
    engine->runReady();
    EXPECT_GT(postsTo(server), postsBefore);
    EXPECT_EQ(socket->closes, 0);
    // Without the trace of an accepted client, and read header first.
    EXPECT_FALSE(log.contains("Accepted client: "));
    std::size_t size = 0;
    ASSERT_TRUE(readBuffer(socket, &size));
    EXPECT_EQ(size, net::OnewayTcpHeader::SIZE_V2);

    const auto start = engine->now();
    receive(server, socket, throughputHeader(2));
    uint64_t total = net::OnewayTcpHeader::SIZE_V2;
    for (const std::size_t chunk : {std::size_t(1000), std::size_t(70000)}) {
        engine->advance(milliseconds(100));
        receive(server, socket, std::vector<uint8_t>(chunk, 0x5a));
        total += chunk;
    }
    engine->advance(start + milliseconds(2250) - engine->now());
    const auto results = server->takeResults(ONEWAY_PING, 7);
    ASSERT_EQ(results.size(), 1u);
    const auto result = std::dynamic_pointer_cast<OnewayMergedServerResults>(results[0]);
    ASSERT_TRUE(result && result->throughput);
    EXPECT_EQ(result->throughput->bytesRx, total);
    EXPECT_EQ(result->throughput->duration, 200u);
    EXPECT_EQ(socket->closes, 1);
}

TEST_F(OnewayServerRendezvous, ASocketThatArrivesAfterTheShutdownIsClosedAndNotRead) {
    auto server = startServer();
    auto control = connect(40000);
    const auto socket = punch(control, 6000);
    ASSERT_TRUE(socket);
    // The hole-punch task hands the socket over; before the server's strand
    // runs the hand-over, the server shuts down.
    socket->completeConnect();
    server->abort("shut down");
    engine->runReady();
    EXPECT_GE(socket->closes, 1);
    EXPECT_FALSE(readBuffer(socket));
}

// The engine's loop has ended (its stop()) before the hole-punch task hands
// the socket over: the post to the server's strand is refused, and the
// socket, which nobody will take, is closed at once, not kept until the
// engine goes.
TEST_F(OnewayServerRendezvous, ASocketHandedOverAfterTheEnginesStopIsClosedAtOnce) {
    auto server = startServer();
    auto control = connect(40000);
    const auto socket = punch(control, 6000);
    ASSERT_TRUE(socket);
    engine->stop();
    socket->completeConnect();
    EXPECT_EQ(socket->closes, 1);
    EXPECT_FALSE(readBuffer(socket));
}

// --- Shutdown.

TEST_F(OnewayServerRendezvous, ShutdownStopsTheHolePunchTaskAndLetsGoOfIt) {
    std::weak_ptr<OnewayTcpServerProbeTask> weakServer;
    std::weak_ptr<HolePunchProbeTask> weakHolePunch;
    std::shared_ptr<FakeControlConnection> control;
    {
        auto server = startServer();
        weakServer = server;
        weakHolePunch = server->getHolePunchTask();
        control = connect(40000);
        server->shutdownServer();
        EXPECT_FALSE(server->getHolePunchTask());
        engine->runReady();
        const auto holePunch = weakHolePunch.lock();
        ASSERT_TRUE(holePunch);
        EXPECT_TRUE(holePunch->isFinished());
        EXPECT_TRUE(control->closed());
        // No callback of the stopped task reaches the server any more: a
        // reported loss changes nothing, and nothing reconnects.
        const auto filtersBefore = filters(server);
        control->loseConnection();
        engine->runReady();
        EXPECT_EQ(filters(server), filtersBefore);
        EXPECT_EQ(connector->connectCalls().size(), 1u);
        server->abort("end");
        engine->runReady();
    }
    // Once the engine lets go of both tasks, nothing else holds either of
    // them: no cycle through the callbacks.
    engine.reset();
    EXPECT_TRUE(weakServer.expired());
    EXPECT_TRUE(weakHolePunch.expired());
}

TEST_F(OnewayServerRendezvous, AServerAbortedAtItsStartStopsItsHolePunchTask) {
    auto server = makeServer(connector);
    engine->failNextCapture("no capture");
    engine->addProbeTask(server);
    engine->runReady();
    EXPECT_TRUE(server->isFinished());
    EXPECT_FALSE(server->getHolePunchTask());
    // Its connect, still under way, brings a connection that is not kept.
    ASSERT_EQ(connector->pendingConnects(), 1u);
    const auto control = connect(40000);
    EXPECT_TRUE(control->closed());
    EXPECT_EQ(connector->connectCalls().size(), 1u);
}

TEST_F(OnewayServerRendezvous, AHolePunchTaskStoppedBeforeItsStartEndsAtItsStartWithoutConnecting) {
    // The engine starts a task a little after it was added: a server that
    // shuts down within that time stops a task the engine has not launched.
    auto holePunch = std::make_shared<HolePunchProbeTask>(log.logger(), connector, true, LISTEN_PORT, false);
    holePunch->stop();
    engine->addProbeTask(holePunch);
    engine->runReady();
    EXPECT_TRUE(holePunch->isFinished());
    EXPECT_TRUE(connector->connectCalls().empty());
}

} // namespace
} // namespace vx::test
