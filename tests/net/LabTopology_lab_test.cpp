// The lab itself: hosts, addresses, MTUs, the ICMP behaviour of its variants,
// running code in its namespaces, and its clean-up.
#include "lab/Lab.h"
#include "lab/NamespacePair.h"
#include "support/Eventually.h"
#include "support/SipServer.h"

#include <gtest/gtest.h>

#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vx {
namespace lab {
namespace {

/// The line a forked child writes to its end of a pipe, up to its newline
/// or the child's end; the read end is closed.
std::string readChildLine(int fd) {
    // Reads byte by byte, so nothing after the newline is taken from the pipe. A read of 0 (write
    // end closed) or -1 ends the loop too, so an empty result means the child sent a bare newline
    // or ended without writing; callers treat it as failure.
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(fd);
    return line;
}

/// What came back for one UDP datagram sent with don't-fragment set.
struct IcmpReport {
    // Stays false when the wait runs out or the queued error did not come from ICMP; the silent
    // hosts are tested by exactly that.
    bool received = false;
    // ICMP types and codes are unsigned bytes, so -1 can match none of them while the report is
    // unset.
    int type = -1;
    int code = -1;
    uint32_t info = 0; ///< the MTU of a too-big report
    std::string from;  ///< the reporting host's address
};

/// Sends one UDP datagram of `packetSize` bytes (IP header included, don't
/// fragment, the cached path MTU ignored) to port 9 of `target` and waits up
/// to `waitMs` for the ICMP report the socket's error queue gets: by default
/// long enough for a busy machine, since the wait ends with the report. Call
/// it inside a namespace.
IcmpReport probe(const boost::asio::ip::address& target, int packetSize, int waitMs = 10000) {
    const bool v6 = target.is_v6();
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    const int on = 1;
    // setsockopt returns 0 or -1, so or-ing the results leaves 0 only if both calls of the chosen
    // branch succeeded; one check further down covers them.
    int ok = 0;
    sockaddr_storage peer{};
    socklen_t peerSize = 0;
    if (v6) {
        // Probe mode sets don't-fragment but ignores the path MTU the kernel learnt. Without it, a
        // 1500-byte probe sent after a first too-big report could be refused locally instead of
        // reaching the router again.
        const int mode = IPV6_PMTUDISC_PROBE;
        ok |= ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof(mode));
        // Makes the kernel queue the ICMP error with its details. Without it the socket would give
        // only an errno, with neither type, code nor the reporting host.
        ok |= ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
        auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(9);
        // These bytes are already in network order and are copied as they are, whereas the IPv4
        // branch gets a host-order integer and needs htonl.
        const auto bytes = target.to_v6().to_bytes();
        std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
        peerSize = sizeof(*a);
    } else {
        const int mode = IP_PMTUDISC_PROBE;
        ok |= ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode));
        ok |= ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
        auto* a = reinterpret_cast<sockaddr_in*>(&peer);
        a->sin_family = AF_INET;
        a->sin_port = htons(9);
        a->sin_addr.s_addr = htonl(target.to_v4().to_uint());
        peerSize = sizeof(*a);
    }
    // Connecting a UDP socket sends nothing: it fixes the peer for the plain send below. It
    // already fails if the namespace has no route to the target, which ends in an exception and
    // not in an unreceived report.
    if (ok != 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerSize) != 0) {
        ::close(fd);
        throw std::runtime_error("socket set-up failed");
    }
    // The headers take 40 + 8 bytes for IPv6 and 20 + 8 for IPv4, so a packetSize of 1500 gives a
    // payload of 1452 or 1472 bytes. packetSize must not be below the header size: the cast would
    // turn a negative difference into a huge length.
    const std::string payload(static_cast<std::size_t>(packetSize - (v6 ? 48 : 28)), 'x');
    // A packet larger than the sender's own link fails here with an exception. The client's link
    // carries 1500 bytes, so that is the largest probe the tests can send from it.
    if (::send(fd, payload.data(), payload.size(), 0) < 0) {
        ::close(fd);
        throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    }

    IcmpReport report;
    // No events are requested because poll reports POLLERR regardless; ordinary incoming data
    // therefore does not end the wait.
    pollfd waiting{fd, 0, 0};
    if (::poll(&waiting, 1, waitMs) == 1 && (waiting.revents & POLLERR) != 0) {
        char data[2048];
        char control[512];
        // For a message from the error queue this receives the datagram's original destination,
        // not the host that reported the error; that one is read from the offender address below.
        sockaddr_storage origin{};
        iovec io{data, sizeof(data)};
        msghdr message{};
        message.msg_name = &origin;
        message.msg_namelen = sizeof(origin);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_ERRQUEUE takes the entry from the error queue. The ICMP details arrive as control
        // data, so the loop below walks the control messages and leaves the returned payload
        // unused.
        if (::recvmsg(fd, &message, MSG_ERRQUEUE) >= 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                // The level and type of the control message depend on the address family, so both
                // pairs are accepted.
                const bool isError = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                                     (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
                if (!isError) {
                    continue;
                }
                const auto* error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
                // Errors the local kernel raised itself have another origin. Skipping them keeps
                // `received` to mean that an ICMP message came in.
                if (error->ee_origin != SO_EE_ORIGIN_ICMP && error->ee_origin != SO_EE_ORIGIN_ICMP6) {
                    continue;
                }
                report.received = true;
                report.type = error->ee_type;
                report.code = error->ee_code;
                report.info = error->ee_info;
                // The offender's address lies directly behind the extended error in the control
                // data. Where the kernel knows no offender its family is neither of the two below,
                // and `from` stays empty.
                const sockaddr* offender = SO_EE_OFFENDER(error);
                if (offender->sa_family == AF_INET) {
                    const auto* a = reinterpret_cast<const sockaddr_in*>(offender);
                    report.from = boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)).to_string();
                } else if (offender->sa_family == AF_INET6) {
                    const auto* a = reinterpret_cast<const sockaddr_in6*>(offender);
                    boost::asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
                    report.from = boost::asio::ip::address_v6(bytes).to_string();
                }
            }
        }
    }
    ::close(fd);
    return report;
}

// ICMP types and codes the probes meet.
constexpr int ICMP4_UNREACHABLE = 3, ICMP4_FRAG_NEEDED = 4, ICMP4_PORT_UNREACHABLE = 3;
// IPv6 has a message type of its own for too-big packets, always with code 0, while IPv4 reports
// them as a code of its unreachable type. That is why only the IPv4 list has a code for it.
constexpr int ICMP6_UNREACHABLE = 1, ICMP6_PORT_UNREACHABLE = 4, ICMP6_TOO_BIG = 2;

// `from` serves twice: its family selects the expected constants and its text must equal the
// reporter's address. A failed ASSERT leaves only this helper, so the calling test goes on with
// its next probe.
void expectTooBig(const IcmpReport& report, const boost::asio::ip::address& from, uint32_t mtu) {
    ASSERT_TRUE(report.received) << "no report from " << from;
    if (from.is_v4()) {
        EXPECT_EQ(ICMP4_UNREACHABLE, report.type);
        EXPECT_EQ(ICMP4_FRAG_NEEDED, report.code);
    } else {
        EXPECT_EQ(ICMP6_TOO_BIG, report.type);
        EXPECT_EQ(0, report.code);
    }
    EXPECT_EQ(mtu, report.info);
    EXPECT_EQ(from.to_string(), report.from);
}

// This answer shows that a probe got all the way: it comes from the addressed host itself, which
// has no listener on the port, and not from a router on the path.
void expectPortUnreachable(const IcmpReport& report, const boost::asio::ip::address& from) {
    ASSERT_TRUE(report.received) << "no report from " << from;
    EXPECT_EQ(from.is_v4() ? ICMP4_UNREACHABLE : ICMP6_UNREACHABLE, report.type);
    EXPECT_EQ(from.is_v4() ? ICMP4_PORT_UNREACHABLE : ICMP6_PORT_UNREACHABLE, report.code);
    EXPECT_EQ(from.to_string(), report.from);
}

// `ip netns add` makes an entry of the namespace's name in this directory, so looking for the file
// is enough and no command has to run.
bool namespaceExists(const std::string& name) { return ::access(("/run/netns/" + name).c_str(), F_OK) == 0; }

// Uses the default options. GoogleTest runs SetUpTestSuite once before the suite's first test, so
// the tests share one lab and must leave it as they found it.
class BaseLab : public LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(LabOptions()); }
};

TEST_F(BaseLab, DescribesItsHosts) {
    const Host& client = lab().client();
    ASSERT_EQ(1u, client.links.size());
    EXPECT_EQ("to-router", client.link().ifname);
    EXPECT_EQ("198.18.1.2", client.ipv4().to_string());
    EXPECT_EQ("2001:db8:1::2", client.ipv6().to_string());
    EXPECT_EQ(1500, client.link().mtu);

    const Host& router = lab().router();
    ASSERT_EQ(2u, router.links.size());
    // A router has an address and an MTU per link, so the link is picked by the name of the host
    // at its other end. Here the client's side carries 1500 bytes and the target's side 1400.
    EXPECT_EQ("198.18.1.1", router.linkTo("client").ipv4.to_string());
    EXPECT_EQ(1500, router.linkTo("client").mtu);
    EXPECT_EQ(1400, router.linkTo("target").mtu);
    EXPECT_EQ("198.18.2.2", lab().target().ipv4().to_string());
    EXPECT_EQ(1400, lab().target().link().mtu);
    // The default lab has one router; asking for a second throws and does not return some other
    // host.
    EXPECT_THROW(lab().router2(), std::out_of_range);

    for (const char* name : {"client", "router", "target"}) {
        EXPECT_TRUE(namespaceExists(lab().host(name).netns)) << name;
        // Position 0 means that the namespace's name starts with the lab's prefix and a hyphen,
        // the form the clean-up tests below build names from.
        EXPECT_EQ(0u, lab().host(name).netns.find(lab().prefix() + "-"));
    }
    // The links' MTUs are what the kernel has.
    const CommandResult mtu = lab().run(router, "cat /sys/class/net/to-next/mtu");
    ASSERT_TRUE(mtu.ok()) << mtu.output;
    // The output is compared untrimmed, so cat's newline is part of the expected text.
    EXPECT_EQ("1400\n", mtu.output);
}

TEST_F(BaseLab, RouterReportsItsSmallerMtuToOversizedProbes) {
    const Host& router = lab().router();
    const Host& target = lab().target();
    // runIn executes the lambda inside the client's namespace, so the sockets opened by probe use
    // the client's links and routes.
    lab().runIn(lab().client(), [&] {
        // 1500 bytes fit the client's link but not the 1400-byte link behind the router. The
        // router drops the packet and reports 1400 from its address on the client's side, the one
        // that faces the sender.
        expectTooBig(probe(target.ipv4(), 1500), router.linkTo("client").ipv4, 1400);
        expectTooBig(probe(target.ipv6(), 1500), router.linkTo("client").ipv6, 1400);
    });
}

TEST_F(BaseLab, ProbesThatFitReachTheTarget) {
    const Host& target = lab().target();
    lab().runIn(lab().client(), [&] {
        // 1400 is the boundary: a packet exactly as large as the smaller link must still pass.
        expectPortUnreachable(probe(target.ipv4(), 1400), target.ipv4());
        expectPortUnreachable(probe(target.ipv6(), 1400), target.ipv6());
    });
}

TEST_F(BaseLab, RunsCommandsInItsHosts) {
    const CommandResult links = lab().run(lab().router(), "ip -o link show");
    ASSERT_TRUE(links.ok()) << links.output;
    EXPECT_NE(std::string::npos, links.output.find("to-client"));
    EXPECT_NE(std::string::npos, links.output.find("to-next"));
    // `to-router` is an interface of the client and the target. Its absence shows that the command
    // saw the router's links and not those of a neighbour.
    EXPECT_EQ(std::string::npos, links.output.find("to-router"));

    // The status is that of the shell command itself, and the output checked next holds both
    // streams in the order they were written.
    EXPECT_EQ(3, lab().run(lab().client(), "echo out; echo err >&2; exit 3").status);
    EXPECT_EQ("out\nerr\n", lab().run(lab().client(), "echo out; echo err >&2").output);
    // The last argument is a limit in seconds: the sleep of 5 is cut off after 1 and reported as
    // 124, the status the timeout tool uses.
    EXPECT_EQ(124, lab().run(lab().client(), "sleep 5", 1).status);

    // Only the client's routes reach the lab; nothing else is routed.
    const CommandResult routes = lab().run(lab().client(), "ip route get 192.0.2.1");
    EXPECT_FALSE(routes.ok()) << routes.output;
}

TEST_F(BaseLab, RunsCodeInItsHosts) {
    // if_nametoindex looks in the calling thread's namespace and returns 0 for an unknown name, so
    // it tells where code runs. This first call shows that the test itself is outside the client.
    EXPECT_EQ(0u, ::if_nametoindex("to-router"));
    EXPECT_NE(0u, lab().runIn(lab().client(), [] { return ::if_nametoindex("to-router"); }));
    EXPECT_EQ(0u, lab().runIn(lab().router(), [] { return ::if_nametoindex("to-router"); }));
    // Threads started inside inherit the namespace.
    EXPECT_NE(0u, lab().runIn(lab().client(), [] {
        unsigned int index = 0;
        std::thread inner([&] { index = ::if_nametoindex("to-router"); });
        // The join must come before the return, since the inner thread writes `index` through a
        // reference.
        inner.join();
        return index;
    }));
    // An exception thrown inside a host reaches the caller with its type intact, so code under
    // runIn can report failure by throwing.
    EXPECT_THROW(lab().runIn(lab().client(), []() -> int { throw std::logic_error("from the client"); }),
                 std::logic_error);
    // The target also names its link `to-router`, so a nonzero index shows that the asynchronous
    // call ran in a host's namespace; get() waits for the result.
    auto pending = lab().asyncIn(lab().target(), [] { return ::if_nametoindex("to-router"); });
    EXPECT_NE(0u, pending.get());
}

class SilentRouterLab : public LabSuite {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.silentRouter = true;
        buildLab(options);
    }
};

TEST_F(SilentRouterLab, RouterStaysSilentButForwards) {
    const Host& target = lab().target();
    lab().runIn(lab().client(), [&] {
        for (const auto& address : {target.ipv4(), target.ipv6()}) {
            // Proving silence always costs the full wait, hence one second in place of the ten of
            // the default. The 1400-byte probe that follows shows the path works, so the missing
            // report is the router's silence and not a broken route.
            EXPECT_FALSE(probe(address, 1500, 1000).received) << address;
            expectPortUnreachable(probe(address, 1400), address);
        }
    });
}

class SilentTargetLab : public LabSuite {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.silentTarget = true;
        buildLab(options);
    }
};

TEST_F(SilentTargetLab, TargetAnswersNothing) {
    const Host& router = lab().router();
    const Host& target = lab().target();
    lab().runIn(lab().client(), [&] {
        EXPECT_FALSE(probe(target.ipv4(), 1400, 1000).received);
        EXPECT_FALSE(probe(target.ipv6(), 1400, 1000).received);
        // The router still reports the oversized probe, which shows that the client's side works
        // and that the silence above belongs to the target.
        expectTooBig(probe(target.ipv4(), 1500), router.linkTo("client").ipv4, 1400);
    });
    // Echo requests must go unanswered as well, not only probes to a closed port; `-W 1` limits
    // the wait to a second.
    const CommandResult ping = lab().run(lab().client(), "ping -n -c 1 -W 1 " + target.ipv4().to_string());
    EXPECT_FALSE(ping.ok()) << ping.output;
}

class TwoRoutersLab : public LabSuite {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.routers = 2;
        // `mtu` becomes the size of the link between the two routers and `mtu2` that of the last
        // link, so the path narrows twice: 1500, 1400, 1300.
        options.mtu = 1400;
        options.mtu2 = 1300;
        buildLab(options);
    }
};

TEST_F(TwoRoutersLab, EachRouterReportsItsOwnMtu) {
    const Host& router = lab().router();
    const Host& router2 = lab().router2();
    const Host& target = lab().target();
    EXPECT_EQ("198.18.3.2", target.ipv4().to_string());
    EXPECT_EQ(1300, target.link().mtu);
    lab().runIn(lab().client(), [&] {
        expectTooBig(probe(target.ipv4(), 1500), router.linkTo("client").ipv4, 1400);
        // A 1400-byte packet passes the first router's next link and is stopped at the second
        // router, which reports 1300 from its address facing the first. At 1300 bytes the packet
        // reaches the target.
        expectTooBig(probe(target.ipv4(), 1400), router2.linkTo("router").ipv4, 1300);
        expectPortUnreachable(probe(target.ipv4(), 1300), target.ipv4());
        expectTooBig(probe(target.ipv6(), 1500), router.linkTo("client").ipv6, 1400);
        expectTooBig(probe(target.ipv6(), 1400), router2.linkTo("router").ipv6, 1300);
        expectPortUnreachable(probe(target.ipv6(), 1300), target.ipv6());
    });
}

class ThreeRoutersLab : public LabSuite {
protected:
    static void SetUpTestSuite() {
        LabOptions options;
        options.routers = 3;
        // Positions count from 1 at the client's end, so this silences the middle router of the
        // three.
        options.silentRoutersAt = {2};
        buildLab(options);
    }
};

TEST_F(ThreeRoutersLab, ChainOfRoutersWithOneSilent) {
    EXPECT_EQ("router", lab().router(1).name);
    const char* const towardsClient[] = {"198.18.1.1", "198.18.2.2", "198.18.3.2"};
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(towardsClient[k - 1], lab().router(k).ipv4().to_string()) << k;
        // The first router's name has no number, so the expected peers are "client" for k = 1,
        // "router" for k = 2 and "router2" for k = 3.
        EXPECT_EQ(k == 1 ? "client" : "router" + std::string(k == 2 ? "" : "2"), lab().router(k).link().peer) << k;
    }
    EXPECT_EQ("2001:db8:3::2", lab().router(3).ipv6().to_string());
    EXPECT_THROW(lab().router(4), std::out_of_range);
    const Host& target = lab().target();
    EXPECT_EQ("198.18.4.2", target.ipv4().to_string());
    EXPECT_EQ("router3", target.link().peer);
    EXPECT_EQ(1300, target.link().mtu);
    EXPECT_EQ(1400, lab().router(1).linkTo("router2").mtu);
    // Three hops on the way back; the silent router forwards all the same.
    for (const auto& address : {target.ipv4(), target.ipv6()}) {
        const CommandResult ping = lab().run(lab().client(), "ping -n -c 1 -W 2 " + address.to_string());
        EXPECT_TRUE(ping.ok()) << ping.output;
        // The target's reply starts with a hop count of 64, the Linux default, and each of the
        // three routers takes one off: 64 - 3 = 61.
        EXPECT_NE(std::string::npos, ping.output.find("ttl=61")) << ping.output;
    }
    // The first router reports expired probes, the second does not.
    const CommandResult expired1 = lab().run(lab().client(), "ping -n -c 1 -W 1 -t 1 " + target.ipv4().to_string());
    EXPECT_NE(std::string::npos, expired1.output.find("From 198.18.1.1")) << expired1.output;
    // With `-t 2` the packet passes the first router and expires at the second. Ping prints a
    // "From" line for an ICMP error it receives, so its absence shows that no router reported the
    // loss.
    const CommandResult expired2 = lab().run(lab().client(), "ping -n -c 1 -W 1 -t 2 " + target.ipv4().to_string());
    EXPECT_EQ(std::string::npos, expired2.output.find("From ")) << expired2.output;
}

// Clean-up: each test builds its own lab.
class LabCleanup : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the tests below can assume that
    // namespaces can be made here.
    void SetUp() override {
        const std::string reason = Lab::unavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

TEST_F(LabCleanup, DestructorRemovesTheNamespaces) {
    // The names are kept outside the inner scope because the lab that knows them is gone when they
    // are checked.
    std::vector<std::string> names;
    {
        LabOptions options;
        options.warmUp = false;
        Lab lab(options);
        for (const char* name : {"client", "router", "target"}) {
            names.push_back(lab.host(name).netns);
            EXPECT_TRUE(namespaceExists(names.back()));
        }
    }
    for (const std::string& name : names) {
        EXPECT_FALSE(namespaceExists(name)) << name;
    }
}

TEST_F(LabCleanup, SweepRemovesLeftoversOfDeadProcesses) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    // The child exits at once and is reaped here. Until then it would be a zombie that still holds
    // its process number, and the name built from it would not stand for a dead process.
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    // The owner's process number is the part after `vxlab-`: a child numbered 4321 gives
    // `vxlab-4321-0-client`. The second name carries this process's own number and must survive.
    const std::string dead = "vxlab-" + std::to_string(child) + "-0-client";
    const std::string alive = "vxlab-" + std::to_string(::getpid()) + "-sweep-client";
    ASSERT_TRUE(runProgram({"ip", "netns", "add", dead}).ok());
    ASSERT_TRUE(runProgram({"ip", "netns", "add", alive}).ok());
    Lab::sweep();
    EXPECT_FALSE(namespaceExists(dead));
    EXPECT_TRUE(namespaceExists(alive));
    // The sweep spares this one as long as the test process lives, so it has to be deleted by
    // hand. The next call matters only if the sweep failed.
    runProgram({"ip", "netns", "del", alive});
    runProgram({"ip", "netns", "del", dead});
}

// The temporary directories of tests (vxtest-<pid>-XXXXXX under /tmp) go by
// the namespaces' rule: the sweep removes a dead process's, with what is in
// it, and leaves everything else there alone: a live process's, another
// user's, a symbolic link of such a name, a file, what a link inside points
// to, and a name of another form.
TEST_F(LabCleanup, SweepRemovesTemporaryDirectoriesOfDeadProcessesOnly) {
    namespace fs = std::filesystem;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    const std::string dead = "/tmp/vxtest-" + std::to_string(child);
    // Whatever this made goes, however the test ends; remove_all takes a
    // link, not what it points to.
    struct Made {
        // Paths are added next to where they are made, so that an ASSERT that returns early still
        // leaves them to the destructor.
        std::vector<fs::path> paths;
        ~Made() {
            for (const auto& path : paths) {
                // The overload with an error code does not report failures by throwing from a
                // destructor, and a path the sweep has already removed is no error.
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        }
    } made;

    // What the links inside point to, in a directory of this live process.
    const vx::test::TempDir live;
    ASSERT_FALSE(live.path().empty());
    // Pins down the form of the names, as the ones made up below rely on it: process number,
    // hyphen, six letters or digits.
    EXPECT_TRUE(std::regex_match(live.path().string(),
                                 std::regex("/tmp/vxtest-" + std::to_string(::getpid()) + "-[A-Za-z0-9]{6}")))
        << live.path();
    std::ofstream(live.path() / "kept") << "kept";
    fs::create_directory(live.path() / "keptDirectory");
    std::ofstream(live.path() / "keptDirectory" / "kept") << "kept";

    // A test's directory whose process died: named as that process's.
    fs::path left;
    {
        const vx::test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        // Takes over the random suffix with its hyphen: `/tmp/vxtest-100-Ab12Cd` and a dead child
        // 99 give `/tmp/vxtest-99-Ab12Cd`. The rename takes the directory away from `dir` before
        // that object ends, so it is still there for the sweep.
        left = dead + dir.path().string().substr(dir.path().string().rfind('-'));
        fs::rename(dir.path(), left);
    }
    made.paths.push_back(left);
    fs::create_directory(left / "runtime");
    std::ofstream(left / "runtime" / "kamailio.pid") << "1";
    // Both links lead into the live directory. A removal that followed them would delete the kept
    // files, which are checked after the sweep.
    fs::create_symlink(live.path() / "kept", left / "link");
    fs::create_directory_symlink(live.path() / "keptDirectory", left / "directoryLink");

    // `slink1`, `other1` and `file01` have six characters and so the right form; only being a
    // link, another user's or a plain file spares them. `toolong` has seven and is spared for its
    // name alone.
    const fs::path link = dead + "-slink1";
    made.paths.push_back(link);
    fs::create_directory_symlink(live.path() / "keptDirectory", link);
    const fs::path others = dead + "-other1";
    made.paths.push_back(others);
    fs::create_directory(others);
    ASSERT_EQ(0, ::chown(others.c_str(), 65534, 65534));
    const fs::path file = dead + "-file01";
    made.paths.push_back(file);
    std::ofstream(file) << "a file";
    const fs::path otherForm = dead + "-toolong";
    made.paths.push_back(otherForm);
    fs::create_directory(otherForm);

    Lab::sweep();
    // symlink_status looks at the entry itself. Following links would call a dangling link absent
    // and would judge a link by what it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(live.path())));
    EXPECT_TRUE(fs::is_regular_file(live.path() / "kept"));
    EXPECT_TRUE(fs::is_regular_file(live.path() / "keptDirectory" / "kept"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(others)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(otherForm)));
}

TEST_F(LabCleanup, ProgramThatOutlivesItsLimitIsKilled) {
    const CommandResult result = runProgram({"sleep", "60"}, 1);
    // Death by a signal is given as 128 plus its number, 137 for SIGKILL, unlike the 124 that a
    // command run in a lab host gets at its limit.
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_NE(result.output.find("sleep: killed after 1 s"), std::string::npos) << result.output;
    const CommandResult quick = runProgram({"echo", "done"}, 1);
    EXPECT_TRUE(quick.ok());
    EXPECT_EQ(quick.output, "done\n");
}

// A child that hangs between fork and exec (user-mode emulation can do
// that) is told apart from one that reached its program, natively and
// under emulation alike.
TEST_F(LabCleanup, ChildBeforeItsExecIsToldFromAStartedProgram) {
    const pid_t unstarted = ::fork();
    ASSERT_GE(unstarted, 0);
    if (unstarted == 0) {
        // Never reaches an exec, so it goes on running the test's own image. The loop is bounded
        // so that a child nobody kills ends by itself after about a minute.
        for (int i = 0; i < 60; ++i) {
            ::sleep(1);
        }
        ::_exit(0);
    }
    EXPECT_TRUE(runsThisProgramsImage(unstarted));
    ::kill(unstarted, SIGKILL);
    ::waitpid(unstarted, nullptr, 0);

    const pid_t started = ::fork();
    ASSERT_GE(started, 0);
    if (started == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool execed = false;
    for (int i = 0; i < 100 && !execed; ++i) { // at most 10 s
        // The exec happens at some moment after the fork, so the image is asked for repeatedly
        // until it differs.
        execed = !runsThisProgramsImage(started);
        if (!execed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(execed);
    ::kill(started, SIGKILL);
    ::waitpid(started, nullptr, 0);
    // The answer is also false for a reaped process, so false alone does not show that a program
    // was started.
    EXPECT_FALSE(runsThisProgramsImage(started)) << "a process that is gone";
}

TEST_F(LabCleanup, KilledProgramLeavesNothingBehind) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Builds a lab and waits to be killed.
        ::close(fds[0]);
        // Remains empty if building the lab throws; the parent then reads an empty line and fails
        // with a clear message instead of waiting.
        std::string prefix;
        try {
            LabOptions options;
            options.warmUp = false;
            // SIGKILL runs no destructors, so whatever removes these namespaces has to live
            // outside this process.
            auto* lab = new Lab(options); // never destroyed
            prefix = lab->prefix();
        } catch (...) {
        }
        // The newline lets the parent's read return while the child lives on with its end of the
        // pipe open.
        prefix += "\n";
        (void)!::write(fds[1], prefix.data(), prefix.size());
        for (int i = 0; i < 600; ++i) {
            ::sleep(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closes its own write end first. While it held that end open, a child that died
    // without writing would leave this read waiting for ever.
    const std::string prefix = readChildLine(fds[0]);
    ASSERT_FALSE(prefix.empty()) << "the child could not build its lab";
    EXPECT_TRUE(namespaceExists(prefix + "-client"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    bool gone = false;
    // No sweep is called here: the namespaces must vanish by themselves after the kill, so the
    // test only watches for that.
    for (int i = 0; i < 100 && !gone; ++i) { // at most 10 s
        gone = !namespaceExists(prefix + "-client") && !namespaceExists(prefix + "-router") &&
               !namespaceExists(prefix + "-target");
        if (!gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(gone) << prefix;
    // Runs whether or not the wait succeeded, so that a failed test does not leave its lab behind.
    runProgram({"bash", std::string(VX_SOURCE_DIR) + "/scripts/lab", "down", prefix});
}

// The processes of process group `group` that still run (a zombie nobody
// reaped does not), in the order of their numbers.
std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> running;
    std::error_code error;
    // If /proc cannot be opened, the error code turns the loop into an empty one and the result is
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between the listing and this read. The text is then empty, no
        // parenthesis is found and the entry is skipped.
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program's name stands in parentheses and may itself contain spaces and parentheses,
        // so parsing starts after the last one. `42 (a) b) S 7 42` leaves `S 7 42`: state S,
        // parent 7, group 42.
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(end + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t processGroup = 0;
        if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z' && state != 'X') {
            running.push_back(std::stoi(name));
        }
    }
    // The directory's order is not numeric, and std::includes in the test below needs sorted
    // input.
    std::sort(running.begin(), running.end());
    return running;
}

// What a SIP lab row has made: its namespace pair, its temporary directory
// and its server (the leader of the server's process group).
struct SipRowMade {
    std::string client;
    std::string server;
    std::string directory;
    // 0 means that no server was reported; the assertion and the clean-up below both read it that
    // way.
    pid_t serverGroup = 0;
};

// A SIP lab row's set-up, as tests/net/Sip_lab_test.cpp makes it, in a child
// process that a SIGKILL ends (as a time-out's does): what it made is taken
// by the watcher, or, where the kill took the watcher too, by the next sweep
// (the server's six processes first, its directory after them), and nothing
// of a live process's own row is.
TEST_F(LabCleanup, KilledSipRowLeavesNothingBehind) {
    if (!vx::test::SipServer::unavailableReason().empty()) {
        GTEST_SKIP() << vx::test::SipServer::unavailableReason();
    }
    // This live process's own row, made first.
    const NamespacePair livePair;
    ASSERT_TRUE(livePair.error().empty()) << livePair.error();
    const vx::test::TempDir liveDir;
    ASSERT_FALSE(liveDir.path().empty());
    vx::test::SipServer liveServer(livePair.server(), liveDir.path(), NamespacePair::SERVER_ADDRESS, 5060);
    ASSERT_TRUE(liveServer.started() && liveServer.waitUntilListening(30000)) << liveServer.log();
    std::string liveLeader;
    // The file holds the number of the leader, which is also the number of the server's process
    // group.
    std::ifstream(liveDir.path() / "kamailio.pid") >> liveLeader;
    ASSERT_FALSE(liveLeader.empty());
    // A snapshot from before the kills, compared with the running processes after each row.
    const std::vector<pid_t> liveProcesses = runningInGroup(std::stoi(liveLeader));
    ASSERT_FALSE(liveProcesses.empty());

    const struct Row {
        const char* name;
        bool watcherLives;
    } rows[] = {{"by the watcher", true}, {"by the sweep", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Makes the row, says what it made, and waits to be killed; a row
            // it could not make it takes down again.
            ::close(fds[0]);
            std::string made;
            {
                // Held by pointers so that the child can choose: a finished row is released and
                // outlives the block, while a failed one is destroyed here, server first.
                auto pair = std::make_unique<NamespacePair>();
                auto dir = std::make_unique<vx::test::TempDir>();
                std::unique_ptr<vx::test::SipServer> server;
                if (pair->error().empty() && !dir->path().empty()) {
                    server = std::make_unique<vx::test::SipServer>(pair->server(), dir->path(),
                                                                   NamespacePair::SERVER_ADDRESS, 5060);
                }
                std::string leader;
                // The number is read only once the server listens. If any step fails, `leader`
                // stays empty and the row counts as not made.
                if (server && server->started() && server->waitUntilListening(30000)) {
                    std::ifstream(dir->path() / "kamailio.pid") >> leader;
                }
                if (!leader.empty()) {
                    const pid_t watcher = startWatcher();
                    // The watcher is killed and reaped before the row is reported, so when the
                    // parent kills the child, only the sweep is left to clean up.
                    if (!row.watcherLives && watcher > 0) {
                        ::kill(watcher, SIGKILL);
                        ::waitpid(watcher, nullptr, 0);
                    }
                    // Four fields separated by spaces, read back with >> in the same order, so
                    // none of them may contain a space. The releases that follow keep the
                    // destructors from taking the row down.
                    made = pair->client() + " " + pair->server() + " " + dir->path().string() + " " + leader;
                    (void)server.release();
                    (void)dir.release();
                    (void)pair.release();
                }
            }
            made += "\n";
            (void)!::write(fds[1], made.data(), made.size());
            // A row that failed has sent only the newline, and its child leaves at once. Otherwise
            // the child stays up to ten minutes for the kill.
            for (int i = 0; i < 600 && made != "\n"; ++i) {
                ::sleep(1);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        const std::string line = readChildLine(fds[0]);
        SipRowMade made;
        // An empty line leaves the names empty and the group 0, which the clean-up takes as
        // nothing to remove.
        std::istringstream(line) >> made.client >> made.server >> made.directory >> made.serverGroup;
        // Whatever is left goes, however the row ends.
        struct TakeDown {
            pid_t child; // 0 once reaped: its number may be another's then
            const SipRowMade& made;
            // Can be called twice: the test calls it to set off the clean-up under test, and the
            // destructor then finds 0 and does nothing.
            void endChild() {
                if (child > 0) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, nullptr, 0);
                    child = 0;
                }
            }
            ~TakeDown() {
                endChild();
                // The group is looked up first, since signalling an empty one is pointless; the
                // negative number addresses the whole group and not just its leader.
                if (made.serverGroup > 0 && !runningInGroup(made.serverGroup).empty()) {
                    ::kill(-made.serverGroup, SIGKILL);
                }
                for (const std::string& name : {made.client, made.server}) {
                    if (!name.empty()) {
                        runProgram({"ip", "netns", "del", name});
                    }
                }
                std::error_code ignored;
                if (!made.directory.empty()) {
                    std::filesystem::remove_all(made.directory, ignored);
                }
            }
        } takeDown{child, made};
        // `takeDown` exists by now, so a return from here still ends the child and removes
        // whatever it reported.
        ASSERT_GT(made.serverGroup, 0) << "the child could not make its row: " << line;
        EXPECT_TRUE(namespaceExists(made.client) && namespaceExists(made.server));
        EXPECT_FALSE(runningInGroup(made.serverGroup).empty());

        // Kills and also reaps, so that by the time the sweep runs the child's number no longer
        // belongs to a zombie.
        takeDown.endChild();
        // In the watcher's row no sweep is made, as it would hide whether the watcher did the
        // work.
        if (!row.watcherLives) {
            Lab::sweep();
        }
        const auto gone = [&] {
            return !namespaceExists(made.client) && !namespaceExists(made.server) &&
                   runningInGroup(made.serverGroup).empty() && !std::filesystem::exists(made.directory);
        };
        // The watcher works in its own time after the child's death, so the state is polled for up
        // to a minute and not checked once.
        EXPECT_TRUE(vx::test::eventually(gone, std::chrono::seconds(60)))
            << made.client << " " << namespaceExists(made.client) << ", " << made.server << " "
            << namespaceExists(made.server) << ", server processes " << runningInGroup(made.serverGroup).size() << ", "
            << made.directory << " " << std::filesystem::exists(made.directory);

        EXPECT_TRUE(namespaceExists(livePair.client()) && namespaceExists(livePair.server()));
        EXPECT_TRUE(std::filesystem::exists(liveDir.path() / "kamailio.cfg"));
        // The server may have started more workers meanwhile; none has gone.
        const std::vector<pid_t> liveNow = runningInGroup(std::stoi(liveLeader));
        // Passes if the earlier processes are all still there: {500, 501} before and {500, 501,
        // 507} now is fine, {500, 507} is not.
        EXPECT_TRUE(std::includes(liveNow.begin(), liveNow.end(), liveProcesses.begin(), liveProcesses.end()))
            << liveNow.size() << " of the server's processes run, " << liveProcesses.size() << " did before";
        // Running processes alone do not show a working server, so it must also still be
        // listening.
        EXPECT_TRUE(liveServer.waitUntilListening(10000));
    }
}

} // namespace
} // namespace lab
} // namespace vx
