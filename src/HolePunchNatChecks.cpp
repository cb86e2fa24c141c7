/*
 * Runs NAT checks against targets that the NATECHO service names and passes the service's verdict
 * to the caller's callback. request asks for the targets; the reply is posted to the task and
 * branches into a UDP exchange of nonces or a TCP connection that writes one nonce. Both branches
 * end in a second query, requestNatCheckResult, or in NAT_CHECK_FAILED. The state of a check lives
 * in a shared struct held by its handlers and timer, so that whichever event ends it first is seen
 * by the later ones. The control connection is looked up afresh under the state lock for each
 * query.
 */
#include "HolePunchNatChecks.h"

#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "net/RouteFactory.h"
#include "net/packet/Packet.h"
#include "prober/IProbeTaskServices.h"
#include "vx/model/natecho/UdpMessage.pb.h"
#include "vx/model/natecho/UdpMessageEnvelope.h"

#include <boost/asio/error.hpp>

#include <iterator>
#include <vector>

namespace vx::ravlet {

namespace {

constexpr int udpNatCheckRepeats = 3;

} // namespace

void HolePunchNatChecks::endTimers() { timers_.end(); }

// The reply handler takes only a weak task reference, so an unanswered query does not keep the
// task alive. The failure callback runs after the lock's scope has closed, which lets it call back
// into methods that take the same lock.
bool HolePunchNatChecks::request(natecho::Protocol protocol, const NatCheckCallback& callback) {
    {
        const auto lock = view_.lockState();
        if (const auto connection = view_.control()) {
            const prober::WeakTaskRef weak = view_.task();
            connection->requestNatCheck(protocol, [weak, checks = this, callback,
                                                   protocol](std::vector<natecho::NatCheckInformation> targets,
                                                             std::string checkId,
                                                             const boost::optional<natecho::NatResult>& verdict) {
                // Moves the reply off the connection's own call and onto the task. The values are
                // captured by copy, because the handler's parameters are gone by the time the
                // posted step runs.
                prober::postToHelperWeakly(
                    weak, checks, [callback, protocol, targets, checkId, verdict](HolePunchNatChecks& self) {
                        self.handleNatCheckResponse(callback, protocol, targets, checkId, verdict);
                    });
            });
            return true;
        }
    }
    callback(natecho::NAT_CHECK_FAILED);
    return false;
}

void HolePunchNatChecks::handleNatCheckResponse(const NatCheckCallback& callback, natecho::Protocol protocol,
                                                const NatInformationVector& targets, const std::string& checkId,
                                                const boost::optional<natecho::NatResult>& verdict) {
    // The verdict is tested before the targets: a reply that carries a verdict and no targets
    // reports that verdict, not a failure.
    if (verdict) {
        callback(*verdict);
        return;
    }
    if (targets.empty()) {
        LOG4CXX_INFO(logger().logger, logger().prefix << "NAT check query expired");
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    if (protocol == natecho::UDP) {
        // finished is false only when no socket could be had. A wait that ran out still arrives as
        // true, so the service is asked for its verdict even when some or all echoes are missing.
        sendUdpNatNonces(targets, prober::bindHelperWeakly(
                                      view_.task(), this, [callback, checkId](HolePunchNatChecks& self, bool finished) {
                                          if (!finished) {
                                              callback(natecho::NAT_CHECK_FAILED);
                                              return;
                                          }
                                          self.handleUdpNatCheckCommunicationFinished(callback, natecho::UDP, checkId);
                                      }));
        return;
    }
    startNatCheckConnection(callback, checkId, targets);
}

void HolePunchNatChecks::sendUdpNatNonces(const NatInformationVector& targets,
                                          const boost::function<void(bool)>& done) {
    LOG4CXX_DEBUG(logger().logger, logger().prefix << "Sending UDP NAT check nonces");
    std::shared_ptr<net::Connection> connection;
    try {
        connection = view_.createUdpConnection(0);
    } catch (const std::exception& e) {
        LOG4CXX_INFO(logger().logger, logger().prefix << "UDP NAT check socket failed: " << e.what());
    }
    const auto socket = connection ? connection->getSocket() : nullptr;
    if (!socket) {
        done(false);
        return;
    }
    auto pending = std::make_shared<PendingUdpNatCheckInfo>();
    // Counts targets, while pendingNonces holds one entry per distinct nonce. Should two targets
    // share a nonce, the count is not reached and the time-out ends the wait.
    pending->expectedCount = static_cast<int>(targets.size());
    pending->connection = connection;
    pending->done = done;
    const uint16_t localPort = connection->getSourcePort();
    for (const auto& target : targets) {
        const asio::Endpoint endpoint(view_.serviceAddress(), target.port, view_.isIpv4() ? asio::IPV4 : asio::IPV6,
                                      int(net::Layer4Protocol::UDP));
        vx::model::natecho::UdpMessage message;
        message.set_type(vx::model::natecho::UdpMessage_MessageType_NAT_CHECK_MESSAGE);
        message.set_agent_id(view_.agentId());
        message.set_local_udp_port(localPort);
        message.add_flags(vx::model::natecho::UdpMessage_Flags_RESPONSE);
        message.set_nonce(target.nonce);
        const auto datagram = std::make_shared<std::vector<char>>(natecho::serializeUdpMessage(message));
        pending->pendingNonces[target.nonce] = target.port;
        // UDP may drop datagrams, so one echo out of three copies is enough for a target. Two
        // targets make six datagrams and up to six echoes; the read handler counts each nonce
        // once.
        for (int i = 0; i < udpNatCheckRepeats; ++i) {
            view_.sendDatagram(socket, endpoint, datagram);
        }
    }
    startUdpNatCheckRead(pending);
    // This timer is not cancelled when all echoes arrive. It then fires with no read registered,
    // reports nothing and only cancels the socket; until then its capture holds the connection.
    timers_.keepHelperCallback(nextTimer_++, *view_.engine(), view_.task(), HolePunchTaskView::udpEchoResponseTimeout,
                               this, [pending](HolePunchNatChecks& self) { self.handleUdpNatCheckTimeout(pending); });
}

void HolePunchNatChecks::startUdpNatCheckRead(const std::shared_ptr<PendingUdpNatCheckInfo>& pending) {
    view_.startDatagramRead(pending->connection->getSocket(),
                            [this, pending](const boost::system::error_code& error, const asio::SocketBuffer* reply) {
                                handleUdpNatCheckRead(pending, error, reply);
                            });
}

// Ends the wait through the read handler: end() calls it with operation_aborted and no reply,
// which leads to done(true). If the echoes were complete before, no read is registered, end() does
// nothing and the check is not reported twice.
void HolePunchNatChecks::handleUdpNatCheckTimeout(const std::shared_ptr<PendingUdpNatCheckInfo>& pending) {
    const auto socket = pending->connection->getSocket();
    pending->connection->cancelSocket();
    // The wait ends here (done, true): the cancelled read finds nothing left to report.
    view_.reads->end(socket);
}

void HolePunchNatChecks::handleUdpNatCheckRead(const std::shared_ptr<PendingUdpNatCheckInfo>& pending,
                                               const boost::system::error_code& error,
                                               const asio::SocketBuffer* reply) {
    // Ended without a reply (the 2 s wait is over): the verdict is asked for all the same.
    if (error || !reply) {
        pending->done(true);
        return;
    }
    if (reply->size() == HolePunchTaskView::UDP_REPLY_SIZE) {
        const std::string nonce(reinterpret_cast<const char*>(reply->readPtr()), HolePunchTaskView::UDP_REPLY_SIZE);
        // erase returns 0 for an unknown or repeated nonce, and the && then skips the count. With
        // two targets, echoes A, A, B bring answeredCount to 1, 1, 2, and the last one ends the
        // check.
        if (pending->pendingNonces.erase(nonce) != 0 && ++pending->answeredCount == pending->expectedCount) {
            pending->done(true);
            return;
        }
    }
    // A read must stay registered until done is called: the time-out reports only through that
    // read, so without this line the check would never report.
    startUdpNatCheckRead(pending);
}

void HolePunchNatChecks::handleUdpNatCheckCommunicationFinished(const NatCheckCallback& callback,
                                                                natecho::Protocol protocol,
                                                                const std::string& checkId) {
    {
        const auto lock = view_.lockState();
        // The connection may have been lost or replaced while the nonces travelled, so it is
        // fetched again here rather than kept from the request.
        if (const auto connection = view_.control()) {
            connection->requestNatCheckResult(protocol, checkId, callback);
            return;
        }
    }
    LOG4CXX_WARN(logger().logger, logger().prefix << "NAT check response received but connection to NATECHO lost");
    callback(natecho::NAT_CHECK_FAILED);
}

void HolePunchNatChecks::startNatCheckConnection(const NatCheckCallback& callback, const std::string& checkId,
                                                 const NatInformationVector& targets) {
    // handleNatCheckResponse has turned away an empty list, so front() is valid. TCP uses this
    // first target only.
    const auto& target = targets.front();
    if (target.nonce.empty()) {
        LOG4CXX_INFO(logger().logger, logger().prefix << "TCP NAT check without a nonce");
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    int localPort = 0;
    {
        const auto lock = view_.lockState();
        const auto connection = view_.control();
        if (!connection) {
            // -1 cannot be a port and stands for no connection. It lets the failure be reported
            // after the lock is released.
            localPort = -1;
        } else {
            localPort = connection->getLocalEndpoint().port();
        }
    }
    if (localPort < 0) {
        LOG4CXX_WARN(logger().logger, logger().prefix << "TCP NAT check not started: connection to NATECHO lost");
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    const auto executor = view_.engine();
    const auto task = view_.task();
    const std::string service = view_.serviceAddress();
    net::ConnectionParameters params(service, target.port, "", nullptr);
    params.setLayer4Protocol(net::Layer4Protocol::TCP);
    // The check leaves from the control connection's own local port: with the control connection
    // on local port 40000, this one has source port 40000 as well.
    params.sourcePort = static_cast<uint16_t>(localPort);
    params.ipv6 = !view_.isIpv4();
    params.openRawSockets = false;
    const asio::Endpoint endpoint(service, target.port, view_.isIpv4() ? asio::IPV4 : asio::IPV6,
                                  int(net::Layer4Protocol::TCP));
    auto check = std::make_shared<TcpNatCheckInfo>();
    check->callback = callback;
    check->checkId = checkId;
    try {
        check->connection = executor->createConnection(params);
    } catch (const net::ResolutionException& e) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "NATECHO address resolution error: " << e.what());
    } catch (const std::exception& e) {
        LOG4CXX_INFO(logger().logger, logger().prefix << "TCP NAT check connection failed: " << e.what());
    }
    const auto socket = check->connection ? check->connection->getSocket() : nullptr;
    if (!socket) {
        callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    // Set before the connect starts, because the connect and read handlers cancel the time-out by
    // this number.
    check->timer = nextTimer_++;
    timers_.keepHelperCallback(
        check->timer, *executor, task, HolePunchTaskView::tcpHolePunchConnectTimeout, this,
        [check, socket](HolePunchNatChecks& self) { self.handleTcpNatCheckTimeout(check, socket); });
    // target refers into the caller's list, which may be gone when the connect completes; the
    // handler needs its own copy.
    const std::string nonce = target.nonce;
    executor->startSocketConnect(
        task, socket, endpoint,
        prober::bindHelperWeakly(task, this,
                                 [check, nonce](HolePunchNatChecks& self, const boost::system::error_code& error) {
                                     self.handleNatCheckConnect(check, nonce, error);
                                 }));
}

// Runs for a check still under way, and also after a failed write, which leaves this timer armed.
// In that second case done is already set and only the socket is closed.
void HolePunchNatChecks::handleTcpNatCheckTimeout(const std::shared_ptr<TcpNatCheckInfo>& check,
                                                  const std::shared_ptr<asio::ISocket>& socket) {
    LOG4CXX_TRACE(logger().logger, logger().prefix << "TCP NAT check connection timeout ");
    // The engine ends a cancelled write or read quietly, without a completion:
    // the check ends here, once, and the close only releases the socket.
    if (!check->done) {
        check->done = true;
        // forget rather than end: the failure is reported below, so the read's handler need not
        // hear of it.
        view_.reads->forget(socket);
        for (auto it = pendingNatWrites_.begin(); it != pendingNatWrites_.end();) {
            it = it->second == check ? pendingNatWrites_.erase(it) : std::next(it);
        }
        check->callback(natecho::NAT_CHECK_FAILED);
    }
    socket->close();
}

void HolePunchNatChecks::handleNatCheckConnect(const std::shared_ptr<TcpNatCheckInfo>& check, const std::string& nonce,
                                               const boost::system::error_code& error) {
    if (check->done) {
        return; // ended by its time-out
    }
    if (error) {
        check->done = true;
        // operation_aborted means that the operation was cancelled, so it is reported to the
        // callback but not logged.
        if (error != boost::asio::error::operation_aborted) {
            LOG4CXX_INFO(logger().logger, logger().prefix << "TCP NAT check connection failed: " << error.message());
        }
        timers_.cancel(check->timer);
        check->callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    LOG4CXX_DEBUG(logger().logger, logger().prefix << "TCP NAT check connection established");
    auto packet = std::make_shared<net::packet::Packet>();
    packet->push(net::packet::TcpLayer());
    packet->push(net::packet::RawLayer(std::vector<uint8_t>(nonce.begin(), nonce.end())));
    // Entered before the send, since handleSocketSend recognises the write only by finding its
    // packet here.
    pendingNatWrites_[packet] = check;
    view_.engine()->sendSocketPacket(view_.task(), check->connection->getSocket(), packet);
}

// Can see completions of the task's other socket writes too; a packet that is not in the map is
// not a nonce write and is ignored.
void HolePunchNatChecks::handleSocketSend(const boost::system::error_code& error, const PacketPtr& packet) {
    const auto found = pendingNatWrites_.find(packet);
    if (found == pendingNatWrites_.end()) {
        return;
    }
    const auto check = found->second;
    pendingNatWrites_.erase(found);
    if (check->done) {
        return;
    }
    if (error) {
        check->done = true;
        if (error != boost::asio::error::operation_aborted) {
            LOG4CXX_INFO(logger().logger, logger().prefix << "TCP NAT async write failed: " << error.message());
        }
        // The armed time-out closes the socket.
        check->callback(natecho::NAT_CHECK_FAILED);
        return;
    }
    // One byte of any value is the answer; the buffer is ignored and only the error decides.
    view_.startTcpRead(check->connection->getSocket(), 1,
                       [this, check](const boost::system::error_code& readError, const asio::SocketBuffer*) {
                           handleTcpNatCheckRead(check, readError);
                       });
}

void HolePunchNatChecks::handleTcpNatCheckRead(const std::shared_ptr<TcpNatCheckInfo>& check,
                                               const boost::system::error_code& error) {
    if (check->done) {
        return;
    }
    check->done = true;
    timers_.cancel(check->timer);
    if (error) {
        if (error != boost::asio::error::operation_aborted) {
            LOG4CXX_INFO(logger().logger, logger().prefix << "TCP NAT async read failed: " << error.message());
        }
        check->callback(natecho::NAT_CHECK_FAILED);
    } else {
        bool asked = false;
        {
            const auto lock = view_.lockState();
            if (const auto connection = view_.control()) {
                connection->requestNatCheckResult(natecho::TCP, check->checkId, check->callback);
                asked = true;
            }
        }
        if (!asked) {
            LOG4CXX_WARN(logger().logger,
                         logger().prefix << "Async NAT check read handler returned but NATECHO connection lost");
            check->callback(natecho::NAT_CHECK_FAILED);
        }
    }
    check->connection->close();
}

} // namespace vx::ravlet
