/*
 * Decides which sent packets are probes, pairs captures with them, and turns each pair into a
 * reply record and updated statistics. A probe enters through addProbe and leaves the in-flight
 * map when addMatchingResult records its answer, so the match has to come first. In SACK mode the
 * match only shows that a reply is plausible; takeSackReply then asks the sequence space which
 * probe it acknowledges, and holds the reply when there is none yet. The mode is read from the
 * task's view on each call, since it can change from SACK to SYN while the task runs.
 */
#include "PingReplies.h"

#include "net/Connection.h"
#include "net/OnewayTcpHeader.h"
#include "net/PacketAccess.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "utils/TcpSequenceSpace.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;
using boost::posix_time::microseconds;
using boost::posix_time::time_duration;
using prober::ProbeMode;

std::string unsupportedMode(ProbeMode mode) { return "unsupported " + prober::probeModeName(mode) + " mode"; }

// Null when the packet carries no raw payload, so callers whose packets have not been matched yet
// must test it.
const pkt::RawLayer* rawPayloadOf(const net::PacketPtr& packet) { return packet->getLayer<pkt::RawLayer>(); }

// The value -1 stands for a missing stamp and becomes not-a-date-time, which estimateClockOffset
// takes as "no offset".
time_duration fromMicroseconds(int64_t value) {
    return value == -1 ? time_duration(boost::posix_time::not_a_date_time) : microseconds(value);
}

// Integer division drops the fraction toward zero: 1999 microseconds give 1 and -1500 give -1.
int64_t wholeMilliseconds(const time_duration& d) { return d.total_microseconds() / 1000; }

} // namespace

PingReplies::PingReplies(PingTaskView view) : view_(std::move(view)) {}

// Defined here because the header only forward-declares TcpSequenceSpace, and the unique_ptr needs
// the complete type to destroy it.
PingReplies::~PingReplies() = default;

// Tells probes from the other packets sent by their flags and source port. ICMP, RTP and one-way
// TCP have no such test: in those modes every sent packet passes.
bool PingReplies::isProbePacket(const PacketPtr& sent) const {
    const ProbeMode mode = view_.mode();
    switch (mode) {
    case prober::TCP_SYN: {
        const auto* tcp = sent->getLayer<pkt::TcpLayer>();
        // The flags must be SYN and nothing else, and the port one the view reports as used for
        // probes.
        return tcp != nullptr && tcp->getFlags() == pkt::TcpLayer::SYN && view_.isSourcePortUsed(tcp->getSourcePort());
    }
    case prober::TCP_SACK: {
        const auto* tcp = sent->getLayer<pkt::TcpLayer>();
        // SACK probes are data segments on the connection's own port, so ACK must be set and SYN
        // must not; a SYN probe of the fallback mode does not pass.
        return tcp != nullptr && tcp->hasFlags(pkt::TcpLayer::ACK) && !tcp->hasFlags(pkt::TcpLayer::SYN) &&
               tcp->getSourcePort() == view_.connection().getSourcePort();
    }
    case prober::ICMP:
    case prober::RTP:
    case prober::TCP_ONEWAY:
        return true;
    case prober::SIP: {
        const auto* udp = sent->getLayer<pkt::UdpLayer>();
        return udp != nullptr && view_.isSourcePortUsed(udp->getSourcePort());
    }
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }
}

bool PingReplies::packetMatchesResponse(const PacketPtr& sent, const PacketPtr& received) {
    const ProbeMode mode = view_.mode();
    switch (mode) {
    case prober::ICMP: {
        const pkt::IcmpLayer* probe = sent->getIcmpLayer();
        const pkt::IcmpLayer* reply = received->getIcmpLayer();
        // The ICMP type is not compared here. It is addMatchingResult that reads it, to tell an
        // echo reply from an unreachable or time-exceeded message.
        return probe != nullptr && reply != nullptr && probe->getIdentifier() == reply->getIdentifier() &&
               probe->getSequenceNumber() == reply->getSequenceNumber();
    }
    case prober::TCP_SYN: {
        if (!net::isReverseOf(*sent, *received)) {
            return false;
        }
        const auto* probe = sent->getLayer<pkt::TcpLayer>();
        const auto* reply = received->getLayer<pkt::TcpLayer>();
        // A SYN takes up one sequence number, so a probe with sequence number 1000 is answered by
        // acknowledgement 1001. A reset counts as an answer as much as a SYN-ACK does: both prove
        // the round trip.
        return reply->getAcknowledgementNumber() == probe->getSequenceNumber() + 1 &&
               (reply->getFlags() == (pkt::TcpLayer::SYN | pkt::TcpLayer::ACK) || reply->hasFlags(pkt::TcpLayer::RST));
    }
    case prober::TCP_SACK:
        // The direction is checked first because sackReplyMatches has side effects: it can report
        // a reset or advance the connection's acknowledgement, which a packet of another flow must
        // not do.
        return net::isReverseOf(*sent, *received) && sackReplyMatches(received);
    case prober::TCP_ONEWAY:
        return onewayReplyMatches(sent, received);
    case prober::RTP:
    case prober::SIP: {
        const pkt::RawLayer* probe = rawPayloadOf(sent);
        const pkt::RawLayer* reply = rawPayloadOf(received);
        return probe != nullptr && reply != nullptr && view_.connection().isLayer5Reply(*probe, *reply);
    }
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }
}

// Looks at the reply alone, not at a probe: true means only that it is a bare acknowledgement that
// may carry SACK blocks. takeSackReply finds the probe afterwards.
bool PingReplies::sackReplyMatches(const PacketPtr& received) {
    const auto* reply = received->getLayer<pkt::TcpLayer>();
    if (reply->hasFlags(pkt::TcpLayer::RST)) {
        // The task may switch modes inside this call, which can clear the state kept here, so
        // nothing is read after it.
        view_.sackConnectionReset();
        return false;
    }
    net::Connection& connection = view_.connection();
    // The byte after the handshake was never sent, so the peer acknowledges
    // up to it and reports our probes in SACK blocks.
    if (reply->getAcknowledgementNumber() != connection.getTcpIsn() + 1 || reply->hasFlags(pkt::TcpLayer::SYN) ||
        reply->hasFlags(pkt::TcpLayer::FIN)) {
        return false;
    }
    const pkt::RawLayer* data = rawPayloadOf(received);
    if (data == nullptr || data->getSize() == 0) {
        // Older than the peer's next sequence number, which the connection
        // acknowledges: a keep-alive (one below it), which the peer sends
        // whether a probe came or not.
        if (static_cast<int32_t>(reply->getSequenceNumber() - connection.getTcpAck()) < 0) {
            return false;
        }
        connection.acknowledgeData(reply->getSequenceNumber(), 0);
        return true;
    }
    // The peer talks first (a banner): later probes acknowledge its data.
    const auto& bytes = data->getPayload();
    LOG4CXX_TRACE(logger().logger, logger().prefix << "Received banner: " << std::string(bytes.begin(), bytes.end()));
    connection.acknowledgeData(reply->getSequenceNumber(), static_cast<uint32_t>(bytes.size()));
    // A data segment is never taken as an answer, even when its acknowledgement number fits.
    return false;
}

bool PingReplies::onewayReplyMatches(const PacketPtr& sent, const PacketPtr& received) const {
    const pkt::RawLayer* probeData = rawPayloadOf(sent);
    const pkt::RawLayer* replyData = rawPayloadOf(received);
    if (probeData == nullptr || replyData == nullptr || !net::isReverseOf(*sent, *received)) {
        return false;
    }
    std::size_t headerSize = 0;
    uint8_t count = 0;
    try {
        const net::OnewayTcpHeader probe(probeData->getPayload().data(), probeData->getSize());
        // A reply too short for its header cannot be read later either.
        const net::OnewayTcpHeader reply(replyData->getPayload().data(), replyData->getSize());
        headerSize = probe.size();
        count = probe.getSequence();
    } catch (const net::OnewayTcpHeader::BufferTooSmall&) {
        return false;
    }
    const auto* probeTcp = sent->getLayer<pkt::TcpLayer>();
    const auto* replyTcp = received->getLayer<pkt::TcpLayer>();
    // Sequence number a peer must answer with: one past the probe's acknowledgement, plus one
    // header and one more byte for each earlier count. With an acknowledgement of 5000, a sequence
    // of 2 and a header of, say, 20 bytes, that is 5000 + 1 + 2 * 21 = 5043.
    const uint32_t expected =
        probeTcp->getAcknowledgementNumber() + 1 + uint32_t(count) * static_cast<uint32_t>(headerSize + 1);
    return replyTcp->getSequenceNumber() == expected && replyTcp->hasFlags(pkt::TcpLayer::ACK) &&
           probeData->getSize() == headerSize;
}

void PingReplies::addProbe(const PacketPtr& probe, const ProbeRecord& record) {
    // The key is the packet object itself, not its contents, so an answer must later be recorded
    // with this same pointer.
    inFlight_[probe] = record;
    // Without startSequenceSpace beforehand the probe is in flight but no SACK block can be traced
    // to it, and takeSackReply answers UNUSABLE.
    if (view_.mode() == prober::TCP_SACK && sequenceSpace_) {
        sequenceSpace_->addSentPacket(probe);
    }
}

void PingReplies::startSequenceSpace(uint32_t base) {
    sequenceSpace_ = std::make_unique<utils::TcpSequenceSpace>(base);
}

PingReplies::SackAnswer PingReplies::takeSackReply(const PacketPtr& received, time_duration captureTime) {
    if (received->getLayer<pkt::TcpOptionSack>() == nullptr || !sequenceSpace_) {
        return SackAnswer::UNUSABLE;
    }
    // The probe this reply answers is the one whose bytes it newly acknowledges.
    PacketPtr probe;
    try {
        // Throws when the reply names bytes outside what was sent; a null result means that it
        // acknowledges nothing new yet.
        probe = sequenceSpace_->matchReceivedPacket(received);
    } catch (const utils::TcpSequenceSpace::SAckException& e) {
        LOG4CXX_TRACE(logger().logger, logger().prefix << "TcpSequenceSpace error: " << e.what() << "; sack "
                                                       << e.getSpace() << " not in "
                                                       << sequenceSpace_->getTotalSpace());
        return SackAnswer::UNUSABLE;
    } catch (const utils::TcpSequenceSpace::AckException& e) {
        LOG4CXX_TRACE(logger().logger, logger().prefix << "TcpSequenceSpace error: " << e.what() << "; ack "
                                                       << e.getSpace() << " not in "
                                                       << sequenceSpace_->getTotalSpace());
        return SackAnswer::BAD_ACK;
    }
    if (!probe) {
        // Counted now; timed if a later acknowledgement tells which probe it was.
        held_[received] = ProbeRecord{0, captureTime};
        return SackAnswer::HELD;
    }
    addMatchingResult(probe, received, captureTime);
    return SackAnswer::RECORDED;
}

// Each late match pairs a probe with a reply that was held. The stored capture time is used, so
// the round trip does not include the time the reply spent waiting here.
void PingReplies::recordLateMatches() {
    if (!sequenceSpace_) {
        return;
    }
    for (const auto& match : sequenceSpace_->getLateMatches()) {
        const auto found = held_.find(match.second);
        if (found == held_.end()) {
            throw std::runtime_error("Received packet doesn't match!");
        }
        addMatchingResult(match.first, match.second, found->second.time);
        held_.erase(found);
    }
}

int64_t PingReplies::acknowledgedBytes() const {
    int64_t acked = 0;
    if (sequenceSpace_) {
        for (const auto& range : sequenceSpace_->getAckedSpace()) {
            // Range ends are exclusive, and an end of 0 stands for 2^32, the top of the sequence
            // space: 4294967286 to 0 is 10 bytes. The 64-bit arithmetic keeps that case from going
            // negative.
            acked += static_cast<int64_t>(range.second == 0 ? (uint64_t(1) << 32) - range.first
                                                            : uint64_t(range.second) - range.first);
        }
    }
    return acked;
}

void PingReplies::restart() {
    sequenceSpace_.reset();
    inFlight_.clear();
    lateRepliesOnly_ = false;
}

// Once this has run, acknowledgedBytes and heldReplies give 0, so a caller that wants those
// figures must read them first.
void PingReplies::clear() {
    sequenceSpace_.reset();
    inFlight_.clear();
    held_.clear();
}

void PingReplies::estimateClockOffset(time_duration t0, time_duration ts1, time_duration ts2, time_duration& rtt) {
    PingResults& r = view_.results();
    if (ts1.is_special() || ts2.is_special()) {
        // This drops an earlier estimate too, and leaves the round trip with the peer's holding
        // time in it. The next reply with both stamps sets the offset anew, whatever its round
        // trip.
        r.clockOffset = boost::posix_time::not_a_date_time;
        LOG4CXX_TRACE(logger().logger, logger().prefix << "Clock offset: clocks are too much out of sync");
        return;
    }
    // The peer held the probe from ts1 to ts2.
    rtt -= ts2 - ts1;
    // Compares with the minimum of the earlier replies, so this must run before
    // updateRttStatistics takes in the present one. On a tie the earlier estimate stays.
    if (r.rttMin == -1 || r.rttMin > static_cast<float>(rtt.total_milliseconds()) || r.clockOffset.is_special()) {
        // From the fastest exchange so far: ((ts1 - t0) + (ts2 - t3)) / 2.
        r.clockOffset = (ts1 - t0) - microseconds(rtt.total_microseconds() / 2);
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Clock offset: " << wholeMilliseconds(r.clockOffset)
                                                       << " from ts0=" << wholeMilliseconds(t0) << "ms"
                                                       << " ts1=" << wholeMilliseconds(ts1) << "ms"
                                                       << " ts2=" << wholeMilliseconds(ts2) << "ms"
                                                       << " rtt=" << wholeMilliseconds(rtt) << "ms");
    }
}

void PingReplies::addMatchingResult(const PacketPtr& sent, const PacketPtr& received, time_duration captureTime,
                                    std::size_t capturedBytes) {
    if (lateRepliesOnly_) {
        LOG4CXX_TRACE(logger().logger, logger().prefix << "Received an additional response to a probe (delayed ack?).");
        return;
    }
    const auto found = inFlight_.find(sent);
    if (found == inFlight_.end()) {
        throw std::runtime_error("Sent packet doesn't match!");
    }
    const uint16_t seq = found->second.seq;
    const time_duration t0 = found->second.time;
    time_duration rtt = captureTime - t0;
    // Taken before the round trip is corrected below, so it keeps the raw wait.
    latestWait_ = rtt;
    if (!view_.hasElapsed(rtt)) {
        // Late SACK matches are recorded as the task ends: without an engine
        // the complaint has nowhere to go.
        view_.logSanityCheck("Found invalid RTT: " + std::to_string(rtt.total_milliseconds()) + "ms");
        rtt = time_duration(0, 0, 0);
    }

    const ProbeMode mode = view_.mode();
    // 0 is a plain answer, 1 a reset, 2 destination unreachable, 3 time exceeded; SIP puts its
    // status code here instead. PingResults::formatReply depends on these numbers.
    int kind = 0;
    const pkt::RawLayer* data = rawPayloadOf(received);
    switch (mode) {
    case prober::TCP_SYN:
        kind = received->getLayer<pkt::TcpLayer>()->hasFlags(pkt::TcpLayer::RST) ? 1 : 0;
        break;
    case prober::TCP_SACK:
        break;
    case prober::ICMP:
        if (const pkt::IcmpLayer* icmp = received->getIcmpLayer()) {
            // ICMPv4 and ICMPv6 number their messages differently: type 3 is destination
            // unreachable in the first and time exceeded in the second.
            const bool v4 = icmp->getVersion() == 4;
            if (icmp->getType() ==
                (v4 ? pkt::Icmpv4Layer::DESTINATION_UNREACHABLE : pkt::Icmpv6Layer::DESTINATION_UNREACHABLE)) {
                kind = 2;
            } else if (icmp->getType() == (v4 ? pkt::Icmpv4Layer::TIME_EXCEEDED : pkt::Icmpv6Layer::TIME_EXCEEDED)) {
                kind = 3;
            }
        }
        break;
    case prober::RTP: {
        // If the header cannot be read, the stamps stay special and the reply still counts, only
        // without a clock offset.
        time_duration ts1 = boost::posix_time::not_a_date_time;
        time_duration ts2 = boost::posix_time::not_a_date_time;
        try {
            const net::RtpHeader reply(*data);
            ts1 = reply.getTs2Time();
            ts2 = reply.getTimestampTime();
            // Every reply says whether its IP identification arrived as the peer wrote it.
            const uint16_t ipId = static_cast<uint16_t>(net::getIpId(received->getIpLayer()) & 0xffff);
            view_.results().proxy = ipId != reply.getIpId();
        } catch (const std::exception& e) {
            LOG4CXX_TRACE(logger().logger, logger().prefix << "RTP reply not readable: " << e.what());
        }
        estimateClockOffset(t0, ts1, ts2, rtt);
        break;
    }
    case prober::TCP_ONEWAY: {
        // Outside any try block: this relies on onewayReplyMatches having parsed the same payload
        // and refused one that is too short.
        const net::OnewayTcpHeader reply(data->getPayload().data(), data->getSize());
        estimateClockOffset(t0, fromMicroseconds(reply.getTs1()), fromMicroseconds(reply.getTs2()), rtt);
        break;
    }
    case prober::SIP:
        kind = data != nullptr ? net::SipHeader::parseStatusCode(*data) : 0;
        break;
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }

    PingResults::Reply reply;
    reply.kind = kind;
    reply.seq = seq;
    reply.ttl = net::getIpTtl(received->getIpLayer());
    // Whole milliseconds only: 12.9 ms is stored as 12, and the statistics are built from that.
    reply.rtt = static_cast<float>(rtt.total_milliseconds());
    reply.bytes = capturedBytes != 0 ? capturedBytes : received->getSize();
    // Appended before the statistics are updated, because they take the number of replies, this
    // one included, as their divisor.
    view_.results().replies.push_back(reply);
    updateRttStatistics(reply);
    // From here a second answer to the same probe makes this method throw, so duplicates must not
    // be passed in.
    inFlight_.erase(found);
}

// Updates mean and spread one reply at a time, without going back over the list.
void PingReplies::updateRttStatistics(const PingResults::Reply& reply) {
    PingResults& r = view_.results();
    const float x = reply.rtt;
    const auto n = static_cast<float>(r.replies.size());
    if (r.rttMin == -1 || x < r.rttMin) {
        r.rttMin = x;
    }
    if (x > r.rttMax) {
        r.rttMax = x;
    }
    const float mean = r.rttAvg + (x - r.rttAvg) / n;
    // Holds the sum of squared deviations at this stage, not yet a deviation. Replies of 10 and 20
    // ms add 0 and then (20 - 10) * (20 - 15) = 50. The old mean must still be in rttAvg here, so
    // it is replaced only afterwards.
    r.rttStddev += (x - r.rttAvg) * (x - mean);
    r.rttAvg = mean;
}

} // namespace vx::ravlet
