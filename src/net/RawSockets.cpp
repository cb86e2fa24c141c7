/*
 * Sends complete IP packets through up to two raw sockets, one per address family. open() chooses
 * the family from the destination, while send() chooses the socket from the IP version of the
 * packet, so the two have to agree. A descriptor of -1 marks a closed socket, and closeSocket()
 * restores that mark. Errors are kept in lastError_, which closing also overwrites, so code that
 * closes after a failure saves the first error and puts it back. Nothing here takes a lock, so
 * callers on several threads must order their calls.
 */
#include "net/RawSockets.h"

#include "net/RouteFactory.h"
#include "utils/SocketDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {

namespace {

/// Fills `storage` with the socket address of `address` (port 0, the IPv6
/// scope kept) and returns its length.
socklen_t toSockaddr(const boost::asio::ip::address& address, sockaddr_storage& storage) {
    // Zeroing also leaves the port and the IPv6 flow information at 0, so only family, address and
    // scope are set below.
    std::memset(&storage, 0, sizeof(storage));
    if (address.is_v6()) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
        a->sin6_scope_id = static_cast<uint32_t>(address.to_v6().scope_id());
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    // to_uint() is in host order, hence the conversion; the IPv6 bytes above are already in
    // network order and are copied as they are.
    a->sin_addr.s_addr = htonl(address.to_v4().to_uint());
    return sizeof(sockaddr_in);
}

} // namespace

RawSockets::~RawSockets() { close(); }

// Returns the descriptor, or -1 with lastError_ set. An unusable source address throws instead.
// The one socket option is passed in so that both families can share this code.
int RawSockets::openSocket(int family, int level, int option, int value, const Binding& binding) {
    // IPPROTO_RAW means the caller supplies the IP header, which is why send() passes the packet
    // from its IP layer on.
    const int fd = ::socket(family, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        lastError_ = errno;
        return -1;
    }
    // Best effort: a socket without these still sends.
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::setsockopt(fd, level, option, &value, sizeof(value));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    // closeSocket() resets its argument to -1, so it needs a variable that can be changed.
    int descriptor = fd;
    if (binding.source) {
        const boost::asio::ip::address& source = *binding.source;
        sockaddr_storage address;
        const socklen_t length = toSockaddr(source, address);
        // A source of the other family cannot be bound; the kernel's raw
        // IPv4 bind would read it as the any-address and accept it.
        const bool sameFamily = (family == AF_INET6) == source.is_v6();
        if (!sameFamily || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            lastError_ = sameFamily ? errno : EAFNOSUPPORT;
            // closeSocket() replaces lastError_ with the socket's pending error, often 0, so the
            // cause of the failed bind is saved first.
            const int error = lastError_;
            closeSocket(descriptor);
            lastError_ = error;
            throw InterfaceResolutionException("Cannot use the selected source IP (" + source.to_string() + ")");
        }
    }
    if (!binding.device.empty()) {
        if (const int error = utils::bindSocketToDevice(fd, binding.device)) {
            // Closing comes before the assignment for the same reason: the other order would lose
            // the device error.
            closeSocket(descriptor);
            lastError_ = error;
            return -1;
        }
    }
    return descriptor;
}

bool RawSockets::open(const boost::asio::ip::address& destination, const Binding& binding) {
    // Reopening replaces the sockets instead of leaking them.
    closeSocket(socket4_);
    closeSocket(socket6_);

    // A concrete destination opens just its own family. Probe mode tells the kernel to disregard
    // the path MTU it has learned.
    if (destination.is_v6() && !destination.is_unspecified()) {
        socket6_ = openSocket(AF_INET6, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE, binding);
        return socket6_ >= 0;
    }
    if (destination.is_v4() && !destination.is_unspecified()) {
        socket4_ = openSocket(AF_INET, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, binding);
        return socket4_ >= 0;
    }
    // An unspecified destination tries both families and one success is enough, so lastError_ may
    // be set although the result is true.
    socket4_ = openSocket(AF_INET, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, binding);
    socket6_ = openSocket(AF_INET6, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE, binding);
    return socket4_ >= 0 || socket6_ >= 0;
}

bool RawSockets::closeSocket(int& fd) {
    if (fd < 0) {
        // An already closed socket counts as success and leaves lastError_ alone, so close() can
        // be repeated and the destructor can call it at any time.
        return true;
    }
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Must run before the close, while the socket can still be asked. A healthy socket reports 0,
    // which clears lastError_.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0) {
        lastError_ = pending;
    }
    ::shutdown(fd, SHUT_RDWR);
    const int result = ::close(fd);
    // Reset even when close() fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened meanwhile.
    fd = -1;
    if (result != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool RawSockets::close() {
    // Both sockets are closed, whatever happens to the first; the errno of a
    // failure survives closing the other one.
    const bool closed4 = closeSocket(socket4_);
    const int error4 = lastError_;
    const bool closed6 = closeSocket(socket6_);
    // If both fail, the IPv6 error stands. If only IPv4 fails, closing the other may have written
    // 0 over its errno.
    if (!closed4 && closed6) {
        lastError_ = error4;
    }
    return closed4 && closed6;
}

bool RawSockets::send(const packet::Packet& packet, const boost::asio::ip::address& destination) {
    const packet::IpLayer* ip = packet.getIpLayer();
    const bool v6 = ip != nullptr && ip->getVersion() == 6;
    const int fd = v6 ? socket6_ : socket4_;
    if (fd < 0) {
        return false;
    }

    boost::asio::ip::address target;
    if (v6) {
        // A link-local destination needs the connection's scope.
        const auto& bytes = static_cast<const packet::Ipv6Layer*>(ip)->getDestinationBytes();
        // Only the address bytes are compared, not the scope. On a match the caller's address is
        // used because the packet header has no room for a scope.
        if (destination.is_v6() && destination.to_v6().to_bytes() == bytes) {
            target = destination;
        } else {
            target = boost::asio::ip::address_v6(bytes);
        }
    } else if (ip != nullptr) {
        target = boost::asio::ip::address_v4(static_cast<const packet::Ipv4Layer*>(ip)->getDestinationBytes());
    } else {
        // Nothing to address it to.
        lastError_ = EDESTADDRREQ;
        return false;
    }
    sockaddr_storage address;
    const socklen_t length = toSockaddr(target, address);

    const std::vector<uint8_t> bytes = packet.getBytes();
    const ssize_t sent =
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), length);
    // The socket is non-blocking, so a full send buffer also ends here, as EAGAIN.
    if (sent < 0) {
        lastError_ = errno;
        return false;
    }
    // sendto() sets no errno for a count of 0, so a code is supplied.
    if (sent == 0) {
        lastError_ = ENODATA;
        return false;
    }
    return true;
}

} // namespace net
} // namespace ravlet
} // namespace vx
