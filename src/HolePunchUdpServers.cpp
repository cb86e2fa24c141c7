/*
 * Keeps UDP server ports known to the rendezvous service by sending it echo messages, each of
 * which spends one nonce. Registering a port asks for nonces; the answer is posted to the strand,
 * sends the first echoes and sets a timer for the next. With a callback, the first echoes use a
 * socket bound to the port, and the service's reply or a time-out settles the result. Ports of the
 * current connection are in servers_, those waiting for one in toRegister_; the state mutex guards
 * both. Answers and timers carry the connection's generation, so that late ones are ignored.
 */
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
// Echoes sent for a fresh registration; a repeat or a refill of nonces sends one.
constexpr int registrationNonces = 3;

} // namespace

// Meaningful once a nonce answer has set echoPort_. It is built in the task's family because
// handleEchoRead compares it with the sender of a reply.
asio::Endpoint HolePunchUdpServers::echoTarget() const {
    return asio::Endpoint(view_.serviceAddress(), static_cast<uint16_t>(echoPort_),
                          view_.isIpv4() ? asio::IPV4 : asio::IPV6, int(net::Layer4Protocol::UDP));
}

// A refusal is only noted under the lock and told after it: the state mutex is not recursive, so a
// callback that came back into the task would deadlock.
void HolePunchUdpServers::registerServer(int port, const UdpServerRegisteredCallback& callback) {
    bool refuse = false;
    {
        const auto lock = view_.lockState();
        if (view_.control()) {
            if (servers_.count(port) != 0) {
                LOG4CXX_DEBUG(logger().logger, logger().prefix << "Ignoring UDP server register request for port "
                                                               << port << " as it's already registered");
                return;
            }
            // Entered before the bind, so a failed bind has to take the entry out again.
            Server& entry = servers_[port];
            if (callback) {
                try {
                    entry.connection = view_.createUdpConnection(port);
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
        } else if (callback && view_.noConnectionToCome()) {
            refuse = true;
        } else {
            toRegister_.insert(port);
        }
    }
    if (refuse && callback) {
        callback(false);
    }
}

// May run on any thread, so the table of reads, which belongs to the strand, is changed by a
// posted step. The port's timers are left to run: with no entry to find, they do nothing.
void HolePunchUdpServers::unregisterServer(int port) {
    std::shared_ptr<asio::ISocket> socket;
    {
        const auto lock = view_.lockState();
        toRegister_.erase(port);
        const auto found = servers_.find(port);
        if (found == servers_.end()) {
            return;
        }
        if (found->second.connection) {
            // Kept beyond the erase below, because the pending read is filed under its socket.
            socket = found->second.connection->getSocket();
            found->second.connection->cancelSocket();
        }
        servers_.erase(found);
    }
    // A registration still waiting for its echo ends here: its cancelled read
    // reaches no handler, and the echo wait finds the port gone. (One still
    // waiting for its nonces ends when they come.)
    if (socket) {
        prober::postToHelperWeakly(view_.task(), this,
                                   [socket](HolePunchUdpServers& servers) { servers.view_.reads->end(socket); });
    }
}

// Needs the state mutex held. The swap leaves toRegister_ empty, so a port is handed out once per
// entry.
std::set<int> HolePunchUdpServers::takePortsToRegister() {
    std::set<int> ports;
    ports.swap(toRegister_);
    return ports;
}

// Serves a lost connection and needs the state mutex held. The ports go back to toRegister_,
// without their callbacks, so that the next connection can register them anew. The sockets are
// returned because their reads are ended separately, in endEchoWaits, once the mutex is free.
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

// Call without the state mutex: a handler that runs when its read ends locks it in handleEchoRead.
void HolePunchUdpServers::endEchoWaits(const std::vector<std::shared_ptr<asio::ISocket>>& sockets) {
    for (const auto& socket : sockets) {
        if (socket) {
            view_.reads->end(socket);
        }
    }
    // They belong to the lost connection: they would find it gone.
    echoWaits_.cancelAll();
    repeats_.cancelAll();
}

// Meant for the task's end, whereas endEchoWaits leaves both sets of timers in use for the next
// connection.
void HolePunchUdpServers::endTimers() {
    echoWaits_.end();
    repeats_.end();
}

// Needs the state mutex held and a control connection present; the paths that lead here check for
// both. The count is not part of the request: it says how many echoes to send once the answer is
// in.
void HolePunchUdpServers::requestNonces(int port, int count, const UdpServerRegisteredCallback& callback) {
    const prober::WeakTaskRef weak = view_.task();
    // The answer belongs to this connection: after a reconnect the port's
    // registration is a new one.
    const unsigned generation = view_.connectionGeneration();
    view_.control()->requestNonces(port, [weak, servers = this, port, count, callback,
                                          generation](int echo, std::vector<std::string> nonces, bool ok) {
        // Nothing of the helper is touched on the client's thread: the bare pointer is used only
        // on the strand, and only if the task still exists.
        prober::postToHelperWeakly(weak, servers,
                                   [port, count, callback, generation, echo, nonces, ok](HolePunchUdpServers& self) {
                                       self.handleNoncesResponse(port, count, callback, generation, echo, nonces, ok);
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
        const auto lock = view_.lockState();
        const auto found = servers_.find(port);
        // The generation exposes an answer from an earlier connection: one asked for on connection
        // 4 is dropped once 5 is current. Asking control() as well covers a loss that no new
        // connection has followed yet.
        if (found != servers_.end() && view_.control() && generation == view_.connectionGeneration()) {
            // The new nonces replace the port's list. The echo port beside them is one value for
            // all ports, set by the latest answer.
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

// Needs the state mutex held, which is why a failure is posted to the strand and not told from
// inside. If the service gives a new port 5 nonces, 3 echoes go out at once and one each about 10
// s and 20 s later; the next repeat finds the list empty and asks for more.
void HolePunchUdpServers::sendEchoNonces(int port, int count, const UdpServerRegisteredCallback& callback) {
    const auto found = servers_.find(port);
    // An unregistered port's chain of repeats ends here, since no new timer is set.
    if (found == servers_.end()) {
        return;
    }
    Server& entry = found->second;
    if (entry.nonces.empty()) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Requesting more UDP nonces for port " << port);
        // No timer is set on this path: the answer leads back here through handleNoncesResponse,
        // which sends the echo and goes on with the repeats.
        requestNonces(port, 1, callback);
        return;
    }
    const auto executor = view_.engine();
    const auto self = view_.task();
    const asio::Endpoint target = echoTarget();
    // Repeats carry no callback, so they go out raw even when the port has a socket of its own.
    const bool withSocket = callback && entry.connection && entry.connection->getSocket();
    // The inner max keeps a negative count from turning into a huge size. A count of 3 with 2
    // nonces left sends 2 echoes.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), entry.nonces.size());
    for (std::size_t i = 0; i < n; ++i) {
        vx::model::natecho::UdpMessage message;
        message.set_type(vx::model::natecho::UdpMessage_MessageType_ECHO_MESSAGE);
        message.set_agent_id(view_.agentId());
        message.set_local_udp_port(port);
        message.set_local_tcp_port(tcpPort_);
        message.set_nonce(entry.nonces.back());
        // Removed as it is used, so that the next echo takes a different entry.
        entry.nonces.pop_back();
        if (callback) {
            message.add_flags(vx::model::natecho::UdpMessage_Flags_RESPONSE);
        }
        auto datagram = std::make_shared<std::vector<char>>(natecho::serializeUdpMessage(message));
        if (withSocket) {
            view_.sendDatagram(entry.connection->getSocket(), target, datagram);
        } else {
            // The engine reports the send on the strand later, never inside this call.
            view_.sendMessageRaw(port, target, *datagram);
        }
    }
    // Both timers below remember the connection they were set on, so that they do nothing after a
    // reconnect.
    const unsigned generation = view_.connectionGeneration();
    if (withSocket) {
        startEchoRead(entry.connection->getSocket(), port, callback);
        echoWaits_.keep(port,
                        prober::scheduleHelperCallbackWeakly(*executor, self, HolePunchTaskView::udpEchoResponseTimeout,
                                                             this, [port, generation](HolePunchUdpServers& servers) {
                                                                 servers.handleEchoResponseTimeout(port, generation);
                                                             }));
    } else if (callback) {
        // No socket of its own to hear the answer on: nothing can confirm the port.
        executor->postToTaskStrand(self, [callback] { callback(false); });
    }
    // Each repeat comes back through this method and sets the next one, until the port or the
    // connection is gone.
    repeats_.keep(port, prober::scheduleHelperCallbackWeakly(*executor, self, udpEchoRepeatInterval, this,
                                                             [port, generation](HolePunchUdpServers& servers) {
                                                                 servers.handleRepeatTimeout(port, generation);
                                                             }));
}

// The handler can hold a bare pointer to this helper because the task owns both the helper and the
// table of reads.
void HolePunchUdpServers::startEchoRead(const std::shared_ptr<asio::ISocket>& socket, int port,
                                        const UdpServerRegisteredCallback& callback) {
    view_.startDatagramRead(
        socket, [this, port, callback](const boost::system::error_code& error, const asio::SocketBuffer* reply) {
            handleEchoRead(port, callback, error, reply);
        });
}

// Must be entered without the state mutex, which it takes itself. A datagram from another sender
// settles nothing: the socket is read again under the same 2 s wait, which is not restarted, so
// stray traffic cannot prolong it.
void HolePunchUdpServers::handleEchoRead(int port, const UdpServerRegisteredCallback& callback,
                                         const boost::system::error_code& error, const asio::SocketBuffer* reply) {
    // Ended without a reply: the wait failed.
    if (error || !reply) {
        finishRegistration(port, callback, false);
        return;
    }
    bool fromService = false;
    bool registered = false;
    {
        // The port is looked up under the lock because unregisterServer may run on another thread;
        // the lock is gone again before any callback runs.
        const auto lock = view_.lockState();
        registered = servers_.count(port) != 0;
        fromService = reply->getEndpoint() == echoTarget();
    }
    if (!registered) {
        // Unregistered while its echo was on the way: the read was handed
        // over before its end could come, so the registration ends here.
        finishRegistration(port, callback, false);
        return;
    }
    if (fromService) {
        finishRegistration(port, callback, true);
    } else if (const auto socket = reply->getSocket()) {
        startEchoRead(socket, port, callback);
    }
}

// Call without the state mutex, since the callback runs right here.
void HolePunchUdpServers::finishRegistration(int port, const UdpServerRegisteredCallback& callback, bool registered) {
    if (!registered) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "No echo from NATECHO for UDP port " << port);
    }
    if (callback) {
        callback(registered);
    }
}

// A time-out leaves the port in servers_, so its repeats go on and only the callback learns of the
// failure. The timer also fires after a success, as finishRegistration does not cancel it; the
// read is then already done.
void HolePunchUdpServers::handleEchoResponseTimeout(int port, unsigned generation) {
    std::shared_ptr<asio::ISocket> socket;
    {
        const auto lock = view_.lockState();
        if (generation != view_.connectionGeneration()) {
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
    if (socket) {
        view_.reads->end(socket);
    }
}

void HolePunchUdpServers::handleRepeatTimeout(int port, unsigned generation) {
    // Held until the end, because sendEchoNonces relies on the caller's lock.
    const auto lock = view_.lockState();
    if (generation != view_.connectionGeneration() || !view_.control()) {
        return;
    }
    sendEchoNonces(port, 1, UdpServerRegisteredCallback());
}

} // namespace vx::ravlet
