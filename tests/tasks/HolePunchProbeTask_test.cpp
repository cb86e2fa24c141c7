// The hole-punch task on the fake engine and the rendezvous double: the
// control connection's life (connects, failures, losses, stop), UDP server
// registration, hole requests and NAT checks. Nothing leaves loopback: the
// service's side of the control connection is 127.0.0.1, crafted hole
// datagrams are only recorded, and the kernel sockets are recording stubs.

#include "HolePunchProbeTask.h"

#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "net/RouteFactory.h"
#include "net/packet/Packet.h"
#include "support/FakeEngine.h"
#include "support/FakeRendezvous.h"
#include "support/LogCapture.h"
#include "support/StubSocket.h"
#include "vx/model/natecho/UdpMessage.pb.h"
#include "vx/model/natecho/UdpMessageEnvelope.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vx::test {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using ravlet::HolePunchProbeTask;
namespace net = ravlet::net;
namespace asio = ravlet::asio;
namespace natecho = ::vx::natecho;
using tcp = boost::asio::ip::tcp;

// Records connects and datagrams; nothing reaches a network.
class RecordingSocket : public StubSocket {
public:
    explicit RecordingSocket(bool tcp) : tcp_(tcp) {}
    bool isTcp() override { return tcp_; }
    // A running count, not a closed flag: tests compare it before and after a step to see that a
    // second close did not happen, or that exactly one did.
    void close() override { ++closes; }
    // The handler is stored and not run, so a connect stays pending until a test calls
    // refuseConnects(), or takes the handler out of `connects` and runs it with the outcome it
    // wants.
    void asyncConnect(const Endpoint& destination, ConnectHandler handler) override {
        connectTargets.push_back(destination);
        connects.push_back(std::move(handler));
    }
    // The bytes are copied, as the caller's pointer need not outlive the call. The write handler
    // is dropped without being called, so nothing that waits for a completion through this socket
    // would go on.
    void asyncSendToUdp(const Endpoint& destination, const void* data, size_t size, WriteHandler) override {
        datagrams.emplace_back(destination, std::string(static_cast<const char*>(data), size));
    }
    /// Every pending connect fails as refused.
    void refuseConnects() {
        // The pending handlers are moved out and the list emptied before the first one runs. A
        // connect that a handler starts on this same socket is then kept for the next call instead
        // of being refused in this pass, and no handler runs twice.
        auto pending = std::move(connects);
        connects.clear();
        for (auto& handler : pending) {
            handler(boost::asio::error::connection_refused);
        }
    }

    std::vector<Endpoint> connectTargets;
    std::vector<ConnectHandler> connects;
    std::vector<std::pair<Endpoint, std::string>> datagrams;
    int closes = 0;

private:
    bool tcp_;
};

// Counts messages, not occurrences: a message that holds the text twice counts once. That is what
// the tests on bounded warnings need, where one summary message stands for many events.
int countOf(const std::vector<std::string>& messages, const std::string& text) {
    int n = 0;
    for (const auto& message : messages) {
        n += message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Each test drives the task by hand. runReady() runs what is queued, advance() moves the clock,
// and the connector and control doubles answer when told to. Whatever connection the task asks the
// engine for comes from the factory set in SetUp, which leaves its parameters in `created` and its
// stub in `sockets`. Nothing happens between two calls unless the test makes it happen, so the
// order of runReady() and advance() is part of what is checked.
class HolePunch : public ::testing::Test {
protected:
    void SetUp() override {
        engine->routeFactory = [](const boost::asio::ip::address&) {
            return std::make_shared<net::Route>(net::Interface("veth0"), boost::asio::ip::make_address("198.18.0.1"));
        };
        // The lambda holds the fixture, not the engine. Tests that copy this factory into an
        // engine of their own therefore still record in the fixture's `created` and `sockets`, and
        // still use up its `failConnections`; they clear those or remember their size first.
        engine->connectionFactory = [this](const net::ConnectionParameters& params) {
            // Recorded before the possible throw, so `created` counts the attempts, the failed
            // ones included, while `sockets` holds only those that succeeded.
            created.push_back(params);
            // Counts down to zero, then connections succeed again. With 1, the first creation
            // throws and the next one works, which lets a test register the same port again after
            // its bind failed.
            if (failConnections > 0) {
                --failConnections;
                throw std::runtime_error("Address already in use");
            }
            const bool isTcp = params.layer4 == net::Layer4Protocol::TCP;
            auto socket = std::make_shared<RecordingSocket>(isTcp);
            sockets.push_back(socket);
            auto connection = std::make_shared<net::Connection>(0, 0, 0);
            connection->layer3_.isIpv6 = false;
            connection->layer3_.sourceAddress = boost::asio::ip::make_address("127.0.0.1");
            // A plain UDP server socket has no peer, and make_address throws on an empty string,
            // so the destination is filled in only when the task gave one.
            if (!params.destination.empty()) {
                connection->layer3_.destinationAddress = boost::asio::ip::make_address(params.destination);
            }
            if (isTcp) {
                connection->setTcp(params.sourcePort, params.destinationPort, false);
            } else {
                connection->setUdp(params.sourcePort, params.destinationPort);
            }
            connection->attachSocket(socket);
            return connection;
        };
    }

    // A pending connect holds its connection, which holds the socket: the
    // stub keeps the handler where an event loop would, so drop it here.
    void TearDown() override {
        for (const auto& socket : sockets) {
            socket->connects.clear();
        }
    }

    // The task logs to the fixture's `log` and reports each change of its connection in `states`.
    // A `tcpPort` of 0 turns TCP punching off, as the refusal test uses it. No attempt limit is
    // set here, so such a task retries failed connects without end.
    std::shared_ptr<HolePunchProbeTask> makeTask(int tcpPort = 5001, bool acceptsClients = true) {
        auto task = std::make_shared<HolePunchProbeTask>(log.logger(), connector, acceptsClients, tcpPort, true);
        task->setConnectionStateCallback([this](bool up) { states.push_back(up); });
        return task;
    }

    /// Starts the task and completes its connect; the service is on loopback.
    std::shared_ptr<FakeControlConnection> startConnected(const std::shared_ptr<HolePunchProbeTask>& task) {
        // The first runReady() lets the task start and call the connector; only then is there a
        // pending connect to accept. The first endpoint is the task's own side, whose port 40000
        // it reports as its source port, and the second is the service's. The second runReady()
        // lets the task take the connection over, so its close and hole request handlers are set
        // when this returns.
        engine->addProbeTask(task);
        engine->runReady();
        auto control = connector->acceptConnect({boost::asio::ip::make_address("127.0.0.1"), 40000},
                                                {boost::asio::ip::make_address("127.0.0.1"), 7777});
        engine->runReady();
        return control;
    }

    /// The socket of the latest read the task started.
    asio::ISocketPtr lastReadSocket() const {
        // Searched from the back because several ports may have reads started: the newest one
        // wins. A test that needs the socket of an earlier port has to fetch it before it
        // registers the next. The result is null when no read was started, hence the ASSERT_TRUE
        // at the callers.
        for (auto it = engine->serviceCalls().rbegin(); it != engine->serviceCalls().rend(); ++it) {
            if (it->name == "startSocketRead" || it->name == "startSocketTcpRead") {
                return it->socket;
            }
        }
        return nullptr;
    }

    /// A datagram of `bytes` from `from` completing the read on `socket`.
    static std::shared_ptr<asio::SocketBuffer> datagram(const asio::ISocketPtr& socket, const asio::Endpoint& from,
                                                        const std::string& bytes) {
        // Advancing writePos is what makes the copied bytes count as received. An empty string
        // leaves it where it was, as for a read that failed. std::copy checks no bounds, so keep
        // `bytes` short: the longest used here is 20.
        auto buffer = std::make_shared<asio::SocketBuffer>(socket, from, 64);
        std::copy(bytes.begin(), bytes.end(), buffer->writePtr());
        buffer->writePos += bytes.size();
        return buffer;
    }

    // Looks through all sends since the engine was made, not only the new ones, so a second call
    // returns the earlier packets again. Packets without a UDP layer are passed over.
    std::vector<FakeEngine::Send> sendsTo(uint16_t port) const {
        std::vector<FakeEngine::Send> out;
        for (const auto& send : engine->sends()) {
            const auto* udp = send.packet->getLayer<net::packet::UdpLayer>();
            if (udp && udp->getDestinationPort() == port) {
                out.push_back(send);
            }
        }
        return out;
    }

    LogCapture log{"vx.test.HolePunch"};
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(42);
    std::vector<std::shared_ptr<RecordingSocket>> sockets;
    std::vector<net::ConnectionParameters> created;
    int failConnections = 0;
    std::vector<bool> states;
};

// --- Life cycle and the control connection.

TEST_F(HolePunch, AgentsGivenBeforeTheStartTravelInTheConnectAndNothingFollows) {
    auto task = makeTask();
    EXPECT_EQ(task->getType(), "punch5001");
    // The second call replaces the first set rather than adding to it: 12 and 7 are gone, and 8, 3
    // goes out in ascending order as 3, 8. As the connect itself carries the list, no
    // setAcceptedClients call may follow it.
    task->setAcceptedAgentIds({12, 7});
    task->setAcceptedAgentIds({8, 3});
    auto control = startConnected(task);
    ASSERT_TRUE(control);
    ASSERT_EQ(connector->connectCalls().size(), 1u);
    EXPECT_TRUE(connector->connectCalls()[0].serverForm);
    EXPECT_EQ(connector->connectCalls()[0].tcpPort, 5001);
    EXPECT_EQ(connector->connectCalls()[0].agentIds, (std::vector<natecho::AgentId>{3, 8}));
    EXPECT_EQ(control->count("setAcceptedClients"), 0);
    EXPECT_TRUE(control->connectionFlag());
    EXPECT_EQ(control->count("setHoleRequestHandler"), 1);
    EXPECT_EQ(control->count("setCloseHandler"), 1);
    EXPECT_EQ(states, std::vector<bool>{true});
    EXPECT_EQ(task->getNatechoSourcePort(), 40000);
    EXPECT_TRUE(log.contains("Connection to NATECHO successful (source port 40000)"));

    // The same set again: no call; a change: one call.
    task->setAcceptedAgentIds({3, 8});
    EXPECT_EQ(control->count("setAcceptedClients"), 0);
    task->setAcceptedAgentIds({3, 9});
    // Exactly one list in all: the repeated set {3, 8} made no call although it was given in
    // another order than at first, and {3, 9} is sent whole, not as a difference.
    EXPECT_EQ(control->acceptedClients(), (std::vector<std::vector<natecho::AgentId>>{{3, 9}}));
}

TEST_F(HolePunch, AgentsChangedDuringTheConnectAreSentRightAfterIt) {
    auto task = makeTask();
    engine->addProbeTask(task);
    engine->runReady();
    // The connect has already gone out with the old, empty list, and is not accepted yet. The new
    // list can no longer travel in it, so the task has to keep it and send it once connected;
    // otherwise the service would go on with no accepted agents.
    task->setAcceptedAgentIds({8, 3});
    auto control = connector->acceptConnect({boost::asio::ip::make_address("127.0.0.1"), 40000},
                                            {boost::asio::ip::make_address("127.0.0.1"), 7777});
    engine->runReady();
    EXPECT_EQ(control->acceptedClients(), (std::vector<std::vector<natecho::AgentId>>{{3, 8}}));
    EXPECT_TRUE(log.contains("Sending list of pending accepted clients: [3,8]"));
}

TEST_F(HolePunch, FailedConnectsRetryEveryFiveSecondsUntilTheAttemptsRunOut) {
    struct Case {
        int attempts;
        int connects;
        int warnings;
    };
    // The limit counts retries, not connects. With 0 the first connect is still made, and its
    // failure ends the task with no warning. With 2 there are 1 + 2 = 3 connects, of which two
    // failures warn; the failure that uses up the limit is told by the limit message instead.
    for (const Case c : {Case{0, 1, 0}, Case{2, 3, 2}}) {
        SCOPED_TRACE(c.attempts);
        auto engine2 = FakeEngine::create();
        auto connector2 = std::make_shared<FakeConnector>();
        LogCapture capture("vx.test.HolePunch.attempts" + std::to_string(c.attempts));
        auto task = std::make_shared<HolePunchProbeTask>(capture.logger(), connector2, false, 0, false);
        std::vector<bool> seen;
        task->setConnectionStateCallback([&seen](bool up) { seen.push_back(up); });
        task->setConnectionAttempts(c.attempts);
        engine2->addProbeTask(task);
        engine2->runReady();
        // One round is: the failure is handled and arms the retry, five seconds pass, the retry
        // connects. failConnect() returns false once no connect is pending, which ends the loop;
        // the 20 only bounds it should the task never give up.
        for (int i = 0; i < 20 && connector2->failConnect(); ++i) {
            engine2->runReady();
            engine2->advance(seconds(5));
            engine2->runReady();
        }
        EXPECT_EQ(static_cast<int>(connector2->connectCalls().size()), c.connects);
        // This task accepts no clients and has TCP port 0, so it connects in the other form than
        // the server tasks of the fixture.
        EXPECT_FALSE(connector2->connectCalls()[0].serverForm);
        int warnings = 0;
        for (const auto& message : capture.messages()) {
            warnings += message.find("Connection to NATECHO failed: ") != std::string::npos;
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_TRUE(capture.contains("Reached NATECHO connection attempt limit"));
        // The owner hears of the failure once, when the task gives up, not at each failed connect.
        EXPECT_EQ(seen, std::vector<bool>{false});
        EXPECT_TRUE(engine2->isDone(task));
    }
}

TEST_F(HolePunch, UnlimitedAttemptsKeepRetrying) {
    auto task = makeTask();
    engine->addProbeTask(task);
    engine->runReady();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(connector->failConnect());
        engine->runReady();
        // No connect may be pending before the five seconds are over: a retry made at once would
        // show here as 1 and would hammer a service that is down.
        EXPECT_EQ(connector->pendingConnects(), 0u);
        engine->advance(seconds(5));
        engine->runReady();
        EXPECT_EQ(connector->pendingConnects(), 1u);
    }
    EXPECT_TRUE(log.contains("Retrying in 5 seconds"));
    EXPECT_FALSE(engine->isDone(task));
}

TEST_F(HolePunch, ALostConnectionReconnectsAtOnceAndRegistersItsPortsAgainInOrder) {
    auto task = makeTask();
    auto control = startConnected(task);
    task->registerUdpServer(6000);
    task->registerUdpServer(5000);
    // Requested in the order of registration here. After the reconnect the ports come in ascending
    // order, 5000 before 6000, whatever order they were registered in.
    EXPECT_EQ(control->nonceRequests(), (std::vector<int>{6000, 5000}));
    ASSERT_TRUE(control->loseConnection());
    engine->runReady();
    EXPECT_TRUE(log.contains("Lost connection to NATECHO server"));
    // Without a connection there is no source port to give, so a caller has to expect the
    // exception in the time between a loss and the reconnect.
    EXPECT_THROW(task->getNatechoSourcePort(), std::runtime_error);
    // The clock has not moved: a lost connection is replaced at once, unlike a failed connect,
    // which waits five seconds.
    ASSERT_EQ(connector->pendingConnects(), 1u);
    auto second = connector->acceptConnect({boost::asio::ip::make_address("127.0.0.1"), 40001},
                                           {boost::asio::ip::make_address("127.0.0.1"), 7777});
    engine->runReady();
    EXPECT_EQ(second->nonceRequests(), (std::vector<int>{5000, 6000}));
    EXPECT_EQ(task->getNatechoSourcePort(), 40001);
    // A nonce answer of the lost connection finds no registered port on it.
    const auto sendsBefore = engine->sends().size();
    // The old double still holds its two unanswered requests and answers the one for port 6000.
    // That port is registered again by now, but on the new connection, so an answer must be
    // matched to the connection it was asked on and not just to the port. If it were accepted,
    // echoes with a nonce of the lost connection would go out and the number of sends would grow.
    EXPECT_TRUE(control->answerNonces(9000, {"old"}));
    engine->runReady();
    EXPECT_TRUE(log.contains("Dropping UDP nonces for port 6000: it is not registered"));
    EXPECT_EQ(engine->sends().size(), sendsBefore);
    EXPECT_EQ(second->pendingNonceRequests(), 2u);
}

TEST_F(HolePunch, AfterStopNothingReconnects) {
    auto task = makeTask();
    auto control = startConnected(task);
    task->stop();
    // Stopping twice must be harmless, as must the third call below, on a task that has already
    // finished.
    task->stop();
    EXPECT_TRUE(control->closed());
    // The client reports the close the task asked for.
    ASSERT_TRUE(control->loseConnection());
    engine->runReady();
    // Six times the delay between retries. A reconnect armed by the reported close would show up
    // as a second connect call.
    engine->advance(seconds(30));
    engine->runReady();
    EXPECT_TRUE(engine->isDone(task));
    EXPECT_EQ(connector->connectCalls().size(), 1u);
    EXPECT_EQ(connector->pendingConnects(), 0u);
    task->stop(); // finished: nothing
}

TEST_F(HolePunch, StopDuringAFailedConnectSchedulesNoRetry) {
    auto task = makeTask();
    engine->addProbeTask(task);
    engine->runReady();
    ASSERT_TRUE(connector->failConnect());
    engine->runReady(); // the retry is armed
    // The retry timer is already running here, so the end has to take it back or make it do
    // nothing. Ten seconds cover the five-second delay twice, and still only the first connect has
    // been made.
    task->abort("any reason");
    engine->runReady();
    engine->advance(seconds(10));
    engine->runReady();
    EXPECT_TRUE(engine->isDone(task));
    EXPECT_EQ(connector->connectCalls().size(), 1u);
}

TEST_F(HolePunch, LateAnswersReachNoDestroyedTaskAndTheDestructorOnlyCloses) {
    std::shared_ptr<FakeControlConnection> control;
    {
        auto task = makeTask();
        control = startConnected(task);
        task->requestNatCheck(natecho::UDP, [](natecho::NatResult) { FAIL() << "called after destruction"; });
        // The engine goes first, with the task unfinished, so the reset after it drops the last
        // reference and runs the task's destructor here rather than in some later step of the
        // engine.
        engine.reset(); // the engine let go of the unfinished task
        task.reset();
    }
    // The test's reference keeps the double alive beyond the task. What the task left with it (the
    // NAT check's answer, the close handler, the hole request handler) is run now and must find no
    // task, without a crash and without calling the host's callback.
    EXPECT_TRUE(control->closed());
    EXPECT_TRUE(control->answerNatCheck({}, "c1", natecho::NatResult(5)));
    EXPECT_TRUE(control->loseConnection());
    EXPECT_TRUE(control->requestHole({"198.18.5.5", {7000}, 5000, natecho::UDP, {}}, "r1"));
}

// --- UDP server registration.

TEST_F(HolePunch, RegistrationOutcomes) {
    auto task = makeTask();
    auto control = startConnected(task);
    // The source an echo must come from: the service's address as given in startConnected, with
    // the port that came with the nonces. A datagram from port 9001 of the same host does not
    // count.
    const asio::Endpoint echo("127.0.0.1", 9000, asio::IPV4, int(net::Layer4Protocol::UDP));
    std::map<int, std::vector<bool>> results;
    // Keeps every call per port, in order, so a callback that ran twice shows as two entries and
    // one that never ran as an empty list.
    auto recordFor = [&results](int port) { return [&results, port](bool ok) { results[port].push_back(ok); }; };

    // The echo comes back from the service: true.
    task->registerUdpServer(5000, recordFor(5000));
    ASSERT_TRUE(control->answerNonces(9000, {"n1", "n2", "n3", "n4", "n5"}));
    engine->runReady();
    // Fetched now, before the next port is registered: from then on lastReadSocket() would return
    // that port's socket.
    auto socket = lastReadSocket();
    ASSERT_TRUE(socket);
    // A datagram from elsewhere is ignored and the wait goes on.
    task->handleSocketRead({}, datagram(socket, asio::Endpoint("127.0.0.1", 9001, asio::IPV4, 3), "x"));
    EXPECT_TRUE(results[5000].empty());
    task->handleSocketRead({}, datagram(socket, echo, std::string(20, 'r')));
    EXPECT_EQ(results[5000], std::vector<bool>{true});

    // No echo within 2 s: false.
    task->registerUdpServer(5002, recordFor(5002));
    ASSERT_TRUE(control->answerNonces(9000, {"m1"}));
    engine->runReady();
    // The wait for the echo ends exactly here. No datagram was handed over for this port, so the
    // time-out alone makes the outcome false.
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_EQ(results[5002], std::vector<bool>{false});

    // A failed read: false.
    task->registerUdpServer(5003, recordFor(5003));
    ASSERT_TRUE(control->answerNonces(9000, {"k1"}));
    engine->runReady();
    task->handleSocketRead(boost::asio::error::connection_refused, datagram(lastReadSocket(), echo, ""));
    EXPECT_EQ(results[5003], std::vector<bool>{false});

    // A failed nonce request: false.
    task->registerUdpServer(5004, recordFor(5004));
    // The last argument makes the request itself fail. The registration ends without an echo being
    // sent or waited for.
    ASSERT_TRUE(control->answerNonces(0, {}, false));
    engine->runReady();
    EXPECT_EQ(results[5004], std::vector<bool>{false});

    // A port that cannot be bound: false, and it is not left registered.
    failConnections = 1;
    task->registerUdpServer(5005, recordFor(5005));
    // The outcome is there without a runReady(): binding happens inside the call, so a host may be
    // called back before registerUdpServer returns and must not hold a lock its callback needs.
    EXPECT_EQ(results[5005], std::vector<bool>{false});
    task->registerUdpServer(5005, recordFor(5005));
    // The second attempt gets as far as asking for nonces. Had the failed one stayed registered,
    // it would have been ignored like the repeated registration of 5000 below.
    EXPECT_EQ(control->nonceRequests().back(), 5005);

    // Registered already: ignored, the callback is never called.
    task->registerUdpServer(5000, recordFor(5000));
    EXPECT_EQ(results[5000], std::vector<bool>{true});
    EXPECT_TRUE(log.contains("Ignoring UDP server register request for port 5000 as it's already registered"));
}

TEST_F(HolePunch, ARegistrationWaitingForItsEchoFailsWhenTheConnectionIsLost) {
    auto task = makeTask();
    auto control = startConnected(task);
    std::vector<bool> results;
    task->registerUdpServer(5000, [&results](bool ok) { results.push_back(ok); });
    ASSERT_TRUE(control->answerNonces(9000, {"n1"}));
    engine->runReady();
    const auto socket = lastReadSocket();
    ASSERT_TRUE(socket);
    // The clock stands still from here to the first check, so it is the loss that ends the
    // registration, not the two-second time-out.
    ASSERT_TRUE(control->loseConnection());
    engine->runReady();
    EXPECT_EQ(results, std::vector<bool>{false});
    // The cancelled read and the echo wait end without a second report.
    task->handleSocketRead(boost::asio::error::operation_aborted,
                           datagram(socket, asio::Endpoint("127.0.0.1", 9000, asio::IPV4, 3), ""));
    // Now the deadline of the echo passes as well. The registration has been reported, so neither
    // the cancelled read nor the deadline may call back again.
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(HolePunch, UnregisteringAPortEndsItsPendingRegistrationWithFalseOnce) {
    auto task = makeTask();
    auto control = startConnected(task);
    const asio::Endpoint echo("127.0.0.1", 9000, asio::IPV4, int(net::Layer4Protocol::UDP));
    std::map<int, std::vector<bool>> results;
    auto recordFor = [&results](int port) { return [&results, port](bool ok) { results[port].push_back(ok); }; };

    // Waiting for its echo.
    task->registerUdpServer(5000, recordFor(5000));
    ASSERT_TRUE(control->answerNonces(9000, {"n1"}));
    engine->runReady();
    const auto socket = lastReadSocket();
    ASSERT_TRUE(socket);
    task->unregisterUdpServer(5000);
    engine->runReady();
    EXPECT_EQ(results[5000], std::vector<bool>{false});
    // Its cancelled read and its echo wait report nothing more.
    task->handleSocketRead(boost::asio::error::operation_aborted, datagram(socket, echo, ""));
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_EQ(results[5000], std::vector<bool>{false});

    // Waiting for its nonces: their answer finds the port gone.
    task->registerUdpServer(5001, recordFor(5001));
    task->unregisterUdpServer(5001);
    // While the nonces are still awaited, unregistering reports nothing yet. It is the answer that
    // finds the port gone and ends the registration with false, so the callback comes only after
    // the service has replied.
    EXPECT_TRUE(results[5001].empty());
    ASSERT_TRUE(control->answerNonces(9000, {"m1"}));
    engine->runReady();
    EXPECT_EQ(results[5001], std::vector<bool>{false});

    // Its echo already read when the port goes, and handed over before the
    // read's end: the registration still ends, with false, once.
    task->registerUdpServer(5003, recordFor(5003));
    ASSERT_TRUE(control->answerNonces(9000, {"j1"}));
    engine->runReady();
    const auto late = lastReadSocket();
    ASSERT_TRUE(late);
    task->unregisterUdpServer(5003);
    // No runReady() lies between the unregistering and this read, so the echo arrives while work
    // queued by the unregistering is still waiting. A good echo alone would mean true, but the
    // port is already gone and the outcome must be false; the deadline run through below must not
    // add a second one.
    task->handleSocketRead({}, datagram(late, echo, std::string(20, 'r')));
    engine->runReady();
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_EQ(results[5003], std::vector<bool>{false});

    // Registered already: unregistering it calls nothing back.
    task->registerUdpServer(5002, recordFor(5002));
    ASSERT_TRUE(control->answerNonces(9000, {"k1"}));
    engine->runReady();
    task->handleSocketRead({}, datagram(lastReadSocket(), echo, std::string(20, 'r')));
    // This registration was settled with true when its echo came. Unregistering has no pending
    // callback left to end, so the list keeps its single entry.
    task->unregisterUdpServer(5002);
    engine->runReady();
    EXPECT_EQ(results[5002], std::vector<bool>{true});
}

TEST_F(HolePunch, RegistrationWhileDisconnectedFailsOnlyWhenNoReconnectWillCome) {
    auto task = makeTask();
    // With no attempt left no reconnect will ever take the registration up, so it fails inside the
    // call. The task has not even been given to an engine.
    task->setConnectionAttempts(0);
    std::vector<bool> results;
    task->registerUdpServer(5000, [&results](bool ok) { results.push_back(ok); });
    EXPECT_EQ(results, std::vector<bool>{false});

    // Without a limit a connection may still come, so the registration is kept silently: the
    // shared `results` still holds only the first task's entry. Once connected, the task asks for
    // this port's nonces by itself.
    auto waiting = makeTask();
    waiting->registerUdpServer(5000, [&results](bool ok) { results.push_back(ok); });
    EXPECT_EQ(results.size(), 1u);
    auto control = startConnected(waiting);
    EXPECT_EQ(control->nonceRequests(), std::vector<int>{5000});
}

TEST_F(HolePunch, EchoesUseTheNoncesFromTheBackAndRepeatEveryTenSeconds) {
    auto task = makeTask();
    auto control = startConnected(task);
    task->registerUdpServer(5000);
    ASSERT_TRUE(control->answerNonces(9000, {"n1", "n2", "n3", "n4", "n5"}));
    engine->runReady();
    std::vector<std::string> nonces;
    // Emptied at each call, since sendsTo() returns the earlier echoes too; the result is thus the
    // whole history in order. A failed ASSERT only leaves this lambda, and the comparison after
    // the call then fails on the short list.
    auto collect = [&] {
        nonces.clear();
        for (const auto& send : sendsTo(9000)) {
            const auto* raw = send.packet->getLayer<net::packet::RawLayer>();
            ASSERT_TRUE(raw);
            ::vx::model::natecho::UdpMessage message;
            const auto& bytes = raw->getPayload();
            ASSERT_TRUE(natecho::parseUdpMessage(reinterpret_cast<const char*>(bytes.data()), bytes.size(), message));
            // 42 is the agent id the connector was made with, and 5001 the task's TCP port. With
            // them the service can tell whose port the echo shows it.
            EXPECT_EQ(message.agent_id(), 42);
            EXPECT_EQ(message.local_udp_port(), 5000);
            EXPECT_EQ(message.local_tcp_port(), 5001);
            EXPECT_EQ(message.flags_size(), 0);
            nonces.push_back(message.nonce());
        }
    };
    collect();
    // The first round takes three nonces at once from the back of the list. Of the five, n2 and n1
    // are left.
    EXPECT_EQ(nonces, (std::vector<std::string>{"n5", "n4", "n3"}));
    engine->advance(seconds(10));
    engine->runReady();
    engine->advance(seconds(10));
    engine->runReady();
    collect();
    // Each ten-second repeat takes one more nonce: n2 at 10 s, n1 at 20 s. The list is then empty,
    // but nothing is requested yet; the repeat at 30 s finds no nonce and asks for more.
    EXPECT_EQ(nonces, (std::vector<std::string>{"n5", "n4", "n3", "n2", "n1"}));
    EXPECT_EQ(control->pendingNonceRequests(), 0u);
    engine->advance(seconds(10));
    engine->runReady();
    EXPECT_EQ(control->pendingNonceRequests(), 1u);
    EXPECT_TRUE(log.contains("Requesting more UDP nonces for port 5000"));
}

// --- Hole requests.

TEST_F(HolePunch, AUdpHoleRequestSendsOneDatagramOnTheScheduleToTheFirstPort) {
    auto task = makeTask();
    auto control = startConnected(task);
    // Needed for the request to be accepted, as only registered ports may send hole datagrams. The
    // nonces are never answered here, so a registration still under way is enough.
    task->registerUdpServer(5000);
    const auto start = engine->now();
    ASSERT_TRUE(control->requestHole({"198.18.5.5", {7000, 7001}, 5000, natecho::UDP, {}}, "r1"));
    engine->runReady();
    engine->advance(seconds(2));
    engine->runReady();
    const auto sends = sendsTo(7000);
    ASSERT_EQ(sends.size(), 6u);
    std::vector<int64_t> offsets;
    for (const auto& send : sends) {
        // Taken from the time each send was scheduled for, not from when the test looked, so one
        // advance over two seconds is enough to check the whole schedule.
        offsets.push_back((send.sendTime - start).total_milliseconds());
        EXPECT_EQ(send.packet->getLayer<net::packet::UdpLayer>()->getSourcePort(), 5000);
        EXPECT_EQ(send.packet->getIpLayer()->getDestinationIp(), "198.18.5.5");
        EXPECT_EQ(send.packet->getIpLayer()->getSourceIp(), "198.18.0.1");
    }
    // One datagram goes out six times, with growing gaps of 20, 30, 150, 400 and 600 ms. A UDP
    // request uses only the first of its client ports.
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 20, 50, 200, 600, 1200}));
    EXPECT_TRUE(sendsTo(7001).empty());
    // The service is told once per request, not once per send.
    EXPECT_EQ(control->holeDatagramsSent(), std::vector<std::string>{"r1"});
}

TEST_F(HolePunch, HoleRequestsFromOutsideAreRefusedWithAWarningAndNothingSent) {
    struct Case {
        const char* name;
        natecho::HoleRequestInformation request;
        int tcpPort;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"loopback", {"127.0.0.1", {7000}, 5000, natecho::UDP, {}}, 5001, "not a unicast host address"},
        {"loopback6", {"::1", {7000}, 5000, natecho::TCP, {}}, 5001, "not a unicast host address"},
        {"mapped loopback", {"::ffff:127.0.0.1", {7000}, 5000, natecho::UDP, {}}, 5001, "not a unicast host"},
        {"unspecified", {"0.0.0.0", {7000}, 5000, natecho::UDP, {}}, 5001, "not a unicast host address"},
        {"unspecified6", {"::", {7000}, 5000, natecho::TCP, {}}, 5001, "not a unicast host address"},
        {"multicast", {"224.0.0.1", {7000}, 5000, natecho::UDP, {}}, 5001, "not a unicast host address"},
        {"multicast6", {"ff02::1", {7000}, 5000, natecho::TCP, {}}, 5001, "not a unicast host address"},
        {"broadcast", {"255.255.255.255", {7000}, 5000, natecho::UDP, {}}, 5001, "not a unicast host address"},
        {"host name", {"peer.example", {7000}, 5000, natecho::TCP, {}}, 5001, "not an address literal"},
        {"empty host", {"", {7000}, 5000, natecho::UDP, {}}, 5001, "not an address literal"},
        {"unregistered port",
         {"198.18.5.5", {7000}, 5999, natecho::UDP, {}},
         5001,
         "Refused UDP hole request from port 5999: not a registered UDP server port"},
        {"no client ports",
         {"198.18.5.5", {}, 5000, natecho::UDP, {}},
         5001,
         "Received hole request having no client ports"},
        {"TCP punching off", {"198.18.5.5", {7000}, 5000, natecho::TCP, {}}, 0, "Received unexpected TCP hole request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine2 = FakeEngine::create();
        engine2->routeFactory = engine->routeFactory;
        engine2->connectionFactory = engine->connectionFactory;
        auto connector2 = std::make_shared<FakeConnector>();
        LogCapture capture(std::string("vx.test.HolePunch.refusal.") + c.name);
        auto task = std::make_shared<HolePunchProbeTask>(capture.logger(), connector2, true, c.tcpPort, false);
        engine2->addProbeTask(task);
        engine2->runReady();
        auto control = connector2->acceptConnect({boost::asio::ip::make_address("127.0.0.1"), 40000},
                                                 {boost::asio::ip::make_address("127.0.0.1"), 7777});
        engine2->runReady();
        // With port 5000 registered, the UDP rows fail for the reason in their name and not for an
        // unknown port. Registering makes a connection itself, which is why the count is taken
        // only after it.
        task->registerUdpServer(5000);
        const auto createdBefore = created.size();
        ASSERT_TRUE(control->requestHole(c.request, "r1"));
        engine2->runReady();
        // Well beyond the wait before a TCP attempt and the whole schedule of a UDP request, so
        // something sent late would be seen too.
        engine2->advance(seconds(10));
        engine2->runReady();
        EXPECT_TRUE(capture.contains(c.warning));
        EXPECT_TRUE(engine2->sends().empty());
        EXPECT_EQ(created.size(), createdBefore);
        EXPECT_TRUE(control->holeRequestsAccepted().empty());
        EXPECT_TRUE(control->holeDatagramsSent().empty());
    }
}

// Hole requests come relayed from other agents at their rate: what they make
// the task warn of is bounded in all, whatever the number of hosts. Per kind,
// the first at once as it is, then one line per interval with the count and
// the host that sent the most (a line for many hosts names none of them); the
// task's end tells what is still held back.
TEST_F(HolePunch, RefusedHoleRequestsFromManyHostsAreWarnedOfOncePerIntervalInAll) {
    auto task = makeTask();
    auto control = startConnected(task);
    const auto warnings = [this] { return countOf(log.messages(), "Refused UDP hole request from port 5999"); };
    // 200 hosts, one of them sending 50 more, all within one interval; and a second kind beside.
    for (int i = 0; i < 250; ++i) {
        // Requests 0 to 199 come from .1 to .200, one each, and the other 50 all from .250. The
        // first is warned of at once, which leaves 249 for the summary, and .250 is the host named
        // in it.
        const std::string host = "198.18.6." + std::to_string(i < 200 ? i + 1 : 250);
        ASSERT_TRUE(control->requestHole({host, {7000}, 5999, natecho::UDP, {}}, "u" + std::to_string(i)));
        engine->runReady();
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(control->requestHole({"198.18.7.1", {}, 5000, natecho::UDP, {}}, "n" + std::to_string(i)));
        engine->runReady();
    }
    // Requests for 100 multicast hosts, one each: the line for many names none of them, not even the last.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(control->requestHole({"224.0.1." + std::to_string(i + 1), {7000}, 5000, natecho::UDP, {}},
                                         "m" + std::to_string(i)));
        engine->runReady();
    }
    EXPECT_EQ(warnings(), 1);
    EXPECT_TRUE(log.contains("Refused UDP hole request from port 5999: not a registered UDP server port"));
    EXPECT_EQ(countOf(log.messages(), "Received hole request having no client ports"), 1);
    // The clock stood still during the loops, so the interval runs from the first refusals. One
    // millisecond before its end nothing more may be told; the next millisecond brings one summary
    // for each kind.
    engine->advance(HolePunchProbeTask::PEER_WARNING_INTERVAL - milliseconds(1));
    engine->runReady();
    EXPECT_EQ(warnings(), 1);
    engine->advance(milliseconds(1));
    engine->runReady();
    ASSERT_EQ(warnings(), 2) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains("Refused UDP hole request from port 5999: not a registered UDP server port (249 UDP hole "
                             "requests from unregistered ports refused since the last such line; most caused by "
                             "198.18.6.250)"));
    // Each kind keeps its own count: ten requests without ports give one warning and nine held
    // back, a hundred multicast hosts one and 99. Neither adds to the 249 of the other kind.
    EXPECT_TRUE(log.contains("Received hole request having no client ports (9 hole requests without client ports "
                             "ignored since the last such line; most caused by 198.18.7.1)"));
    EXPECT_TRUE(log.contains("Refused hole request for a host: not a unicast host address (99 hole requests refused "
                             "for their host since the last such line; spread over many causes)"))
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(countOf(log.messages(), "224.0.1.100"), 0);
    // Nothing more is held back: no further line.
    engine->advance(HolePunchProbeTask::PEER_WARNING_INTERVAL * 3);
    engine->runReady();
    EXPECT_EQ(warnings(), 2);
    EXPECT_TRUE(engine->sends().empty());
    EXPECT_TRUE(control->holeDatagramsSent().empty());

    // Held back when the task goes: told at its end.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(control->requestHole({"198.18.6.9", {7000}, 5999, natecho::UDP, {}}, "late"));
        engine->runReady();
    }
    // Quiet intervals have passed, so the first of these three is again told at once, as the third
    // line. The other two are held back and come as the fourth when the task ends.
    EXPECT_EQ(warnings(), 3);
    task->stop();
    engine->runReady();
    control.reset();
    task.reset();
    engine.reset();
    EXPECT_EQ(warnings(), 4);
    EXPECT_TRUE(log.contains("(2 UDP hole requests from unregistered ports refused since the last such line; most "
                             "caused by 198.18.6.9)"));
}

// What is held back is told at the task's end, however it ends, not when the
// task is destroyed (a host may keep its engine long after, or never let go
// of it); the end lets go of the flush timer, whose wait would hold the task.
TEST_F(HolePunch, ItsEndTellsTheWarningsHeldBackAndLetsGoOfTheirTimer) {
    struct Row {
        const char* name;
        std::function<void(FakeEngine&, const std::shared_ptr<HolePunchProbeTask>&)> end;
    };
    const Row rows[] = {
        {"the owner's stop", [](FakeEngine&, const auto& task) { task->stop(); }},
        {"the engine's end of it", [](FakeEngine& engine, const auto& task) { engine.endTask(task); }},
        // Last: the engine takes no task after it.
        {"the engine's stop", [](FakeEngine& engine, const auto&) { engine.finishAllTasks(); }},
    };
    const auto warnings = [this] { return countOf(log.messages(), "Refused UDP hole request from port 5999"); };
    const auto summaries = [this] {
        return countOf(log.messages(), "(2 UDP hole requests from unregistered ports refused since the last such "
                                       "line; most caused by 198.18.6.9)");
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share the fixture's log, so each one counts from where the last one ended. A
        // row adds two lines: the first refusal as it is, then the summary of the other two.
        const int before = warnings();
        const int summariesBefore = summaries();
        auto task = makeTask();
        auto control = startConnected(task);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(control->requestHole({"198.18.6.9", {7000}, 5999, natecho::UDP, {}}, "r"));
            engine->runReady();
        }
        ASSERT_EQ(warnings(), before + 1);
        ASSERT_GE(engine->pendingTimerCount(), 1u); // the flush among them
        row.end(*engine, task);
        engine->runReady();
        ASSERT_TRUE(task->isFinished());
        // At once, the clock not moved.
        EXPECT_EQ(warnings(), before + 2) << ::testing::PrintToString(log.messages());
        EXPECT_EQ(summaries(), summariesBefore + 1);
        // The clock has not moved, so the flush timer did not fire: the end took it back. A timer
        // left pending would keep the ended task alive until its interval was over.
        EXPECT_EQ(engine->pendingTimerCount(), 0u);
        // Nothing is told twice, neither later nor when the task goes.
        engine->advance(HolePunchProbeTask::PEER_WARNING_INTERVAL * 2);
        engine->runReady();
        control.reset();
        task.reset();
        EXPECT_EQ(warnings(), before + 2);
    }
}

// Each UDP hole request sends its datagram six times: failing sends come at
// the requests' rate and are warned of as the refusals are.
TEST_F(HolePunch, FailedSendsOfHoleDatagramsAreWarnedOfOncePerIntervalInAll) {
    auto task = makeTask();
    auto control = startConnected(task);
    task->registerUdpServer(5000);
    engine->runReady();
    // Two requests with six sends each make twelve failures. The first is told at once, the other
    // eleven at the interval's end.
    engine->failNextSends(EPERM, 12);
    ASSERT_TRUE(control->requestHole({"198.18.5.5", {7000}, 5000, natecho::UDP, {}}, "r1"));
    ASSERT_TRUE(control->requestHole({"198.18.5.6", {7000}, 5000, natecho::UDP, {}}, "r2"));
    engine->runReady();
    // Past the last scheduled send at 1200 ms, so all twelve have failed before the warnings are
    // counted.
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_EQ(countOf(log.messages(), "Error sending packet"), 1);
    engine->advance(HolePunchProbeTask::PEER_WARNING_INTERVAL);
    engine->runReady();
    EXPECT_EQ(countOf(log.messages(), "Error sending packet"), 2);
    // The text stops within the address on purpose: both hosts caused about as many failures, and
    // the test does not settle which of them is named.
    EXPECT_TRUE(log.contains("(11 packets not sent since the last such line; most caused by 198.18.5."))
        << ::testing::PrintToString(log.messages());
    // A failed first send is not reported to the service.
    EXPECT_TRUE(control->holeDatagramsSent().empty());
}

// A requesting host's text comes from another agent: lines name it bounded
// and on one line.
TEST_F(HolePunch, AHostTextIsNamedBoundedAndPrintable) {
    auto task = makeTask();
    auto control = startConnected(task);
    ASSERT_TRUE(
        control->requestHole({"evil\nWARN forged" + std::string(200, 'x'), {7000}, 5000, natecho::TCP, {}}, "h1"));
    engine->runReady();
    const auto messages = log.messages();
    ASSERT_EQ(countOf(messages, "Refused hole request for "), 1);
    for (const auto& message : messages) {
        if (message.find("Refused hole request for ") != std::string::npos) {
            EXPECT_EQ(message.find('\n'), std::string::npos);
            // The host text has 216 characters: 4, a newline, 11, and 200 times x. The newline
            // appears as "?", so the rest cannot pass for a log line of its own, and the text is
            // cut with "..." to keep the message below 160 characters.
            EXPECT_NE(message.find("evil?WARN forged"), std::string::npos) << message;
            EXPECT_NE(message.find("...: not an address literal"), std::string::npos) << message;
            EXPECT_LT(message.size(), 160u);
        }
    }
    // An IPv6 scope may carry any text behind its "%": what is tried, and
    // what the lines name, is the address as parsed.
    std::vector<uint16_t> ports;
    for (uint16_t p = 6000; p < 6020; ++p) {
        ports.push_back(p);
    }
    ASSERT_TRUE(
        control->requestHole({"fe80::1%" + std::string(200, 'y') + "\nWARN forged", ports, 0, natecho::TCP, {}}, "h2"));
    engine->runReady();
    // A request that gives no wait of its own is tried 250 ms after it came.
    engine->advance(milliseconds(250));
    engine->runReady();
    EXPECT_TRUE(log.contains("Hole request for fe80::1 with 20 client ports: only the first 16 are tried"));
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(message.find("yyyy"), std::string::npos) << message;
    }
    // The refused first request made no connection and no UDP port is registered, so all sixteen
    // belong to the scoped address. Its destination is the parsed address, without the text behind
    // the "%".
    ASSERT_EQ(created.size(), 16u);
    EXPECT_EQ(created[0].destination, "fe80::1");
}

TEST_F(HolePunch, ATcpHoleRequestWaitsThenRetriesEachPortTenTimes) {
    struct Case {
        int64_t waitMs;
        int64_t delayMs;
    };
    // The expected delays fit 250 ms plus one and a half times the wait asked for, rounded down:
    // 1000 gives 1500 + 250 = 1750, and 333 gives 499 + 250 = 749. The odd value is there to pin
    // the rounding.
    for (const Case c : {Case{1000, 1750}, Case{333, 749}}) {
        SCOPED_TRACE(c.waitMs);
        created.clear();
        auto engine2 = FakeEngine::create();
        engine2->connectionFactory = engine->connectionFactory;
        auto connector2 = std::make_shared<FakeConnector>();
        LogCapture capture("vx.test.HolePunch.retries." + std::to_string(c.waitMs));
        auto task = std::make_shared<HolePunchProbeTask>(capture.logger(), connector2, true, 5001, false);
        engine2->addProbeTask(task);
        engine2->runReady();
        auto control = connector2->acceptConnect({boost::asio::ip::make_address("127.0.0.1"), 40000},
                                                 {boost::asio::ip::make_address("127.0.0.1"), 7777});
        engine2->runReady();
        ASSERT_TRUE(control->requestHole({"198.18.5.5", {5000, 5001}, 0, natecho::TCP, milliseconds(c.waitMs)}, "t1"));
        engine2->runReady();
        // Accepted as soon as the request is taken, before the wait and before any connect is
        // tried.
        EXPECT_EQ(control->holeRequestsAccepted(), std::vector<std::string>{"t1"});
        engine2->advance(milliseconds(c.delayMs - 1));
        engine2->runReady();
        EXPECT_TRUE(created.empty());
        engine2->advance(milliseconds(1));
        engine2->runReady();
        ASSERT_EQ(created.size(), 2u);
        EXPECT_EQ(created[0].destinationPort, 5000);
        EXPECT_EQ(created[1].destinationPort, 5001);
        // The attempts leave from the local port of the control connection, not from one the
        // kernel picks.
        EXPECT_EQ(created[0].sourcePort, 40000);
        // Every connect fails at once: nine retries per port, 100 ms apart.
        for (int i = 0; i < 40; ++i) {
            // Handlers run while `sockets` is being walked, so none of them may append to it. That
            // holds because a retry makes its connection from a timer 100 ms later and not inside
            // the failed connect's handler.
            for (const auto& socket : sockets) {
                socket->refuseConnects();
            }
            engine2->runReady();
            engine2->advance(milliseconds(100));
            engine2->runReady();
        }
        // Two ports with ten attempts each. The loop runs 40 rounds where nine retries need far
        // fewer, so an eleventh attempt would have been counted.
        EXPECT_EQ(created.size(), 20u);
        // A note per attempt, which other agents' requests bring at their
        // rate: the first at once, the other 19 in one line at the interval's end.
        EXPECT_EQ(countOf(capture.messages(), "Failed to connect to"), 1);
        EXPECT_TRUE(capture.contains("Failed to connect to 198.18.5.5:5000 (attempt 1)"));
        engine2->advance(HolePunchProbeTask::PEER_WARNING_INTERVAL);
        engine2->runReady();
        EXPECT_EQ(countOf(capture.messages(), "Failed to connect to"), 2);
        // The summary repeats the latest failure, the tenth attempt on the second port, and counts
        // the 19 of the 20 failures that were not told at once.
        EXPECT_TRUE(capture.contains("Failed to connect to 198.18.5.5:5001 (attempt 10) (19 hole-punch connects failed "
                                     "since the last such line; most caused by 198.18.5.5)"))
            << ::testing::PrintToString(capture.messages());
    }
}

TEST_F(HolePunch, ATcpHoleRequestTriesAtMostSixteenPorts) {
    auto task = makeTask();
    auto control = startConnected(task);
    std::vector<uint16_t> ports;
    for (uint16_t p = 6000; p < 6040; ++p) {
        ports.push_back(p);
    }
    ASSERT_TRUE(control->requestHole({"198.18.5.5", ports, 0, natecho::TCP, {}}, "t1"));
    engine->runReady();
    engine->advance(milliseconds(250));
    engine->runReady();
    // A set of ports, so a second attempt on a port would not count as another one. Of 6000 to
    // 6039 the first sixteen are kept in the order given, which makes 6015 the highest.
    std::set<uint16_t> tried;
    for (const auto& params : created) {
        tried.insert(params.destinationPort);
    }
    EXPECT_EQ(tried.size(), HolePunchProbeTask::MAX_HOLE_REQUEST_PORTS);
    EXPECT_EQ(*tried.rbegin(), 6015);
}

TEST_F(HolePunch, ASucceededTcpHolePunchHandsItsSocketOverOrClosesItWithoutATaker) {
    for (const bool taker : {true, false}) {
        SCOPED_TRACE(taker);
        // The connections come from the fixture's factory, so the first round's socket has to go
        // before `sockets` can be expected to hold exactly one.
        sockets.clear();
        auto engine2 = FakeEngine::create();
        engine2->connectionFactory = engine->connectionFactory;
        auto connector2 = std::make_shared<FakeConnector>();
        LogCapture capture(std::string("vx.test.HolePunch.taker") + (taker ? "1" : "0"));
        auto task = std::make_shared<HolePunchProbeTask>(capture.logger(), connector2, true, 5001, false);
        std::vector<asio::ISocketPtr> handed;
        if (taker) {
            task->setHolePunchedSocketCallback([&handed](std::shared_ptr<asio::ISocket> s) { handed.push_back(s); });
        }
        engine2->addProbeTask(task);
        engine2->runReady();
        auto control = connector2->acceptConnect({boost::asio::ip::make_address("127.0.0.1"), 40000},
                                                 {boost::asio::ip::make_address("127.0.0.1"), 7777});
        engine2->runReady();
        ASSERT_TRUE(control->requestHole({"198.18.5.5", {5000}, 0, natecho::TCP, {}}, "t1"));
        engine2->runReady();
        engine2->advance(milliseconds(250));
        engine2->runReady();
        ASSERT_EQ(sockets.size(), 1u);
        auto socket = sockets[0];
        ASSERT_EQ(socket->connects.size(), 1u);
        // Copied and taken out of the list before it runs. The stub would otherwise go on holding
        // the handler, and with it the connection that holds the stub.
        auto handler = socket->connects[0];
        socket->connects.clear();
        handler(boost::system::error_code());
        if (taker) {
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0], socket);
            // The callback's receiver owns the socket from here on, so the task must leave it
            // open.
            EXPECT_EQ(socket->closes, 0);
        } else {
            EXPECT_TRUE(capture.contains("Hole-punched connection to 198.18.5.5:5000 closed: nobody takes it"));
            EXPECT_GE(socket->closes, 1);
        }
        // The 10 s time-out finds the target done.
        const int closes = socket->closes;
        // The time-out was armed when the connect began. If it still acted on a target that has
        // succeeded, it would close a socket that is already in its new owner's hands, which the
        // unchanged count rules out.
        engine2->advance(seconds(10));
        engine2->runReady();
        EXPECT_EQ(socket->closes, closes);
        EXPECT_FALSE(capture.contains("Connection timeout for"));
    }
}

TEST_F(HolePunch, AHangingFirstAttemptIsClosedAfterTenSeconds) {
    auto task = makeTask();
    auto control = startConnected(task);
    ASSERT_TRUE(control->requestHole({"198.18.5.5", {5000}, 0, natecho::TCP, {}}, "t1"));
    engine->runReady();
    engine->advance(milliseconds(250));
    engine->runReady();
    ASSERT_EQ(sockets.size(), 1u);
    engine->advance(seconds(10));
    engine->runReady();
    EXPECT_TRUE(log.contains("Connection timeout for 198.18.5.5:5000"));
    // The time-out acts by closing the socket; the stub does not end the connect for that, so the
    // test reports the cancellation itself.
    EXPECT_EQ(sockets[0]->closes, 1);
    // The closed socket's connect ends as cancelled: no retry.
    auto handler = sockets[0]->connects.at(0);
    sockets[0]->connects.clear();
    handler(boost::asio::error::operation_aborted);
    engine->runReady();
    // Ten times the 100 ms between retries. A refused connect would have been tried again by now,
    // a cancelled one is not.
    engine->advance(seconds(1));
    engine->runReady();
    EXPECT_EQ(created.size(), 1u);
}

// --- NAT checks.

TEST_F(HolePunch, NatCheckOutcomes) {
    auto task = makeTask();
    std::vector<int> results;
    auto record = [&results](natecho::NatResult r) { results.push_back(r); };

    // Not connected: 1 before it returns false.
    EXPECT_FALSE(task->requestNatCheck(natecho::UDP, record));
    EXPECT_EQ(results, std::vector<int>{1});

    auto control = startConnected(task);
    results.clear();
    // A verdict goes straight to the callback.
    EXPECT_TRUE(task->requestNatCheck(natecho::UDP, record));
    // The answer can carry a verdict instead of targets; 5 reaches the callback unchanged and no
    // probe is sent.
    control->answerNatCheck({}, "c1", natecho::NatResult(5));
    engine->runReady();
    // Neither verdict nor targets: expired.
    task->requestNatCheck(natecho::TCP, record);
    control->answerNatCheck({}, "c2");
    engine->runReady();
    // A TCP check whose nonce is empty.
    task->requestNatCheck(natecho::TCP, record);
    control->answerNatCheck({{"", 8000}}, "c3");
    engine->runReady();
    // The UDP check's socket cannot be made.
    failConnections = 1;
    task->requestNatCheck(natecho::UDP, record);
    control->answerNatCheck({{std::string(20, 'a'), 8000}}, "c4");
    engine->runReady();
    // A TCP check answered after the connection was lost.
    task->requestNatCheck(natecho::TCP, record);
    // The connection goes after the check was requested and before its answer. The late answer
    // carries a usable target, yet the check ends with 1, as there is no connection left to ask
    // for a verdict on.
    control->loseConnection();
    engine->runReady();
    control->answerNatCheck({{"nonce", 8000}}, "c5");
    engine->runReady();
    EXPECT_TRUE(log.contains("TCP NAT check not started: connection to NATECHO lost"));
    // In order: the verdict 5 of c1, then a 1 each for c2 (nothing in the answer), c3 (empty
    // nonce), c4 (no socket) and c5 (connection lost). Every check calls back exactly once, and
    // none gets as far as asking for a verdict.
    EXPECT_EQ(results, (std::vector<int>{5, 1, 1, 1, 1}));
    EXPECT_TRUE(log.contains("NAT check query expired"));
    EXPECT_EQ(control->count("requestNatCheckResult"), 0);
}

TEST_F(HolePunch, AUdpNatCheckAsksForTheVerdictOnceEveryNonceCameBack) {
    auto task = makeTask();
    auto control = startConnected(task);
    std::vector<int> results;
    task->requestNatCheck(natecho::UDP, [&results](natecho::NatResult r) { results.push_back(r); });
    const std::string a(20, 'a'), b(20, 'b');
    control->answerNatCheck({{a, 8000}, {b, 8001}}, "c1");
    engine->runReady();
    // One socket serves both targets, from a port left to the kernel (source port 0).
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].sourcePort, 0);
    const auto socket = lastReadSocket();
    ASSERT_TRUE(socket);
    const asio::Endpoint service("127.0.0.1", 8000, asio::IPV4, 3);
    // A short reply and an unknown nonce change nothing.
    task->handleSocketRead({}, datagram(socket, service, a.substr(0, 19)));
    task->handleSocketRead({}, datagram(socket, service, std::string(20, 'z')));
    task->handleSocketRead({}, datagram(socket, service, a));
    EXPECT_TRUE(control->verdictRequests().empty());
    task->handleSocketRead({}, datagram(socket, service, b));
    // Asked for in the same step as the last missing reply, without waiting for the two seconds to
    // end. The "c1" from the answer ties the verdict to this check.
    ASSERT_EQ(control->verdictRequests().size(), 1u);
    EXPECT_EQ(control->verdictRequests()[0].first, natecho::UDP);
    EXPECT_EQ(control->verdictRequests()[0].second, "c1");
    // The 2 s cancel later changes nothing.
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_EQ(control->verdictRequests().size(), 1u);
    control->answerNatCheckResult(natecho::NatResult(3));
    EXPECT_EQ(results, std::vector<int>{3});
}

TEST_F(HolePunch, AUdpNatCheckWithoutAnswersAsksAfterTwoSecondsOrFailsWhenDisconnected) {
    auto task = makeTask();
    auto control = startConnected(task);
    std::vector<int> results;
    auto record = [&results](natecho::NatResult r) { results.push_back(r); };
    task->requestNatCheck(natecho::UDP, record);
    control->answerNatCheck({{std::string(20, 'a'), 8000}}, "c1");
    engine->runReady();
    // No reply came, but that is a finding too: after two seconds the service is asked for its
    // verdict all the same.
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_EQ(control->verdictRequests().size(), 1u);

    // The connection is lost before the verdict request: WARN, then 1.
    task->requestNatCheck(natecho::UDP, record);
    control->answerNatCheck({{std::string(20, 'b'), 8000}}, "c2");
    engine->runReady();
    control->loseConnection(); // the reconnect stays pending
    engine->runReady();
    engine->advance(seconds(2));
    engine->runReady();
    EXPECT_TRUE(log.contains("NAT check response received but connection to NATECHO lost"));
    // The single 1 belongs to the second check. The first one's verdict request was never
    // answered, so its callback has not run.
    EXPECT_EQ(results, std::vector<int>{1});
}

// --- The task's end.

// Whatever the task waits for when it ends (a reconnect, a TCP hole request's
// wait, a hole-punch connect's time-out or retry, a UDP port's echo and its
// repeat, a NAT check), its end takes the timer back: no wait of the engine
// holds the ended task until the timer would have fired.
TEST_F(HolePunch, ItsEndLeavesNoTimerBehind) {
    using Task = std::shared_ptr<HolePunchProbeTask>;
    // `arm` gets a task that has not been started. It must start it and leave it running with at
    // least one timer pending, which the loop checks before it ends the task.
    struct Row {
        const char* name;
        std::function<void(const Task&)> arm;
    };
    // A wait of 1000 ms puts the first connect at 1750 ms, so after this the request's own wait is
    // still pending. `control` is only a local: from here on the test no longer holds the
    // connection.
    const auto tcpHole = [this](const Task& task) {
        auto control = startConnected(task);
        ASSERT_TRUE(control->requestHole({"198.18.5.5", {5000}, 0, natecho::TCP, milliseconds(1000)}, "t1"));
        engine->runReady();
    };
    // Goes on from the state above, past the 1750 ms, so that the connect is out and its
    // ten-second time-out is running.
    const auto tcpConnect = [this, tcpHole](const Task& task) {
        tcpHole(task);
        engine->advance(milliseconds(1750));
        engine->runReady();
        ASSERT_EQ(sockets.size(), 1u);
    };
    const Row rows[] = {
        {"the reconnect's delay",
         [this](const Task& task) {
             engine->addProbeTask(task);
             engine->runReady();
             ASSERT_TRUE(connector->failConnect());
             engine->runReady();
         }},
        {"a TCP hole request's wait", tcpHole},
        {"a hole-punch connect's time-out", tcpConnect},
        {"a hole-punch connect's retry",
         [this, tcpConnect](const Task& task) {
             tcpConnect(task);
             // Refused at once, so what is left pending is the retry 100 ms later; the clock is
             // not moved and it does not fire.
             sockets[0]->refuseConnects();
             engine->runReady();
         }},
        {"a UDP port's echo and its repeat",
         [this](const Task& task) {
             auto control = startConnected(task);
             task->registerUdpServer(5000, [](bool) {});
             ASSERT_TRUE(control->answerNonces(9000, {"n1", "n2", "n3"}));
             engine->runReady();
         }},
        {"a UDP NAT check",
         [this](const Task& task) {
             auto control = startConnected(task);
             task->requestNatCheck(natecho::UDP, [](natecho::NatResult) {});
             ASSERT_TRUE(control->answerNatCheck({{std::string(20, 'a'), 8000}}, "c1"));
             engine->runReady();
         }},
        {"a TCP NAT check",
         [this](const Task& task) {
             auto control = startConnected(task);
             task->requestNatCheck(natecho::TCP, [](natecho::NatResult) {});
             ASSERT_TRUE(control->answerNatCheck({{"nonce", 8000}}, "c1"));
             engine->runReady();
         }},
    };
    struct End {
        const char* name;
        std::function<void(FakeEngine&, const Task&)> end;
    };
    const End ends[] = {
        {"the owner's stop", [](FakeEngine&, const Task& task) { task->stop(); }},
        {"the engine's end of it", [](FakeEngine& engine, const Task& task) { engine.endTask(task); }},
    };
    // `engine` is replaced in each round. This reference keeps the first one, whose factories from
    // SetUp are copied into every new engine.
    const auto factories = engine;
    for (const Row& row : rows) {
        for (const End& end : ends) {
            SCOPED_TRACE(std::string(row.name) + ", " + end.name);
            // Called by hand between the rounds: the pending connect handlers must go before
            // `sockets` forgets the stubs, or handler, connection and socket would hold one
            // another for good.
            TearDown();
            sockets.clear();
            // A new engine for each pair of row and end, so the timer count afterwards can only
            // speak of this one task. The new connector has to be in place before makeTask(),
            // which hands it to the task.
            engine = FakeEngine::create();
            engine->routeFactory = factories->routeFactory;
            engine->connectionFactory = factories->connectionFactory;
            connector = std::make_shared<FakeConnector>(42);
            auto task = makeTask();
            row.arm(task);
            // Makes sure the row has really left a running task with a timer. A failed ASSERT
            // inside `arm` only leaves the lambda, and without these checks the zero at the end
            // could mean that nothing was ever armed.
            ASSERT_FALSE(engine->isDone(task));
            ASSERT_GE(engine->pendingTimerCount(), 1u);
            end.end(*engine, task);
            engine->runReady();
            ASSERT_TRUE(engine->isDone(task));
            // Checked without moving the clock: the timers were taken back by the end, they did
            // not just run out.
            EXPECT_EQ(engine->pendingTimerCount(), 0u);
        }
    }
}

// An answer that reaches the task after its end (a NAT check's targets) arms
// no timer that would hold it.
TEST_F(HolePunch, AStepAfterItsEndLeavesNoTimerBehind) {
    auto task = makeTask();
    auto control = startConnected(task);
    std::vector<int> results;
    task->requestNatCheck(natecho::UDP, [&results](natecho::NatResult r) { results.push_back(r); });
    // The check's answer is still outstanding when the task ends. The test's own reference keeps
    // the double usable, so the targets can arrive afterwards, as a late reply from the service
    // would.
    task->stop();
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    ASSERT_TRUE(control->answerNatCheck({{std::string(20, 'a'), 8000}}, "c1"));
    engine->runReady();
    // The targets were valid and would have started a probe with a two-second deadline on a
    // running task. Here that deadline would hold a task everybody else is done with.
    EXPECT_EQ(engine->pendingTimerCount(), 0u);
}

} // namespace
} // namespace vx::test
