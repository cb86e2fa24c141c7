/*
 * Exercises the option setters of real sockets on the loopback address and asks the kernel,
 * through getsockopt on the native handle, what took effect. A fixture builds each socket, opened
 * or not, and reads integer options back, so the checks don't depend on what the socket object
 * remembers. Sockets left unopened serve two ends: showing that an option can wait for the open,
 * and provoking errors whose exact text is compared. The event loop is needed only to create
 * sockets; no test runs it, as each setter takes effect or throws before it returns.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/Socket.h"

namespace vx::ravlet::asio {
namespace {

class SocketOptionsTest : public ::testing::Test {
protected:
    // The address family follows `ipv4`, so address and flag agree. With `open` false the socket
    // has no descriptor yet, which the error tests and the reuse-address test rely on.
    SocketPtr make(bool tcp, bool ipv4, bool open = true) {
        auto socket = std::dynamic_pointer_cast<Socket>(
            factory_.createSocket(loop_, boost::asio::ip::make_address(ipv4 ? "127.0.0.1" : "::1"), 0, tcp, ipv4, false,
                                  false, std::string()));
        if (open) {
            socket->open();
        }
        return socket;
    }

    // A failed read is recorded without ending the test, and the result is then normally still -1,
    // which none of the expected values equals.
    static int intOption(Socket& socket, int level, int option) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(getsockopt(socket.getNativeHandle(), level, option, &value, &length), 0);
        return value;
    }

    AsioFactory factory_;
    // Must stay below `factory_`: members are initialized in declaration order, and this
    // initializer calls the factory.
    IIoServicePtr loop_ = factory_.createIoService();
};

// Runs `call`, expecting an exception of type E whose text is `message`.
template <typename E, typename F> void expectThrowWithText(F call, const std::string& message) {
    // Types derived from E match too. An exception of another type leaves this function, and gtest
    // reports it as a failure of the test.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST_F(SocketOptionsTest, DscpUsesTheSixLowBitsShiftedIntoTheTrafficClass) {
    struct Case {
        bool tcp;
        bool ipv4;
        uint8_t dscp;
        int expected;
    };
    // The expected value is the low six bits times four: 46 gives 184, while 255 is first cut to
    // 63 and gives 252. The row with 0 shows that zero is accepted.
    const Case cases[] = {
        {true, true, 46, 184},    {false, true, 255, 252}, {true, false, 46, 184},
        {false, false, 255, 252}, {false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tcp ? "tcp" : "udp") + (c.ipv4 ? "4 " : "6 ") + std::to_string(c.dscp));
        auto socket = make(c.tcp, c.ipv4);
        socket->setDscp(c.dscp);
        if (c.ipv4) {
            EXPECT_EQ(intOption(*socket, IPPROTO_IP, IP_TOS), c.expected);
        } else {
            EXPECT_EQ(intOption(*socket, IPPROTO_IPV6, IPV6_TCLASS), c.expected);
        }
    }
}

TEST_F(SocketOptionsTest, DontFragmentSetsPathMtuDiscoveryMode) {
    for (bool ipv4 : {true, false}) {
        for (bool on : {true, false}) {
            SCOPED_TRACE(std::string(ipv4 ? "ipv4 " : "ipv6 ") + (on ? "on" : "off"));
            auto socket = make(false, ipv4);
            socket->setDontFragment(on);
            // Checked for IPv6 sockets as well: the setter has to set the IPv4 option on both
            // families, and the IPv6 one in addition.
            EXPECT_EQ(intOption(*socket, IPPROTO_IP, IP_MTU_DISCOVER), on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
            if (!ipv4) {
                EXPECT_EQ(intOption(*socket, IPPROTO_IPV6, IPV6_MTU_DISCOVER),
                          on ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT);
            }
        }
    }
}

TEST_F(SocketOptionsTest, ReuseAddressBeforeOpenIsAppliedByOpen) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        auto socket = make(tcp, true, false);
        socket->setReuseAddress(true);
        EXPECT_FALSE(socket->isOpen());
        socket->open();
        EXPECT_EQ(intOption(*socket, SOL_SOCKET, SO_REUSEADDR), 1);
        socket->setReuseAddress(false); // an option already set stays set
        EXPECT_EQ(intOption(*socket, SOL_SOCKET, SO_REUSEADDR), 1);

        // A fresh socket reads 0, which proves that the 1 above came from the setter and not from
        // a default.
        auto plain = make(tcp, true);
        EXPECT_EQ(intOption(*plain, SOL_SOCKET, SO_REUSEADDR), 0);
        plain->setReuseAddress(true); // open: set at once
        EXPECT_EQ(intOption(*plain, SOL_SOCKET, SO_REUSEADDR), 1);
    }
}

TEST_F(SocketOptionsTest, TcpOptionsReadBack) {
    auto socket = make(true, true);
    socket->setMss(1000);
    // The socket is never connected, so no peer's segment size can lower the value read back.
    EXPECT_EQ(intOption(*socket, IPPROTO_TCP, TCP_MAXSEG), 1000);
    socket->setNoDelay(true);
    EXPECT_EQ(intOption(*socket, IPPROTO_TCP, TCP_NODELAY), 1);
    socket->setNoDelay(false);
    EXPECT_EQ(intOption(*socket, IPPROTO_TCP, TCP_NODELAY), 0);
    socket->setSendBufferSize(65536);
    EXPECT_GE(intOption(*socket, SOL_SOCKET, SO_SNDBUF), 65536); // the kernel doubles it

    socket->setTcpCongestionAlgorithm("reno");
    // Zero-filled, so that the name read back is terminated for the string comparison.
    char name[16] = {};
    socklen_t length = sizeof name;
    ASSERT_EQ(getsockopt(socket->getNativeHandle(), IPPROTO_TCP, TCP_CONGESTION, name, &length), 0);
    EXPECT_STREQ(name, "reno");
}

TEST_F(SocketOptionsTest, FailuresCarryTheSystemErrorText) {
    auto unopened = make(true, true, false);
    auto unopened6 = make(false, false, false);
    auto open = make(true, true);
    // Copied into a string at once, since a later strerror call may overwrite the buffer it
    // returns.
    const std::string badDescriptor = strerror(EBADF);
    expectThrowWithText<std::runtime_error>([&] { unopened->setMss(1000); },
                                            "failed to set TCP_MAXSEG option: " + badDescriptor);
    // The message names IP_TOS even for an IPv6 socket.
    expectThrowWithText<std::runtime_error>([&] { unopened6->setDscp(46); },
                                            "failed to set IP_TOS option: " + badDescriptor);
    expectThrowWithText<std::runtime_error>([&] { unopened->setDontFragment(true); },
                                            "failed to set IP_MTU_DISCOVER option: " + badDescriptor);
    expectThrowWithText<std::runtime_error>([&] { unopened->setNoDelay(true); },
                                            "failed to set TCP_NODELAY option: " + badDescriptor);
    expectThrowWithText<std::runtime_error>([&] { unopened->setSendBufferSize(1); },
                                            "failed to set SO_SNDBUF option: " + badDescriptor);
    // Needs an open socket: without a descriptor the kernel would report EBADF before looking up
    // the algorithm's name.
    expectThrowWithText<std::runtime_error>([&] { open->setTcpCongestionAlgorithm("no-such-algorithm"); },
                                            "failed to set TCP_CONGESTION option: " + std::string(strerror(ENOENT)));
}

TEST_F(SocketOptionsTest, BindToDevice) {
    auto socket = make(false, true);
    // 15 characters fit the kernel's name field with its terminating zero.
    expectThrowWithText<SocketException>([&] { socket->bindToDevice("nosuchdevice015"); },
                                         "failed to set SO_BINDTODEVICE option: " + std::string(strerror(ENODEV)));
    // 16 would be cut by the kernel and could name another interface.
    expectThrowWithText<SocketException>([&] { socket->bindToDevice("nosuchdevice0016"); },
                                         "failed to set SO_BINDTODEVICE option: interface name too long");
    // The two refused names leave the socket usable, so the same one can still be bound.
    socket->bindToDevice("lo");
    char name[IFNAMSIZ] = {};
    socklen_t length = sizeof name;
    ASSERT_EQ(getsockopt(socket->getNativeHandle(), SOL_SOCKET, SO_BINDTODEVICE, name, &length), 0);
    EXPECT_STREQ(name, "lo");
}

} // namespace
} // namespace vx::ravlet::asio
