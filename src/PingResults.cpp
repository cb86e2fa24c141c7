/*
 * Computes loss, checks and merges the figures of ping runs, and renders them as text. The
 * counters and round-trip figures are filled in from outside or by a constructor; the functions
 * here mostly read them, and only merge changes them. Loss is derived from the two counters on
 * demand, so it stays right after a merge. The full report builds on formatReply for its reply
 * lines, while the summary fits on one line.
 */
#include "PingResults.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vx::ravlet {

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::time_duration;
using prober::ProbeMode;
using prober::ProbeTaskResult;

// Drops the fraction toward zero. Callers test for a special value first, since not-a-date-time
// has no meaningful count.
int64_t wholeMilliseconds(const time_duration& d) { return d.total_microseconds() / 1000; }

} // namespace

bool PingResults::Reply::operator==(const Reply& other) const {
    // The round trips are compared exactly, without a tolerance.
    return kind == other.kind && seq == other.seq && ttl == other.ttl && rtt == other.rtt && bytes == other.bytes;
}

PingResults::PingResults(const asio::Endpoint& source, const asio::Endpoint& target, ProbeMode mode, bool permanent)
    : ProbeTaskResult(source, target, 0, 0, 0, 0, 0, ""), synMode(mode == prober::TCP_SYN), synModePermanent(permanent),
      mode(mode) {}

PingResults::PingResults() : ProbeTaskResult(asio::Endpoint(), asio::Endpoint(), 0, 0, 0, 0, 0, "") {}

// Builds a finished result from figures already known: it is marked as a success, and of the two
// endpoints only the target gets an address.
PingResults::PingResults(int sent, int received, const std::string& target, float min, float avg, float max, float mdev,
                         float stddev)
    : ProbeTaskResult(asio::Endpoint(), asio::Endpoint(), 0, 0, 0, 0, 0, ""), sent(sent), received(received),
      rttMin(min), rttAvg(avg), rttMax(max), rttMdev(mdev), rttStddev(stddev) {
    target_.setAddress(target);
    status_ = SUCCESS;
}

float PingResults::loss() const {
    // A percentage, unlike dropRatio, which validate keeps between 0 and 1. With 10 sent and 8
    // received it is 20; with nothing sent it is 0 instead of a division by zero.
    return sent >= 1 ? static_cast<float>(sent - received) * 100 / static_cast<float>(sent) : 0;
}

void PingResults::validate() {
    // PingReplies uses an rttMin of -1 for "no round trip yet", and that is refused here as well,
    // so it must have been replaced before this call.
    if (received > sent || rttMin < 0 || rttMax < 0 || rttAvg < 0 || dropRatio < 0 || dropRatio > 1) {
        throw std::runtime_error("wrong results: " + report());
    }
}

// Averages are weighted by probes sent: 10 probes at 20 ms and 30 at 40 ms give (200 + 1200) / 40
// = 35 ms. A result of another type leaves this one unchanged.
ProbeTaskResult& PingResults::merge(const ProbeTaskResult& other) {
    const auto* that = dynamic_cast<const PingResults*>(&other);
    if (that == nullptr) {
        return *this;
    }
    // Two results without probes weigh the same, instead of dividing by zero.
    const bool none = sent + that->sent == 0;
    // The weights are copied before the counters are added up below; taken later, this side would
    // weigh in with the total.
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
        // Averaged in microseconds and rounded to the nearest: 1000 and 2001 with equal weights
        // give 1501.
        clockOffset = microseconds(
            static_cast<int64_t>(std::llround(mean(static_cast<double>(clockOffset.total_microseconds()),
                                                   static_cast<double>(that->clockOffset.total_microseconds())))));
    }
    sent += that->sent;
    received += that->received;
    // A merged result keeps totals only, so a report with replies then prints just the statistics.
    replies.clear();
    return *this;
}

std::string PingResults::summary() {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(2);
    text << "pkts sent/recv = " << sent << "/" << received << "; loss/drop = " << loss() << "/" << dropRatio;
    if (synMode) {
        text << "; syn mode";
    }
    // Without a reply the round-trip fields hold no measurement, so they are left out.
    if (received > 0) {
        text << "; rtt min/avg/max/mdev = " << rttMin << "/" << rttAvg << "/" << rttMax << "/" << rttMdev << " ms";
    }
    if (!clockOffset.is_special()) {
        text << "; clock offset = " << wholeMilliseconds(clockOffset);
    }
    return text.str();
}

// A reset to a SYN probe might read "40 bytes from host: tcp_syn=3 ttl=57 time=12 ms (RST)".
std::string PingResults::formatReply(const Reply& reply, ProbeMode mode, const std::string& target) {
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
    // Only a plain answer or a reset shows TTL and time; ICMP errors and SIP replies show their
    // kind alone.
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
        // Reached by SIP status codes, which are printed as they are: 200 gives " (200)".
        text << " (" << reply.kind << ")";
        break;
    }
    return text.str();
}

// Laid out like the output of the ping command, with the optional reply lines before the
// statistics.
std::string PingResults::formatReport(bool withReplies) const {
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
    // One decimal for the loss, two for the times below: 3 sent and 2 received print as 33.3%. The
    // reply lines are not affected, since formatReply has a stream of its own.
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

} // namespace vx::ravlet
