/*
 * Keeps a control connection to the NATECHO server and lends it to three helpers, which do the UDP
 * server registrations, the hole requests and the NAT checks. start connects; a failed connect
 * retries by timer, a lost connection reconnects at once, and both stop the task when the attempts
 * run out. stop closes the connection and schedules finish, which lets go of the connection and
 * the timers. stateMutex guards the connection, the stopping flag, the accepted ids and the stored
 * callbacks. It is not recursive, so those callbacks are copied under it and called after it is
 * released.
 */
#include "HolePunchProbeTask.h"

#include "HolePunchHoleRequests.h"
#include "HolePunchNatChecks.h"
#include "HolePunchUdpServers.h"
#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"
#include "utils/TimeUtils.h"

#include <stdexcept>

namespace vx::ravlet {

using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

const time_duration natechoReconnectDelay = seconds(5);

} // namespace

const time_duration HolePunchProbeTask::PEER_WARNING_INTERVAL = seconds(10);

HolePunchProbeTask::HolePunchProbeTask(const log4cxx::LoggerPtr& logger,
                                       const std::shared_ptr<natecho::Connector>& connector, bool acceptsClients,
                                       int tcpPort, bool connectionFlag)
    : prober::ProbeTask(logger, std::make_shared<net::Connection>(0, 0, 0)), connector(connector), tcpPort(tcpPort),
      acceptsClients(acceptsClients), connectionFlag(connectionFlag),
      peerWarnings(
          *this, [this] { return tryEngine(); }, PEER_WARNING_INTERVAL),
      udpServers(std::make_unique<HolePunchUdpServers>(makeView(), tcpPort)),
      holeRequests(std::make_unique<HolePunchHoleRequests>(makeView(), tcpPort)),
      natChecks(std::make_unique<HolePunchNatChecks>(makeView())) {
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

prober::WeakTaskRef HolePunchProbeTask::weakSelf() { return shared_from_this(); }

// Takes no lock: callers hold stateMutex. The cast from a shared void pointer is unchecked and
// relies on handleNatechoConnection storing nothing but a ControlConnection.
std::shared_ptr<natecho::ControlConnection> HolePunchProbeTask::control() const {
    return std::static_pointer_cast<natecho::ControlConnection>(controlConnection);
}

HolePunchTaskView HolePunchProbeTask::makeView() {
    // The helpers call these only while the task exists: the task owns them.
    HolePunchTaskView view;
    // shared_from_this works only once a shared pointer owns the task, which is not yet so in the
    // constructor that calls makeView. The lambda puts the call off until a helper needs it.
    view.task = [this] { return shared_from_this(); };
    view.engine = [this] { return engine(); };
    // The lock moves out to the helper and lasts as long as its local variable. While it is held,
    // the helper must not call a task method that locks stateMutex, such as stop.
    view.lockState = [this] { return std::unique_lock<std::mutex>(stateMutex); };
    view.control = [this] { return control(); };
    view.connectionGeneration = [this] { return connectionGeneration; };
    view.noConnectionToCome = [this] { return stopping || attemptsExhausted(); };
    view.serviceAddress = [this] { return natechoAddress; };
    view.controlSourcePort = [this] { return controlSourcePort; };
    view.isUdpServerRegistered = [this](int port) { return udpServers->isRegistered(port); };
    view.agentId = [this] { return connector->getAgentId(); };
    view.reads = &pendingReads;
    view.peerWarnings = &peerWarnings.warnings();
    return view;
}

// ---------------------------------------------------------------------------
// Control connection

void HolePunchProbeTask::start() {
    // A stop that came before start leads straight to finish with no connection made. The flag is
    // copied out first, as finish locks stateMutex again in releaseControlConnection.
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
        // Ids set while unconnected replace the list before it is sent. Without any, the last list
        // goes out again, so that a reconnect hands it to the server anew. Ids set while this
        // connect is under way stay pending until handleNatechoConnection sends them.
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
        // The connection may have dropped already, and asking for its remote endpoint may then
        // throw. That counts as a failed connect and goes the retry way.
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
        // stop may have come after the isFinished test above, with finish still waiting to run;
        // only this test under the lock settles it.
        if (stopping) {
            // Stopped while the connect was under way: this connection is not kept.
            control->close();
            return;
        }
        // Raised under the same lock as the connection is stored, so a helper holding the lock
        // reads a matching pair.
        ++connectionGeneration;
        controlConnection = connection;
        natechoAddress = address;
        toRegister = udpServers->takePortsToRegister();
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
    // Called without the lock and after the connection is stored, so the callback may ask for
    // getNatechoSourcePort, which locks stateMutex itself.
    if (stateCallback) {
        stateCallback(true);
    }
    const auto weak = weakSelf();
    if (acceptsClients) {
        control->setHoleRequestHandler([weak, requests = holeRequests.get()](
                                           const natecho::HoleRequestInformation& request, std::string requestId) {
            prober::postToHelperWeakly(weak, requests, [request, requestId](HolePunchHoleRequests& self) {
                self.handleHoleRequest(request, requestId);
            });
        });
    }
    // The connection keeps this handler and the task keeps the connection; a strong reference here
    // would hold both in a cycle.
    control->setCloseHandler([weak] {
        prober::postToTaskWeakly<HolePunchProbeTask>(weak,
                                                     [](HolePunchProbeTask& task) { task.handleConnectionClose(); });
    });
    // Registered only now, with the lock released and the connection in place. The ports were
    // taken out under the lock.
    for (const int port : toRegister) {
        registerUdpServer(port);
    }
}

// Gives up or arms one retry. With 2 attempts set, the first failure leaves 1 and the second
// leaves 0, each followed by a retry after 5 seconds; the third failure finds 0, reports false and
// stops. So the count is of retries, not of connects.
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
    // One at a time: a re-arm replaces the timer armed before.
    if (reconnectTimer_) {
        reconnectTimer_->cancel();
    }
    reconnectTimer_ = scheduleCallbackWeakly<HolePunchProbeTask>(natechoReconnectDelay, [](HolePunchProbeTask& task) {
        {
            std::lock_guard<std::mutex> lock(task.stateMutex);
            // stop may come during the delay, after the timer was armed, and must not be followed
            // by a new connection. The inner scope frees the lock before connectToNatecho, which
            // may take it.
            if (task.stopping) {
                return;
            }
        }
        task.connectToNatecho();
    });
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
        // Forgotten under the same lock as the connection, so that the two change together; the
        // returned sockets let the echo waits be ended after the lock is released.
        registrationSockets = udpServers->forgetServers();
        if (stopping) {
            // The close this task asked for: no reconnect.
            return;
        }
    }
    // A registration still waiting for its echo ends with the connection.
    udpServers->endEchoWaits(registrationSockets);
    holeRequests->forgetDatagrams();
    if (lostCallback) {
        lostCallback();
    }
    // A loss is not a failed attempt: it uses none up and reconnects without a delay. With the
    // count at 0 there is no reconnect and the task stops; start does not test the count, so 0
    // still allows the first connect.
    if (attemptsExhausted()) {
        stop();
    } else {
        connectToNatecho();
    }
}

// Without a connection the ids only wait, and a later call replaces them. With one, they are sent
// at once unless they equal the list last sent.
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
    holeRequests->setHolePunchedSocketCallback(callback);
}

void HolePunchProbeTask::setConnectionAttempts(int attempts) { connectionAttempts = attempts; }

bool HolePunchProbeTask::hasConnectionAttemptsLeft() const { return !attemptsExhausted(); }

// -1 means unlimited. 0 and every other negative count is exhausted: -2 gives true, -1 and 1 give
// false.
bool HolePunchProbeTask::attemptsExhausted() const {
    const int left = connectionAttempts.load();
    return left < 1 && left != -1;
}

void HolePunchProbeTask::useConnectionAttempt() {
    // The owner may set a new count meanwhile: count down the value seen, never past 0 or an unlimited -1.
    int left = connectionAttempts.load();
    // A failed exchange reloads left, and the loop tests it again. If the owner sets -1 while this
    // sees 3, the exchange fails, left becomes -1 and the loop ends with the new value untouched.
    while (left > 0 && !connectionAttempts.compare_exchange_weak(left, left - 1)) {
    }
}

int HolePunchProbeTask::getNatechoSourcePort() {
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto connection = control();
    // Throws rather than returning the port of an earlier connection; controlSourcePort still
    // holds that one after a loss.
    if (!connection) {
        throw std::runtime_error("Not connected to NATECHO");
    }
    return connection->getLocalEndpoint().port();
}

// Only asks for the end: finish is scheduled, not called, because it locks stateMutex, which is
// held here. The stopping flag is set before the close, so that handleConnectionClose takes the
// close as wanted and does not reconnect.
void HolePunchProbeTask::stop() {
    if (isFinished()) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    stopping = true;
    if (const auto connection = control()) {
        connection->close();
    }
    // The task's own end: without an engine there is nothing left to finish.
    if (const auto executor = tryEngine()) {
        prober::scheduleTaskCallbackWeakly<HolePunchProbeTask>(*executor, shared_from_this(),
                                                               boost::posix_time::not_a_date_time,
                                                               [](HolePunchProbeTask& task) { task.finish(); });
    }
}

// The engine ends the task right after this (ProbeTask::endByEngine), and the
// step stop scheduled is then skipped: the end, and its step, come here.
void HolePunchProbeTask::abort(const std::string&) {
    // stop must have returned, and with it released stateMutex, before finish runs; finish takes
    // the mutex in releaseControlConnection.
    stop();
    finish();
}

void HolePunchProbeTask::finish() {
    finishTask([this] {
        releaseControlConnection();
        peerWarnings.end();
        endTimers();
    });
}

// A pending timer's wait would hold the ended task for the rest of its delay
// (a hole request's wait is the requesting agent's to choose).
void HolePunchProbeTask::endTimers() {
    if (reconnectTimer_) {
        reconnectTimer_->cancel();
        reconnectTimer_.reset();
    }
    udpServers->endTimers();
    holeRequests->endTimers();
    natChecks->endTimers();
}

// The connection is let go here, on the strand, as the task ends (before the
// engine lets go of it), not whenever and wherever the task's last holder
// lets go of the task: a client may wait for a thread of its own when its
// connection goes (one that may be reporting to this task just now), so
// that thread must never be the one to let it go.
void HolePunchProbeTask::releaseControlConnection() {
    // Declared outside the inner scope, so that this reference goes after the mutex is released.
    // Destroying the connection may wait for a thread that itself needs stateMutex to report here,
    // and under the lock the two would block each other.
    std::shared_ptr<void> connection;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connection.swap(controlConnection);
    }
}

void HolePunchProbeTask::handlePacketSent(const PacketPtr& packet, time_duration,
                                          const boost::system::error_code& error) {
    if (error) {
        // Each hole request sends its datagram six times: a failing send comes at the requests' rate.
        const auto* ip = packet ? packet->getIpLayer() : nullptr;
        peerWarnings.warnings().warn(logger_.logger, "packets not sent",
                                     logger_.prefix + "Error sending packet " + error.message(),
                                     ip ? ip->getDestinationIp() : std::string());
    }
    holeRequests->handlePacketSent(packet, error);
}

void HolePunchProbeTask::handleTimeout(int timerId) { holeRequests->handleTimeout(timerId); }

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
// The jobs' entry points

void HolePunchProbeTask::registerUdpServer(int port, const UdpServerRegisteredCallback& callback) {
    udpServers->registerServer(port, callback);
}

void HolePunchProbeTask::unregisterUdpServer(int port) { udpServers->unregisterServer(port); }

bool HolePunchProbeTask::requestNatCheck(natecho::Protocol protocol, const NatCheckCallback& callback) {
    return natChecks->request(protocol, callback);
}

void HolePunchProbeTask::handleSocketRead(const boost::system::error_code& error,
                                          std::shared_ptr<asio::SocketBuffer> buffer) {
    // The buffer names the socket that the read belongs to; without one there is nothing to look
    // up in the table.
    if (buffer) {
        // A read that its helper gave up already, or of a socket gone, is dropped.
        pendingReads.complete(error, *buffer);
    }
}

void HolePunchProbeTask::handleSocketSend(const boost::system::error_code& error, const PacketPtr& packet) {
    // Handed on for every socket write; the helper ignores packets that are not a nonce write of
    // its own.
    natChecks->handleSocketSend(error, packet);
}

} // namespace vx::ravlet
