/*
 * Carries out the sends and reads that the hole-punch helpers ask for, all through the engine and
 * in the task's name. Datagrams leave either through a kernel socket, such as one from
 * createUdpConnection, or as a crafted packet through sendMessageRaw, which needs no socket bound
 * to the port. A read first enters its handler in the task's table of pending reads and only then
 * starts, since completed reads are matched to their handlers there.
 */
#include "HolePunchTaskView.h"

#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "net/RouteFactory.h"
#include "net/packet/Packet.h"
#include "prober/IProbeTaskServices.h"

#include <utility>

namespace vx::ravlet {

using boost::posix_time::seconds;

const HolePunchTaskView::time_duration HolePunchTaskView::tcpHolePunchConnectTimeout = seconds(10);
const HolePunchTaskView::time_duration HolePunchTaskView::udpEchoResponseTimeout = seconds(2);

// The reference outlives the temporary task pointer because the task itself exists for as long as
// its views are used.
const utils::logger_t& HolePunchTaskView::logger() const { return task()->getLogger(); }

bool HolePunchTaskView::isIpv4() const { return task()->isIpv4(); }

std::shared_ptr<net::Connection> HolePunchTaskView::createUdpConnection(int sourcePort) const {
    net::ConnectionParameters params("", 0, "", nullptr);
    params.setLayer4Protocol(net::Layer4Protocol::UDP);
    // Expects 0 to 65535: the cast keeps the low 16 bits, so 65537 would bind port 1.
    params.sourcePort = static_cast<uint16_t>(sourcePort);
    params.ipv6 = !isIpv4();
    params.openRawSockets = false;
    return engine()->createConnection(params);
}

void HolePunchTaskView::sendDatagram(const std::shared_ptr<asio::ISocket>& socket, const asio::Endpoint& target,
                                     const std::shared_ptr<std::vector<char>>& datagram) const {
    if (!socket) {
        return;
    }
    // The handler keeps the bytes until the send is over; its outcome is not looked at.
    engine()->startSocketSendTo(task(), socket, target, datagram->data(), datagram->size(),
                                [datagram](const boost::system::error_code&, std::size_t) {});
}

void HolePunchTaskView::startDatagramRead(const std::shared_ptr<asio::ISocket>& socket,
                                          HolePunchPendingReads::Handler handler) const {
    if (!socket) {
        return;
    }
    // Fetched before the handler is registered: engine() throws once the engine is gone, and the
    // table must not keep a handler for a read that never starts.
    const auto executor = engine();
    reads->add(socket, std::move(handler));
    // The engine writes the sender into the buffer, which the read owns.
    auto buffer = std::make_shared<asio::SocketBuffer>(socket, asio::Endpoint(), UDP_REPLY_SIZE);
    executor->startSocketRead(task(), boost::posix_time::not_a_date_time, socket, buffer, 0);
}

void HolePunchTaskView::startTcpRead(const std::shared_ptr<asio::ISocket>& socket, std::size_t size,
                                     HolePunchPendingReads::Handler handler) const {
    if (!socket) {
        return;
    }
    // As in startDatagramRead, the engine comes first so that a throw leaves no handler behind.
    const auto executor = engine();
    reads->add(socket, std::move(handler));
    auto buffer = std::make_shared<asio::SocketBuffer>(socket, asio::Endpoint(), size);
    executor->startSocketTcpRead(task(), boost::posix_time::not_a_date_time, socket, buffer, size);
}

HolePunchTaskView::PacketPtr HolePunchTaskView::buildUdpPacket(const boost::asio::ip::address& destination,
                                                               int sourcePort, int destinationPort,
                                                               const std::vector<char>& payload) const {
    const auto route = engine()->createRoute(destination);
    auto packet = std::make_shared<net::packet::Packet>();
    // The destination's family picks the IP header, whatever the family of the task's own
    // connection.
    if (destination.is_v4()) {
        net::packet::Ipv4Layer ip;
        ip.setSourceIp(route->getSourceAddress().to_string());
        ip.setDestinationIp(destination.to_string());
        packet->push(ip);
    } else {
        net::packet::Ipv6Layer ip;
        ip.setSourceIp(route->getSourceAddress().to_string());
        ip.setDestinationIp(destination.to_string());
        packet->push(ip);
    }
    net::packet::UdpLayer udp;
    udp.setSourcePort(static_cast<uint16_t>(sourcePort));
    udp.setDestinationPort(static_cast<uint16_t>(destinationPort));
    packet->push(udp);
    // An empty payload gives a packet that ends with the UDP header.
    if (!payload.empty()) {
        packet->push(net::packet::RawLayer(std::vector<uint8_t>(payload.begin(), payload.end())));
    }
    packet->craft();
    return packet;
}

void HolePunchTaskView::sendMessageRaw(int sourcePort, const asio::Endpoint& target,
                                       const std::vector<char>& payload) const {
    boost::system::error_code ec;
    // Takes only a literal address and looks up no names: "localhost" sets ec and nothing is sent.
    const auto address = boost::asio::ip::make_address(target.getAddress(), ec);
    if (ec) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Not an address: " << target);
        return;
    }
    PacketPtr packet;
    // Only a missing route is swallowed here; anything else, such as the engine being gone,
    // reaches the caller.
    try {
        packet = buildUdpPacket(address, sourcePort, target.getPort(), payload);
    } catch (const net::RouteException& e) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Failed to find route for " << target << ": " << e.what());
        return;
    }
    if (packet) {
        engine()->sendTaskPacketAfter(task(), packet, boost::posix_time::not_a_date_time, prober::BeforeSendHook());
    }
}

} // namespace vx::ravlet
