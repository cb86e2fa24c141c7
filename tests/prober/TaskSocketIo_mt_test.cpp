// Task socket services on loopback: accept, exact and partial TCP reads with
// and without a read time-out, UDP reads with the sender normalised, and
// sending a crafted packet's payload (or refusing one that has neither TCP
// nor UDP). Peers are plain blocking sockets of the test thread.
#include "prober/ProbeTaskExecutor.h"

#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "prober/TaskEngineAccess.h"
#include "support/EngineTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

using vx::test::eventually;

// Records what the engine hands to a task's socket handlers. They run on the engine's threads
// while the test thread polls, so the vectors are written under the mutex and read through get().
class SocketTask : public test::TestTask {
public:
    SocketTask() : TestTask("SocketTask") {}

    void handleSocketTcpAccept(const boost::system::error_code& error, std::shared_ptr<asio::ISocket> socket) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Error and socket go in under one lock, so a test that sees the socket in accepted also
        // finds its error; 0 stands for success.
        acceptErrors.push_back(error.value());
        accepted.push_back(socket);
    }
    void handleSocketRead(const boost::system::error_code& error, std::shared_ptr<asio::SocketBuffer> buffer) override {
        std::lock_guard<std::mutex> lock(mutex);
        readErrors.push_back(error);
        // The bytes are copied out, since the tests give the same buffer to a later read.
        readData.emplace_back(reinterpret_cast<const char*>(buffer->readPtr()), buffer->size());
        peers.push_back(buffer->getEndpoint());
        // Marks the bytes as consumed, so that the next read into this buffer delivers its own
        // data alone: "early" after "late", not both.
        buffer->advance(buffer->size());
    }
    void handleSocketReadTimeout(std::shared_ptr<asio::SocketBuffer>) override { ++readTimeouts; }
    void handleSocketSend(const boost::system::error_code& error, const PacketPtr&) override {
        std::lock_guard<std::mutex> lock(mutex);
        sendErrors.push_back(error.value());
    }

    // Returns a copy made under the lock, which the caller can then index freely. Two calls are
    // two snapshots; they fit together for one read because its error, data and peer are added
    // under a single lock.
    template <class T> T get(const T& member) {
        std::lock_guard<std::mutex> lock(mutex);
        return member;
    }

    std::mutex mutex;
    std::vector<int> acceptErrors;
    std::vector<std::shared_ptr<asio::ISocket>> accepted;
    std::vector<boost::system::error_code> readErrors;
    std::vector<std::string> readData;
    std::vector<asio::Endpoint> peers;
    std::vector<int> sendErrors;
    std::atomic<int> readTimeouts{0};
};

// Gives each test a running engine and one started task that stays alive until TearDown, so that
// its strand and handlers serve the whole test.
class TaskSocketIo : public ::testing::Test {
protected:
    void SetUp() override {
        ProbeTaskExecutor::setStandaloneMode(true);
        executor_ = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 2, 1, false);
        executor_->start();
        task_ = std::make_shared<SocketTask>();
        // No callback is given, so the finished task is kept until the waitForProbeTask in
        // TearDown collects it.
        executor_->runProbeTask(task_, TaskDoneCallback());
        ASSERT_TRUE(eventually([this] { return task_->starts == 1; }));
    }
    void TearDown() override {
        // Ends the task on its own strand, in turn with its handlers; the wait below returns once
        // it has finished, and only then are the sockets closed.
        onStrand([this] { task_->finish(); });
        executor_->waitForProbeTask(task_);
        for (const auto& socket : sockets_) {
            socket->close();
        }
        task_->accepted.clear();
        for (const int fd : fds_) {
            ::close(fd);
        }
        executor_->stop();
    }

    // Runs `f` on the task's strand and waits for it.
    template <class F> void onStrand(F f) {
        // Set after f() has returned, so the test thread sees all that f did once the wait
        // succeeds. Do not call onStrand from the strand itself: the posted call could not begin
        // while the wait holds the strand.
        std::atomic<bool> ran{false};
        executor_->postToTaskStrand(task_, [&] {
            f();
            ran = true;
        });
        ASSERT_TRUE(eventually([&] { return ran.load(); }));
    }

    asio::ISocketPtr openSocket(const std::string& address, bool tcp, bool listener = false) {
        // Port 0 lets the system choose a free port, which tests read back with getLocalPort(), so
        // that runs side by side do not collide.
        auto socket = executor_->getConnectionFactory()->createSocket(boost::asio::ip::make_address(address), 0, tcp,
                                                                      boost::asio::ip::make_address(address).is_v4(),
                                                                      false, false, "");
        // A listener shares its port with the acceptor made on the first accept.
        socket->setReuseAddress(listener);
        socket->open();
        sockets_.push_back(socket);
        return socket;
    }

    // A connected TCP pair: the peer's descriptor and the accepted socket.
    std::pair<int, asio::ISocketPtr> acceptedPair() {
        const auto listener = openSocket("127.0.0.1", true, true);
        // Has to come before the connect: the listening acceptor is made by the first accept, and
        // without it the peer would be refused.
        onStrand([&] { executor_->startTcpAccept(task_, listener); });
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        fds_.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener->getLocalPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT and not ASSERT, as in the checks below: a fatal assertion returns without a
        // value, which does not compile in a function that returns a pair.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << std::strerror(errno);
        // Waits for exactly one accepted socket and then takes the first, so this helper can be
        // used once in a test.
        EXPECT_TRUE(eventually([&] { return task_->get(task_->accepted).size() == 1; }));
        EXPECT_EQ(task_->get(task_->acceptErrors), std::vector<int>{0});
        const auto accepted = task_->get(task_->accepted).at(0);
        sockets_.push_back(accepted);
        return {fd, accepted};
    }

    std::shared_ptr<ProbeTaskExecutor> executor_;
    std::shared_ptr<SocketTask> task_;
    std::vector<asio::ISocketPtr> sockets_;
    std::vector<int> fds_;
};

TEST_F(TaskSocketIo, ExactReadWaitsForAllBytesAndEndOfStreamDeliversNone) {
    auto [fd, socket] = acceptedPair();
    auto buffer = executor_->createSocketBuffer(socket, asio::Endpoint(), 131072);
    // The last argument is the exact number of bytes to wait for, and not_a_date_time means no
    // time-out. The 30 bytes come in two writes of 10 and 20, and the handler must be called once,
    // with all of them.
    onStrand([&] { executor_->startSocketTcpRead(task_, boost::posix_time::not_a_date_time, socket, buffer, 30); });
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ASSERT_EQ(::write(fd, "abcdefghijklmnopqrst", 20), 20);
    ASSERT_TRUE(eventually([&] { return task_->get(task_->readData).size() == 1; }));
    EXPECT_EQ(task_->get(task_->readData)[0], "0123456789abcdefghijklmnopqrst");
    EXPECT_FALSE(task_->get(task_->readErrors)[0]);
    // The buffer was created with an empty endpoint; by the time the handler sees it, it holds the
    // peer's address.
    EXPECT_EQ(task_->get(task_->peers)[0].getAddress(), "127.0.0.1");

    // Five bytes, then the peer closes: end of stream, and no bytes counted.
    onStrand([&] { executor_->startSocketTcpRead(task_, boost::posix_time::not_a_date_time, socket, buffer, 30); });
    ASSERT_EQ(::write(fd, "vwxyz", 5), 5);
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(eventually([&] { return task_->get(task_->readData).size() == 2; }));
    EXPECT_EQ(task_->get(task_->readErrors)[1], boost::asio::error::eof);
    // The five bytes did arrive, but they fall short of 30, so the handler gets an empty buffer
    // with the error and not a partial result.
    EXPECT_EQ(task_->get(task_->readData)[1], "");
    EXPECT_EQ(task_->readTimeouts, 0);
}

// Discards count what comes, read after read on the task's strand, and end
// with the end of the stream.
TEST_F(TaskSocketIo, DiscardsCountEveryByteOnTheStrandUntilEndOfStream) {
    auto [fd, socket] = acceptedPair();
    std::atomic<uint64_t> counted{0};
    std::atomic<int> reads{0};
    std::atomic<bool> offStrand{false};
    std::mutex mutex;
    boost::system::error_code ended;
    // Each callback starts the next discard through this same function, so one read is pending at
    // a time. The lambda refers to next itself and to the locals above, which have to live until
    // an error ends the chain.
    std::function<void()> next = [&] {
        executor_->startSocketDiscard(task_, socket, 65536, [&](const boost::system::error_code& error, size_t n) {
            // Once true it stays true, so a single callback off the strand fails the test at the
            // end.
            offStrand = offStrand || !TaskEngineAccess::strand(*task_)->runningInThisThread();
            if (error) {
                std::lock_guard<std::mutex> lock(mutex);
                ended = error;
                return;
            }
            counted += n;
            ++reads;
            next();
        });
    };
    onStrand(next);
    const std::vector<char> chunk(100000, 'd');
    uint64_t written = 0;
    // Up to 50 times 100000 bytes. A write may take fewer than asked, so the total adds up what
    // each one really took.
    for (int i = 0; i < 50; ++i) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        written += static_cast<uint64_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The error code is a plain object set on an engine thread, hence the lock on both sides.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ended == boost::asio::error::eof;
    }));
    EXPECT_EQ(counted.load(), written);
    // A discard takes at most 65536 bytes, which sets the least number of reads: for 5000000 bytes
    // written, 5000000 / 65536 gives 76. Smaller reads only raise the count.
    EXPECT_GE(reads.load(), static_cast<int>(written / 65536));
    EXPECT_FALSE(offStrand.load());
}

TEST_F(TaskSocketIo, ReadTimeOutFiresWhileTheReadStaysPending) {
    auto [fd, socket] = acceptedPair();
    auto buffer = executor_->createSocketBuffer(socket, asio::Endpoint(), 1024);
    // With 0 as the last argument any data completes the read, however little: the four bytes of
    // "late" are enough.
    onStrand([&] { executor_->startSocketRead(task_, milliseconds(20), socket, buffer, 0); });
    ASSERT_TRUE(eventually([&] { return task_->readTimeouts == 1; }));
    // The time-out is reported through its own handler and does not complete the read, so no data
    // or error has been recorded.
    EXPECT_TRUE(task_->get(task_->readData).empty());
    // The read is still there: data now reaches it.
    ASSERT_EQ(::write(fd, "late", 4), 4);
    ASSERT_TRUE(eventually([&] { return task_->get(task_->readData).size() == 1; }));
    EXPECT_EQ(task_->get(task_->readData)[0], "late");

    // A read whose data comes first cancels its time-out.
    onStrand([&] { executor_->startSocketRead(task_, seconds(20), socket, buffer, 0); });
    ASSERT_EQ(::write(fd, "early", 5), 5);
    ASSERT_TRUE(eventually([&] { return task_->get(task_->readData).size() == 2; }));
    EXPECT_EQ(task_->get(task_->readData)[1], "early");
    // Still the one time-out of the first read.
    EXPECT_EQ(task_->readTimeouts, 1);
}

TEST_F(TaskSocketIo, UdpReadOnAnIpv6SocketSeesAnIpv4PeerAsIpv4) {
    // An IPv6 socket bound to the wildcard address also receives IPv4 datagrams, whose sender the
    // system reports in mapped form, ::ffff:127.0.0.1. The handler must see the plain IPv4 address
    // instead.
    const auto receiver = openSocket("::", false);
    auto buffer = executor_->createSocketBuffer(receiver, asio::Endpoint(), 2048);
    onStrand([&] { executor_->startSocketRead(task_, boost::posix_time::not_a_date_time, receiver, buffer, 0); });
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    fds_.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver->getLocalPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 8);
    ASSERT_TRUE(eventually([&] { return task_->get(task_->readData).size() == 1; }));
    EXPECT_EQ(task_->get(task_->readData)[0], "datagram");
    const asio::Endpoint peer = task_->get(task_->peers)[0];
    EXPECT_EQ(peer.getAddress(), "127.0.0.1");
    EXPECT_EQ(peer.getIpVersion(), 1);
    // The sender never binds, so the system picks its port at sendto, and all that can be checked
    // is that there is one.
    EXPECT_NE(peer.getPort(), 0);
}

TEST_F(TaskSocketIo, SendsAPayloadAndRefusesAPacketWithoutTcpOrUdp) {
    auto [fd, socket] = acceptedPair();
    net::Connection udp(1, 2, 3);
    udp.layer3_.sourceAddress = boost::asio::ip::make_address("127.0.0.1");
    udp.layer3_.destinationAddress = boost::asio::ip::make_address("127.0.0.1");
    // Despite its name the connection is made TCP here. Its ports 1000 and 2000 are not those of
    // the connected pair: only the payload goes out, through the socket's own connection.
    udp.setTcp(1000, 2000, false);
    const std::string text = "payload bytes";
    const PacketPtr tcpPacket = udp.buildPacket(text.size(), reinterpret_cast<const u_char*>(text.data()));
    // Turns the same connection into ICMP for the second packet, so the TCP packet has to be built
    // before this line.
    udp.setIcmp();
    const PacketPtr icmpPacket = udp.buildPacket(0, nullptr);

    onStrand([&] { executor_->sendSocketPacket(task_, socket, tcpPacket); });
    ASSERT_TRUE(eventually([&] { return task_->get(task_->sendErrors).size() == 1; }));
    EXPECT_EQ(task_->get(task_->sendErrors)[0], 0);
    // Zero-filled and longer than the 13 bytes of the text, so that what is received ends in a
    // null and can be read as a string.
    char received[64] = {};
    ASSERT_EQ(::recv(fd, received, sizeof(received), 0), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(std::string(received), text);

    onStrand([&] { executor_->sendSocketPacket(task_, socket, icmpPacket); });
    ASSERT_TRUE(eventually([&] { return task_->get(task_->sendErrors).size() == 2; }));
    // The refusal comes through the same handler as a normal result, as EIO, and sendSocketPacket
    // does not throw.
    EXPECT_EQ(task_->get(task_->sendErrors)[1], EIO);
}

} // namespace
} // namespace vx::ravlet::prober
