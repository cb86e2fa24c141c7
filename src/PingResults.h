#pragma once
// The result of a ping task (PingProbeTask) and the record of a probe in
// flight, which the task and its replies (PingReplies) share.

#include "asio/Endpoint.h"
#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vx::ravlet {

/// Loss, round-trip statistics (ms), clock offset and the replies of one ping.
class PingResults : public prober::ProbeTaskResult {
public:
    /// One recorded reply.
    struct Reply {
        /// 0 an answer, 1 a TCP reset, 2 ICMP destination unreachable,
        /// 3 ICMP time exceeded, else a SIP status code.
        int kind = 0;
        /// 1-based ordinal of the probe it answers.
        uint16_t seq = 0;
        uint8_t ttl = 0;
        /// Whole milliseconds.
        float rtt = 0;
        /// Size of the captured reply.
        uint64_t bytes = 0;

        bool operator<(const Reply& other) const { return seq < other.seq; }
        bool operator==(const Reply& other) const;
    };

    PingResults(const asio::Endpoint& source, const asio::Endpoint& target, prober::ProbeMode mode, bool permanent);
    PingResults();
    /// A successful result of these counts and statistics towards `target`.
    PingResults(int sent, int received, const std::string& target, float min, float avg, float max, float mdev,
                float stddev);

    /// Throws std::runtime_error "wrong results: " + report() for more
    /// replies than probes, a negative RTT or a drop ratio outside 0..1.
    void validate() override;
    /// Weighted by the probes each side sent; the clock offset stays set
    /// only when both sides measured one.
    ProbeTaskResult& merge(const ProbeTaskResult& other) override;
    /// "pkts sent/recv = ...; loss/drop = ..." on one line.
    std::string summary() override;
    /// The replies, then the statistics, ping style.
    std::string report() override { return formatReport(true); }
    std::string formatReport(bool withReplies) const;
    static std::string formatReply(const Reply& reply, prober::ProbeMode mode, const std::string& target);
    /// Percent of the probes without reply; 0 without probes.
    float loss() const;

    int sent = 0;
    int received = 0;
    /// -1 until a reply is recorded (0 after the final statistics without one).
    float rttMin = -1;
    float rttAvg = 0;
    float rttMax = 0;
    float rttMdev = 0;
    /// The running sum of squared deviations while probing, the standard
    /// deviation after the final statistics.
    float rttStddev = 0;
    float dropRatio = 0;
    int mss = -1;
    /// The target's clock minus ours; not-a-date-time when not measured.
    boost::posix_time::time_duration clockOffset = boost::posix_time::not_a_date_time;
    std::vector<Reply> replies;
    bool synMode = false;
    bool synModePermanent = false;
    prober::ProbeMode mode = prober::TCP_SACK;
    /// The prevailing reply kind.
    int replyKind = 0;
    /// RTP: a device on the way rewrote the IP identification.
    boost::optional<bool> proxy;
};

/// A probe sent and not yet answered, or a SACK reply not yet matched.
struct PingProbeRecord {
    /// The probe's 1-based ordinal; 0 for a reply.
    uint16_t seq = 0;
    /// Send time of a probe, capture time of a reply (wall clock).
    boost::posix_time::time_duration time;
};

} // namespace vx::ravlet
