// vx-pathsize run as root in the client of a namespace lab whose router's
// link towards the target has MTU 1400; standard output compared exactly.

#include "applications/PathMtuCommandLine.h"
#include "lab/Lab.h"
#include "net/FragmentedReply.h"
#include "net/SipText.h"
#include "support/EofListener.h"
#include "support/Eventually.h"
#include "support/MtuReportResponder.h"
#include "support/PacketSniffer.h"
#include "support/PidsCgroup.h"
#include "support/RtpReflector.h"
#include "support/RunningProgram.h"
#include "support/SignalDuringLookup.h"
#include "support/SilentListener.h"
#include "support/SipServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vx::lab::Lab;
using vx::lab::LabOptions;

const std::string PROGRAM = std::string(VX_BINARY_DIR) + "/src/vx-pathsize";

// A TCP listener in the target that accepts and stays silent.
std::unique_ptr<vx::test::SilentListener> listenIn(const Lab& lab, bool ipv6, uint16_t port) {
    return lab.runIn(lab.target(), [ipv6, port]() { return std::make_unique<vx::test::SilentListener>(ipv6, port); });
}

// The far end of RTP probes, in the target.
std::unique_ptr<vx::test::RtpReflector> reflectorIn(const Lab& lab, const std::string& address, uint16_t port,
                                                    vx::test::RtpReflector::Options options = {}) {
    return lab.runIn(lab.target(), [address, port, options]() {
        return std::make_unique<vx::test::RtpReflector>(address, port, options);
    });
}

// What a sniffer in the client saw of the SIP exchanges of a run, by path:
// when the first OPTIONS of each path (the From tag its requests carry) left,
// and when each of its answers came back, on the kernel's time stamps.
class SipExchangeWitness {
public:
    struct Path {
        std::chrono::nanoseconds firstRequest = std::chrono::nanoseconds::max();
        std::vector<std::chrono::nanoseconds> answers;
    };

    /// Starts watching the client's exchanges with `port` of the target.
    SipExchangeWitness(const Lab& lab, uint16_t port) {
        using vx::test::PacketSniffer;
        leaving_ =
            lab.runIn(lab.client(), [] { return std::make_unique<PacketSniffer>(PacketSniffer::Direction::LEAVING); });
        arriving_ = lab.runIn(lab.client(), [] { return std::make_unique<PacketSniffer>(); });
        requests_ = read(*leaving_, [port](uint16_t, uint16_t to, const std::string& text) {
            return to == port && text.compare(0, 8, "OPTIONS ") == 0;
        });
        answers_ = read(*arriving_, [port](uint16_t from, uint16_t, const std::string& text) {
            return from == port && text.compare(0, 12, "SIP/2.0 200 ") == 0;
        });
    }
    ~SipExchangeWitness() { stop(); }
    SipExchangeWitness(const SipExchangeWitness&) = delete;
    SipExchangeWitness& operator=(const SipExchangeWitness&) = delete;

    /// Reads what the sniffers still hold and stops; the paths are then known.
    void stop() {
        if (stopped_.exchange(true)) {
            return;
        }
        for (const Seen& request : requests_.get()) {
            Path& path = paths_[request.tag];
            path.firstRequest = std::min(path.firstRequest, request.stamp);
        }
        for (const Seen& answer : answers_.get()) {
            paths_[answer.tag].answers.push_back(answer.stamp);
        }
        dropped_ = leaving_->dropped() + arriving_->dropped();
    }
    /// Whether the sniffers lost nothing, and every path's first OPTIONS has
    /// its time stamp (the kernel gives none under user-mode emulation).
    bool complete() const {
        for (const auto& [tag, path] : paths_) {
            if (path.firstRequest == std::chrono::nanoseconds::max() || path.firstRequest.count() == 0) {
                return false;
            }
        }
        return dropped_ == 0;
    }
    const std::map<std::string, Path>& paths() const { return paths_; }
    /// Paths of which at least `answers` OPTIONS were answered within `within`
    /// of the path's first one leaving.
    int answeredWithin(std::chrono::milliseconds within, std::size_t answers) const {
        int count = 0;
        for (const auto& [tag, path] : paths_) {
            std::size_t inTime = 0;
            for (const auto stamp : path.answers) {
                inTime += stamp >= path.firstRequest && stamp - path.firstRequest <= within ? 1 : 0;
            }
            count += inTime >= answers ? 1 : 0;
        }
        return count;
    }

private:
    struct Seen {
        std::string tag;
        std::chrono::nanoseconds stamp;
    };
    using Pick = std::function<bool(uint16_t from, uint16_t to, const std::string& text)>;

    // Reads the SIP messages `pick` takes until stop(), then what is left.
    std::future<std::vector<Seen>> read(vx::test::PacketSniffer& sniffer, Pick pick) {
        return std::async(std::launch::async, [this, &sniffer, pick] {
            namespace pkt = vx::ravlet::net::packet;
            std::vector<Seen> seen;
            const auto sip = [&pick](const pkt::Packet& packet) {
                const auto* udp = packet.getLayer<pkt::UdpLayer>();
                const auto* raw = packet.getLayer<pkt::RawLayer>();
                return udp != nullptr && raw != nullptr &&
                       pick(udp->getSourcePort(), udp->getDestinationPort(),
                            std::string(raw->getPayload().begin(), raw->getPayload().end()));
            };
            for (;;) {
                const bool last = stopped_.load();
                auto captured = sniffer.next(sip, last ? 0 : 100);
                if (!captured) {
                    if (last) {
                        return seen;
                    }
                    continue;
                }
                const auto& payload = captured->packet->getLayer<pkt::RawLayer>()->getPayload();
                const std::string text(payload.begin(), payload.end());
                const std::string from = vx::ravlet::net::sipHeaderValue(text.data(), text.size(), "From:", "f:");
                seen.push_back(
                    Seen{vx::ravlet::net::sipHeaderParameter(from.data(), from.size(), "tag="), captured->stamp});
            }
        });
    }

    std::unique_ptr<vx::test::PacketSniffer> leaving_;
    std::unique_ptr<vx::test::PacketSniffer> arriving_;
    std::atomic<bool> stopped_{false};
    std::future<std::vector<Seen>> requests_;
    std::future<std::vector<Seen>> answers_;
    std::map<std::string, Path> paths_;
    uint64_t dropped_ = 0;
};

class PathMtuLab : public vx::lab::LabSuite {
protected:
    std::string address(const vx::lab::Host& host, bool ipv6, const std::string& towards) const {
        const auto& link = host.linkTo(towards);
        return (ipv6 ? link.ipv6 : link.ipv4).to_string();
    }
    std::string client(bool ipv6) const { return address(lab().client(), ipv6, "router"); }
    std::string router(bool ipv6) const { return address(lab().router(), ipv6, "client"); }
    std::string target(bool ipv6) const { return address(lab().target(), ipv6, "router"); }
    int clientMtu() const { return lab().client().linkTo("router").mtu; }

    // Runs vx-pathsize in the client.
    std::string pathsize(const std::string& args, int expectedStatus = 0) {
        const auto result = lab().run(lab().client(), PROGRAM + " " + args, 60);
        EXPECT_EQ(expectedStatus, result.status) << result.output;
        return result.output;
    }
    std::string header(bool ipv6, const std::string& port = "80") const {
        return "Path MTU from " + client(ipv6) + " to " + target(ipv6) + ":" + port + "\n";
    }
    std::string hops(bool ipv6, bool withRouter = true) const {
        std::string text = client(ipv6) + ": " + std::to_string(clientMtu()) + "\n";
        if (withRouter) {
            text += router(ipv6) + ": 1400\n";
        }
        return text;
    }
};

class PathMtuBaseLab : public PathMtuLab {
protected:
    static void SetUpTestSuite() { buildLab(LabOptions()); }
};

TEST_F(PathMtuBaseLab, TcpThroughTheRouter) {
    for (bool ipv6 : {false, true}) {
        auto listener = listenIn(lab(), ipv6, 80);
        const std::string output = pathsize(target(ipv6));
        EXPECT_EQ(header(ipv6) + "Path MTU: 1400\n" + hops(ipv6), output);
    }
}

TEST_F(PathMtuBaseLab, IcmpThroughTheRouter) {
    for (bool ipv6 : {false, true}) {
        const std::string output = pathsize("-M icmp " + target(ipv6));
        EXPECT_EQ(header(ipv6) + "Path MTU: 1400\n" + hops(ipv6), output);
    }
}

TEST_F(PathMtuBaseLab, TcpWithoutListenerIsMeasuredThroughTheReset) {
    for (bool ipv6 : {false, true}) {
        const std::string output = pathsize("-p 81 " + target(ipv6));
        EXPECT_EQ("Could not connect to " + target(ipv6) + ": Connection reset by peer.\n" + header(ipv6, "81") +
                      "Path MTU: 1400\n" + hops(ipv6),
                  output);
    }
}

TEST_F(PathMtuBaseLab, FourPathsInParallel) {
    auto listener = listenIn(lab(), false, 80);
    const std::string output = pathsize("-P 4 " + target(false));
    std::string expected;
    for (int i = 1; i <= 4; ++i) {
        expected += "Path MTU #" + std::to_string(i) + " from " + client(false) + " to " + target(false) +
                    ":80 (trying 4 different paths)\n[" + std::to_string(i) + "] Path MTU: 1400\n" + hops(false);
    }
    EXPECT_EQ(expected, output);
}

TEST_F(PathMtuBaseLab, SourcePortPerPath) {
    auto listener = listenIn(lab(), false, 80);
    const std::string output = pathsize("-P 2 --source-port 41000 " + target(false));
    EXPECT_NE(std::string::npos, output.find("Path MTU #1 from " + client(false) + ":41000 to ")) << output;
    EXPECT_NE(std::string::npos, output.find("Path MTU #2 from " + client(false) + ":41001 to ")) << output;
}

// A link-local target is reached through the interface its zone names; the
// capture filters carry the bare addresses.
TEST_F(PathMtuBaseLab, LinkLocalTargetWithItsZone) {
    const std::string ifname = lab().client().linkTo("router").ifname;
    const auto linkLocal = [this](const vx::lab::Host& host, const std::string& device) {
        const auto shown = lab().run(host, "ip -6 -o addr show dev " + device + " scope link");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(shown.output, m, std::regex(R"(inet6 (fe80::[0-9a-f:]+)/)"))) << shown.output;
        return m.size() > 1 ? m[1].str() : std::string();
    };
    const std::string own = linkLocal(lab().client(), ifname) + "%" + ifname;
    const std::string target = linkLocal(lab().router(), lab().router().linkTo("client").ifname) + "%" + ifname;
    const std::string output = pathsize("-M icmp " + target);
    EXPECT_EQ("Path MTU from " + own + " to " + target + ":80\nPath MTU: " + std::to_string(clientMtu()) + "\n" + own +
                  ": " + std::to_string(clientMtu()) + "\n",
              output);
}

// As many ICMP paths as the program takes, at once: each path's capture takes
// only its own echoes, so none is swamped by the others' and every path is
// measured. (Whether each connection task sees its echo within its one
// second is left out: on a loaded machine that is a matter of time.)
TEST_F(PathMtuBaseLab, TheMostIcmpPathsEachMeasureThePath) {
    constexpr int PATHS = vx::ravlet::PathMtuCommandLine::MAX_PATHS;
    // Replies are waited for long: a loaded machine must not turn into a result.
    const auto result = lab().run(
        lab().client(), PROGRAM + " -v -w 30000 -M icmp -P " + std::to_string(PATHS) + " " + target(false), 600);
    ASSERT_EQ(0, result.status) << result.output.substr(0, 4000);
    for (int i = 1; i <= PATHS; ++i) {
        const std::string block = "[" + std::to_string(i) + "] Path MTU: 1400\n" + hops(false);
        EXPECT_NE(std::string::npos, result.output.find(block)) << "path " << i;
    }
    EXPECT_EQ(std::string::npos, result.output.find("Pcap dropped"));
    EXPECT_EQ(std::string::npos, result.output.find("incomplete"));
}

// Every mode holds one capture per path at its peak, and a few more at
// most: a path's captures (its connection task's, or in RTP and SIP its
// ping's, then its path-MTU task's) follow one another and the later ones
// reuse the earlier. The pool closes none before the end, so the captures it
// ever activated, which the debug log gives as each task ends, are its peak.
TEST_F(PathMtuBaseLab, EveryModeHoldsOneCapturePerPathAtItsPeak) {
    constexpr int PATHS = 50;
    constexpr int FEW = 4;
    const std::regex counts("Pcap handles available/allocated: [0-9]+/([0-9]+)");
    for (const std::string mode : {"icmp", "tcp", "rtp", "sip"}) {
        SCOPED_TRACE(mode);
        std::unique_ptr<vx::test::SilentListener> listener;
        std::unique_ptr<vx::test::RtpReflector> reflector;
        std::unique_ptr<vx::test::TempDir> dir;
        std::unique_ptr<vx::test::SipServer> server;
        std::string port = "80";
        if (mode == "tcp") {
            listener = listenIn(lab(), false, 80);
        } else if (mode == "rtp") {
            port = "5004";
            reflector = reflectorIn(lab(), target(false), 5004);
        } else if (mode == "sip") {
            if (!vx::test::SipServer::unavailableReason().empty()) {
                std::cout << "SIP left out: " << vx::test::SipServer::unavailableReason() << "\n";
                continue;
            }
            port = "5060";
            dir = std::make_unique<vx::test::TempDir>();
            ASSERT_FALSE(dir->path().empty());
            server = std::make_unique<vx::test::SipServer>(lab().target().netns, dir->path(), target(false), 5060);
            ASSERT_TRUE(server->waitUntilListening(20000)) << server->log();
        }
        const auto result = lab().run(lab().client(),
                                      PROGRAM + " -v -w 2000 -M " + mode + " -p " + port + " -P " +
                                          std::to_string(PATHS) + " " + target(false),
                                      600);
        ASSERT_EQ(0, result.status) << result.output.substr(0, 4000);
        int peak = 0;
        int lines = 0;
        for (auto line = std::sregex_iterator(result.output.begin(), result.output.end(), counts);
             line != std::sregex_iterator(); ++line) {
            peak = std::max(peak, std::stoi((*line)[1].str()));
            ++lines;
        }
        // Each path's connection and path-MTU tasks, at least.
        ASSERT_GE(lines, 2 * PATHS) << result.output.substr(0, 4000);
        EXPECT_GE(peak, PATHS);
        EXPECT_LE(peak, PATHS + FEW);
    }
}

// A run of many paths ends by itself once its last result is out, with every
// path's result and status 0: nothing it opened (hundreds of captures, each
// closed with a grace period of the kernel's) keeps it alive. It runs under
// the machine's own kernel settings; how long the end takes is the
// benchmark's to measure (scripts/bench-pathsize), so the only bound here is
// one that catches a run that never ends.
TEST_F(PathMtuBaseLab, ARunOfManyPathsEndsByItselfAfterItsLastResult) {
    constexpr int PATHS = 200;
    const std::string lastBlock = "[" + std::to_string(PATHS) + "] Path MTU: ";
    vx::test::RunningProgram program(
        lab().client().netns, {PROGRAM, "-w", "30000", "-M", "icmp", "-P", std::to_string(PATHS), target(false)});
    ASSERT_TRUE(vx::test::eventually([&] { return program.output().find(lastBlock) != std::string::npos; },
                                     std::chrono::seconds(300), std::chrono::milliseconds(5)))
        << program.output().substr(0, 4000);
    const auto lastResult = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.waitForEnd(std::chrono::seconds(120))) << "still running 120 s after its last result";
    const auto gone = std::chrono::steady_clock::now() - lastResult;
    EXPECT_TRUE(WIFEXITED(program.status()) && WEXITSTATUS(program.status()) == 0) << program.status();
    const std::string output = program.output();
    for (int i = 1; i <= PATHS; ++i) {
        EXPECT_NE(std::string::npos, output.find("[" + std::to_string(i) + "] Path MTU: 1400\n")) << "path " << i;
    }
    EXPECT_EQ(std::string::npos, output.find("Pcap dropped"));
    // Shown, not judged.
    RecordProperty("msAfterLastResult",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()));
}

TEST_F(PathMtuBaseLab, MaximumBelowThePathMtu) {
    auto listener = listenIn(lab(), false, 80);
    const std::string output = pathsize("-m 1300 " + target(false));
    EXPECT_EQ(header(false) + "Path MTU: 1300\n", output);
}

// A maximum above the largest probe still starts at the client's interface.
TEST_F(PathMtuBaseLab, MaximumAboveTheLargestProbe) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto listener = listenIn(lab(), ipv6, 80);
        EXPECT_EQ(header(ipv6) + "Path MTU: 1400\n" + hops(ipv6), pathsize("-m 65535 " + target(ipv6)));
    }
}

TEST_F(PathMtuBaseLab, RtpThroughTheRouterToAReflector) {
    for (bool ipv6 : {false, true}) {
        auto reflector = reflectorIn(lab(), target(ipv6), 5004);
        const std::string output = pathsize("-M rtp -p 5004 " + target(ipv6));
        EXPECT_EQ(header(ipv6, "5004") + "Path MTU: 1400\n" + hops(ipv6), output);
        // The ping's probes and the path's probe of 1400 bytes, all well formed.
        EXPECT_GE(reflector->echoes(), 4);
        EXPECT_EQ(0, reflector->rejected());
    }
}

// Echoes from an ordinary UDP socket, as real RTP echoers send them: the
// kernel gives every echo of the flow one IPv6 flow label (an IPv4 echo with
// DF set carries identification 0), and on these virtual links one and the
// same partial checksum. Each echo is still an answer of its own.
TEST_F(PathMtuBaseLab, RtpToAnEchoerOnAnOrdinarySocket) {
    vx::test::RtpReflector::Options ordinary;
    ordinary.ordinarySocket = true;
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto reflector = reflectorIn(lab(), target(ipv6), 5004, ordinary);
        const std::string output = pathsize("-M rtp -p 5004 " + target(ipv6));
        EXPECT_EQ(header(ipv6, "5004") + "Path MTU: 1400\n" + hops(ipv6), output);
        EXPECT_GE(reflector->echoes(), 4);
        EXPECT_EQ(0, reflector->rejected());
    }
}

// A thousand RTP paths to an echoer that answers every probe at once from one
// thread, as a compiled agent does: every frame crosses a thousand captures
// in the client, and the echoes follow one another at the echoer; checked
// all at once, most paths got their echoes after their checks had timed out.
// Every path is connected and measured.
TEST_F(PathMtuBaseLab, AThousandRtpPathsToAnEchoerThatAnswersAreEachConnected) {
    constexpr int PATHS = 1000;
    vx::test::RtpReflector::Options ordinary;
    ordinary.ordinarySocket = true;
    auto reflector = reflectorIn(lab(), target(false), 5004, ordinary);
    const auto result = lab().run(
        lab().client(), PROGRAM + " -w 30000 -M rtp -p 5004 -P " + std::to_string(PATHS) + " " + target(false), 900);
    ASSERT_EQ(0, result.status) << result.output.substr(0, 4000);
    // What the echoer's side dropped for a full receive buffer tells a
    // probe lost there from an answer lost on ours.
    const auto udp = lab().run(lab().target(), "grep ^Udp: /proc/net/snmp");
    std::size_t unreached = 0;
    for (std::size_t at = result.output.find("Could not connect"); at != std::string::npos;
         at = result.output.find("Could not connect", at + 1)) {
        ++unreached;
    }
    EXPECT_EQ(0u, unreached) << udp.output << result.output.substr(0, 4000);
    for (int i = 1; i <= PATHS; ++i) {
        EXPECT_NE(std::string::npos, result.output.find("[" + std::to_string(i) + "] Path MTU: 1400\n" + hops(false)))
            << "path " << i;
    }
    EXPECT_EQ(0, reflector->rejected());
}

// A codec of the table that the usage text leaves out (G.722): the probes
// carry it as their payload type, and the reflector, which knows its clock
// and size, echoes them.
TEST_F(PathMtuBaseLab, RtpWithEveryCodecOfTheTable) {
    namespace pkt = vx::ravlet::net::packet;
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto reflector = reflectorIn(lab(), target(ipv6), 5004);
        auto sniffer = lab().runIn(lab().client(), [] {
            return std::make_unique<vx::test::PacketSniffer>(vx::test::PacketSniffer::Direction::LEAVING);
        });
        EXPECT_EQ(header(ipv6, "5004") + "Path MTU: 1400\n" + hops(ipv6),
                  pathsize("-M rtp --codec 9 -p 5004 " + target(ipv6)));
        EXPECT_GE(reflector->echoes(), 4);
        EXPECT_EQ(0, reflector->rejected());
        std::vector<int> payloadTypes;
        for (const auto& probe : sniffer->collect(
                 [](const pkt::Packet& packet) {
                     const auto* udp = packet.getLayer<pkt::UdpLayer>();
                     return udp != nullptr && udp->getDestinationPort() == 5004 &&
                            packet.getLayer<pkt::RawLayer>() != nullptr;
                 },
                 500)) {
            const auto& rtp = probe.packet->getLayer<pkt::RawLayer>()->getPayload();
            payloadTypes.push_back(rtp.size() > 1 ? rtp[1] & 0x7f : -1);
        }
        EXPECT_GE(payloadTypes.size(), 4u);
        EXPECT_EQ(std::vector<int>(payloadTypes.size(), 9), payloadTypes);
    }
}

TEST_F(PathMtuBaseLab, RtpToAClosedPort) {
    for (bool ipv6 : {false, true}) {
        const std::string output = pathsize("-M rtp -p 5004 " + target(ipv6));
        EXPECT_EQ("Could not connect to " + target(ipv6) + ": ICMP destination unreachable " +
                      (ipv6 ? "(type 1, code 4)" : "(type 3, code 3)") + "\n" + header(ipv6, "5004") +
                      "Path MTU: 1400\n" + hops(ipv6),
                  output);
    }
}

TEST_F(PathMtuBaseLab, TooFewRtpEchoesAreATimeOutEveryTime) {
    vx::test::RtpReflector::Options twoOfFive;
    twoOfFive.answersPerSender = 2;
    for (bool ipv6 : {false, true}) {
        auto reflector = reflectorIn(lab(), target(ipv6), 5004, twoOfFive);
        for (int run = 0; run < 3; ++run) {
            // The path's own probes go unanswered too: ICMP measures it.
            const std::string output = pathsize("-w 300 -M rtp -p 5004 " + target(ipv6));
            EXPECT_EQ("Could not connect to " + target(ipv6) + ": TIMEOUT\n" + header(ipv6, "5004") +
                          "Path MTU: 1400\n" + hops(ipv6),
                      output)
                << "run " << run;
        }
    }
}

TEST_F(PathMtuBaseLab, SipToARealServer) {
    if (!vx::test::SipServer::unavailableReason().empty()) {
        GTEST_SKIP() << vx::test::SipServer::unavailableReason();
    }
    for (bool ipv6 : {false, true}) {
        vx::test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        vx::test::SipServer server(lab().target().netns, dir.path(), target(ipv6), 5060);
        ASSERT_TRUE(server.waitUntilListening(20000)) << server.log();
        const std::string output = pathsize("-w 300 -M sip -p 5060 " + target(ipv6));
        EXPECT_EQ(header(ipv6, "5060") + "Path MTU: 1400\n" + hops(ipv6), output) << server.log();
        // The target as typed, an IPv6 literal in brackets.
        const std::string uri = "sip:vx-agent@" + (ipv6 ? "[" + target(ipv6) + "]" : target(ipv6));
        EXPECT_NE(std::string::npos, server.log().find("OPTIONS from " + uri + " to " + uri)) << server.log();

        const std::string to = "sip:bob@" + (ipv6 ? "[" + target(ipv6) + "]" : target(ipv6)) + ":5060";
        EXPECT_EQ(header(ipv6, "5060") + "Path MTU: 1400\n" + hops(ipv6),
                  pathsize("-w 300 -M sip -p 5060 --sip-to " + to + " " + target(ipv6)));
        EXPECT_NE(std::string::npos, server.log().find(" to " + to)) << server.log();
    }
}

// A server whose answer is larger than the way back takes (the target's
// link has MTU 1400): the answer leaves the server in fragments, and the
// first of them is the answer.
TEST_F(PathMtuBaseLab, SipServerWhoseAnswerComesInFragments) {
    if (!vx::test::SipServer::unavailableReason().empty()) {
        GTEST_SKIP() << vx::test::SipServer::unavailableReason();
    }
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        vx::test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        vx::test::SipServer server(lab().target().netns, dir.path(), target(ipv6), 5060, 1800);
        ASSERT_TRUE(server.waitUntilListening(20000)) << server.log();
        auto sniffer = lab().runIn(lab().client(), [] { return std::make_unique<vx::test::PacketSniffer>(); });
        const std::string output = pathsize("-w 300 -M sip -p 5060 " + target(ipv6));
        EXPECT_EQ(header(ipv6, "5060") + "Path MTU: 1400\n" + hops(ipv6), output) << server.log();
        // The answers did come in fragments: first ones from the server.
        const std::string from = target(ipv6);
        const auto firstFragment = [&from](const vx::ravlet::net::packet::Packet& packet) {
            const auto* ip = packet.getIpLayer();
            if (ip == nullptr || ip->getSourceIp() != from) {
                return false;
            }
            if (const auto* v4 = packet.getLayer<vx::ravlet::net::packet::Ipv4Layer>()) {
                return (v4->getFlags() & vx::ravlet::net::packet::Ipv4Layer::MORE_FRAGMENTS) != 0 &&
                       v4->getFragmentOffset() == 0;
            }
            const auto* v6 = packet.getLayer<vx::ravlet::net::packet::Ipv6Layer>();
            return v6 != nullptr && v6->getNextHeader() == vx::ravlet::net::packet::Ipv6Layer::FRAGMENT;
        };
        EXPECT_GE(sniffer->collect(firstFragment, 500).size(), 3u);
    }
}

// The target ignores echo requests (both families) while the guard lives.
class EchoIgnoredByTheTarget {
public:
    explicit EchoIgnoredByTheTarget(const Lab& lab) : lab_(lab) { set(1); }
    ~EchoIgnoredByTheTarget() { set(0); }
    EchoIgnoredByTheTarget(const EchoIgnoredByTheTarget&) = delete;
    EchoIgnoredByTheTarget& operator=(const EchoIgnoredByTheTarget&) = delete;

private:
    void set(int value) {
        const auto result =
            lab_.run(lab_.target(), "sysctl -qw net.ipv4.icmp_echo_ignore_all=" + std::to_string(value) +
                                        " net.ipv6.icmp.echo_ignore_all=" + std::to_string(value));
        EXPECT_TRUE(result.ok()) << result.output;
    }
    const Lab& lab_;
};

// The same server, and a target that ignores echo requests: the ICMP
// fall-back could measure nothing here, so the right MTU comes from the
// first fragments of the SIP answers alone, in both families.
TEST_F(PathMtuBaseLab, SipAnswerInFragmentsNeedsNoIcmpFallback) {
    if (!vx::test::SipServer::unavailableReason().empty()) {
        GTEST_SKIP() << vx::test::SipServer::unavailableReason();
    }
    const EchoIgnoredByTheTarget echoIgnored(lab());
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        EXPECT_FALSE(
            lab()
                .run(lab().client(), std::string(ipv6 ? "ping -6" : "ping -4") + " -n -q -c 1 -W 1 " + target(ipv6))
                .ok());
        vx::test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        vx::test::SipServer server(lab().target().netns, dir.path(), target(ipv6), 5060, 1800);
        ASSERT_TRUE(server.waitUntilListening(20000)) << server.log();
        const std::string output = pathsize("-w 300 -M sip -p 5060 " + target(ipv6));
        EXPECT_EQ(header(ipv6, "5060") + "Path MTU: 1400\n" + hops(ipv6), output) << server.log();
    }
}

// Hundreds of paths at once to a real SIP server: every path is measured,
// and every path the server answered in time is connected. The server shares
// the machine with the program: on a loaded machine it may answer a path's
// OPTIONS only after the second the path's connection has (counted from its
// first probe's departure), and that path then rightly reports a time-out.
// A sniffer in the client tells those paths from the others: a path at least
// three of whose OPTIONS came back answered within half that second of its
// first one leaving must be connected, however loaded the machine. Replies
// are waited for long: a loaded machine must not turn into a result.
TEST_F(PathMtuBaseLab, HundredsOfSipPathsAreEachConnected) {
    if (!vx::test::SipServer::unavailableReason().empty()) {
        GTEST_SKIP() << vx::test::SipServer::unavailableReason();
    }
    constexpr int PATHS = 200;
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        vx::test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        vx::test::SipServer server(lab().target().netns, dir.path(), target(ipv6), 5060);
        ASSERT_TRUE(server.waitUntilListening(20000)) << server.log();
        SipExchangeWitness witness(lab(), 5060);
        const auto result = lab().run(
            lab().client(), PROGRAM + " -w 30000 -M sip -p 5060 -P " + std::to_string(PATHS) + " " + target(ipv6), 600);
        witness.stop();
        ASSERT_EQ(0, result.status) << result.output.substr(0, 4000);
        for (int i = 1; i <= PATHS; ++i) {
            const std::string block = "[" + std::to_string(i) + "] Path MTU: 1400\n" + hops(ipv6);
            EXPECT_NE(std::string::npos, result.output.find(block)) << "path " << i;
        }
        // A path not connected timed out; nothing else went wrong with it.
        const std::regex notConnected("Could not connect to ([^\n]*)\n");
        const std::string timedOut = target(ipv6) + ": TIMEOUT";
        int timeouts = 0;
        for (auto line = std::sregex_iterator(result.output.begin(), result.output.end(), notConnected);
             line != std::sregex_iterator(); ++line) {
            EXPECT_EQ(timedOut, (*line)[1].str());
            ++timeouts;
        }
        if (!witness.complete()) {
            // Without every departure and answer, and their times, the
            // sniffer cannot tell a late answer from a path the program lost.
            std::cout << "The sniffer missed some of the exchanges: the paths' times are not checked.\n";
            continue;
        }
        EXPECT_EQ(static_cast<std::size_t>(PATHS), witness.paths().size());
        const int answeredInTime = witness.answeredWithin(std::chrono::milliseconds(500), 3);
        std::cout << (ipv6 ? "IPv6: " : "IPv4: ") << answeredInTime << " of " << PATHS << " paths answered in time, "
                  << timeouts << " not connected\n";
        EXPECT_LE(timeouts, PATHS - answeredInTime) << result.output.substr(0, 4000);
    }
}

// The target's TCP replies towards one source port of the client vanish
// (policy routing into a black hole) while this lives.
class RepliesToPortVanish {
public:
    RepliesToPortVanish(const Lab& lab, bool ipv6, int port)
        : lab_(lab), ip_(std::string("ip ") + (ipv6 ? "-6" : "-4")),
          rule_("iif lo ipproto tcp dport " + std::to_string(port) + " table 101 priority 101") {
        const auto added =
            lab_.run(lab_.target(), ip_ + " route add blackhole default table 101 && " + ip_ + " rule add " + rule_);
        EXPECT_TRUE(added.ok()) << added.output;
    }
    ~RepliesToPortVanish() {
        lab_.run(lab_.target(), ip_ + " rule del " + rule_ + "; " + ip_ + " route flush table 101");
    }
    RepliesToPortVanish(const RepliesToPortVanish&) = delete;
    RepliesToPortVanish& operator=(const RepliesToPortVanish&) = delete;

private:
    const Lab& lab_;
    std::string ip_;
    std::string rule_;
};

// Connections ESTABLISHED on the target from its port `port`; -1 when ss fails.
int establishedOnTarget(const Lab& lab, uint16_t port) {
    const auto shown =
        lab.run(lab.target(), "ss -Htn state established '( sport = :" + std::to_string(port) + " )' | wc -l");
    return shown.ok() ? std::stoi(shown.output) : -1;
}

bool endedBySignal(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

// A run stopped by SIGTERM or SIGINT in the path-MTU phase, against a server
// that reads until the end of the stream: the paths whose probes the target
// acknowledged (it answered, so their tasks are done) hold their connections
// until the program ends, and they end them with the program's own closing
// segments, as at a normal end, so that none stays open on the target. The
// kernel's own end of a connection would not do: its FIN carries a sequence
// number the target has acknowledged data past. The process ends by the
// signal. The first path (its source port given) gets no answer from the
// target at all, so that its tasks wait and the program with them: the
// blocks come in path order, and none is printed.
TEST_F(PathMtuBaseLab, AStoppedTcpRunLeavesNoConnectionOpenOnTheTarget) {
    constexpr int PATHS = 20;
    constexpr uint16_t PORT = 8084;
    constexpr int FIRST_SOURCE_PORT = 41000;
    const struct {
        bool ipv6;
        int signal;
    } cases[] = {{false, SIGTERM}, {true, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ipv6 ? "IPv6, " : "IPv4, ") + strsignal(c.signal));
        const auto established = [&] { return establishedOnTarget(lab(), PORT); };
        auto server =
            lab().runIn(lab().target(), [&] { return std::make_unique<vx::test::EofListener>(c.ipv6, PORT); });
        // The target's TCP towards the first path's port falls silent.
        const RepliesToPortVanish silent(lab(), c.ipv6, FIRST_SOURCE_PORT);
        vx::test::RunningProgram program(lab().client().netns, {PROGRAM, "-w", "30000", "-P", std::to_string(PATHS),
                                                                "--source-port", std::to_string(FIRST_SOURCE_PORT),
                                                                "-p", std::to_string(PORT), target(c.ipv6)});
        // The other paths' probes read by the server. (On a loaded machine a
        // path may fail to connect in its second: the others still count.)
        vx::test::eventually([&] { return server->openWithData() == PATHS - 1; }, std::chrono::seconds(60));
        ASSERT_LE(1u, server->openWithData()) << program.output();
        ASSERT_LE(1, established());

        program.signal(c.signal);
        ASSERT_TRUE(program.waitForEnd(std::chrono::seconds(60))) << program.output();
        EXPECT_TRUE(endedBySignal(program.status(), c.signal)) << "wait status " << program.status() << "\n"
                                                               << program.output();
        // What a path could not do is told; no block, nothing measured but not finished.
        const std::string output = program.output();
        EXPECT_EQ(0u, output.find("Could not connect to " + target(c.ipv6) + ": TIMEOUT\n")) << output;
        EXPECT_EQ(std::string::npos, output.find("Path MTU")) << output;
        EXPECT_TRUE(vx::test::eventually([&] { return established() == 0; }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(100)))
            << established() << " connections left open";
        EXPECT_EQ(0u, server->openWithData());
    }
}

// Other ways a run is cut short, at a hundred paths against the same server
// (the first path again unanswered, so that the program waits for it): a
// reader of the output that goes away after the first line, as `| head -1`
// does (the next write fails), SIGHUP (a closed terminal), and two SIGTERMs
// 20 ms apart (a quick double Ctrl-C, whose second must not cut the closing
// short). Each ends the run as a normal end does, with nothing left open on
// the target, then the process by the signal: SIGPIPE for the reader.
TEST_F(PathMtuBaseLab, ARunCutShortAtAHundredPathsLeavesNoConnectionOpenOnTheTarget) {
    constexpr int PATHS = 100;
    constexpr int LEAST_OPEN = 90;
    constexpr uint16_t PORT = 8085;
    constexpr int FIRST_SOURCE_PORT = 42000;
    enum class Cut { READER_GONE, SIGHUP_ONCE, SIGTERM_TWICE };
    const struct {
        const char* name;
        Cut cut;
        bool ipv6;
        int endedBy;
    } cases[] = {
        {"a reader gone after one line, IPv4", Cut::READER_GONE, false, SIGPIPE},
        {"a reader gone after one line, IPv6", Cut::READER_GONE, true, SIGPIPE},
        {"SIGHUP, IPv4", Cut::SIGHUP_ONCE, false, SIGHUP},
        {"SIGHUP, IPv6", Cut::SIGHUP_ONCE, true, SIGHUP},
        {"two SIGTERMs 20 ms apart, IPv4", Cut::SIGTERM_TWICE, false, SIGTERM},
        {"two SIGTERMs 20 ms apart, IPv6", Cut::SIGTERM_TWICE, true, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto established = [&] { return establishedOnTarget(lab(), PORT); };
        auto server =
            lab().runIn(lab().target(), [&] { return std::make_unique<vx::test::EofListener>(c.ipv6, PORT); });
        const RepliesToPortVanish silent(lab(), c.ipv6, FIRST_SOURCE_PORT);
        const bool readerGoes = c.cut == Cut::READER_GONE;
        // The reader's next write is the first path's block, after its
        // search has waited out its unanswered probes.
        vx::test::RunningProgram program(lab().client().netns,
                                         {PROGRAM, "-w", readerGoes ? "5000" : "30000", "-P", std::to_string(PATHS),
                                          "--source-port", std::to_string(FIRST_SOURCE_PORT), "-p",
                                          std::to_string(PORT), target(c.ipv6)},
                                         readerGoes ? 1 : 0);
        if (readerGoes) {
            // The first line tells that the first path could not connect,
            // once every other path's connection task is done.
            ASSERT_TRUE(vx::test::eventually([&] { return program.readerGone(); }, std::chrono::seconds(60)))
                << program.output();
        } else {
            vx::test::eventually([&] { return server->openWithData() >= PATHS - 1; }, std::chrono::seconds(60));
        }
        const int open = established();
        ASSERT_LE(LEAST_OPEN, open) << program.output();

        if (c.cut == Cut::SIGHUP_ONCE) {
            program.signal(SIGHUP);
        } else if (c.cut == Cut::SIGTERM_TWICE) {
            program.signal(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            program.signal(SIGTERM);
        }
        ASSERT_TRUE(program.waitForEnd(std::chrono::seconds(120))) << program.output();
        EXPECT_TRUE(endedBySignal(program.status(), c.endedBy)) << "wait status " << program.status() << "\n"
                                                                << program.output();
        const std::string output = program.output();
        EXPECT_EQ(0u, output.find("Could not connect to " + target(c.ipv6) + ": TIMEOUT\n")) << output;
        EXPECT_EQ(std::string::npos, output.find("Path MTU")) << output;
        EXPECT_TRUE(vx::test::eventually([&] { return established() == 0; }, std::chrono::seconds(3),
                                         std::chrono::milliseconds(100)))
            << established() << " of " << open << " connections left open";
    }
}

// Results that cannot be written (a full device, a closed standard output)
// are a failure the program says on standard error, with exit status 1,
// never a run that seems to have succeeded.
TEST_F(PathMtuBaseLab, ResultsThatCannotBeWrittenAreAFailure) {
    const struct {
        const char* output;
        const char* reason;
    } cases[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        for (const char* mode : {"", "-v "}) {
            SCOPED_TRACE(mode);
            const auto run =
                lab().run(lab().client(), PROGRAM + " -M icmp -P 2 " + mode + target(false) + " 2>&1 " + c.output, 60);
            EXPECT_EQ(1, run.status) << run.output;
            EXPECT_EQ("Error writing to standard output: " + std::string(c.reason) + "\n", run.output);
        }
    }
}

// A name lookup that never returns (a name server that never answers):
// there is nothing to clean yet, and SIGINT ends the program at once, by
// SIGINT, not after the clean-up limit of 10 s.
TEST_F(PathMtuBaseLab, ASignalDuringANameLookupEndsTheProgramAtOnce) {
    vx::test::expectSigintEndsTheLookupAtOnce(lab(), PROGRAM);
}

// A thread the system will not start (a container's limit of tasks, a
// service's TasksMax) is an error of the set-up, not an abort: one line that
// says why, exit status 1, no connection left on the target. The program runs
// in a pids control group of its own, whose limit counts its process and each
// of its threads: the signal watcher's thread is refused at 1, the engine's
// own at 2, and beyond that one of the engine's loop threads (one per path)
// while others already run.
TEST_F(PathMtuBaseLab, AThreadTheSystemWillNotStartIsAnErrorNotAnAbort) {
    const std::string unavailable = vx::test::PidsCgroup::unavailableReason();
    if (!unavailable.empty()) {
        GTEST_SKIP() << "no pids control group: " << unavailable;
    }
    constexpr uint16_t PORT = 8086;
    const struct {
        long limit;
        std::string args;
    } cases[] = {
        {1, "-M icmp -P 4"},
        {2, "-M icmp -P 4"},
        {4, "-M icmp -P 4"},
        {20, "-M icmp -P 100"},
        {2, "-p " + std::to_string(PORT)},
        {5, "-P 8 -p " + std::to_string(PORT)},
    };
    auto server = lab().runIn(lab().target(), [&] { return std::make_unique<vx::test::EofListener>(false, PORT); });
    for (const auto& c : cases) {
        SCOPED_TRACE("at most " + std::to_string(c.limit) + " tasks: " + c.args);
        const vx::test::PidsCgroup group(c.limit);
        // Into the group first: `ip netns exec` mounts a /sys of the
        // namespace's own, without the control groups.
        const auto run =
            vx::lab::runProgram({"sh", "-c",
                                 group.enterAndExec("ip netns exec " + lab().client().netns + " " + PROGRAM + " " +
                                                    c.args + " " + target(false) + " 2>&1")},
                                60);
        EXPECT_EQ(1, run.status) << run.output;
        EXPECT_EQ("Error creating task: Resource temporarily unavailable\n", run.output);
        EXPECT_EQ(0, establishedOnTarget(lab(), PORT));
        EXPECT_EQ(0u, server->openWithData());
    }
}

class PathMtuSilentRouterLab : public PathMtuLab {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.silentRouter = true;
        buildLab(options);
    }
};

TEST_F(PathMtuSilentRouterLab, FallsBackToIcmpThenIncomplete) {
    for (bool ipv6 : {false, true}) {
        auto listener = listenIn(lab(), ipv6, 80);
        const std::string output = pathsize("-w 300 " + target(ipv6));
        EXPECT_EQ(header(ipv6) + "Path MTU: incomplete\n" + hops(ipv6, false), output);
    }
}

TEST_F(PathMtuSilentRouterLab, StepMode) {
    for (bool ipv6 : {false, true}) {
        auto listener = listenIn(lab(), ipv6, 80);
        const std::string output = pathsize("-w 300 --step-mode " + target(ipv6));
        EXPECT_EQ(header(ipv6) + "Path MTU: incomplete (step mode: 1400)\n" + hops(ipv6, false), output);
    }
}

// A router that answers oversized probes with reports of impossible MTUs:
// 0 (as old routers do), then one below the family's smallest MTU. Neither
// is an MTU: the probes run into their time-outs, the ICMP fallback follows,
// and no hop ever shows such a value. A lab of its own: the client's kernel
// remembers what the reports told it.
class PathMtuImpossibleReportLab : public PathMtuLab {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.silentRouter = true;
        buildLab(options);
    }
};

TEST_F(PathMtuImpossibleReportLab, ReportsBelowTheSmallestMtuAreNeverBelieved) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto listener = listenIn(lab(), ipv6, 80);
        const std::vector<uint32_t> impossible = {0, ipv6 ? 1279u : 67u};
        const auto routerAddress = ipv6 ? lab().router().linkTo("client").ipv6 : lab().router().linkTo("client").ipv4;
        auto responder = lab().runIn(lab().router(), [&] {
            return std::make_unique<vx::test::MtuReportResponder>(lab().router().linkTo("client").ifname, routerAddress,
                                                                  lab().options().mtu, impossible);
        });
        const std::string output = pathsize("-w 300 " + target(ipv6));
        EXPECT_EQ(2, responder->answered()) << output;
        EXPECT_EQ(header(ipv6) + "Path MTU: incomplete\n" + hops(ipv6, false), output);
    }
}

// The target's way back is narrower than the way out (its route to the
// client's networks has a locked MTU of 1280): its answers to the probe of
// 1400 bytes, as large as the probe, leave it in fragments, and the first
// of them is the answer.
class PathMtuNarrowWayBackLab : public PathMtuLab {
protected:
    static void SetUpTestSuite() { buildLab(LabOptions()); }

    void SetUp() override {
        PathMtuLab::SetUp();
        if (!IsSkipped()) {
            route(" mtu lock 1280");
        }
    }
    void TearDown() override {
        if (!IsSkipped()) {
            route("");
        }
    }
    // The target's routes back to the client's networks, with `mtu` added.
    void route(const std::string& mtu) {
        const auto& gateway = lab().router().linkTo("target");
        for (const std::string& command : {"ip -4 route replace 198.18.0.0/15 via " + gateway.ipv4.to_string() + mtu,
                                           "ip -6 route replace 2001:db8::/32 via " + gateway.ipv6.to_string() + mtu}) {
            const auto result = lab().run(lab().target(), command);
            ASSERT_TRUE(result.ok()) << command << ": " << result.output;
        }
    }
    // First fragments from the target, as the client's sniffer sees them.
    std::size_t firstFragmentsFrom(vx::test::PacketSniffer& sniffer, bool ipv6) const {
        const std::string from = target(ipv6);
        return sniffer
            .collect(
                [&from](const vx::ravlet::net::packet::Packet& packet) {
                    const auto* ip = packet.getIpLayer();
                    return ip != nullptr && ip->getSourceIp() == from && vx::ravlet::net::isFirstFragment(packet);
                },
                500)
            .size();
    }
};

TEST_F(PathMtuNarrowWayBackLab, EchoRepliesInFragments) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto sniffer = lab().runIn(lab().client(), [] { return std::make_unique<vx::test::PacketSniffer>(); });
        EXPECT_EQ(header(ipv6) + "Path MTU: 1400\n" + hops(ipv6), pathsize("-w 300 -M icmp " + target(ipv6)));
        EXPECT_GE(firstFragmentsFrom(*sniffer, ipv6), 1u);
    }
}

// The echoer answers from an ordinary UDP socket and sends the whole
// datagram back, so its echo of the probe of 1400 bytes leaves in fragments.
TEST_F(PathMtuNarrowWayBackLab, RtpEchoesInFragments) {
    vx::test::RtpReflector::Options whole;
    whole.ordinarySocket = true;
    whole.wholeDatagram = true;
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto reflector = reflectorIn(lab(), target(ipv6), 5004, whole);
        auto sniffer = lab().runIn(lab().client(), [] { return std::make_unique<vx::test::PacketSniffer>(); });
        EXPECT_EQ(header(ipv6, "5004") + "Path MTU: 1400\n" + hops(ipv6),
                  pathsize("-w 300 -M rtp -p 5004 " + target(ipv6)));
        EXPECT_EQ(0, reflector->rejected());
        EXPECT_GE(firstFragmentsFrom(*sniffer, ipv6), 1u);
    }
}

// Every link of the path takes 65535 bytes, more than any probe (its payload
// is cut at 9216 bytes): the search starts at the largest probe, which the
// target answers, and that is the result, not the maximum nor the
// interface's MTU that no probe reached.
class PathMtuJumboLab : public PathMtuLab {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.mtu = 65535;
        buildLab(options);
    }
    void SetUp() override {
        PathMtuLab::SetUp();
        if (IsSkipped()) {
            return;
        }
        for (const auto& [host, peer] : {std::pair(&lab().client(), "router"), std::pair(&lab().router(), "client")}) {
            const std::string command = "ip link set dev " + host->linkTo(peer).ifname + " mtu 65535";
            const auto result = lab().run(*host, command);
            ASSERT_TRUE(result.ok()) << command << ": " << result.output;
        }
    }
};

TEST_F(PathMtuJumboLab, TheLargestProbeIsTheMost) {
    const struct {
        const char* mode;
        int largest[2]; // IPv4, IPv6
    } cases[] = {
        {"icmp", {9244, 9264}},
        {"tcp", {9256, 9276}},
    };
    for (const auto& c : cases) {
        for (bool ipv6 : {false, true}) {
            SCOPED_TRACE(std::string(c.mode) + (ipv6 ? " IPv6" : " IPv4"));
            auto listener = listenIn(lab(), ipv6, 80);
            const std::string largest = std::to_string(c.largest[ipv6 ? 1 : 0]);
            EXPECT_EQ(header(ipv6) + "Path MTU: " + largest + "\n",
                      pathsize("-w 2000 -m 65535 -M " + std::string(c.mode) + " " + target(ipv6)));
        }
    }
}

// The last router of the path drops probes too large for its next link
// without a word (its own ICMP goes nowhere), and the target sends its
// SYN-ACK again while the probe waits (its accept is deferred, so the
// handshake's bare last ACK leaves the connection half open on its side,
// as when that ACK is lost or its accept queue is full). That SYN-ACK
// acknowledges the connection's start but answers no probe: the search
// ends incomplete behind the first router's report, never at the size that
// did not pass.
class PathMtuSilentLastRouterLab : public PathMtuLab {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.routers = 2;
        options.silentRoutersAt = {2};
        buildLab(options);
    }
    std::string farTarget(bool ipv6) const {
        return (ipv6 ? lab().target().ipv6() : lab().target().ipv4()).to_string();
    }
};

TEST_F(PathMtuSilentLastRouterLab, SynAckSentAgainIsNoAnswer) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto listener =
            lab().runIn(lab().target(), [ipv6] { return std::make_unique<vx::test::SilentListener>(ipv6, 8080, 1); });
        auto sniffer = lab().runIn(lab().client(), [] { return std::make_unique<vx::test::PacketSniffer>(); });
        const std::string output = pathsize("-w 2500 -p 8080 " + farTarget(ipv6));
        EXPECT_EQ("Path MTU from " + client(ipv6) + " to " + farTarget(ipv6) + ":8080\nPath MTU: incomplete\n" +
                      hops(ipv6),
                  output);
        // The SYN-ACK did come again.
        const std::string from = farTarget(ipv6);
        const auto synAcks = sniffer->collect(
            [&from](const vx::ravlet::net::packet::Packet& packet) {
                const auto* ip = packet.getIpLayer();
                const auto* tcp = packet.getLayer<vx::ravlet::net::packet::TcpLayer>();
                return ip != nullptr && ip->getSourceIp() == from && tcp != nullptr &&
                       tcp->hasFlags(vx::ravlet::net::packet::TcpLayer::SYN | vx::ravlet::net::packet::TcpLayer::ACK);
            },
            500);
        EXPECT_GE(synAcks.size(), 2u) << output;
    }
}

class PathMtuSilentTargetLab : public PathMtuLab {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.silentTarget = true;
        buildLab(options);
    }
};

TEST_F(PathMtuSilentTargetLab, RtpPingTimesOutAndTheSearchEndsIncomplete) {
    for (bool ipv6 : {false, true}) {
        const std::string output = pathsize("-w 300 -M rtp -p 5004 " + target(ipv6));
        EXPECT_EQ("Could not connect to " + target(ipv6) + ": TIMEOUT\n" + header(ipv6, "5004") +
                      "Path MTU: incomplete\n" + hops(ipv6),
                  output);
    }
}

TEST_F(PathMtuSilentTargetLab, ConnectionTimesOutAndTheSearchEndsIncomplete) {
    const std::string output = pathsize("-w 300 " + target(false));
    EXPECT_EQ("Could not connect to " + target(false) + ": TIMEOUT\n" + header(false) + "Path MTU: incomplete\n" +
                  hops(false),
              output);
}

} // namespace
