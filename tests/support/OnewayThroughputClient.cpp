/*
 * Plays the sending side of a throughput measurement over one TCP socket that the object owns
 * until its destructor closes it. run() sends the header first and then equal chunks until its
 * time is up, both through write(), whose short count is the sign that the stream has ended.
 * waitForClose() then reads and discards whatever arrives until the peer closes or the limit
 * passes.
 */
#include "support/OnewayThroughputClient.h"

#include "net/OnewayTcpHeader.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vx::test {

OnewayThroughputClient::OnewayThroughputClient(const Options& options) : options_(options) {
    const auto address = boost::asio::ip::make_address(options.server);
    // Close-on-exec keeps the descriptor out of programs the test starts; an inherited copy would
    // hold the connection open after the close here.
    fd_ = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    int rc;
    if (address.is_v6()) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(options.port);
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), to.sin6_addr.s6_addr);
        rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(options.port);
        to.sin_addr.s_addr = htonl(address.to_v4().to_uint());
        rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (rc != 0) {
        // The error is saved before close() can change errno. The destructor does not run after a
        // throwing constructor, so the socket must be closed here.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(error, std::generic_category(), "connect");
    }
}

OnewayThroughputClient::~OnewayThroughputClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// send() may take only part of the data, so the loop continues from what was taken. A result below
// `size` means the socket failed.
uint64_t OnewayThroughputClient::write(const void* data, size_t size) {
    uint64_t written = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (written < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the test process.
        const ssize_t n = ::send(fd_, bytes + written, size - written, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        written += static_cast<uint64_t>(n);
    }
    return written;
}

uint64_t OnewayThroughputClient::run() {
    ravlet::net::OnewayTcpHeader header(options_.v2);
    header.setType(ravlet::net::ConnectionOnewayTcp::message_type_v2_t::THROUGHPUT);
    header.setDuration(options_.durationSeconds);
    header.setAgentId(options_.agentId);
    header.setTaskId(options_.taskId);
    header.setRound(options_.round);
    uint64_t written = write(header.data(), header.size());
    if (written < header.size()) {
        return written;
    }
    const std::vector<uint8_t> data(options_.chunk, 0x5a);
    // The clock starts after the header is written. It is checked between chunks only, so a chunk
    // begun in time is finished even if send() blocks past the end.
    const auto end = std::chrono::steady_clock::now() + options_.writeFor;
    while (std::chrono::steady_clock::now() < end) {
        const uint64_t n = write(data.data(), data.size());
        // Added before the check, so the part of a chunk that did go out still counts.
        written += n;
        if (n < data.size()) {
            break;
        }
    }
    return written;
}

bool OnewayThroughputClient::waitForClose(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> sink(4096);
    for (;;) {
        // The time left is worked out anew in each round, so arriving data cannot stretch the
        // limit. Less than a millisecond rounds down to zero and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
        // Zero is the end of the stream, and an error such as a reset also counts as closed.
        // Received data or an interrupted call just leads to another round.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

} // namespace vx::test
