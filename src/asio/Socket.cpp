#include "asio/Socket.h"

#include "utils/PeerWarnings.h"
#include "utils/SocketDevice.h"
#include "utils/TimeUtils.h"
#include "utils/Utils.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/v6_only.hpp>
#include <log4cxx/helpers/messagebuffer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vx::ravlet::asio {

namespace {

// Function names of the socket's log locations and kind-guard messages.
const char* const SIG_OPEN = "virtual bool vx::ravlet::asio::Socket::open()";
const char* const SIG_CLOSE = "virtual void vx::ravlet::asio::Socket::close()";
const char* const SIG_CANCEL = "virtual void vx::ravlet::asio::Socket::cancel()";
const char* const SIG_GET_LAST_RECV_TIME =
    "virtual boost::posix_time::time_duration vx::ravlet::asio::Socket::getLastRecvTime()";
const char* const SIG_SET_TCP_CONGESTION_ALGORITHM =
    "virtual void vx::ravlet::asio::Socket::setTcpCongestionAlgorithm(const string&)";
const char* const SIG_SET_MSS = "virtual void vx::ravlet::asio::Socket::setMss(int)";
const char* const SIG_SET_SEND_BUFFER_SIZE = "virtual void vx::ravlet::asio::Socket::setSendBufferSize(int)";
const char* const SIG_SET_NO_DELAY = "virtual void vx::ravlet::asio::Socket::setNoDelay(bool)";
const char* const SIG_GET_TCP_REMOTE_ENDPOINT =
    "virtual vx::ravlet::asio::Endpoint vx::ravlet::asio::Socket::getTcpRemoteEndpoint() const";
const char* const SIG_ASYNC_CONNECT =
    "virtual void vx::ravlet::asio::Socket::asyncConnect(const vx::ravlet::asio::Endpoint&, "
    "vx::ravlet::asio::ConnectHandler)";
const char* const SIG_ASYNC_ACCEPT =
    "virtual void vx::ravlet::asio::Socket::asyncAccept(vx::ravlet::asio::AcceptHandler)";
const char* const SIG_ASYNC_READ_SOME =
    "virtual void vx::ravlet::asio::Socket::asyncReadSome(void*, size_t, vx::ravlet::asio::ReadHandler)";
const char* const SIG_ASYNC_SEND_TO_TCP =
    "virtual void vx::ravlet::asio::Socket::asyncSendToTcp(const void*, size_t, vx::ravlet::asio::WriteHandler)";
const char* const SIG_ASYNC_READ =
    "virtual void vx::ravlet::asio::Socket::asyncRead(void*, size_t, vx::ravlet::asio::ReadHandler)";
const char* const SIG_SEND_TO =
    "virtual void vx::ravlet::asio::Socket::sendTo(const vx::ravlet::asio::Endpoint&, const void*, std::size_t)";
const char* const SIG_ASYNC_SEND_TO_UDP =
    "virtual void vx::ravlet::asio::Socket::asyncSendToUdp(const vx::ravlet::asio::Endpoint&, const void*, size_t, "
    "vx::ravlet::asio::WriteHandler)";
const char* const SIG_ASYNC_RECEIVE_FROM =
    "virtual void vx::ravlet::asio::Socket::asyncReceiveFrom(vx::ravlet::asio::Endpoint&, void*, size_t, "
    "vx::ravlet::asio::ReadHandler)";
const char* const SIG_ASYNC_DISCARD_SOME =
    "virtual void vx::ravlet::asio::Socket::asyncDiscardSome(size_t, vx::ravlet::asio::ReadHandler)";
const char* const SIG_SET_RECEIVE_LOW_WATERMARK = "virtual void vx::ravlet::asio::Socket::setReceiveLowWatermark(int)";
const char* const SIG_DISCARD_PACKET = "asio::Socket::discardPacket()";

// Target of every discarded read; never read.
constexpr size_t DISCARD_BUFFER_SIZE = 75000;
uint8_t discardBuffer[DISCARD_BUFFER_SIZE];

// The most one truncating receive takes, and the area it names: the kernel
// counts and drops the bytes without writing here (MSG_TRUNC on a TCP
// socket), so the pages are never touched; should a kernel copy anyway, the
// bytes land in memory nobody reads.
constexpr size_t TRUNCATED_READ_LIMIT = 4 << 20;
uint8_t truncatedReadArea[TRUNCATED_READ_LIMIT];
// Steps of discardUnread: a peer that keeps sending does not hold the caller.
constexpr int DISCARD_UNREAD_STEPS = 4;

// The most one step of a read of an exact size or of a write of a whole
// buffer takes, as asio's async_read and async_write take.
constexpr size_t MAX_STEP_BYTES = 65536;

constexpr int LISTEN_BACKLOG = 4096;
// Endpoint protocols, numbered as the connection's layer-4 kinds.
constexpr int TCP_PROTOCOL = 1;
constexpr int UDP_PROTOCOL = 3;
// Pause before accepting again after the process or system ran out of descriptors or buffers.
constexpr long ACCEPT_RETRY_DELAY_MS = 100;
// What the count of the failed-accept lines counts.
const char* const ACCEPTS_FAILED = "accepts failed";

boost::asio::ip::address parseAddress(const std::string& text) {
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) {
        throw boost::system::system_error(boost::asio::error::invalid_argument);
    }
    return address;
}

boost::asio::ip::udp::endpoint toUdpEndpoint(const Endpoint& endpoint) {
    return boost::asio::ip::udp::endpoint(parseAddress(endpoint.getAddress()), endpoint.getPort());
}

// Errors after which a listener can accept again once the pressure is gone.
bool isTransientAcceptError(const boost::system::error_code& ec) {
    return ec == boost::asio::error::no_descriptors || // EMFILE
           ec == boost::system::errc::too_many_files_open_in_system || ec == boost::asio::error::connection_aborted ||
           ec == boost::asio::error::no_buffer_space;
}

} // namespace

// Logs with the socket's logger under the given function name; a socket
// without a logger logs nothing.
#define VX_SOCKET_LOG(level, signature, message)                                                                       \
    do {                                                                                                               \
        if (logger_ && logger_->isEnabledFor(level)) {                                                                 \
            ::log4cxx::helpers::MessageBuffer oss_;                                                                    \
            logger_->forcedLog(level, oss_.str(oss_ << message),                                                       \
                               ::log4cxx::spi::LocationInfo(__FILE__,                                                  \
                                                            ::log4cxx::spi::LocationInfo::calcShortFileName(__FILE__), \
                                                            signature, __LINE__));                                     \
        }                                                                                                              \
    } while (0)

const boost::posix_time::time_duration Socket::PEER_WARNING_INTERVAL = boost::posix_time::seconds(10);

struct Socket::AcceptWarnings {
    AcceptWarnings(boost::asio::io_service& ioService, utils::PeerWarnings::ArmFlush armFlush)
        : warnings(
              PEER_WARNING_INTERVAL, [] { return utils::monotonicNow(); }, std::move(armFlush)),
          flushTimer(ioService) {}

    utils::PeerWarnings warnings;
    // Under the socket's mutex_.
    boost::asio::deadline_timer flushTimer;
};

Socket::Socket(LoopContextPtr loop, const boost::asio::ip::address& localAddress, uint16_t localPort, bool tcp,
               bool ipv4, bool tls, bool verifyPeer, const std::string& peerName)
    : loop_(std::move(loop)), localAddress_(localAddress), localPort_(localPort), ipv4_(ipv4) {
    tlsContext_.emplace(boost::asio::ssl::context::tls);
    if (!tcp) {
        loop_->apart([this] { udpSocket_.emplace(loop_->get()); });
        return;
    }
    loop_->apart([&] {
        tcpSocket_.emplace(loop_->get());
        if (tls) {
            tlsStream_ = std::make_shared<TlsStream>(loop_, *tlsContext_, *tcpSocket_, verifyPeer, peerName);
        }
    });
}

// An accepted connection is plain and never shakes hands, so it gets no TLS
// context: that context alone would be most of the heap an idle accepted
// connection holds (bench/IdleConnections_bench), for nothing.
Socket::Socket(LoopContextPtr loop, bool tcp, bool ipv4)
    : loop_(std::move(loop)), localAddress_(boost::asio::ip::address_v4::any()), localPort_(0), ipv4_(ipv4) {
    loop_->apart([this, tcp] {
        if (tcp) {
            tcpSocket_.emplace(loop_->get());
        } else {
            udpSocket_.emplace(loop_->get());
        }
    });
}

Socket::~Socket() {
    close();
    if (tlsStream_) {
        tlsStream_->detach(); // its operations under way hold it, not the TCP socket
    }
    // The boost objects go here, apart from the loop's end, not after this body.
    loop_->apart([this] {
        tlsStream_.reset();
        acceptor_.reset();
        acceptRetryTimer_.reset();
        acceptWarnings_.reset();
        tcpSocket_.reset();
        udpSocket_.reset();
    });
}

uint16_t Socket::getLocalPort() { return localPort_; }

bool Socket::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return isOpenLocked();
}

// Runs under mutex_.
bool Socket::isOpenLocked() const { return tcpSocket_ ? tcpSocket_->is_open() : udpSocket_ && udpSocket_->is_open(); }

bool Socket::isIpv4() { return ipv4_; }

bool Socket::isTcp() { return static_cast<bool>(tcpSocket_); }

void Socket::setLogger(const log4cxx::LoggerPtr& logger) { logger_ = logger; }

bool Socket::operator<(const Socket& other) const {
    if (static_cast<bool>(tcpSocket_) != static_cast<bool>(other.tcpSocket_)) {
        return !tcpSocket_;
    }
    if (ipv4_ != other.ipv4_) {
        return !ipv4_;
    }
    return localPort_ < other.localPort_;
}

int Socket::getNativeHandle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tcpSocket_) {
        return tcpSocket_->native_handle();
    }
    return udpSocket_ ? udpSocket_->native_handle() : -1;
}

bool Socket::useNativeHandle(const std::function<void(int)>& use) {
    // No gate: the descriptor is only read, and the loop's end closes none.
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = -1;
    if (tcpSocket_ && tcpSocket_->is_open()) {
        fd = tcpSocket_->native_handle();
    } else if (udpSocket_ && udpSocket_->is_open()) {
        fd = udpSocket_->native_handle();
    }
    if (fd < 0) {
        return false;
    }
    use(fd);
    return true;
}

// A closed socket's -1 makes the call fail with EBADF, as it does on a closed socket.
void Socket::useNativeHandleOrNone(const std::function<void(int)>& use) {
    if (!useNativeHandle(use)) {
        use(-1);
    }
}

void Socket::checkTcp(const char* signature) const {
    if (tcpSocket_) {
        return;
    }
    throw std::runtime_error(std::string("cannot call ") + signature +
                             (udpSocket_ ? " on a UDP socket" : " on a uninitialized TCP socket"));
}

void Socket::checkUdp(const char* signature) const {
    if (udpSocket_) {
        return;
    }
    throw std::runtime_error(std::string("cannot call ") + signature +
                             (tcpSocket_ ? " on a TCP socket" : " on a uninitialized UDP socket"));
}

bool Socket::open() {
    // The options, the bind and the local port too: a close on another
    // thread frees the number they use, which another socket may take at once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (tcpSocket_) {
        openLocked(*tcpSocket_, "boost::asio::ip::tcp::socket::");
    } else if (udpSocket_) {
        openLocked(*udpSocket_, "boost::asio::ip::udp::socket::");
    }
    return tcpSocket_ || udpSocket_;
}

// Runs under mutex_; `call` names asio's socket class in the errors.
template <class AsioSocket> void Socket::openLocked(AsioSocket& socket, const std::string& call) {
    using Protocol = typename AsioSocket::protocol_type;
    boost::system::error_code ec = boost::asio::error::operation_aborted; // unless the loop takes it
    loop_->whileOpen([&] { socket.open(ipv4_ ? Protocol::v4() : Protocol::v6(), ec); });
    if (ec) {
        throw boost::system::system_error(ec, call + "open()");
    }
    if (reuseAddress_) {
        socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
    }
    if (!ec && ipv6Only_ && !ipv4_) {
        socket.set_option(boost::asio::ip::v6_only(true), ec);
    }
    if (ec) {
        throw boost::system::system_error(ec, call + "set_option()");
    }
    VX_SOCKET_LOG(::log4cxx::Level::getTrace(), SIG_OPEN, "Binding to " << localAddress_ << ":" << localPort_);
    socket.bind(typename Protocol::endpoint(localAddress_, localPort_), ec);
    if (ec) {
        VX_SOCKET_LOG(::log4cxx::Level::getWarn(), SIG_OPEN,
                      "Error binding to local address " << localAddress_ << ":" << localPort_ << " : " << ec.message());
        throw boost::system::system_error(ec, call + "bind()");
    }
    if (localPort_ == 0) {
        localPort_ = socket.local_endpoint(ec).port();
        if (ec) {
            throw boost::system::system_error(ec, "local_endpoint");
        }
    }
    VX_SOCKET_LOG(::log4cxx::Level::getTrace(), SIG_OPEN, "Bound to local port " << localPort_);
}

void Socket::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_lock<std::mutex> tlsSteps = lockTlsSteps();
    boost::system::error_code ec;
    loop_->apart([&] {
        if (tcpSocket_ && tcpSocket_->is_open()) {
            VX_SOCKET_LOG(::log4cxx::Level::getTrace(), SIG_CLOSE, "Closing socket bound to local port " << localPort_);
            boost::system::error_code ignored;
            tcpSocket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            tcpSocket_->close(ec);
        } else if (udpSocket_ && udpSocket_->is_open()) {
            VX_SOCKET_LOG(::log4cxx::Level::getTrace(), SIG_CLOSE, "Closing socket bound to local port " << localPort_);
            udpSocket_->close(ec);
        }
        boost::system::error_code ignored;
        if (acceptRetryTimer_) {
            acceptRetryTimer_->cancel(ignored);
        }
        // Destroying the acceptor closes the listening descriptor; a pending
        // accept completes with operation_aborted and ends the loop.
        acceptor_.reset();
        if (acceptWarnings_) {
            acceptWarnings_->flushTimer.cancel(ignored);
        }
    });
    tlsSteps = std::unique_lock<std::mutex>(); // unlocked: the handler below goes without it
    if (ec) {
        VX_SOCKET_LOG(::log4cxx::Level::getWarn(), SIG_CLOSE,
                      "Error closing socket bound to local port " << localPort_ << ": " << ec.message());
    }
    // Let go once unlocked: what the host's handler holds is its own.
    AcceptHandler handler;
    handler.swap(acceptHandler_);
    AcceptWarnings* const warnings = acceptWarnings_.get();
    lock.unlock();
    if (warnings) {
        // The failed accepts held back are told with the loop's end.
        warnings->warnings.flushHeld();
    }
}

void Socket::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::unique_lock<std::mutex> tlsSteps = lockTlsSteps();
    boost::system::error_code ec;
    loop_->apart([&] {
        if (tcpSocket_) {
            tcpSocket_->cancel(ec);
        } else if (udpSocket_) {
            udpSocket_->cancel(ec);
        }
    });
    if (ec) {
        VX_SOCKET_LOG(::log4cxx::Level::getWarn(), SIG_CANCEL, "Error canceling socket operations: " << ec.message());
    }
}

Endpoint Socket::getTcpRemoteEndpoint() const {
    checkTcp(SIG_GET_TCP_REMOTE_ENDPOINT);
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint peer;
    {
        // Not another socket's peer, should a close free the number meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        peer = tcpSocket_->remote_endpoint(ec);
    }
    if (ec) {
        throw boost::system::system_error(ec, "remote_endpoint");
    }
    std::string text = peer.address().to_string();
    const bool mapped = utils::stripV4MappedPrefix(text);
    return Endpoint(text, peer.port(), (mapped || peer.address().is_v4()) ? IPV4 : IPV6, 1);
}

void Socket::asyncConnect(const Endpoint& destination, ConnectHandler handler) {
    checkTcp(SIG_ASYNC_CONNECT);
    const boost::asio::ip::tcp::endpoint peer(parseAddress(destination.getAddress()), destination.getPort());
    VX_SOCKET_LOG(::log4cxx::Level::getTrace(), SIG_ASYNC_CONNECT, "Connecting to " << peer);
    loop_->startUnder(mutex_, std::move(handler), [&](auto& handover) {
        const int discover = IP_PMTUDISC_DO;
        (void)setsockopt(tcpSocket_->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover);
        if (tlsStream_) {
            // The server must prove to be the host we connect to.
            tlsStream_->expectPeer(destination.getAddress());
        }
        tcpSocket_->async_connect(peer, handover.parked());
    });
}

void Socket::asyncHandshake(ConnectHandler handler) {
    loop_->startUnder(mutex_, std::move(handler), [this](auto& handover) {
        if (!tlsStream_) {
            handover.complete(boost::asio::error::operation_not_supported);
            return;
        }
        tlsStream_->handshake(handover.parked());
    });
}

void Socket::asyncReadSome(void* buffer, size_t size, ReadHandler handler) {
    checkTcp(SIG_ASYNC_READ_SOME);
    loop_->startUnder(mutex_, std::move(handler),
                      [&](auto& handover) { readSomeLocked(buffer, size, handover.parked()); });
}

// Runs under mutex_, inside the loop's gate.
void Socket::readSomeLocked(void* buffer, size_t size, LoopContext::Parked<ReadHandler> handler) {
    if (tlsStream_) {
        tlsStream_->readSome(buffer, size, std::move(handler));
    } else {
        tcpSocket_->async_read_some(boost::asio::buffer(buffer, size), std::move(handler));
    }
}

void Socket::asyncDiscardSome(size_t size, ReadHandler handler) {
    checkTcp(SIG_ASYNC_DISCARD_SOME);
    loop_->startUnder(mutex_, std::move(handler), [&](auto& handover) {
        if (tlsStream_) {
            // Bytes under TLS are only known once decrypted, that is read.
            handover.complete(boost::asio::error::operation_not_supported, size_t{0});
            return;
        }
        tcpSocket_->async_receive(boost::asio::buffer(truncatedReadArea, std::min(size, TRUNCATED_READ_LIMIT)),
                                  MSG_TRUNC, handover.parked());
    });
}

void Socket::asyncRead(void* buffer, size_t size, ReadHandler handler) {
    checkTcp(SIG_ASYNC_READ);
    if (tlsStream_) {
        loop_->startUnder(mutex_, std::move(handler),
                          [&](auto& handover) { tlsStream_->read(buffer, size, handover.parked()); });
        return;
    }
    step(shared_from_this(), static_cast<uint8_t*>(buffer), size, 0, std::move(handler));
}

void Socket::asyncSendToTcp(const void* data, size_t size, WriteHandler handler) {
    checkTcp(SIG_ASYNC_SEND_TO_TCP);
    if (tlsStream_) {
        loop_->startUnder(mutex_, std::move(handler),
                          [&](auto& handover) { tlsStream_->write(data, size, handover.parked()); });
        return;
    }
    step(shared_from_this(), static_cast<const uint8_t*>(data), size, 0, std::move(handler));
}

// Each step of an exact read or a whole write starts under the lock, as
// every start does, never on a socket that is gone: a step that asio's
// async_read or async_write started on a loop thread could meet a close on
// another thread (which frees asio's record of the socket) or use a socket
// already let go. `Byte` is const for a write.
template <class Byte>
void Socket::step(const std::weak_ptr<ISocket>& self, Byte* data, size_t size, size_t done, ReadHandler handler) {
    auto next = [self, data, size, done, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                       size_t bytes) mutable {
        const size_t total = done + bytes;
        if (ec || bytes == 0 || total == size) {
            handler(ec, total);
            return;
        }
        if (const auto socket = std::static_pointer_cast<Socket>(self.lock())) {
            socket->step(self, data, size, total, std::move(handler));
        } else {
            handler(boost::asio::error::operation_aborted, total);
        }
    };
    loop_->startUnder(mutex_, std::move(next), [&](auto& handover) {
        const auto chunk = boost::asio::buffer(data + done, std::min(size - done, MAX_STEP_BYTES));
        if constexpr (std::is_const<Byte>::value) {
            tcpSocket_->async_write_some(chunk, handover.parked());
        } else {
            tcpSocket_->async_read_some(chunk, handover.parked());
        }
    });
}

void Socket::asyncSendToUdp(const Endpoint& destination, const void* data, size_t size, WriteHandler handler) {
    checkUdp(SIG_ASYNC_SEND_TO_UDP);
    const boost::asio::ip::udp::endpoint target = toUdpEndpoint(destination);
    loop_->startUnder(mutex_, std::move(handler), [&](auto& handover) {
        udpSocket_->async_send_to(boost::asio::buffer(data, size), target, handover.parked());
    });
}

void Socket::sendTo(const Endpoint& destination, const void* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkUdp(SIG_SEND_TO);
    const boost::asio::ip::udp::endpoint target = toUdpEndpoint(destination);
    boost::system::error_code ec;
    // In blocking mode a send that would block waits for writability and is retried.
    udpSocket_->send_to(boost::asio::buffer(data, size), target, MSG_NOSIGNAL, ec);
    if (ec) {
        throw boost::system::system_error(ec, "send_to");
    }
}

void Socket::asyncReceiveFrom(Endpoint& sender, void* buffer, size_t size, ReadHandler handler) {
    checkUdp(SIG_ASYNC_RECEIVE_FROM);
    // The completion keeps its own copy of what it needs, so it never touches
    // a socket that was destroyed while the receive was pending.
    auto senderEndpoint = std::make_shared<boost::asio::ip::udp::endpoint>();
    auto received = [&sender, senderEndpoint, ipVersion = ipv4_ ? IPV4 : IPV6,
                     handler = std::move(handler)](const boost::system::error_code& ec, size_t bytes) {
        sender = Endpoint(senderEndpoint->address().to_string(), senderEndpoint->port(), ipVersion, 3);
        handler(ec, bytes);
    };
    loop_->startUnder(mutex_, std::move(received), [&](auto& handover) {
        udpSocket_->async_receive_from(boost::asio::buffer(buffer, size), *senderEndpoint, handover.parked());
    });
}

boost::posix_time::time_duration Socket::getLastRecvTime() {
    struct timeval stamp {};
    bool stamped = false;
    useNativeHandleOrNone([&](int fd) { stamped = ioctl(fd, SIOCGSTAMP, &stamp) == 0; });
    if (stamped) {
        return boost::posix_time::microseconds(static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_usec);
    }
    VX_SOCKET_LOG(::log4cxx::Level::getWarn(), SIG_GET_LAST_RECV_TIME, "Timestamp not retrieved for packet received");
    return utils::wallClockNow();
}

boost::posix_time::time_duration Socket::getUnreadDataAge() {
    const boost::posix_time::time_duration none(0, 0, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tcpSocket_ || !tcpSocket_->is_open()) {
        return none;
    }
    const int fd = tcpSocket_->native_handle();
    int unread = 0;
    if (ioctl(fd, SIOCINQ, &unread) != 0 || unread <= 0) {
        return none;
    }
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return none;
    }
    // Every unread byte came in no later than the latest data did.
    return boost::posix_time::milliseconds(info.tcpi_last_data_recv);
}

uint64_t Socket::discardUnread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tcpSocket_ || !tcpSocket_->is_open() || tlsStream_) {
        return 0;
    }
    const int fd = tcpSocket_->native_handle();
    uint64_t taken = 0;
    for (int step = 0; step < DISCARD_UNREAD_STEPS; ++step) {
        const ssize_t n = ::recv(fd, truncatedReadArea, TRUNCATED_READ_LIMIT, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        taken += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < TRUNCATED_READ_LIMIT) {
            break;
        }
    }
    return taken;
}

// ---------------------------------------------------------------------------
// Socket options

void Socket::setIntOption(int level, int option, int value, const char* name) {
    int error = 0;
    useNativeHandleOrNone(
        [&](int fd) { error = setsockopt(fd, level, option, &value, sizeof value) == 0 ? 0 : errno; });
    if (error != 0) {
        throw std::runtime_error(std::string("failed to set ") + name + " option: " + std::strerror(error));
    }
}

void Socket::setDscp(uint8_t dscp) {
    const int trafficClass = (dscp & 0x3f) << 2;
    if (ipv4_) {
        setIntOption(IPPROTO_IP, IP_TOS, trafficClass, "IP_TOS");
    } else {
        setIntOption(IPPROTO_IPV6, IPV6_TCLASS, trafficClass, "IP_TOS");
    }
}

void Socket::setDontFragment(bool dontFragment) {
    if (!ipv4_) {
        setIntOption(IPPROTO_IPV6, IPV6_MTU_DISCOVER, dontFragment ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT,
                     "IPV6_MTU_DISCOVER");
    }
    // Also at the IPv4 level: it governs IPv4 traffic of a dual-stack socket.
    setIntOption(IPPROTO_IP, IP_MTU_DISCOVER, dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT, "IP_MTU_DISCOVER");
}

void Socket::setIpv6Only(bool ipv6Only) { ipv6Only_ = ipv6Only; }

void Socket::setReuseAddress(bool reuse) {
    // Not on a number that a close on another thread has freed.
    std::lock_guard<std::mutex> lock(mutex_);
    reuseAddress_ = reuse;
    if (!reuse || !isOpenLocked()) {
        return;
    }
    boost::system::error_code ec;
    if (tcpSocket_) {
        tcpSocket_->set_option(boost::asio::socket_base::reuse_address(true), ec);
    } else {
        udpSocket_->set_option(boost::asio::socket_base::reuse_address(true), ec);
    }
    if (ec) {
        throw boost::system::system_error(ec, "boost::asio::ip::udp::socket::set_option()");
    }
}

void Socket::setMss(int mss) {
    checkTcp(SIG_SET_MSS);
    setIntOption(IPPROTO_TCP, TCP_MAXSEG, mss, "TCP_MAXSEG");
}

void Socket::setTcpCongestionAlgorithm(const std::string& name) {
    checkTcp(SIG_SET_TCP_CONGESTION_ALGORITHM);
    int error = 0;
    useNativeHandleOrNone([&](int fd) {
        error = setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), name.size()) == 0 ? 0 : errno;
    });
    if (error != 0) {
        throw std::runtime_error("failed to set TCP_CONGESTION option: " + std::string(std::strerror(error)));
    }
}

void Socket::bindToDevice(const std::string& device) {
    int error = 0;
    useNativeHandleOrNone([&](int fd) { error = utils::bindSocketToDevice(fd, device); });
    if (error == ENAMETOOLONG) {
        throw SocketException("failed to set SO_BINDTODEVICE option: interface name too long");
    }
    if (error != 0) {
        throw SocketException("failed to set SO_BINDTODEVICE option: " + std::string(std::strerror(error)));
    }
}

void Socket::setSendBufferSize(int size) {
    checkTcp(SIG_SET_SEND_BUFFER_SIZE);
    setIntOption(SOL_SOCKET, SO_SNDBUF, size, "SO_SNDBUF");
}

void Socket::setNoDelay(bool noDelay) {
    checkTcp(SIG_SET_NO_DELAY);
    setIntOption(IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0, "TCP_NODELAY");
}

void Socket::setReceiveLowWatermark(int bytes) {
    checkTcp(SIG_SET_RECEIVE_LOW_WATERMARK);
    setIntOption(SOL_SOCKET, SO_RCVLOWAT, std::max(bytes, 1), "SO_RCVLOWAT");
}

// ---------------------------------------------------------------------------
// Accept loop, discard loop, payload sending

void Socket::asyncAccept(AcceptHandler handler) {
    checkTcp(SIG_ASYNC_ACCEPT);
    const std::weak_ptr<ISocket> self = shared_from_this();
    if (!loop_->startUnder(mutex_, std::move(handler), [&](auto& handover) { startListeningLocked(self, handover); })) {
        throw boost::system::system_error(boost::asio::error::operation_aborted, "listen: the event loop has ended");
    }
}

// Runs under mutex_ while the loop is open.
void Socket::startListeningLocked(const std::weak_ptr<ISocket>& self, LoopContext::Handover<AcceptHandler>& handler) {
    handler.keepIn(acceptHandler_);
    if (!acceptor_) {
        namespace ip = boost::asio::ip;
        // An accepted socket's address is the IPv4 wildcard; listen on the wildcard of our own family then.
        ip::address address = localAddress_;
        if (address.is_unspecified() && address.is_v4() != ipv4_) {
            address = ipv4_ ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any());
        }
        const ip::tcp::endpoint local(address, localPort_);
        ip::tcp::acceptor acceptor(loop_->get());
        boost::system::error_code ec;
        acceptor.open(local.protocol(), ec);
        if (ec) {
            throw boost::system::system_error(ec, "open");
        }
        acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec && ipv6Only_ && address.is_v6()) {
            acceptor.set_option(ip::v6_only(true), ec);
        }
        if (ec) {
            throw boost::system::system_error(ec, "set_option");
        }
        acceptor.bind(local, ec);
        if (ec) {
            throw boost::system::system_error(ec, "bind");
        }
        acceptor.listen(LISTEN_BACKLOG, ec);
        if (ec) {
            throw boost::system::system_error(ec, "listen");
        }
        if (localPort_ == 0) {
            localPort_ = acceptor.local_endpoint(ec).port();
        }
        acceptor_.emplace(std::move(acceptor));
    }
    startAcceptLocked(self);
}

// Runs under mutex_ with the acceptor open.
void Socket::startAcceptLocked(const std::weak_ptr<ISocket>& self) {
    auto accepted = std::make_shared<Socket>(loop_, true, ipv4_);
    accepted->acceptPeer_.emplace();
    accepted->setLogger(logger_);
    acceptor_->async_accept(*accepted->tcpSocket_, *accepted->acceptPeer_,
                            loop_->parked([self, accepted](const boost::system::error_code& ec) {
                                // Nothing of the listener is touched before it is known to be alive.
                                if (auto listener = std::static_pointer_cast<Socket>(self.lock())) {
                                    listener->handleAccept(self, accepted, ec);
                                }
                            }));
}

void Socket::handleAccept(const std::weak_ptr<ISocket>& self, const std::shared_ptr<Socket>& accepted,
                          const boost::system::error_code& ec) {
    if (ec) {
        if (isTransientAcceptError(ec)) {
            warnAcceptError(self, ec);
            std::lock_guard<std::mutex> lock(mutex_);
            retryAcceptLocked(self, ec);
        }
        return; // aborted by close, or a listener error: the loop ends
    }
    try {
        accepted->ipv4_ = accepted->getTcpRemoteEndpoint().getIpVersion() == IPV4;
    } catch (const boost::system::system_error&) {
        // The peer may already have reset the connection; keep our family.
    }
    AcceptHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = acceptHandler_;
    }
    if (!handler) {
        return; // closed while this accept completed; the new socket closes with its last reference
    }
    handler(accepted, ec);
    std::lock_guard<std::mutex> lock(mutex_);
    if (acceptor_ && acceptHandler_) {
        startAcceptLocked(self);
    }
}

// Runs under mutex_.
void Socket::retryAcceptLocked(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec) {
    if (!acceptor_ || !acceptHandler_) {
        return;
    }
    if (ec == boost::asio::error::connection_aborted) {
        startAcceptLocked(self);
        return;
    }
    // Out of descriptors or buffers: accepting at once would fail again at once.
    if (!acceptRetryTimer_) {
        acceptRetryTimer_.emplace(loop_->get());
    }
    acceptRetryTimer_->expires_from_now(boost::posix_time::milliseconds(ACCEPT_RETRY_DELAY_MS));
    acceptRetryTimer_->async_wait(loop_->parked([self](const boost::system::error_code& timerEc) {
        const auto listener = std::static_pointer_cast<Socket>(self.lock());
        if (!listener || timerEc) {
            return;
        }
        std::lock_guard<std::mutex> lock(listener->mutex_);
        if (listener->acceptor_ && listener->acceptHandler_) {
            listener->startAcceptLocked(self);
        }
    }));
}

// A peer that holds the process's descriptors makes every retry fail, ten
// times a second for as long as it holds them: the lines are bounded in all.
void Socket::warnAcceptError(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec) {
    if (!logger_) {
        return;
    }
    utils::PeerWarnings* warnings = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!acceptWarnings_) {
            acceptWarnings_ = std::make_unique<AcceptWarnings>(
                loop_->get(), [this, self](const boost::posix_time::time_duration& delay) {
                    return armAcceptWarningFlush(self, delay);
                });
        }
        warnings = &acceptWarnings_->warnings;
    }
    // No stream here: out of descriptors, a sanitizer's first check of a
    // stream's type (which makes a pipe) could not be made.
    const std::string text = "Error accepting connection on local port " + std::to_string(localPort_) + ": " +
                             ec.message() + "; accepting again";
    warnings->warn(logger_, ACCEPTS_FAILED, text, std::string());
}

bool Socket::armAcceptWarningFlush(const std::weak_ptr<ISocket>& self, const boost::posix_time::time_duration& delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!acceptor_) {
        return false; // closed: close told what was held back
    }
    acceptWarnings_->flushTimer.expires_from_now(delay);
    acceptWarnings_->flushTimer.async_wait(loop_->parked([self](const boost::system::error_code& ec) {
        const auto listener = std::static_pointer_cast<Socket>(self.lock());
        if (!listener || ec) {
            return;
        }
        listener->acceptWarnings_->warnings.flush();
    }));
    return true;
}

void Socket::startDiscarding() {
    checkTcp(SIG_ASYNC_READ_SOME);
    startDiscardRead(shared_from_this());
}

void Socket::startDiscardRead(const std::weak_ptr<ISocket>& self) {
    ReadHandler handler = [self](const boost::system::error_code& ec, size_t bytes) {
        // Once the socket object is gone the loop ends.
        if (auto socket = std::static_pointer_cast<Socket>(self.lock())) {
            socket->discardPacket(self, ec, bytes);
        }
    };
    loop_->startUnder(mutex_, std::move(handler), [&](auto& handover) {
        // Closed: a cancelled read is not re-armed.
        if (tcpSocket_->is_open()) {
            readSomeLocked(discardBuffer, DISCARD_BUFFER_SIZE, handover.parked());
        }
    });
}

void Socket::discardPacket(const std::weak_ptr<ISocket>& self, const boost::system::error_code& ec, size_t /*bytes*/) {
    if (ec && ec != boost::asio::error::operation_aborted) {
        // The peer closed or reset, or the socket was closed: stop quietly.
        if (!utils::isConnectionClosed(ec) && ec != boost::asio::error::bad_descriptor &&
            ec != boost::asio::ssl::error::stream_truncated) {
            VX_SOCKET_LOG(::log4cxx::Level::getWarn(), SIG_DISCARD_PACKET, SIG_DISCARD_PACKET << ": " << ec.message());
        }
        return;
    }
    startDiscardRead(self);
}

bool Socket::sendPacket(std::shared_ptr<const std::vector<uint8_t>> payload, const Endpoint& destination,
                        WriteHandler handler) {
    const int protocol = destination.getProtocol();
    if (protocol != TCP_PROTOCOL && protocol != UDP_PROTOCOL) {
        return false; // nothing this socket can send: the handler is never called
    }
    if (!payload) {
        payload = std::make_shared<const std::vector<uint8_t>>();
    }
    const void* data = payload->data();
    const size_t size = payload->size();
    // The completion holds the bytes, so the caller may drop them at once.
    WriteHandler complete = [payload, handler = std::move(handler)](const boost::system::error_code& ec, size_t bytes) {
        handler(ec, bytes);
    };
    if (protocol == TCP_PROTOCOL) {
        asyncSendToTcp(data, size, std::move(complete));
    } else {
        asyncSendToUdp(destination, data, size, std::move(complete));
    }
    return true;
}

#undef VX_SOCKET_LOG

} // namespace vx::ravlet::asio
