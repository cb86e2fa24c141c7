/*
 * Turns a set of connection parameters into a connection ready for probing, and gives an existing
 * connection a new layer-4 header and socket. The build runs upwards: addresses and interface
 * first, then raw sockets, the layer-4 header, its kernel socket, and layer 5 last. Each step
 * reads what earlier ones left in the connection, so the order matters: the socket takes its
 * family from the chosen source address, and layer 5 may need the port the kernel gave. Failures
 * to find an interface or open the socket during a build surface as InterfaceResolutionException,
 * while unparsable address text throws boost's system_error.
 */
#include "prober/ConnectionFactory.h"

#include "net/Connection.h"
#include "net/RouteFactory.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace vx::ravlet::prober {

namespace {

// IPv6 text first (a "%" suffix gives the scope: an interface name for
// link-local addresses, else a number), then IPv4 dotted text. Anything else
// throws boost::system::system_error (invalid argument).
boost::asio::ip::address parseAddress(const std::string& text) { return boost::asio::ip::make_address(text); }

} // namespace

ConnectionFactory::ConnectionFactory(log4cxx::LoggerPtr logger, asio::IAsioFactoryPtr factory,
                                     asio::IIoServicePtr ioService, std::shared_ptr<net::RouteFactory> routeFactory)
    : logger_(std::move(logger)), factory_(std::move(factory)), ioService_(std::move(ioService)),
      routeFactory_(std::move(routeFactory)) {}

// Nothing is returned when a step throws: the half-built connection is held by this function alone
// until the end and goes with the exception.
std::shared_ptr<net::Connection> ConnectionFactory::createConnection(const net::ConnectionParameters& params) {
    auto connection = std::make_shared<net::Connection>(params.agentId, params.taskId, params.round);

    // The destination must be in place before configureL3Connection, which may ask for a route to
    // it. Without one the connection listens: both addresses become the wildcard of the family
    // that params.ipv6 picks, on the interface "any". These stay unless the parameters name a
    // source address or an interface.
    if (!params.destination.empty()) {
        connection->layer3_.destinationAddress = parseAddress(params.destination);
    } else {
        const boost::asio::ip::address unspecified = params.ipv6
                                                         ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                                         : boost::asio::ip::address(boost::asio::ip::address_v4::any());
        connection->layer3_.sourceAddress = unspecified;
        connection->layer3_.destinationAddress = unspecified;
        connection->interface_ = net::Interface("any");
    }

    configureL3Connection(*connection, params);

    if (params.openRawSockets) {
        // A connection whose raw sockets failed still comes back: isOpen tells.
        connection->openRawSockets();
    }

    // Layer 4, then its kernel socket (whose port the crafted probes share),
    // then layer 5, which may read that port.
    connection->setLayer4(params);
    if (connection->usesKernelSocket()) {
        configureConnectionSocket(*connection, params);
    }
    connection->setLayer5(params);

    // Zero or less leaves the connection's own DSCP as it was built.
    if (params.dscp > 0) {
        connection->setDscp(params.dscp);
    }
    return connection;
}

// Fills in source address, interface, source MAC and family. With resolveSource, a given source
// address wins and its interface is looked up if unnamed; otherwise the route to the destination
// supplies both. Without resolveSource the parameters are taken as they stand, and whatever they
// leave empty keeps its earlier value.
void ConnectionFactory::configureL3Connection(net::Connection& connection, const net::ConnectionParameters& params) {
    if (params.bindSource) {
        connection.setBindSource();
    }
    if (params.resolveSource) {
        if (!params.sourceAddress.empty()) {
            const boost::asio::ip::address source = parseAddress(params.sourceAddress);
            connection.layer3_.sourceAddress = source;
            connection.setBindSource();
            connection.interface_ = params.interface;
            if (!connection.interface_.name.empty()) {
                // Device binding is asked for when the caller named the interface; one found by
                // address or by route leaves the flag alone.
                connection.bindToDevice_ = true;
            } else {
                LOG4CXX_DEBUG(logger_, "Interface not provided, lookup using IP " << params.sourceAddress);
                std::string error;
                connection.interface_ = net::findInterfaceByAddress(source, error);
                if (!error.empty()) {
                    throw net::InterfaceResolutionException(error);
                }
                // The lookup can fail in two ways: with an error text, thrown above, or with no
                // text and a nameless interface, caught here so that no connection goes on without
                // a known interface.
                if (connection.interface_.name.empty()) {
                    throw net::InterfaceResolutionException("Cannot use the selected interface (" +
                                                            params.sourceAddress + ")");
                }
            }
        } else if (!params.destination.empty()) {
            // Reads the parsed address from the connection, not the text in params, so a caller of
            // this method alone must have set destinationAddress first.
            const auto route = createRoute(connection.layer3_.destinationAddress);
            connection.layer3_.sourceAddress = route->getSourceAddress();
            connection.interface_ = route->getInterface();
        }
    } else {
        if (!params.interface.name.empty()) {
            connection.interface_ = params.interface;
            connection.bindToDevice_ = true;
        }
        if (!params.sourceAddress.empty()) {
            connection.layer3_.sourceAddress = parseAddress(params.sourceAddress);
        }
    }
    // Done after all branches because both values derive from the final choice: the MAC from the
    // interface, the family from the source address. configureConnectionSocket later reads isIpv6
    // to pick the socket's family.
    connection.layer2_.sourceMac = connection.interface_.mac;
    connection.layer3_.isIpv6 = connection.layer3_.sourceAddress.is_v6();
}

// The TCP layer has to exist before the socket is made: configureConnectionSocket tells TCP from
// UDP by whether tcp() is null, and attaches the socket to the connection.
void ConnectionFactory::configureTcpConnection(net::Connection& connection, const net::ConnectionParameters& params) {
    connection.setTcp(params.sourcePort, params.destinationPort, params.tls);
    configureConnectionSocket(connection, params);
}

void ConnectionFactory::configureUdpConnection(net::Connection& connection, const net::ConnectionParameters& params) {
    connection.setUdp(params.sourcePort, params.destinationPort);
    configureConnectionSocket(connection, params);
}

void ConnectionFactory::configureConnectionSocket(net::Connection& connection,
                                                  const net::ConnectionParameters& params) {
    const bool tcp = connection.tcp() != nullptr;
    // TLS and the peer check are TCP's alone.
    const auto socket = tcp ? createSocket(connection.layer3_.sourceAddress, params.sourcePort, true,
                                           !connection.layer3_.isIpv6, params.tls, params.verifyPeer, params.sipFrom)
                            : createSocket(connection.layer3_.sourceAddress, params.sourcePort, false,
                                           !connection.layer3_.isIpv6, false, false, std::string());
    connection.attachSocket(socket);
    // Address reuse is on for a listener (destination port 0) or a fixed source port, and off for
    // a client on a port the kernel picks. Source 0 to destination 443 gives false; source 5060 to
    // 443 gives true; source 0 with destination 0 gives true.
    socket->setReuseAddress(params.destinationPort == 0 || params.sourcePort != 0);
    // A connection without a destination listens on its family's wildcard;
    // the other family's wildcard of the port is another connection's.
    socket->setIpv6Only(params.destination.empty() && connection.layer3_.isIpv6);
    socket->setLogger(logger_);
    openConnectionSocket(connection, *socket);
    // An MSS of 0 or less leaves the system's own value in force.
    if (tcp && params.mss >= 1) {
        socket->setMss(params.mss);
    }
    socket->setDscp(static_cast<uint8_t>(params.dscp & 0xff));
    // Read back after opening, since a requested port of 0 is replaced by the one the kernel
    // picked. The header must carry that real port, or crafted probes and the kernel socket would
    // differ.
    connection.setSourcePort(socket->getLocalPort());
    if (connection.bindToDevice_ && !connection.interface_.name.empty()) {
        LOG4CXX_TRACE(logger_, "SO_BINDTODEVICE needed on " << (tcp ? "TCP" : "UDP") << " socket " << connection);
        socket->bindToDevice(connection.interface_.name);
    }
}

// Translates the socket's system_error into the exception type that a failed interface lookup
// throws, so callers of a build handle one type for both. reopenConnectionSocket opens its socket
// directly, and there the system_error passes through unchanged.
void ConnectionFactory::openConnectionSocket(const net::Connection& connection, asio::ISocket& socket) {
    try {
        socket.open();
    } catch (const boost::system::system_error& e) {
        // The interface line, and why (a port another program holds, say).
        throw net::InterfaceResolutionException("Cannot use the selected interface (" +
                                                connection.layer3_.sourceAddress.to_string() +
                                                "): " + e.code().message());
    }
}

// This and the other single-layer setters work on a connection that already exists;
// createConnection does not call them but goes through setLayer4 and setLayer5.
void ConnectionFactory::configureSipConnection(net::Connection& connection, const net::ConnectionParameters& params) {
    connection.setSip(params.sipFrom, params.sipTo, params.sipTls);
}

void ConnectionFactory::configureIcmpConnection(net::Connection& connection) { connection.setIcmp(); }

void ConnectionFactory::configureRtpConnection(net::Connection& connection, const net::ConnectionParameters& params) {
    connection.setRtp(params.codec);
}

void ConnectionFactory::configureOnewayTcpConnection(net::Connection& connection) { connection.setOnewayTcp(); }

asio::ISocketPtr ConnectionFactory::createSocket(const boost::asio::ip::address& localAddress, uint16_t localPort,
                                                 bool tcp, bool ipv4, bool tls, bool verifyPeer,
                                                 const std::string& peerName) {
    return factory_->createSocket(ioService_, localAddress, localPort, tcp, ipv4, tls, verifyPeer, peerName);
}

// Keeps the connection's addresses and interface and replaces what sits above them. The header is
// restarted first, so that the new socket is attached to the new header. If opening throws, the
// source port is not written back and the RTP sequence is not restarted.
void ConnectionFactory::reopenConnectionSocket(std::shared_ptr<net::Connection>& connection, uint16_t localPort) {
    connection->restartLayer4(localPort);
    if (connection->usesKernelSocket()) {
        const auto socket = createSocket(connection->layer3_.sourceAddress, localPort, connection->tcp() != nullptr,
                                         !connection->layer3_.isIpv6, false, false, std::string());
        // Attached before it opens: a socket that fails to open stays with the new header.
        connection->attachSocket(socket);
        socket->setLogger(logger_);
        socket->open();
        // With localPort 0 this is where the header learns the port the kernel chose.
        connection->setSourcePort(socket->getLocalPort());
    }
    // Runs with or without a kernel socket, so the RTP sequence starts afresh on each successful
    // reopen.
    connection->restartRtpSequence();
}

std::shared_ptr<net::Route> ConnectionFactory::createRoute(const boost::asio::ip::address& destination) {
    return routeFactory_->createRoute(destination);
}

} // namespace vx::ravlet::prober
