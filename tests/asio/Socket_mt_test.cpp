// Sockets that a host thread closes or lets go of while other threads use
// them: TCP reads of an exact size and writes of a whole buffer that go on
// in steps, each started on a loop thread when the one before has completed;
// option sets; opens on loop threads. No step, option or open may meet the
// close's freeing of asio's record of the socket or of its descriptor's
// number, nor a socket already gone.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/IoService.h"

#include "support/AsioLoop.h"
#include "support/Eventually.h"
#include "support/Spin.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::asio {
namespace {

// A kernel listener on 127.0.0.1 whose accepted ends the test drives.
class Peers {
public:
    /// `receiveBuffer`: the accepted ends' receive buffer, as small as the kernel allows when 0 is not given.
    explicit Peers(int receiveBuffer) {
        if (receiveBuffer > 0) {
            (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 1024) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~Peers() {
        for (const int fd : accepted) {
            ::close(fd);
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    /// Takes the next connection, non-blocking from here on; false when none came.
    bool acceptOne() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        accepted.push_back(fd);
        return true;
    }

    uint16_t port = 0;
    std::vector<int> accepted;

private:
    const int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

enum class Operation { READ_EXACTLY, WRITE_ALL };
enum class End { CLOSE, LET_GO };

struct StepRow {
    const char* name;
    Operation operation;
    End end;
};
const StepRow STEP_ROWS[] = {
    {"ReadExactlyClosed", Operation::READ_EXACTLY, End::CLOSE},
    {"ReadExactlyLetGo", Operation::READ_EXACTLY, End::LET_GO},
    {"WriteAllClosed", Operation::WRITE_ALL, End::CLOSE},
    {"WriteAllLetGo", Operation::WRITE_ALL, End::LET_GO},
};

class SocketSteps : public ::testing::TestWithParam<StepRow> {};

// Connections whose peers keep the operations stepping: a reader's peer sends
// a byte at a time, a writer's peer takes a little at a time. The host closes
// (or lets go of) every socket meanwhile; every operation then ends, with an
// error, and none of its steps overlaps the close.
TEST_P(SocketSteps, AHostEndsSocketsWhoseOperationsGoOnInSteps) {
    constexpr int ROUNDS = 10;
    constexpr int CONNECTIONS = 50;
    constexpr int LOOP_THREADS = 2;
    // Far more than the peers bring or take in a round (and the kernel's
    // buffers hold): the operations never complete by themselves.
    constexpr std::size_t SIZE = 1 << 20;
    constexpr int SMALL_BUFFER = 4096;
    const StepRow& row = GetParam();
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        const bool writing = row.operation == Operation::WRITE_ALL;
        Peers peers(writing ? SMALL_BUFFER : 0);
        ASSERT_NE(peers.port, 0);
        std::vector<ISocketPtr> sockets;
        std::atomic<int> connected{0};
        for (int i = 0; i < CONNECTIONS; ++i) {
            auto socket = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, true, true, false,
                                               false, std::string());
            socket->open();
            if (writing) {
                socket->setSendBufferSize(SMALL_BUFFER);
            }
            socket->asyncConnect(Endpoint("127.0.0.1", peers.port, IPV4, 1),
                                 [&connected](const boost::system::error_code& ec) {
                                     if (!ec) {
                                         ++connected;
                                     }
                                 });
            sockets.push_back(socket);
        }
        ASSERT_TRUE(vx::test::runUntil(loop, [&] { return connected.load() == CONNECTIONS; }));
        while (static_cast<int>(peers.accepted.size()) < CONNECTIONS) {
            ASSERT_TRUE(peers.acceptOne());
        }
        // The bytes every operation reads into or writes from, never
        // freed before the operations end; pages nobody touches cost nothing.
        std::vector<std::unique_ptr<uint8_t[]>> buffers;
        for (int i = 0; i < CONNECTIONS; ++i) {
            buffers.emplace_back(new uint8_t[SIZE]);
        }
        std::atomic<int> ended{0};
        for (int i = 0; i < CONNECTIONS; ++i) {
            auto handler = [&ended](const boost::system::error_code& ec, std::size_t) {
                if (ec) {
                    ++ended;
                }
            };
            if (writing) {
                sockets[i]->asyncSendToTcp(buffers[i].get(), SIZE, handler);
            } else {
                sockets[i]->asyncRead(buffers[i].get(), SIZE, handler);
            }
        }
        std::atomic<bool> stop{false};
        std::thread peerThread([&] {
            uint8_t bytes[512] = {};
            while (!stop.load()) {
                for (const int fd : peers.accepted) {
                    if (writing) {
                        (void)::recv(fd, bytes, sizeof bytes, 0);
                    } else {
                        (void)::send(fd, bytes, 1, MSG_NOSIGNAL);
                    }
                }
            }
        });
        // The connects ran the loop out of work, which stopped it.
        dynamic_cast<IoService&>(*loop).getIoService().restart();
        std::vector<std::thread> runners;
        for (int i = 0; i < LOOP_THREADS; ++i) {
            runners.emplace_back([loop] { loop->run(); });
        }
        vx::test::spin(std::chrono::microseconds((round * 37) % 500));
        if (row.end == End::CLOSE) {
            for (const auto& socket : sockets) {
                socket->close();
            }
        } else {
            sockets.clear();
        }
        const bool allEnded =
            vx::test::eventually([&] { return ended.load() == CONNECTIONS; }, std::chrono::seconds(60));
        stop = true;
        peerThread.join();
        loop->stop();
        for (auto& runner : runners) {
            runner.join();
        }
        ASSERT_TRUE(allEnded) << ended.load() << " of " << CONNECTIONS << " operations ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SocketSteps, ::testing::ValuesIn(STEP_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// An option a task sets, and where the kernel shows it on a socket.
struct OptionRow {
    const char* name;
    void (*set)(ISocket& socket);
    int level;
    int option;
};
void PrintTo(const OptionRow& row, std::ostream* out) { *out << row.name; }
const OptionRow OPTION_ROWS[] = {
    {"Dscp", [](ISocket& socket) { socket.setDscp(46); }, IPPROTO_IP, IP_TOS},
    {"ReuseAddress", [](ISocket& socket) { socket.setReuseAddress(true); }, SOL_SOCKET, SO_REUSEADDR},
};

class SocketOptionThreads : public ::testing::TestWithParam<OptionRow> {};

// A task's thread sets an option while the host closes the socket and at once
// opens one of its own, which takes the closed one's descriptor number: the
// option lands on the task's socket or nowhere, never on the host's.
TEST_P(SocketOptionThreads, AnOptionSetWhileAHostClosesNeverReachesTheNextSocketOfItsNumber) {
    constexpr int ROUNDS = 300;
    const OptionRow& row = GetParam();
    AsioFactory factory;
    const IIoServicePtr loop = factory.createIoService();
    int reached = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto socket = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, false, true, false,
                                           false, std::string());
        socket->open();
        std::atomic<bool> stop{false};
        std::atomic<int> attempts{0};
        std::thread setter([&] {
            for (; !stop.load(); ++attempts) {
                try {
                    row.set(*socket);
                } catch (const std::runtime_error&) {
                    // Closed: the option goes nowhere.
                }
            }
        });
        vx::test::spin(std::chrono::microseconds(round % 50));
        socket->close();
        const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int before = attempts.load();
        const bool tried =
            vx::test::eventually([&] { return attempts.load() >= before + 3; }, std::chrono::seconds(60));
        stop = true;
        setter.join();
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(own, row.level, row.option, &value, &length), 0);
        reached += value != 0 ? 1 : 0;
        ::close(own);
        ASSERT_TRUE(tried);
    }
    EXPECT_EQ(reached, 0) << "rounds whose option reached the host's socket";
}

INSTANTIATE_TEST_SUITE_P(Options, SocketOptionThreads, ::testing::ValuesIn(OPTION_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// Loop threads open sockets, as the engine reopens a connection's socket on
// a loop thread, while the host closes them and at once opens sockets of its
// own, which take the closed ones' descriptor numbers: an open, its options,
// its bind and its reading of the local port never overlap a close, so that a
// bind never lands on the host's socket.
TEST(SocketThreads, LoopThreadsOpenSocketsWhileAHostClosesThem) {
    constexpr int ROUNDS = 20;
    constexpr int SOCKETS = 50;
    constexpr int LOOP_THREADS = 2;
    int bound = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        std::vector<ISocketPtr> sockets;
        std::atomic<int> opened{0};
        for (int i = 0; i < SOCKETS; ++i) {
            const bool tcp = i % 2 == 0;
            auto socket = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, tcp, true, false,
                                               false, std::string());
            // An option set by the open itself, between asio's open and the bind.
            socket->setReuseAddress(true);
            loop->post([socket, &opened] {
                try {
                    socket->open();
                } catch (const boost::system::system_error&) {
                    // Closed under the open: the open fails.
                }
                ++opened;
            });
            sockets.push_back(socket);
        }
        std::vector<std::thread> runners;
        for (int i = 0; i < LOOP_THREADS; ++i) {
            runners.emplace_back([loop] { loop->run(); });
        }
        vx::test::spin(std::chrono::microseconds((round * 37) % 300));
        std::vector<int> own;
        for (int i = 0; i < SOCKETS; ++i) {
            sockets[i]->close();
            own.push_back(::socket(AF_INET, (i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
        }
        // The loop runs out of work once every open has returned.
        for (auto& runner : runners) {
            runner.join();
        }
        EXPECT_EQ(opened.load(), SOCKETS);
        for (const int fd : own) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
            bound += address.sin_port != 0 ? 1 : 0;
            ::close(fd);
        }
        for (const auto& socket : sockets) {
            socket->close();
        }
    }
    EXPECT_EQ(bound, 0) << "host sockets that an open of ours bound";
}

} // namespace
} // namespace vx::ravlet::asio
