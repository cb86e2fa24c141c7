#include "OnewayTcpServerProbeTask.h"

#include "HolePunchProbeTask.h"
#include "net/Connection.h"
#include "net/PacketAccess.h"
#include "net/packet/Packet.h"
#include "prober/IProbeTaskServices.h"
#include "prober/PcapException.h"
#include "prober/ServerTaskRegistry.h"
#include "utils/Unaligned.h"

#include <boost/format.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vx::ravlet {

namespace pkt = net::packet;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using MessageType = net::ConnectionOnewayTcp::message_type_v2_t;

const time_duration OnewayTcpServerProbeTask::MERGE_WINDOW = seconds(60);
const time_duration OnewayTcpServerProbeTask::PING_STREAM_INACTIVITY = seconds(5);
const time_duration OnewayTcpServerProbeTask::CLOCK_OFFSET_EXCHANGE_WAIT = seconds(20);
const time_duration OnewayTcpServerProbeTask::CLOCK_OFFSET_EXCHANGE_AGE = seconds(600);
const time_duration OnewayTcpServerProbeTask::FIRST_DATA_LIMIT = seconds(20);
const time_duration OnewayTcpServerProbeTask::DISCARD_STREAM_LIFE = seconds(8);
const time_duration OnewayTcpServerProbeTask::THROUGHPUT_MARGIN = milliseconds(250);
const time_duration OnewayTcpServerProbeTask::READ_INTERVAL = milliseconds(1);
const time_duration OnewayTcpServerProbeTask::RATE_WINDOW = milliseconds(10);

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

constexpr uint8_t REPLY_TTL = 64;
// Where a reply's second time stamp sits: version 2, version 1.
constexpr size_t TS2_OFFSET_V2 = 31;
constexpr size_t TS2_OFFSET_V1 = 22;

int64_t wholeMilliseconds(const time_duration& t) { return t.total_microseconds() / 1000; }

std::string clientText(TaskId taskId, AgentId agentId) {
    return "Task/Client " + std::to_string(taskId) + "/" + std::to_string(agentId);
}

std::string clientText(const OnewayTcpServerProbeTask::StreamKey& key) {
    return clientText(std::get<1>(key), std::get<2>(key));
}

} // namespace

// ---------------------------------------------------------------------------
// The stream reader

OnewayTcpServerProbeTask::OneWayTcpSocketRead::OneWayTcpSocketRead(std::shared_ptr<asio::ISocket> s)
    : asio::SocketBuffer(net::OnewayTcpHeader::SIZE_V2), socket(std::move(s)) {}

// Whatever holds the reader last (a pending read or one of its timers), the
// stream's socket goes with it.
OnewayTcpServerProbeTask::OneWayTcpSocketRead::~OneWayTcpSocketRead() = default;

// ---------------------------------------------------------------------------
// Construction and the engine's operations

OnewayTcpServerProbeTask::OnewayTcpServerProbeTask(const log4cxx::LoggerPtr& logger,
                                                   std::shared_ptr<net::Connection> connection,
                                                   const std::shared_ptr<natecho::Connector>& connector)
    : ServerProbeTask(logger, std::move(connection)), tracker_(EXPECTED_PINGS, true), connector_(connector) {}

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

time_duration OnewayTcpServerProbeTask::now() const { return engine()->wallClockNow(); }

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
    ServerProbeTask::abort(reason);
    engine()->taskIsDone(shared_from_this());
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
    // comes after the shutdown (or after this task is gone) is dropped.
    const std::weak_ptr<prober::ProbeTask> weakSelf = shared_from_this();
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
    closeAllStreams();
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

OnewayTcpServerProbeTask::StreamKey OnewayTcpServerProbeTask::makeStreamKey(const net::OnewayTcpHeader& header) {
    return StreamKey(static_cast<uint32_t>(header.getRound()), header.getTaskId(), header.getAgentId());
}

// ---------------------------------------------------------------------------
// Captured segments

bool OnewayTcpServerProbeTask::handlePacketCaptured(const PacketPtr& packet, time_duration captureTime) {
    const pkt::TcpLayer* tcp = packet ? packet->getLayer<pkt::TcpLayer>() : nullptr;
    const pkt::IpLayer* ip = packet ? packet->getIpLayer() : nullptr;
    const long tcpIndex = tcp ? packet->getLayerIndex(tcp) : -1;
    const pkt::RawLayer* payload =
        tcp ? static_cast<const pkt::RawLayer*>(packet->findLayer(pkt::RawLayer::PROTOCOL_ID, tcpIndex + 1)) : nullptr;
    if (ip == nullptr || payload == nullptr) {
        return false;
    }
    try {
        const net::OnewayTcpHeader header(payload->getPayload().data(), payload->getSize());
        if (!isClientAccepted(header.getTaskId(), header.getAgentId(), ONEWAY_PING)) {
            return false;
        }
        switch (header.getType()) {
        case MessageType::CLOCK_OFFSET:
            handleClockOffsetMessage(*ip, *tcp, captureTime, header);
            break;
        case MessageType::PING:
            handlePingMessage(packet, captureTime, header);
            break;
        default:
            LOG4CXX_WARN(logger_.logger,
                         logger_.prefix << "Received unknown packet v2 type: " << unsigned(header.getType()));
            break;
        }
    } catch (const net::OnewayTcpHeader::BufferTooSmall& e) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << e.what());
    }
    return false;
}

OnewayTcpServerProbeTask::PacketPtr OnewayTcpServerProbeTask::buildClockOffsetReply(const pkt::IpLayer& ip,
                                                                                    const pkt::TcpLayer& tcp,
                                                                                    const net::OnewayTcpHeader& request,
                                                                                    const time_duration& arrival,
                                                                                    const time_duration& now) {
    auto reply = std::make_shared<pkt::Packet>();

    const std::string source = ip.getSourceIp();
    const std::string destination = ip.getDestinationIp();
    pkt::LayerPtr replyIpLayer = ip.clone();
    auto* replyIp = static_cast<pkt::IpLayer*>(replyIpLayer.get());
    replyIp->setSourceIp(destination);
    replyIp->setDestinationIp(source);
    net::setIpTtl(replyIp, REPLY_TTL);
    reply->pushLayer(std::move(replyIpLayer));

    // The client matches the reply by these numbers: they move past the
    // request's count of header-sized steps.
    const uint32_t step = static_cast<uint32_t>(request.getSequence()) * static_cast<uint32_t>(request.size() + 1);
    pkt::TcpLayer& replyTcp = reply->push(tcp);
    replyTcp.setSourcePort(tcp.getDestinationPort());
    replyTcp.setDestinationPort(tcp.getSourcePort());
    replyTcp.setSequenceNumber(step + tcp.getAcknowledgementNumber() + 1);
    replyTcp.setAcknowledgementNumber(tcp.getSequenceNumber() - 1 - step);

    net::OnewayTcpHeader header(request.isV2());
    header.setType(MessageType::CLOCK_OFFSET_REPLY);
    header.setTs1(arrival.total_microseconds());
    header.setTs2(now.total_microseconds());
    reply->push(pkt::RawLayer(header.data(), header.size()));
    reply->craft();
    return reply;
}

void OnewayTcpServerProbeTask::stampSendTime(prober::PacketEntry& entry, const time_duration& now) {
    pkt::RawLayer* payload = entry.packet ? entry.packet->getLayer<pkt::RawLayer>() : nullptr;
    if (payload == nullptr || payload->getSize() == 0) {
        return;
    }
    auto& bytes = payload->getPayload();
    const size_t offset = bytes[0] == net::OnewayTcpHeader::V2_MARKER ? TS2_OFFSET_V2 : TS2_OFFSET_V1;
    if (bytes.size() < offset + sizeof(int64_t)) {
        return;
    }
    utils::storeUnaligned<int64_t>(&bytes[offset], now.total_microseconds());
    entry.packet->craft();
}

void OnewayTcpServerProbeTask::handleClockOffsetMessage(const pkt::IpLayer& ip, const pkt::TcpLayer& tcp,
                                                        const time_duration& arrival,
                                                        const net::OnewayTcpHeader& request) {
    const time_duration current = now();
    const PacketPtr reply = buildClockOffsetReply(ip, tcp, request, arrival, current);

    const StreamKey key = makeStreamKey(request);
    if (clockOffsetExchanges_.find(key) == clockOffsetExchanges_.end()) {
        openClockOffsetExchange(key, arrival, current);
    }

    LOG4CXX_TRACE(logger_.logger, logger_.prefix << clientText(key) << ": sending response to " << ip.getSourceIp()
                                                 << ":" << tcp.getSourcePort());
    const std::weak_ptr<prober::IProbeTaskServices> weakEngine = engine();
    engine()->sendTaskPacket(shared_from_this(), reply, boost::posix_time::not_a_date_time, false,
                             [weakEngine](prober::PacketEntry& entry) {
                                 if (const auto executor = weakEngine.lock()) {
                                     stampSendTime(entry, executor->wallClockNow());
                                 }
                             });
}

// Every request of a new round opens an exchange, which a client can do as
// fast as it sends: each one costs a few ordered-map steps, never a walk of
// the table. Exchanges are dropped by the age of their first request, oldest
// first from a list in the order they were opened (rounds are written by the
// clients, and one client's far-off round must not take every other client's
// exchange with it), and a client keeps at most its
// CLOCK_OFFSET_EXCHANGES_PER_CLIENT newest ones: an older one goes with its
// timer, without the no-ping result it would have given.
void OnewayTcpServerProbeTask::openClockOffsetExchange(const StreamKey& key, const time_duration& arrival,
                                                       const time_duration& now) {
    ClockOffsetExchange& exchange = clockOffsetExchanges_[key];
    exchange.firstRequestMs = static_cast<uint64_t>(wholeMilliseconds(arrival));
    exchange.age = exchangesByAge_.insert(exchangesByAge_.end(), key);
    auto& client = exchangesByClient_[ClientKey(std::get<1>(key), std::get<2>(key))];
    client.keys.push_back(key);
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << clientText(key) << ": scheduling timeout +"
                                                 << CLOCK_OFFSET_EXCHANGE_WAIT.total_milliseconds() << "ms");
    exchange.timer = prober::scheduleTaskCallbackWeakly<OnewayTcpServerProbeTask>(
        *engine(), shared_from_this(), CLOCK_OFFSET_EXCHANGE_WAIT,
        [key](OnewayTcpServerProbeTask& server) { server.handlePingStreamTimeout(key); });
    if (client.keys.size() > CLOCK_OFFSET_EXCHANGES_PER_CLIENT) {
        dropClockOffsetExchange(client.keys.front());
    }
    pruneClockOffsetExchanges(key, now);
}

void OnewayTcpServerProbeTask::pruneClockOffsetExchanges(const StreamKey& justOpened, const time_duration& now) {
    const int64_t oldestKeptMs = wholeMilliseconds(now - CLOCK_OFFSET_EXCHANGE_AGE);
    while (!exchangesByAge_.empty()) {
        ++exchangePruneSteps_;
        const StreamKey oldest = exchangesByAge_.front();
        const auto found = clockOffsetExchanges_.find(oldest);
        if (oldest == justOpened || (found != clockOffsetExchanges_.end() &&
                                     static_cast<int64_t>(found->second.firstRequestMs) >= oldestKeptMs)) {
            break;
        }
        dropClockOffsetExchange(oldest);
    }
}

void OnewayTcpServerProbeTask::dropClockOffsetExchange(const StreamKey& key) {
    const auto found = clockOffsetExchanges_.find(key);
    if (found == clockOffsetExchanges_.end()) {
        return;
    }
    if (found->second.timer) {
        found->second.timer->cancel();
    }
    exchangesByAge_.erase(found->second.age);
    clockOffsetExchanges_.erase(found);
    const auto client = exchangesByClient_.find(ClientKey(std::get<1>(key), std::get<2>(key)));
    if (client != exchangesByClient_.end()) {
        auto& keys = client->second.keys;
        keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
        if (keys.empty()) {
            exchangesByClient_.erase(client);
        }
    }
}

void OnewayTcpServerProbeTask::handlePingMessage(const PacketPtr& packet, const time_duration& arrival,
                                                 const net::OnewayTcpHeader& header) {
    const StreamKey key = makeStreamKey(header);
    const pkt::IpLayer* ip = packet->getIpLayer();
    const auto made = tracker_.getOrCreateTaskInstance(
        key, net::getPayloadDestinationAddress(*packet), ip->getSourceIp(), net::getPacketSourcePort(*packet),
        static_cast<uint16_t>(net::getIpTotalLength(*packet)), static_cast<uint8_t>(net::getIpDscp(ip)), arrival);
    TaskInstanceInformation* stream = made.second;
    if (made.first) {
        startPingStream(key, *stream);
    }
    rearmPingStreamTimer(key, *stream);

    const auto exchange = clockOffsetExchanges_.find(key);
    if (exchange != clockOffsetExchanges_.end()) {
        exchange->second.pingSeen = true;
    }

    const int64_t stamp = header.getTs2();
    const time_duration sendTime =
        stamp == -1 ? time_duration(boost::posix_time::not_a_date_time) : microseconds(stamp);
    if (!tracker_.addPacket(*stream, header.getSequence(), sendTime, arrival)) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << clientText(key)
                                                    << ": wrong packet: unexpected TCP sequence number "
                                                    << unsigned(header.getSequence()));
    }
}

// A client sends one ping stream per measurement round, so its streams at
// once are few; pings of ever new rounds (which any peer knowing a client's
// identifiers can send) would each hold a record and a timer and later hand
// the host a result. A client keeps its PING_STREAMS_PER_CLIENT newest
// streams; an older one is dropped without a result.
void OnewayTcpServerProbeTask::startPingStream(const StreamKey& key, TaskInstanceInformation& stream) {
    uint32_t received = 0;
    uint32_t dropped = 0;
    if (engine()->getPcapStats(shared_from_this(), received, dropped)) {
        stream.captureDropsAtStart = dropped;
    }
    auto& keys = pingStreamsByClient_[ClientKey(std::get<1>(key), std::get<2>(key))];
    keys.push_back(key);
    if (keys.size() <= PING_STREAMS_PER_CLIENT) {
        return;
    }
    const StreamKey oldest = keys.front();
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << clientText(key) << ": more than " << PING_STREAMS_PER_CLIENT
                                                 << " ping streams; dropping round " << std::get<0>(oldest));
    endPingStream(oldest);
}

void OnewayTcpServerProbeTask::endPingStream(const StreamKey& key) {
    if (TaskInstanceInformation* stream = tracker_.findTaskInstance(key)) {
        // A later stream of the same key starts afresh: this stream's timer must not end it.
        if (stream->inactivityTimer) {
            stream->inactivityTimer->cancel();
        }
        tracker_.eraseTaskInstances(key);
    }
    const auto client = pingStreamsByClient_.find(ClientKey(std::get<1>(key), std::get<2>(key)));
    if (client != pingStreamsByClient_.end()) {
        auto& keys = client->second;
        keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
        if (keys.empty()) {
            pingStreamsByClient_.erase(client);
        }
    }
}

void OnewayTcpServerProbeTask::rearmPingStreamTimer(const StreamKey& key, TaskInstanceInformation& stream) {
    if (stream.inactivityTimer) {
        stream.inactivityTimer->cancel();
        stream.inactivityTimer.reset();
    }
    stream.inactivityTimer = prober::scheduleTaskCallbackWeakly<OnewayTcpServerProbeTask>(
        *engine(), shared_from_this(), PING_STREAM_INACTIVITY,
        [key](OnewayTcpServerProbeTask& server) { server.handlePingStreamTimeout(key); });
}

void OnewayTcpServerProbeTask::handlePingStreamTimeout(const StreamKey& key) {
    const auto exchange = clockOffsetExchanges_.find(key);
    if (exchange != clockOffsetExchanges_.end() && !exchange->second.pingSeen) {
        exchange->second.pingSeen = true;
        // One per client and window: a client that opens exchange after
        // exchange without a ping does not flood the host with them.
        auto& client = exchangesByClient_[ClientKey(std::get<1>(key), std::get<2>(key))];
        const time_duration current = now();
        if (!client.lastNoPingResult.is_special() && current - client.lastNoPingResult < CLOCK_OFFSET_EXCHANGE_WAIT) {
            return;
        }
        client.lastNoPingResult = current;
        buildNoPingResults(key, exchange->second.firstRequestMs);
        return;
    }
    TaskInstanceInformation* stream = tracker_.findTaskInstance(key);
    if (stream == nullptr) {
        return;
    }
    const auto result = buildPingResults(key, *stream);
    endPingStream(key);
    submitMergedResults(result);
}

std::shared_ptr<OnewayMergedServerResults>
OnewayTcpServerProbeTask::buildPingResults(const StreamKey& key, const TaskInstanceInformation& stream) {
    const int ipVersion = stream.sourceAddress.find(':') != std::string::npos ? asio::IPV6 : asio::IPV4;
    const uint16_t mss = static_cast<uint16_t>(stream.ipTotalLength - (ipVersion == asio::IPV6 ? 60 : 40));
    const OnewayPingPacketTracker::StreamStats stats = tracker_.generateStreamStats(stream, 1);
    const int protocol = static_cast<int>(connection_->getLayer4Protocol());
    const asio::Endpoint source(stream.sourceAddress, stream.sourcePort, ipVersion, protocol);
    const asio::Endpoint target(stream.destinationAddress, listenPort_, ipVersion, protocol);

    auto result = std::make_shared<OnewayMergedServerResults>(source, target, std::get<1>(key), std::get<2>(key),
                                                              static_cast<int>(std::get<0>(key)),
                                                              wholeMilliseconds(stream.lastSeen), ONEWAY_PING);
    const auto received = static_cast<uint32_t>(stream.packets.size());
    if (received > 0 && stats.delay < 0) {
        result->setStatus(prober::ProbeTaskResult::CLOCK_SYNC_FAILED);
    }
    result->roundStart = static_cast<int64_t>(std::get<0>(key)) * 1000;
    const auto exchange = clockOffsetExchanges_.find(key);
    if (exchange != clockOffsetExchanges_.end()) {
        result->roundStart = static_cast<int64_t>(exchange->second.firstRequestMs);
    }
    reportCaptureDrops(stream, stats, *result);
    OnewayPingResults ping;
    ping.expected = static_cast<uint32_t>(stats.expected);
    ping.received = received;
    ping.lost = static_cast<uint32_t>(stats.lost);
    ping.outOfOrder = static_cast<uint32_t>(stats.outOfOrder);
    ping.delay = stats.delay;
    ping.jitter = stats.jitter;
    ping.pktSize = 0;
    ping.mss = mss;
    ping.dscp = stats.dscp;
    result->ping = ping;
    return result;
}

// Pings are counted from the capture. When the capture itself dropped
// packets while a stream with missing pings ran, those pings may have reached
// this host and been lost here: the loss is not the network's alone, and the
// result must not pass for a measurement of it.
void OnewayTcpServerProbeTask::reportCaptureDrops(const TaskInstanceInformation& stream,
                                                  const OnewayPingPacketTracker::StreamStats& stats,
                                                  OnewayMergedServerResults& result) {
    uint32_t received = 0;
    uint32_t dropped = 0;
    if (!stream.captureDropsAtStart || stats.lost <= 0 ||
        !engine()->getPcapStats(shared_from_this(), received, dropped) || dropped <= *stream.captureDropsAtStart) {
        return;
    }
    const std::string text = "Capture dropped " + std::to_string(dropped - *stream.captureDropsAtStart) +
                             " packets during the ping stream: its lost pings may not have been lost on the network";
    LOG4CXX_WARN(logger_.logger, logger_.prefix << clientText(result.getTaskId(), result.getAgentId()) << ": " << text);
    if (result.getStatus() == prober::ProbeTaskResult::SUCCESS) {
        result.setError(text);
    } else {
        result.message_ = text;
    }
}

void OnewayTcpServerProbeTask::buildNoPingResults(const StreamKey& key, uint64_t firstRequestMs) {
    auto result = std::make_shared<OnewayMergedServerResults>(connection_->getDestinationEndpoint(), asio::Endpoint(),
                                                              std::get<1>(key), std::get<2>(key),
                                                              static_cast<int>(std::get<0>(key)), 0, ONEWAY_PING);
    result->time = wholeMilliseconds(now());
    OnewayPingResults ping;
    ping.expected = EXPECTED_PINGS;
    ping.received = 0;
    ping.lost = EXPECTED_PINGS;
    ping.outOfOrder = 0;
    ping.delay = -1;
    ping.jitter = -1;
    ping.pktSize = 0;
    ping.mss = 0;
    ping.dscp = 255;
    result->ping = ping;
    result->roundStart = static_cast<int64_t>(firstRequestMs);
    // Handed over on its own: merged with a throughput part it would fail
    // the sanity check and take the throughput figures down with it.
    addResults(result);
}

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
    prober::scheduleTaskCallbackWeakly<OnewayTcpServerProbeTask>(
        *engine(), shared_from_this(), MERGE_WINDOW,
        [key, result](OnewayTcpServerProbeTask& server) { server.handleMergeTimeout(key, result); });
}

void OnewayTcpServerProbeTask::handleMergeTimeout(const StreamKey& key,
                                                  const std::shared_ptr<OnewayMergedServerResults>& result) {
    const auto found = pendingMerges_.find(key);
    // Taken by the throughput result, or replaced by a later ping result with a window of its own.
    if (found == pendingMerges_.end() || found->second != result) {
        return;
    }
    pendingMerges_.erase(found);
    addResults(result);
}

std::shared_ptr<OnewayMergedServerResults>
OnewayTcpServerProbeTask::takeOrCreateMergedResults(const StreamKey& key, const OneWayTcpSocketRead& reader) {
    const auto found = pendingMerges_.find(key);
    if (found != pendingMerges_.end()) {
        auto result = found->second;
        pendingMerges_.erase(found);
        return result;
    }
    auto result = std::make_shared<OnewayMergedServerResults>(
        connection_->getDestinationEndpoint(), connection_->getSourceEndpoint(), reader.taskId, reader.agentId,
        static_cast<int>(reader.round), 0, ONEWAY_PING);
    result->roundStart = static_cast<int64_t>(reader.round) * 1000;
    return result;
}

// ---------------------------------------------------------------------------
// Streams

void OnewayTcpServerProbeTask::handleSocketTcpAccept(const boost::system::error_code& error,
                                                     std::shared_ptr<asio::ISocket> socket) {
    if (error) {
        throw boost::system::system_error(error, "OneWayTcpServerProbeTask::handleSocketTcpAccept()");
    }
    asio::Endpoint remote;
    try {
        remote = socket->getTcpRemoteEndpoint();
    } catch (const boost::system::system_error&) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Caught exception when fetching the socket's remote endpoint");
        return;
    }
    LOG4CXX_TRACE(logger_.logger,
                  logger_.prefix << "Accepted client: " << remote.getAddress() << ":" << remote.getPort());
    startSocketRead(socket);
}

// Memory of a stream: a stranger may open many connections, and even a
// registered client's identifiers are small integers any peer may write. So a
// stream holds one header's worth of storage (39 bytes), and nothing more:
// the data behind its header is only counted, by reads that have the kernel
// drop the bytes instead of copying them out (startStreamDiscard). What a
// connection holds beyond that is its kernel socket buffer.
// A stream that ends, whoever ends it, is closed at once and its storage
// freed; its timers hold it weakly and are cancelled with it.
void OnewayTcpServerProbeTask::startSocketRead(const std::shared_ptr<asio::ISocket>& socket) {
    socket->setLogger(logger_.logger);
    auto reader = std::make_shared<OneWayTcpSocketRead>(socket);
    reader->acceptedAt = now();
    // Data that waited before the server got to the stream was late: it
    // counts from the earliest moment it may have come in.
    reader->waited = socket->getUnreadDataAge();
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        openStreams_.insert(reader);
    }
    const auto executor = engine();
    executor->startSocketTcpRead(shared_from_this(), boost::posix_time::not_a_date_time, socket, reader,
                                 net::OnewayTcpHeader::headerSize(true));
    scheduleStreamTimer(reader, FIRST_DATA_LIMIT, &OnewayTcpServerProbeTask::handleFirstReadTimeout);
}

void OnewayTcpServerProbeTask::scheduleStreamTimer(const StreamPtr& reader, const time_duration& delay,
                                                   void (OnewayTcpServerProbeTask::*handler)(const StreamPtr&)) {
    const std::weak_ptr<OneWayTcpSocketRead> weakReader = reader;
    reader->timers.push_back(prober::scheduleTaskCallbackWeakly<OnewayTcpServerProbeTask>(
        *engine(), shared_from_this(), delay, [weakReader, handler](OnewayTcpServerProbeTask& server) {
            const auto stream = weakReader.lock();
            if (stream && !stream->ended) {
                (server.*handler)(stream);
            }
        }));
}

void OnewayTcpServerProbeTask::handleFirstReadTimeout(const StreamPtr& reader) {
    if (reader->byteCount == 0) {
        endStream(reader, false);
    }
}

void OnewayTcpServerProbeTask::handleSocketRead(const boost::system::error_code& error,
                                                std::shared_ptr<asio::SocketBuffer> buffer) {
    const auto reader = std::dynamic_pointer_cast<OneWayTcpSocketRead>(buffer);
    if (!reader || reader->ended) {
        return;
    }
    if (error) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Error reading from socket: " << error.message());
        // The peer closed or failed: nothing more comes. A throughput
        // stream reports what arrived, over the time it took.
        endStream(reader, true);
        return;
    }
    if (reader->byteCount != 0 || reader->discarding) {
        return; // its header is in: its data comes through handleStreamData
    }
    boost::optional<net::OnewayTcpHeader> header;
    try {
        header.emplace(reader->readPtr(), reader->size());
    } catch (const net::OnewayTcpHeader::BufferTooSmall&) {
    }
    if (!header || (!isClientAccepted(header->getTaskId(), header->getAgentId(), ONEWAY_THROUGHPUT) &&
                    !isClientAccepted(header->getTaskId(), header->getAgentId(), ONEWAY_PING))) {
        endStream(reader, false);
        return;
    }
    reader->agentId = header->getAgentId();
    reader->taskId = header->getTaskId();
    reader->round = static_cast<uint32_t>(header->getRound());
    if (header->getType() == MessageType::THROUGHPUT) {
        reader->streamStart = now();
        const time_duration timeout = seconds(header->getDuration()) + THROUGHPUT_MARGIN;
        LOG4CXX_TRACE(logger_.logger,
                      logger_.prefix << "Scheduling throughput timeout +" << timeout.total_milliseconds() << "ms");
        scheduleStreamTimer(reader, timeout, &OnewayTcpServerProbeTask::handleThroughputTimeout);
    } else {
        reader->discarding = true;
        scheduleStreamTimer(reader, DISCARD_STREAM_LIFE, &OnewayTcpServerProbeTask::handleStreamSocketTimeout);
    }
    reader->lastReceive = now();
    reader->rateWindowStart = reader->lastReceive;
    reader->byteCount = reader->size();
    reader->clear();
    identifyStream(reader);
    if (reader->ended) {
        return;
    }
    startStreamDiscard(reader);
}

// The data behind the header is counted, never looked at: each read has the
// kernel drop what is in (up to STREAM_READ_SIZE) and says how much that was.
// The reader goes with the pending read or its last timer.
void OnewayTcpServerProbeTask::startStreamDiscard(const StreamPtr& reader) {
    const std::weak_ptr<prober::ProbeTask> weakSelf = shared_from_this();
    engine()->startSocketDiscard(shared_from_this(), reader->socket, STREAM_READ_SIZE,
                                 [weakSelf, reader](const boost::system::error_code& error, size_t bytes) {
                                     if (const auto task = weakSelf.lock()) {
                                         static_cast<OnewayTcpServerProbeTask&>(*task).handleStreamData(reader, error,
                                                                                                        bytes);
                                     }
                                 });
}

void OnewayTcpServerProbeTask::handleStreamData(const StreamPtr& reader, const boost::system::error_code& error,
                                                size_t bytes) {
    if (reader->ended) {
        return;
    }
    if (error) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Error reading from socket: " << error.message());
        endStream(reader, true);
        return;
    }
    const time_duration at = now();
    if (!reader->discarding) {
        reader->lastReceive = at;
        reader->byteCount += bytes;
    }
    adaptLowWatermark(*reader, at, bytes);
    startStreamDiscard(reader);
}

// Every read costs a wake-up of the server, and with it the work of the event
// loop, whatever it brings: a stream read at each segment costs more per byte
// the faster it is. So once a stream brings more than MIN_LOW_WATERMARK per
// READ_INTERVAL, its reads wait for about READ_INTERVAL's worth of it (powers
// of two, so that a steady stream keeps one value). Bytes below the watermark
// wait at most until more come, the stream ends, or the stream's time is up
// (takeUnreadData). A slower stream is read at every segment (watermark 1,
// the kernel's default).
void OnewayTcpServerProbeTask::adaptLowWatermark(OneWayTcpSocketRead& reader, const time_duration& now, size_t bytes) {
    reader.rateWindowBytes += bytes;
    const int64_t windowUs = (now - reader.rateWindowStart).total_microseconds();
    if (windowUs < RATE_WINDOW.total_microseconds()) {
        return;
    }
    const uint64_t perInterval =
        reader.rateWindowBytes * static_cast<uint64_t>(READ_INTERVAL.total_microseconds()) / windowUs;
    reader.rateWindowStart = now;
    reader.rateWindowBytes = 0;
    int watermark = 1;
    if (perInterval >= static_cast<uint64_t>(MIN_LOW_WATERMARK)) {
        watermark = MIN_LOW_WATERMARK;
        while (watermark < MAX_LOW_WATERMARK && static_cast<uint64_t>(watermark) * 2 <= perInterval) {
            watermark *= 2;
        }
    }
    if (watermark == reader.lowWatermark) {
        return;
    }
    try {
        reader.socket->setReceiveLowWatermark(watermark);
        reader.lowWatermark = watermark;
    } catch (const std::exception& e) {
        // Read at every segment, as before.
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << e.what());
    }
}

void OnewayTcpServerProbeTask::identifyStream(const StreamPtr& reader) {
    reader->identified = true;
    StreamPtr oldest;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        auto& streams = clientStreams_[ClientKey(reader->taskId, reader->agentId)];
        streams.push_back(reader);
        if (streams.size() > STREAMS_PER_CLIENT) {
            oldest = streams.front();
        }
    }
    if (oldest) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << clientText(reader->taskId, reader->agentId) << ": more than "
                                                     << STREAMS_PER_CLIENT << " open streams; ending the oldest");
        endStream(oldest, true);
    }
}

void OnewayTcpServerProbeTask::handleStreamSocketTimeout(const StreamPtr& reader) { endStream(reader, false); }

void OnewayTcpServerProbeTask::handleThroughputTimeout(const StreamPtr& reader) { endStream(reader, true); }

void OnewayTcpServerProbeTask::endStream(const StreamPtr& reader, bool report) {
    if (reader->ended) {
        return;
    }
    reader->ended = true;
    if (report && reader->identified && !reader->discarding) {
        takeUnreadData(*reader);
        submitThroughputResult(reader);
    }
    for (const auto& timer : reader->timers) {
        if (timer) {
            timer->cancel();
        }
    }
    reader->timers.clear();
    // A pending read ends with the close, before the storage goes.
    reader->socket->close();
    std::vector<uint8_t>().swap(reader->buffer);
    reader->readPos = 0;
    reader->writePos = 0;
    std::lock_guard<std::mutex> lock(streamsMutex_);
    openStreams_.erase(reader);
    if (reader->identified) {
        const auto client = clientStreams_.find(ClientKey(reader->taskId, reader->agentId));
        if (client != clientStreams_.end()) {
            auto& streams = client->second;
            streams.erase(std::remove(streams.begin(), streams.end(), reader), streams.end());
            if (streams.empty()) {
                clientStreams_.erase(client);
            }
        }
    }
}

// What came in before the stream's end counts, read or not: bytes that
// waited below the socket's low watermark, or whose read the strand had not
// run yet. The newest of them came in when the kernel last received data on
// the socket (in its millisecond steps): the stream's last data. Data the
// server had not read by now waited for the server, unless the watermark held
// it back on purpose: no more than the watermark, left behind the last read.
void OnewayTcpServerProbeTask::takeUnreadData(OneWayTcpSocketRead& reader) {
    const time_duration age = reader.socket->getUnreadDataAge();
    const uint64_t unread = reader.socket->discardUnread();
    if (unread > 0) {
        reader.byteCount += unread;
        reader.lastReceive = std::max(reader.lastReceive, now() - age);
    }
    if (unread == 0 || unread > static_cast<uint64_t>(reader.lowWatermark)) {
        reader.waited = std::max(reader.waited, age);
    }
}

// The time a stream's bytes took to arrive runs from the earliest moment they
// can have come in (its accept, or earlier when data already waited then) to
// the read that brought its last byte (or the kernel's time of it, for bytes
// taken unread at the end): never shorter than the time they took,
// so the rate is never above what the link carried. A late server makes it
// longer; when the data waited for the server longer than the server then
// took to read it all, the figures are the server's, not the link's, and the
// result says so. A stream that brought nothing behind its header (or all of
// it within a millisecond) measured no rate.
void OnewayTcpServerProbeTask::submitThroughputResult(const StreamPtr& reader) {
    const StreamKey key(reader->round, reader->taskId, reader->agentId);
    const auto result = takeOrCreateMergedResults(key, *reader);
    const time_duration firstPossible = reader->acceptedAt - reader->waited;
    const time_duration took = std::max(reader->lastReceive - firstPossible, time_duration(0, 0, 0));
    result->time = wholeMilliseconds(reader->lastReceive);
    OnewayServerThroughputResults throughput;
    throughput.duration = static_cast<uint64_t>(wholeMilliseconds(took));
    throughput.expected = 0;
    throughput.lost = 0;
    throughput.bytesRx = reader->byteCount;
    throughput.bytesTx = reader->byteCount;
    result->throughput = throughput;
    if (reader->byteCount <= net::OnewayTcpHeader::SIZE_V2 || throughput.duration == 0) {
        result->setStatus(prober::ProbeTaskResult::NO_DATA);
    } else if (reader->waited > reader->lastReceive - reader->acceptedAt) {
        result->setError("Server could not keep up: the stream's data waited " +
                         std::to_string(wholeMilliseconds(reader->waited)) + " ms to be read, longer than the " +
                         std::to_string(wholeMilliseconds(reader->lastReceive - reader->acceptedAt)) +
                         " ms it was read over");
    }
    addResults(result);
}

void OnewayTcpServerProbeTask::clientRefused(TaskId taskId, AgentId agentId) {
    // No stream exists before the start; the strand exists from the launch on.
    if (!hasStarted() || isFinished()) {
        return;
    }
    prober::postToTaskWeakly<OnewayTcpServerProbeTask>(
        shared_from_this(),
        [taskId, agentId](OnewayTcpServerProbeTask& server) { server.endClientStreams(taskId, agentId); });
}

void OnewayTcpServerProbeTask::endClientStreams(TaskId taskId, AgentId agentId) {
    if (isFinished() || isClientAccepted(taskId, agentId, ONEWAY_THROUGHPUT) ||
        isClientAccepted(taskId, agentId, ONEWAY_PING)) {
        return;
    }
    std::deque<StreamPtr> streams;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        const auto found = clientStreams_.find(ClientKey(taskId, agentId));
        if (found != clientStreams_.end()) {
            streams = found->second;
        }
    }
    // The client sees its streams close; the host gets what they counted.
    for (const auto& stream : streams) {
        endStream(stream, true);
    }
}

void OnewayTcpServerProbeTask::closeAllStreams() {
    std::set<StreamPtr> streams;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        streams = openStreams_;
    }
    for (const auto& stream : streams) {
        endStream(stream, false);
    }
}

size_t OnewayTcpServerProbeTask::getOpenStreamCount() const {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    return openStreams_.size();
}

size_t OnewayTcpServerProbeTask::getClientStreamCount(TaskId taskId, AgentId agentId) const {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    const auto found = clientStreams_.find(ClientKey(taskId, agentId));
    return found == clientStreams_.end() ? 0 : found->second.size();
}

} // namespace vx::ravlet
