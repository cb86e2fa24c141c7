#include "PingProbeTask.h"

#include "net/Connection.h"
#include "net/IcmpHeader.h"
#include "net/OnewayTcpHeader.h"
#include "net/PacketAccess.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "prober/IProbeTaskServices.h"
#include "utils/TcpSequenceSpace.h"
#include "utils/TimeUtils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <deque>
#include <sstream>
#include <stdexcept>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using prober::ProbeMode;
using prober::ProbeTaskResult;

// Capture filters. TCP and UDP: %1% source address, %2% source port, %3%
// destination address, %4% destination port; ICMP: %1% source, %2%
// destination address.
const char* const SACK_V4 = "(ip src %3% and ip dst %1% and icmp) or (ip src %3% and tcp src port %4% and ip dst %1% "
                            "and tcp dst port %2%)";
const char* const SACK_V6 = "(ip6 src %3% and ip6 dst %1% and icmp6) or (ip6 src %3% and tcp src port %4% and ip6 "
                            "dst %1% and tcp dst port %2%)";
// Any local port: each SYN probe leaves from a port of its own.
const char* const SYN_V4 = "(ip src %3% and ip dst %1% and icmp) or (ip src %3% and tcp src port %4% and ip dst %1%)";
const char* const SYN_V6 =
    "(ip6 src %3% and ip6 dst %1% and icmp6) or (ip6 src %3% and tcp src port %4% and ip6 dst %1%)";
const char* const ICMP_V4 = "(ip src %2% and ip dst %1% and icmp)";
const char* const ICMP_V6 = "(ip6 src %2% and ip6 dst %1% and icmp6)";
// The datagrams of the target to the probes' source ports, and ICMP errors
// that quote a whole IP header and a UDP header from one of those ports. An
// IPv4 datagram's first fragment passes as UDP (it has the header); an IPv6
// one carries a Fragment header first, which the last part of the IPv6
// filter lets through when its offset is 0. With one port:
//   IPv4: "(ip src <target> and udp src port <target port> and ip dst <source>
//         and udp dst port <port>) or ((icmp and ip[2:2] >= 37 and icmp[8] &
//         0xF0 == 0x40) and (icmp[17] == 0x11 and icmp[(8+(icmp[8]&0x0F)*4):2]
//         == <port>))"
//   IPv6: "(ip6 src <target> and udp src port <target port> and ip6 dst
//         <source> and udp dst port <port>) or ((icmp6 and ip6[6] == 0x3A and
//         ip6[4:2] >= 12 and (ip6[40 + 8] & 0xF0) == 0x60) and ip6[40 + 8 + 6]
//         == 0x11 and ip6[(40 + 8 + 40):2] == <port>) or (ip6 src <target> and
//         ip6 dst <source> and ip6[6] == 44 and ip6[40] == 0x11 and
//         (ip6[42:2] & 0xFFF8) == 0 and ip6[48:2] == <target port> and
//         ip6[50:2] == <port>)"
// With several ports each "<port>" test becomes a test for any of them.
std::string udpFilter(bool ipv6, const std::string& source, const std::vector<uint16_t>& ports,
                      const std::string& target, uint16_t targetPort) {
    const auto anyPort = [&ports](const std::string& field) {
        std::string test = ports.size() > 1 ? "(" : "";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            test += (i == 0 ? "" : " or ") + field + " == " + std::to_string(ports[i]);
        }
        return test + (ports.size() > 1 ? ")" : "");
    };
    std::string toPorts = "udp dst port";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        toPorts += (i == 0 ? " " : " or ") + std::to_string(ports[i]);
    }
    if (ports.size() > 1) {
        toPorts = "(" + toPorts + ")";
    }
    const std::string ip = ipv6 ? "ip6" : "ip";
    std::string filter = "(" + ip + " src " + target + " and udp src port " + std::to_string(targetPort) + " and " +
                         ip + " dst " + source + " and " + toPorts + ") or (";
    if (!ipv6) {
        return filter + "(icmp and ip[2:2] >= 37 and icmp[8] & 0xF0 == 0x40) and (icmp[17] == 0x11 and " +
               anyPort("icmp[(8+(icmp[8]&0x0F)*4):2]") + "))";
    }
    return filter + "(icmp6 and ip6[6] == 0x3A and ip6[4:2] >= 12 and (ip6[40 + 8] & 0xF0) == 0x60) and " +
           "ip6[40 + 8 + 6] == 0x11 and " + anyPort("ip6[(40 + 8 + 40):2]") + ") or (ip6 src " + target +
           " and ip6 dst " + source + " and ip6[6] == 44 and ip6[40] == 0x11 and (ip6[42:2] & 0xFFF8) == 0 and " +
           "ip6[48:2] == " + std::to_string(targetPort) + " and " + anyPort("ip6[50:2]") + ")";
}

constexpr int REOPEN_ATTEMPTS = 10;
const time_duration SACK_CHECK_DELAY = boost::posix_time::seconds(1);
const time_duration DEFAULT_REPLY_HORIZON = boost::posix_time::seconds(20);

std::string unsupportedMode(ProbeMode mode) { return "unsupported " + prober::probeModeName(mode) + " mode"; }

const pkt::RawLayer* rawPayloadOf(const net::PacketPtr& packet) { return packet->getLayer<pkt::RawLayer>(); }

// A reply that left its sender in fragments (a SIP server's answer larger
// than the way back takes) is taken by its first fragment. That fragment has
// the UDP header and the start of the answer: the status line and the
// headers that tie it to the request, which is all the proof the ping needs
// that the peer answered, and its capture time times the answer. The other
// way, reading the datagram where the kernel has put it together again,
// would take the answers out of the capture that matches and times every
// probe and read them from the probes' sockets instead, without the
// capture's time stamps. So the capture admits first fragments (later ones
// have no UDP header to filter on), and the answer is read as far as it came.
bool isFirstFragment(const pkt::Packet& packet) {
    if (const auto* ip = packet.getLayer<pkt::Ipv4Layer>()) {
        return (ip->getFlags() & pkt::Ipv4Layer::MORE_FRAGMENTS) != 0 && ip->getFragmentOffset() == 0;
    }
    const auto* ip = packet.getLayer<pkt::Ipv6Layer>();
    if (ip == nullptr || ip->getNextHeader() != pkt::Ipv6Layer::FRAGMENT) {
        return false;
    }
    const auto* raw = static_cast<const pkt::RawLayer*>(
        packet.findLayer(pkt::protocol::RAW, static_cast<std::size_t>(packet.getLayerIndex(ip)) + 1));
    if (raw == nullptr || raw->getSize() < 8) {
        return false;
    }
    // Offset (13 bits) and the more-fragments flag in bytes 2 and 3.
    const auto& bytes = raw->getPayload();
    return (bytes[2] << 5 | bytes[3] >> 3) == 0 && (bytes[3] & 1) != 0;
}

// The reply as the matching reads it: a first fragment of an IPv6 datagram
// with its UDP header decoded, and a SIP answer cut by fragmentation reduced
// to the header lines that came whole, so that it parses. Anything else as
// captured.
net::PacketPtr replyForMatching(const net::PacketPtr& received, ProbeMode mode) {
    if ((mode != prober::RTP && mode != prober::SIP) || !isFirstFragment(*received)) {
        return received;
    }
    net::PacketPtr reply = received;
    if (reply->getLayer<pkt::UdpLayer>() == nullptr) {
        try {
            reply = pkt::skipIpv6ExtensionHeaders(received);
        } catch (const std::runtime_error&) {
            return received;
        }
        if (reply->getLayer<pkt::UdpLayer>() == nullptr) {
            return received;
        }
    }
    auto* payload = reply->getLayer<pkt::RawLayer>();
    if (mode == prober::SIP && payload != nullptr) {
        if (reply == received) {
            reply = std::make_shared<pkt::Packet>(*received);
            payload = reply->getLayer<pkt::RawLayer>();
        }
        const std::vector<uint8_t> bytes = payload->getPayload();
        payload->setPayload(net::SipHeader::headersOfStart(bytes.data(), bytes.size()));
    }
    return reply;
}

// An address as a filter expression takes it: without an IPv6 zone.
std::string filterAddress(const boost::asio::ip::address& address) {
    if (!address.is_v6()) {
        return address.to_string();
    }
    boost::asio::ip::address_v6 unscoped = address.to_v6();
    unscoped.scope_id(0);
    return unscoped.to_string();
}

time_duration fromMicroseconds(int64_t value) {
    return value == -1 ? time_duration(boost::posix_time::not_a_date_time) : microseconds(value);
}

int64_t wholeMilliseconds(const time_duration& d) { return d.total_microseconds() / 1000; }

} // namespace

// ---------------------------------------------------------------------------
// Results

bool PingProbeTask::Results::Reply::operator==(const Reply& other) const {
    return kind == other.kind && seq == other.seq && ttl == other.ttl && rtt == other.rtt && bytes == other.bytes;
}

PingProbeTask::Results::Results(const asio::Endpoint& source, const asio::Endpoint& target, ProbeMode mode,
                                bool permanent)
    : ProbeTaskResult(source, target, 0, 0, 0, 0, 0, ""), synMode(mode == prober::TCP_SYN), synModePermanent(permanent),
      mode(mode) {}

PingProbeTask::Results::Results() : ProbeTaskResult(asio::Endpoint(), asio::Endpoint(), 0, 0, 0, 0, 0, "") {}

PingProbeTask::Results::Results(int sent, int received, const std::string& target, float min, float avg, float max,
                                float mdev, float stddev)
    : ProbeTaskResult(asio::Endpoint(), asio::Endpoint(), 0, 0, 0, 0, 0, ""), sent(sent), received(received),
      rttMin(min), rttAvg(avg), rttMax(max), rttMdev(mdev), rttStddev(stddev) {
    target_.setAddress(target);
    status_ = SUCCESS;
}

float PingProbeTask::Results::loss() const {
    return sent >= 1 ? static_cast<float>(sent - received) * 100 / static_cast<float>(sent) : 0;
}

void PingProbeTask::Results::validate() {
    if (received > sent || rttMin < 0 || rttMax < 0 || rttAvg < 0 || dropRatio < 0 || dropRatio > 1) {
        throw std::runtime_error("wrong results: " + report());
    }
}

ProbeTaskResult& PingProbeTask::Results::merge(const ProbeTaskResult& other) {
    const auto* that = dynamic_cast<const Results*>(&other);
    if (that == nullptr) {
        return *this;
    }
    // Two results without probes weigh the same, instead of dividing by zero.
    const bool none = sent + that->sent == 0;
    const double mine = none ? 1 : sent;
    const double theirs = none ? 1 : that->sent;
    const auto mean = [mine, theirs](double a, double b) { return (a * mine + b * theirs) / (mine + theirs); };
    rttAvg = static_cast<float>(mean(rttAvg, that->rttAvg));
    rttMdev = static_cast<float>(mean(rttMdev, that->rttMdev));
    rttStddev = static_cast<float>(mean(rttStddev, that->rttStddev));
    dropRatio = static_cast<float>(mean(dropRatio, that->dropRatio));
    rttMin = std::min(rttMin, that->rttMin);
    rttMax = std::max(rttMax, that->rttMax);
    // An offset only one side measured says nothing about the merged probes.
    if (clockOffset.is_special() || that->clockOffset.is_special()) {
        clockOffset = boost::posix_time::not_a_date_time;
    } else {
        clockOffset = microseconds(
            static_cast<int64_t>(std::llround(mean(static_cast<double>(clockOffset.total_microseconds()),
                                                   static_cast<double>(that->clockOffset.total_microseconds())))));
    }
    sent += that->sent;
    received += that->received;
    replies.clear();
    return *this;
}

std::string PingProbeTask::Results::summary() {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(2);
    text << "pkts sent/recv = " << sent << "/" << received << "; loss/drop = " << loss() << "/" << dropRatio;
    if (synMode) {
        text << "; syn mode";
    }
    if (received > 0) {
        text << "; rtt min/avg/max/mdev = " << rttMin << "/" << rttAvg << "/" << rttMax << "/" << rttMdev << " ms";
    }
    if (!clockOffset.is_special()) {
        text << "; clock offset = " << wholeMilliseconds(clockOffset);
    }
    return text.str();
}

std::string PingProbeTask::Results::formatReply(const Reply& reply, ProbeMode mode, const std::string& target) {
    const char* label = "";
    switch (mode) {
    case prober::TCP_SYN:
        label = "tcp_syn";
        break;
    case prober::TCP_SACK:
        label = "tcp_seq";
        break;
    case prober::ICMP:
        label = "icmp_seq";
        break;
    case prober::RTP:
        label = "rtp_seq";
        break;
    case prober::SIP:
        label = "sip_seq";
        break;
    default:
        break;
    }
    std::ostringstream text;
    text << reply.bytes << " bytes from " << target << ": " << label << "=" << reply.seq;
    if (reply.kind == 0 || reply.kind == 1) {
        text << " ttl=" << static_cast<int>(reply.ttl) << " time=" << static_cast<int64_t>(reply.rtt) << " ms";
    }
    switch (reply.kind) {
    case 0:
        break;
    case 1:
        text << " (RST)";
        break;
    case 2:
        text << " (Destination unreachable)";
        break;
    case 3:
        text << " (Time exceeded)";
        break;
    default:
        text << " (" << reply.kind << ")";
        break;
    }
    return text.str();
}

std::string PingProbeTask::Results::formatReport(bool withReplies) const {
    const std::string target = target_.getAddress();
    std::ostringstream text;
    text.setf(std::ios::fixed);
    if (withReplies) {
        for (const Reply& reply : replies) {
            text << formatReply(reply, mode, target) << "\n";
        }
    }
    text << "\n";
    text << "--- " << target << " ping statistics ---\n";
    text.precision(1);
    text << sent << " packets transmitted, " << received << " received, " << loss() << "% packet loss\n";
    if (received > 0) {
        text.precision(2);
        text << "rtt min/avg/max/mdev = " << rttMin << "/" << rttAvg << "/" << rttMax << "/" << rttMdev << " ms";
        if (!clockOffset.is_special()) {
            text << "; clock offset = " << wholeMilliseconds(clockOffset);
        }
        text << "\n";
    }
    return text.str();
}

// ---------------------------------------------------------------------------
// Construction and settings

PingProbeTask::PingProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection, int count,
                             int intervalMs, int burst, int finalWaitMs, int closeWaitMs, int probePacketRate)
    : ProbeTask(logger, connection), count(count), requiredReplies(count), intervalMs(intervalMs),
      burst(std::min(count, burst)), finalWait(microseconds(int64_t(finalWaitMs) * 1000)),
      closeWait(microseconds(int64_t(closeWaitMs) * 1000)), probePacketRate(probePacketRate),
      // The rate sender never spaces its probes less than 1 ms apart.
      rateInterval(probePacketRate == 0 ? 0 : std::max(1, 1000 / std::max(1, probePacketRate))) {
    if (probePacketRate < 0) {
        throw std::invalid_argument("Ping probe rate must not be negative");
    }
    if (probePacketRate > 0 && count < 1) {
        throw std::invalid_argument("Ping at a probe rate needs at least one probe");
    }
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Ping probe task probePacketRate=" << probePacketRate
                                                 << " interval=" << rateInterval << " count=" << count);
    mode = selectMode();
    probeMode_ = mode;
    replaceResults(freshResults(false));
}

PingProbeTask::~PingProbeTask() = default;

ProbeMode PingProbeTask::selectMode() const {
    const net::Connection& connection = *connection_;
    switch (connection.getLayer5Protocol()) {
    case net::Layer5Protocol::RTP:
        return prober::RTP;
    case net::Layer5Protocol::ONEWAY_TCP:
        return prober::TCP_ONEWAY;
    case net::Layer5Protocol::SIP:
        return prober::SIP;
    default:
        break;
    }
    if (connection.getLayer4Protocol() == net::Layer4Protocol::TCP) {
        if (requestedMode == prober::TCP_DATA) {
            return connection.isEstablished() ? prober::TCP_SACK : prober::TCP_SYN;
        }
        if (requestedMode == prober::TCP_SYN || requestedMode == prober::TCP_SACK) {
            return requestedMode;
        }
        throw std::runtime_error("Unexpected ping mode " + std::to_string(static_cast<int>(requestedMode)));
    }
    if (connection.getLayer4Protocol() == net::Layer4Protocol::ICMP) {
        return prober::ICMP;
    }
    throw std::runtime_error("unsupported connection type: " + connection.toString(false));
}

void PingProbeTask::setRequestedMode(ProbeMode requested) {
    requestedMode = requested;
    mode = selectMode();
    probeMode_ = mode;
    pingResults->mode = mode;
}

void PingProbeTask::setPacketSize(int size) {
    const net::Connection& connection = *connection_;
    int lowest = 0;
    if (connection.getLayer4Protocol() == net::Layer4Protocol::TCP) {
        lowest = 1;
    } else if (connection.getLayer4Protocol() != net::Layer4Protocol::ICMP) {
        throw std::runtime_error("Unsupported protocol on ping packet size");
    }
    const int mtu = connection.layer3_.isIpv6 ? connection.interface_.mtu6 : connection.interface_.mtu4;
    packetSize = std::max(lowest, std::min(size, mtu));
}

std::shared_ptr<PingProbeTask::Results> PingProbeTask::freshResults(bool permanent) const {
    return std::make_shared<Results>(connection_->getSourceEndpoint(), connection_->getDestinationEndpoint(), mode,
                                     permanent);
}

void PingProbeTask::replaceResults(std::shared_ptr<Results> fresh) {
    pingResults = fresh.get();
    results_ = std::move(fresh);
}

time_duration PingProbeTask::wallNow() const {
    const auto executor = getExecutor();
    return executor ? executor->wallClockNow() : utils::wallClockNow();
}

time_duration PingProbeTask::monotonicNow() const {
    const auto executor = getExecutor();
    return executor ? executor->monotonicNow() : utils::monotonicNow();
}

// ---------------------------------------------------------------------------
// Start and probes

void PingProbeTask::refuse(const std::string& reason) {
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Ping not started: " << reason);
    pingResults->setError(reason);
    finish();
}

void PingProbeTask::start() {
    // The hard deadline and the reply horizon count from the first probe's
    // departure, not from here: before that probe can leave, the task may
    // wait for the engine (its ports, its capture's set-up behind those of
    // many other tasks), and that wait must not eat the time the peer has to
    // answer. The engine armed the deadline right before this call: it is
    // cancelled long before it could expire.
    cancelHardDeadline();
    net::Connection& connection = *connection_;
    if (!connection.isOpen()) {
        refuse("Connection not open.");
        return;
    }
    // Each mode probes through the header of its kind.
    bool usable = false;
    switch (mode) {
    case prober::TCP_SYN:
    case prober::TCP_SACK:
    case prober::TCP_ONEWAY:
        usable = connection.tcp() != nullptr;
        break;
    case prober::ICMP:
        usable = connection.icmp() != nullptr;
        break;
    case prober::RTP:
        usable = connection.udp() != nullptr && connection.rtpGenerator() != nullptr;
        break;
    case prober::SIP:
        usable = connection.udp() != nullptr && connection.sipGenerator() != nullptr;
        break;
    default:
        break;
    }
    if (!usable) {
        refuse(unsupportedMode(mode));
        return;
    }
    const auto executor = getExecutor();
    if (!executor) {
        return; // the engine is gone: nobody waits for the task any more
    }

    startTime = monotonicNow();
    endTime = wallNow() + replyHorizon();
    firstProbeLeft = false;
    switch (mode) {
    case prober::TCP_SYN:
        if (connection.isEstablished()) {
            useSynMode(false);
            executor->reopenConnectionSocket(connection_, 0);
        }
        usedSourcePorts.insert(connection_->getSourcePort());
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using SYN mode using random src ports.");
        break;
    case prober::TCP_SACK: {
        LOG4CXX_TRACE(logger_.logger,
                      logger_.prefix << "Using SACK mode with src port " << connection.getSourcePort() << ".");
        pingResults->mss = connection.getTcpMss();
        packetSize = std::max(packetSize, 1);
        const uint32_t base = connection.startPastUnsentByte();
        if (!connection.getTcpSackPermitted()) {
            LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Target doesn't support SACK mode.");
            if (requestedMode != prober::TCP_DATA) {
                pingResults->setError("Target doesn't support SACK mode");
                finish();
            } else {
                fallBackToSynMode(true);
            }
            return;
        }
        sequenceSpace = std::make_unique<utils::TcpSequenceSpace>(base);
        sackCheckTimer = executor->scheduleTaskTimeout(shared_from_this(), SACK_CHECK_DELAY, SACK_CHECK_TIMER);
        break;
    }
    case prober::ICMP: {
        const net::IcmpHeader& icmp = *connection.icmp();
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using ICMP mode with ID " << icmp.id_ << " and SEQ: ["
                                                     << icmp.sequence_ << ", " << count + icmp.sequence_ << "].");
        break;
    }
    case prober::RTP: {
        connection.startRtpRequests();
        const int sequence = connection.rtpGenerator()->getSequence();
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using RTP mode with task_id " << connection.taskId_
                                                     << " and seq: [" << sequence << ", " << count + sequence << "].");
        break;
    }
    case prober::TCP_ONEWAY:
        connection.startOnewayClockOffsets();
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using TCP oneway mode.");
        break;
    case prober::SIP:
        takeSipPorts();
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using SIP mode.");
        break;
    default:
        break;
    }
    if (probePacketRate == 0) {
        sendFirstBurst();
    } else {
        scheduleRateSending();
    }
}

PingProbeTask::PacketPtr PingProbeTask::createProbePacket() {
    net::Connection& connection = *connection_;
    switch (mode) {
    case prober::TCP_SYN:
        if (probesCreated > 0) {
            reopenSocketUntilUnused();
        }
        connection_->setTcpTimestamp(static_cast<uint32_t>((monotonicNow() - startTime).total_microseconds()));
        usedSourcePorts.insert(connection_->getSourcePort());
        return connection_->buildPacket(0, net::zeroPayload);
    case prober::TCP_SACK:
        // One byte apart, so that every probe has sequence space of its own.
        connection.nextTcpSequence(1);
        return connection.buildPacket(static_cast<std::size_t>(packetSize), net::zeroPayload);
    case prober::ICMP:
        connection.nextEchoSequence();
        return connection.buildPacket(static_cast<std::size_t>(packetSize), net::zeroPayload);
    case prober::RTP:
        connection.nextRtpSequence(wallNow());
        return connection.buildPacket(0, net::zeroPayload);
    case prober::TCP_ONEWAY: {
        PacketPtr probe = connection.buildPacket(0, net::zeroPayload);
        connection.nextOnewayClockOffset();
        return probe;
    }
    case prober::SIP:
        if (probesCreated > 0) {
            moveToNextSipPort();
        }
        usedSourcePorts.insert(connection_->getSourcePort());
        connection_->nextSipTransaction();
        return connection_->buildPacket(0, net::zeroPayload);
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }
}

void PingProbeTask::reopenSocketUntilUnused() {
    const auto executor = getExecutor();
    if (!executor) {
        return;
    }
    for (int attempt = 0; attempt < REOPEN_ATTEMPTS; ++attempt) {
        executor->reopenConnectionSocket(connection_, 0);
        if (usedSourcePorts.count(connection_->getSourcePort()) == 0) {
            return;
        }
    }
}

void PingProbeTask::takeSipPorts() {
    net::Connection& connection = *connection_;
    sipPorts.assign(1, connection.getSourcePort());
    sipSockets.assign(1, connection.getSocket());
    usedSourcePorts.insert(sipPorts.front());
    // Every probe's port is bound before the first probe leaves and stays
    // bound until the task ends: one capture with a filter of all of them
    // serves the whole series (a capture per probe costs each path several
    // activations, which many paths at once wait for in turn), and a late
    // answer to an earlier probe still finds its port open.
    try {
        for (int i = 1; i < count; ++i) {
            reopenSocketUntilUnused();
            sipPorts.push_back(connection.getSourcePort());
            sipSockets.push_back(connection.getSocket());
            usedSourcePorts.insert(sipPorts.back());
        }
    } catch (const std::exception& e) {
        // Out of sockets: the ports taken so far take turns.
        LOG4CXX_DEBUG(logger_.logger,
                      logger_.prefix << "SIP probes share " << sipPorts.size() << " source ports: " << e.what());
    }
    connection.setSourcePort(sipPorts.front());
    connection.attachSocket(sipSockets.front());
}

void PingProbeTask::moveToNextSipPort() {
    if (sipPorts.empty()) {
        reopenSocketUntilUnused();
        return;
    }
    const std::size_t next = static_cast<std::size_t>(probesCreated) % sipPorts.size();
    connection_->setSourcePort(sipPorts[next]);
    connection_->attachSocket(sipSockets[next]);
}

void PingProbeTask::sendFirstBurst() {
    probesCreated = 0;
    while (probesCreated < burst && !isFinished()) {
        const PacketPtr probe = createProbePacket();
        // Counted before it leaves: a failed send may release the next probe at once.
        ++probesCreated;
        sendProbe(probe);
    }
    scheduleProbeTimer();
}

void PingProbeTask::sendProbe(const PacketPtr& packet) {
    const auto executor = getExecutor();
    if (!executor || isFinished()) {
        return;
    }
    // The first probe has the whole horizon: it begins when that probe leaves.
    const time_duration timeout = firstProbeLeft ? endTime - wallNow() : replyHorizon();
    executor->sendTaskPacket(shared_from_this(), packet, timeout, true, prober::BeforeSendHook());
}

time_duration PingProbeTask::replyHorizon() const {
    return hardDeadline_.is_special() ? DEFAULT_REPLY_HORIZON : hardDeadline_;
}

void PingProbeTask::sendNextProbe() {
    if (probePacketRate != 0 || closing || probesCreated >= count || isFinished()) {
        return;
    }
    const PacketPtr probe = createProbePacket();
    ++probesCreated;
    sendProbe(probe);
    scheduleProbeTimer();
}

void PingProbeTask::scheduleProbeTimer() {
    const auto executor = getExecutor();
    if (!executor || isFinished()) {
        return;
    }
    // One probe timer at a time.
    cancelProbeTimer();
    if (probesCreated >= count) {
        probeTimer = executor->scheduleTaskTimeout(shared_from_this(), finalWait,
                                                   mode == prober::TCP_SACK ? SACK_CLOSE_TIMER : END_TIMER);
        return;
    }
    const time_duration delay = pingResults->rttAvg > 0
                                    ? milliseconds(static_cast<int64_t>(double(pingResults->rttAvg) * 1.5))
                                    : milliseconds(intervalMs);
    probeTimer = executor->scheduleTaskTimeout(shared_from_this(), delay, NEXT_PROBE_TIMER);
}

void PingProbeTask::scheduleRateSending() {
    const auto executor = getExecutor();
    if (!executor) {
        return;
    }
    probesCreated = 0;
    std::deque<PacketPtr> queue;
    while (probesCreated < count) {
        queue.push_back(createProbePacket());
        ++probesCreated;
    }
    const time_duration interval = milliseconds(rateInterval);
    executor->schedulePeriodicPacketsByTask(shared_from_this(), queue, interval, true, prober::BeforeSendHook());
    const time_duration endWait =
        finalWait.is_special() ? finalWait : finalWait + milliseconds(int64_t(count) * rateInterval);
    probeTimer = executor->scheduleTaskTimeout(shared_from_this(), endWait, END_TIMER);
}

void PingProbeTask::cancelProbeTimer() {
    if (probeTimer) {
        probeTimer->cancel();
        probeTimer.reset();
    }
}

void PingProbeTask::cancelSackCheckTimer() {
    if (sackCheckTimer) {
        sackCheckTimer->cancel();
        sackCheckTimer.reset();
    }
}

// ---------------------------------------------------------------------------
// Timers and the SYN fallback

void PingProbeTask::handleTimeout(int timerId) {
    if (isFinished()) {
        return;
    }
    switch (timerId) {
    case END_TIMER: {
        const bool silent = mode == prober::TCP_ONEWAY && pingResults->received == 0 && requiredReplies != 0;
        pingResults->setStatus(silent ? ProbeTaskResult::NO_RESPONSE : ProbeTaskResult::SUCCESS);
        finish();
        return;
    }
    case SACK_CLOSE_TIMER: {
        // Replies still on their way are counted from now on, not timed.
        connection_->closeTcpSocket();
        lateRepliesOnly = true;
        closing = true;
        const auto executor = getExecutor();
        if (executor) {
            probeTimer = executor->scheduleTaskTimeout(shared_from_this(), closeWait, END_TIMER);
        }
        return;
    }
    case SACK_CHECK_TIMER:
        if (mode != prober::TCP_SACK || !pingResults->replies.empty()) {
            return;
        }
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Timeout occurred and no messages received from server.");
        if (requestedMode != prober::TCP_DATA) {
            pingResults->setStatus(ProbeTaskResult::SUCCESS);
            finish();
        } else {
            fallBackToSynMode(true);
        }
        return;
    default:
        sendNextProbe();
        return;
    }
}

void PingProbeTask::useSynMode(bool permanent) {
    sequenceSpace.reset();
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Falling back to SYN mode (suggested as "
                                                 << (permanent ? "permanent" : "temporary") << ").");
    if (!savedTcpHeader) {
        const net::Connection::LentTcpHeader lent = connection_->lendTcpHeader();
        savedTcpHeader = lent.header;
        savedEstablished = lent.established;
    }
    connection_->setEstablished(false);
    cancelProbeTimer();
    cancelSackCheckTimer();
    cancelHardDeadline();
    armHardDeadline();
    pendingProbes.clear();
    reportedErrors.clear();
    duplicates = 0;
    closing = false;
    lateRepliesOnly = false;
    replaceResults(freshResults(permanent));
}

void PingProbeTask::fallBackToSynMode(bool permanent) {
    if (mode != prober::TCP_SACK) {
        return;
    }
    const auto executor = getExecutor();
    if (!executor) {
        return;
    }
    mode = prober::TCP_SYN;
    probeMode_ = mode;
    useSynMode(permanent);
    if (probePacketRate > 0) {
        // Only the rate sender has probes queued.
        executor->cancelPeriodicSending(shared_from_this(), milliseconds(rateInterval));
    }
    executor->reopenConnectionSocket(connection_, 0);
    start();
}

void PingProbeTask::restoreTcpHeader() {
    if (savedTcpHeader) {
        connection_->restoreTcpHeader(net::Connection::LentTcpHeader{savedTcpHeader, savedEstablished});
        savedTcpHeader.reset();
    }
}

// ---------------------------------------------------------------------------
// Sends

void PingProbeTask::printError(const boost::system::error_code& error) {
    if (!reportedErrors.insert(error.value()).second) {
        return;
    }
    LOG4CXX_WARN(logger_.logger, logger_.prefix << "Error: " << error.message() << ". Ignoring similar errors.");
}

void PingProbeTask::handlePacketSent(const PacketPtr& packet, time_duration sendTime,
                                     const boost::system::error_code& error) {
    if (isFinished()) {
        return;
    }
    if (!firstProbeLeft) {
        // The task's time runs from here (see start).
        firstProbeLeft = true;
        endTime = sendTime + replyHorizon();
        if (hasStarted()) {
            armHardDeadline();
        }
    }
    if (error) {
        printError(error);
        if (error.value() == EMSGSIZE) {
            pingResults->setError(error.message());
            finish();
            return;
        }
    }
    if (!isProbePacket(packet)) {
        return;
    }
    ++pingResults->sent;
    pendingProbes[packet] = ProbeRecord{static_cast<uint16_t>(pingResults->sent), sendTime};
    if (mode == prober::TCP_SACK && sequenceSpace) {
        sequenceSpace->addSentPacket(packet);
    }
    if (error) {
        // Counted as sent and lost; the next probe need not wait.
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Error in handlePacketSent " << error.category().name() << ":"
                                                     << error.value());
        cancelProbeTimer();
        handleTimeout(NEXT_PROBE_TIMER);
    }
}

// ---------------------------------------------------------------------------
// Replies

bool PingProbeTask::isProbePacket(const PacketPtr& sent) const {
    switch (mode) {
    case prober::TCP_SYN: {
        const auto* tcp = sent->getLayer<pkt::TcpLayer>();
        return tcp != nullptr && tcp->getFlags() == pkt::TcpLayer::SYN &&
               usedSourcePorts.count(tcp->getSourcePort()) != 0;
    }
    case prober::TCP_SACK: {
        const auto* tcp = sent->getLayer<pkt::TcpLayer>();
        return tcp != nullptr && tcp->hasFlags(pkt::TcpLayer::ACK) && !tcp->hasFlags(pkt::TcpLayer::SYN) &&
               tcp->getSourcePort() == connection_->getSourcePort();
    }
    case prober::ICMP:
    case prober::RTP:
    case prober::TCP_ONEWAY:
        return true;
    case prober::SIP: {
        const auto* udp = sent->getLayer<pkt::UdpLayer>();
        return udp != nullptr && usedSourcePorts.count(udp->getSourcePort()) != 0;
    }
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }
}

bool PingProbeTask::handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                                        const time_duration& captureTime) {
    if (isFinished() || !isProbePacket(sent)) {
        return false;
    }
    const pkt::IcmpLayer* icmp = received->getIcmpLayer();
    if (icmp != nullptr && net::isIcmpError(icmp) && net::icmpQuoteMatches(*sent, *received)) {
        auto fresh = freshResults(false);
        fresh->setError("ICMP " + prober::icmpDescription(icmp->getVersion() == 4, icmp->getType(), icmp->getCode()));
        replaceResults(fresh);
        finish();
        return true;
    }
    const PacketPtr reply = replyForMatching(received, mode);
    if (!packetMatchesResponse(sent, reply) || isFinished()) {
        return false;
    }

    if (mode == prober::TCP_SACK) {
        // The probe this reply answers is the one whose bytes it newly acknowledges.
        bool usable = received->getLayer<pkt::TcpOptionSack>() != nullptr && sequenceSpace != nullptr;
        PacketPtr probe;
        if (usable) {
            try {
                probe = sequenceSpace->matchReceivedPacket(received);
            } catch (const utils::TcpSequenceSpace::SAckException& e) {
                LOG4CXX_TRACE(logger_.logger, logger_.prefix << "TcpSequenceSpace error: " << e.what() << "; sack "
                                                             << e.getSpace() << " not in "
                                                             << sequenceSpace->getTotalSpace());
                usable = false;
            } catch (const utils::TcpSequenceSpace::AckException& e) {
                LOG4CXX_TRACE(logger_.logger, logger_.prefix << "TcpSequenceSpace error: " << e.what() << "; ack "
                                                             << e.getSpace() << " not in "
                                                             << sequenceSpace->getTotalSpace());
                return true;
            }
        }
        if (!usable) {
            if (pingResults->received < sackFallbackThreshold) {
                if (requestedMode == prober::TCP_DATA) {
                    fallBackToSynMode(false);
                } else {
                    LOG4CXX_TRACE(logger_.logger,
                                  logger_.prefix << "Should fall back to SYN mode but sticking to SACK mode");
                }
            } else {
                handlePacketDuplicated(received, captureTime);
            }
            return true;
        }
        if (!probe) {
            // Counted now; timed if a later acknowledgement tells which probe it was.
            unmatchedReplies[received] = ProbeRecord{0, captureTime};
        } else {
            addMatchingResult(probe, received, captureTime);
            const float handshakeRtt = static_cast<float>(connection_->rttMs_);
            if (pingResults->replies.size() == static_cast<std::size_t>(burst) && handshakeRtt > 10 &&
                pingResults->rttMin < handshakeRtt / 2) {
                std::ostringstream text;
                text << "Latency in sack mode may be incorrect (syn mode: " << connection_->rttMs_
                     << " ms vs sack mode: " << pingResults->rttMin << " ms)";
                if (requestedMode == prober::TCP_DATA) {
                    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << text.str());
                    fallBackToSynMode(true);
                    return true;
                }
                LOG4CXX_DEBUG(logger_.logger, logger_.prefix << text.str() << ". Sticking to SACK mode");
            }
        }
    } else {
        addMatchingResult(sent, reply, captureTime, received->getSize());
        uint16_t mss = 0;
        if (mode == prober::TCP_SYN && net::getMssOption(*received, mss) &&
            (pingResults->mss == -1 || pingResults->mss > mss)) {
            pingResults->mss = mss;
        }
    }

    ++pingResults->received;
    if (pingResults->received == requiredReplies) {
        pingResults->setStatus(ProbeTaskResult::SUCCESS);
        finish();
        return true;
    }
    // Each counted reply releases the next probe.
    sendNextProbe();
    cancelSackCheckTimer();
    return true;
}

void PingProbeTask::handlePacketDuplicated(const PacketPtr&, const time_duration&) { ++duplicates; }

bool PingProbeTask::packetMatchesResponse(const PacketPtr& sent, const PacketPtr& received) {
    switch (mode) {
    case prober::ICMP: {
        const pkt::IcmpLayer* probe = sent->getIcmpLayer();
        const pkt::IcmpLayer* reply = received->getIcmpLayer();
        return probe != nullptr && reply != nullptr && probe->getIdentifier() == reply->getIdentifier() &&
               probe->getSequenceNumber() == reply->getSequenceNumber();
    }
    case prober::TCP_SYN: {
        if (!net::isReverseOf(*sent, *received)) {
            return false;
        }
        const auto* probe = sent->getLayer<pkt::TcpLayer>();
        const auto* reply = received->getLayer<pkt::TcpLayer>();
        return reply->getAcknowledgementNumber() == probe->getSequenceNumber() + 1 &&
               (reply->getFlags() == (pkt::TcpLayer::SYN | pkt::TcpLayer::ACK) || reply->hasFlags(pkt::TcpLayer::RST));
    }
    case prober::TCP_SACK:
        return net::isReverseOf(*sent, *received) && sackReplyMatches(received);
    case prober::TCP_ONEWAY:
        return onewayReplyMatches(sent, received);
    case prober::RTP:
    case prober::SIP: {
        const pkt::RawLayer* probe = rawPayloadOf(sent);
        const pkt::RawLayer* reply = rawPayloadOf(received);
        return probe != nullptr && reply != nullptr && connection_->isLayer5Reply(*probe, *reply);
    }
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }
}

bool PingProbeTask::sackReplyMatches(const PacketPtr& received) {
    const auto* reply = received->getLayer<pkt::TcpLayer>();
    if (reply->hasFlags(pkt::TcpLayer::RST)) {
        if (requestedMode != prober::TCP_DATA) {
            *pingResults = *freshResults(false);
            pingResults->setError("Failed to calculate end to end metrics");
            resetMatchingState();
            finish();
        } else {
            LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Got RST from server without SACK.");
            fallBackToSynMode(true);
        }
        return false;
    }
    // The byte after the handshake was never sent, so the peer acknowledges
    // up to it and reports our probes in SACK blocks.
    if (reply->getAcknowledgementNumber() != connection_->getTcpIsn() + 1 || reply->hasFlags(pkt::TcpLayer::SYN) ||
        reply->hasFlags(pkt::TcpLayer::FIN)) {
        return false;
    }
    const pkt::RawLayer* data = rawPayloadOf(received);
    if (data == nullptr || data->getSize() == 0) {
        connection_->acknowledgeData(reply->getSequenceNumber(), 0);
        return true;
    }
    // The peer talks first (a banner): later probes acknowledge its data.
    const auto& bytes = data->getPayload();
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Received banner: " << std::string(bytes.begin(), bytes.end()));
    connection_->acknowledgeData(reply->getSequenceNumber(), static_cast<uint32_t>(bytes.size()));
    return false;
}

bool PingProbeTask::onewayReplyMatches(const PacketPtr& sent, const PacketPtr& received) const {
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
    const uint32_t expected =
        probeTcp->getAcknowledgementNumber() + 1 + uint32_t(count) * static_cast<uint32_t>(headerSize + 1);
    return replyTcp->getSequenceNumber() == expected && replyTcp->hasFlags(pkt::TcpLayer::ACK) &&
           probeData->getSize() == headerSize;
}

void PingProbeTask::estimateClockOffset(time_duration t0, time_duration ts1, time_duration ts2, time_duration& rtt) {
    if (ts1.is_special() || ts2.is_special()) {
        pingResults->clockOffset = boost::posix_time::not_a_date_time;
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Clock offset: clocks are too much out of sync");
        return;
    }
    // The peer held the probe from ts1 to ts2.
    rtt -= ts2 - ts1;
    if (pingResults->rttMin == -1 || pingResults->rttMin > static_cast<float>(rtt.total_milliseconds()) ||
        pingResults->clockOffset.is_special()) {
        // From the fastest exchange so far: ((ts1 - t0) + (ts2 - t3)) / 2.
        pingResults->clockOffset = (ts1 - t0) - microseconds(rtt.total_microseconds() / 2);
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Clock offset: " << wholeMilliseconds(pingResults->clockOffset)
                                                     << " from ts0=" << wholeMilliseconds(t0) << "ms"
                                                     << " ts1=" << wholeMilliseconds(ts1) << "ms"
                                                     << " ts2=" << wholeMilliseconds(ts2) << "ms"
                                                     << " rtt=" << wholeMilliseconds(rtt) << "ms");
    }
}

void PingProbeTask::addMatchingResult(const PacketPtr& sent, const PacketPtr& received, time_duration captureTime,
                                      std::size_t capturedBytes) {
    if (lateRepliesOnly) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Received an additional response to a probe (delayed ack?).");
        return;
    }
    const auto found = pendingProbes.find(sent);
    if (found == pendingProbes.end()) {
        throw std::runtime_error("Sent packet doesn't match!");
    }
    const uint16_t seq = found->second.seq;
    const time_duration t0 = found->second.time;
    time_duration rtt = captureTime - t0;
    if (!hasElapsed(rtt)) {
        if (const auto executor = getExecutor()) {
            executor->logSanityCheck(shared_from_this(),
                                     "Found invalid RTT: " + std::to_string(rtt.total_milliseconds()) + "ms");
        }
        rtt = time_duration(0, 0, 0);
    }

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
        time_duration ts1 = boost::posix_time::not_a_date_time;
        time_duration ts2 = boost::posix_time::not_a_date_time;
        try {
            const net::RtpHeader reply(*data);
            ts1 = reply.getTs2Time();
            ts2 = reply.getTimestampTime();
            // Every reply says whether its IP identification arrived as the peer wrote it.
            const uint16_t ipId = static_cast<uint16_t>(net::getIpId(received->getIpLayer()) & 0xffff);
            pingResults->proxy = ipId != reply.getIpId();
        } catch (const std::exception& e) {
            LOG4CXX_TRACE(logger_.logger, logger_.prefix << "RTP reply not readable: " << e.what());
        }
        estimateClockOffset(t0, ts1, ts2, rtt);
        break;
    }
    case prober::TCP_ONEWAY: {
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

    Results::Reply reply;
    reply.kind = kind;
    reply.seq = seq;
    reply.ttl = net::getIpTtl(received->getIpLayer());
    reply.rtt = static_cast<float>(rtt.total_milliseconds());
    reply.bytes = capturedBytes != 0 ? capturedBytes : received->getSize();
    pingResults->replies.push_back(reply);
    updateRttStatistics(reply);
    pendingProbes.erase(found);
}

void PingProbeTask::updateRttStatistics(const Results::Reply& reply) {
    Results& r = *pingResults;
    const float x = reply.rtt;
    const auto n = static_cast<float>(r.replies.size());
    if (r.rttMin == -1 || x < r.rttMin) {
        r.rttMin = x;
    }
    if (x > r.rttMax) {
        r.rttMax = x;
    }
    const float mean = r.rttAvg + (x - r.rttAvg) / n;
    r.rttStddev += (x - r.rttAvg) * (x - mean);
    r.rttAvg = mean;
}

// ---------------------------------------------------------------------------
// The end

void PingProbeTask::resetMatchingState() {
    sequenceSpace.reset();
    duplicates = 0;
    pendingProbes.clear();
    unmatchedReplies.clear();
}

void PingProbeTask::setResults() {
    Results& r = *pingResults;
    int64_t ackEstimate = 0;
    if (mode == prober::TCP_SACK && sequenceSpace) {
        for (const auto& match : sequenceSpace->getLateMatches()) {
            const auto found = unmatchedReplies.find(match.second);
            if (found == unmatchedReplies.end()) {
                throw std::runtime_error("Received packet doesn't match!");
            }
            addMatchingResult(match.first, match.second, found->second.time);
            unmatchedReplies.erase(found);
        }
        // The probes the acknowledged space covers: one byte apart, packetSize bytes long.
        int64_t acked = 0;
        for (const auto& range : sequenceSpace->getAckedSpace()) {
            acked += static_cast<int64_t>(range.second == 0 ? (uint64_t(1) << 32) - range.first
                                                            : uint64_t(range.second) - range.first);
        }
        ackEstimate = acked - packetSize + 1;
    }
    // Duplicates stay out of `received`: counted in, they would hide loss.
    r.received = static_cast<int>(std::max<int64_t>(ackEstimate, r.received));
    const int n = r.received - static_cast<int>(unmatchedReplies.size());
    if (n > 0) {
        r.rttStddev = std::sqrt(r.rttStddev / static_cast<float>(n));
        float deviations = 0;
        for (const auto& reply : r.replies) {
            deviations += std::fabs(r.rttAvg - reply.rtt);
        }
        r.rttMdev = (r.rttMdev + deviations) / static_cast<float>(n);
    }
    uint32_t captured = 0;
    uint32_t dropped = 0;
    const auto executor = getExecutor();
    if (executor && executor->getPcapStats(shared_from_this(), captured, dropped)) {
        const uint64_t total = uint64_t(captured) + dropped;
        r.dropRatio = total == 0 ? 0 : static_cast<float>(dropped) / static_cast<float>(total);
    }
    if (r.rttMin == -1) {
        r.rttMin = 0;
    }
    std::stable_sort(r.replies.begin(), r.replies.end());
    if (connection_->getLayer5Protocol() == net::Layer5Protocol::SIP) {
        if (!r.replies.empty()) {
            r.replyKind = r.replies.back().kind;
        }
    } else {
        std::array<int, 5> kinds{};
        for (const auto& reply : r.replies) {
            if (reply.kind >= 0 && reply.kind < 5) {
                ++kinds[static_cast<std::size_t>(reply.kind)];
            }
        }
        r.replyKind = static_cast<int>(std::max_element(kinds.begin(), kinds.end()) - kinds.begin());
    }
}

void PingProbeTask::finish() {
    if (isFinished()) {
        return;
    }
    cancelProbeTimer();
    cancelSackCheckTimer();
    setResults();
    restoreTcpHeader();
    // The SIP probes' ports go, but for the connection's own (the last
    // probe's), which its header keeps.
    sipSockets.clear();
    if (const auto executor = getExecutor()) {
        executor->taskIsDone(shared_from_this());
    }
}

void PingProbeTask::abort(const std::string& reason) {
    if (isFinished()) {
        return;
    }
    pingResults->setError(reason);
    finish();
}

std::string PingProbeTask::getCaptureFilter() {
    const bool v6 = connection_->layer3_.destinationAddress.is_v6();
    net::Connection::CaptureFilterFormats formats;
    switch (mode) {
    case prober::TCP_SACK:
    case prober::TCP_ONEWAY:
        formats.tcp = v6 ? SACK_V6 : SACK_V4;
        break;
    case prober::TCP_SYN:
        formats.tcp = v6 ? SYN_V6 : SYN_V4;
        break;
    case prober::ICMP:
        formats.icmp = v6 ? ICMP_V6 : ICMP_V4;
        break;
    case prober::RTP:
    case prober::SIP: {
        // The ports of all SIP probes: the filter stays the same from the
        // first probe to the last, and one capture serves them all.
        const net::Connection& connection = *connection_;
        if (connection.udp() == nullptr) {
            return std::string();
        }
        const std::vector<uint16_t> ports =
            mode == prober::SIP && !sipPorts.empty() ? sipPorts : std::vector<uint16_t>{connection.getSourcePort()};
        return udpFilter(v6, filterAddress(connection.layer3_.sourceAddress), ports,
                         filterAddress(connection.layer3_.destinationAddress), connection.getDestinationPort());
    }
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }
    return connection_->formatCaptureFilter(formats);
}

} // namespace vx::ravlet
