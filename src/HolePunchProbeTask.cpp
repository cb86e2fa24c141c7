#include "HolePunchProbeTask.h"

#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "net/RouteFactory.h"
#include "net/packet/Packet.h"
#include "prober/IProbeTaskServices.h"
#include "vx/model/natecho/UdpMessage.pb.h"
#include "vx/model/natecho/UdpMessageEnvelope.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vx::ravlet {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

const std::vector<time_duration> udpHolePunchSchedule = {milliseconds(0),   milliseconds(20),  milliseconds(50),
                                                         milliseconds(200), milliseconds(600), milliseconds(1200)};
const time_duration tcpHolePunchConnectTimeout = seconds(10);
const time_duration natechoReconnectDelay = seconds(5);
const time_duration tcpHolePunchRetryDelay = milliseconds(100);
const time_duration udpEchoRepeatInterval = seconds(10);
const time_duration udpEchoResponseTimeout = seconds(2);
/// The engine's task dispatch delay plus 50 ms.
const time_duration tcpHoleWaitAddend = milliseconds(250);
constexpr int tcpHolePunchAttemptLimit = 10;
constexpr int udpNatCheckRepeats = 3;
constexpr int registrationNonces = 3;

template <class Container> std::string formatList(const Container& ids) {
    std::ostringstream out;
    out << "[";
    bool first = true;
    for (const auto& id : ids) {
        out << (first ? "" : ",") << static_cast<int64_t>(id);
        first = false;
    }
    out << "]";
    return out.str();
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

std::string formatIdList(const std::set<AgentId>& ids) { return formatList(ids); }
std::string formatIdList(const std::vector<AgentId>& ids) { return formatList(ids); }
std::string formatIdList(const std::vector<uint16_t>& ids) { return formatList(ids); }

HolePunchProbeTask::HolePunchProbeTask(const log4cxx::LoggerPtr& logger,
                                       const std::shared_ptr<natecho::Connector>& connector, bool acceptsClients,
                                       int tcpPort, bool connectionFlag)
    : prober::ProbeTask(logger, std::make_shared<net::Connection>(0, 0, 0)), connector(connector), tcpPort(tcpPort),
      acceptsClients(acceptsClients), connectionFlag(connectionFlag), tcpHolePunching(tcpPort != 0) {
    checkDuplicates_ = false;
    // Hole datagrams and crafted echoes go out through these; without them
    // (no privilege) each such send fails and is logged.
    try {
        connection_->openRawSockets();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Raw sockets not opened: " << e.what());
    }
}

HolePunchProbeTask::~HolePunchProbeTask() {
    // Only the connection can be closed here: the engine cannot be handed a
    // task that is being destroyed.
    std::shared_ptr<natecho::ControlConnection> connection;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stopping = true;
        connection = std::static_pointer_cast<natecho::ControlConnection>(controlConnection);
        if (connection && !isFinished()) {
            connection->close();
        }
    }
}

std::shared_ptr<natecho::ControlConnection> HolePunchProbeTask::control() const {
    return std::static_pointer_cast<natecho::ControlConnection>(controlConnection);
}

// ---------------------------------------------------------------------------
// Control connection

void HolePunchProbeTask::start() {
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stopped = stopping;
    }
    if (stopped) {
        finish();
        return;
    }
    connectToNatecho();
}

void HolePunchProbeTask::connectToNatecho() {
    const auto weak = weakSelf();
    const natecho::ConnectionHandler handler = [weak](std::shared_ptr<void> connection,
                                                      const boost::system::error_code& error) {
        prober::postToTaskWeakly<HolePunchProbeTask>(
            weak, [connection, error](HolePunchProbeTask& task) { task.handleNatechoConnection(connection, error); });
    };
    LOG4CXX_INFO(logger_.logger, logger_.prefix << "Connecting to NATECHO server");
    if (acceptsClients) {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (pendingAcceptedAgentIds) {
            acceptedAgentIds = *pendingAcceptedAgentIds;
            pendingAcceptedAgentIds = boost::none;
        }
        const std::vector<AgentId> ids(acceptedAgentIds.begin(), acceptedAgentIds.end());
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Sending list of accepted clients: " << formatIdList(ids));
        connector->connect(tcpPort, ids, handler);
    } else {
        connector->connect(handler);
    }
}

void HolePunchProbeTask::handleNatechoConnection(std::shared_ptr<void> connection,
                                                 const boost::system::error_code& error) {
    if (isFinished()) {
        // Stopped while the connect was under way: the connection is not kept.
        if (!error && connection) {
            std::static_pointer_cast<natecho::ControlConnection>(connection)->close();
        }
        return;
    }
    std::string address;
    std::string failure = error.message();
    bool ok = !error && connection;
    if (ok) {
        try {
            address = std::static_pointer_cast<natecho::ControlConnection>(connection)
                          ->getRemoteEndpoint()
                          .address()
                          .to_string();
        } catch (const std::exception& e) {
            ok = false;
            failure = e.what();
        }
    } else if (!error) {
        failure = "no connection";
    }
    if (!ok) {
        handleConnectionFailure(failure);
        return;
    }
    const auto control = std::static_pointer_cast<natecho::ControlConnection>(connection);
    std::set<int> toRegister;
    boost::function<void(bool)> stateCallback;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stateCallback = connectionStateCallback;
        if (stopping) {
            // Stopped while the connect was under way: this connection is not kept.
            control->close();
            return;
        }
        ++connectionGeneration;
        controlConnection = connection;
        natechoAddress = address;
        toRegister.swap(udpServersToRegister);
        controlSourcePort = control->getLocalEndpoint().port();
        control->setConnectionFlag(connectionFlag);
        if (pendingAcceptedAgentIds) {
            acceptedAgentIds = *pendingAcceptedAgentIds;
            pendingAcceptedAgentIds = boost::none;
            control->setAcceptedClients(tcpPort,
                                        std::vector<AgentId>(acceptedAgentIds.begin(), acceptedAgentIds.end()));
            LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Sending list of pending accepted clients: "
                                                         << formatIdList(acceptedAgentIds));
        }
    }
    LOG4CXX_INFO(logger_.logger,
                 logger_.prefix << "Connection to NATECHO successful (source port " << controlSourcePort << ")");
    if (stateCallback) {
        stateCallback(true);
    }
    const auto weak = weakSelf();
    if (acceptsClients) {
        control->setHoleRequestHandler([weak](const natecho::HoleRequestInformation& request, std::string requestId) {
            prober::postToTaskWeakly<HolePunchProbeTask>(
                weak, [request, requestId](HolePunchProbeTask& task) { task.handleHoleRequest(request, requestId); });
        });
    }
    control->setCloseHandler([weak] {
        prober::postToTaskWeakly<HolePunchProbeTask>(weak,
                                                     [](HolePunchProbeTask& task) { task.handleConnectionClose(); });
    });
    for (const int port : toRegister) {
        registerUdpServer(port);
    }
}

void HolePunchProbeTask::handleConnectionFailure(const std::string& reason) {
    if (attemptsExhausted()) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Reached NATECHO connection attempt limit");
        boost::function<void(bool)> stateCallback;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            stateCallback = connectionStateCallback;
        }
        if (stateCallback) {
            stateCallback(false);
        }
        stop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (stopping) {
            return;
        }
    }
    useConnectionAttempt();
    LOG4CXX_WARN(logger_.logger, logger_.prefix << "Connection to NATECHO failed: " << reason << ". Retrying in "
                                                << natechoReconnectDelay.total_seconds() << " seconds");
    if (const auto executor = getExecutor()) {
        const auto weak = weakSelf();
        executor->scheduleTaskCallback(shared_from_this(), natechoReconnectDelay, [weak] {
            const auto task = weak.lock();
            if (!task) {
                return;
            }
            auto& self = static_cast<HolePunchProbeTask&>(*task);
            {
                std::lock_guard<std::mutex> lock(self.stateMutex);
                if (self.stopping) {
                    return;
                }
            }
            self.connectToNatecho();
        });
    }
}

void HolePunchProbeTask::handleConnectionClose() {
    LOG4CXX_WARN(logger_.logger, logger_.prefix << "Lost connection to NATECHO server");
    if (isFinished()) {
        return;
    }
    boost::function<void()> lostCallback;
    std::vector<std::shared_ptr<asio::ISocket>> registrationSockets;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        lostCallback = connectionLostCallback;
        controlConnection.reset();
        for (auto& entry : udpServers) {
            udpServersToRegister.insert(entry.first);
            if (entry.second.connection) {
                registrationSockets.push_back(entry.second.connection->getSocket());
                entry.second.connection->cancelSocket();
            }
        }
        udpServers.clear();
        if (stopping) {
            // The close this task asked for: no reconnect.
            return;
        }
    }
    // A registration still waiting for its echo ends with the connection.
    for (const auto& socket : registrationSockets) {
        const auto read = pendingReads.find(socket);
        if (socket && read != pendingReads.end() && read->second.kind == PendingRead::ECHO) {
            const PendingRead pending = read->second;
            pendingReads.erase(read);
            finishRegistration(pending.port, pending.registered, false);
        }
    }
    pendingHoleDatagrams.clear();
    if (lostCallback) {
        lostCallback();
    }
    if (attemptsExhausted()) {
        stop();
    } else {
        connectToNatecho();
    }
}

void HolePunchProbeTask::setAcceptedAgentIds(const std::set<AgentId>& ids) {
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto connection = control();
    if (!connection) {
        pendingAcceptedAgentIds = ids;
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Setting accepted agents (pending) to " << formatIdList(ids));
        return;
    }
    if (ids == acceptedAgentIds) {
        return;
    }
    connection->setAcceptedClients(tcpPort, std::vector<AgentId>(ids.begin(), ids.end()));
    acceptedAgentIds = ids;
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Setting accepted agents to " << formatIdList(acceptedAgentIds));
}

void HolePunchProbeTask::setConnectionStateCallback(const boost::function<void(bool)>& callback) {
    std::lock_guard<std::mutex> lock(stateMutex);
    connectionStateCallback = callback;
}

void HolePunchProbeTask::setConnectionLostCallback(const boost::function<void()>& callback) {
    std::lock_guard<std::mutex> lock(stateMutex);
    connectionLostCallback = callback;
}

void HolePunchProbeTask::setHolePunchedSocketCallback(
    const boost::function<void(std::shared_ptr<asio::ISocket>)>& callback) {
    std::lock_guard<std::mutex> lock(stateMutex);
    holePunchedSocketCallback = callback;
}

void HolePunchProbeTask::setConnectionAttempts(int attempts) { connectionAttempts = attempts; }

bool HolePunchProbeTask::hasConnectionAttemptsLeft() const { return !attemptsExhausted(); }

bool HolePunchProbeTask::attemptsExhausted() const {
    const int left = connectionAttempts.load();
    return left < 1 && left != -1;
}

void HolePunchProbeTask::useConnectionAttempt() {
    // The owner may set a new count meanwhile: count down the value seen, never past 0 or an unlimited -1.
    int left = connectionAttempts.load();
    while (left > 0 && !connectionAttempts.compare_exchange_weak(left, left - 1)) {
    }
}

int HolePunchProbeTask::getNatechoSourcePort() {
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto connection = control();
    if (!connection) {
        throw std::runtime_error("Not connected to NATECHO");
    }
    return connection->getLocalEndpoint().port();
}

void HolePunchProbeTask::stop() {
    if (isFinished()) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    stopping = true;
    if (const auto connection = control()) {
        connection->close();
    }
    if (const auto executor = getExecutor()) {
        const auto weak = weakSelf();
        executor->scheduleTaskCallback(shared_from_this(), boost::posix_time::not_a_date_time, [weak] {
            if (const auto task = weak.lock()) {
                static_cast<HolePunchProbeTask&>(*task).finish();
            }
        });
    }
}

void HolePunchProbeTask::finish() {
    if (isFinished()) {
        return;
    }
    if (const auto executor = getExecutor()) {
        executor->taskIsDone(shared_from_this());
    }
}

void HolePunchProbeTask::handlePacketSent(const PacketPtr& packet, time_duration,
                                          const boost::system::error_code& error) {
    if (error) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Error sending packet " << error.message());
    }
    const auto found = pendingHoleDatagrams.find(packet);
    if (found == pendingHoleDatagrams.end()) {
        return;
    }
    const auto [requestId, accepted] = found->second;
    pendingHoleDatagrams.erase(found);
    if (error) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    if (const auto connection = control()) {
        if (accepted) {
            connection->notifyHoleRequestAccepted(requestId);
        } else {
            connection->notifyHoleDatagramSent(requestId);
        }
    }
}

void HolePunchProbeTask::handleTimeout(int timerId) {
    const auto found = pendingConnections.find(timerId);
    if (found == pendingConnections.end()) {
        return;
    }
    const PendingConnectionInfo info = found->second;
    pendingConnections.erase(found);
    handleTimeout(info);
}

bool HolePunchProbeTask::getExternalMapping(const natecho::ExternalMappingHandler& callback) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (const auto connection = control()) {
            connection->getExternalMapping(callback);
            return true;
        }
    }
    callback("0.0.0.0", 0, false);
    return false;
}

bool HolePunchProbeTask::getExternalMapping(int localPort, const natecho::ExternalMappingHandler& callback) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (const auto connection = control()) {
            connection->getExternalMapping(localPort, callback);
            return true;
        }
    }
    callback("0.0.0.0", 0, false);
    return false;
}

bool HolePunchProbeTask::getExternalMapping(int localPort, natecho::Protocol protocol,
                                            const natecho::ExternalMappingHandler& callback) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (const auto connection = control()) {
            connection->getExternalMapping(localPort, protocol, callback);
            return true;
        }
    }
    callback("0.0.0.0", 0, false);
    return false;
}

// ---------------------------------------------------------------------------
// UDP server ports and echoes

asio::Endpoint HolePunchProbeTask::echoTarget() const {
    return asio::Endpoint(natechoAddress, static_cast<uint16_t>(echoPort), isIpv4() ? asio::IPV4 : asio::IPV6,
                          int(net::Layer4Protocol::UDP));
}

std::shared_ptr<net::Connection> HolePunchProbeTask::createUdpConnection(int sourcePort) {
    const auto executor = getExecutor();
    if (!executor) {
        throw std::runtime_error("No engine");
    }
    net::ConnectionParameters params("", 0, "", nullptr);
    params.setLayer4Protocol(net::Layer4Protocol::UDP);
    params.sourcePort = static_cast<uint16_t>(sourcePort);
    params.ipv6 = !isIpv4();
    params.openRawSockets = false;
    return executor->createConnection(params);
}

void HolePunchProbeTask::registerUdpServer(int port, const UdpServerRegisteredCallback& callback) {
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (control()) {
            if (udpServers.count(port) != 0) {
                LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Ignoring UDP server register request for port " << port
                                                             << " as it's already registered");
                return;
            }
            UdpServerInfo& entry = udpServers[port];
            if (callback) {
                try {
                    entry.connection = createUdpConnection(port);
                } catch (const std::exception& e) {
                    // A port that cannot be bound is not registered at all.
                    LOG4CXX_WARN(logger_.logger,
                                 logger_.prefix << "UDP server port " << port << " not registered: " << e.what());
                    udpServers.erase(port);
                    refuse = true;
                }
            }
            if (!refuse) {
                requestUdpNonces(port, registrationNonces, callback);
            }
        } else if (callback && (stopping || attemptsExhausted())) {
            refuse = true;
        } else {
            udpServersToRegister.insert(port);
        }
    }
    if (refuse && callback) {
        callback(false);
    }
}

void HolePunchProbeTask::unregisterUdpServer(int port) {
    std::shared_ptr<asio::ISocket> socket;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        udpServersToRegister.erase(port);
        const auto found = udpServers.find(port);
        if (found == udpServers.end()) {
            return;
        }
        if (found->second.connection) {
            socket = found->second.connection->getSocket();
            found->second.connection->cancelSocket();
        }
        udpServers.erase(found);
    }
    // A registration still waiting for its echo ends here: its cancelled read
    // reaches no handler, and the echo wait finds the port gone. (One still
    // waiting for its nonces ends when they come.)
    if (socket) {
        prober::postToTaskWeakly<HolePunchProbeTask>(
            weakSelf(), [socket, port](HolePunchProbeTask& task) { task.abandonEchoWait(socket, port); });
    }
}

void HolePunchProbeTask::abandonEchoWait(const std::shared_ptr<asio::ISocket>& socket, int port) {
    const auto read = pendingReads.find(socket);
    if (read == pendingReads.end() || read->second.kind != PendingRead::ECHO) {
        return;
    }
    const auto callback = read->second.registered;
    pendingReads.erase(read);
    finishRegistration(port, callback, false);
}

void HolePunchProbeTask::requestUdpNonces(int port, int count, const UdpServerRegisteredCallback& callback) {
    const auto weak = weakSelf();
    // The answer belongs to this connection: after a reconnect the port's
    // registration is a new one.
    const unsigned generation = connectionGeneration;
    control()->requestNonces(
        port, [weak, port, count, callback, generation](int echo, std::vector<std::string> nonces, bool ok) {
            prober::postToTaskWeakly<HolePunchProbeTask>(
                weak, [port, count, callback, generation, echo, nonces, ok](HolePunchProbeTask& task) {
                    task.handleNoncesResponse(port, count, callback, generation, echo, nonces, ok);
                });
        });
}

void HolePunchProbeTask::handleNoncesResponse(int port, int count, const UdpServerRegisteredCallback& callback,
                                              unsigned generation, int echo, std::vector<std::string> nonces, bool ok) {
    if (ok) {
        LOG4CXX_TRACE(logger_.logger,
                      logger_.prefix << "Received " << nonces.size() << " UDP nonces for port " << port);
    } else {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "UDP nonce request failed");
        if (callback) {
            callback(false);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto found = udpServers.find(port);
        if (found != udpServers.end() && control() && generation == connectionGeneration) {
            found->second.nonces = std::move(nonces);
            echoPort = echo;
            sendUdpEchoNonces(port, count, callback);
            return;
        }
    }
    LOG4CXX_DEBUG(logger_.logger,
                  logger_.prefix << "Dropping UDP nonces for port " << port << ": it is not registered");
    // Unregistered, or its connection lost, while it waited: this registration failed.
    if (callback) {
        callback(false);
    }
}

void HolePunchProbeTask::sendUdpEchoNonces(int port, int count, const UdpServerRegisteredCallback& callback) {
    const auto found = udpServers.find(port);
    if (found == udpServers.end()) {
        return;
    }
    UdpServerInfo& entry = found->second;
    if (entry.nonces.empty()) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Requesting more UDP nonces for port " << port);
        requestUdpNonces(port, 1, callback);
        return;
    }
    const auto executor = getExecutor();
    if (!executor) {
        return;
    }
    const auto self = shared_from_this();
    const asio::Endpoint target = echoTarget();
    const bool withSocket = callback && entry.connection && entry.connection->getSocket();
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), entry.nonces.size());
    for (std::size_t i = 0; i < n; ++i) {
        vx::model::natecho::UdpMessage message;
        message.set_type(vx::model::natecho::UdpMessage_MessageType_ECHO_MESSAGE);
        message.set_agent_id(connector->getAgentId());
        message.set_local_udp_port(port);
        message.set_local_tcp_port(tcpPort);
        message.set_nonce(entry.nonces.back());
        entry.nonces.pop_back();
        if (callback) {
            message.add_flags(vx::model::natecho::UdpMessage_Flags_RESPONSE);
        }
        auto datagram = std::make_shared<std::vector<char>>(natecho::serializeUdpMessage(message));
        if (withSocket) {
            sendDatagram(entry.connection->getSocket(), target, datagram);
        } else {
            // The engine reports the send on the strand later, never inside this call.
            sendMessageRaw(port, target, *datagram);
        }
    }
    const unsigned generation = connectionGeneration;
    const auto weak = weakSelf();
    if (withSocket) {
        PendingRead read;
        read.kind = PendingRead::ECHO;
        read.port = port;
        read.registered = callback;
        startRead(entry.connection->getSocket(), read, 0);
        executor->scheduleTaskCallback(self, udpEchoResponseTimeout, [weak, port, generation] {
            if (const auto task = weak.lock()) {
                static_cast<HolePunchProbeTask&>(*task).handleReadUdpEchoResponseTimeout(port, generation);
            }
        });
    } else if (callback) {
        // No socket of its own to hear the answer on: nothing can confirm the port.
        executor->postToTaskStrand(self, [callback] { callback(false); });
    }
    executor->scheduleTaskCallback(self, udpEchoRepeatInterval, [weak, port, generation] {
        if (const auto task = weak.lock()) {
            static_cast<HolePunchProbeTask&>(*task).handleSendUdpNoncesTimeout(port, generation);
        }
    });
}

void HolePunchProbeTask::sendDatagram(const std::shared_ptr<asio::ISocket>& socket, const asio::Endpoint& target,
                                      const std::shared_ptr<std::vector<char>>& datagram) {
    const auto executor = getExecutor();
    if (!executor || !socket) {
        return;
    }
    // The handler keeps the bytes until the send is over; its outcome is not looked at.
    executor->startSocketSendTo(shared_from_this(), socket, target, datagram->data(), datagram->size(),
                                [datagram](const boost::system::error_code&, std::size_t) {});
}

void HolePunchProbeTask::startRead(const std::shared_ptr<asio::ISocket>& socket, const PendingRead& read,
                                   std::size_t size) {
    const auto executor = getExecutor();
    if (!executor || !socket) {
        return;
    }
    pendingReads[socket] = read;
    if (read.kind == PendingRead::TCP_NAT_CHECK) {
        auto buffer = std::make_shared<asio::SocketBuffer>(socket, asio::Endpoint(), size);
        executor->startSocketTcpRead(shared_from_this(), boost::posix_time::not_a_date_time, socket, buffer, size);
    } else {
        // The engine writes the sender into the buffer, which the read owns.
        auto buffer = std::make_shared<asio::SocketBuffer>(socket, asio::Endpoint(), UDP_REPLY_SIZE);
        executor->startSocketRead(shared_from_this(), boost::posix_time::not_a_date_time, socket, buffer, size);
    }
}

void HolePunchProbeTask::handleSocketRead(const boost::system::error_code& error,
                                          std::shared_ptr<asio::SocketBuffer> buffer) {
    if (!buffer) {
        return;
    }
    const auto found = pendingReads.find(buffer->socket);
    if (found == pendingReads.end()) {
        return; // a read this task gave up already
    }
    const PendingRead read = found->second;
    pendingReads.erase(found);
    const auto socket = buffer->getSocket();
    switch (read.kind) {
    case PendingRead::ECHO: {
        if (error) {
            finishRegistration(read.port, read.registered, false);
            return;
        }
        bool fromService = false;
        bool registered = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            registered = udpServers.count(read.port) != 0;
            fromService = buffer->getEndpoint() == echoTarget();
        }
        if (!registered) {
            return;
        }
        if (fromService) {
            finishRegistration(read.port, read.registered, true);
        } else if (socket) {
            startRead(socket, read, 0);
        }
        return;
    }
    case PendingRead::UDP_NAT_CHECK:
        handleUdpNatCheckRead(read.udpCheck, error, *buffer);
        return;
    case PendingRead::TCP_NAT_CHECK:
        handleTcpNatCheckRead(read.tcpCheck, error);
        return;
    }
}

void HolePunchProbeTask::finishRegistration(int port, const UdpServerRegisteredCallback& callback, bool registered) {
    if (!registered) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "No echo from NATECHO for UDP port " << port);
    }
    if (callback) {
        callback(registered);
    }
}

void HolePunchProbeTask::handleReadUdpEchoResponseTimeout(int port, unsigned generation) {
    std::shared_ptr<asio::ISocket> socket;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (generation != connectionGeneration) {
            return;
        }
        const auto found = udpServers.find(port);
        if (found == udpServers.end() || !found->second.connection) {
            return;
        }
        socket = found->second.connection->getSocket();
        found->second.connection->cancelSocket();
    }
    // The wait ends here: the cancelled read finds nothing left to report.
    const auto read = pendingReads.find(socket);
    if (socket && read != pendingReads.end() && read->second.kind == PendingRead::ECHO) {
        const auto callback = read->second.registered;
        pendingReads.erase(read);
        finishRegistration(port, callback, false);
    }
}

void HolePunchProbeTask::handleSendUdpNoncesTimeout(int port, unsigned generation) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (generation != connectionGeneration || !control()) {
        return;
    }
    sendUdpEchoNonces(port, 1, UdpServerRegisteredCallback());
}

HolePunchProbeTask::PacketPtr HolePunchProbeTask::buildUdpPacket(const boost::asio::ip::address& destination,
                                                                 int sourcePort, int destinationPort,
                                                                 const std::vector<char>& payload) {
    const auto executor = getExecutor();
    if (!executor) {
        return nullptr;
    }
    const auto route = executor->createRoute(destination);
    auto packet = std::make_shared<net::packet::Packet>();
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
    if (!payload.empty()) {
        packet->push(net::packet::RawLayer(std::vector<uint8_t>(payload.begin(), payload.end())));
    }
    packet->craft();
    return packet;
}

void HolePunchProbeTask::sendMessageRaw(int sourcePort, const asio::Endpoint& target,
                                        const std::vector<char>& payload) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(target.getAddress(), ec);
    if (ec) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Not an address: " << target);
        return;
    }
    PacketPtr packet;
    try {
        packet = buildUdpPacket(address, sourcePort, target.getPort(), payload);
    } catch (const net::RouteException& e) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Failed to find route for " << target << ": " << e.what());
        return;
    }
    if (const auto executor = getExecutor(); executor && packet) {
        executor->sendTaskPacketAfter(shared_from_this(), packet, boost::posix_time::not_a_date_time,
                                      prober::BeforeSendHook());
    }
}

// ---------------------------------------------------------------------------
// Hole requests

void HolePunchProbeTask::handleHoleRequest(const natecho::HoleRequestInformation& request, std::string requestId) {
    if (request.clientPorts.empty()) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Received hole request having no client ports");
        return;
    }
    const bool udp = request.protocol == natecho::UDP;
    if (!udp && !tcpHolePunching) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Received unexpected TCP hole request");
        return;
    }
    // The request comes from outside: punch only towards another host's unicast address.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(request.host, ec);
    if (ec) {
        LOG4CXX_WARN(logger_.logger,
                     logger_.prefix << "Refused hole request for " << request.host << ": not an address literal");
        return;
    }
    if (!isPunchableHost(address)) {
        LOG4CXX_WARN(logger_.logger,
                     logger_.prefix << "Refused hole request for " << request.host << ": not a unicast host address");
        return;
    }
    if (udp) {
        bool registered = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            registered = udpServers.count(request.localPort) != 0;
        }
        if (!registered) {
            LOG4CXX_WARN(logger_.logger, logger_.prefix << "Refused UDP hole request from port " << request.localPort
                                                        << ": not a registered UDP server port");
            return;
        }
        handleUdpHoleRequest(address, request.clientPorts.front(), request.localPort, std::move(requestId));
        return;
    }
    std::vector<uint16_t> ports = request.clientPorts;
    if (ports.size() > MAX_HOLE_REQUEST_PORTS) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Hole request for " << request.host << " with " << ports.size()
                                                    << " client ports: only the first " << MAX_HOLE_REQUEST_PORTS
                                                    << " are tried");
        ports.resize(MAX_HOLE_REQUEST_PORTS);
    }
    const int64_t waited = request.waitTime.is_special() ? 0 : request.waitTime.total_milliseconds();
    const time_duration delay = milliseconds(std::max<int64_t>(waited, 0) * 3 / 2) + tcpHoleWaitAddend;
    handleTcpHoleRequest(request.host, ports, delay, std::move(requestId));
}

void HolePunchProbeTask::handleUdpHoleRequest(const boost::asio::ip::address& host, int clientPort, int localPort,
                                              std::string requestId) {
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Received UDP hole request for " << host << ":" << clientPort);
    PacketPtr packet;
    try {
        packet = buildUdpPacket(host, localPort, clientPort, {});
    } catch (const net::RouteException& e) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Failed to find route for " << host << ": " << e.what());
        return;
    }
    const auto executor = getExecutor();
    if (!executor || !packet) {
        return;
    }
    pendingHoleDatagrams[packet] = std::make_pair(std::move(requestId), false);
    for (const auto& offset : udpHolePunchSchedule) {
        executor->sendTaskPacketAfter(shared_from_this(), packet, offset, prober::BeforeSendHook());
    }
}

void HolePunchProbeTask::handleTcpHoleRequest(const std::string& host, const std::vector<uint16_t>& ports,
                                              time_duration delay, std::string requestId) {
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Received TCP hole request for " << host << ":"
                                                 << formatIdList(ports) << " (wait time: " << delay.total_milliseconds()
                                                 << "ms)");
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (const auto connection = control()) {
            connection->notifyHoleRequestAccepted(requestId);
        }
    }
    if (const auto executor = getExecutor()) {
        const auto weak = weakSelf();
        executor->scheduleTaskCallback(shared_from_this(), delay, [weak, host, ports] {
            if (const auto task = weak.lock()) {
                static_cast<HolePunchProbeTask&>(*task).startTcpConnections(host, ports);
            }
        });
    }
}

void HolePunchProbeTask::startTcpConnections(const std::string& host, const std::vector<uint16_t>& ports) {
    try {
        for (const uint16_t port : ports) {
            startTcpHolePunchConnection(
                asio::Endpoint(host, port, isIpv4() ? asio::IPV4 : asio::IPV6, int(net::Layer4Protocol::TCP)), 1,
                boost::none);
        }
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger_.logger,
                      logger_.prefix << "Can't do hole punching for " << host << " because: " << e.what());
    }
}

void HolePunchProbeTask::startTcpHolePunchConnection(const asio::Endpoint& target, int attempt,
                                                     const boost::optional<int>& connectionId) {
    const auto executor = getExecutor();
    if (!executor) {
        return;
    }
    net::ConnectionParameters params(target.getAddress(), target.getPort(), "", nullptr);
    params.setLayer4Protocol(net::Layer4Protocol::TCP);
    params.sourcePort = static_cast<uint16_t>(controlSourcePort);
    params.ipv6 = !isIpv4();
    params.openRawSockets = false;
    const auto connection = executor->createConnection(params);
    const auto socket = connection->getSocket();
    int id = 0;
    if (connectionId) {
        id = *connectionId;
    } else {
        id = nextConnectionId++;
        pendingConnections[id] = PendingConnectionInfo{socket, target};
        executor->scheduleTaskTimeout(shared_from_this(), tcpHolePunchConnectTimeout, id);
    }
    const auto weak = weakSelf();
    executor->startSocketConnect(
        shared_from_this(), socket, target, [weak, connection, id, attempt](const boost::system::error_code& error) {
            if (const auto task = weak.lock()) {
                static_cast<HolePunchProbeTask&>(*task).asyncHolePunchConnectHandler(connection, id, attempt, error);
            }
        });
}

void HolePunchProbeTask::asyncHolePunchConnectHandler(const std::shared_ptr<net::Connection>& connection,
                                                      int connectionId, int attempt,
                                                      const boost::system::error_code& error) {
    const asio::Endpoint target = connection->getDestinationEndpoint();
    if (error) {
        LOG4CXX_INFO(logger_.logger, logger_.prefix << "Failed to connect to " << target.getAddress() << ":"
                                                    << target.getPort() << " (attempt " << attempt << ")");
        if (error == boost::asio::error::operation_aborted || attempt >= tcpHolePunchAttemptLimit) {
            pendingConnections.erase(connectionId);
            return;
        }
        connection->close();
        if (const auto executor = getExecutor()) {
            const auto weak = weakSelf();
            executor->scheduleTaskCallback(
                shared_from_this(), tcpHolePunchRetryDelay, [weak, target, attempt, connectionId] {
                    const auto task = weak.lock();
                    if (!task) {
                        return;
                    }
                    auto& self = static_cast<HolePunchProbeTask&>(*task);
                    try {
                        self.startTcpHolePunchConnection(target, attempt + 1, connectionId);
                    } catch (const std::exception& e) {
                        LOG4CXX_DEBUG(self.logger_.logger, self.logger_.prefix
                                                               << "Failed to resolve address doing TCP hole punch: "
                                                               << e.what());
                    }
                });
        }
        return;
    }
    pendingConnections.erase(connectionId);
    const auto socket = connection->getSocket();
    connection->attachSocket(nullptr); // the socket outlives the connection object
    boost::function<void(std::shared_ptr<asio::ISocket>)> callback;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        callback = holePunchedSocketCallback;
    }
    if (!callback) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Hole-punched connection to " << target.getAddress() << ":"
                                                    << target.getPort() << " closed: nobody takes it");
        socket->close();
        return;
    }
    callback(socket);
}

void HolePunchProbeTask::handleTimeout(const PendingConnectionInfo& info) {
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Connection timeout for " << info.endpoint.getAddress() << ":"
                                                 << info.endpoint.getPort());
    if (info.socket) {
        info.socket->close();
    }
}

// ---------------------------------------------------------------------------
// NAT checks

bool HolePunchProbeTask::requestNatCheck(natecho::Protocol protocol, const NatCheckCallback& callback) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (const auto connection = control()) {
            const auto weak = weakSelf();
            connection->requestNatCheck(
                protocol,
                [weak, callback, protocol](std::vector<natecho::NatCheckInformation> targets, std::string checkId,
                                           const boost::optional<natecho::NatResult>& verdict) {
                    prober::postToTaskWeakly<HolePunchProbeTask>(
                        weak, [callback, protocol, targets, checkId, verdict](HolePunchProbeTask& task) {
                            task.handleNatCheckResponse(callback, protocol, targets, checkId, verdict);
                        });
                });
            return true;
        }
    }
    callback(natecho::NAT_CHECK_FAILED);
    return false;
}

void HolePunchProbeTask::handleNatCheckResponse(const NatCheckCallback& callback, natecho::Protocol protocol,
                                                const NatInformationVector& targets, const std::string& checkId,
                                                const boost::optional<natecho::NatResult>& verdict) {
    if (verdict) {
        callback(*verdict);
        return;
    }
    if (targets.empty()) {
        LOG4CXX_INFO(logger_.logger, logger_.prefix << "NAT check query expired");
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    if (protocol == natecho::UDP) {
        const auto weak = weakSelf();
        sendUdpNatNonces(targets, [weak, callback, checkId](bool finished) {
            if (const auto task = weak.lock()) {
                auto& self = static_cast<HolePunchProbeTask&>(*task);
                if (!finished) {
                    callback(natecho::NAT_CHECK_FAILED);
                    return;
                }
                self.handleUdpNatCheckCommunicationFinished(callback, natecho::UDP, checkId);
            }
        });
        return;
    }
    startNatCheckConnection(callback, checkId, targets);
}

void HolePunchProbeTask::sendUdpNatNonces(const NatInformationVector& targets,
                                          const boost::function<void(bool)>& done) {
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Sending UDP NAT check nonces");
    std::shared_ptr<net::Connection> connection;
    try {
        connection = createUdpConnection(0);
    } catch (const std::exception& e) {
        LOG4CXX_INFO(logger_.logger, logger_.prefix << "UDP NAT check socket failed: " << e.what());
    }
    const auto socket = connection ? connection->getSocket() : nullptr;
    if (!socket) {
        done(false);
        return;
    }
    auto pending = std::make_shared<PendingUdpNatCheckInfo>();
    pending->expectedCount = static_cast<int>(targets.size());
    pending->connection = connection;
    pending->done = done;
    const uint16_t localPort = connection->getSourcePort();
    for (const auto& target : targets) {
        const asio::Endpoint endpoint(natechoAddress, target.port, isIpv4() ? asio::IPV4 : asio::IPV6,
                                      int(net::Layer4Protocol::UDP));
        vx::model::natecho::UdpMessage message;
        message.set_type(vx::model::natecho::UdpMessage_MessageType_NAT_CHECK_MESSAGE);
        message.set_agent_id(connector->getAgentId());
        message.set_local_udp_port(localPort);
        message.add_flags(vx::model::natecho::UdpMessage_Flags_RESPONSE);
        message.set_nonce(target.nonce);
        const auto datagram = std::make_shared<std::vector<char>>(natecho::serializeUdpMessage(message));
        pending->pendingNonces[target.nonce] = target.port;
        for (int i = 0; i < udpNatCheckRepeats; ++i) {
            sendDatagram(socket, endpoint, datagram);
        }
    }
    PendingRead read;
    read.kind = PendingRead::UDP_NAT_CHECK;
    read.udpCheck = pending;
    startRead(socket, read, 0);
    if (const auto executor = getExecutor()) {
        const auto weak = weakSelf();
        executor->scheduleTaskCallback(shared_from_this(), udpEchoResponseTimeout, [weak, pending] {
            const auto task = weak.lock();
            if (!task) {
                return;
            }
            auto& self = static_cast<HolePunchProbeTask&>(*task);
            const auto socket = pending->connection->getSocket();
            pending->connection->cancelSocket();
            // The wait ends here: the cancelled read finds nothing left to report.
            const auto read = self.pendingReads.find(socket);
            if (read != self.pendingReads.end() && read->second.udpCheck == pending) {
                self.pendingReads.erase(read);
                pending->done(true);
            }
        });
    }
}

void HolePunchProbeTask::handleUdpNatCheckRead(const std::shared_ptr<PendingUdpNatCheckInfo>& pending,
                                               const boost::system::error_code& error,
                                               const asio::SocketBuffer& reply) {
    if (error) {
        pending->done(true);
        return;
    }
    if (reply.size() == UDP_REPLY_SIZE) {
        const std::string nonce(reinterpret_cast<const char*>(reply.readPtr()), UDP_REPLY_SIZE);
        if (pending->pendingNonces.erase(nonce) != 0 && ++pending->answeredCount == pending->expectedCount) {
            pending->done(true);
            return;
        }
    }
    PendingRead read;
    read.kind = PendingRead::UDP_NAT_CHECK;
    read.udpCheck = pending;
    startRead(pending->connection->getSocket(), read, 0);
}

void HolePunchProbeTask::handleUdpNatCheckCommunicationFinished(const NatCheckCallback& callback,
                                                                natecho::Protocol protocol,
                                                                const std::string& checkId) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (const auto connection = control()) {
            connection->requestNatCheckResult(protocol, checkId, callback);
            return;
        }
    }
    LOG4CXX_WARN(logger_.logger, logger_.prefix << "NAT check response received but connection to NATECHO lost");
    callback(natecho::NAT_CHECK_FAILED);
}

void HolePunchProbeTask::startNatCheckConnection(const NatCheckCallback& callback, const std::string& checkId,
                                                 const NatInformationVector& targets) {
    const auto& target = targets.front();
    if (target.nonce.empty()) {
        LOG4CXX_INFO(logger_.logger, logger_.prefix << "TCP NAT check without a nonce");
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    int localPort = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto connection = control();
        if (!connection) {
            localPort = -1;
        } else {
            localPort = connection->getLocalEndpoint().port();
        }
    }
    if (localPort < 0) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "TCP NAT check not started: connection to NATECHO lost");
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    const auto executor = getExecutor();
    if (!executor) {
        return;
    }
    net::ConnectionParameters params(natechoAddress, target.port, "", nullptr);
    params.setLayer4Protocol(net::Layer4Protocol::TCP);
    params.sourcePort = static_cast<uint16_t>(localPort);
    params.ipv6 = !isIpv4();
    params.openRawSockets = false;
    const asio::Endpoint endpoint(natechoAddress, target.port, isIpv4() ? asio::IPV4 : asio::IPV6,
                                  int(net::Layer4Protocol::TCP));
    auto check = std::make_shared<TcpNatCheckInfo>();
    check->callback = callback;
    check->checkId = checkId;
    try {
        check->connection = executor->createConnection(params);
    } catch (const net::ResolutionException& e) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "NATECHO address resolution error: " << e.what());
    } catch (const std::exception& e) {
        LOG4CXX_INFO(logger_.logger, logger_.prefix << "TCP NAT check connection failed: " << e.what());
    }
    const auto socket = check->connection ? check->connection->getSocket() : nullptr;
    if (!socket) {
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    const auto weak = weakSelf();
    check->timer =
        executor->scheduleTaskCallback(shared_from_this(), tcpHolePunchConnectTimeout, [weak, check, socket] {
            if (const auto task = weak.lock()) {
                static_cast<HolePunchProbeTask&>(*task).handleTcpNatCheckTimeout(check, socket);
            }
        });
    const std::string nonce = target.nonce;
    executor->startSocketConnect(
        shared_from_this(), socket, endpoint, [weak, check, nonce](const boost::system::error_code& error) {
            if (const auto task = weak.lock()) {
                static_cast<HolePunchProbeTask&>(*task).asyncNatCheckConnectHandler(check, nonce, error);
            }
        });
}

void HolePunchProbeTask::handleTcpNatCheckTimeout(const std::shared_ptr<TcpNatCheckInfo>& check,
                                                  const std::shared_ptr<asio::ISocket>& socket) {
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "TCP NAT check connection timeout ");
    // The engine ends a cancelled write or read quietly, without a completion:
    // the check ends here, once, and the close only releases the socket.
    if (!check->done) {
        check->done = true;
        pendingReads.erase(socket);
        for (auto it = pendingNatWrites.begin(); it != pendingNatWrites.end();) {
            it = it->second == check ? pendingNatWrites.erase(it) : std::next(it);
        }
        check->callback(natecho::NAT_CHECK_FAILED);
    }
    socket->close();
}

void HolePunchProbeTask::asyncNatCheckConnectHandler(const std::shared_ptr<TcpNatCheckInfo>& check,
                                                     const std::string& nonce, const boost::system::error_code& error) {
    if (check->done) {
        return; // ended by its time-out
    }
    if (error) {
        check->done = true;
        if (error != boost::asio::error::operation_aborted) {
            LOG4CXX_INFO(logger_.logger, logger_.prefix << "TCP NAT check connection failed: " << error.message());
        }
        if (check->timer) {
            check->timer->cancel();
        }
        check->callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "TCP NAT check connection established");
    auto packet = std::make_shared<net::packet::Packet>();
    packet->push(net::packet::TcpLayer());
    packet->push(net::packet::RawLayer(std::vector<uint8_t>(nonce.begin(), nonce.end())));
    pendingNatWrites[packet] = check;
    if (const auto executor = getExecutor()) {
        executor->sendSocketPacket(shared_from_this(), check->connection->getSocket(), packet);
    }
}

void HolePunchProbeTask::handleSocketSend(const boost::system::error_code& error, const PacketPtr& packet) {
    const auto found = pendingNatWrites.find(packet);
    if (found == pendingNatWrites.end()) {
        return;
    }
    const auto check = found->second;
    pendingNatWrites.erase(found);
    if (check->done) {
        return;
    }
    if (error) {
        check->done = true;
        if (error != boost::asio::error::operation_aborted) {
            LOG4CXX_INFO(logger_.logger, logger_.prefix << "TCP NAT async write failed: " << error.message());
        }
        // The armed time-out closes the socket.
        check->callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    PendingRead read;
    read.kind = PendingRead::TCP_NAT_CHECK;
    read.tcpCheck = check;
    startRead(check->connection->getSocket(), read, 1);
}

void HolePunchProbeTask::handleTcpNatCheckRead(const std::shared_ptr<TcpNatCheckInfo>& check,
                                               const boost::system::error_code& error) {
    if (check->done) {
        return;
    }
    check->done = true;
    if (check->timer) {
        check->timer->cancel();
    }
    if (error) {
        if (error != boost::asio::error::operation_aborted) {
            LOG4CXX_INFO(logger_.logger, logger_.prefix << "TCP NAT async read failed: " << error.message());
        }
        check->callback(natecho::NAT_CHECK_FAILED);
    } else {
        bool asked = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (const auto connection = control()) {
                connection->requestNatCheckResult(natecho::TCP, check->checkId, check->callback);
                asked = true;
            }
        }
        if (!asked) {
            LOG4CXX_WARN(logger_.logger,
                         logger_.prefix << "Async NAT check read handler returned but NATECHO connection lost");
            check->callback(natecho::NAT_CHECK_FAILED);
        }
    }
    check->connection->close();
}

} // namespace vx::ravlet
