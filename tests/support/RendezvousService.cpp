/*
 * Runs a small TCP and UDP server for tests on one background thread and records who connects and
 * what messages arrive. The constructor opens the sockets before it starts serve(), which polls
 * them and hands ready ones to acceptOn(), readDatagram() or readStream(). Those fill the tables
 * that the public getters copy out under mutex_. Stop and drop requests travel the other way, as
 * an atomic flag set first and then a byte in the wake_ pipe that ends the poll. dialTcp() stands
 * apart and gives a caller a client connection made within a time limit.
 */
#include "support/RendezvousService.h"

#include "support/Eventually.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vx::test {

namespace {

using tcp = boost::asio::ip::tcp;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Copies the raw kernel address into the endpoint and then sets its length by family. The TCP
// endpoint type serves only as a holder of address and port, so readDatagram() uses it for UDP
// senders too.
tcp::endpoint endpointOf(const sockaddr_storage& address) {
    tcp::endpoint endpoint;
    const std::size_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(endpoint.data(), &address, size);
    endpoint.resize(size);
    return endpoint;
}

// A socket of the kind bound to address:port, with address reuse on.
int openBound(const std::string& address, uint16_t port, int type) {
    const tcp::endpoint local(boost::asio::ip::make_address(address), port);
    const int fd = ::socket(local.protocol().family(), type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        // close() may overwrite errno, so the value is kept aside for fail(), which reads errno to
        // build the exception.
        const int error = errno;
        ::close(fd);
        errno = error;
        fail("bind " + address + ":" + std::to_string(port));
    }
    return fd;
}

// Each byte is widened before the shift, so a top byte of 0x80 or more does not shift into the
// sign bit of an int. The bytes 02 00 00 00 give 2.
uint32_t littleEndian32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool hasResponseFlag(const model::natecho::UdpMessage& message) {
    for (int i = 0; i < message.flags_size(); ++i) {
        if (message.flags(i) == model::natecho::UdpMessage_Flags_RESPONSE) {
            return true;
        }
    }
    return false;
}

} // namespace

RendezvousService::RendezvousService(const Options& options) : options_(options) {
    try {
        controlListener_ = openBound(options.address, options.controlPort, SOCK_STREAM);
        echo_ = openBound(options.address, options.echoPort, SOCK_DGRAM);
        for (const uint16_t port : options.natCheckUdpPorts) {
            natCheckUdp_.push_back(openBound(options.address, port, SOCK_DGRAM));
        }
        natCheckTcp_ = openBound(options.address, options.natCheckTcpPort, SOCK_STREAM);
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so whatever was opened is closed
        // here. Descriptors not reached yet are still -1 and are skipped.
        for (const int fd : {controlListener_, echo_, natCheckTcp_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        for (const int fd : natCheckUdp_) {
            ::close(fd);
        }
        throw;
    }
    thread_ = std::thread([this] { serve(); });
}

RendezvousService::~RendezvousService() {
    // The flag goes before the byte, so that the thread woken by it finds stop_ set. The join must
    // come before the closing, because serve() uses these descriptors until it returns; after it,
    // streams_ needs no lock.
    stop_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    for (const Stream& stream : streams_) {
        ::close(stream.fd);
    }
    for (const int fd : natCheckUdp_) {
        ::close(fd);
    }
    for (const int fd : {controlListener_, echo_, natCheckTcp_, wake_[0], wake_[1]}) {
        ::close(fd);
    }
}

tcp::endpoint RendezvousService::controlEndpoint() const {
    return tcp::endpoint(boost::asio::ip::make_address(options_.address), options_.controlPort);
}

std::vector<tcp::endpoint> RendezvousService::controlPeers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controlPeers_;
}

int RendezvousService::openControlConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(streams_.begin(), streams_.end(), [](const Stream& stream) { return stream.control; }));
}

void RendezvousService::dropControlConnections() {
    // drop_ is both request and acknowledgement: serve() clears it after it has closed and erased
    // the control streams.
    drop_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    // The serving thread closes them; wait for it (bounded).
    eventually([this] { return !drop_; }, std::chrono::seconds(10));
}

std::vector<RendezvousService::Datagram> RendezvousService::echoes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return echoes_;
}

std::vector<RendezvousService::Datagram> RendezvousService::natCheckDatagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return natChecks_;
}

std::vector<RendezvousService::TcpCheck> RendezvousService::tcpChecks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tcpChecks_;
}

void RendezvousService::serve() {
    while (!stop_) {
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({controlListener_, POLLIN, 0});
        fds.push_back({natCheckTcp_, POLLIN, 0});
        fds.push_back({echo_, POLLIN, 0});
        for (const int fd : natCheckUdp_) {
            fds.push_back({fd, POLLIN, 0});
        }
        // The slots before this are fixed: the pipe, the two listeners, the echo socket, then the
        // NAT-check sockets from index 4. With two NAT-check ports the streams begin at index 6.
        const std::size_t firstStream = fds.size();
        for (const Stream& stream : streams_) {
            fds.push_back({stream.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 1000) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            char bytes[16];
            (void)!::read(wake_[0], bytes, sizeof bytes);
        }
        // Handled before the other events, which are not lost: poll() reports a socket that is
        // still ready again on the next round.
        if (drop_) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = streams_.begin(); it != streams_.end();) {
                if (it->control) {
                    ::close(it->fd);
                    it = streams_.erase(it);
                } else {
                    ++it;
                }
            }
            drop_ = false;
            continue; // the stream table changed under the poll set
        }
        if (fds[1].revents != 0) {
            acceptOn(controlListener_, true);
        }
        if (fds[2].revents != 0) {
            acceptOn(natCheckTcp_, false);
        }
        if (fds[3].revents != 0) {
            readDatagram(echo_, options_.echoPort, true);
        }
        for (std::size_t i = 0; i < natCheckUdp_.size(); ++i) {
            if (fds[4 + i].revents != 0) {
                readDatagram(natCheckUdp_[i], options_.natCheckUdpPorts[i], false);
            }
        }
        // Streams accepted above come after those polled.
        std::vector<int> ended;
        for (std::size_t i = firstStream; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN, because a hang-up or error must reach recv() in
            // readStream() to be noticed and closed.
            if (fds[i].revents == 0) {
                continue;
            }
            for (Stream& stream : streams_) {
                if (stream.fd == fds[i].fd && !readStream(stream)) {
                    ended.push_back(stream.fd);
                }
            }
        }
        // readStream() has already closed these descriptors, so they must leave the table before
        // the next poll. Accepting was done earlier in this round, so no new stream can carry a
        // number freed here.
        if (!ended.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                          [&](const Stream& s) {
                                              return std::find(ended.begin(), ended.end(), s.fd) != ended.end();
                                          }),
                           streams_.end());
        }
    }
}

void RendezvousService::acceptOn(int listener, bool control) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    Stream stream;
    stream.fd = fd;
    stream.peer = endpointOf(peer);
    stream.control = control;
    std::lock_guard<std::mutex> lock(mutex_);
    if (control) {
        controlPeers_.push_back(stream.peer);
    } else {
        TcpCheck check;
        check.sourceAddress = stream.peer.address().to_string();
        check.sourcePort = stream.peer.port();
        // An index rather than a pointer, because tcpChecks_ grows and may move its elements. It
        // stays valid since entries are only appended.
        stream.check = tcpChecks_.size();
        tcpChecks_.push_back(check);
    }
    streams_.push_back(stream);
}

void RendezvousService::readDatagram(int fd, uint16_t port, bool echo) {
    unsigned char bytes[2048];
    sockaddr_storage sender{};
    socklen_t senderSize = sizeof sender;
    const ssize_t n =
        ::recvfrom(fd, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (n < 0) {
        return;
    }
    Datagram datagram;
    const tcp::endpoint from = endpointOf(sender);
    datagram.sourceAddress = from.address().to_string();
    datagram.sourcePort = from.port();
    datagram.servicePort = port;
    const std::size_t size = static_cast<std::size_t>(n);
    // The size test comes first so that a short datagram never has its header read. The length
    // field must match exactly: a datagram of 30 bytes needs 22 there. One cut to the buffer's
    // 2048 bytes no longer matches its true length and is recorded as not parsed.
    if (size >= 8 && littleEndian32(bytes) == 2 && littleEndian32(bytes + 4) == size - 8) {
        datagram.parsed = datagram.message.ParseFromArray(bytes + 8, static_cast<int>(size - 8));
    }
    // Recorded before the answer can come back: whoever got the answer finds
    // the datagram in the record.
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the echo port asks for the RESPONSE flag and obeys echoSilent_; a NAT-check port
    // answers whatever parsed.
    const bool answer = datagram.parsed && (echo ? hasResponseFlag(datagram.message) && !echoSilent_ : true);
    if (answer) {
        const std::string& nonce = datagram.message.nonce();
        datagram.answered = ::sendto(fd, nonce.data(), nonce.size(), MSG_DONTWAIT,
                                     reinterpret_cast<const sockaddr*>(&sender), senderSize) >= 0;
    }
    (echo ? echoes_ : natChecks_).push_back(datagram);
}

bool RendezvousService::readStream(Stream& stream) {
    char bytes[256];
    const ssize_t n = ::recv(stream.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        ::close(stream.fd);
        return false;
    }
    if (stream.control) {
        return true; // the double speaks no protocol on it
    }
    std::lock_guard<std::mutex> lock(mutex_);
    TcpCheck& check = tcpChecks_[stream.check];
    // The nonce may arrive in pieces, and bytes beyond it are discarded. With 12 of 20 bytes held
    // and 15 arriving, missing is 8 and just 8 are appended.
    const std::size_t missing = NONCE_SIZE - std::min(NONCE_SIZE, check.nonce.size());
    check.nonce.append(bytes, std::min(missing, static_cast<std::size_t>(n)));
    // While silent, answered stays false, so bytes that arrive after the silence is lifted still
    // bring the reply.
    if (check.nonce.size() == NONCE_SIZE && !check.answered && !tcpCheckSilent_) {
        const char reply = 1;
        check.answered = ::send(stream.fd, &reply, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
    }
    return true;
}

int dialTcp(const tcp::endpoint& to, std::chrono::milliseconds limit) {
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail("socket");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int error = 0;
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
            socklen_t size = sizeof error;
            // Writable means the attempt is over, not that it succeeded; SO_ERROR replaces
            // EINPROGRESS with the result, 0 for a connection. Without readiness in time the error
            // becomes ETIMEDOUT.
            if (ready == 1) {
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            } else {
                error = ETIMEDOUT;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        fail("connect to " + to.address().to_string() + ":" + std::to_string(to.port()));
    }
    // Back to blocking: the double's reader waits in poll anyway.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace vx::test
