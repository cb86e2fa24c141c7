/*
 * Traces the path to one connection's destination by sending probes of rising TTL, one hop at a
 * time, and records who answered each, or a star for silence. A cycle runs from probeNextHop
 * through createProbePacket and sendProbe to handlePacketSent, which arms the probe's timer; the
 * answer in handlePacketArrived or the silence in handleTimeout then adds an entry and starts the
 * next hop. The TTL in the connection's layer 3 header doubles as the number of the current hop,
 * so it is zeroed at the start and put back at the end. sendTimes and traceResults are both
 * indexed by hop minus one. Every ending goes through finishTask with wrapUp, which copies the
 * collected entries into the results.
 */
#include "PathTraceProbeTask.h"

#include "PathReplyRules.h"
#include "net/Connection.h"
#include "net/PacketAccess.h"
#include "net/RtpHeader.h"
#include "prober/IProbeTaskServices.h"
#include "prober/PcapException.h"

#include <boost/asio/error.hpp>
#include <log4cxx/level.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using prober::ProbeTaskResult;

/// The quoted DSCP of an answer that quotes none.
constexpr int NO_DSCP = 255;
/// How often the destination itself may answer beyond the estimated distance.
constexpr int MAX_DESTINATION_REPEATS = 7;
/// Rebuilds of a UDP probe whose checksum an earlier probe had.
constexpr int MAX_CHECKSUM_REBUILDS = 10;

// The version has to be looked at first because the two families number their types differently: 3
// is time exceeded in ICMPv6 but destination unreachable in ICMPv4.
bool isTimeExceeded(const pkt::IcmpLayer& icmp) {
    return icmp.getVersion() == 4 ? icmp.getType() == pkt::Icmpv4Layer::TIME_EXCEEDED
                                  : icmp.getType() == pkt::Icmpv6Layer::TIME_EXCEEDED;
}

// Time exceeded, destination unreachable and parameter problem may carry an
// MPLS label stack in their extensions.
bool mayCarryLabels(const pkt::IcmpLayer& icmp) {
    if (icmp.getVersion() == 4) {
        return icmp.getType() == pkt::Icmpv4Layer::TIME_EXCEEDED ||
               icmp.getType() == pkt::Icmpv4Layer::DESTINATION_UNREACHABLE ||
               icmp.getType() == pkt::Icmpv4Layer::PARAMETER_PROBLEM;
    }
    return icmp.getType() == pkt::Icmpv6Layer::TIME_EXCEEDED ||
           icmp.getType() == pkt::Icmpv6Layer::DESTINATION_UNREACHABLE ||
           icmp.getType() == pkt::Icmpv6Layer::PARAMETER_PROBLEM;
}

// The datagram an ICMP error quotes, decoded; null when there is none.
pkt::PacketPtr quotedDatagram(const pkt::Packet& reply) {
    const pkt::IcmpLayer* icmp = reply.getIcmpLayer();
    const pkt::RawLayer* quote = icmp != nullptr ? PathReplyRules::firstRawLayerAfter(reply, icmp) : nullptr;
    if (quote == nullptr) {
        return nullptr;
    }
    pkt::PacketPtr datagram = pkt::dissectIp(quote->getPayload().data(), quote->getSize());
    // A quote that does not decode to an IP datagram counts as no quote, so callers need a single
    // null test before they read its IP layer.
    return datagram->getIpLayer() != nullptr ? datagram : nullptr;
}

// Every label stack object (class 1, C-type 1) announces (length - 4) / 4
// entries; the decoded entries behind it are taken up to that count.
std::vector<PathTraceProbeTask::MplsLabel> mplsLabels(const pkt::Packet& reply) {
    std::vector<PathTraceProbeTask::MplsLabel> labels;
    const size_t count = reply.getLayerCount();
    // Walks the extension objects by layer index; a negative index ends the walk. Entries of
    // several label stack objects end up in one list, in packet order.
    for (long at = reply.findLayerIndex(pkt::IcmpExtensionObjectLayer::PROTOCOL_ID); at >= 0;
         at = reply.findLayerIndex(pkt::IcmpExtensionObjectLayer::PROTOCOL_ID, static_cast<size_t>(at) + 1)) {
        const auto* object = static_cast<const pkt::IcmpExtensionObjectLayer*>(reply.getLayer(static_cast<size_t>(at)));
        if (object->getClassNum() != pkt::IcmpExtensionObjectLayer::CLASS_MPLS ||
            object->getCType() != pkt::IcmpExtensionObjectLayer::CTYPE_MPLS_INCOMING) {
            continue;
        }
        // An object of length 12 announces (12 - 4) / 4 = 2 entries. The comparison comes first so
        // that a length below the header size yields 0 instead of an unsigned wrap-around.
        size_t announced = object->getLength() > pkt::IcmpExtensionObjectLayer::HEADER_SIZE
                               ? (object->getLength() - pkt::IcmpExtensionObjectLayer::HEADER_SIZE) /
                                     pkt::IcmpExtensionMplsLayer::HEADER_SIZE
                               : 0;
        // The announced count comes from the reply, so the loop also stops at the last layer and
        // at the first layer that is not a label entry. An object announcing 5 entries with 2
        // decoded ones behind it yields 2.
        for (size_t i = static_cast<size_t>(at) + 1; announced > 0 && i < count; ++i, --announced) {
            const pkt::Layer* layer = reply.getLayer(i);
            if (layer->getProtocolId() != pkt::IcmpExtensionMplsLayer::PROTOCOL_ID) {
                break;
            }
            const auto* entry = static_cast<const pkt::IcmpExtensionMplsLayer*>(layer);
            labels.emplace_back(entry->getLabel(), entry->getExperimental(), entry->getBottomOfStack(),
                                entry->getTtl());
        }
    }
    return labels;
}

} // namespace

// ---------------------------------------------------------------------------
// Hop entries and results

bool PathTraceProbeTask::MplsLabel::operator==(const MplsLabel& other) const {
    return label == other.label && exp == other.exp && bottomOfStack == other.bottomOfStack && ttl == other.ttl;
}

// The label stacks take part in the comparison, in order, so two answers of equal type and code
// through different label paths are different.
bool PathTraceProbeTask::IcmpResponse::operator==(const IcmpResponse& other) const {
    return ipv4 == other.ipv4 && type == other.type && code == other.code && mplsLabels == other.mplsLabels;
}

// Echo replies, time exceeded and redirects are shown by their bare numbers, for instance "(type
// 11, code 0)"; the other types get the text of prober::icmpDescription.
std::string PathTraceProbeTask::IcmpResponse::text() const {
    const bool plain = ipv4 ? (type == pkt::Icmpv4Layer::ECHO_REPLY || type == pkt::Icmpv4Layer::TIME_EXCEEDED ||
                               type == pkt::Icmpv4Layer::REDIRECT)
                            : (type == pkt::Icmpv6Layer::ECHO_REPLY || type == pkt::Icmpv6Layer::REDIRECT ||
                               type == pkt::Icmpv6Layer::TIME_EXCEEDED);
    if (!plain) {
        return prober::icmpDescription(ipv4, type, code);
    }
    return "(type " + std::to_string(type) + ", code " + std::to_string(code) + ")";
}

PathTraceProbeTask::TraceEntry::TraceEntry(uint8_t hop, const std::string& address, int latency, uint8_t quotedTtl,
                                           uint8_t replyTtl, int quotedDscp, int responseType)
    : hop(hop), address(address), latency(latency), quotedTtl(quotedTtl), replyTtl(replyTtl), quotedDscp(quotedDscp),
      responseType(responseType) {}

// A star is recognised by its address text; its latency and TTLs are placeholders of 0, and
// NO_DSCP keeps the quoted fields out of the printed form.
PathTraceProbeTask::TraceEntry::TraceEntry(uint8_t hop) : TraceEntry(hop, STAR, 0, 0, 0, NO_DSCP) {}

bool PathTraceProbeTask::TraceEntry::operator==(const TraceEntry& other) const {
    return hop == other.hop && address == other.address && latency == other.latency && quotedTtl == other.quotedTtl &&
           replyTtl == other.replyTtl && quotedDscp == other.quotedDscp && responseType == other.responseType &&
           icmp == other.icmp;
}

// An answered hop prints like "3 <address> (12 ms), q-ttl=1, q-dscp=0, respType=0, icmp=(type 11,
// code 0), r-ttl=253". Quoted TTL and DSCP appear together or not at all, decided by the DSCP. The
// casts to int matter: an 8-bit value would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const PathTraceProbeTask::TraceEntry& entry) {
    os << int(entry.hop) << " " << entry.address;
    if (!entry.isStar()) {
        os << " (" << entry.latency << " ms)";
        if (entry.quotedDscp != NO_DSCP) {
            os << ", q-ttl=" << int(entry.quotedTtl) << ", q-dscp=" << entry.quotedDscp;
        }
        os << ", respType=" << entry.responseType;
        if (entry.responseType == 0) {
            os << ", icmp=" << entry.icmp.text();
        }
        os << ", r-ttl=" << int(entry.replyTtl);
    }
    if (entry.responseType == 0 && !entry.icmp.mplsLabels.empty()) {
        os << " ";
        const char* separator = "<";
        for (const auto& label : entry.icmp.mplsLabels) {
            os << separator << "MPLS:L=" << label.label << ",E=" << int(label.exp) << ",S=" << int(label.bottomOfStack)
               << ",T=" << int(label.ttl);
            separator = "/";
        }
        os << ">";
    }
    return os;
}

PathTraceProbeTask::Results::Results(const asio::Endpoint& source, const asio::Endpoint& target)
    : ProbeTaskResult(source, target, 0, 0, 0, 0, 0, "") {}

// The total latency is checked only when some hop answered, because start() sets it to -1 when the
// distance-side TTL is unknown, and a trace made only of stars leaves it there.
void PathTraceProbeTask::Results::validate() {
    bool answered = false;
    for (const auto& entry : entries) {
        if (entry.isStar()) {
            continue;
        }
        answered = true;
        if (entry.latency < 0) {
            throw std::runtime_error("negative latency " + std::to_string(entry.latency) + " at hop " + entry.address);
        }
    }
    if (answered && latency < 0) {
        throw std::runtime_error("negative latency " + std::to_string(latency));
    }
}

std::string PathTraceProbeTask::Results::summary() {
    std::ostringstream text;
    const char* separator = "";
    for (const auto& entry : entries) {
        text << separator << entry.address;
        separator = "; ";
    }
    text << " (latency=" << latency;
    if (mss != -1) {
        text << "; mss=" << mss;
    }
    text << ")";
    return text.str();
}

// One entry per line; the latency and MSS follow the last entry on its own line, and the text ends
// with a line break, unlike summary().
std::string PathTraceProbeTask::Results::report() {
    std::ostringstream text;
    const char* separator = "";
    for (const auto& entry : entries) {
        text << separator << entry;
        separator = "\n";
    }
    text << " (latency=" << latency;
    if (mss != -1) {
        text << "; mss=" << mss;
    }
    text << ")\n";
    return text.str();
}

// Assumes the sender started from the nearest common initial TTL at or above the one received. A
// reply TTL of 57 gives 64 - 57 + 1 = 8 hops, 250 gives 255 - 250 + 1 = 6, and 64 gives 1, since a
// directly attached host is hop 1 and not hop 0.
int PathTraceProbeTask::hopsFromTtl(uint8_t replyTtl) {
    const int initial = replyTtl <= 32 ? 32 : replyTtl <= 64 ? 64 : replyTtl <= 128 ? 128 : 255;
    return initial - replyTtl + 1;
}

// ---------------------------------------------------------------------------
// The task

PathTraceProbeTask::PathTraceProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection,
                                       int maxTimeoutMs, int maxStars, int maxRepeats, bool estimateDistance,
                                       bool newSourcePortPerProbe)
    : ProbeTask(logger, connection), timeoutMs(maxTimeoutMs), maxTimeoutMs(maxTimeoutMs), maxStars(maxStars),
      maxRepeats(maxRepeats), estimateDistance(estimateDistance), newSourcePortPerProbe(newSourcePortPerProbe),
      // The TTL to put back, also when the task ends before it started.
      savedTtl(connection->layer3_.ttl) {
    // The shared pointer in results_ keeps the object alive; results is a plain pointer to the
    // same object that spares a cast to the derived type.
    auto result = std::make_shared<Results>(connection->getSourceEndpoint(), connection->getDestinationEndpoint());
    results = result.get();
    results_ = result;
    if (connection->rtpGenerator() != nullptr) {
        // RTP answers come from the far end's application: more time per probe.
        probeMode_ = prober::RTP;
    }
}

std::string PathTraceProbeTask::getCaptureFilter() { return PathReplyRules::buildCaptureFilter(*connection_); }

void PathTraceProbeTask::start() {
    net::Connection& connection = *connection_;
    if (!connection.isOpen()) {
        abort("Connection not open.");
        return;
    }
    connection.skipTcpSequence();
    connection.startRtpRequests();
    const uint8_t replyTtl = connection.layer3_.replyTtl;
    // Half the known round trip is the starting value, e.g. 80 ms gives 40; later answers can only
    // raise it. Without a reply TTL it is -1, which also keeps handlePacketSent from shortening
    // the time-outs.
    results->latency = replyTtl != 0 ? static_cast<int>(connection.rttMs_ / 2) : -1;
    // A distance of 0 stands for "no estimate" in isTraceDone and handlePacketSent, so it is set
    // only from a reply TTL that was really seen.
    if (estimateDistance && replyTtl != 0) {
        distance = static_cast<uint8_t>(hopsFromTtl(replyTtl));
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Estimated distance to final destination: " << distance
                                                     << " hops (rttl = " << int(replyTtl) << ")");
    }
    // Saved again because the connection's TTL may have changed since construction. It must be
    // read before the reset to 0, and the reset must come before the first probe:
    // createProbePacket increments before it builds, so the first probe leaves with TTL 1.
    savedTtl = connection.layer3_.ttl;
    connection.layer3_.ttl = 0;
    startTime = engine()->monotonicNow();
    probeNextHop(true);
}

// Sends the probe for the next TTL or ends the trace. `starting` is true only for the call from
// start(), where a capture failure is passed on to the engine; later calls come from handlers and
// turn it into an abort here.
void PathTraceProbeTask::probeNextHop(bool starting) {
    // The TTL still holds the hop probed last, so the trace ends here once the probe for MAX_HOP
    // has been dealt with. That counts as success even if the destination never answered.
    if (connection_->layer3_.ttl >= MAX_HOP) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Trace ends at hop " << int(MAX_HOP));
        results->setStatus(ProbeTaskResult::SUCCESS);
        finish();
        return;
    }
    // A probe that cannot be made or captured for ends this trace, never the process.
    try {
        sendProbe(createProbePacket());
    } catch (const prober::PcapException& e) {
        if (starting) {
            throw; // the engine logs it and ends the task through abort()
        }
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Trace ends: " << e.what());
        abort(e.what());
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Trace ends: " << e.what());
        abort(e.what());
    }
}

// Headers are advanced before the packet is built, from layer 3 upwards, because buildPacket works
// from the connection's current state; a new source port in particular must exist by then.
// Exceptions from here are handled in probeNextHop.
PathTraceProbeTask::PacketPtr PathTraceProbeTask::createProbePacket() {
    net::Connection& connection = *connection_;
    connection.advanceProbeHeaders();
    ++connection.layer3_.ttl;
    const std::size_t length = advanceLayer4Header();
    advanceLayer5Header();
    PacketPtr probe = connection.buildPacket(length, net::zeroPayload);
    if (connection.udp() == nullptr) {
        return probe;
    }
    // Looks for a checksum not yet used in this trace. Only layer 5 moves on between rebuilds, so
    // the TTL, and with it the hop, stays the same. After 10 rebuilds the probe goes out even with
    // a repeated checksum, which bounds the loop.
    for (int rebuilds = 0;; ++rebuilds) {
        const auto* udp = probe->getLayer<pkt::UdpLayer>();
        const uint16_t checksum = udp != nullptr ? udp->getChecksum() : 0;
        if (udpChecksums.insert(checksum).second || rebuilds == MAX_CHECKSUM_REBUILDS) {
            return probe;
        }
        LOG4CXX_DEBUG(logger_.logger,
                      logger_.prefix << "Generated checksum collision on UDP packet, checksum = " << checksum);
        advanceLayer5Header();
        probe = connection.buildPacket(length, net::zeroPayload);
    }
}

// Returns the number of payload bytes the probe needs, after moving the layer 4 state on.
std::size_t PathTraceProbeTask::advanceLayer4Header() {
    net::Connection& connection = *connection_;
    if (connection.icmp() != nullptr) {
        return 0; // the echo identifier and sequence moved with the headers
    }
    if (connection.udp() != nullptr) {
        if (newSourcePortPerProbe) {
            engine()->reopenConnectionSocket(connection_, 0);
        }
        return 0;
    }
    if (connection.tcp() != nullptr) {
        // On an established connection the probe carries one byte, because PathReplyRules matches
        // the acknowledgement number against sequence plus data length, or a selective
        // acknowledgement covering that byte. Without data, an acknowledgement of the probe would
        // look like one of the bytes before it. A SYN needs none, as it counts as one by itself.
        std::size_t length = connection.isEstablished() ? 1 : 0;
        if (newSourcePortPerProbe) {
            engine()->reopenConnectionSocket(connection_, 0);
            // A new port has no connection of its own: its probes are SYNs.
            connection_->setEstablished(false);
            length = 0;
        }
        connection_->stampTcpSegments(startTime);
        connection_->skipTcpSequence();
        return length;
    }
    throw std::runtime_error("unsupported connection type: " + connection.toString(false));
}

// One-way generators cannot be traced; the exception ends the trace through probeNextHop. Also
// called for each checksum rebuild, so one hop may use up several layer 5 steps.
void PathTraceProbeTask::advanceLayer5Header() {
    net::Connection& connection = *connection_;
    if (connection.onewayGenerator() != nullptr) {
        throw std::runtime_error("unsupported connection type: " + connection.toString(false));
    }
    connection.advanceLayer5();
}

void PathTraceProbeTask::sendProbe(const PacketPtr& probe) {
    engine()->sendTaskPacket(shared_from_this(), probe, boost::posix_time::not_a_date_time, true,
                             prober::BeforeSendHook());
}

// Runs once a probe has left: arms its timer and notes its send time. Until then an answer to it
// is turned down by the size test in handlePacketArrived.
void PathTraceProbeTask::handlePacketSent(const PacketPtr& probe, time_duration sendTime,
                                          const boost::system::error_code& error) {
    if (isFinished()) {
        return;
    }
    if (error) {
        printError(error);
        results->setStatus(ProbeTaskResult::INTERNAL_ERROR);
        finish();
        return;
    }
    // With an estimated distance the wait shrinks to 1.5 times the highest latency so far, but not
    // below 100 ms unless maxTimeoutMs is lower. A latency of 40 gives 60, raised to 100; 200
    // gives 300, or 800 for RTP. It is computed anew for each probe because the latency grows with
    // the answers.
    if (distance > 0 && results->latency >= 0) {
        timeoutMs = std::min(maxTimeoutMs, std::max(100, static_cast<int>(1.5 * results->latency)));
        if (probeMode_ == prober::RTP) {
            timeoutMs = std::min(maxTimeoutMs, timeoutMs + 500);
        }
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Sending probe with timeout of " << timeoutMs << " ms.");
    }
    // The timer carries the probe's hop: a time-out that fires after the
    // trace moved on (the answer won the race) is told by it.
    const uint8_t hop = net::getIpTtl(probe->getIpLayer());
    probeTimer = engine()->scheduleTaskTimeout(shared_from_this(), milliseconds(timeoutMs), hop);
    latestSent = probe;
    // Exactly one time per probe, in hop order: the time for hop n is read back as sendTimes[n -
    // 1].
    sendTimes.push_back(sendTime);
}

bool PathTraceProbeTask::quotesOwnIpId(const PacketPtr& sent, const PacketPtr& received) const {
    // The check matters only for UDP probes without layer 5 data, which have no payload to tell
    // them apart. For those the IP identification in the quote must be that of the probe; an
    // answer without a readable quote passes.
    if (connection_->udp() == nullptr || connection_->hasLayer5()) {
        return true;
    }
    const uint32_t id = net::getIpId(sent->getIpLayer());
    const pkt::PacketPtr quote = quotedDatagram(*received);
    // An identification of 0 may have been filled in by the kernel.
    return id == 0 || quote == nullptr || net::getIpId(quote->getIpLayer()) == id;
}

// Handles one captured packet that may answer `sent`. Returning true tells that the probe is
// answered; false leaves it open for a later packet. The answer may belong to an earlier hop than
// the current one, in which case it is entered but neither stops the current timer nor sends a new
// probe.
bool PathTraceProbeTask::handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                                             const time_duration& captureTime) {
    if (isFinished()) {
        return false;
    }
    bool fromDestination = false;
    if (!PathReplyRules::isResponse(*connection_, sent, received, fromDestination) || !quotesOwnIpId(sent, received)) {
        return false;
    }
    const uint8_t hop = net::getIpTtl(sent->getIpLayer());

    bool terminal = false;
    bool redirect = false;
    if (const pkt::IcmpLayer* icmp = received->getIcmpLayer()) {
        const uint8_t type = icmp->getType();
        const uint8_t code = icmp->getCode();
        if (icmp->getVersion() == 4) {
            // An unreachable error ends the trace, whoever sent it, except for port unreachable
            // (code 3, in ICMPv6 code 4) and fragmentation needed. Those are left to isTraceDone,
            // which ends the trace if they come from the destination itself.
            terminal = type == pkt::Icmpv4Layer::DESTINATION_UNREACHABLE && code != 3 &&
                       code != pkt::Icmpv4Layer::FRAGMENTATION_NEEDED;
            redirect = type == pkt::Icmpv4Layer::REDIRECT;
        } else {
            terminal = type == pkt::Icmpv6Layer::DESTINATION_UNREACHABLE && code != 4;
            redirect = type == pkt::Icmpv6Layer::REDIRECT;
        }
        // A router that sends a redirect still forwards the probe, so the real answer is yet to
        // come and the probe stays open. The redirect is kept aside until wrapUp marks the
        // router's entry with it.
        if (redirect) {
            const std::string from = net::getPacketSourceIp(*received);
            LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Got ICMP Redirect from " << from);
            redirects.emplace_back(from, type, code);
            return false;
        }
    }
    // Guards the index hop - 1 below: hop 0 would wrap around, and a hop beyond sendTimes has no
    // recorded send time yet.
    if (hop == 0 || sendTimes.size() < hop) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Received TTL higher than expected");
        return false;
    }
    const int latency = estimateLatency(sendTimes[hop - 1], captureTime, received);
    if (latency < 0 && logger_.logger->isDebugEnabled()) {
        std::ostringstream text;
        const char* separator = "";
        for (const auto& entry : traceResults) {
            text << separator << entry;
            separator = ", ";
        }
        text << " | Timestamps: ";
        separator = "";
        for (const auto& time : sendTimes) {
            text << separator << time.total_milliseconds();
            separator = ", ";
        }
        text << " | Packet ts: " << captureTime.total_milliseconds();
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Invalid latency detected for hop: " << int(hop)
                                                     << ". Current results: " << text.str());
    }

    // With a round trip of 200 ms the limit is 200 * 0.5 * 0.7 = 70 ms, so a destination answer
    // after 30 ms is held back and one after 90 ms is taken. Paths with a latency of 50 ms or less
    // are exempt. If a better answer arrives before the time-out, it is entered and the held one
    // dropped; otherwise handleTimeout enters the held one.
    const bool latest = hop == connection_->layer3_.ttl;
    if (fromDestination && latest && results->latency > 50 &&
        static_cast<float>(latency) < static_cast<float>(connection_->rttMs_) * 0.5f * 0.7f) {
        // Faster than the way there and back allows: the probe may have been
        // duplicated on its way. Held back until the probe's time-out.
        duplicateCandidate = received;
        duplicateCandidateTime = captureTime;
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Potential forward duplicate detected from "
                                                     << net::getPacketSourceIp(*received)
                                                     << " with latency (packet/max): " << latency << "/"
                                                     << results->latency << " ms.");
        return false;
    }

    // The size tells a new entry from one that replaced an existing entry, because
    // addToTraceResults may move the answer to a lower hop or overwrite a star.
    const std::size_t before = traceResults.size();
    addToTraceResults(hop, received, latency);
    duplicateCandidate.reset();
    duplicateCandidateTime = time_duration(0, 0, 0);
    const bool added = traceResults.size() > before;
    if (latest && probeTimer && added) {
        probeTimer->cancel();
        probeTimer.reset();
    }
    // Must run once per entered answer and after the entry is added: it counts the responder and
    // looks at the stars at the end of the list. Stars can trail even now, when the answer was
    // moved to a lower hop; they are removed unless a terminal error ended the trace.
    if (isTraceDone(received)) {
        if (!terminal) {
            stripTrailingStars();
        }
        results->setStatus(ProbeTaskResult::SUCCESS);
        finish();
        return true;
    }
    if (terminal) {
        results->setStatus(ProbeTaskResult::SUCCESS);
        finish();
        return true;
    }
    // Only an answer to the current hop moves the trace on. If a late answer to an earlier hop did
    // so too, two probes would be under way and the single timer and TTL could no longer tell
    // which hop is current.
    if (added && latest) {
        probeNextHop(false);
    }
    // An answer that only overwrote an entry leaves its probe in flight, so
    // that a later answer can still match it.
    return added;
}

// No sent probe is given for a duplicate, so it is tried against the latest one; isResponse inside
// handlePacketArrived rejects it if it answers another. Before the first send there is nothing to
// match.
void PathTraceProbeTask::handlePacketDuplicated(const PacketPtr& received, const time_duration& captureTime) {
    if (latestSent) {
        handlePacketArrived(latestSent, received, captureTime);
    }
}

// Serves two kinds of timer, told apart by id: the hard deadline and the time-out of a probe,
// whose id is its hop.
void PathTraceProbeTask::handleTimeout(int timerId) {
    if (isFinished()) {
        return;
    }
    if (timerId == HARD_DEADLINE_TIMER) {
        deadlineReached = true;
        // A list ending in a star has no answered hop at its end worth waiting behind, so the
        // trace stops at once. In the other case deadlineReached is picked up below at the next
        // time-out.
        if (!traceResults.empty() && traceResults.back().isStar()) {
            results->setStatus(ProbeTaskResult::SUCCESS);
            finish();
        }
        // Otherwise the trace ends at its next probe time-out or answer.
        return;
    }
    const uint8_t hop = connection_->layer3_.ttl;
    if (timerId != hop) {
        return; // the time-out of a probe that was answered meanwhile
    }
    probeTimer.reset();
    // Taken out of the member before anything else, so that a held answer is used for this hop
    // only and cannot leak into the next.
    const PacketPtr candidate = std::move(duplicateCandidate);
    const time_duration candidateTime = duplicateCandidateTime;
    duplicateCandidate.reset();
    duplicateCandidateTime = time_duration(0, 0, 0);
    if (candidate) {
        // The timer belongs to the current hop, so the last send time is the one of this probe.
        const int latency =
            sendTimes.empty() ? 0 : static_cast<int>((candidateTime - sendTimes.back()).total_milliseconds());
        addToTraceResults(hop, candidate, latency);
    } else {
        TraceEntry star(hop);
        addToResults(star);
    }
    // With no candidate, isTraceDone can only end the trace on account of the stars.
    if (isTraceDone(candidate) || deadlineReached) {
        results->setStatus(ProbeTaskResult::SUCCESS);
        finish();
        return;
    }
    probeNextHop(false);
}

void PathTraceProbeTask::abort(const std::string& reason) {
    // The reason is captured by reference, so the step has to run before abort() returns. The
    // error is set before wrapUp so that the entries gathered so far are reported along with it.
    finishTask([this, &reason] {
        results->setError(reason);
        wrapUp();
    });
}

// Turns one accepted answer into an entry. Latency, quoted fields, labels, MSS and response type
// are collected first; then the entry goes to its probe's hop, or through replaceResult to a
// nearer one.
void PathTraceProbeTask::addToTraceResults(uint8_t hop, const PacketPtr& reply, int latency) {
    const std::string address = net::getPacketSourceIp(*reply);
    const uint8_t replyTtl = net::getIpTtl(reply->getIpLayer());
    uint8_t quotedTtl = 0;
    int quotedDscp = NO_DSCP;
    const pkt::IcmpLayer* icmp = reply->getIcmpLayer();
    if (icmp != nullptr) {
        if (const pkt::PacketPtr quote = quotedDatagram(*reply)) {
            quotedTtl = net::getIpTtl(quote->getIpLayer());
            quotedDscp = net::getIpDscp(quote->getIpLayer());
        }
    } else if (const auto* udp = reply->getLayer<pkt::UdpLayer>(); udp != nullptr && connection_->rtpGenerator()) {
        // The far end's echo tells with which DSCP the probe arrived.
        if (const pkt::RawLayer* payload = PathReplyRules::firstRawLayerAfter(*reply, udp)) {
            try {
                quotedDscp = net::RtpHeader(*payload).getDscp();
            } catch (const std::exception&) {
                // Not an RTP probe: nothing quoted.
            }
        }
    }
    results->latency = std::max(results->latency, latency);

    TraceEntry entry(hop, address, latency, quotedTtl, replyTtl, quotedDscp);
    if (icmp != nullptr) {
        entry.icmp.ipv4 = icmp->getVersion() == 4;
        entry.icmp.type = icmp->getType();
        entry.icmp.code = icmp->getCode();
        if (mayCarryLabels(*icmp)) {
            entry.icmp.mplsLabels = mplsLabels(*reply);
        }
        // Time exceeded means the TTL ran out at exactly this hop, so the hop is right as it
        // stands. Any other ICMP answer may come from a node the probe reached with TTL to spare,
        // and the quoted TTL tells how much.
        if (!isTimeExceeded(*icmp) && quotedTtl != 0) {
            replaceResult(entry, quotedTtl);
            return;
        }
    } else if (connection_->tcp() != nullptr) {
        uint16_t mss = 0;
        // Keeps the smallest MSS seen in the answers; -1 means none yet and must not win the
        // comparison.
        if (net::getMssOption(*reply, mss) && (results->mss == -1 || results->mss > mss)) {
            results->mss = mss;
        }
        if (const auto* tcp = reply->getLayer<pkt::TcpLayer>()) {
            // The pair is tested before RST: 1 stands for a SYN-ACK, 2 for a reset, and another
            // segment, such as the plain acknowledgement of a data probe, keeps the entry's
            // default type.
            if (tcp->hasFlags(pkt::TcpLayer::SYN | pkt::TcpLayer::ACK)) {
                entry.responseType = 1;
            } else if (tcp->hasFlags(pkt::TcpLayer::RST)) {
                entry.responseType = 2;
            }
        } else {
            LOG4CXX_WARN(logger_.logger, logger_.prefix << "Unexpected error in getting TCP Layer");
        }
    }
    addToResults(entry);
}

// Keeps hop n at index n - 1: a slot that exists is overwritten, for example a star by a late
// answer, and otherwise the entry is appended. The caller's entry may come back with its latency
// set to 0.
void PathTraceProbeTask::addToResults(TraceEntry& entry) {
    validateLatency(entry);
    if (entry.hop >= 1 && traceResults.size() >= entry.hop) {
        traceResults[entry.hop - 1] = entry;
    } else {
        traceResults.push_back(entry);
    }
    if (logger_.logger->isTraceEnabled()) {
        std::ostringstream text;
        text << entry;
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << text.str());
    }
}

// An implausible latency does not cost the hop its entry: it is reported to the engine and
// replaced by 0.
void PathTraceProbeTask::validateLatency(TraceEntry& entry) {
    if (hasElapsed(milliseconds(entry.latency))) {
        return;
    }
    engine()->logSanityCheck(shared_from_this(),
                             "Found invalid latency: " + std::to_string(entry.latency) + "ms at hop " + entry.address);
    entry.latency = 0;
}

// Finds the hop where an answer with TTL left over belongs. With hops 1 to 4 answered by others,
// stars at 5 to 7 and an answer to the TTL 8 probe quoting TTL 4, a is 4 and b is 5; hop 4 has
// another address, so the answer replaces the star at 5. Both are tried because a node may quote
// the TTL before or after lowering it.
void PathTraceProbeTask::replaceResult(TraceEntry& entry, uint8_t quotedTtl) {
    // The hop that answered, from how much TTL the probe had left.
    const int n = static_cast<int>(traceResults.size());
    const int a = static_cast<int>(entry.hop) - quotedTtl;
    const int b = a + 1;
    const auto at = [this](int k) -> const TraceEntry& { return traceResults[static_cast<std::size_t>(k - 1)]; };
    const auto inRange = [n](int k) { return k >= 1 && k <= n; };
    const auto sameAddress = [&](int k) { return inRange(k) && at(k).address == entry.address; };
    const auto usable = [&](int k) { return inRange(k) && (at(k).isStar() || at(k).address == entry.address); };

    int target = 0;
    if (usable(a)) {
        // An entry of the same address wins over a star, and a over b, so a node already listed is
        // updated instead of being listed twice.
        target = at(a).address == entry.address ? a : sameAddress(b) ? b : a;
    } else if (usable(b)) {
        target = b;
    } else {
        LOG4CXX_WARN(logger_.logger,
                     logger_.prefix << "Cannot find a suitable trace result to replace. Adding a new one.");
        addToResults(entry);
        return;
    }
    LOG4CXX_DEBUG(logger_.logger,
                  logger_.prefix << "Adjusting hop distance from hop #" << int(entry.hop) << " to hop #" << target);
    entry.hop = static_cast<uint8_t>(target);
    // Restates the quoted TTL as if the probe had been sent for the target hop: in the example
    // above 4 - (8 - 5) = 1.
    entry.quotedTtl = static_cast<uint8_t>(quotedTtl - (connection_->layer3_.ttl - target));
    const TraceEntry& existing = at(target);
    const bool timeExceeded =
        existing.icmp.type == (existing.icmp.ipv4 ? pkt::Icmpv4Layer::TIME_EXCEEDED : pkt::Icmpv6Layer::TIME_EXCEEDED);
    // Only a star or a time exceeded entry gives way. An entry that already holds another kind of
    // answer stays, and the new one is dropped.
    if (timeExceeded || existing.isStar()) {
        addToResults(entry);
    }
}

// Ends the trace on enough trailing stars, on an answer from the destination other than time
// exceeded, or on a responder that repeats too often. Stars and repeats count only from the
// estimated distance on, so with a distance of 8 a silent stretch at hops 3 to 6 does not stop it.
// It has a side effect, the count in countResponder.
bool PathTraceProbeTask::isTraceDone(const PacketPtr& reply) {
    const bool atDistance = distance == 0 || connection_->layer3_.ttl >= distance;
    if (atDistance && hasTrailingStars(maxStars)) {
        return true;
    }
    if (!reply) {
        return false;
    }
    const pkt::IcmpLayer* icmp = reply->getIcmpLayer();
    if (connection_->isFromDestination(reply) && (icmp == nullptr || !isTimeExceeded(*icmp))) {
        return true;
    }
    return atDistance && countResponder(net::getPacketSourceIp(*reply));
}

// With maxRepeats 3 the fourth counted answer of one address ends the trace, which stops routing
// loops. For the destination only time exceeded answers get here, as isTraceDone has already ended
// on the others, and it has its own limit.
bool PathTraceProbeTask::countResponder(const std::string& address) {
    const int count = ++responderCounts[address];
    if (net::sameAddress(address, connection_->layer3_.destinationAddress.to_string())) {
        return count > MAX_DESTINATION_REPEATS;
    }
    return count > maxRepeats;
}

bool PathTraceProbeTask::hasTrailingStars(int count) const {
    int stars = 0;
    // Looks only at hops beyond the estimated distance: index i - 1 is hop i. With distance 8 and
    // count 3, hops 9, 10 and 11 must all be stars, so the trace cannot end on stars before hop
    // 11. With distance 0 the whole list qualifies.
    for (std::size_t i = traceResults.size(); i > 0 && static_cast<int>(i - 1) >= distance; --i) {
        if (!traceResults[i - 1].isStar()) {
            return false;
        }
        if (++stars >= count) {
            return true;
        }
    }
    return false;
}

void PathTraceProbeTask::stripTrailingStars() {
    std::size_t removed = 0;
    while (!traceResults.empty() && traceResults.back().isStar()) {
        traceResults.pop_back();
        ++removed;
    }
    if (removed > 0) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Stripping " << removed << " trailing stars");
    }
}

int PathTraceProbeTask::estimateLatency(const time_duration& sent, const time_duration& received,
                                        const PacketPtr& reply) {
    // Special values such as not-a-date-time cannot be subtracted to a usable number of
    // milliseconds, so the estimate falls back to 0.
    if (sent.is_special() || received.is_special()) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Latency estimate without a send or capture time: 0 ms");
        return 0;
    }
    const int latency = static_cast<int>((received - sent).total_milliseconds());
    const net::RtpHeader* rtp = connection_->rtpGenerator();
    const auto* udp = reply ? reply->getLayer<pkt::UdpLayer>() : nullptr;
    if (udp == nullptr || rtp == nullptr || rtp->getClockOffset().is_special()) {
        return latency;
    }
    const pkt::RawLayer* payload = PathReplyRules::firstRawLayerAfter(*reply, udp);
    if (payload == nullptr) {
        return latency;
    }
    try {
        const net::RtpHeader echo(*payload);
        const time_duration stamped = echo.getTimestampTime();
        const time_duration answered = echo.getTs2Time();
        if (stamped.is_special() || answered.is_special()) {
            return latency;
        }
        // The difference of the two times in the echo is taken off the measured latency: 50 ms
        // measured and 8 ms between them give 42. If either time, the clock offset or the payload
        // is missing, the measured value stands.
        const int queuing = static_cast<int>((stamped - answered).total_milliseconds());
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Queuing time detected in latency: " << queuing << " ms");
        return latency - queuing;
    } catch (const std::exception&) {
        return latency; // not an RTP probe
    }
}

void PathTraceProbeTask::printError(const boost::system::error_code& error) {
    // The insertion succeeds only for the first error of each value, so repeated ones are not
    // logged again.
    if (reportedErrors.insert(error.value()).second) {
        LOG4CXX_WARN(logger_.logger,
                     logger_.prefix << "Error: " << error.message() << ". Ignoring similar errors in this mode.");
    }
}

// Callers set the status first, since neither this method nor wrapUp sets one.
void PathTraceProbeTask::finish() {
    finishTask([this] { wrapUp(); });
}

// Last step of both finish() and abort(), so it must also work when no probe was ever sent. The
// connection outlives the trace, so its TTL and TCP timestamp are put back here.
void PathTraceProbeTask::wrapUp() {
    if (probeTimer) {
        probeTimer->cancel();
        probeTimer.reset();
    }
    connection_->layer3_.ttl = savedTtl;
    connection_->clearTcpTimestamp();
    // Each redirect marks the first ICMP entry with its source address, replacing that entry's
    // type and code, and leaves further entries of the same address alone. A redirect whose sender
    // has no entry is dropped.
    for (const auto& redirect : redirects) {
        for (auto& entry : traceResults) {
            if (entry.responseType == 0 && entry.address == std::get<0>(redirect)) {
                entry.icmp.type = std::get<1>(redirect);
                entry.icmp.code = std::get<2>(redirect);
                break;
            }
        }
    }
    // Comes after the redirects, because the results get a copy: changes made to traceResults
    // later would not show in the summary or report.
    results->entries = traceResults;
}

} // namespace vx::ravlet
