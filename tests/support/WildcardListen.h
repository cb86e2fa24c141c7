#pragma once
// The listening half of the tests' plain TCP servers: a socket bound to the
// IPv4 or IPv6 wildcard address of the calling thread's network namespace.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vx::test {

/// Binds `fd` (a TCP socket of the family) to the wildcard address and
/// `port`, and listens with `backlog`; on a failure closes `fd` and throws
/// std::system_error.
inline void listenOnWildcard(int fd, bool ipv6, uint16_t port, int backlog) {
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, backlog) != 0) {
        const int error = errno;
        close(fd);
        throw std::system_error(error, std::generic_category(), "bind/listen");
    }
}

} // namespace vx::test
