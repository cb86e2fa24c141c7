/*
 * Checks what a batch sender made by the factory does over a real UDP socket, in each loopback
 * family, and over a socket that has no descriptor. In the first case a sender built on an opened
 * socket goes through both batch calls, and a loopback receiver shows the order and size of what
 * arrived. In the second a recording stub shows that each accepted datagram becomes one sendTo
 * call. Neither test runs the event loop, as the sends complete inside the calls.
 */
#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "support/Loopback.h"
#include "support/StubSocket.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vx::ravlet::asio {
namespace {

using vx::test::LoopbackAddress;

using Family = vx::test::LoopbackFamily;
using Receiver = vx::test::LoopbackReceiver;

// getpeername fails on a socket that has no peer, so its success alone tells the two states apart.
// sockaddr_storage has room for an IPv6 peer as well as an IPv4 one.
bool isConnected(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

class DatagramSenderTest : public ::testing::TestWithParam<Family> {
protected:
    ISocketPtr openSocket() {
        auto socket = factory_.createSocket(loop_, boost::asio::ip::make_address(GetParam().loopback), 0, false,
                                            GetParam().ipv4, false, false, std::string());
        socket->open();
        return socket;
    }
    Endpoint to(uint16_t port) const { return Endpoint(GetParam().loopback, port, GetParam().ipv4 ? IPV4 : IPV6, 3); }

    AsioFactory factory_;
    // Must stay below factory_: members are initialised in order of declaration, and this one
    // calls the factory.
    IIoServicePtr loop_ = factory_.createIoService();
};

TEST_P(DatagramSenderTest, BatchesArriveInOrderConnectedOrNot) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "unconnected");
        Receiver receiver(GetParam());
        const auto socket = openSocket();
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<uint8_t*> pointers;
        for (uint8_t i = 0; i < 8; ++i) {
            // Buffer i holds 100 + i bytes of value i, so both content and length identify a
            // datagram.
            buffers.emplace_back(100 + i, i);
        }
        for (auto& buffer : buffers) {
            pointers.push_back(buffer.data());
        }
        {
            // Lives only to the end of this block, so that the isConnected check after it sees the
            // socket once the sender is gone.
            const auto sender = factory_.createDatagramSender(socket, to(receiver.port()), 4, connected);
            ASSERT_TRUE(sender->isDirect());
            EXPECT_EQ(sender->batchLimit(), 4u);
            EXPECT_EQ(isConnected(socket->getNativeHandle()), connected);
            // sendBatch: equal sizes, at most batchLimit() per call.
            std::size_t sent = 0;
            while (sent < 4) {
                // A call may take fewer than it was offered, so the loop goes on from the first
                // one not sent.
                sent += sender->sendBatch(pointers.data() + sent, 64, 4 - sent);
            }
            // trySendBatch: a size per datagram.
            const std::vector<std::size_t> sizes = {100 + 4, 100 + 5, 100 + 6, 100 + 7};
            // Starts at a value the assertion in the loop refuses, so the call has to set it on
            // success too.
            int error = -1;
            std::size_t tried = 0;
            while (tried < 4) {
                // EAGAIN means only that there is no room now: the loop offers the rest again,
                // while another error ends the test.
                tried += sender->trySendBatch(pointers.data() + 4 + tried, sizes.data() + tried, 4 - tried, error);
                ASSERT_TRUE(error == 0 || error == EAGAIN) << std::strerror(error);
            }
        }
        // The sender leaves the socket as it found it.
        EXPECT_FALSE(isConnected(socket->getNativeHandle()));
        const auto got = receiver.drain();
        ASSERT_EQ(got.size(), 8u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, i);
            // Numbers 0 to 3 went out through sendBatch, cut to 64 bytes; 4 to 7 are whole
            // buffers, so number 5 has 105 bytes.
            EXPECT_EQ(got[i].second, i < 4 ? 64u : 100 + i);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DatagramSenderTest, ::testing::ValuesIn(vx::test::LOOPBACK_FAMILIES));

// A socket with no kernel socket underneath (a test's stand-in, say): one
// datagram per call, through its sendTo; no direct sends.
class RecordingSocket : public vx::test::StubSocket {
public:
    void sendTo(const Endpoint& destination, const void* data, std::size_t size) override {
        destinations.push_back(destination);
        sizes.push_back(size);
        firstBytes.push_back(*static_cast<const uint8_t*>(data));
    }
    std::vector<Endpoint> destinations;
    std::vector<std::size_t> sizes;
    std::vector<uint8_t> firstBytes;
};

TEST(DatagramSenderWithoutDescriptor, SendsOneAtATimeThroughTheSocket) {
    AsioFactory factory;
    const auto socket = std::make_shared<RecordingSocket>();
    const Endpoint destination("198.18.2.2", 5000, IPV4, 3);
    // Asks for batches of 32 on a connected socket, but without a descriptor the limit is 1.
    const auto sender = factory.createDatagramSender(socket, destination, 32, true);
    EXPECT_FALSE(sender->isDirect());
    EXPECT_EQ(sender->batchLimit(), 1u);
    std::vector<uint8_t> a(10, 1);
    std::vector<uint8_t> b(10, 2);
    uint8_t* buffers[] = {a.data(), b.data()};
    // Two offered, one taken: the caller must advance by the returned count, as the next call
    // does.
    EXPECT_EQ(sender->sendBatch(buffers, 10, 2), 1u);
    EXPECT_EQ(sender->sendBatch(buffers + 1, 10, 1), 1u);
    EXPECT_EQ(socket->firstBytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(socket->sizes, (std::vector<std::size_t>{10, 10}));
    ASSERT_EQ(socket->destinations.size(), 2u);
    EXPECT_EQ(socket->destinations[0].getAddress(), "198.18.2.2");
    EXPECT_EQ(socket->destinations[0].getPort(), 5000);
    const std::size_t sizes[] = {10};
    int error = 0;
    // The call that reports errors by code does not fall back to sendTo: it takes nothing, and the
    // stub still counts two sends.
    EXPECT_EQ(sender->trySendBatch(buffers, sizes, 1, error), 0u);
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(socket->sizes.size(), 2u);
}

} // namespace
} // namespace vx::ravlet::asio
