#pragma once
// The raw sockets of one probe connection, as the connection uses them.

#include "net/packet/Packet.h"

#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>

#include <memory>
#include <string>

namespace vx {
namespace ravlet {
namespace net {

/// The two raw sockets (IPv4 and IPv6) on which a connection's crafted
/// packets leave, with the errno of the last failed operation on them. Owned
/// by one connection. RawSockets opens the kernel's; tests hand a connection
/// sockets of their own that record what it sends. Failures are results
/// (false, with getLastError()), except a source address the sockets cannot
/// bind to.
class IRawSockets {
public:
    /// What each socket binds to when it opens.
    struct Binding {
        /// The source address (port 0); none: the kernel chooses.
        boost::optional<boost::asio::ip::address> source;
        /// The device by name; empty: none.
        std::string device;
    };

    virtual ~IRawSockets() = default;

    /// Opens the socket of the destination's family, both when the
    /// destination is unspecified; true when one opened. Open sockets are
    /// closed first. Throws InterfaceResolutionException "Cannot use the
    /// selected source IP (...)" when a socket cannot bind to the source.
    virtual bool open(const boost::asio::ip::address& destination, const Binding& binding) = 0;
    /// Closes both sockets; true when both closed cleanly.
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    /// errno of the last failed operation.
    virtual int getLastError() const = 0;
    /// Sends a crafted packet on the socket of its IP family to its IP
    /// destination; an IPv6 destination equal to `destination` (the
    /// connection's) keeps that address's scope. False when that socket is
    /// closed (the last error unchanged) or the send failed.
    virtual bool send(const packet::Packet& packet, const boost::asio::ip::address& destination) = 0;
};

using IRawSocketsPtr = std::unique_ptr<IRawSockets>;

} // namespace net
} // namespace ravlet
} // namespace vx
