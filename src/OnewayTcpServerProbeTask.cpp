#include "OnewayTcpServerProbeTask.h"

#include "HolePunchProbeTask.h"
#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"
#include "prober/PcapException.h"
#include "prober/ServerTaskRegistry.h"

#include <boost/format.hpp>

#include <stdexcept>
#include <utility>

namespace vx::ravlet {

using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const time_duration OnewayTcpServerProbeTask::MERGE_WINDOW = seconds(60);

namespace {

// The one-way header test: the first payload byte behind the TCP header (for
// IPv6, a TCP header right behind the fixed header) is a version-1 type 1 to
// 3 (clock-offset request, reply, ping), or the version-2 marker 4 followed by
// any type but THROUGHPUT (3). Streams reach the task through its socket.
const std::string ONEWAY_HEADER_TEST =
    "((tcp[(tcp[12] & 0xf0) >> 2] >= 1 and tcp[(tcp[12] & 0xf0) >> 2] <= 3) or "
    "(ip6[40 + ((ip6[52] & 0xf0) >> 2)] >= 1 and ip6[40 + ((ip6[52] & 0xf0) >> 2)] <= 3) or "
    "(tcp[(tcp[12] & 0xf0) >> 2] == 4 and tcp[1 + ((tcp[12] & 0xf0) >> 2)] != 3) or "
    "(ip6[40 + ((ip6[52] & 0xf0) >> 2)] == 4 and ip6[41 + ((ip6[52] & 0xf0) >> 2)] != 3))";
const std::string ONE_PORT_FILTER = "(tcp dst port %1% and " + ONEWAY_HEADER_TEST + ")";
const std::string TWO_PORT_FILTER = "((tcp dst port %1% or tcp dst port %2%) and " + ONEWAY_HEADER_TEST + ")";

} // namespace

// ---------------------------------------------------------------------------
// Construction and the engine's operations

OnewayTcpServerProbeTask::OnewayTcpServerProbeTask(const log4cxx::LoggerPtr& logger,
                                                   std::shared_ptr<net::Connection> connection,
                                                   const std::shared_ptr<natecho::Connector>& connector)
    : ServerProbeTask(logger, std::move(connection)), connector_(connector),
      segments_(std::make_unique<OnewayTcpServerSegments>(makeView())),
      streams_(std::make_unique<OnewayTcpServerStreams>(makeView())) {}

OnewayTcpServerProbeTask::~OnewayTcpServerProbeTask() = default;

prober::ServerTaskPtr OnewayTcpServerProbeTask::makeServerTask(const log4cxx::LoggerPtr& logger,
                                                               std::shared_ptr<net::Connection> connection,
                                                               std::shared_ptr<natecho::Connector> connector) {
    return std::make_shared<OnewayTcpServerProbeTask>(logger, std::move(connection), connector);
}

namespace prober {

// The engine's registry knows no task class; this is where it gets its default.
ServerTaskRegistry::ServerTaskFactory defaultServerTaskFactory() { return &OnewayTcpServerProbeTask::makeServerTask; }

} // namespace prober

OnewayTcpServerTaskView OnewayTcpServerProbeTask::makeView() {
    // The helpers call these only while the task exists: the task owns them.
    OnewayTcpServerTaskView view;
    view.task = [this] { return shared_from_this(); };
    view.engine = [this] { return engine(); };
    view.logger = [this]() -> const utils::logger_t& { return logger_; };
    view.connection = [this]() -> const net::Connection& { return *connection_; };
    view.listenPort = [this] { return listenPort_.load(); };
    view.isClientAccepted = [this](TaskId taskId, AgentId agentId, ServerType type) {
        return isClientAccepted(taskId, agentId, type);
    };
    view.warnFromPeer = [this](const log4cxx::LoggerPtr& logger, const char* counted,
                               const utils::PeerWarnings::Text& text,
                               const std::string& cause) { warnFromPeer(logger, counted, text, cause); };
    view.addResults = [this](const std::shared_ptr<ServerProbeTaskResult>& result) { addResults(result); };
    view.submitMergedResults = [this](const std::shared_ptr<OnewayMergedServerResults>& result) {
        submitMergedResults(result);
    };
    view.takeOrCreateMergedResults = [this](const StreamKey& key) { return takeOrCreateMergedResults(key); };
    view.pendingTimerHandlers = pendingTimerHandlers_;
    return view;
}

size_t OnewayTcpServerProbeTask::getPendingTimerHandlers() const { return pendingTimerHandlers_->load(); }

void OnewayTcpServerProbeTask::start() {
    listenPort_ = connection_->getSourcePort();
    natechoPort_ = listenPort_.load();
    if (connector_) {
        startHolePunchTask();
    }
    LOG4CXX_INFO(logger_.logger, logger_.prefix << "Server receiving streams at "
                                                << connection_->getSourceEndpoint().getAddress() << ":"
                                                << listenPort_.load());
    const auto executor = engine();
    const auto self = shared_from_this();
    executor->startPacketCapture(self);
    executor->startTcpAccept(self, connection_->getSocket());
}

void OnewayTcpServerProbeTask::handlePacketSent(const PacketPtr&, time_duration, const boost::system::error_code&) {}

bool OnewayTcpServerProbeTask::handlePacketArrived(const PacketPtr&, const PacketPtr&, const time_duration&) {
    return true;
}

void OnewayTcpServerProbeTask::handlePacketExpired(const PacketPtr&, time_duration) {}

void OnewayTcpServerProbeTask::handleTimeout(int) {}

std::string OnewayTcpServerProbeTask::buildCaptureFilter(uint16_t listenPort) {
    return (boost::format(ONE_PORT_FILTER) % listenPort).str();
}

std::string OnewayTcpServerProbeTask::buildCaptureFilter(uint16_t listenPort, uint16_t natechoPort) {
    return (boost::format(TWO_PORT_FILTER) % listenPort % natechoPort).str();
}

prober::CaptureSize OnewayTcpServerProbeTask::getCaptureSize() const {
    prober::CaptureSize size;
    size.snapshotLength = CAPTURE_SNAPSHOT_LENGTH;
    size.bufferSize = CAPTURE_BUFFER_SIZE;
    return size;
}

std::string OnewayTcpServerProbeTask::getCaptureFilter() {
    const uint16_t listenPort = listenPort_.load();
    return connector_ ? buildCaptureFilter(listenPort, natechoPort_.load()) : buildCaptureFilter(listenPort);
}

void OnewayTcpServerProbeTask::abort(const std::string& reason) {
    finishTask([this, &reason] {
        ServerProbeTask::abort(reason);
        // A pending timer's wait would hold the ended server, up to a merge window.
        mergeTimers_.end();
        segments_->endTimers();
    });
}

// ---------------------------------------------------------------------------
// The rendezvous path

void OnewayTcpServerProbeTask::startHolePunchTask() {
    LOG4CXX_INFO(logger_.logger, logger_.prefix << "Waiting for hole punched connections");
    auto holePunch =
        std::make_shared<HolePunchProbeTask>(logger_.logger, connector_, true, static_cast<int>(listenPort_), false);
    {
        std::lock_guard<std::mutex> lock(holePunchMutex_);
        holePunchTask_ = holePunch;
        holePunch->setAcceptedAgentIds(pendingAcceptedAgentIds_);
        pendingAcceptedAgentIds_.clear();
    }
    holePunch->setServerTask(true);
    // Both callbacks come on the hole-punch task's strand and go on to this
    // task's, which alone touches its tables. They hold this task weakly: the
    // hole-punch task, which this task holds, must not keep it alive. What
    // comes after the shutdown (or after this task is gone) is dropped. A
    // socket nobody will take is closed at once: on a refused post (this
    // task or its engine gone, or the engine's loop ended), and by the post
    // itself when the loop ends before it runs (it holds the last reference).
    const prober::WeakTaskRef weakSelf = shared_from_this();
    holePunch->setHolePunchedSocketCallback([weakSelf](std::shared_ptr<asio::ISocket> socket) {
        const bool posted = prober::postToTaskWeakly<OnewayTcpServerProbeTask>(
            weakSelf, [socket](OnewayTcpServerProbeTask& server) { server.onHolePunchedSocket(socket); });
        if (!posted) {
            socket->close();
        }
    });
    holePunch->setConnectionStateCallback([weakSelf](bool connected) {
        prober::postToTaskWeakly<OnewayTcpServerProbeTask>(
            weakSelf, [connected](OnewayTcpServerProbeTask& server) { server.handleNatechoConnection(connected); });
    });
    // Without a completion callback the engine would keep the finished task
    // (and its raw sockets) until someone waits for it; nobody does.
    engine()->addProbeTask(holePunch, [](prober::ProbeTaskPtr) {});
}

std::shared_ptr<HolePunchProbeTask> OnewayTcpServerProbeTask::getHolePunchTask() const {
    std::lock_guard<std::mutex> lock(holePunchMutex_);
    return holePunchTask_;
}

void OnewayTcpServerProbeTask::setAcceptedAgentIds(const std::set<AgentId>& agentIds) {
    std::lock_guard<std::mutex> lock(holePunchMutex_);
    if (holePunchTask_) {
        holePunchTask_->setAcceptedAgentIds(agentIds);
    } else {
        pendingAcceptedAgentIds_ = agentIds;
    }
}

void OnewayTcpServerProbeTask::shutdownServer() {
    streams_->closeAllStreams();
    std::shared_ptr<HolePunchProbeTask> holePunch;
    {
        std::lock_guard<std::mutex> lock(holePunchMutex_);
        holePunch.swap(holePunchTask_);
    }
    if (!holePunch) {
        return;
    }
    holePunch->setConnectionStateCallback(boost::function<void(bool)>());
    holePunch->setHolePunchedSocketCallback(boost::function<void(std::shared_ptr<asio::ISocket>)>());
    holePunch->stop();
}

void OnewayTcpServerProbeTask::handleNatechoConnection(bool connected) {
    const auto holePunch = getHolePunchTask();
    if (isFinished() || !holePunch) {
        return;
    }
    const auto executor = engine();
    const auto self = shared_from_this();
    const std::string oldFilter = getCaptureFilter();
    const auto stopOldCapture = [&] {
        if (!executor->stopPacketCapture(self, oldFilter)) {
            LOG4CXX_WARN(logger_.logger, logger_.prefix << "Old pcap handle was not found");
        }
    };
    if (!connected) {
        // Given up for good: the capture of the control connection's port goes.
        stopOldCapture();
        return;
    }
    const uint16_t oldPort = natechoPort_.load();
    try {
        natechoPort_ = static_cast<uint16_t>(holePunch->getNatechoSourcePort());
    } catch (const std::runtime_error& e) {
        // Lost again before this ran: the next connect reports anew.
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Capture left on port " << oldPort << ": " << e.what());
        return;
    }
    const bool changed = getCaptureFilter() != oldFilter;
    try {
        // An unchanged filter finds its handle open and keeps it as it is.
        executor->startPacketCapture(self);
    } catch (const prober::PcapException& e) {
        LOG4CXX_WARN(logger_.logger,
                     logger_.prefix << "Failed to capture on port " << natechoPort_.load() << ": " << e.what());
        natechoPort_ = oldPort;
        return;
    }
    if (!changed) {
        return;
    }
    LOG4CXX_INFO(logger_.logger, logger_.prefix << "Starting capture on ports " << natechoPort_.load()
                                                << " (NATECHO) and " << listenPort_.load() << " (listen port)");
    stopOldCapture();
}

void OnewayTcpServerProbeTask::onHolePunchedSocket(const std::shared_ptr<asio::ISocket>& socket) {
    if (isFinished()) {
        socket->close();
        return;
    }
    startSocketRead(socket);
}

// ---------------------------------------------------------------------------
// Captured segments

bool OnewayTcpServerProbeTask::handlePacketCaptured(const PacketPtr& packet, time_duration captureTime) {
    return segments_->handlePacketCaptured(packet, captureTime);
}

const std::map<OnewayTcpServerProbeTask::StreamKey, OnewayTcpServerProbeTask::ClockOffsetExchange>&
OnewayTcpServerProbeTask::getClockOffsetExchangesForTest() const {
    return segments_->clockOffsetExchanges();
}

uint64_t OnewayTcpServerProbeTask::getExchangePruneStepsForTest() const { return segments_->exchangePruneSteps(); }

size_t OnewayTcpServerProbeTask::getPingStreamCountForTest() const { return segments_->pingStreamCount(); }

// ---------------------------------------------------------------------------
// Results

void OnewayTcpServerProbeTask::submitMergedResults(const std::shared_ptr<OnewayMergedServerResults>& result) {
    if (!isClientAccepted(result->getTaskId(), result->getAgentId(), ONEWAY_THROUGHPUT)) {
        addResults(result);
        return;
    }
    const StreamKey key(static_cast<uint32_t>(result->round_), result->getTaskId(), result->getAgentId());
    auto& pending = pendingMerges_[key];
    if (pending) {
        // A second ping result of the measurement: the first one goes out as it is.
        addResults(pending);
    }
    pending = result;
    // The window of a result pending before closes with it.
    mergeTimers_.keep(key, prober::scheduleTaskCallbackWeakly<OnewayTcpServerProbeTask>(
                               *engine(), shared_from_this(), MERGE_WINDOW,
                               [counted = OnewayTcpServerTaskView::countPendingHandler(pendingTimerHandlers_), key,
                                result](OnewayTcpServerProbeTask& server) { server.handleMergeTimeout(key, result); }));
}

void OnewayTcpServerProbeTask::handleMergeTimeout(const StreamKey& key,
                                                  const std::shared_ptr<OnewayMergedServerResults>& result) {
    const auto found = pendingMerges_.find(key);
    // Taken by the throughput result, or replaced by a later ping result with a window of its own.
    if (found == pendingMerges_.end() || found->second != result) {
        return;
    }
    pendingMerges_.erase(found);
    mergeTimers_.forget(key);
    addResults(result);
}

std::shared_ptr<OnewayMergedServerResults> OnewayTcpServerProbeTask::takeOrCreateMergedResults(const StreamKey& key) {
    const auto found = pendingMerges_.find(key);
    if (found != pendingMerges_.end()) {
        auto result = found->second;
        pendingMerges_.erase(found);
        mergeTimers_.cancel(key);
        return result;
    }
    const uint32_t round = std::get<0>(key);
    auto result = std::make_shared<OnewayMergedServerResults>(
        connection_->getDestinationEndpoint(), connection_->getSourceEndpoint(), std::get<1>(key), std::get<2>(key),
        static_cast<int>(round), 0, ONEWAY_PING);
    result->roundStart = static_cast<int64_t>(round) * 1000;
    return result;
}

// ---------------------------------------------------------------------------
// Streams

void OnewayTcpServerProbeTask::handleSocketTcpAccept(const boost::system::error_code& error,
                                                     std::shared_ptr<asio::ISocket> socket) {
    streams_->handleSocketTcpAccept(error, std::move(socket));
}

void OnewayTcpServerProbeTask::handleSocketRead(const boost::system::error_code& error,
                                                std::shared_ptr<asio::SocketBuffer> buffer) {
    streams_->handleSocketRead(error, std::move(buffer));
}

void OnewayTcpServerProbeTask::startSocketRead(const std::shared_ptr<asio::ISocket>& socket) {
    streams_->startSocketRead(socket);
}

void OnewayTcpServerProbeTask::clientRefused(TaskId taskId, AgentId agentId) {
    // No stream exists before the start; the strand exists from the launch on.
    if (!hasStarted() || isFinished()) {
        return;
    }
    prober::postToHelperWeakly(shared_from_this(), streams_.get(), [taskId, agentId](OnewayTcpServerStreams& streams) {
        streams.endClientStreams(taskId, agentId);
    });
    prober::postToHelperWeakly(
        shared_from_this(), segments_.get(),
        [taskId, agentId](OnewayTcpServerSegments& segments) { segments.endClientPingStreams(taskId, agentId); });
}

size_t OnewayTcpServerProbeTask::getOpenStreamCount() const { return streams_->openStreamCount(); }

size_t OnewayTcpServerProbeTask::getClientStreamCount(TaskId taskId, AgentId agentId) const {
    return streams_->clientStreamCount(taskId, agentId);
}

} // namespace vx::ravlet
