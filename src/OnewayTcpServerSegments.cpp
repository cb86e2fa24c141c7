#include "OnewayTcpServerSegments.h"

#include "net/Connection.h"
#include "net/IpHeaderFields.h"
#include "net/PacketAccess.h"
#include "net/packet/Packet.h"
#include "prober/IProbeTaskServices.h"
#include "utils/Unaligned.h"

#include <algorithm>
#include <utility>

namespace vx::ravlet {

namespace pkt = net::packet;
using boost::posix_time::microseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using MessageType = net::ConnectionOnewayTcp::message_type_v2_t;
using View = OnewayTcpServerTaskView;

const time_duration OnewayTcpServerSegments::PING_STREAM_INACTIVITY = seconds(5);
const time_duration OnewayTcpServerSegments::CLOCK_OFFSET_EXCHANGE_WAIT = seconds(20);
const time_duration OnewayTcpServerSegments::CLOCK_OFFSET_EXCHANGE_AGE = seconds(600);

namespace {

constexpr uint8_t REPLY_TTL = 64;
// Where a reply's second time stamp sits: version 2, version 1.
constexpr size_t TS2_OFFSET_V2 = 31;
constexpr size_t TS2_OFFSET_V1 = 22;

} // namespace

OnewayTcpServerSegments::OnewayTcpServerSegments(OnewayTcpServerTaskView view)
    : view_(std::move(view)), tracker_(EXPECTED_PINGS, true) {}

OnewayTcpServerSegments::StreamKey OnewayTcpServerSegments::makeStreamKey(const net::OnewayTcpHeader& header) {
    return StreamKey(static_cast<uint32_t>(header.getRound()), header.getTaskId(), header.getAgentId());
}

OnewayTcpServerSegments::PacketPtr OnewayTcpServerSegments::buildClockOffsetReply(const pkt::IpLayer& ip,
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

void OnewayTcpServerSegments::stampSendTime(prober::PacketEntry& entry, const time_duration& now) {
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

bool OnewayTcpServerSegments::handlePacketCaptured(const PacketPtr& packet, time_duration captureTime) {
    const pkt::TcpLayer* tcp = packet ? packet->getLayer<pkt::TcpLayer>() : nullptr;
    const pkt::IpLayer* ip = packet ? packet->getIpLayer() : nullptr;
    const long tcpIndex = tcp ? packet->getLayerIndex(tcp) : -1;
    const pkt::RawLayer* payload =
        tcp ? static_cast<const pkt::RawLayer*>(packet->findLayer(pkt::RawLayer::PROTOCOL_ID, tcpIndex + 1)) : nullptr;
    if (ip == nullptr || payload == nullptr) {
        return false;
    }
    // The servers of a port's two families capture with the same filter,
    // which passes both families: a segment to the listen port is the
    // listening family's server's alone. The rendezvous port is this task's
    // own, reached in the family of its control connection.
    const bool ipv6 = ip->getVersion() == 6;
    if (tcp->getDestinationPort() == view_.listenPort() && ipv6 != view_.connection().layer3_.isIpv6) {
        return false;
    }
    try {
        const net::OnewayTcpHeader header(payload->getPayload().data(), payload->getSize());
        if (!view_.isClientAccepted(header.getTaskId(), header.getAgentId(), ONEWAY_PING)) {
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
            view_.warnFromPeer(logger().logger, "segments of unknown type ignored",
                               logger().prefix +
                                   "Received unknown packet v2 type: " + std::to_string(unsigned(header.getType())),
                               View::clientText(header.getTaskId(), header.getAgentId()));
            break;
        }
    } catch (const net::OnewayTcpHeader::BufferTooSmall& e) {
        // Any peer can send these, with no identifiers: named by its address.
        view_.warnFromPeer(logger().logger, "short segments ignored", logger().prefix + e.what(), ip->getSourceIp());
    }
    return false;
}

void OnewayTcpServerSegments::handleClockOffsetMessage(const pkt::IpLayer& ip, const pkt::TcpLayer& tcp,
                                                       const time_duration& arrival,
                                                       const net::OnewayTcpHeader& request) {
    const time_duration current = view_.now();
    const PacketPtr reply = buildClockOffsetReply(ip, tcp, request, arrival, current);

    const StreamKey key = makeStreamKey(request);
    if (clockOffsetExchanges_.find(key) == clockOffsetExchanges_.end()) {
        openClockOffsetExchange(key, arrival, current);
    }

    LOG4CXX_TRACE(logger().logger, logger().prefix << View::clientText(key) << ": sending response to "
                                                   << ip.getSourceIp() << ":" << tcp.getSourcePort());
    const auto executor = view_.engine();
    const std::weak_ptr<prober::IProbeTaskServices> weakEngine = executor;
    executor->sendTaskPacket(view_.task(), reply, boost::posix_time::not_a_date_time, false,
                             [weakEngine](prober::PacketEntry& entry) {
                                 if (const auto engine = weakEngine.lock()) {
                                     stampSendTime(entry, engine->wallClockNow());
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
void OnewayTcpServerSegments::openClockOffsetExchange(const StreamKey& key, const time_duration& arrival,
                                                      const time_duration& now) {
    ClockOffsetExchange& exchange = clockOffsetExchanges_[key];
    exchange.firstRequestMs = static_cast<uint64_t>(View::wholeMilliseconds(arrival));
    exchange.age = exchangesByAge_.insert(exchangesByAge_.end(), key);
    auto& client = exchangesByClient_[ClientKey(std::get<1>(key), std::get<2>(key))];
    client.keys.push_back(key);
    LOG4CXX_TRACE(logger().logger, logger().prefix << View::clientText(key) << ": scheduling timeout +"
                                                   << CLOCK_OFFSET_EXCHANGE_WAIT.total_milliseconds() << "ms");
    exchange.timer = view_.scheduleTimer(CLOCK_OFFSET_EXCHANGE_WAIT, this,
                                         [key](OnewayTcpServerSegments& self) { self.handlePingStreamTimeout(key); });
    if (client.keys.size() > CLOCK_OFFSET_EXCHANGES_PER_CLIENT) {
        dropClockOffsetExchange(client.keys.front());
    }
    pruneClockOffsetExchanges(key, now);
}

void OnewayTcpServerSegments::pruneClockOffsetExchanges(const StreamKey& justOpened, const time_duration& now) {
    const int64_t oldestKeptMs = View::wholeMilliseconds(now - CLOCK_OFFSET_EXCHANGE_AGE);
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

void OnewayTcpServerSegments::dropClockOffsetExchange(const StreamKey& key) {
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

void OnewayTcpServerSegments::handlePingMessage(const PacketPtr& packet, const time_duration& arrival,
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
        const std::string client = View::clientText(key);
        const std::string text =
            "wrong packet: unexpected TCP sequence number " + std::to_string(unsigned(header.getSequence()));
        view_.warnFromPeer(logger().logger, "pings refused",
                           {logger().prefix + client + ": " + text, client, logger().prefix + text}, client);
    }
}

// A client sends one ping stream per measurement round, so its streams at
// once are few; pings of ever new rounds (which any peer knowing a client's
// identifiers can send) would each hold a record and a timer. A client keeps
// its PING_STREAMS_PER_CLIENT newest streams; an older one ends at once, with
// a result that says it was cut short (handed over on its own, so that the
// round's throughput result keeps its own status).
void OnewayTcpServerSegments::startPingStream(const StreamKey& key, TaskInstanceInformation& stream) {
    uint32_t received = 0;
    uint32_t dropped = 0;
    if (view_.engine()->getPcapStats(view_.task(), received, dropped)) {
        stream.captureDropsAtStart = dropped;
    }
    auto& keys = pingStreamsByClient_[ClientKey(std::get<1>(key), std::get<2>(key))];
    keys.push_back(key);
    if (keys.size() <= PING_STREAMS_PER_CLIENT) {
        return;
    }
    const StreamKey oldest = keys.front();
    LOG4CXX_DEBUG(logger().logger, logger().prefix << View::clientText(key) << ": more than " << PING_STREAMS_PER_CLIENT
                                                   << " ping streams; ending round " << std::get<0>(oldest));
    std::shared_ptr<OnewayMergedServerResults> cut;
    if (const TaskInstanceInformation* ended = tracker_.findTaskInstance(oldest)) {
        cut = buildPingResults(oldest, *ended);
        cut->setError(ENDED_FOR_NEWER_PING_STREAM);
    }
    endPingStream(oldest);
    if (cut) {
        view_.addResults(cut);
    }
}

// The host removed the client: its later pings are ignored, so a stream left
// to its quiet time would count them as lost. It ends here with what it
// holds; one that already holds every expected ping has run its course and
// reports as at its quiet time's end.
void OnewayTcpServerSegments::endClientPingStreams(TaskId taskId, AgentId agentId) {
    if (view_.isFinished() || view_.isClientAccepted(taskId, agentId, ONEWAY_PING)) {
        return;
    }
    const auto client = pingStreamsByClient_.find(ClientKey(taskId, agentId));
    if (client == pingStreamsByClient_.end()) {
        return;
    }
    const std::deque<StreamKey> keys = client->second;
    for (const StreamKey& key : keys) {
        const TaskInstanceInformation* stream = tracker_.findTaskInstance(key);
        if (stream == nullptr) {
            endPingStream(key);
            continue;
        }
        const auto result = buildPingResults(key, *stream);
        const bool complete = stream->packets.size() >= EXPECTED_PINGS;
        endPingStream(key);
        if (complete) {
            view_.submitMergedResults(result);
            continue;
        }
        result->setError(PING_STREAM_ENDED_BY_REMOVAL);
        view_.addResults(result);
    }
}

void OnewayTcpServerSegments::endTimers() {
    for (auto& entry : clockOffsetExchanges_) {
        if (entry.second.timer) {
            entry.second.timer->cancel();
            entry.second.timer.reset();
        }
    }
    for (const auto& client : pingStreamsByClient_) {
        for (const StreamKey& key : client.second) {
            TaskInstanceInformation* stream = tracker_.findTaskInstance(key);
            if (stream != nullptr && stream->inactivityTimer) {
                stream->inactivityTimer->cancel();
                stream->inactivityTimer.reset();
            }
        }
    }
}

void OnewayTcpServerSegments::endPingStream(const StreamKey& key) {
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

void OnewayTcpServerSegments::rearmPingStreamTimer(const StreamKey& key, TaskInstanceInformation& stream) {
    if (stream.inactivityTimer) {
        stream.inactivityTimer->cancel();
        stream.inactivityTimer.reset();
    }
    stream.inactivityTimer = view_.scheduleTimer(
        PING_STREAM_INACTIVITY, this, [key](OnewayTcpServerSegments& self) { self.handlePingStreamTimeout(key); });
}

void OnewayTcpServerSegments::handlePingStreamTimeout(const StreamKey& key) {
    const auto exchange = clockOffsetExchanges_.find(key);
    if (exchange != clockOffsetExchanges_.end() && !exchange->second.pingSeen) {
        exchange->second.pingSeen = true;
        // One per client and window: a client that opens exchange after
        // exchange without a ping does not flood the host with them.
        auto& client = exchangesByClient_[ClientKey(std::get<1>(key), std::get<2>(key))];
        const time_duration current = view_.now();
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
    view_.submitMergedResults(result);
}

std::shared_ptr<OnewayMergedServerResults>
OnewayTcpServerSegments::buildPingResults(const StreamKey& key, const TaskInstanceInformation& stream) {
    const int ipVersion = stream.sourceAddress.find(':') != std::string::npos ? asio::IPV6 : asio::IPV4;
    const uint16_t mss = static_cast<uint16_t>(stream.ipTotalLength - (ipVersion == asio::IPV6 ? 60 : 40));
    // Send stamps far in the past are the peer's to write: its complaint is bounded.
    const OnewayPingPacketTracker::StreamStats stats =
        tracker_.generateStreamStats(stream, 1, [&](const std::string& text) {
            static const log4cxx::LoggerPtr sanityLogger = log4cxx::Logger::getLogger("vx.sanity");
            view_.warnFromPeer(sanityLogger, "implausible ping streams", text, View::clientText(key));
        });
    const int protocol = static_cast<int>(view_.connection().getLayer4Protocol());
    const asio::Endpoint source(stream.sourceAddress, stream.sourcePort, ipVersion, protocol);
    const asio::Endpoint target(stream.destinationAddress, view_.listenPort(), ipVersion, protocol);

    auto result = std::make_shared<OnewayMergedServerResults>(source, target, std::get<1>(key), std::get<2>(key),
                                                              static_cast<int>(std::get<0>(key)),
                                                              View::wholeMilliseconds(stream.lastSeen), ONEWAY_PING);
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
void OnewayTcpServerSegments::reportCaptureDrops(const TaskInstanceInformation& stream,
                                                 const OnewayPingPacketTracker::StreamStats& stats,
                                                 OnewayMergedServerResults& result) {
    uint32_t received = 0;
    uint32_t dropped = 0;
    if (!stream.captureDropsAtStart || stats.lost <= 0 ||
        !view_.engine()->getPcapStats(view_.task(), received, dropped) || dropped <= *stream.captureDropsAtStart) {
        return;
    }
    const std::string text = "Capture dropped " + std::to_string(dropped - *stream.captureDropsAtStart) +
                             " packets during the ping stream: its lost pings may not have been lost on the network";
    const std::string client = View::clientText(result.getTaskId(), result.getAgentId());
    view_.warnFromPeer(logger().logger, "ping streams with capture drops",
                       {logger().prefix + client + ": " + text, client, logger().prefix + text}, client);
    if (result.getStatus() == prober::ProbeTaskResult::SUCCESS) {
        result.setError(text);
    } else {
        result.message_ = text;
    }
}

void OnewayTcpServerSegments::buildNoPingResults(const StreamKey& key, uint64_t firstRequestMs) {
    auto result = std::make_shared<OnewayMergedServerResults>(view_.connection().getDestinationEndpoint(),
                                                              asio::Endpoint(), std::get<1>(key), std::get<2>(key),
                                                              static_cast<int>(std::get<0>(key)), 0, ONEWAY_PING);
    result->time = View::wholeMilliseconds(view_.now());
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
    view_.addResults(result);
}

} // namespace vx::ravlet
