#pragma once
// The service side of the rendezvous service, as far as lab tests need one,
// in the namespace it is made in (the lab's "rendezvous" host):
//
//   - a TCP listener for control connections (the double's connections
//     dial it, so their local ports are real); it reads nothing from them
//     and can drop them all at once, which the double sees as a loss;
//   - a UDP echo port: each datagram is read as the 8-byte envelope
//     (version 2, length, both little-endian) and the message behind it; a
//     message with the RESPONSE flag is answered from the echo port with its
//     nonce, unless the service is told to stay silent;
//   - NAT-check UDP ports: each datagram is read the same way and answered
//     with its nonce;
//   - a TCP NAT-check listener: it reads NONCE_SIZE bytes from each
//     connection and writes one byte back (unless told to stay silent).
//
// Everything received is recorded for the test. Written from the datagram's
// wire format alone (the envelope by hand, the message by the generated
// class), not from the system's envelope code, so that the two check each
// other. One thread serves every socket until the service is destroyed.

#include "vx/model/natecho/UdpMessage.pb.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {

class RendezvousService {
public:
    /// The nonces this service hands out, and the length of its replies.
    static constexpr std::size_t NONCE_SIZE = 20;

    struct Options {
        std::string address; ///< an address of the calling thread's namespace
        uint16_t controlPort = 7700;
        uint16_t echoPort = 7701;
        std::vector<uint16_t> natCheckUdpPorts = {7711, 7712};
        uint16_t natCheckTcpPort = 7720;
    };

    /// One datagram received on the echo port or a NAT-check port.
    struct Datagram {
        std::string sourceAddress;
        uint16_t sourcePort = 0;
        uint16_t servicePort = 0; ///< where it arrived
        bool parsed = false;      ///< a version-2 envelope whose message parsed
        model::natecho::UdpMessage message;
        bool answered = false;
    };

    /// One connection to the TCP NAT-check listener.
    struct TcpCheck {
        std::string sourceAddress;
        uint16_t sourcePort = 0;
        std::string nonce; ///< the first NONCE_SIZE bytes it sent (fewer when it ended before)
        bool answered = false;
    };

    /// Opens every socket in the calling thread's namespace and starts
    /// serving; throws std::system_error.
    explicit RendezvousService(const Options& options);
    ~RendezvousService();
    RendezvousService(const RendezvousService&) = delete;
    RendezvousService& operator=(const RendezvousService&) = delete;

    const Options& options() const { return options_; }
    boost::asio::ip::tcp::endpoint controlEndpoint() const;

    /// Peers of the control connections accepted so far, in order.
    std::vector<boost::asio::ip::tcp::endpoint> controlPeers() const;
    /// Control connections that neither side has ended yet.
    int openControlConnections() const;
    /// Ends the service side of every open control connection.
    void dropControlConnections();

    void setEchoSilent(bool silent) { echoSilent_ = silent; }
    void setTcpCheckSilent(bool silent) { tcpCheckSilent_ = silent; }

    std::vector<Datagram> echoes() const;
    std::vector<Datagram> natCheckDatagrams() const;
    std::vector<TcpCheck> tcpChecks() const;

private:
    struct Stream {
        int fd = -1;
        boost::asio::ip::tcp::endpoint peer;
        bool control = false;
        std::size_t check = 0; ///< index into tcpChecks_ (NAT-check connections)
    };

    void serve();
    void acceptOn(int listener, bool control);
    void readDatagram(int fd, uint16_t port, bool echo);
    /// false when the stream ended and was closed.
    bool readStream(Stream& stream);

    Options options_;
    int controlListener_ = -1;
    int echo_ = -1;
    std::vector<int> natCheckUdp_;
    int natCheckTcp_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> echoSilent_{false};
    std::atomic<bool> tcpCheckSilent_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};

    mutable std::mutex mutex_;
    std::vector<Stream> streams_; // the serving thread's, read under the mutex
    std::vector<boost::asio::ip::tcp::endpoint> controlPeers_;
    std::vector<Datagram> echoes_;
    std::vector<Datagram> natChecks_;
    std::vector<TcpCheck> tcpChecks_;
    std::thread thread_;
};

/// A TCP connection from the calling thread's namespace to `to`, its socket
/// with address reuse on (so that other sockets may bind its local port, as
/// a client of the rendezvous service must allow); waits at most `limit`.
/// Returns the connected descriptor; throws std::system_error.
int dialTcp(const boost::asio::ip::tcp::endpoint& to,
            std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

} // namespace vx::test
