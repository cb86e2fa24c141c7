// A batch sender whose socket a host thread closes while a task's thread
// sends: once the socket is closed its descriptor's number may belong to a
// socket of someone else's at once, and nothing of the sender's may reach
// that one, neither a datagram nor the disconnect of its end.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"

#include "support/Eventually.h"
#include "support/Spin.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::asio {
namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

bool isConnected(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// A plain UDP socket on 127.0.0.1 that counts, on a thread of its own, the
// datagrams that arrive and those among them that come from any port but
// the expected one.
class StrayCounter {
public:
    explicit StrayCounter(uint16_t expected) : expected_(expected) {
        const sockaddr_in address = loopback(0);
        timeval wait{0, 20000};
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            ADD_FAILURE() << "receiver socket: " << std::strerror(errno);
            return;
        }
        port = boundPort(fd_);
        reader_ = std::thread([this] {
            while (!stop_.load()) {
                receive(0);
            }
            while (receive(MSG_DONTWAIT)) {
            }
        });
    }
    ~StrayCounter() {
        stop();
        ::close(fd_);
    }
    StrayCounter(const StrayCounter&) = delete;
    StrayCounter& operator=(const StrayCounter&) = delete;

    /// Takes what is still waiting; strays() is final from here on.
    void stop() {
        stop_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    int strays() const { return strays_.load(); }
    int received() const { return received_.load(); }

    uint16_t port = 0;

private:
    bool receive(int flags) {
        uint8_t data[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::recvfrom(fd_, data, sizeof data, flags, reinterpret_cast<sockaddr*>(&from), &length) < 0) {
            return false;
        }
        if (ntohs(from.sin_port) != expected_) {
            ++strays_;
        }
        ++received_;
        return true;
    }

    const uint16_t expected_;
    const int fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::atomic<bool> stop_{false};
    std::atomic<int> strays_{0};
    std::atomic<int> received_{0};
    std::thread reader_;
};

enum class Send { WAITING, TRYING };

const struct SendRow {
    const char* name;
    bool connected;
    Send send;
} SEND_ROWS[] = {
    {"connected, sendBatch", true, Send::WAITING},
    {"unconnected, sendBatch", false, Send::WAITING},
    {"connected, trySendBatch", true, Send::TRYING},
    {"unconnected, trySendBatch", false, Send::TRYING},
};

// The host closes the socket while the sender's thread sends, and at once
// opens a socket of its own, connected to the same receiver, which takes the
// number the closed one had: none of the sender's sends goes out through it,
// and the sender's end leaves it connected.
TEST(DatagramSenderThreads, AHostsCloseEndsTheSendsAndLeavesTheNumberAlone) {
    constexpr int ROUNDS = 25;
    constexpr std::size_t BATCH = 4;
    constexpr std::size_t SIZE = 16;
    for (const auto& row : SEND_ROWS) {
        SCOPED_TRACE(row.name);
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(round);
            AsioFactory factory;
            const IIoServicePtr loop = factory.createIoService();
            const ISocketPtr socket = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, false,
                                                           true, false, false, std::string());
            socket->open();
            StrayCounter receiver(socket->getLocalPort());
            ASSERT_NE(receiver.port, 0);
            auto sender = factory.createDatagramSender(socket, Endpoint("127.0.0.1", receiver.port, IPV4, 3), BATCH,
                                                       row.connected);
            ASSERT_TRUE(sender->isDirect());

            std::atomic<bool> stop{false};
            std::atomic<int> attempts{0};
            std::thread sending([&] {
                std::vector<uint8_t> bytes(BATCH * SIZE, 0x5a);
                uint8_t* buffers[BATCH];
                std::size_t sizes[BATCH];
                for (std::size_t i = 0; i < BATCH; ++i) {
                    buffers[i] = bytes.data() + i * SIZE;
                    sizes[i] = SIZE;
                }
                // On past a failed send too: whatever it tries after the
                // close must not go out through the host's socket. Each batch
                // waits for the receiver to take the one before, so that its
                // queue never overflows and a stray always arrives.
                int sent = 0;
                for (; !stop.load(); ++attempts) {
                    if (row.send == Send::WAITING) {
                        try {
                            sent += static_cast<int>(sender->sendBatch(buffers, SIZE, BATCH));
                        } catch (const boost::system::system_error&) {
                        }
                    } else {
                        int error = 0;
                        sent += static_cast<int>(sender->trySendBatch(buffers, sizes, BATCH, error));
                    }
                    while (!stop.load() && receiver.received() < sent) {
                        std::this_thread::yield();
                    }
                }
            });
            vx::test::spin(std::chrono::microseconds((round * 37) % 300));
            socket->close();
            // The lowest free number: the one just closed.
            const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in from = loopback(0);
            const sockaddr_in to = loopback(receiver.port);
            EXPECT_EQ(::bind(own, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
            EXPECT_EQ(::connect(own, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
            // A few sends that would go out through the host's socket.
            const int before = attempts.load();
            EXPECT_TRUE(vx::test::eventually([&] { return attempts.load() >= before + 3; }, std::chrono::seconds(60)));
            stop = true;
            sending.join();
            sender.reset();
            receiver.stop();
            EXPECT_EQ(receiver.strays(), 0) << "datagrams sent through the host's socket";
            EXPECT_TRUE(isConnected(own)) << "the host's socket was disconnected";
            ::close(own);
        }
    }
}

} // namespace
} // namespace vx::ravlet::asio
