#include "asio/DatagramSender.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vx::ravlet::asio {

namespace {

// One send under the socket's lock: what it asks and what it got.
struct Attempt {
    std::size_t count;
    int flags;
    int* refusals;
    int fd = -1;
    int sent = -1;
    int error = EBADF;
};

} // namespace

DatagramSender::DatagramSender(ISocketPtr socket, const Endpoint& destination, std::size_t maxBatch, bool connected)
    : socket_(std::move(socket)), destination_(destination) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(destination.getAddress(), ec);
    if (!socket_ || ec) {
        return;
    }
    const boost::asio::ip::udp::endpoint endpoint(address, destination.getPort());
    addressLength_ = static_cast<socklen_t>(endpoint.size());
    std::memcpy(&address_, endpoint.data(), endpoint.size());
    bool refused = false;
    const bool open = socket_->useNativeHandle([&](int fd) {
        refused = connected && ::connect(fd, reinterpret_cast<sockaddr*>(&address_), addressLength_) != 0;
    });
    if (!open || refused) {
        return;
    }
    direct_ = true;
    connected_ = connected;
    messages_.assign(std::max<std::size_t>(maxBatch, 1), mmsghdr{});
    vectors_.assign(messages_.size(), iovec{});
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        if (!connected) {
            messages_[i].msg_hdr.msg_name = &address_;
            messages_[i].msg_hdr.msg_namelen = addressLength_;
        }
    }
}

DatagramSender::~DatagramSender() {
    if (connected_) {
        // Not once the socket is closed: its number may be another socket's by now.
        socket_->useNativeHandle([](int fd) {
            sockaddr unspecified{};
            unspecified.sa_family = AF_UNSPEC;
            ::connect(fd, &unspecified, sizeof unspecified);
        });
    }
}

std::size_t DatagramSender::sendBatch(uint8_t* const* buffers, std::size_t size, std::size_t count) {
    if (!direct_) {
        socket_->sendTo(destination_, buffers[0], size);
        return 1;
    }
    count = std::min(count, messages_.size());
    for (std::size_t i = 0; i < count; ++i) {
        vectors_[i].iov_base = buffers[i];
        vectors_[i].iov_len = size;
    }
    int refusals = 0;
    int busy = 0;
    for (;;) {
        // Never a blocking send: it would wait under the socket's lock, and a
        // host's close with it, until the link has carried half the queue
        // (seconds on a slow link), batch after batch while the sender takes
        // the lock back first.
        int fd = -1;
        const int sent = sendLoaded(count, MSG_NOSIGNAL | MSG_DONTWAIT, refusals, fd);
        if (sent > 0) {
            return static_cast<std::size_t>(sent);
        }
        const int error = errno;
        // A full send queue: wait until it takes more, as a blocking send
        // would. Not under the socket's lock, which a close would wait for:
        // the wait only looks, and should the socket be closed meanwhile (its
        // number another socket's) it ends within the poll's 10 ms, and the
        // next send finds the socket closed.
        if (isBusy(error) && busy++ < MAX_BUSY_RETRIES) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        throw boost::system::system_error(error, boost::system::system_category(), "send");
    }
}

std::size_t DatagramSender::trySendBatch(uint8_t* const* buffers, const std::size_t* sizes, std::size_t count,
                                         int& error) {
    if (!direct_) {
        error = EBADF;
        return 0;
    }
    count = std::min(count, messages_.size());
    for (std::size_t i = 0; i < count; ++i) {
        vectors_[i].iov_base = buffers[i];
        vectors_[i].iov_len = sizes[i];
    }
    int refusals = 0;
    int fd = -1;
    const int sent = sendLoaded(count, MSG_NOSIGNAL | MSG_DONTWAIT, refusals, fd);
    if (sent > 0) {
        error = 0;
        return static_cast<std::size_t>(sent);
    }
    error = isBusy(errno) ? EAGAIN : errno;
    return 0;
}

int DatagramSender::sendLoaded(std::size_t count, int flags, int& refusals, int& fd) {
    Attempt attempt{count, flags, &refusals};
    // Two pointers: the call's function holds them without an allocation.
    const bool open = socket_->useNativeHandle([this, &attempt](int handle) {
        attempt.fd = handle;
        attempt.sent = sendLoadedOn(handle, attempt.count, attempt.flags, *attempt.refusals);
        attempt.error = errno;
    });
    fd = open ? attempt.fd : -1;
    errno = attempt.error;
    return attempt.sent;
}

// A call a signal interrupted is repeated, and so is a refused one, up to
// MAX_REFUSALS times per batch: a refusal only reports (and clears) the
// port-unreachable answer to an earlier datagram, and when the answers are
// handled apart from the sends (on a loaded machine) a second one can come
// in before the repeat.
int DatagramSender::sendLoadedOn(int fd, std::size_t count, int flags, int& refusals) {
    for (;;) {
        const int sent = count == 1 && connected_
                             ? (::send(fd, vectors_[0].iov_base, vectors_[0].iov_len, flags) >= 0 ? 1 : -1)
                             : ::sendmmsg(fd, messages_.data(), static_cast<unsigned>(count), flags);
        if (sent > 0) {
            return sent;
        }
        // A connected socket reports the port-unreachable answer to an
        // earlier datagram on the next send; an unconnected one would not.
        if (errno == EINTR || (errno == ECONNREFUSED && refusals++ < MAX_REFUSALS)) {
            continue;
        }
        return -1;
    }
}

} // namespace vx::ravlet::asio
