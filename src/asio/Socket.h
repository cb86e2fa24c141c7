#pragma once

#include "asio/Asio.h"
#include "asio/LoopContext.h"
#include "asio/TlsStream.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/optional.hpp>
#include <log4cxx/logger.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx::ravlet::asio {

// The one ISocket: a TCP socket (optionally a TLS client stream over it,
// optionally a listener running an accept loop) or a UDP socket. Completion
// handlers run on a loop thread; callers that need ordering wrap them in a strand.
// Once the loop has ended, open and a listener's first accept throw, and an
// operation is never started: its handler is let go at once, uncalled, after
// the socket's lock (LoopContext::startUnder): what it holds may close or let
// go of the socket.
//
// Any thread may close, cancel or let go of a socket while another opens it,
// starts an operation on it, or while an operation goes on in steps (a read
// of an exact size, a write of a whole buffer, the accept and discard loops):
// the open, every start and every step take the socket's lock, and a step
// never starts on a socket that is gone. A TLS socket's operations start so
// too, then go on in steps of its TLS stream (TlsStream.h), all in the
// stream's strand, which each operation holds until it ends: a read and a
// write may be under way at once, and the socket may be closed, cancelled and
// let go meanwhile, as a plain one. The steps that read or write the TCP
// socket start under the stream's lock, which close and cancel take after the
// socket's. As on a plain socket, a cancel reaches only the reads and writes
// of the TCP socket under way: a TLS operation between two of them goes on.
class Socket : public ISocket {
public:
    Socket(LoopContextPtr loop, const boost::asio::ip::address& localAddress, uint16_t localPort, bool tcp, bool ipv4,
           bool tls, bool verifyPeer, const std::string& peerName);
    // A socket to accept a connection into: no local address, port 0, no TLS
    // and no TLS context.
    Socket(LoopContextPtr loop, bool tcp, bool ipv4);
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    uint16_t getLocalPort() override;
    bool isOpen() override;
    bool isIpv4() override;
    bool isTcp() override;
    bool open() override;
    void close() override;
    void cancel() override;
    void startDiscarding() override;
    Endpoint getTcpRemoteEndpoint() const override;
    void asyncConnect(const Endpoint& destination, ConnectHandler handler) override;
    void asyncHandshake(ConnectHandler handler) override;
    void asyncAccept(AcceptHandler handler) override;
    bool sendPacket(std::shared_ptr<const std::vector<uint8_t>> payload, const Endpoint& destination,
                    WriteHandler handler) override;
    void asyncSendToTcp(const void* data, size_t size, WriteHandler handler) override;
    void asyncSendToUdp(const Endpoint& destination, const void* data, size_t size, WriteHandler handler) override;
    void asyncReadSome(void* buffer, size_t size, ReadHandler handler) override;
    void asyncRead(void* buffer, size_t size, ReadHandler handler) override;
    void asyncReceiveFrom(Endpoint& sender, void* buffer, size_t size, ReadHandler handler) override;
    void asyncDiscardSome(size_t size, ReadHandler handler) override;
    void sendTo(const Endpoint& destination, const void* data, std::size_t size) override;
    void setLogger(const log4cxx::LoggerPtr& logger) override;
    void setDscp(uint8_t dscp) override;
    void setDontFragment(bool dontFragment) override;
    void setReuseAddress(bool reuse) override;
    void setIpv6Only(bool ipv6Only) override;
    void setMss(int mss) override;
    void setTcpCongestionAlgorithm(const std::string& name) override;
    void bindToDevice(const std::string& device) override;
    void setSendBufferSize(int size) override;
    void setNoDelay(bool noDelay) override;
    void setReceiveLowWatermark(int bytes) override;
    boost::posix_time::time_duration getLastRecvTime() override;
    int getNativeHandle() override;
    bool useNativeHandle(const std::function<void(int)>& use) override;
    boost::posix_time::time_duration getUnreadDataAge() override;
    uint64_t discardUnread() override;

    // By kind (UDP first), then family (IPv6 first), then local port.
    bool operator<(const Socket& other) const;

    // A listener's failed accepts, which a peer can cause at its own rate (by
    // holding the process's descriptors, or resetting its connections before
    // they are taken), are warned of at most once per this interval, with
    // their count (utils::PeerWarnings); close and the socket's end tell what
    // is held back.
    static const boost::posix_time::time_duration PEER_WARNING_INTERVAL;

private:
    bool isOpenLocked() const;
    template <class AsioSocket> void openLocked(AsioSocket& socket, const std::string& call);
    void checkTcp(const char* signature) const;
    void checkUdp(const char* signature) const;
    void setIntOption(int level, int option, int value, const char* name);
    /// As useNativeHandle, but calls `use` with -1 once the socket is closed.
    void useNativeHandleOrNone(const std::function<void(int)>& use);
    void startListeningLocked(const std::weak_ptr<ISocket>& self, LoopContext::Handover<AcceptHandler>& handler);
    void startAcceptLocked(const std::weak_ptr<ISocket>& self);
    // Called by completions that hold a strong reference to this socket.
    void handleAccept(const std::weak_ptr<ISocket>& self, const std::shared_ptr<Socket>& accepted,
                      const boost::system::error_code& ec);
    void retryAcceptLocked(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec);
    void warnAcceptError(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec);
    // Arms the timer that tells the failed accepts held back; false once the listener is closed.
    bool armAcceptWarningFlush(const std::weak_ptr<ISocket>& self, const boost::posix_time::time_duration& delay);
    void startDiscardRead(const std::weak_ptr<ISocket>& self);
    void readSomeLocked(void* buffer, size_t size, LoopContext::Parked<ReadHandler> handler);
    /// The rest of an exact read (`Byte` uint8_t) or of a whole write
    /// (const uint8_t) from `done` on, a step at a time; its handler has the
    /// signature of both.
    template <class Byte>
    void step(const std::weak_ptr<ISocket>& self, Byte* data, size_t size, size_t done, ReadHandler handler);
    void discardPacket(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec, size_t bytes);
    /// Held, after mutex_, while the TCP socket is closed or cancelled: the
    /// TLS stream's steps start no read or write of it meanwhile. Empty without TLS.
    std::unique_lock<std::mutex> lockTlsSteps() {
        return tlsStream_ ? tlsStream_->lockSteps() : std::unique_lock<std::mutex>();
    }

    // Declared first: every boost object below goes before the context it was made on.
    const LoopContextPtr loop_;
    log4cxx::LoggerPtr logger_;
    boost::asio::ip::address localAddress_;
    uint16_t localPort_;
    bool ipv4_;
    bool reuseAddress_ = false;
    bool ipv6Only_ = false;
    boost::optional<boost::asio::ip::tcp::socket> tcpSocket_;
    boost::optional<boost::asio::ip::udp::socket> udpSocket_;
    // Made for every socket of the factory; an accepted connection has none.
    boost::optional<boost::asio::ssl::context> tlsContext_;
    // Over tcpSocket_, which it no longer touches once detached (the socket's end).
    TlsStreamPtr tlsStream_;
    AcceptHandler acceptHandler_;
    boost::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::optional<boost::asio::ip::tcp::endpoint> acceptPeer_;
    boost::optional<boost::asio::deadline_timer> acceptRetryTimer_;
    // Made by the first failed accept (most sockets never listen); kept until the socket goes.
    struct AcceptWarnings;
    std::unique_ptr<AcceptWarnings> acceptWarnings_;
    // Serialises close and cancel with open (its options, bind and local
    // port too), with the start of every operation (each step of a read of
    // an exact size or a write of a whole buffer too), with the re-arming of
    // the accept and discard loops, and with what uses the descriptor
    // (useNativeHandle, setReuseAddress): a close frees asio's record of the
    // socket, which a start uses, and its descriptor's number, which another
    // socket may take at once. Taken before the loop's gate (LoopContext.h).
    mutable std::mutex mutex_;
};

using SocketPtr = std::shared_ptr<Socket>;

} // namespace vx::ravlet::asio
