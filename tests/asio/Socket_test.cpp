/*
 * Checks sockets made by the factory against the real kernel over loopback. A typical test creates
 * sockets through the fixture, starts asynchronous calls whose handlers write into local
 * variables, then drives the shared loop with runUntil until those variables change, and only then
 * asserts on them. Locals and buffers handed to a call therefore have to outlive its handler. The
 * sockets from make() log into log_, so a test can also assert on what was logged. Tests on
 * SocketFamilyTest run once per loopback family, while those on SocketTest fix their own
 * addresses.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/Socket.h"
#include "support/AsioLoop.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

namespace vx::ravlet::asio {
namespace {

using boost::system::error_code;
using vx::test::LoopbackAddress;
using vx::test::runUntil;

using Family = vx::test::LoopbackFamily;

// Counts messages, not occurrences: a message holding the text twice still adds 1. A test can take
// the count before a step and compare it afterwards, which contains() cannot do once the text has
// been logged.
size_t countContaining(const vx::test::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& message : log.messages()) {
        // The comparison yields a bool, which adds 1 for a match and 0 otherwise.
        n += message.find(text) != std::string::npos;
    }
    return n;
}

// Members are destroyed in reverse order, so the accepted sockets are released before the loop,
// and the log capture goes last, after everything in the fixture that may still write to it. Keep
// log_ first when adding members.
class SocketTest : public ::testing::Test {
protected:
    // Builds a plain socket that is not yet open. Port 0 lets the kernel choose one, so a test has
    // to open the socket before it reads getLocalPort(). The two false arguments turn off TLS and
    // peer verification; a test that needs TLS calls the factory itself.
    SocketPtr make(bool tcp, bool ipv4, const std::string& local, uint16_t port = 0) {
        auto socket = std::dynamic_pointer_cast<Socket>(factory_.createSocket(
            loop_, boost::asio::ip::make_address(local), port, tcp, ipv4, false, false, std::string()));
        socket->setLogger(log_.logger());
        return socket;
    }

    // A listener whose accepted sockets collect in accepted_.
    SocketPtr listen(const Family& family) {
        // The listener is not opened here. asyncAccept has to leave it bound and listening,
        // because callers read getLocalPort() from it straight away to know where to connect.
        auto listener = make(true, family.ipv4, family.loopback);
        listener->asyncAccept([this](ISocketPtr socket, const error_code& ec) {
            EXPECT_FALSE(ec);
            accepted_.push_back(socket);
        });
        return listener;
    }

    // Protocol 1 goes with the TCP tests and is the default; the datagram tests pass 3. The value
    // takes part in endpoint comparison, so the expected endpoints in the assertions are built
    // with the same numbers.
    Endpoint to(const Family& family, uint16_t port, int protocol = 1) {
        return Endpoint(family.loopback, port, family.ipv4 ? IPV4 : IPV6, protocol);
    }

    // A loopback port that nothing listens on, held by the socket returned,
    // bound and never listening, for as long as the caller keeps it: a
    // port let go could be any other socket's by the time it is used.
    SocketPtr closedPort(const Family& family) {
        auto holder = make(true, family.ipv4, family.loopback);
        // Opening binds the socket to a port of the kernel's choice but does not listen, so the
        // kernel answers a connect to that port with a refusal.
        holder->open();
        return holder;
    }

    vx::test::LogCapture log_{"vx.test.socket"};
    AsioFactory factory_;
    IIoServicePtr loop_ = factory_.createIoService();
    std::vector<ISocketPtr> accepted_;
};

// Adds the address family as a parameter. A test reads it with GetParam() and takes the loopback
// text and the ipv4 flag from the same entry, so the two cannot disagree.
class SocketFamilyTest : public SocketTest, public ::testing::WithParamInterface<Family> {};

TEST_P(SocketFamilyTest, OpenReportsTheKernelsPort) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        auto socket = make(tcp, GetParam().ipv4, GetParam().loopback);
        EXPECT_FALSE(socket->isOpen());
        EXPECT_TRUE(socket->open());
        EXPECT_TRUE(socket->isOpen());
        EXPECT_EQ(socket->isTcp(), tcp);
        // The socket was made with port 0, so a nonzero value shows that the port was read back
        // from the kernel after the bind.
        ASSERT_NE(socket->getLocalPort(), 0);
        EXPECT_TRUE(log_.contains("Bound to local port " + std::to_string(socket->getLocalPort())));
    }
}

// The first socket stays open for the whole iteration and so keeps its port taken. The second asks
// for that exact port, and its open() has to throw rather than return false.
TEST_P(SocketFamilyTest, BindToAPortInUseThrowsWithTheBindContext) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        auto first = make(tcp, GetParam().ipv4, GetParam().loopback);
        first->open();
        auto second = make(tcp, GetParam().ipv4, GetParam().loopback, first->getLocalPort());
        try {
            second->open();
            ADD_FAILURE() << "bind to a port in use succeeded";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // text begins with the bind context. The rest of the message is left free because it
            // depends on the error.
            EXPECT_EQ(std::string(e.what()).rfind(
                          tcp ? "boost::asio::ip::tcp::socket::bind()" : "boost::asio::ip::udp::socket::bind()", 0),
                      0u)
                << e.what();
        }
        EXPECT_TRUE(log_.contains("Error binding to local address "));
    }
}

TEST_P(SocketFamilyTest, ConnectWriteAndExactReads) {
    const Family& family = GetParam();
    auto listener = listen(family);
    ASSERT_NE(listener->getLocalPort(), 0);
    auto client = make(true, family.ipv4, family.loopback);
    client->open();
    // would_block stands for "handler not called yet". A default error_code would mean success, so
    // the wait below could not tell a finished connect from one still pending.
    error_code connected = boost::asio::error::would_block;
    client->asyncConnect(to(family, listener->getLocalPort()), [&](const error_code& ec) { connected = ec; });
    // The client's connect and the server's accept are separate completions that may arrive in
    // either order, so the wait covers both before accepted_[0] is used.
    ASSERT_TRUE(runUntil(loop_, [&] { return connected != boost::asio::error::would_block && !accepted_.empty(); }));
    ASSERT_FALSE(connected) << connected.message();

    // The text has 18 bytes, and the two reads take 5 and 13. A changed text needs changed buffer
    // sizes, or the second read waits for bytes that do not come or leaves some behind.
    const std::string message = "hello, exact reads";
    size_t written = 0;
    client->asyncSendToTcp(message.data(), message.size(), [&](const error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        written = n;
    });
    char first[5] = {};
    char rest[13] = {};
    size_t got = 0;
    auto server = accepted_[0];
    // All 18 bytes may already have arrived, yet this read has to stop after 5. The second read
    // starts inside the first handler, so the two never compete for the stream and the remaining
    // 13 bytes land in rest.
    server->asyncRead(first, sizeof first, [&](const error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, sizeof first);
        server->asyncRead(rest, sizeof rest, [&](const error_code& ec2, size_t n2) {
            EXPECT_FALSE(ec2);
            got = n2;
        });
    });
    ASSERT_TRUE(runUntil(loop_, [&] { return written == message.size() && got == sizeof rest; }));
    EXPECT_EQ(std::string(first, sizeof first) + std::string(rest, sizeof rest), message);

    const Endpoint peer = server->getTcpRemoteEndpoint();
    // The server's view of its peer has to match the port the client was given when it opened,
    // which ties the accepted socket to this client.
    EXPECT_EQ(peer, Endpoint(family.loopback, client->getLocalPort(), family.ipv4 ? IPV4 : IPV6, 1));
    // An accepted socket reports 0 here, unlike one that was opened itself, so code that needs the
    // port has to ask the listener.
    EXPECT_EQ(server->getLocalPort(), 0);
    EXPECT_EQ(server->isIpv4(), family.ipv4);
}

TEST_P(SocketFamilyTest, ConnectRefusedGives111) {
    const Family& family = GetParam();
    // Held until the end of the test so that the port stays bound and nobody else can start
    // listening on it before the connect arrives.
    const auto closed = closedPort(family);
    const uint16_t port = closed->getLocalPort();
    ASSERT_NE(port, 0);
    auto client = make(true, family.ipv4, family.loopback);
    client->open();
    error_code result = boost::asio::error::would_block;
    client->asyncConnect(to(family, port), [&](const error_code& ec) { result = ec; });
    ASSERT_TRUE(runUntil(loop_, [&] { return result != boost::asio::error::would_block; }));
    // The raw number is checked as well as the named error, since callers may see the plain errno
    // value. It is the Linux value, which ties this test to that platform.
    EXPECT_EQ(result.value(), 111);
    EXPECT_EQ(result, boost::asio::error::connection_refused);
}

// A listener with a full accept queue drops further SYNs, so a connect to it stays pending.
class FullListener {
public:
    // Uses raw system calls because the backlog has to be chosen exactly. With a backlog of 0
    // Linux still queues one completed connection, so a single filler is enough to fill the queue.
    explicit FullListener(const Family& family) {
        const int domain = family.ipv4 ? AF_INET : AF_INET6;
        fd_ = socket(domain, SOCK_STREAM, 0);
        LoopbackAddress address(family.ipv4);
        EXPECT_EQ(bind(fd_, address.get(), address.length), 0);
        EXPECT_EQ(listen(fd_, 0), 0);
        // Reads back the address the kernel bound, port included. It has to come before port_ is
        // stored and before the filler connects, since both use the updated address.
        EXPECT_TRUE(address.readBoundName(fd_));
        port_ = address.port();
        // Fill the queue with one connection that is never accepted.
        filler_ = socket(domain, SOCK_STREAM, 0);
        // This blocking connect returns although nobody calls accept: the kernel completes the TCP
        // handshake by itself and parks the connection in the queue.
        EXPECT_EQ(connect(filler_, address.get(), address.length), 0);
    }
    // Both descriptors stay open until here. Closing the filler or the listener earlier would end
    // the condition that keeps a test's connect pending.
    ~FullListener() {
        ::close(filler_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

TEST_P(SocketFamilyTest, CancelAndCloseEndAPendingConnectWith125) {
    const Family& family = GetParam();
    // One full listener serves both rounds, because a connect that is still pending takes no place
    // in the accept queue.
    FullListener full(family);
    for (bool useClose : {false, true}) {
        SCOPED_TRACE(useClose ? "close" : "cancel");
        auto client = make(true, family.ipv4, family.loopback);
        client->open();
        error_code result = boost::asio::error::would_block;
        client->asyncConnect(to(family, full.port()), [&](const error_code& ec) { result = ec; });
        // The call is made before the loop runs again, while the connect is still pending. Whether
        // it is cancelled or the socket is closed, the handler must still run once the loop is
        // driven, and with the same code.
        if (useClose) {
            client->close();
        } else {
            client->cancel();
        }
        ASSERT_TRUE(runUntil(loop_, [&] { return result != boost::asio::error::would_block; }));
        EXPECT_EQ(result.value(), 125);
    }
}

TEST_P(SocketFamilyTest, UnansweredConnectTimesOutWith110) {
    const Family& family = GetParam();
    FullListener full(family);
    auto client = make(true, family.ipv4, family.loopback);
    client->open();
    // With one retry the kernel waits about 1 s after the first SYN and about 2 s after the
    // second, which gives the 3 s.
    const int oneRetry = 1; // give up after about 3 s instead of about 2 min
    // Set on the native handle, which exists only after open(), and before the connect, because
    // the limit has to be in place when the first SYN goes out.
    ASSERT_EQ(setsockopt(client->getNativeHandle(), IPPROTO_TCP, TCP_SYNCNT, &oneRetry, sizeof oneRetry), 0);
    error_code result = boost::asio::error::would_block;
    client->asyncConnect(to(family, full.port()), [&](const error_code& ec) { result = ec; });
    // The 60 s limit leaves ample room above the expected 3 s, so a slow machine does not fail the
    // test.
    ASSERT_TRUE(runUntil(
        loop_, [&] { return result != boost::asio::error::would_block; }, std::chrono::seconds(60)));
    EXPECT_EQ(result.value(), 110);
}

TEST_P(SocketFamilyTest, DatagramsCarryTheirSender) {
    const Family& family = GetParam();
    auto receiver = make(false, family.ipv4, family.loopback);
    auto sender = make(false, family.ipv4, family.loopback);
    receiver->open();
    sender->open();
    // The kernel stamps received packets only once a stamp has been asked for.
    receiver->getLastRecvTime();
    // The call above came before any packet and so logged this warning itself. Taking the count
    // after it lets the end of the test show that no further warning was added once real packets
    // had arrived.
    const size_t missing = countContaining(log_, "Timestamp not retrieved");

    char buffer[64];
    Endpoint from;
    std::vector<std::string> received;
    // Each completed receive starts the next one, so one receive is pending at any time and from
    // and buffer are not shared by two. The lambda refers to itself and to these locals by
    // reference, which is why the test must drain the loop before it returns.
    std::function<void()> receive = [&] {
        receiver->asyncReceiveFrom(from, buffer, sizeof buffer, [&](const error_code& ec, size_t n) {
            if (ec == boost::asio::error::operation_aborted) {
                return; // closed at the end of the test
            }
            ASSERT_FALSE(ec);
            EXPECT_EQ(from, Endpoint(family.loopback, sender->getLocalPort(), family.ipv4 ? IPV4 : IPV6, 3));
            // The bytes are copied out before the receive is started again, because the next
            // datagram overwrites the same buffer.
            received.emplace_back(buffer, n);
            receive();
        });
    };
    receive();
    const std::string one = "synchronous";
    sender->sendTo(to(family, receiver->getLocalPort(), 3), one.data(), one.size());
    const std::string two = "asynchronous";
    size_t sent = 0;
    sender->asyncSendToUdp(to(family, receiver->getLocalPort(), 3), two.data(), two.size(),
                           [&](const error_code& ec, size_t n) {
                               EXPECT_FALSE(ec);
                               sent = n;
                           });
    // Waits for the send handler as well as both datagrams, because two and sent must stay valid
    // until that handler has run.
    ASSERT_TRUE(runUntil(loop_, [&] { return received.size() == 2 && sent == two.size(); }));
    EXPECT_EQ(received, (std::vector<std::string>{one, two}));

    EXPECT_GT(receiver->getLastRecvTime(), boost::posix_time::time_duration(0, 0, 0));
    EXPECT_EQ(countContaining(log_, "Timestamp not retrieved"), missing);

    receiver->close(); // the pending receive ends with operation aborted
    // Lets the aborted handler run while the locals it refers to still exist. Returning without
    // this would leave a pending handler with dangling references.
    ASSERT_TRUE(vx::test::runUntilIdle(loop_));
}

// The name of each family becomes the suffix of the test name, so the names must be unique and
// hold only characters that are valid there.
INSTANTIATE_TEST_SUITE_P(Families, SocketFamilyTest, ::testing::ValuesIn(vx::test::LOOPBACK_FAMILIES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTest, IpV6ListenerSeesIpV4ClientAsIpV4) {
    auto listener = make(true, false, "::");
    listener->asyncAccept([this](ISocketPtr socket, const error_code&) { accepted_.push_back(socket); });
    auto client = make(true, true, "127.0.0.1");
    client->open();
    error_code connected = boost::asio::error::would_block;
    client->asyncConnect(Endpoint("127.0.0.1", listener->getLocalPort(), IPV4, 1),
                         [&](const error_code& ec) { connected = ec; });
    ASSERT_TRUE(runUntil(loop_, [&] { return !accepted_.empty(); }));
    EXPECT_TRUE(accepted_[0]->isIpv4());
    EXPECT_EQ(accepted_[0]->getTcpRemoteEndpoint(), Endpoint("127.0.0.1", client->getLocalPort(), IPV4, 1));
}

// An IPv6-only wildcard listener leaves the IPv4 wildcard of its port to a
// listener of its own, which gets the IPv4 clients.
TEST_F(SocketTest, IpV6OnlyListenerLeavesTheIpv4SideOfItsPort) {
    // The kernel gives an IPv6-only socket a port free in IPv6 alone: any
    // IPv4 socket of the machine (a connection of an earlier test in
    // TIME_WAIT, say) may hold the IPv4 side. Such a port is left for another.
    constexpr int ATTEMPTS = 20;
    // Both are declared outside the loop because the pair found there is used after it. v4 is also
    // the loop's success mark, so it stays empty until a bind to the same port has worked.
    SocketPtr v6;
    SocketPtr v4;
    for (int attempt = 0; attempt < ATTEMPTS && !v4; ++attempt) {
        v6 = make(true, false, "::");
        // The options go in before open(), which binds: the kernel does not let a bound socket
        // change whether it is IPv6-only, and address reuse matters at the bind.
        v6->setIpv6Only(true);
        v6->setReuseAddress(true);
        v6->open();
        auto candidate = make(true, true, "0.0.0.0", v6->getLocalPort());
        candidate->setReuseAddress(true);
        try {
            candidate->open();
            v4 = candidate;
        } catch (const boost::system::system_error& e) {
            // Only a port in use is a reason to try again. Any other error ends the test at once
            // instead of being hidden behind 20 attempts.
            ASSERT_EQ(e.code(), boost::asio::error::address_in_use) << e.what();
            v6->close();
        }
    }
    ASSERT_TRUE(v4) << "no port free in both families in " << ATTEMPTS << " attempts";
    std::vector<ISocketPtr> acceptedV6;
    v6->asyncAccept([&acceptedV6](ISocketPtr socket, const error_code&) { acceptedV6.push_back(socket); });
    v4->asyncAccept([this](ISocketPtr socket, const error_code&) { accepted_.push_back(socket); });
    auto client = make(true, true, "127.0.0.1");
    client->open();
    // The port is the same number for both listeners, so only the address family of the client
    // decides which one gets it.
    client->asyncConnect(Endpoint("127.0.0.1", v6->getLocalPort(), IPV4, 1), [](const error_code&) {});
    ASSERT_TRUE(runUntil(loop_, [&] { return !accepted_.empty(); }));
    EXPECT_TRUE(acceptedV6.empty());
}

// Neither socket is opened, so the guard on the kind has to act before the call reaches the
// descriptor; otherwise the error would be about a bad handle instead.
TEST_F(SocketTest, KindGuards) {
    auto udp = make(false, true, "127.0.0.1");
    auto tcp = make(true, true, "127.0.0.1");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    char buffer[4];
    Endpoint sender;
    const Endpoint target("127.0.0.1", 9, IPV4, 3);
    // The messages are compared in full, signature included, so renaming a method or changing a
    // parameter type calls for an update here. The entry for startDiscarding expects the name
    // asyncReadSome, since it is the guard of that method that reports the misuse.
    const Case cases[] = {
        {"setMss", [&] { udp->setMss(1000); },
         "cannot call virtual void vx::ravlet::asio::Socket::setMss(int) on a UDP socket"},
        {"setSendBufferSize", [&] { udp->setSendBufferSize(1000); },
         "cannot call virtual void vx::ravlet::asio::Socket::setSendBufferSize(int) on a UDP socket"},
        {"setTcpCongestionAlgorithm", [&] { udp->setTcpCongestionAlgorithm("reno"); },
         "cannot call virtual void vx::ravlet::asio::Socket::setTcpCongestionAlgorithm(const string&) on a UDP "
         "socket"},
        {"setNoDelay", [&] { udp->setNoDelay(true); },
         "cannot call virtual void vx::ravlet::asio::Socket::setNoDelay(bool) on a UDP socket"},
        {"getTcpRemoteEndpoint", [&] { udp->getTcpRemoteEndpoint(); },
         "cannot call virtual vx::ravlet::asio::Endpoint vx::ravlet::asio::Socket::getTcpRemoteEndpoint() const on "
         "a UDP socket"},
        {"asyncConnect", [&] { udp->asyncConnect(target, [](const error_code&) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncConnect(const vx::ravlet::asio::Endpoint&, "
         "vx::ravlet::asio::ConnectHandler) on a UDP socket"},
        {"asyncAccept", [&] { udp->asyncAccept([](ISocketPtr, const error_code&) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncAccept(vx::ravlet::asio::AcceptHandler) on a UDP "
         "socket"},
        {"asyncReadSome", [&] { udp->asyncReadSome(buffer, 4, [](const error_code&, size_t) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncReadSome(void*, size_t, "
         "vx::ravlet::asio::ReadHandler) on a UDP socket"},
        {"asyncRead", [&] { udp->asyncRead(buffer, 4, [](const error_code&, size_t) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncRead(void*, size_t, vx::ravlet::asio::ReadHandler) "
         "on a UDP socket"},
        {"asyncDiscardSome", [&] { udp->asyncDiscardSome(4, [](const error_code&, size_t) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncDiscardSome(size_t, vx::ravlet::asio::ReadHandler) "
         "on a UDP socket"},
        {"setReceiveLowWatermark", [&] { udp->setReceiveLowWatermark(4); },
         "cannot call virtual void vx::ravlet::asio::Socket::setReceiveLowWatermark(int) on a UDP socket"},
        {"asyncSendToTcp", [&] { udp->asyncSendToTcp(buffer, 4, [](const error_code&, size_t) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncSendToTcp(const void*, size_t, "
         "vx::ravlet::asio::WriteHandler) on a UDP socket"},
        {"startDiscarding", [&] { udp->startDiscarding(); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncReadSome(void*, size_t, "
         "vx::ravlet::asio::ReadHandler) on a UDP socket"},
        {"sendTo", [&] { tcp->sendTo(target, buffer, 4); },
         "cannot call virtual void vx::ravlet::asio::Socket::sendTo(const vx::ravlet::asio::Endpoint&, const void*, "
         "std::size_t) on a TCP socket"},
        {"asyncSendToUdp", [&] { tcp->asyncSendToUdp(target, buffer, 4, [](const error_code&, size_t) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncSendToUdp(const vx::ravlet::asio::Endpoint&, "
         "const void*, size_t, vx::ravlet::asio::WriteHandler) on a TCP socket"},
        {"asyncReceiveFrom", [&] { tcp->asyncReceiveFrom(sender, buffer, 4, [](const error_code&, size_t) {}); },
         "cannot call virtual void vx::ravlet::asio::Socket::asyncReceiveFrom(vx::ravlet::asio::Endpoint&, void*, "
         "size_t, vx::ravlet::asio::ReadHandler) on a TCP socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // system_error also derives from runtime_error, so a socket error would be caught here
            // too. The comparison of the whole text is what tells it apart from the guard.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(SocketTest, CloseTwiceAndCancelUnopened) {
    auto socket = make(true, true, "127.0.0.1");
    socket->cancel(); // never opened: warns, does not throw
    EXPECT_TRUE(log_.contains("Error canceling socket operations: Bad file descriptor"));
    socket->open();
    socket->close();
    socket->close();
    EXPECT_FALSE(socket->isOpen());
    // The kind is still known after the close, so it does not depend on an open descriptor.
    EXPECT_TRUE(socket->isTcp());
    int closing = 0;
    for (const auto& message : log_.messages()) {
        closing += message.rfind("Closing socket bound to local port ", 0) == 0;
    }
    // Two calls to close() but one message: the second finds the socket closed and does nothing
    // that is logged.
    EXPECT_EQ(closing, 1);
}

TEST_F(SocketTest, AddressTextThatIsNoAddressIsRefused) {
    auto udp = make(false, true, "127.0.0.1");
    auto tcp = make(true, true, "127.0.0.1");
    udp->open();
    tcp->open();
    // Building the endpoint must not throw, as it happens outside the checks below. The text is
    // parsed only when a call uses the endpoint.
    const Endpoint bad("not-an-address", 9, IPV4, 3);
    char byte = 0;
    // The error has to come out of the call itself. The loop is never driven in this test, so an
    // error passed to the handler instead would count as "no exception".
    auto expectInvalid = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::invalid_argument);
        }
    };
    expectInvalid([&] { udp->sendTo(bad, &byte, 1); });
    expectInvalid([&] { udp->asyncSendToUdp(bad, &byte, 1, [](const error_code&, size_t) {}); });
    expectInvalid([&] { tcp->asyncConnect(bad, [](const error_code&) {}); });
}

// The socket is open but has no peer, so the exception comes from asking the kernel for the remote
// end and not from a missing descriptor.
TEST_F(SocketTest, RemoteEndpointOfUnconnectedSocketThrows) {
    auto tcp = make(true, true, "127.0.0.1");
    tcp->open();
    try {
        tcp->getTcpRemoteEndpoint();
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("remote_endpoint", 0), 0u) << e.what();
    }
}

// With no packet there is no stamp to read. The caller still gets a usable time above zero, and
// the log message is the only sign that it is the current time.
TEST_F(SocketTest, ReceiveTimeWithoutAPacketFallsBackToNow) {
    auto udp = make(false, true, "127.0.0.1");
    udp->open();
    EXPECT_GT(udp->getLastRecvTime(), boost::posix_time::time_duration(0, 0, 0));
    EXPECT_TRUE(log_.contains("Timestamp not retrieved for packet received"));
}

TEST_F(SocketTest, HandshakeOnPlainSocketCompletesWithAnError) {
    auto tcp = make(true, true, "127.0.0.1");
    error_code result;
    bool called = false;
    tcp->asyncHandshake([&](const error_code& ec) {
        called = true;
        result = ec;
    });
    // The handler must not run inside the call that was given it, or callers could be re-entered
    // in the middle of their own code. It runs only once the loop is driven, even for an error
    // known at once.
    EXPECT_FALSE(called);
    ASSERT_TRUE(runUntil(loop_, [&] { return called; }));
    EXPECT_EQ(result, boost::asio::error::operation_not_supported);
}

TEST_F(SocketTest, DiscardOnATlsSocketCompletesWithAnError) {
    // Made directly by the factory because make() has no TLS option. The third true is the TLS
    // flag, and the false after it turns peer verification off.
    auto tls = factory_.createSocket(loop_, boost::asio::ip::make_address("127.0.0.1"), 0, true, true, true, false,
                                     std::string());
    tls->setLogger(log_.logger());
    error_code result;
    bool called = false;
    tls->asyncDiscardSome(100, [&](const error_code& ec, size_t) {
        called = true;
        result = ec;
    });
    EXPECT_FALSE(called);
    ASSERT_TRUE(runUntil(loop_, [&] { return called; }));
    EXPECT_EQ(result, boost::asio::error::operation_not_supported);
    // For TLS there is nothing to discard this way, so the synchronous variant reports 0 bytes
    // instead of an error.
    EXPECT_EQ(tls->discardUnread(), 0u);
}

// UDP sorts before TCP, then IPv6 before IPv4, then the lower port first. The ports run against
// the first two rules, so comparing ports too early fails: udp6 with 40000 still precedes udp4
// with 30000. Ports 9 and 10000 show that the order is numeric, since as text "10000" would come
// first.
TEST_F(SocketTest, OrderingByKindFamilyAndPort) {
    auto udp6 = make(false, false, "::1", 40000);
    auto udp4 = make(false, true, "127.0.0.1", 30000);
    auto tcp6 = make(true, false, "::1", 20000);
    auto tcp4low = make(true, true, "127.0.0.1", 9);
    auto tcp4high = make(true, true, "127.0.0.1", 10000);
    const std::vector<SocketPtr> ordered = {udp6, udp4, tcp6, tcp4low, tcp4high};
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        SCOPED_TRACE(i);
        // Checked in both directions, because an operator that returned true for any pair would
        // pass the first line alone.
        EXPECT_TRUE(*ordered[i] < *ordered[i + 1]);
        EXPECT_FALSE(*ordered[i + 1] < *ordered[i]);
    }
}

} // namespace
} // namespace vx::ravlet::asio
