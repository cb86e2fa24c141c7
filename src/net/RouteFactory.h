#pragma once
// Which local interface and source address a packet towards a destination
// leaves by: kernel route queries over netlink and a cached table of the
// running local interfaces.

#include "net/Interface.h"

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vx {
namespace ravlet {
namespace net {

/// Base of the errors of route and interface resolution.
class ResolutionException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A requested interface or source address cannot be used.
class InterfaceResolutionException : public ResolutionException {
public:
    using ResolutionException::ResolutionException;
};

/// No route or no interface towards a destination.
class RouteException : public ResolutionException {
public:
    RouteException() : ResolutionException("No route to host") {}
    using ResolutionException::ResolutionException;
};

/// Hash of an address: an IPv4 address hashes to its value, an IPv6 address
/// to a hash over its bytes; the scope identifier is not hashed.
struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& address) const;
};

/// One resolved route: the outgoing interface and the source address.
class Route {
public:
    Route(const Interface& interface, const boost::asio::ip::address& sourceAddress);
    virtual ~Route() = default;

    Interface getInterface() const { return interface_; }
    MacAddress getMacAddress() const { return interface_.mac; }
    boost::asio::ip::address getSourceAddress() const { return sourceAddress_; }

private:
    Interface interface_;
    boost::asio::ip::address sourceAddress_;
};

/// "eth0 (MAC), mtu4 1500, mtu6 1500 (MAC), inet 192.0.2.7, mtu4 1500"
std::ostream& operator<<(std::ostream& out, const Route& route);

/// Resolves routes; shared by every thread that creates connections.
class RouteFactory {
public:
    struct source_route_t {
        std::string interfaceName;
        boost::asio::ip::address sourceAddress{boost::asio::ip::address_v4()};
    };

    using InterfaceTable = std::unordered_map<std::string, Interface>;

    /// How long the interface table is used before it is read again.
    static const boost::posix_time::time_duration REFRESH_INTERVAL;

    /// Logger "route", empty table: the first route refreshes it.
    RouteFactory();
    /// Logger "<parent>.route"; reads the interface table now.
    explicit RouteFactory(const log4cxx::LoggerPtr& parent);
    virtual ~RouteFactory() = default;

    RouteFactory(const RouteFactory&) = delete;
    RouteFactory& operator=(const RouteFactory&) = delete;

    /// The route towards `destination`; throws RouteException when there is
    /// none or its interface is not running.
    std::shared_ptr<Route> createRoute(const boost::asio::ip::address& destination);

    /// The running interface of that name; an unknown name reads the table
    /// again once, then throws RouteException.
    Interface getInterface(const std::string& name);

    /// The kernel's outgoing interface and preferred source towards
    /// `destination`; throws RouteException when it has no unicast route.
    source_route_t fetchRouteTo(const boost::asio::ip::address& destination);

    /// The running local interfaces with their MACs and MTUs. Throws
    /// std::runtime_error when the system cannot list them.
    static InterfaceTable getLocalInterfaces();

    /// "Interfaces:\n" and a tab-indented line per interface.
    std::ostream& print(std::ostream& out) const;
    void logInterfaces(const log4cxx::LevelPtr& level) const;

private:
    bool lookUp(const std::string& name, Interface& interface) const;
    /// Reads the table again when `force` is set or it is older than the
    /// refresh interval. Returns whether it was read.
    bool refresh(bool force);

    log4cxx::LoggerPtr logger_;
    boost::posix_time::time_duration lastRefresh_;
    InterfaceTable interfaces_;
    mutable std::mutex mutex_;
};

/// Asks the kernel for its route to `destination` (an IPv4 or IPv6 address in
/// text form; an IPv6 address may carry a "%" and the interface name or index
/// it is scoped to). On a unicast route writes the outgoing interface's name
/// and the preferred source address and returns true; false otherwise.
bool queryRoute(const std::string& destination, std::string& interfaceName, std::string& sourceAddress);

/// The interface that holds the local address `address`, with the MTU of that
/// address family. An empty name when no interface holds it; `error` is set
/// when the system could not be asked.
Interface findInterfaceByAddress(const boost::asio::ip::address& address, std::string& error);

} // namespace net
} // namespace ravlet
} // namespace vx
