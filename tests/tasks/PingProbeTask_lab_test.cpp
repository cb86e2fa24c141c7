// The ping task on the real engine in the lab's client: ICMP echoes (paced by
// replies, or at a fixed rate), SYN probes to a listener and to a closed
// port, SACK probes on an established connection (and the fallback when the
// target does not do SACK), and the clock offset of RTP probes to the test
// reflector in the target.

#include "PingProbeTask.h"

#include "ConnectionTask.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/LogCapture.h"
#include "support/PacketSniffer.h"
#include "support/RtpReflector.h"
#include "support/SilentListener.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::ravlet {
namespace {

using prober::ProbeTaskResult;
using Results = PingProbeTask::Results;

const char* const LOGGER = "vx.test.ping.lab";

struct Outcome {
    ProbeTaskResult::Status status = ProbeTaskResult::UNDEFINED;
    std::string text;
    prober::ProbeMode mode = prober::TCP_DATA;
    int sent = 0;
    int received = 0;
    int mss = -1;
    bool synMode = false;
    bool synModePermanent = false;
    boost::posix_time::time_duration clockOffset = boost::posix_time::not_a_date_time;
    std::vector<Results::Reply> replies;
    int replyKind = 0;
};

class PingLab : public lab::LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    std::string target(bool ipv6) const { return (ipv6 ? lab().target().ipv6() : lab().target().ipv4()).to_string(); }

    // One ping of `count` probes (all of them required) from the client over
    // a new connection; `established` opens a TCP connection with a
    // connection task first; `rate` probes per second, 0: paced by replies.
    Outcome ping(bool ipv6, const std::function<void(net::ConnectionParameters&)>& kind, int count = 5,
                 bool established = false, int rate = 0) {
        const std::string address = target(ipv6);
        return lab().runIn(lab().client(), [address, kind, count, established, rate] {
            prober::ProbeTaskExecutor::setStandaloneMode(true);
            const auto logger = log4cxx::Logger::getLogger(LOGGER);
            auto executor = std::make_shared<prober::ProbeTaskExecutor>(logger, 1, 1, false);
            executor->start();
            net::ConnectionParameters params(address, 0, "", nullptr);
            kind(params);
            auto connection = executor->createConnection(params);
            if (established) {
                auto connect = std::make_shared<ConnectionTask>(logger, connection, boost::posix_time::seconds(1));
                executor->addProbeTask(connect);
                executor->waitForProbeTask(connect);
            }
            auto task = std::make_shared<PingProbeTask>(logger, connection, count, 100, 3, 1000, 2000, rate);
            executor->addProbeTask(task);
            executor->waitForProbeTask(task);
            executor->stop();
            const Results& r = task->getPingResults();
            Outcome out;
            out.status = r.getStatus();
            out.text = r.statusText();
            out.mode = task->getMode();
            out.sent = r.sent;
            out.received = r.received;
            out.mss = r.mss;
            out.synMode = r.synMode;
            out.synModePermanent = r.synModePermanent;
            out.clockOffset = r.clockOffset;
            out.replies = r.replies;
            out.replyKind = r.replyKind;
            return out;
        });
    }

    static void icmp(net::ConnectionParameters& p) { p.setLayer4Protocol(net::Layer4Protocol::ICMP); }
    static std::function<void(net::ConnectionParameters&)> tcp(uint16_t port) {
        return [port](net::ConnectionParameters& p) {
            p.destinationPort = port;
            p.setLayer4Protocol(net::Layer4Protocol::TCP);
        };
    }
    static std::function<void(net::ConnectionParameters&)> rtp(uint16_t port) {
        return [port](net::ConnectionParameters& p) {
            p.destinationPort = port;
            p.setLayer5Protocol(net::Layer5Protocol::RTP);
            p.round = static_cast<int32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
    }
    std::unique_ptr<test::SilentListener> listener(bool ipv6, uint16_t port) const {
        return lab().runIn(lab().target(), [ipv6, port] { return std::make_unique<test::SilentListener>(ipv6, port); });
    }
    std::unique_ptr<test::RtpReflector> reflector(bool ipv6, test::RtpReflector::Options options) const {
        const std::string address = target(ipv6);
        return lab().runIn(lab().target(),
                           [address, options] { return std::make_unique<test::RtpReflector>(address, 5004, options); });
    }
};

TEST_F(PingLab, IcmpFiveOfFive) {
    for (bool ipv6 : {false, true}) {
        const Outcome out = ping(ipv6, icmp);
        EXPECT_EQ(ProbeTaskResult::SUCCESS, out.status) << out.text;
        EXPECT_EQ(prober::ICMP, out.mode);
        EXPECT_EQ(5, out.sent);
        ASSERT_EQ(5, out.received);
        for (std::size_t i = 0; i < out.replies.size(); ++i) {
            EXPECT_EQ(i + 1, out.replies[i].seq);
            EXPECT_EQ(0, out.replies[i].kind);
            EXPECT_EQ(63, out.replies[i].ttl); // one router on the way back
        }
    }
}

TEST_F(PingLab, RateSenderPacesTheEchoesAtTheTarget) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto sniffer = lab().runIn(lab().target(), [] { return std::make_unique<test::PacketSniffer>(); });
        const Outcome out = ping(ipv6, icmp, 5, false, 10);
        EXPECT_EQ(ProbeTaskResult::SUCCESS, out.status) << out.text;
        EXPECT_EQ(5, out.sent);
        EXPECT_EQ(5, out.received);
        // The echo requests as the target got them (queued in the sniffer
        // while the ping ran).
        const auto requests = sniffer->collect(
            [ipv6](const net::packet::Packet& packet) {
                const net::packet::IcmpLayer* echo = packet.getIcmpLayer();
                return echo != nullptr && echo->getType() == (ipv6 ? net::packet::Icmpv6Layer::ECHO_REQUEST
                                                                   : net::packet::Icmpv4Layer::ECHO_REQUEST);
            },
            500);
        ASSERT_EQ(5u, requests.size());
        if (requests.front().stamp.count() == 0) {
            continue; // no kernel time stamps here: the count is all there is to see
        }
        // In order, on a grid of 100 ms that never sends early: the series
        // spans about 400 ms. A busy machine delays a tick, which shortens the
        // gap after it by as much (by up to a whole interval); only the first
        // request's own delay can shorten the span, so a span of 2.5
        // intervals holds on a loaded machine and still tells paced requests
        // from requests sent at once or at a faster rate.
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(uint16_t(requests[i - 1].packet->getIcmpLayer()->getSequenceNumber() + 1),
                      requests[i].packet->getIcmpLayer()->getSequenceNumber());
        }
        EXPECT_GE(requests.back().stamp - requests.front().stamp, std::chrono::milliseconds(250));
    }
}

TEST_F(PingLab, SynProbesToAListenerAndToAClosedPort) {
    for (bool ipv6 : {false, true}) {
        auto open = listener(ipv6, 80);
        const Outcome answered = ping(ipv6, tcp(80));
        EXPECT_EQ(ProbeTaskResult::SUCCESS, answered.status) << answered.text;
        EXPECT_EQ(prober::TCP_SYN, answered.mode);
        EXPECT_TRUE(answered.synMode);
        EXPECT_EQ(5, answered.received);
        EXPECT_EQ(0, answered.replyKind);            // SYN-ACK
        EXPECT_EQ(ipv6 ? 1340 : 1360, answered.mss); // the target's link has MTU 1400

        const Outcome refused = ping(ipv6, tcp(81));
        EXPECT_EQ(ProbeTaskResult::SUCCESS, refused.status) << refused.text;
        EXPECT_EQ(5, refused.received);
        EXPECT_EQ(1, refused.replyKind); // RST
        EXPECT_EQ(-1, refused.mss);
    }
}

TEST_F(PingLab, SackProbesOnAnEstablishedConnection) {
    for (bool ipv6 : {false, true}) {
        auto open = listener(ipv6, 80);
        const Outcome out = ping(ipv6, tcp(80), 5, true);
        EXPECT_EQ(ProbeTaskResult::SUCCESS, out.status) << out.text;
        EXPECT_EQ(prober::TCP_SACK, out.mode);
        EXPECT_FALSE(out.synMode);
        EXPECT_EQ(5, out.sent);
        EXPECT_EQ(5, out.received);
        EXPECT_EQ(ipv6 ? 1340 : 1360, out.mss);
    }
}

TEST_F(PingLab, TargetWithoutSackGetsSynProbes) {
    // The target's kernel stops offering SACK, for this test only.
    const std::string sack = lab().run(lab().target(), "sysctl -n net.ipv4.tcp_sack").output;
    ASSERT_TRUE(lab().run(lab().target(), "sysctl -qw net.ipv4.tcp_sack=0").ok());
    struct Restore {
        const lab::Lab& lab;
        std::string value;
        ~Restore() { lab.run(lab.target(), "sysctl -qw net.ipv4.tcp_sack=" + value); }
    } restore{lab(), sack.empty() ? std::string("1") : sack.substr(0, sack.find('\n'))};

    for (bool ipv6 : {false, true}) {
        auto open = listener(ipv6, 80);
        test::LogScope log(LOGGER);
        const Outcome out = ping(ipv6, tcp(80), 5, true);
        EXPECT_EQ(ProbeTaskResult::SUCCESS, out.status) << out.text;
        EXPECT_EQ(prober::TCP_SYN, out.mode);
        EXPECT_TRUE(out.synModePermanent);
        EXPECT_EQ(5, out.received);
        EXPECT_TRUE(log.log->contains("Target doesn't support SACK mode.")) << log.log->all();
        EXPECT_TRUE(log.log->contains("Falling back to SYN mode (suggested as permanent).")) << log.log->all();
    }
}

TEST_F(PingLab, RtpClockOffsetOfTheReflector) {
    for (bool ipv6 : {false, true}) {
        for (int offsetMs : {0, 5000}) {
            SCOPED_TRACE(std::string(ipv6 ? "IPv6" : "IPv4") + " " + std::to_string(offsetMs) + " ms");
            test::RtpReflector::Options options;
            options.clockOffset = std::chrono::milliseconds(offsetMs);
            auto far = reflector(ipv6, options);
            const Outcome out = ping(ipv6, rtp(5004));
            EXPECT_EQ(ProbeTaskResult::SUCCESS, out.status) << out.text;
            EXPECT_EQ(5, out.received);
            ASSERT_FALSE(out.clockOffset.is_special());
            // Namespaces share one clock: only the offset the reflector adds
            // remains, off by half the difference of the two ways' transit of
            // the fastest exchange, which the offset comes from: never more
            // than half its round trip (plus the millisecond its
            // whole-millisecond figure drops, and a quarter for the RTP
            // clock's ticks in the reflector's stamps). Within 2 ms whenever
            // one exchange got through promptly; a busy machine that delayed
            // every exchange widens the bound only as far as the method
            // itself can promise.
            ASSERT_FALSE(out.replies.empty());
            const float fastest =
                std::min_element(out.replies.begin(), out.replies.end(), [](const auto& a, const auto& b) {
                    return a.rtt < b.rtt;
                })->rtt;
            const double bound = std::max(2.0, (fastest + 1) / 2.0 + 0.25);
            EXPECT_NEAR(offsetMs, out.clockOffset.total_microseconds() / 1000.0, bound) << fastest << " ms round trip";
            EXPECT_EQ(0, far->rejected());
        }
    }
}

} // namespace
} // namespace vx::ravlet
