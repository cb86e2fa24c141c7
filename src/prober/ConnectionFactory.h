#pragma once
// Builds probe connections for the engine: from connection parameters to a
// ready connection (destination, source address and interface, raw sockets,
// layer 4 with its kernel socket, layer 5, DSCP), routes towards a
// destination, and a fresh kernel socket for an existing connection.
//
// Made by the executor once its event loop exists; every kernel socket it
// makes lives on that loop. Runs in the caller's thread and takes no lock.

#include "asio/Asio.h"

#include <boost/asio/ip/address.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vx::ravlet::net {
class Connection;
struct ConnectionParameters;
class Route;
class RouteFactory;
} // namespace vx::ravlet::net

namespace vx::ravlet::prober {

class ConnectionFactory {
public:
    ConnectionFactory(log4cxx::LoggerPtr logger, asio::IAsioFactoryPtr factory, asio::IIoServicePtr ioService,
                      std::shared_ptr<net::RouteFactory> routeFactory);
    ConnectionFactory(const ConnectionFactory&) = delete;
    ConnectionFactory& operator=(const ConnectionFactory&) = delete;

    std::shared_ptr<net::Connection> createConnection(const net::ConnectionParameters& params);
    /// A new layer-4 header and kernel socket on `localPort` (0: any).
    void reopenConnectionSocket(std::shared_ptr<net::Connection>& connection, uint16_t localPort);
    std::shared_ptr<net::Route> createRoute(const boost::asio::ip::address& destination);
    const std::shared_ptr<net::RouteFactory>& getRouteFactory() const { return routeFactory_; }

    void configureL3Connection(net::Connection& connection, const net::ConnectionParameters& params);
    void configureTcpConnection(net::Connection& connection, const net::ConnectionParameters& params);
    void configureUdpConnection(net::Connection& connection, const net::ConnectionParameters& params);
    void configureSipConnection(net::Connection& connection, const net::ConnectionParameters& params);
    void configureIcmpConnection(net::Connection& connection);
    void configureRtpConnection(net::Connection& connection, const net::ConnectionParameters& params);
    void configureOnewayTcpConnection(net::Connection& connection);
    /// A kernel socket made on the engine's loop, not opened yet.
    asio::ISocketPtr createSocket(const boost::asio::ip::address& localAddress, uint16_t localPort, bool tcp, bool ipv4,
                                  bool tls, bool verifyPeer, const std::string& peerName);

private:
    /// Opens a connection's kernel socket; a failure names the source address.
    void openConnectionSocket(const net::Connection& connection, asio::ISocket& socket);
    /// Makes the kernel socket of the connection's TCP or UDP layer, puts it
    /// into the layer (its socket and source port), sets its options and
    /// opens it.
    void configureConnectionSocket(net::Connection& connection, const net::ConnectionParameters& params);

    const log4cxx::LoggerPtr logger_;
    const asio::IAsioFactoryPtr factory_;
    const asio::IIoServicePtr ioService_;
    const std::shared_ptr<net::RouteFactory> routeFactory_;
};

using ConnectionFactoryPtr = std::shared_ptr<ConnectionFactory>;

} // namespace vx::ravlet::prober
