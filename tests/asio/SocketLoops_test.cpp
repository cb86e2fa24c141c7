/*
 * Drives the accept, discard and send operations of Socket over real loopback connections. The
 * fixture makes sockets that share one IO loop and one capturing logger, and their handlers run
 * only while a test turns that loop with runUntil, runUntilIdle or run_one_for. A PlainClient can
 * connect before the loop turns, because the kernel completes the handshake into the listener's
 * backlog. DescriptorLimit makes accepts fail on demand, and the captured log shows what was told
 * about it. Handlers write to the tests' locals by reference, so those locals must live as long as
 * their handler can still run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/IoService.h"
#include "asio/Socket.h"
#include "support/AsioLoop.h"
#include "support/LogCapture.h"

namespace vx::ravlet::asio {
namespace {

using boost::system::error_code;
using vx::test::runUntil;

// A blocking client made with the plain socket API, so the tests control when it connects and how it ends.
class PlainClient {
public:
    PlainClient() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {}
    ~PlainClient() { closeNow(); }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    bool connectTo(const char* address, uint16_t port) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        inet_pton(AF_INET, address, &peer.sin_addr);
        return connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    }
    uint16_t localPort() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    // The ASSERT ends only this function, so a caller goes on after a short write, with the test
    // marked as failed.
    void send(const std::string& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), 0), ssize_t(data.size())); }
    // Closes with a reset instead of a FIN.
    void reset() {
        // Linger switched on with a time of 0 makes close() drop the connection with a reset.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        closeNow();
    }
    void closeNow() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Marks the descriptor as gone, so that the destructor after reset() or closeNow()
            // does not close a number that may by then belong to another socket.
            fd_ = -1;
        }
    }

private:
    int fd_;
};

class SocketLoopsTest : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free port, so tests must ask getLocalPort() for it once the
    // socket is bound. The logger is replaced before the socket is used, so that its lines reach
    // log_.
    SocketPtr make(bool tcp, const std::string& local = "127.0.0.1") {
        auto socket = std::dynamic_pointer_cast<Socket>(factory_.createSocket(
            loop_, boost::asio::ip::make_address(local), 0, tcp, true, false, false, std::string()));
        socket->setLogger(log_.logger());
        return socket;
    }

    // The returned handler keeps a reference to `into`, and holding the sockets there is what
    // keeps the accepted connections open. An accept reported with an error fails the test.
    AcceptHandler collect(std::vector<ISocketPtr>& into) {
        return [&into](ISocketPtr socket, const error_code& ec) {
            EXPECT_FALSE(ec);
            into.push_back(socket);
        };
    }

    // The sanitizers check dynamic types through a pipe, which cannot be made
    // while no descriptor is left: run every path once before, so that their
    // answers are cached: an accept (which `accepted` collects), a log line, a
    // timer.
    void warmUp(Socket& listener, std::vector<ISocketPtr>& accepted) {
        // Needs a listener that already accepts into `accepted`, and an empty `accepted`, since it
        // waits for a size of exactly 1. The ASSERTs return from this function only, so callers
        // wrap it in ASSERT_NO_FATAL_FAILURE. It leaves one extra line in the log, so lines must
        // be counted from after it.
        PlainClient client;
        ASSERT_TRUE(client.connectTo("127.0.0.1", listener.getLocalPort()));
        ASSERT_TRUE(runUntil(loop_, [&] { return accepted.size() == 1; }));
        accepted.clear();
        LOG4CXX_WARN(log_.logger(), "warm-up " << 1 << std::string("x"));
        auto timer = factory_.createDeadlineTimer(loop_);
        bool fired = false;
        timer->asyncWait([&](const error_code&) { fired = true; });
        ASSERT_TRUE(runUntil(loop_, [&] { return fired; }));
    }

    // The order of these members matters: loop_ is made by factory_, and both are destroyed before
    // the log capture.
    vx::test::LogCapture log_{"vx.test.loops"};
    AsioFactory factory_;
    IIoServicePtr loop_ = factory_.createIoService();
};

TEST_F(SocketLoopsTest, AcceptsEveryConnectionInOrderWithTheListenersLogger) {
    auto listener = make(true);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    PlainClient clients[3];
    for (auto& client : clients) {
        ASSERT_TRUE(client.connectTo("127.0.0.1", listener->getLocalPort()));
    }
    ASSERT_TRUE(runUntil(loop_, [&] { return accepted.size() == 3; }));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The client's own port identifies its connection, so equal ports at each index prove that
        // the order of connecting was kept.
        EXPECT_EQ(accepted[i]->getTcpRemoteEndpoint().getPort(), clients[i].localPort());
        // An accepted socket reports 0 here rather than the listener's port, which is why the
        // closing line below names port 0.
        EXPECT_EQ(accepted[i]->getLocalPort(), 0);
        EXPECT_TRUE(accepted[i]->isOpen());
        EXPECT_TRUE(accepted[i]->isIpv4());
    }
    accepted[0]->close(); // logs through the listener's logger
    EXPECT_TRUE(log_.contains("Closing socket bound to local port 0"));
}

TEST_F(SocketLoopsTest, OpenedListenerWithAddressReuseAcceptsOnItsOwnPort) {
    auto listener = make(true);
    listener->setReuseAddress(true);
    // open() already binds, so the port is known before accepting starts; asyncAccept() must go on
    // with that socket instead of binding a second one to another port.
    listener->open();
    const uint16_t port = listener->getLocalPort();
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    EXPECT_EQ(listener->getLocalPort(), port);
    PlainClient client;
    ASSERT_TRUE(client.connectTo("127.0.0.1", port));
    ASSERT_TRUE(runUntil(loop_, [&] { return accepted.size() == 1; }));
}

TEST_F(SocketLoopsTest, ListenerBindsOnlyItsOwnAddress) {
    auto listener = make(true, "127.0.0.1");
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    PlainClient other;
    EXPECT_FALSE(other.connectTo("127.0.0.2", listener->getLocalPort()));
}

TEST_F(SocketLoopsTest, CloseEndsTheLoopWithoutCallingTheHandler) {
    auto listener = make(true);
    int calls = 0;
    listener->asyncAccept([&](ISocketPtr, const error_code&) { ++calls; });
    const uint16_t port = listener->getLocalPort();
    listener->close();
    EXPECT_TRUE(vx::test::runUntilIdle(loop_)); // the aborted accept was the last work
    EXPECT_EQ(calls, 0);
    PlainClient late;
    EXPECT_FALSE(late.connectTo("127.0.0.1", port));
}

TEST_F(SocketLoopsTest, DestroyedListenerEndsTheLoopQuietly) {
    int calls = 0;
    {
        auto listener = make(true);
        // The handler does not own the listener. Leaving the block destroys it with an accept
        // pending, and the loop must still run dry without a call.
        listener->asyncAccept([&](ISocketPtr, const error_code&) { ++calls; });
    }
    EXPECT_TRUE(vx::test::runUntilIdle(loop_));
    EXPECT_EQ(calls, 0);
}

TEST_F(SocketLoopsTest, SecondAcceptReplacesTheHandlerForBothPendingAccepts) {
    auto listener = make(true);
    std::vector<ISocketPtr> first;
    std::vector<ISocketPtr> second;
    listener->asyncAccept(collect(first));
    const uint16_t port = listener->getLocalPort();
    // Two accepts are now pending, the first of them started under the old handler. Four clients
    // are more than these two can take, so accepts begun afterwards must deliver to the new
    // handler as well.
    listener->asyncAccept(collect(second));
    EXPECT_EQ(listener->getLocalPort(), port); // the same acceptor
    PlainClient clients[4];
    for (auto& client : clients) {
        ASSERT_TRUE(client.connectTo("127.0.0.1", port));
    }
    ASSERT_TRUE(runUntil(loop_, [&] { return second.size() == 4; }));
    EXPECT_TRUE(first.empty());
}

TEST_F(SocketLoopsTest, SurvivesAPeerThatConnectsAndResetsAtOnce) {
    auto listener = make(true);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    {
        PlainClient rude;
        ASSERT_TRUE(rude.connectTo("127.0.0.1", listener->getLocalPort()));
        rude.reset();
    }
    PlainClient polite;
    ASSERT_TRUE(polite.connectTo("127.0.0.1", listener->getLocalPort()));
    // The reset connection may or may not be handed over, so the number accepted proves nothing;
    // the test looks for the polite client by its port instead.
    ASSERT_TRUE(runUntil(loop_, [&] {
        for (const auto& socket : accepted) {
            try {
                if (socket->getTcpRemoteEndpoint().getPort() == polite.localPort()) {
                    return true;
                }
            } catch (const boost::system::system_error&) {
                // the reset connection has no peer any more
            }
        }
        return false;
    }));
}

// Lowers the descriptor limit so that the next descriptor cannot be made, and restores it.
class DescriptorLimit {
public:
    DescriptorLimit() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // dup() returns the lowest free number, and the limit is one above the highest number
        // allowed. If 9 is the lowest free, a limit of 9 permits 0 to 8, which are all in use, so
        // the next descriptor fails. Descriptors already open keep working.
        const int lowestFree = dup(0);
        ::close(lowestFree);
        rlimit tight = saved_;
        // Only the soft limit is lowered; the hard limit stays as saved, so an unprivileged
        // process can raise it again in restore().
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~DescriptorLimit() { restore(); }
    void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(SocketLoopsTest, AcceptLoopOutlivesRunningOutOfDescriptors) {
    auto listener = make(true);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    ASSERT_NO_FATAL_FAILURE(warmUp(*listener, accepted));
    // The client needs its descriptor before the limit drops. Connecting under the limit still
    // works, since the waiting connection takes no descriptor until it is accepted.
    PlainClient client;
    {
        DescriptorLimit limit;
        ASSERT_TRUE(client.connectTo("127.0.0.1", listener->getLocalPort()));
        ASSERT_TRUE(runUntil(loop_, [&] { return log_.contains("Error accepting connection"); }));
        EXPECT_TRUE(accepted.empty());
    }
    // No new client connects here: the connection that waited in the backlog must be taken by a
    // later retry, now that the limit is back up.
    ASSERT_TRUE(runUntil(loop_, [&] { return accepted.size() == 1; }));
    EXPECT_EQ(accepted[0]->getTcpRemoteEndpoint().getPort(), client.localPort());
}

// A peer that holds the process's descriptors makes every retry fail: the
// first failure is told at once, the retries held back within the interval
// and told, with their count, when the listener closes. The loop is driven
// one handler at a time, so the retries that happened are counted exactly:
// each is the retry timer's completion followed by the failed accept's.
TEST_F(SocketLoopsTest, FailedAcceptsAreBoundedAndTheirCountToldAtClose) {
    auto listener = make(true);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    ASSERT_NO_FATAL_FAILURE(warmUp(*listener, accepted));
    // Counted after the warm-up, so that its line is left out of the comparison below.
    const size_t before = log_.messages().size();
    const std::string failed = "Error accepting connection on local port " + std::to_string(listener->getLocalPort()) +
                               ": " + error_code(boost::asio::error::no_descriptors).message() + "; accepting again";
    const int retries = 12;
    PlainClient client;
    {
        DescriptorLimit limit;
        ASSERT_TRUE(client.connectTo("127.0.0.1", listener->getLocalPort()));
        // Ends with the first failure already told, so the 12 retries counted next do not include
        // it.
        ASSERT_TRUE(runUntil(loop_, [&] { return log_.messages().size() > before; }));
        auto& io = dynamic_cast<IoService&>(*loop_).getIoService();
        // Two handlers per retry make 2 * 12 = 24 steps. The 20 seconds are only a bound for each
        // step; a loop that stopped retrying would run out of work and return 0 instead of 1.
        for (int handler = 0; handler < 2 * retries; ++handler) {
            ASSERT_EQ(io.run_one_for(std::chrono::seconds(20)), 1u) << handler;
        }
        // Within the interval: the first line only.
        EXPECT_EQ(log_.messages().size(), before + 1);
        EXPECT_TRUE(accepted.empty());
        // Closed while the limit still holds; otherwise a retry could succeed and take the waiting
        // connection.
        listener->close();
    }
    const std::vector<std::string> all = log_.messages();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The first failure stands alone without a count, and the second line counts the 12 retries
    // after it, so 13 failed accepts give two lines.
    EXPECT_EQ(lines, (std::vector<std::string>{failed, failed + " (" + std::to_string(retries) +
                                                           " accepts failed since the last such line)"}));
    // Nothing is left to tell when the listener goes.
    listener.reset();
    EXPECT_TRUE(vx::test::runUntilIdle(loop_));
    EXPECT_EQ(log_.messages().size(), before + 2);
}

TEST_F(SocketLoopsTest, DiscardLoopEndsQuietlyOnPeerResetAndClose) {
    for (bool useReset : {true, false}) {
        SCOPED_TRACE(useReset ? "reset" : "close");
        auto listener = make(true);
        std::vector<ISocketPtr> accepted;
        listener->asyncAccept(collect(accepted));
        PlainClient client;
        ASSERT_TRUE(client.connectTo("127.0.0.1", listener->getLocalPort()));
        ASSERT_TRUE(runUntil(loop_, [&] { return accepted.size() == 1; }));
        // Closing the listener ends its accept loop but leaves the accepted socket open. Without
        // this, the pending accept would keep the loop from ever becoming idle.
        listener->close();
        accepted[0]->startDiscarding();
        client.send(std::string(1000, 'x'));
        if (useReset) {
            client.reset();
        } else {
            client.closeNow();
        }
        // Only the discard loop is left; it must end by itself, without an exception.
        EXPECT_TRUE(vx::test::runUntilIdle(loop_));
        EXPECT_FALSE(log_.contains("discardPacket"));
    }
}

TEST_F(SocketLoopsTest, DiscardLoopKeepsReadingAfterCancel) {
    auto listener = make(true);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    auto sender = make(true);
    sender->open();
    // would_block stands for "not finished yet": the wait below tests !connected, which holds only
    // once the handler has stored success. A failed connect therefore ends in a timeout rather
    // than a false pass.
    error_code connected = boost::asio::error::would_block;
    sender->asyncConnect(Endpoint("127.0.0.1", listener->getLocalPort(), IPV4, 1),
                         [&](const error_code& ec) { connected = ec; });
    ASSERT_TRUE(runUntil(loop_, [&] { return accepted.size() == 1 && !connected; }));
    accepted[0]->startDiscarding();
    // The cancel comes while a read of the discard loop is pending; the loop has to take that
    // abort as a reason to read again, not as its end.
    accepted[0]->cancel();
    // Far more than the socket buffers hold: the write completes only if the loop goes on reading.
    const std::vector<char> bulk(32 * 1024 * 1024, 'y');
    size_t written = 0;
    sender->asyncSendToTcp(bulk.data(), bulk.size(), [&](const error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        written = n;
    });
    ASSERT_TRUE(runUntil(
        loop_, [&] { return written == bulk.size(); }, std::chrono::seconds(60)));
    // All three sockets must be closed before the loop can run dry, as the accept and the discard
    // read would otherwise stay pending.
    accepted[0]->close();
    listener->close();
    sender->close();
    EXPECT_TRUE(vx::test::runUntilIdle(loop_));
}

// A low watermark keeps the stream unreadable until that much is in;
// discardUnread takes what is in at once, and a discard read takes the rest
// when the stream ends, then reports its end. Nothing is copied out.
TEST_F(SocketLoopsTest, DiscardsCountWhatArrivesUnderALowWatermark) {
    auto listener = make(true);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    PlainClient client;
    ASSERT_TRUE(client.connectTo("127.0.0.1", listener->getLocalPort()));
    ASSERT_TRUE(runUntil(loop_, [&] { return accepted.size() == 1; }));
    const ISocketPtr stream = accepted[0];
    const int fd = stream->getNativeHandle();
    // Asks the kernel how many bytes wait without taking them; -1 on failure can match none of the
    // expected amounts.
    const auto unread = [fd] {
        int n = 0;
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    // A timeout of 0 makes this a snapshot that does not block the thread the loop needs.
    const auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    // With 1000 bytes in, poll stays silent below 65536; 70000 more make 71000, which passes the
    // mark. The discard must return all 71000, not just the mark's worth.
    stream->setReceiveLowWatermark(65536);
    client.send(std::string(1000, 'a'));
    ASSERT_TRUE(runUntil(loop_, [&] { return unread() == 1000; }));
    EXPECT_FALSE(readable());
    // This send blocks on the same thread that would read, so the kernel's buffers have to take
    // the whole amount.
    client.send(std::string(70000, 'b'));
    ASSERT_TRUE(runUntil(loop_, [&] { return readable(); }));
    EXPECT_EQ(stream->discardUnread(), 71000u);
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(stream->discardUnread(), 0u);

    uint64_t counted = 0;
    error_code last;
    // Each completed read starts the next through `next`, which is captured by reference and so
    // must outlive the chain. An error ends the chain and is kept in `last`; only an end of stream
    // satisfies the wait.
    std::function<void()> next = [&] {
        stream->asyncDiscardSome(1 << 20, [&](const error_code& ec, size_t n) {
            if (ec) {
                last = ec;
                return;
            }
            counted += n;
            next();
        });
    };
    next();
    // 5000 bytes are below the watermark still in force, so it is the close that lets the read
    // finish.
    client.send(std::string(5000, 'c'));
    client.closeNow();
    ASSERT_TRUE(runUntil(loop_, [&] { return last == boost::asio::error::eof; }));
    EXPECT_EQ(counted, 5000u);
    stream->close();
    // On a closed socket the call returns 0 instead of throwing.
    EXPECT_EQ(stream->discardUnread(), 0u);
}

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(SocketLoopsTest, SendPacketSendsOnlyTheUdpPayloadToTheDestinationPort) {
    auto receiver = make(false);
    auto sender = make(false);
    receiver->open();
    sender->open();
    auto payload = std::make_shared<const Bytes>(bytesOf("payload only"));
    const Endpoint destination("127.0.0.1", receiver->getLocalPort(), IPV4, 3);

    char buffer[64];
    // The receive fills `from` and `buffer` later, so both must stay in place until its handler
    // has run.
    Endpoint from;
    std::string received;
    receiver->asyncReceiveFrom(from, buffer, sizeof buffer, [&](const error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        received.assign(buffer, n);
    });
    size_t sent = 0;
    EXPECT_TRUE(sender->sendPacket(payload, destination, [&](const error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        sent = n;
    }));
    payload.reset(); // the socket holds the bytes until the send completes
    // Send and receive complete in either order, so the wait needs both.
    ASSERT_TRUE(runUntil(loop_, [&] { return !received.empty() && sent != 0; }));
    EXPECT_EQ(received, "payload only");
    EXPECT_EQ(sent, received.size());
    // The sender was bound to a port by open(), and the datagram must leave from that port.
    EXPECT_EQ(from.getPort(), sender->getLocalPort());
}

TEST_F(SocketLoopsTest, SendPacketWithoutTransportLayerSendsNothing) {
    auto socket = make(false);
    socket->open();
    bool called = false;
    auto payload = std::make_shared<const Bytes>(bytesOf("echo"));
    // Neither a destination with port 0 nor a default Endpoint is sent to. The false result is the
    // caller's only notice: the handler is not called, so whoever waits for it must check the
    // result first.
    EXPECT_FALSE(socket->sendPacket(payload, Endpoint("127.0.0.1", 0, IPV4, 2),
                                    [&](const error_code&, size_t) { called = true; }));
    EXPECT_FALSE(socket->sendPacket(payload, Endpoint(), [&](const error_code&, size_t) { called = true; }));
    EXPECT_TRUE(vx::test::runUntilIdle(loop_));
    EXPECT_FALSE(called);
}

TEST_F(SocketLoopsTest, SendPacketWithTcpAndNoPayloadWritesNothing) {
    auto listener = make(true);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(collect(accepted));
    auto client = make(true);
    client->open();
    error_code connected = boost::asio::error::would_block;
    client->asyncConnect(Endpoint("127.0.0.1", listener->getLocalPort(), IPV4, 1),
                         [&](const error_code& ec) { connected = ec; });
    ASSERT_TRUE(runUntil(loop_, [&] { return !connected && !accepted.empty(); }));
    const Endpoint destination("127.0.0.1", listener->getLocalPort(), IPV4, 1);
    bool done = false;
    // An empty payload over TCP is accepted, unlike the refused destinations above: the result is
    // true, and the handler still reports success with 0 bytes, so a caller's chain of sends goes
    // on.
    EXPECT_TRUE(client->sendPacket(std::make_shared<const Bytes>(), destination, [&](const error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 0u);
        done = true;
    }));
    ASSERT_TRUE(runUntil(loop_, [&] { return done; }));
    // A TCP payload on a UDP socket is refused by the kind guard.
    auto udp = make(false);
    EXPECT_THROW(udp->sendPacket(std::make_shared<const Bytes>(), destination, [](const error_code&, size_t) {}),
                 std::runtime_error);
}

} // namespace
} // namespace vx::ravlet::asio
