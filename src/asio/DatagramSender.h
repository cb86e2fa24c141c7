#pragma once

#include "asio/Asio.h"
#include "asio/Endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::ravlet::asio {

// The one IDatagramSender: sends on the kernel socket underneath an ISocket,
// a batch of datagrams in one system call. Connected, each send skips the
// address conversion and the route lookup of an unconnected send (the socket
// is disconnected again when the sender goes). Unconnected, every datagram
// names the destination, as an asynchronous send does: an unconnected socket
// does not turn a port-unreachable answer into a failed send. Without a
// kernel socket underneath (or when it cannot connect) every datagram goes
// through ISocket::sendTo, one at a time.
//
// A host's thread may close the socket while a sender sends: every send, the
// connect and the disconnect use the descriptor under the socket's lock
// (ISocket::useNativeHandle), so that a close waits for a send under way and
// the sends after it fail with EBADF (sendBatch throws), never reaching a
// socket that took the closed descriptor's number. No send waits under the
// lock: sendBatch waits for room in a full queue outside it, so that a close
// never waits for the link. A sender whose socket was closed leaves that
// number alone when it goes.
class DatagramSender : public IDatagramSender {
public:
    DatagramSender(ISocketPtr socket, const Endpoint& destination, std::size_t maxBatch, bool connected);
    ~DatagramSender() override;
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    bool isDirect() const override { return direct_; }
    std::size_t batchLimit() const override { return direct_ ? messages_.size() : 1; }
    std::size_t sendBatch(uint8_t* const* buffers, std::size_t size, std::size_t count) override;
    std::size_t trySendBatch(uint8_t* const* buffers, const std::size_t* sizes, std::size_t count, int& error) override;

private:
    static bool isBusy(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

    /// Hands the socket the first `count` datagrams the vectors point at, in
    /// one call under the socket's lock, and returns how many it took, or -1
    /// with errno set (EBADF once the socket is closed). `fd` is the
    /// descriptor the call used, -1 when the socket was closed.
    int sendLoaded(std::size_t count, int flags, int& refusals, int& fd);
    int sendLoadedOn(int fd, std::size_t count, int flags, int& refusals);

    static constexpr int MAX_BUSY_RETRIES = 1000;
    static constexpr int MAX_REFUSALS = 64;
    const ISocketPtr socket_;
    const Endpoint destination_;
    bool direct_ = false;
    bool connected_ = false;
    sockaddr_storage address_{};
    socklen_t addressLength_ = 0;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
};

} // namespace vx::ravlet::asio
