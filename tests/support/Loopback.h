#pragma once
// Kernel socket addresses on loopback for tests that talk to the code under
// test from plain sockets.
//
//   test::HeldPort held(SOCK_STREAM); // held.port: a server binds it beside the holder
//
//   INSTANTIATE_TEST_SUITE_P(Families, MyTest, ::testing::ValuesIn(test::LOOPBACK_FAMILIES));
//
//   test::LoopbackAddress address(ipv4);
//   ::bind(fd, address.get(), address.length);
//   address.readBoundName(fd); // address.port() is the kernel's choice
//
//   test::LoopbackReceiver receiver(family); // datagrams sent to receiver.port()
//   receiver.drain();                        // what arrived, in order

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

namespace vx {
namespace test {

/// One address family on loopback, for tests run once per family.
struct LoopbackFamily {
    const char* name;
    bool ipv4;
    const char* loopback;
};
inline const LoopbackFamily LOOPBACK_FAMILIES[] = {{"ipv4", true, "127.0.0.1"}, {"ipv6", false, "::1"}};
inline void PrintTo(const LoopbackFamily& family, std::ostream* out) { *out << family.name; }

/// An IPv4 port of `type` (SOCK_STREAM or SOCK_DGRAM) on every address, held
/// while this lives by a socket bound with address reuse that never listens.
/// A server under test that binds it with address reuse (ours do) shares it
/// and takes its connections or datagrams; no other socket of the machine
/// can take it meanwhile, as one could a port bound once and let go. A TCP
/// connect finds no listener on it until such a server listens. `port` is 0
/// where none could be held.
class HeldPort {
public:
    explicit HeldPort(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof(address);
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    uint16_t port = 0;

private:
    int fd_;
};

/// A listener of the kernel's on 127.0.0.1 that never accepts: connects to it
/// are established and stay unread. `port` is 0 where none could be made.
struct UnacceptingTcpListener {
    UnacceptingTcpListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 1024) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~UnacceptingTcpListener() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    UnacceptingTcpListener(const UnacceptingTcpListener&) = delete;
    UnacceptingTcpListener& operator=(const UnacceptingTcpListener&) = delete;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
};

/// 127.0.0.1 or ::1, port 0 until the name of a bound socket is read in.
class LoopbackAddress {
public:
    explicit LoopbackAddress(bool ipv4) {
        if (ipv4) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage_);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage_);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
    }

    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage_); }

    /// Takes the address `fd` is bound to; false when the kernel would not say.
    bool readBoundName(int fd) { return ::getsockname(fd, get(), &length) == 0; }

    uint16_t port() const {
        return ntohs(storage_.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port
                                                   : reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    }

    socklen_t length = 0;

private:
    sockaddr_storage storage_{};
};

/// A plain kernel UDP socket bound on loopback that collects what arrives.
class LoopbackReceiver {
public:
    explicit LoopbackReceiver(const LoopbackFamily& family) {
        fd_ = ::socket(family.ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
        LoopbackAddress address(family.ipv4);
        if (fd_ < 0 || ::bind(fd_, address.get(), address.length) != 0 || !address.readBoundName(fd_)) {
            ADD_FAILURE() << "receiver socket: " << std::strerror(errno);
            return;
        }
        port_ = address.port();
    }
    ~LoopbackReceiver() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    uint16_t port() const { return port_; }

    /// The first byte and the size of every datagram waiting, in arrival order.
    std::vector<std::pair<uint8_t, std::size_t>> drain() {
        std::vector<std::pair<uint8_t, std::size_t>> got;
        uint8_t data[2048];
        for (;;) {
            const ssize_t n = ::recv(fd_, data, sizeof data, MSG_DONTWAIT);
            if (n <= 0) {
                return got;
            }
            got.emplace_back(data[0], static_cast<std::size_t>(n));
        }
    }

    /// The sizes of the datagrams waiting, in arrival order.
    std::vector<std::size_t> drainSizes() {
        std::vector<std::size_t> sizes;
        for (const auto& datagram : drain()) {
            sizes.push_back(datagram.second);
        }
        return sizes;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace test
} // namespace vx
