#pragma once
// The raw sockets of one probe connection.

#include "net/packet/Packet.h"

#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>

#include <string>

namespace vx {
namespace ravlet {
namespace net {

/// The two raw sockets (IPv4 and IPv6) on which a connection's crafted
/// packets leave, with the errno of the last failed operation on them. Owned
/// by one connection. Failures are results (false, with getLastError()),
/// except a source address the sockets cannot bind to.
class RawSockets {
public:
    /// What each socket binds to when it opens.
    struct Binding {
        /// The source address (port 0); none: the kernel chooses.
        boost::optional<boost::asio::ip::address> source;
        /// The device by name; empty: none.
        std::string device;
    };

    RawSockets() = default;
    /// Closes what is still open.
    ~RawSockets();
    RawSockets(const RawSockets&) = delete;
    RawSockets& operator=(const RawSockets&) = delete;

    /// Opens the socket of the destination's family, both when the
    /// destination is unspecified; true when one opened. Open sockets are
    /// closed first. Throws InterfaceResolutionException "Cannot use the
    /// selected source IP (...)" when a socket cannot bind to the source.
    bool open(const boost::asio::ip::address& destination, const Binding& binding);
    /// Closes both sockets; true when both closed cleanly.
    bool close();
    bool isOpen() const { return socket4_ >= 0 || socket6_ >= 0; }
    /// errno of the last failed operation.
    int getLastError() const { return lastError_; }

    /// Sends a crafted packet on the socket of its IP family to its IP
    /// destination; an IPv6 destination equal to `destination` (the
    /// connection's) keeps that address's scope. False when that socket is
    /// closed (the last error unchanged) or the send failed.
    bool send(const packet::Packet& packet, const boost::asio::ip::address& destination);

private:
    int openSocket(int family, int level, int option, int value, const Binding& binding);
    bool closeSocket(int& fd);

    int socket4_ = -1;
    int socket6_ = -1;
    int lastError_ = 0;
};

} // namespace net
} // namespace ravlet
} // namespace vx
