// The hole-punch task on the real engine in the lab's target (the server),
// its control connection a real TCP connection of the rendezvous double to
// the test service in the router (the rendezvous host), the peer in the
// client: UDP registrations with echoes, UDP hole requests and refused ones,
// UDP and TCP NAT checks, a lost connection and a stop. Every test body runs
// inside the target's namespace, so each socket it opens is the target's.

#include "HolePunchProbeTask.h"

#include "lab/RendezvousLab.h"
#include "net/packet/IpLayer.h"
#include "net/packet/Packet.h"
#include "net/packet/TcpLayer.h"
#include "net/packet/UdpLayer.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/FakeRendezvous.h"
#include "support/LogCapture.h"
#include "support/PacketSniffer.h"
#include "support/RendezvousService.h"
#include "support/TaskStrand.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet {
namespace {

using test::FakeConnector;
using test::FakeControlConnection;
using test::RendezvousService;
using Message = model::natecho::UdpMessage;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const LOGGER = "vx.test.holepunch.lab";
constexpr int TCP_PORT = 5001;
constexpr natecho::AgentId AGENT = 42;
// Far beyond any wait of the task: only keeps a broken test from hanging.
constexpr seconds LIMIT(30);

// A nonce of the length the service's replies have.
std::string nonce(const std::string& tag) {
    std::string text = tag;
    text.resize(RendezvousService::NONCE_SIZE, '.');
    return text;
}

bool responseFlag(const Message& message) {
    for (int i = 0; i < message.flags_size(); ++i) {
        if (message.flags(i) == model::natecho::UdpMessage_Flags_RESPONSE) {
            return true;
        }
    }
    return false;
}

// Values a callback reports, from whichever thread it runs on.
template <class T> class Reports {
public:
    void add(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(value);
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }
    std::size_t size() const { return values().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

struct Udp {
    std::string source;
    std::string destination;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint16_t length = 0; ///< of the UDP header and payload
};

// The addresses and ports of a captured UDP datagram; none for other packets.
boost::optional<Udp> udpOf(const net::packet::Packet& packet) {
    const auto* ip = packet.getIpLayer();
    const auto* udp = packet.getLayer<net::packet::UdpLayer>();
    if (ip == nullptr || udp == nullptr) {
        return boost::none;
    }
    return Udp{ip->getSourceIp(), ip->getDestinationIp(), udp->getSourcePort(), udp->getDestinationPort(),
               udp->getLength()};
}

class HolePunchLab : public lab::RendezvousLabSuite {
protected:
    void TearDown() override {
        if (task) {
            task->stop();
            EXPECT_TRUE(test::eventually([&] { return task->isFinished(); }, LIMIT));
        }
        if (engine) {
            engine->stop();
        }
        task.reset();
        control.reset();
        engine.reset();
        RendezvousLabSuite::TearDown();
    }

    // An engine and a started hole-punch task, connected.
    void startTask() {
        prober::ProbeTaskExecutor::setStandaloneMode(true);
        const auto logger = log4cxx::Logger::getLogger(LOGGER);
        engine = std::make_shared<prober::ProbeTaskExecutor>(logger, 2, 1, false);
        engine->start();
        connector = std::make_shared<FakeConnector>(AGENT);
        task = std::make_shared<HolePunchProbeTask>(logger, connector, true, TCP_PORT, false);
        task->setConnectionStateCallback([this](bool up) { states.add(up); });
        task->setAcceptedAgentIds({7, 12});
        engine->addProbeTask(task);
        control = acceptNextConnect(LIMIT);
    }

    // Answers the oldest nonce request once it has come.
    void answerNonces(FakeControlConnection& connection, std::vector<std::string> nonces) {
        ASSERT_TRUE(test::eventually([&] { return connection.pendingNonceRequests() > 0; }, LIMIT));
        ASSERT_TRUE(connection.answerNonces(service->options().echoPort, std::move(nonces)));
    }

    std::vector<RendezvousService::Datagram> echoesFrom(uint16_t port, bool withResponse) const {
        std::vector<RendezvousService::Datagram> found;
        for (const auto& echo : service->echoes()) {
            if (echo.sourcePort == port && responseFlag(echo.message) == withResponse) {
                found.push_back(echo);
            }
        }
        return found;
    }

    /// The log lines that contain `text`, in order.
    std::vector<std::string> linesOf(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : logs.log->lines()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    /// How many peer warnings the lines with `text` tell of: a line alone
    /// stands for one, a line with its count ("(N `counted` since the last
    /// such line") for that many.
    int toldOf(const std::string& text, const std::string& counted) const {
        const std::string withCount = " " + counted + " since the last such line";
        int told = 0;
        for (const auto& line : linesOf(text)) {
            const auto at = line.find(withCount);
            const auto open = at == std::string::npos ? at : line.rfind('(', at);
            told += open == std::string::npos ? 1 : std::stoi(line.substr(open + 1, at - open - 1));
        }
        return told;
    }

    /// The nonces of the crafted echoes from `port`, in the order they came.
    std::vector<std::string> craftedEchoNonces(uint16_t port) const {
        std::vector<std::string> nonces;
        for (const auto& echo : echoesFrom(port, false)) {
            nonces.push_back(echo.message.nonce());
        }
        return nonces;
    }

    /// The service drops the control connection; true once the task has
    /// taken the loss (it asks for a connection again at its end).
    bool dropControl() {
        service->dropControlConnections();
        return test::eventually([&] { return control->lost() && connector->pendingConnects() > 0; }, LIMIT);
    }

    /// After dropControl, with ports 6000 and 5000 registered on the lost
    /// connection: completes the task's connect, on which it asks for the
    /// nonces of both ports again. Returns the new connection (empty on failure).
    std::shared_ptr<FakeControlConnection> reopen() {
        const auto firstPort = control->getLocalEndpoint().port();
        auto second = acceptNextConnect(LIMIT);
        if (!second) {
            return nullptr;
        }
        EXPECT_NE(second->getLocalEndpoint().port(), firstPort);
        EXPECT_EQ(task->getNatechoSourcePort(), second->getLocalEndpoint().port());
        EXPECT_TRUE(test::eventually([&] { return second->nonceRequests().size() == 2; }, LIMIT));
        EXPECT_EQ(second->nonceRequests(), (std::vector<int>{5000, 6000}));
        EXPECT_EQ(connector->connectCalls().size(), 2u);
        EXPECT_TRUE(test::eventually([&] { return states.size() == 2; }, LIMIT));
        EXPECT_EQ(states.values(), (std::vector<bool>{true, true}));
        EXPECT_EQ(logs.log->count("Lost connection to NATECHO server"), 1);
        return second;
    }

    /// Ports 6000 and 5000 registered on the first connection, which the
    /// service drops before it answers their nonce requests; the answers
    /// come after the loss (as a client may still hand over what it read
    /// before the end), either before the task has connected again or after
    /// it has registered both ports again. They belong to no registration:
    /// the task drops them, and the ports echo only the new connection's
    /// nonces.
    void answerAfterTheLoss(bool afterTheNewRegistrations) {
        startTask();
        ASSERT_TRUE(control);
        const auto first = control;
        task->registerUdpServer(6000);
        task->registerUdpServer(5000);
        ASSERT_TRUE(test::eventually([&] { return first->pendingNonceRequests() == 2; }, LIMIT));
        ASSERT_TRUE(dropControl());
        const auto answerOld = [&] {
            answerNonces(*first, {nonce("a6000")});
            answerNonces(*first, {nonce("a5000")});
            // Taken by the task: both are dropped.
            EXPECT_TRUE(test::eventually(
                [&] {
                    return logs.log->count("Dropping UDP nonces for port 6000") == 1 &&
                           logs.log->count("Dropping UDP nonces for port 5000") == 1;
                },
                LIMIT))
                << logs.log->all();
        };
        if (!afterTheNewRegistrations) {
            answerOld();
        }
        const auto second = reopen();
        ASSERT_TRUE(second);
        control = second;
        if (afterTheNewRegistrations) {
            answerOld();
        }
        answerNonces(*second, {nonce("b5000")});
        answerNonces(*second, {nonce("b6000")});
        ASSERT_TRUE(test::eventually(
            [&] { return !craftedEchoNonces(5000).empty() && !craftedEchoNonces(6000).empty(); }, LIMIT));
        EXPECT_EQ(craftedEchoNonces(5000), std::vector<std::string>{nonce("b5000")});
        EXPECT_EQ(craftedEchoNonces(6000), std::vector<std::string>{nonce("b6000")});
    }

    natecho::HoleRequestInformation udpHole(const std::string& host, std::vector<uint16_t> ports, int localPort) const {
        natecho::HoleRequestInformation request;
        request.host = host;
        request.clientPorts = std::move(ports);
        request.localPort = localPort;
        request.protocol = natecho::UDP;
        request.waitTime = boost::posix_time::milliseconds(0);
        return request;
    }

    test::LogScope logs{LOGGER};
    std::shared_ptr<prober::ProbeTaskExecutor> engine;
    std::shared_ptr<HolePunchProbeTask> task;
    Reports<bool> states;
};

TEST_F(HolePunchLab, ConnectsOverARealControlConnection) {
    startTask();
    ASSERT_TRUE(control);
    const auto calls = connector->connectCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].serverForm);
    EXPECT_EQ(calls[0].tcpPort, TCP_PORT);
    EXPECT_EQ(calls[0].agentIds, (std::vector<natecho::AgentId>{7, 12}));

    // The service saw the connection come from the task's control port.
    ASSERT_TRUE(test::eventually([&] { return service->controlPeers().size() == 1; }, LIMIT));
    const auto peer = service->controlPeers()[0];
    EXPECT_EQ(peer.address().to_string(), serverAddress());
    EXPECT_EQ(peer, control->getLocalEndpoint());
    EXPECT_EQ(control->getRemoteEndpoint(), service->controlEndpoint());
    EXPECT_TRUE(test::eventually([&] { return states.size() == 1; }, LIMIT));
    EXPECT_EQ(states.values(), std::vector<bool>{true});
    EXPECT_EQ(task->getNatechoSourcePort(), peer.port());
    EXPECT_EQ(control->count("setHoleRequestHandler"), 1);
    EXPECT_EQ(control->count("setAcceptedClients"), 0);
    EXPECT_FALSE(control->connectionFlag());
}

TEST_F(HolePunchLab, UdpRegistrationIsConfirmedByTheEchoServiceOrNot) {
    startTask();
    ASSERT_TRUE(control);
    struct Case {
        const char* name;
        uint16_t port;
        bool silent;
    };
    for (const Case& c : {Case{"answering", 5000, false}, Case{"silent", 5002, true}}) {
        SCOPED_TRACE(c.name);
        service->setEchoSilent(c.silent);
        Reports<bool> registered;
        task->registerUdpServer(c.port, [&registered](bool ok) { registered.add(ok); });
        const std::vector<std::string> nonces = {nonce("n1"), nonce("n2"), nonce("n3"), nonce("n4"), nonce("n5")};
        answerNonces(*control, nonces);
        ASSERT_TRUE(test::eventually([&] { return registered.size() == 1; }, LIMIT));
        EXPECT_EQ(registered.values(), std::vector<bool>{!c.silent});

        // Three echoes asking for an answer, from the port itself, the last
        // nonces first.
        ASSERT_TRUE(test::eventually([&] { return echoesFrom(c.port, true).size() >= 3; }, LIMIT));
        const auto echoes = echoesFrom(c.port, true);
        ASSERT_EQ(echoes.size(), 3u);
        for (std::size_t i = 0; i < echoes.size(); ++i) {
            const auto& e = echoes[i];
            EXPECT_TRUE(e.parsed);
            EXPECT_EQ(e.sourceAddress, serverAddress());
            EXPECT_EQ(e.message.type(), model::natecho::UdpMessage_MessageType_ECHO_MESSAGE);
            EXPECT_EQ(e.message.agent_id(), AGENT);
            EXPECT_EQ(e.message.local_udp_port(), c.port);
            EXPECT_EQ(e.message.local_tcp_port(), TCP_PORT);
            EXPECT_EQ(e.message.nonce(), nonces[nonces.size() - 1 - i]);
            EXPECT_EQ(e.answered, !c.silent);
        }
        EXPECT_EQ(control->nonceRequests().back(), c.port);
    }
}

TEST_F(HolePunchLab, RegistrationWithoutCallbackSendsCraftedEchoes) {
    startTask();
    ASSERT_TRUE(control);
    task->registerUdpServer(6000);
    answerNonces(*control, {nonce("m1"), nonce("m2")});
    // Crafted on the raw socket: the service's kernel took them, so their
    // lengths and checksums hold.
    ASSERT_TRUE(test::eventually([&] { return echoesFrom(6000, false).size() >= 2; }, LIMIT));
    const auto echoes = echoesFrom(6000, false);
    ASSERT_EQ(echoes.size(), 2u);
    // Both sends are due at once: the engine may put them out in either order.
    EXPECT_EQ((std::set<std::string>{echoes[0].message.nonce(), echoes[1].message.nonce()}),
              (std::set<std::string>{nonce("m1"), nonce("m2")}));
    for (const auto& e : echoes) {
        EXPECT_TRUE(e.parsed);
        EXPECT_EQ(e.sourceAddress, serverAddress());
        EXPECT_EQ(e.message.local_udp_port(), 6000);
        EXPECT_FALSE(e.answered);
    }
}

TEST_F(HolePunchLab, UdpHoleRequestSendsTheScheduleToTheFirstClientPortOnly) {
    startTask();
    ASSERT_TRUE(control);
    task->registerUdpServer(5000);
    auto sniffer = lab().runIn(lab().client(), [] { return std::make_unique<test::PacketSniffer>(); });
    const std::string server = serverAddress();
    const auto toPeer = [server](const net::packet::Packet& packet) {
        const auto udp = udpOf(packet);
        return udp && udp->source == server && (udp->destinationPort == 7000 || udp->destinationPort == 7001);
    };

    ASSERT_TRUE(control->requestHole(udpHole(peerAddress(), {7000, 7001}, 5000), "udp-1"));
    std::vector<test::PacketSniffer::Captured> seen;
    while (seen.size() < 6) {
        auto next = sniffer->next(toPeer, 10000);
        if (!next) {
            break;
        }
        seen.push_back(*next);
    }
    // Anything more would come within the schedule's last step.
    for (auto& late : sniffer->collect(toPeer, 1500)) {
        seen.push_back(late);
    }
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto udp = udpOf(*seen[i].packet);
        EXPECT_EQ(udp->destination, peerAddress()) << i;
        EXPECT_EQ(udp->sourcePort, 5000) << i;
        EXPECT_EQ(udp->destinationPort, 7000) << i;
        EXPECT_EQ(udp->length, 8) << i; // no payload
        if (i > 0) {
            EXPECT_GE(seen[i].stamp, seen[i - 1].stamp) << i;
        }
    }
    ASSERT_TRUE(test::eventually([&] { return control->holeDatagramsSent().size() == 1; }, LIMIT));
    EXPECT_EQ(control->holeDatagramsSent(), std::vector<std::string>{"udp-1"});
    EXPECT_TRUE(control->holeRequestsAccepted().empty());
}

TEST_F(HolePunchLab, RefusedHoleRequestsPutNothingOnTheWire) {
    startTask();
    ASSERT_TRUE(control);
    task->registerUdpServer(5000);
    const auto controlPort = control->getLocalEndpoint().port();
    test::PacketSniffer leaving(test::PacketSniffer::Direction::LEAVING); // the target's own packets

    const std::vector<std::string> hosts = {"127.0.0.1",       "0.0.0.0", "::",         "224.0.0.1",
                                            "255.255.255.255", "::1",     "ff02::1",    "::ffff:127.0.0.1",
                                            "peer.example",    "",        "198.18.1.2 "};
    int refused = 0;
    for (const auto& host : hosts) {
        ASSERT_TRUE(control->requestHole(udpHole(host, {7000}, 5000), "udp-" + host));
        auto tcp = udpHole(host, {7000}, 0);
        tcp.protocol = natecho::TCP;
        ASSERT_TRUE(control->requestHole(tcp, "tcp-" + host));
        refused += 2;
    }
    // A UDP port that is no registered server port.
    ASSERT_TRUE(control->requestHole(udpHole(peerAddress(), {7000}, 5999), "unregistered"));
    // Last, one that is served. The requests reach the task's strand in no
    // set order, so its datagrams do not show that the refused ones had
    // their turn: the log does, once it accounts for every refusal (the first
    // of a kind at once, the rest with their count at the interval's end).
    ASSERT_TRUE(control->requestHole(udpHole(peerAddress(), {7002}, 5000), "served"));
    const char* const hostKind = "Refused hole request for";
    const char* const hostCounted = "hole requests refused for their host";
    const char* const portKind = "Refused UDP hole request from port 5999";
    const char* const portCounted = "UDP hole requests from unregistered ports refused";

    const std::string rendezvous = rendezvousAddress();
    const auto anyTransport = [&](const net::packet::Packet& packet) {
        const auto* ip = packet.getIpLayer();
        if (ip == nullptr || packet.getIcmpLayer() != nullptr) {
            return false;
        }
        const auto udp = udpOf(packet);
        if (udp) {
            return true;
        }
        // TCP: anything but the idle control connection.
        const auto* tcp = packet.getLayer<net::packet::TcpLayer>();
        return tcp != nullptr && !(ip->getDestinationIp() == rendezvous && tcp->getSourcePort() == controlPort);
    };
    std::vector<test::PacketSniffer::Captured> seen;
    int served = 0;
    const auto end = std::chrono::steady_clock::now() + LIMIT;
    const auto allTold = [&] { return toldOf(hostKind, hostCounted) == refused && toldOf(portKind, portCounted) == 1; };
    while ((served < 6 || !allTold()) && std::chrono::steady_clock::now() < end) {
        auto next = leaving.next(anyTransport, 1000);
        if (next) {
            const auto udp = udpOf(*next->packet);
            served += udp && udp->destinationPort == 7002 ? 1 : 0;
            seen.push_back(*next);
        }
    }
    for (auto& late : leaving.collect(anyTransport, 1000)) {
        seen.push_back(late);
    }
    EXPECT_EQ(served, 6);
    for (const auto& s : seen) {
        const auto udp = udpOf(*s.packet);
        EXPECT_TRUE(udp && udp->destination == peerAddress() && udp->sourcePort == 5000 && udp->destinationPort == 7002)
            << "left the target: " << (udp ? udp->destination + ":" + std::to_string(udp->destinationPort) : "TCP");
    }
    // Warned of in all, not per request: the first at once, the other
    // refusals of its kind with their count at the interval's end.
    EXPECT_EQ(toldOf(hostKind, hostCounted), refused) << logs.log->all();
    const auto lines = linesOf(hostKind);
    ASSERT_GE(lines.size(), 2u) << logs.log->all();
    EXPECT_EQ(lines[0].find(hostCounted), std::string::npos) << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(hostCounted), std::string::npos) << lines[i];
    }
    EXPECT_EQ(logs.log->count(portKind), 1);
    EXPECT_TRUE(control->holeRequestsAccepted().empty());
    EXPECT_EQ(control->holeDatagramsSent(), std::vector<std::string>{"served"});
}

TEST_F(HolePunchLab, UdpNatCheckSendsEachNonceThriceThenAsksForTheVerdict) {
    startTask();
    ASSERT_TRUE(control);
    Reports<natecho::NatResult> verdicts;
    ASSERT_TRUE(task->requestNatCheck(natecho::UDP, [&verdicts](natecho::NatResult r) { verdicts.add(r); }));
    ASSERT_TRUE(test::eventually([&] { return control->pendingNatChecks() == 1; }, LIMIT));
    const auto ports = service->options().natCheckUdpPorts;
    ASSERT_TRUE(control->answerNatCheck({{nonce("udp-a"), ports[0]}, {nonce("udp-b"), ports[1]}}, "check-udp"));

    // Both nonces came back from the service: the verdict is asked for.
    ASSERT_TRUE(test::eventually([&] { return control->verdictRequests().size() == 1; }, LIMIT));
    EXPECT_EQ(control->verdictRequests()[0].first, natecho::UDP);
    EXPECT_EQ(control->verdictRequests()[0].second, "check-udp");
    ASSERT_TRUE(control->answerNatCheckResult(natecho::NatResult(5)));
    ASSERT_TRUE(test::eventually([&] { return verdicts.size() == 1; }, LIMIT));
    EXPECT_EQ(verdicts.values()[0], natecho::NatResult(5));

    // The verdict may be asked for as soon as each nonce came back once: the
    // repeats can still be on their way to the service.
    EXPECT_TRUE(test::eventually([&] { return service->natCheckDatagrams().size() >= 6; }, LIMIT));
    const auto datagrams = service->natCheckDatagrams();
    ASSERT_EQ(datagrams.size(), 6u);
    int perPort[2] = {0, 0};
    for (const auto& d : datagrams) {
        EXPECT_TRUE(d.parsed);
        EXPECT_EQ(d.sourceAddress, serverAddress());
        EXPECT_EQ(d.sourcePort, datagrams[0].sourcePort); // one socket for the whole check
        EXPECT_EQ(d.message.type(), model::natecho::UdpMessage_MessageType_NAT_CHECK_MESSAGE);
        EXPECT_EQ(d.message.agent_id(), AGENT);
        EXPECT_EQ(d.message.local_udp_port(), d.sourcePort);
        EXPECT_TRUE(responseFlag(d.message));
        EXPECT_EQ(d.message.nonce(), nonce(d.servicePort == ports[0] ? "udp-a" : "udp-b"));
        ++perPort[d.servicePort == ports[0] ? 0 : 1];
    }
    EXPECT_EQ(perPort[0], 3);
    EXPECT_EQ(perPort[1], 3);
    EXPECT_NE(datagrams[0].sourcePort, control->getLocalEndpoint().port());
}

TEST_F(HolePunchLab, TcpNatCheckWritesTheNonceFromTheControlPortThenAsksForTheVerdict) {
    startTask();
    ASSERT_TRUE(control);
    Reports<natecho::NatResult> verdicts;
    ASSERT_TRUE(task->requestNatCheck(natecho::TCP, [&verdicts](natecho::NatResult r) { verdicts.add(r); }));
    ASSERT_TRUE(test::eventually([&] { return control->pendingNatChecks() == 1; }, LIMIT));
    // Only the first target is used.
    const auto& o = service->options();
    ASSERT_TRUE(control->answerNatCheck({{nonce("tcp-a"), o.natCheckTcpPort}, {nonce("tcp-b"), o.natCheckUdpPorts[0]}},
                                        "check-tcp"));

    ASSERT_TRUE(test::eventually([&] { return control->verdictRequests().size() == 1; }, LIMIT));
    EXPECT_EQ(control->verdictRequests()[0].first, natecho::TCP);
    EXPECT_EQ(control->verdictRequests()[0].second, "check-tcp");
    const auto checks = service->tcpChecks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].sourceAddress, serverAddress());
    EXPECT_EQ(checks[0].sourcePort, control->getLocalEndpoint().port());
    EXPECT_EQ(checks[0].nonce, nonce("tcp-a"));
    EXPECT_TRUE(checks[0].answered);
    ASSERT_TRUE(control->answerNatCheckResult(natecho::NatResult(4)));
    ASSERT_TRUE(test::eventually([&] { return verdicts.size() == 1; }, LIMIT));
    EXPECT_EQ(verdicts.values()[0], natecho::NatResult(4));
    EXPECT_TRUE(service->natCheckDatagrams().empty());
}

TEST_F(HolePunchLab, TcpNatCheckAgainstASilentListenerEndsAtItsTimeOut) {
    startTask();
    ASSERT_TRUE(control);
    service->setTcpCheckSilent(true);
    Reports<natecho::NatResult> verdicts;
    ASSERT_TRUE(task->requestNatCheck(natecho::TCP, [&verdicts](natecho::NatResult r) { verdicts.add(r); }));
    ASSERT_TRUE(test::eventually([&] { return control->pendingNatChecks() == 1; }, LIMIT));
    ASSERT_TRUE(control->answerNatCheck({{nonce("tcp-silent"), service->options().natCheckTcpPort}}, "check-silent"));

    // The service got the nonce and says nothing; the task gives up by itself.
    ASSERT_TRUE(test::eventually([&] { return verdicts.size() == 1; }, LIMIT)) << logs.log->all();
    EXPECT_EQ(verdicts.values()[0], natecho::NAT_CHECK_FAILED);
    const auto checks = service->tcpChecks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].nonce, nonce("tcp-silent"));
    EXPECT_FALSE(checks[0].answered);
    EXPECT_TRUE(control->verdictRequests().empty());
    EXPECT_TRUE(logs.log->contains("TCP NAT check connection timeout"));
    EXPECT_FALSE(logs.log->contains("TCP NAT async read failed")); // a cancelled read is not logged
}

TEST_F(HolePunchLab, ALostConnectionIsReopenedAndItsPortsRegisteredAgain) {
    startTask();
    ASSERT_TRUE(control);
    task->registerUdpServer(6000);
    task->registerUdpServer(5000);
    answerNonces(*control, {nonce("a6000")});
    answerNonces(*control, {nonce("a5000")});
    // Both ports echo on the first connection before the service drops it.
    // An answer reaches the task's strand later than the call that hands it
    // over, and not always before a loss reported after it (the next two
    // tests hand theirs over after the loss on purpose): only its echo shows
    // that the task took it.
    ASSERT_TRUE(
        test::eventually([&] { return !craftedEchoNonces(6000).empty() && !craftedEchoNonces(5000).empty(); }, LIMIT));
    ASSERT_TRUE(dropControl());
    const auto second = reopen();
    ASSERT_TRUE(second);
    control = second;

    // The new registrations echo again.
    answerNonces(*second, {nonce("b5000")});
    answerNonces(*second, {nonce("b6000")});
    ASSERT_TRUE(test::eventually(
        [&] { return craftedEchoNonces(5000).size() >= 2 && craftedEchoNonces(6000).size() >= 2; }, LIMIT));
    EXPECT_EQ(craftedEchoNonces(5000), (std::vector<std::string>{nonce("a5000"), nonce("b5000")}));
    EXPECT_EQ(craftedEchoNonces(6000), (std::vector<std::string>{nonce("a6000"), nonce("b6000")}));
}

TEST_F(HolePunchLab, NonceAnswersAfterTheLossAreDroppedBeforeTheReconnect) { answerAfterTheLoss(false); }

TEST_F(HolePunchLab, NonceAnswersAfterTheLossAreDroppedAfterTheRegistrationsAgain) { answerAfterTheLoss(true); }

TEST_F(HolePunchLab, AfterStopNothingReconnects) {
    startTask();
    ASSERT_TRUE(control);
    ASSERT_TRUE(test::eventually([&] { return service->openControlConnections() == 1; }, LIMIT));
    task->stop();
    ASSERT_TRUE(test::eventually([&] { return task->isFinished(); }, LIMIT));
    EXPECT_TRUE(control->closed());
    // The close reached the service, and the double reported the end to the
    // task as a lost connection.
    EXPECT_TRUE(test::eventually([&] { return service->openControlConnections() == 0; }, LIMIT));
    EXPECT_TRUE(test::eventually([&] { return control->lost(); }, LIMIT));
    // The loss reached the task (the first line of its handler), and a call
    // posted to its strand after that runs only once the handler is done: a
    // reconnect, made within the handler, would have asked the connector by then.
    ASSERT_TRUE(test::eventually([&] { return logs.log->count("Lost connection to NATECHO server") == 1; }, LIMIT));
    ASSERT_TRUE(test::taskStrandPassed(*engine, task, LIMIT));
    EXPECT_EQ(connector->connectCalls().size(), 1u);
    EXPECT_EQ(connector->pendingConnects(), 0u);
    EXPECT_EQ(service->controlPeers().size(), 1u);
}

} // namespace
} // namespace vx::ravlet
