#pragma once

// The asynchronous I/O layer: event loop, work guard, strands, deadline timers,
// watched descriptors and sockets, all behind small interfaces and made by one
// factory. Every object made from an event loop refers to the loop's
// io_service without owning it: the IoService must outlive all of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include "asio/Endpoint.h"
#include "asio/SslVerifier.h"
#include "vx/model/natecho/Connector.h"

namespace vx::ravlet::net::packet {
class Packet;
using PacketPtr = std::shared_ptr<Packet>;
} // namespace vx::ravlet::net::packet

namespace vx::ravlet::prober {
class PcapHandle;
class ProbeTask;
} // namespace vx::ravlet::prober

namespace vx::ravlet::asio {

class ISocket;

using PacketPtr = net::packet::PacketPtr;

using ConnectHandler = boost::function<void(const boost::system::error_code&)>;
using WaitHandler = boost::function<void(const boost::system::error_code&)>;
using HandshakeHandler = boost::function<void(const boost::system::error_code&)>;
using ReadHandler = boost::function<void(const boost::system::error_code&, size_t)>;
using WriteHandler = boost::function<void(const boost::system::error_code&, size_t)>;
using AcceptHandler = boost::function<void(std::shared_ptr<ISocket>, const boost::system::error_code&)>;
using CaptureHandler =
    boost::function<void(const std::shared_ptr<prober::PcapHandle>&, PacketPtr, boost::posix_time::time_duration)>;
using TaskHandler = boost::function<void(std::shared_ptr<prober::ProbeTask>)>;
using Callback = boost::function<void()>;
using HoleRequestHandler = boost::function<void(const natecho::HoleRequestInformation&, std::string)>;
using ContextHandler = boost::function<void(std::shared_ptr<void>, const boost::system::error_code&)>;
using NatCheckHandler = boost::function<void(int, std::vector<std::string>, bool)>;
using NatResultHandler = boost::function<void(std::vector<natecho::NatCheckInformation>, std::string,
                                              const boost::optional<natecho::NatResult>&)>;

// ---------------------------------------------------------------------------
// Interfaces

// The event loop. Any number of threads may run it at once.
class IIoService {
public:
    virtual ~IIoService() = default;
    virtual void run() = 0;
    virtual void stop() = 0;
    virtual void post(const boost::function<void()>& handler) = 0;
};

// Keeps run() from returning for lack of work while it exists.
class IWork {
public:
    virtual ~IWork() = default;
};

// Serialises handlers: two handlers of one strand never run at once.
class IStrand {
public:
    virtual ~IStrand() = default;
    virtual WaitHandler wrapWaitHandler(const WaitHandler& handler) = 0;
    virtual ReadHandler wrapReadHandler(const ReadHandler& handler) = 0;
    virtual WriteHandler wrapWriteHandler(const WriteHandler& handler) = 0;
    virtual ConnectHandler wrapConnectHandler(const ConnectHandler& handler) = 0;
    virtual HandshakeHandler wrapHandshakeHandler(const HandshakeHandler& handler) = 0;
    virtual AcceptHandler wrapAcceptHandler(const AcceptHandler& handler) = 0;
    virtual CaptureHandler wrapCaptureHandler(const CaptureHandler& handler) = 0;
    virtual TaskHandler wrapTaskHandler(const TaskHandler& handler) = 0;
    virtual Callback wrapCallback(const Callback& handler) = 0;
    virtual HoleRequestHandler wrapHoleRequestHandler(const HoleRequestHandler& handler) = 0;
    virtual ContextHandler wrapContextHandler(const ContextHandler& handler) = 0;
    virtual NatCheckHandler wrapNatCheckHandler(const NatCheckHandler& handler) = 0;
    virtual NatResultHandler wrapNatResultHandler(const NatResultHandler& handler) = 0;
};

// One-shot timer. Not safe for concurrent calls: call one timer from one strand.
class IDeadlineTimer {
public:
    // A pending wait is cancelled; its handler still runs, with operation_aborted.
    virtual ~IDeadlineTimer() = default;
    // A not-a-date-time duration is replaced by zero in the caller's variable.
    virtual void expiresFromNow(boost::posix_time::time_duration& duration) = 0;
    virtual void asyncWait(WaitHandler handler) = 0;
    virtual void cancel() = 0;
    // Lateness compensation only; both take a wall-clock stamp read once by the caller.
    virtual void noteExpiry(const boost::posix_time::time_duration& firedAt) = 0;
    virtual void waitUntilDue(const boost::posix_time::time_duration& now) = 0;
};

// A file descriptor watched for readability by the event loop.
class IStreamDescriptor {
public:
    virtual ~IStreamDescriptor() = default;
    virtual void assign(int fd) = 0;
    // Completes with success and 0 bytes once the descriptor is readable; reads nothing.
    virtual void asyncWaitReadable(ReadHandler handler) = 0;
    virtual void close() = 0;
    virtual void cancel() = 0;
};

// One TCP (optionally TLS client, optionally listening) or UDP socket.
class ISocket : public std::enable_shared_from_this<ISocket> {
public:
    virtual ~ISocket() = default;
    virtual uint16_t getLocalPort() = 0;
    virtual bool isOpen() = 0;
    virtual bool isIpv4() = 0;
    virtual bool isTcp() = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual void cancel() = 0;
    virtual void startDiscarding() = 0;
    virtual Endpoint getTcpRemoteEndpoint() const = 0;
    virtual void asyncConnect(const Endpoint& destination, ConnectHandler handler) = 0;
    virtual void asyncHandshake(ConnectHandler handler) = 0;
    virtual void asyncAccept(AcceptHandler handler) = 0;
    virtual bool sendPacket(const PacketPtr& packet, WriteHandler handler) = 0;
    virtual void asyncSendToTcp(const void* data, size_t size, WriteHandler handler) = 0;
    virtual void asyncSendToUdp(const Endpoint& destination, const void* data, size_t size, WriteHandler handler) = 0;
    virtual void asyncReadSome(void* buffer, size_t size, ReadHandler handler) = 0;
    virtual void asyncRead(void* buffer, size_t size, ReadHandler handler) = 0;
    virtual void asyncReceiveFrom(Endpoint& sender, void* buffer, size_t size, ReadHandler handler) = 0;
    virtual void sendTo(const Endpoint& destination, const void* data, std::size_t size) = 0;
    virtual void setLogger(const log4cxx::LoggerPtr& logger) = 0;
    virtual void setDscp(uint8_t dscp) = 0;
    virtual void setDontFragment(bool dontFragment) = 0;
    virtual void setReuseAddress(bool reuse) = 0;
    virtual void setMss(int mss) = 0;
    virtual void setTcpCongestionAlgorithm(const std::string& name) = 0;
    virtual void bindToDevice(const std::string& device) = 0;
    virtual void setSendBufferSize(int size) = 0;
    virtual void setNoDelay(bool noDelay) = 0;
    virtual boost::posix_time::time_duration getLastRecvTime() = 0;
};

using IIoServicePtr = std::shared_ptr<IIoService>;
using IWorkPtr = std::shared_ptr<IWork>;
using IStrandPtr = std::shared_ptr<IStrand>;
using IDeadlineTimerPtr = std::shared_ptr<IDeadlineTimer>;
using IStreamDescriptorPtr = std::shared_ptr<IStreamDescriptor>;
using ISocketPtr = std::shared_ptr<ISocket>;

// Makes every object above. The loop handed to a create operation must be an
// IoService made by this factory; another implementation is refused.
class IAsioFactory {
public:
    virtual ~IAsioFactory() = default;
    virtual IIoServicePtr createIoService() = 0;
    virtual IDeadlineTimerPtr createDeadlineTimer(const IIoServicePtr& ioService) = 0;
    virtual IStreamDescriptorPtr createStreamDescriptor(const IIoServicePtr& ioService) = 0;
    virtual IWorkPtr createWork(const IIoServicePtr& ioService) = 0;
    virtual IStrandPtr createStrand(const IIoServicePtr& ioService) = 0;
    virtual ISocketPtr createSocket(const IIoServicePtr& ioService, const boost::asio::ip::address& localAddress,
                                    uint16_t localPort, bool tcp, bool ipv4, bool tls, bool verifyPeer,
                                    const std::string& peerName) = 0;
};

using IAsioFactoryPtr = std::shared_ptr<IAsioFactory>;

// ---------------------------------------------------------------------------
// Implementations over boost.asio

class IoService : public IIoService {
public:
    IoService() = default;
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    void run() override;
    void stop() override;
    void post(const boost::function<void()>& handler) override;

    boost::asio::io_service& getIoService() { return ioService_; }

private:
    boost::asio::io_service ioService_;
};

using IoServicePtr = std::shared_ptr<IoService>;

class Work : public IWork {
public:
    explicit Work(boost::asio::io_service& ioService);
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    boost::asio::io_service::work work_;
};

class Strand : public IStrand {
public:
    explicit Strand(boost::asio::io_service& ioService);
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    WaitHandler wrapWaitHandler(const WaitHandler& handler) override;
    ReadHandler wrapReadHandler(const ReadHandler& handler) override;
    WriteHandler wrapWriteHandler(const WriteHandler& handler) override;
    ConnectHandler wrapConnectHandler(const ConnectHandler& handler) override;
    HandshakeHandler wrapHandshakeHandler(const HandshakeHandler& handler) override;
    AcceptHandler wrapAcceptHandler(const AcceptHandler& handler) override;
    CaptureHandler wrapCaptureHandler(const CaptureHandler& handler) override;
    TaskHandler wrapTaskHandler(const TaskHandler& handler) override;
    Callback wrapCallback(const Callback& handler) override;
    HoleRequestHandler wrapHoleRequestHandler(const HoleRequestHandler& handler) override;
    ContextHandler wrapContextHandler(const ContextHandler& handler) override;
    NatCheckHandler wrapNatCheckHandler(const NatCheckHandler& handler) override;
    NatResultHandler wrapNatResultHandler(const NatResultHandler& handler) override;

private:
    boost::asio::io_service::strand strand_;
};

// A one-shot timer with optional lateness compensation: while compensation is
// on, a timer fires early by the average lateness seen so far (one value for
// the whole process) and its handler then sleeps precisely until the due time.
class DeadlineTimer : public IDeadlineTimer {
public:
    explicit DeadlineTimer(boost::asio::io_service& ioService);
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    void expiresFromNow(boost::posix_time::time_duration& duration) override;
    void asyncWait(WaitHandler handler) override;
    void cancel() override;
    void noteExpiry(const boost::posix_time::time_duration& firedAt) override;
    void waitUntilDue(const boost::posix_time::time_duration& now) override;

    // Set before the loop threads start.
    static void setTimerCompensation(bool on);

    // The longest precise wait of waitUntilDue, in microseconds.
    static constexpr int64_t MAX_EXTRA_WAIT = 500000;

    boost::posix_time::time_duration getWaitDuration() const { return waitDuration_; }
    boost::posix_time::time_duration getDueTime() const { return dueTime_; }
    boost::posix_time::time_duration getScheduledTime() const { return scheduledTime_; }
    static int64_t getAverageLateness();
    static void setAverageLatenessForTest(int64_t microseconds);

private:
    boost::posix_time::time_duration dueTime_;
    boost::posix_time::time_duration scheduledTime_;
    boost::posix_time::time_duration waitDuration_;
    boost::asio::deadline_timer timer_;
};

class StreamDescriptor : public IStreamDescriptor {
public:
    explicit StreamDescriptor(boost::asio::io_service& ioService);
    StreamDescriptor(const StreamDescriptor&) = delete;
    StreamDescriptor& operator=(const StreamDescriptor&) = delete;

    void assign(int fd) override;
    void asyncWaitReadable(ReadHandler handler) override;
    void close() override;
    void cancel() override;

private:
    boost::asio::io_service& ioService_;
    boost::asio::posix::stream_descriptor descriptor_;
};

// Thrown when a socket cannot be bound to a network device.
class SocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one ISocket: a TCP socket (optionally a TLS client stream over it,
// optionally a listener running an accept loop) or a UDP socket. Completion
// handlers run on a loop thread; callers that need ordering wrap them in a strand.
class Socket : public ISocket {
public:
    Socket(boost::asio::io_service& ioService, const boost::asio::ip::address& localAddress, uint16_t localPort,
           bool tcp, bool ipv4, bool tls, bool verifyPeer, const std::string& peerName);
    // A socket to accept a connection into: no local address, port 0, no TLS.
    Socket(boost::asio::io_service& ioService, bool tcp, bool ipv4);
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
    bool sendPacket(const PacketPtr& packet, WriteHandler handler) override;
    void asyncSendToTcp(const void* data, size_t size, WriteHandler handler) override;
    void asyncSendToUdp(const Endpoint& destination, const void* data, size_t size, WriteHandler handler) override;
    void asyncReadSome(void* buffer, size_t size, ReadHandler handler) override;
    void asyncRead(void* buffer, size_t size, ReadHandler handler) override;
    void asyncReceiveFrom(Endpoint& sender, void* buffer, size_t size, ReadHandler handler) override;
    void sendTo(const Endpoint& destination, const void* data, std::size_t size) override;
    void setLogger(const log4cxx::LoggerPtr& logger) override;
    void setDscp(uint8_t dscp) override;
    void setDontFragment(bool dontFragment) override;
    void setReuseAddress(bool reuse) override;
    void setMss(int mss) override;
    void setTcpCongestionAlgorithm(const std::string& name) override;
    void bindToDevice(const std::string& device) override;
    void setSendBufferSize(int size) override;
    void setNoDelay(bool noDelay) override;
    boost::posix_time::time_duration getLastRecvTime() override;

    // By kind (UDP first), then family (IPv6 first), then local port.
    bool operator<(const Socket& other) const;

    // The descriptor of the TCP or UDP socket; -1 while it is not open.
    int getNativeHandle();

private:
    void checkTcp(const char* signature) const;
    void checkUdp(const char* signature) const;
    /// Sets SO_REUSEADDR on the open socket; the error, if any.
    boost::system::error_code enableReuseAddress();
    void setIntOption(int level, int option, int value, const char* name);
    void startAcceptLocked(const std::weak_ptr<ISocket>& self);
    // Called by completions that hold a strong reference to this socket.
    void handleAccept(const std::weak_ptr<ISocket>& self, const std::shared_ptr<Socket>& accepted,
                      const boost::system::error_code& ec);
    void retryAcceptLocked(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec);
    void startDiscardReadLocked(const std::weak_ptr<ISocket>& self);
    void discardPacket(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec, size_t bytes);

    log4cxx::LoggerPtr logger_;
    boost::asio::io_service& ioService_;
    boost::asio::ip::address localAddress_;
    uint16_t localPort_;
    bool ipv4_;
    bool reuseAddress_ = false;
    // Declared before the TLS context so that it outlives every handshake.
    std::unique_ptr<TlsSipCertificateVerifier> verifier_;
    boost::optional<boost::asio::ip::tcp::socket> tcpSocket_;
    boost::optional<boost::asio::ip::udp::socket> udpSocket_;
    boost::asio::ssl::context tlsContext_;
    boost::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tlsStream_;
    AcceptHandler acceptHandler_;
    boost::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::optional<boost::asio::ip::tcp::endpoint> acceptPeer_;
    boost::optional<boost::asio::deadline_timer> acceptRetryTimer_;
    // Serialises close, cancel and the re-arming of the accept and discard loops.
    mutable std::mutex mutex_;
};

using SocketPtr = std::shared_ptr<Socket>;

class AsioFactory : public IAsioFactory {
public:
    IIoServicePtr createIoService() override;
    IDeadlineTimerPtr createDeadlineTimer(const IIoServicePtr& ioService) override;
    IStreamDescriptorPtr createStreamDescriptor(const IIoServicePtr& ioService) override;
    IWorkPtr createWork(const IIoServicePtr& ioService) override;
    IStrandPtr createStrand(const IIoServicePtr& ioService) override;
    ISocketPtr createSocket(const IIoServicePtr& ioService, const boost::asio::ip::address& localAddress,
                            uint16_t localPort, bool tcp, bool ipv4, bool tls, bool verifyPeer,
                            const std::string& peerName) override;
};

} // namespace vx::ravlet::asio
