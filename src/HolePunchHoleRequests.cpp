/*
 * Checks each hole request, then takes one of two paths. A UDP request becomes a single packet,
 * remembered by its pointer and sent six times; handlePacketSent uses that pointer to tell the
 * service of the first send. A TCP request is acknowledged at once, waits, and then starts one
 * connect per client port, whose outcome handleHolePunchConnect turns into a retry, an end or a
 * socket for the owner's callback. A connect's id is also its timer number, which is how
 * handleTimeout finds its entry. The control connection, the registered ports and the callback are
 * read under the state lock, held briefly.
 */
#include "HolePunchHoleRequests.h"

#include "HolePunchIdLists.h"
#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "net/RouteFactory.h"
#include "net/packet/Packet.h"
#include "prober/IProbeTaskServices.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>

namespace vx::ravlet {

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

// Offsets from the moment the request is handled, not gaps between sends: the six sends are all
// scheduled together and the last goes out after 1.2 seconds.
const std::vector<time_duration> udpHolePunchSchedule = {milliseconds(0),   milliseconds(20),  milliseconds(50),
                                                         milliseconds(200), milliseconds(600), milliseconds(1200)};
const time_duration tcpHolePunchRetryDelay = milliseconds(100);
/// The engine's task dispatch delay plus 50 ms.
const time_duration tcpHoleWaitAddend = milliseconds(250);
// Attempts count from 1, so a port gets at most nine retries after its first connect.
constexpr int tcpHolePunchAttemptLimit = 10;

/// The host a request names, as our lines name it: it comes from another
/// agent, so it is cut to a bounded length and kept on one printable line.
constexpr std::size_t HOST_TEXT_LIMIT = 64;
// Cuts first and cleans afterwards, so the work is bounded however long the host is. A host of 70
// characters comes out as its first 64 followed by "...", 67 in all.
std::string hostText(const std::string& host) {
    std::string text = host.substr(0, HOST_TEXT_LIMIT);
    for (char& c : text) {
        // The cast matters: isprint is undefined for negative values, which a plain char holds for
        // bytes above 127 where char is signed.
        if (!std::isprint(static_cast<unsigned char>(c))) {
            c = '?';
        }
    }
    // Tests the original length, since the text itself is never longer than the limit.
    if (host.size() > HOST_TEXT_LIMIT) {
        text += "...";
    }
    return text;
}

/// A hole may only be punched towards a unicast address of another host.
bool isPunchableHost(const boost::asio::ip::address& address) {
    if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) {
        return false;
    }
    if (address.is_v4()) {
        const auto v4 = address.to_v4();
        if (v4 == boost::asio::ip::address_v4::broadcast()) {
            return false;
        }
    } else if (address.to_v6().is_v4_mapped()) {
        return isPunchableHost(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
    }
    return true;
}

} // namespace

void HolePunchHoleRequests::setHolePunchedSocketCallback(const HolePunchedSocketCallback& callback) {
    // The lock pairs with the one in handleHolePunchConnect, which copies the callback on the
    // strand. A new callback applies to connects that succeed later; an empty one has their
    // sockets closed.
    const auto lock = view_.lockState();
    holePunchedSocketCallback_ = callback;
}

void HolePunchHoleRequests::handlePacketSent(const PacketPtr& packet, const boost::system::error_code& error) {
    // Packets are matched by pointer. Sends of the task's other packets, and the later sends of a
    // hole datagram already dealt with, find no entry and end here.
    const auto found = pendingHoleDatagrams_.find(packet);
    if (found == pendingHoleDatagrams_.end()) {
        return;
    }
    // Copies the entry by value, because the erase below destroys it while the request id is still
    // needed.
    const auto [requestId, accepted] = found->second;
    pendingHoleDatagrams_.erase(found);
    if (error) {
        return;
    }
    const auto lock = view_.lockState();
    // Without a control connection there is nobody to tell, and the report is dropped.
    if (const auto connection = view_.control()) {
        if (accepted) {
            connection->notifyHoleRequestAccepted(requestId);
        } else {
            connection->notifyHoleDatagramSent(requestId);
        }
    }
}

void HolePunchHoleRequests::endTimers() {
    connectTimeouts_.end();
    steps_.end();
}

void HolePunchHoleRequests::handleTimeout(int timerId) {
    connectTimeouts_.forget(timerId);
    // The entry is gone once the connect has succeeded or given up, so a time-out that still
    // arrives then does nothing.
    const auto found = pendingConnections_.find(timerId);
    if (found == pendingConnections_.end()) {
        return;
    }
    const PendingConnection pending = found->second;
    pendingConnections_.erase(found);
    handleConnectionTimeout(pending);
}

// Requests are relayed from other agents at their rate: what they make us
// warn of is bounded in all (view_.peerWarnings), each named by the
// requesting host.
void HolePunchHoleRequests::handleHoleRequest(const natecho::HoleRequestInformation& request, std::string requestId) {
    const std::string host = hostText(request.host);
    if (request.clientPorts.empty()) {
        warn("hole requests without client ports ignored", "Received hole request having no client ports", host);
        return;
    }
    // From here on there is at least one client port, which the front() call of the UDP path
    // relies on.
    const bool udp = request.protocol == natecho::UDP;
    if (!udp && !tcpHolePunching_) {
        warn("unexpected TCP hole requests ignored", "Received unexpected TCP hole request", host);
        return;
    }
    // The request comes from outside: punch only towards another host's unicast address.
    boost::system::error_code ec;
    // Parses address literals only: a host name is an error here and is never looked up. The
    // error_code overload reports bad text without throwing.
    const auto address = boost::asio::ip::make_address(request.host, ec);
    if (ec) {
        warn("hole requests refused for their host", "Refused hole request for " + host + ": not an address literal",
             host, "Refused hole request for a host: not an address literal");
        return;
    }
    if (!isPunchableHost(address)) {
        warn("hole requests refused for their host",
             "Refused hole request for " + host + ": not a unicast host address", host,
             "Refused hole request for a host: not a unicast host address");
        return;
    }
    if (udp) {
        bool registered = false;
        {
            // The block ends the lock before the warning is written or the hole is started.
            const auto lock = view_.lockState();
            registered = view_.isUdpServerRegistered(request.localPort);
        }
        if (!registered) {
            warn("UDP hole requests from unregistered ports refused",
                 "Refused UDP hole request from port " + std::to_string(request.localPort) +
                     ": not a registered UDP server port",
                 host);
            return;
        }
        handleUdpHoleRequest(address, request.clientPorts.front(), request.localPort, std::move(requestId));
        return;
    }
    // The address as parsed, not the request's text: an IPv6 scope may carry any text behind its "%".
    const std::string literal = address.to_string();
    // A copy, since the request is const and the list may be shortened below.
    std::vector<uint16_t> ports = request.clientPorts;
    if (ports.size() > HolePunchTaskView::MAX_HOLE_REQUEST_PORTS) {
        const std::string cut = " with " + std::to_string(ports.size()) + " client ports: only the first " +
                                std::to_string(HolePunchTaskView::MAX_HOLE_REQUEST_PORTS) + " are tried";
        warn("hole requests with too many client ports cut", "Hole request for " + literal + cut, literal,
             "Hole request for a host" + cut);
        ports.resize(HolePunchTaskView::MAX_HOLE_REQUEST_PORTS);
    }
    // A special value such as not_a_date_time has no usable millisecond count, so it is taken as
    // no wait.
    const int64_t waited = request.waitTime.is_special() ? 0 : request.waitTime.total_milliseconds();
    // One and a half times the requested wait plus 250 ms, in whole milliseconds: 200 gives 300 +
    // 250 = 550 ms. A negative wait counts as 0 and gives 250 ms.
    const time_duration delay = milliseconds(std::max<int64_t>(waited, 0) * 3 / 2) + tcpHoleWaitAddend;
    handleTcpHoleRequest(literal, ports, delay, std::move(requestId));
}

void HolePunchHoleRequests::warn(const char* counted, const std::string& text, const std::string& host,
                                 const std::string& unnamed) const {
    const std::string& prefix = logger().prefix;
    if (unnamed.empty()) {
        view_.peerWarnings->warn(logger().logger, counted, prefix + text, host);
    } else {
        view_.peerWarnings->warn(logger().logger, counted, {prefix + text, host, prefix + unnamed}, host);
    }
}

void HolePunchHoleRequests::handleUdpHoleRequest(const boost::asio::ip::address& host, int clientPort, int localPort,
                                                 std::string requestId) {
    LOG4CXX_DEBUG(logger().logger, logger().prefix << "Received UDP hole request for " << host << ":" << clientPort);
    PacketPtr packet;
    // A host without a route, or a packet that could not be built, ends the request before
    // anything is remembered or scheduled, so the service gets no report for it.
    try {
        packet = view_.buildUdpPacket(host, localPort, clientPort, {});
    } catch (const net::RouteException& e) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Failed to find route for " << host << ": " << e.what());
        return;
    }
    if (!packet) {
        return;
    }
    const auto executor = view_.engine();
    const auto task = view_.task();
    // Stored before the first send is scheduled, so handlePacketSent finds the entry. The schedule
    // reuses this same packet object, which keeps the pointer valid as the key.
    pendingHoleDatagrams_[packet] = std::make_pair(std::move(requestId), false);
    for (const auto& offset : udpHolePunchSchedule) {
        executor->sendTaskPacketAfter(task, packet, offset, prober::BeforeSendHook());
    }
}

void HolePunchHoleRequests::handleTcpHoleRequest(const std::string& host, const std::vector<uint16_t>& ports,
                                                 time_duration delay, std::string requestId) {
    LOG4CXX_DEBUG(logger().logger, logger().prefix << "Received TCP hole request for " << host << ":"
                                                   << formatIdList(ports)
                                                   << " (wait time: " << delay.total_milliseconds() << "ms)");
    {
        // The service hears of the acceptance before the wait begins, so it says nothing about
        // whether a connect will succeed. The block releases the lock before the timer is set up.
        const auto lock = view_.lockState();
        if (const auto connection = view_.control()) {
            connection->notifyHoleRequestAccepted(requestId);
        }
    }
    // The lambda holds its own copies of host and ports, as the caller's are gone when the delay
    // ends. Each step takes a fresh number, so waits of several requests can run side by side.
    steps_.keepHelperCallback(
        nextStep_++, *view_.engine(), view_.task(), delay, this,
        [host, ports](HolePunchHoleRequests& requests) { requests.startTcpConnections(host, ports); });
}

void HolePunchHoleRequests::startTcpConnections(const std::string& host, const std::vector<uint16_t>& ports) {
    // The try block encloses the whole loop: an exception at one port leaves the ports after it
    // untried, while connects already started go on.
    try {
        for (const uint16_t port : ports) {
            startTcpHolePunchConnection(
                asio::Endpoint(host, port, view_.isIpv4() ? asio::IPV4 : asio::IPV6, int(net::Layer4Protocol::TCP)), 1,
                boost::none);
        }
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger().logger,
                      logger().prefix << "Can't do hole punching for " << host << " because: " << e.what());
    }
}

void HolePunchHoleRequests::startTcpHolePunchConnection(const asio::Endpoint& target, int attempt,
                                                        const boost::optional<int>& connectionId) {
    const auto executor = view_.engine();
    const auto task = view_.task();
    net::ConnectionParameters params(target.getAddress(), target.getPort(), "", nullptr);
    params.setLayer4Protocol(net::Layer4Protocol::TCP);
    // Connecting from the control connection's local port lets a NAT that maps by local port reuse
    // the mapping the service already sees.
    params.sourcePort = static_cast<uint16_t>(view_.controlSourcePort());
    params.ipv6 = !view_.isIpv4();
    params.openRawSockets = false;
    const auto connection = executor->createConnection(params);
    const auto socket = connection->getSocket();
    int id = 0;
    // A retry brings the id of its first attempt and sets no further time-out; a first attempt
    // takes a new id and registers its socket under it.
    if (connectionId) {
        id = *connectionId;
    } else {
        id = nextConnectionId_++;
        pendingConnections_[id] = PendingConnection{socket, target};
        connectTimeouts_.keep(id,
                              executor->scheduleTaskTimeout(task, HolePunchTaskView::tcpHolePunchConnectTimeout, id));
    }
    // The completion handler captures the connection, which keeps it alive while the connect is
    // pending.
    executor->startSocketConnect(
        task, socket, target,
        prober::bindHelperWeakly(
            task, this,
            [connection, id, attempt](HolePunchHoleRequests& requests, const boost::system::error_code& error) {
                requests.handleHolePunchConnect(connection, id, attempt, error);
            }));
}

void HolePunchHoleRequests::handleHolePunchConnect(const std::shared_ptr<net::Connection>& connection, int connectionId,
                                                   int attempt, const boost::system::error_code& error) {
    const asio::Endpoint target = connection->getDestinationEndpoint();
    if (error) {
        // Once per attempt of every port of every request: bounded as the warnings are.
        const std::string& prefix = logger().prefix;
        const std::string port = std::to_string(target.getPort());
        const std::string attempted = " (attempt " + std::to_string(attempt) + ")";
        view_.peerWarnings->write(log4cxx::Level::getInfo(), logger().logger, "hole-punch connects failed",
                                  {prefix + "Failed to connect to " + target.getAddress() + ":" + port + attempted,
                                   target.getAddress(),
                                   prefix + "Failed to connect to a host on port " + port + attempted},
                                  target.getAddress());
        // Closing a socket ends its pending connect with operation_aborted, so a connect cut off
        // that way is not tried again. Otherwise a failure of attempt 9 still leads to attempt 10,
        // and a failure of attempt 10 ends the port.
        if (error == boost::asio::error::operation_aborted || attempt >= tcpHolePunchAttemptLimit) {
            pendingConnections_.erase(connectionId);
            connectTimeouts_.cancel(connectionId);
            return;
        }
        // The next attempt uses the same source port and target, so the failed connection lets go
        // of them first.
        connection->close();
        steps_.keepHelperCallback(nextStep_++, *view_.engine(), view_.task(), tcpHolePunchRetryDelay, this,
                                  [target, attempt, connectionId](HolePunchHoleRequests& requests) {
                                      try {
                                          requests.startTcpHolePunchConnection(target, attempt + 1, connectionId);
                                      } catch (const std::exception& e) {
                                          LOG4CXX_DEBUG(requests.logger().logger,
                                                        requests.logger().prefix
                                                            << "Failed to resolve address doing TCP hole punch: "
                                                            << e.what());
                                      }
                                  });
        return;
    }
    // Entry and time-out go before the socket is handed on, so that the time-out cannot close a
    // socket that already belongs to the owner.
    pendingConnections_.erase(connectionId);
    connectTimeouts_.cancel(connectionId);
    const auto socket = connection->getSocket();
    connection->attachSocket(nullptr); // the socket outlives the connection object
    HolePunchedSocketCallback callback;
    {
        // The callback is copied under the lock but called after its release, so the owner may set
        // a new callback from inside it without blocking on the state mutex.
        const auto lock = view_.lockState();
        callback = holePunchedSocketCallback_;
    }
    // Calling an empty boost::function throws, and a socket without a taker would stay open for
    // nothing, so it is closed here.
    if (!callback) {
        warn("hole-punched connections closed",
             "Hole-punched connection to " + target.getAddress() + ":" + std::to_string(target.getPort()) +
                 " closed: nobody takes it",
             target.getAddress());
        socket->close();
        return;
    }
    callback(socket);
}

// handleTimeout has already removed the entry and passes a copy. Closing the socket makes a
// connect still pending on it complete with operation_aborted, which handleHolePunchConnect does
// not retry.
void HolePunchHoleRequests::handleConnectionTimeout(const PendingConnection& pending) {
    LOG4CXX_TRACE(logger().logger, logger().prefix << "Connection timeout for " << pending.endpoint.getAddress() << ":"
                                                   << pending.endpoint.getPort());
    if (pending.socket) {
        pending.socket->close();
    }
}

} // namespace vx::ravlet
