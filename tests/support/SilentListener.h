#pragma once
// A TCP listener that accepts (the kernel completes every handshake) and
// never sends anything; for tests that need a target port that answers.
//
// With a deferred accept (as servers ask for it, so that a connection wakes
// them only once its client has sent data) the kernel takes no handshake's
// last ACK without data: the connection stays half open on its side, and
// when the deferral is over it sends its SYN-ACK again, as it does when that
// ACK was lost or its accept queue was full.

#include "support/WildcardListen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vx::test {

class SilentListener {
public:
    /// Listens on the IPv4 or IPv6 wildcard address of the calling thread's
    /// network namespace, its accept deferred by `deferAcceptSeconds` when
    /// that is positive (one second: the SYN-ACK comes again after about a
    /// second); throws std::system_error.
    SilentListener(bool ipv6, uint16_t port, int deferAcceptSeconds = 0) {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (deferAcceptSeconds > 0 &&
            setsockopt(fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferAcceptSeconds, sizeof deferAcceptSeconds) != 0) {
            const int error = errno;
            close(fd_);
            throw std::system_error(error, std::generic_category(), "TCP_DEFER_ACCEPT");
        }
        listenOnWildcard(fd_, ipv6, port, 64);
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

private:
    int fd_ = -1;
};

} // namespace vx::test
