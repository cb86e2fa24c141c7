#pragma once

// The asynchronous I/O layer's interfaces: event loop, work guard, strands,
// deadline timers, watched descriptors, sockets and batch datagram senders,
// and the factory that makes them, with the handler types they take. Tasks
// and the engine see these only; the implementations over boost.asio are in
// one file each (AsioFactory, IoService, Strand, DeadlineTimer,
// StreamDescriptor, Socket, DatagramSender). Every object made from an event
// loop keeps what it needs of the loop until it goes itself, so that it may
// outlive the loop's owner and the loop's end (IIoService::shutDown) in any
// order; only its operations end with the loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional/optional_fwd.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include "asio/Endpoint.h"
#include "asio/StrandLayout.h"

namespace vx::ravlet::net::packet {
class Packet;
using PacketPtr = std::shared_ptr<Packet>;
} // namespace vx::ravlet::net::packet

namespace vx::ravlet::prober {
class PcapHandle;
class ProbeTask;
} // namespace vx::ravlet::prober

// The rendezvous service's records; the strand only passes them through.
namespace vx::natecho {
struct HoleRequestInformation;
struct NatCheckInformation;
enum NatResult : int;
} // namespace vx::natecho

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

// The event loop. Any number of threads may run it at once.
class IIoService {
public:
    /// Ends the loop, as shutDown does.
    virtual ~IIoService() = default;
    virtual void run() = 0;
    virtual void stop() = 0;
    /// Queues a copy of `handler` for a loop thread; false once the loop has
    /// ended (shutDown), and the handler is never called.
    virtual bool post(const boost::function<void()>& handler) = 0;
    /// Ends the loop for good, once no thread runs it any more: every handler
    /// still queued and every wait or operation still pending is destroyed
    /// without being called, and what is handed to the loop later (a post, a
    /// timer's wait, a descriptor to watch, a socket to open) is refused. The
    /// objects made on it stay usable for what needs no loop (a close, a
    /// cancel, their destruction). The handler of an operation refused so is
    /// let go at once, uncalled, on the calling thread, once the object no
    /// longer holds its lock: what it holds may close, cancel or let go of
    /// that very object.
    virtual void shutDown() = 0;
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
    /// Whether the calling thread is running a handler of this strand.
    virtual bool runningInThisThread() const = 0;
};

// One-shot timer. Re-armed (expiresFromNow, asyncWait) from one strand at a
// time; cancelled and let go on any thread.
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

// Thrown when a socket cannot be bound to a network device.
class SocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One TCP (optionally TLS client, optionally listening) or UDP socket. Any
// thread may close, cancel or let go of it at any moment, TLS or not, also
// while its operations are under way: a close or the socket's end ends them,
// with an error; a cancel ends what waits for the network at that moment (a
// read of an exact size, a write of a whole buffer and a TLS operation go on
// when it comes between two of their steps). A TCP socket, TLS or not, may
// have a read and a write under way at once, not two of either. A TLS
// socket's handshake, reads and writes run in a strand of its own, where
// their handlers are called: a handler that waits there for the socket's
// other operation waits for ever, and one that takes long holds it up.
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
    // Sends `payload` through the kernel, which makes the transport header:
    // by the protocol of `destination`, over a TCP socket's connection (the
    // address is not used) or in one UDP datagram to `destination`. The socket
    // holds the bytes until the send has completed. False, and the handler is
    // never called, for a destination of another protocol.
    virtual bool sendPacket(std::shared_ptr<const std::vector<uint8_t>> payload, const Endpoint& destination,
                            WriteHandler handler) = 0;
    virtual void asyncSendToTcp(const void* data, size_t size, WriteHandler handler) = 0;
    virtual void asyncSendToUdp(const Endpoint& destination, const void* data, size_t size, WriteHandler handler) = 0;
    virtual void asyncReadSome(void* buffer, size_t size, ReadHandler handler) = 0;
    virtual void asyncRead(void* buffer, size_t size, ReadHandler handler) = 0;
    virtual void asyncReceiveFrom(Endpoint& sender, void* buffer, size_t size, ReadHandler handler) = 0;
    // Waits for bytes on a TCP stream and takes up to `size` of those that
    // are in, throwing them away where they are (the kernel counts them and
    // copies nothing); the handler gets how many. Ends as asyncReadSome does:
    // end of file when the peer closed. A socket that cannot take bytes
    // without reading them (TLS) completes with operation_not_supported.
    virtual void asyncDiscardSome(size_t size, ReadHandler handler) = 0;
    virtual void sendTo(const Endpoint& destination, const void* data, std::size_t size) = 0;
    virtual void setLogger(const log4cxx::LoggerPtr& logger) = 0;
    virtual void setDscp(uint8_t dscp) = 0;
    virtual void setDontFragment(bool dontFragment) = 0;
    virtual void setReuseAddress(bool reuse) = 0;
    // Before open: an IPv6 socket (and a listener made from it) takes IPv6
    // peers only, so the IPv4 side of its port stays free for a socket of its
    // own. Off by default: an IPv6 wildcard also serves IPv4 peers.
    virtual void setIpv6Only(bool ipv6Only) = 0;
    virtual void setMss(int mss) = 0;
    virtual void setTcpCongestionAlgorithm(const std::string& name) = 0;
    virtual void bindToDevice(const std::string& device) = 0;
    virtual void setSendBufferSize(int size) = 0;
    virtual void setNoDelay(bool noDelay) = 0;
    // A read of this TCP stream is woken once `bytes` are in, or when the
    // stream ends or the kernel runs short of room for it; 1 (the default)
    // wakes it at the first byte. A read started while fewer bytes are in
    // still takes those at once.
    virtual void setReceiveLowWatermark(int bytes) = 0;
    virtual boost::posix_time::time_duration getLastRecvTime() = 0;
    // The descriptor of the kernel socket underneath; -1 while it is not open.
    // A close on another thread may free the number at once, and another
    // socket take it: what acts on the descriptor goes through useNativeHandle.
    virtual int getNativeHandle() = 0;
    // Calls `use` with the descriptor of the kernel socket underneath while
    // the socket is open, holding it open meanwhile: a close on another
    // thread waits for `use` to return, so that the number is neither closed
    // nor another socket's while `use` runs. False, and `use` is not called,
    // once the socket is closed, and for a socket that lends no descriptor.
    // `use` must not call the socket.
    virtual bool useNativeHandle(const std::function<void(int)>& use) {
        (void)use;
        return false;
    }
    // A TCP socket with bytes that the kernel received and nobody read yet:
    // how long they have been waiting at least (the time since the kernel
    // last received data on it, in its millisecond steps). Zero when nothing
    // waits, and for a socket that cannot tell.
    virtual boost::posix_time::time_duration getUnreadDataAge() { return boost::posix_time::time_duration(0, 0, 0); }
    // Takes at once, without waiting and without copying, what a TCP stream
    // received and nobody read yet, and throws it away: how many bytes. Zero
    // for a socket that cannot.
    virtual uint64_t discardUnread() { return 0; }
};

// Sends datagrams of one UDP socket to one destination synchronously, in
// batches: the caller's buffers, in order, as many in one system call as
// the kernel socket underneath takes. For a sender that must not leave the
// calling thread for long (a paced stream holding its strand); not safe for
// concurrent calls.
class IDatagramSender {
public:
    virtual ~IDatagramSender() = default;
    /// Whether datagrams go straight to the kernel socket; otherwise each
    /// goes through the socket's sendTo, one per call.
    virtual bool isDirect() const = 0;
    /// The most datagrams one sendBatch or trySendBatch call takes.
    virtual std::size_t batchLimit() const = 0;
    /// Sends the first `count` (1..batchLimit()) of `buffers`, each `size`
    /// bytes, in order, waiting while the send queue is full. Returns how many
    /// the socket took (at least one); throws boost::system::system_error when
    /// it takes none.
    virtual std::size_t sendBatch(uint8_t* const* buffers, std::size_t size, std::size_t count) = 0;
    /// Hands the socket up to batchLimit() of `buffers` (of `sizes` bytes)
    /// without waiting, and returns how many it took. When it took none,
    /// `error` is EAGAIN for a full send queue, else the send's error (EBADF
    /// for a sender that is not direct).
    virtual std::size_t trySendBatch(uint8_t* const* buffers, const std::size_t* sizes, std::size_t count,
                                     int& error) = 0;
};

using IIoServicePtr = std::shared_ptr<IIoService>;
using IWorkPtr = std::shared_ptr<IWork>;
using IStrandPtr = std::shared_ptr<IStrand>;
using IDeadlineTimerPtr = std::shared_ptr<IDeadlineTimer>;
using IStreamDescriptorPtr = std::shared_ptr<IStreamDescriptor>;
using ISocketPtr = std::shared_ptr<ISocket>;
using IDatagramSenderPtr = std::shared_ptr<IDatagramSender>;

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
    // A batch sender on an open UDP socket, to `destination`; with `connected`
    // the kernel socket is connected to it until the sender goes. Batches hold
    // up to `maxBatch` datagrams.
    virtual IDatagramSenderPtr createDatagramSender(const ISocketPtr& socket, const Endpoint& destination,
                                                    std::size_t maxBatch, bool connected) = 0;
};

using IAsioFactoryPtr = std::shared_ptr<IAsioFactory>;

} // namespace vx::ravlet::asio
