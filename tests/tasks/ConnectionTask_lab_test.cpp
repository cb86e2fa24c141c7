// The connection task on the real engine in the lab's client: a kernel TCP
// connect watched by the capture, towards a listener, a closed port and a
// silent target.

#include "ConnectionTask.h"

#include "asio/Asio.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/TcpHeader.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/SilentListener.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <memory>
#include <string>

namespace vx::ravlet {
namespace {

using prober::ProbeTaskResult;

// What one connection attempt left behind, as plain values: they are copied while the executor
// still runs, so the tests can check them after it has stopped and the connection is gone. Fields
// that don't apply keep their defaults; an ICMP attempt leaves the TCP numbers at 0.
struct Outcome {
    ProbeTaskResult::Status status = ProbeTaskResult::UNDEFINED;
    std::string statusText;
    bool established = false;
    bool reset = false;
    uint32_t isn = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    // Link MTU less the fixed IP and TCP headers: with 1400, IPv4 gives 1400 - 20 - 20 = 1360 and
    // IPv6 gives 1400 - 40 - 20 = 1340.
    int mss = 0;
    bool sackPermitted = false;
    bool socketOpen = false;
    std::string peerOfSocket;
    // TTL of the answer as it arrives, so each router passed has taken one off: 64 at the start
    // and one router give 63.
    int replyTtl = 0;
};

// Holds the shared connect step but builds no lab itself; each derived suite does that in its
// SetUpTestSuite, with the options its target needs.
class ConnectionTaskLab : public lab::LabSuite {
protected:
    // One connection task from the client to the target (`port` for TCP). The
    // time-out is long enough for a busy machine where the task is to connect;
    // a task that must time out gets a short one.
    Outcome connect(bool ipv6, uint16_t port, net::Layer4Protocol kind = net::Layer4Protocol::TCP,
                    boost::posix_time::time_duration timeout = boost::posix_time::seconds(10)) {
        const std::string target = (ipv6 ? lab().target().ipv6() : lab().target().ipv4()).to_string();
        return lab().runIn(lab().client(), [target, port, kind, timeout] {
            prober::ProbeTaskExecutor::setStandaloneMode(true);
            const auto logger = log4cxx::Logger::getLogger("vx.test.connect");
            auto executor = std::make_shared<prober::ProbeTaskExecutor>(logger, 1, 1, false);
            executor->start();
            net::ConnectionParameters params(target, port, "", nullptr);
            params.setLayer4Protocol(kind);
            auto connection = executor->createConnection(params);
            auto task = std::make_shared<ConnectionTask>(logger, connection, timeout);
            executor->addProbeTask(task);
            // Blocks until the task has ended, by success, error or its time-out; the results and
            // the connection are read only after this.
            executor->waitForProbeTask(task);
            Outcome out;
            out.status = task->getResults()->getStatus();
            out.statusText = task->getResults()->statusText();
            out.established = connection->isEstablished();
            out.reset = connection->isReset();
            out.replyTtl = connection->layer3_.replyTtl;
            // The TCP header is dereferenced only for a TCP connection; other kinds skip this
            // block.
            if (kind == net::Layer4Protocol::TCP) {
                const auto& tcp = *connection->tcp();
                out.isn = tcp.isn_;
                out.seq = tcp.seq_;
                out.ack = tcp.ack_;
                out.mss = tcp.mss_;
                out.sackPermitted = tcp.sackPermitted_;
            }
            // Asking for the peer may throw. The exception is swallowed and the address stays
            // empty, so a test comparing it fails on that check and still reports the other
            // values.
            if (auto socket = connection->getSocket()) {
                out.socketOpen = socket->isOpen();
                try {
                    out.peerOfSocket = socket->getTcpRemoteEndpoint().getAddress();
                } catch (const std::exception&) {
                }
            }
            // Stopping comes last, so that the socket's state above is the one the task left, not
            // one after shutdown.
            executor->stop();
            return out;
        });
    }
};

class ConnectionTaskBaseLab : public ConnectionTaskLab {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }
};

TEST_F(ConnectionTaskBaseLab, HandshakeIsCopiedAndTheKernelConnectionStays) {
    for (bool ipv6 : {false, true}) {
        // The listener must outlive the connect; it goes at the end of each pass, before the next
        // address family gets its own.
        auto listener =
            lab().runIn(lab().target(), [ipv6] { return std::make_unique<test::SilentListener>(ipv6, 80); });
        const Outcome out = connect(ipv6, 80);
        EXPECT_EQ(ProbeTaskResult::SUCCESS, out.status) << out.statusText;
        EXPECT_TRUE(out.established);
        // The sequence number still stands at the SYN's own, not one past it.
        EXPECT_EQ(out.isn, out.seq);
        EXPECT_NE(0u, out.ack);
        // The target's link has MTU 1400.
        EXPECT_EQ(ipv6 ? 1340 : 1360, out.mss);
        EXPECT_TRUE(out.sackPermitted);
        EXPECT_TRUE(out.socketOpen);
        EXPECT_EQ((ipv6 ? lab().target().ipv6() : lab().target().ipv4()).to_string(), out.peerOfSocket);
    }
}

TEST_F(ConnectionTaskBaseLab, ClosedPortIsAReset) {
    for (bool ipv6 : {false, true}) {
        // The listener of the handshake test is on port 80; here the target's kernel refuses the
        // connect, which ends the task well before the default ten seconds.
        const Outcome out = connect(ipv6, 81);
        EXPECT_EQ(ProbeTaskResult::CONNECTION_RESET, out.status) << out.statusText;
        EXPECT_EQ("Connection reset by peer.", out.statusText);
        EXPECT_FALSE(out.established);
    }
}

TEST_F(ConnectionTaskBaseLab, IcmpEchoExchange) {
    for (bool ipv6 : {false, true}) {
        // Echo requests have no ports, hence the 0.
        const Outcome out = connect(ipv6, 0, net::Layer4Protocol::ICMP);
        EXPECT_EQ(ProbeTaskResult::SUCCESS, out.status) << out.statusText;
        EXPECT_TRUE(out.established);
        // One router on the way back.
        EXPECT_EQ(63, out.replyTtl);
    }
}

class ConnectionTaskSilentTargetLab : public ConnectionTaskLab {
protected:
    static void SetUpTestSuite() {
        lab::LabOptions options;
        // Has to be set before the lab is built from these options.
        options.silentTarget = true;
        buildLab(options);
    }
};

TEST_F(ConnectionTaskSilentTargetLab, TimesOut) {
    // Nothing answers, so the task runs its full time-out; one second replaces the default ten to
    // keep the test short.
    const Outcome out = connect(false, 80, net::Layer4Protocol::TCP, boost::posix_time::seconds(1));
    EXPECT_EQ(ProbeTaskResult::TIMEOUT, out.status) << out.statusText;
    EXPECT_EQ("TIMEOUT", out.statusText);
    EXPECT_FALSE(out.established);
}

} // namespace
} // namespace vx::ravlet
