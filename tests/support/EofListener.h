#pragma once
// A TCP server as a simple one is written: it accepts every connection and
// reads from it until the end of the stream (or an error, a reset among
// them), then closes it; it never sends anything. A connection whose peer
// never ends its stream in sequence stays open on this side, as it would on
// a thread-per-connection server.
//
// One thread of its own polls the listening socket and the connections. Made
// in a lab host (Lab::runIn), its sockets are that host's.

#include "support/WildcardListen.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vx::test {

class EofListener {
public:
    /// At most this many connections open at once; more are closed at their accept.
    static constexpr std::size_t MAX_CONNECTIONS = 1000;

    /// Listens on the IPv4 or IPv6 wildcard address of the calling thread's
    /// network namespace; throws std::system_error.
    EofListener(bool ipv6, uint16_t port) {
        listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listenOnWildcard(listener_, ipv6, port, 1024);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            const int error = errno;
            close(listener_);
            throw std::system_error(error, std::generic_category(), "eventfd");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~EofListener() {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
        for (const auto& connection : connections_) {
            close(connection.first);
        }
        close(listener_);
        close(wake_);
    }
    EofListener(const EofListener&) = delete;
    EofListener& operator=(const EofListener&) = delete;

    /// Connections accepted so far.
    std::size_t accepted() const { return accepted_.load(); }
    /// Connections still open on which at least one byte has arrived.
    std::size_t openWithData() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t count = 0;
        for (const auto& connection : connections_) {
            count += connection.second > 0 ? 1 : 0;
        }
        return count;
    }

private:
    void serve() {
        std::vector<char> buffer(65536);
        for (;;) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& connection : connections_) {
                    fds.push_back({connection.first, POLLIN, 0});
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents != 0) {
                return;
            }
            if (fds[1].revents != 0) {
                for (;;) {
                    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) {
                        break;
                    }
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (connections_.size() >= MAX_CONNECTIONS) {
                        close(fd);
                        continue;
                    }
                    connections_.emplace(fd, 0);
                    ++accepted_;
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                if (n > 0) {
                    connections_[fds[i].fd] += static_cast<std::size_t>(n);
                    continue;
                }
                // The end of the stream, or an error: the server is done with it.
                close(fds[i].fd);
                connections_.erase(fds[i].fd);
            }
        }
    }

    int listener_ = -1;
    int wake_ = -1;
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    /// Open connections and the bytes read from each.
    std::map<int, std::size_t> connections_;
    std::thread thread_;
};

} // namespace vx::test
