#include "HolePunchUdpServers.h"

#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"
#include "vx/model/natecho/UdpMessage.pb.h"
#include "vx/model/natecho/UdpMessageEnvelope.h"

#include <algorithm>
#include <utility>

namespace vx::ravlet {

namespace {

using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const time_duration udpEchoRepeatInterval = seconds(10);
constexpr int registrationNonces = 3;

} // namespace

asio::Endpoint HolePunchUdpServers::echoTarget() const {
    return asio::Endpoint(task_.natechoAddress, static_cast<uint16_t>(echoPort_),
                          task_.isIpv4() ? asio::IPV4 : asio::IPV6, int(net::Layer4Protocol::UDP));
}

void HolePunchUdpServers::registerServer(int port, const UdpServerRegisteredCallback& callback) {
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(task_.stateMutex);
        if (task_.control()) {
            if (servers_.count(port) != 0) {
                LOG4CXX_DEBUG(logger().logger, logger().prefix << "Ignoring UDP server register request for port "
                                                               << port << " as it's already registered");
                return;
            }
            Server& entry = servers_[port];
            if (callback) {
                try {
                    entry.connection = task_.createUdpConnection(port);
                } catch (const std::exception& e) {
                    // A port that cannot be bound is not registered at all.
                    LOG4CXX_WARN(logger().logger,
                                 logger().prefix << "UDP server port " << port << " not registered: " << e.what());
                    servers_.erase(port);
                    refuse = true;
                }
            }
            if (!refuse) {
                requestNonces(port, registrationNonces, callback);
            }
        } else if (callback && (task_.stopping || task_.attemptsExhausted())) {
            refuse = true;
        } else {
            toRegister_.insert(port);
        }
    }
    if (refuse && callback) {
        callback(false);
    }
}

void HolePunchUdpServers::unregisterServer(int port) {
    std::shared_ptr<asio::ISocket> socket;
    {
        std::lock_guard<std::mutex> lock(task_.stateMutex);
        toRegister_.erase(port);
        const auto found = servers_.find(port);
        if (found == servers_.end()) {
            return;
        }
        if (found->second.connection) {
            socket = found->second.connection->getSocket();
            found->second.connection->cancelSocket();
        }
        servers_.erase(found);
    }
    // A registration still waiting for its echo ends here: its cancelled read
    // reaches no handler, and the echo wait finds the port gone. (One still
    // waiting for its nonces ends when they come.)
    if (socket) {
        prober::postToTaskWeakly<HolePunchProbeTask>(task_.weakSelf(), [socket, port](HolePunchProbeTask& task) {
            task.udpServers->abandonEchoWait(socket, port);
        });
    }
}

std::set<int> HolePunchUdpServers::takePortsToRegister() {
    std::set<int> ports;
    ports.swap(toRegister_);
    return ports;
}

std::vector<std::shared_ptr<asio::ISocket>> HolePunchUdpServers::forgetServers() {
    std::vector<std::shared_ptr<asio::ISocket>> sockets;
    for (auto& entry : servers_) {
        toRegister_.insert(entry.first);
        if (entry.second.connection) {
            sockets.push_back(entry.second.connection->getSocket());
            entry.second.connection->cancelSocket();
        }
    }
    servers_.clear();
    return sockets;
}

void HolePunchUdpServers::endEchoWaits(const std::vector<std::shared_ptr<asio::ISocket>>& sockets) {
    for (const auto& socket : sockets) {
        const auto read = task_.pendingReads.find(socket);
        if (socket && read != task_.pendingReads.end() && read->second.kind == PendingRead::ECHO) {
            const PendingRead pending = read->second;
            task_.pendingReads.erase(read);
            finishRegistration(pending.port, pending.registered, false);
        }
    }
}

void HolePunchUdpServers::abandonEchoWait(const std::shared_ptr<asio::ISocket>& socket, int port) {
    const auto read = task_.pendingReads.find(socket);
    if (read == task_.pendingReads.end() || read->second.kind != PendingRead::ECHO) {
        return;
    }
    const auto callback = read->second.registered;
    task_.pendingReads.erase(read);
    finishRegistration(port, callback, false);
}

void HolePunchUdpServers::requestNonces(int port, int count, const UdpServerRegisteredCallback& callback) {
    const auto weak = task_.weakSelf();
    // The answer belongs to this connection: after a reconnect the port's
    // registration is a new one.
    const unsigned generation = task_.connectionGeneration;
    task_.control()->requestNonces(
        port, [weak, port, count, callback, generation](int echo, std::vector<std::string> nonces, bool ok) {
            prober::postToTaskWeakly<HolePunchProbeTask>(
                weak, [port, count, callback, generation, echo, nonces, ok](HolePunchProbeTask& task) {
                    task.udpServers->handleNoncesResponse(port, count, callback, generation, echo, nonces, ok);
                });
        });
}

void HolePunchUdpServers::handleNoncesResponse(int port, int count, const UdpServerRegisteredCallback& callback,
                                               unsigned generation, int echo, std::vector<std::string> nonces,
                                               bool ok) {
    if (ok) {
        LOG4CXX_TRACE(logger().logger,
                      logger().prefix << "Received " << nonces.size() << " UDP nonces for port " << port);
    } else {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "UDP nonce request failed");
        if (callback) {
            callback(false);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(task_.stateMutex);
        const auto found = servers_.find(port);
        if (found != servers_.end() && task_.control() && generation == task_.connectionGeneration) {
            found->second.nonces = std::move(nonces);
            echoPort_ = echo;
            sendEchoNonces(port, count, callback);
            return;
        }
    }
    LOG4CXX_DEBUG(logger().logger,
                  logger().prefix << "Dropping UDP nonces for port " << port << ": it is not registered");
    // Unregistered, or its connection lost, while it waited: this registration failed.
    if (callback) {
        callback(false);
    }
}

void HolePunchUdpServers::sendEchoNonces(int port, int count, const UdpServerRegisteredCallback& callback) {
    const auto found = servers_.find(port);
    if (found == servers_.end()) {
        return;
    }
    Server& entry = found->second;
    if (entry.nonces.empty()) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Requesting more UDP nonces for port " << port);
        requestNonces(port, 1, callback);
        return;
    }
    const auto executor = task_.engine();
    const auto self = task_.shared_from_this();
    const asio::Endpoint target = echoTarget();
    const bool withSocket = callback && entry.connection && entry.connection->getSocket();
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), entry.nonces.size());
    for (std::size_t i = 0; i < n; ++i) {
        vx::model::natecho::UdpMessage message;
        message.set_type(vx::model::natecho::UdpMessage_MessageType_ECHO_MESSAGE);
        message.set_agent_id(task_.connector->getAgentId());
        message.set_local_udp_port(port);
        message.set_local_tcp_port(task_.tcpPort);
        message.set_nonce(entry.nonces.back());
        entry.nonces.pop_back();
        if (callback) {
            message.add_flags(vx::model::natecho::UdpMessage_Flags_RESPONSE);
        }
        auto datagram = std::make_shared<std::vector<char>>(natecho::serializeUdpMessage(message));
        if (withSocket) {
            task_.sendDatagram(entry.connection->getSocket(), target, datagram);
        } else {
            // The engine reports the send on the strand later, never inside this call.
            task_.sendMessageRaw(port, target, *datagram);
        }
    }
    const unsigned generation = task_.connectionGeneration;
    if (withSocket) {
        PendingRead read;
        read.kind = PendingRead::ECHO;
        read.port = port;
        read.registered = callback;
        task_.startRead(entry.connection->getSocket(), read, 0);
        prober::scheduleTaskCallbackWeakly<HolePunchProbeTask>(
            *executor, self, HolePunchProbeTask::udpEchoResponseTimeout, [port, generation](HolePunchProbeTask& task) {
                task.udpServers->handleEchoResponseTimeout(port, generation);
            });
    } else if (callback) {
        // No socket of its own to hear the answer on: nothing can confirm the port.
        executor->postToTaskStrand(self, [callback] { callback(false); });
    }
    prober::scheduleTaskCallbackWeakly<HolePunchProbeTask>(
        *executor, self, udpEchoRepeatInterval,
        [port, generation](HolePunchProbeTask& task) { task.udpServers->handleRepeatTimeout(port, generation); });
}

void HolePunchUdpServers::handleEchoRead(const PendingRead& read, const boost::system::error_code& error,
                                         const asio::SocketBuffer& reply) {
    if (error) {
        finishRegistration(read.port, read.registered, false);
        return;
    }
    bool fromService = false;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(task_.stateMutex);
        registered = servers_.count(read.port) != 0;
        fromService = reply.getEndpoint() == echoTarget();
    }
    if (!registered) {
        return;
    }
    if (fromService) {
        finishRegistration(read.port, read.registered, true);
    } else if (const auto socket = reply.getSocket()) {
        task_.startRead(socket, read, 0);
    }
}

void HolePunchUdpServers::finishRegistration(int port, const UdpServerRegisteredCallback& callback, bool registered) {
    if (!registered) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "No echo from NATECHO for UDP port " << port);
    }
    if (callback) {
        callback(registered);
    }
}

void HolePunchUdpServers::handleEchoResponseTimeout(int port, unsigned generation) {
    std::shared_ptr<asio::ISocket> socket;
    {
        std::lock_guard<std::mutex> lock(task_.stateMutex);
        if (generation != task_.connectionGeneration) {
            return;
        }
        const auto found = servers_.find(port);
        if (found == servers_.end() || !found->second.connection) {
            return;
        }
        socket = found->second.connection->getSocket();
        found->second.connection->cancelSocket();
    }
    // The wait ends here: the cancelled read finds nothing left to report.
    const auto read = task_.pendingReads.find(socket);
    if (socket && read != task_.pendingReads.end() && read->second.kind == PendingRead::ECHO) {
        const auto callback = read->second.registered;
        task_.pendingReads.erase(read);
        finishRegistration(port, callback, false);
    }
}

void HolePunchUdpServers::handleRepeatTimeout(int port, unsigned generation) {
    std::lock_guard<std::mutex> lock(task_.stateMutex);
    if (generation != task_.connectionGeneration || !task_.control()) {
        return;
    }
    sendEchoNonces(port, 1, UdpServerRegisteredCallback());
}

} // namespace vx::ravlet
