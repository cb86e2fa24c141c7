#pragma once
// The hop-by-hop path trace on one probe connection: one probe in flight at a
// time, the first with TTL 1 and each later one a hop further; the hop where
// the TTL runs out answers with an ICMP time-exceeded error that quotes the
// probe, a silent hop gives a star. The trace ends at the destination's
// answer, a terminal unreachable error, enough trailing stars, a responder
// that keeps answering beyond the estimated distance, or the hard deadline.
// What it captures and which capture answers a probe are the path tasks'
// rules (PathReplyRules.h), which the path-MTU task follows too.

#include "PathReplyRules.h"
#include "net/packet/Packet.h"
#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class PathTraceProbeTask : public prober::ProbeTask {
public:
    using PacketPtr = net::PacketPtr;
    using time_duration = boost::posix_time::time_duration;

    /// One MPLS label stack entry of an ICMP extension (RFC 4950).
    struct MplsLabel {
        MplsLabel(uint32_t label, uint8_t exp, uint8_t bottomOfStack, uint8_t ttl)
            : label(label), exp(exp), bottomOfStack(bottomOfStack), ttl(ttl) {}
        bool operator==(const MplsLabel& other) const;
        bool operator!=(const MplsLabel& other) const { return !(*this == other); }

        uint32_t label;
        uint8_t exp;
        uint8_t bottomOfStack;
        uint8_t ttl;
    };

    /// What an ICMP answer was.
    struct IcmpResponse {
        bool operator==(const IcmpResponse& other) const;
        bool operator!=(const IcmpResponse& other) const { return !(*this == other); }
        /// "(type T, code C)" for echo replies, time-exceeded messages and
        /// redirects; the type's name in front of that for any other type.
        std::string text() const;

        bool ipv4 = false; ///< false: ICMPv6
        uint8_t type = 0;
        uint8_t code = 0;
        std::vector<MplsLabel> mplsLabels; ///< outermost first
    };

    /// One hop of the trace.
    struct TraceEntry {
        TraceEntry(uint8_t hop, const std::string& address, int latency, uint8_t quotedTtl, uint8_t replyTtl,
                   int quotedDscp, int responseType = 0);
        /// The star: nothing answered the probe of this hop.
        explicit TraceEntry(uint8_t hop);
        bool operator==(const TraceEntry& other) const;
        bool operator!=(const TraceEntry& other) const { return !(*this == other); }
        bool isStar() const { return address == STAR; }

        uint8_t hop;         ///< the probe's TTL
        std::string address; ///< the responder; "*" when nothing answered
        int latency;         ///< milliseconds
        uint8_t quotedTtl;   ///< the probe's TTL as the answer quotes it
        uint8_t replyTtl;    ///< TTL (hop limit) of the answer
        int quotedDscp;      ///< the probe's DSCP as the answer quotes it; 255: none quoted
        int responseType;    ///< 0 an ICMP message, 1 a TCP SYN-ACK, 2 a TCP RST
        IcmpResponse icmp;
    };

    class Results : public prober::ProbeTaskResult {
    public:
        Results(const asio::Endpoint& source, const asio::Endpoint& target);

        /// Throws std::runtime_error "negative latency ..." for an implausible trace.
        void validate() override;
        /// The responders joined by "; ", then " (latency=<ms>[; mss=<mss>])".
        std::string summary() override;
        /// One hop line per entry, the latency part behind the last one, and a line end.
        std::string report() override;

        std::vector<TraceEntry> entries;
        int mss = -1;     ///< the smallest MSS option of the TCP answers; -1: none
        int latency = -1; ///< milliseconds; -1: not set
    };

    static constexpr const char* STAR = "*";

    /// PathReplyRules::buildCaptureFilter. Our own tasks call PathReplyRules.
    static std::string buildCaptureFilter(const net::Connection& connection) {
        return PathReplyRules::buildCaptureFilter(connection);
    }
    /// PathReplyRules::isResponse. Our own tasks call PathReplyRules.
    static bool isResponse(net::Connection& connection, const PacketPtr& sent, const PacketPtr& received,
                           bool& fromDestination) {
        return PathReplyRules::isResponse(connection, sent, received, fromDestination);
    }

    /// Hops from a host whose answer arrived with this TTL: the nearest usual
    /// initial TTL (32, 64, 128, 255) not below it, minus it, plus one.
    static int hopsFromTtl(uint8_t replyTtl);

    /// `maxTimeoutMs` bounds every probe's time-out; `maxStars` trailing stars
    /// end the trace; a responder other than the destination may answer
    /// `maxRepeats` times at or beyond the estimated distance;
    /// `estimateDistance` estimates it from the connection's reply TTL;
    /// `newSourcePortPerProbe` gives every TCP or UDP probe a port of its own.
    PathTraceProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection, int maxTimeoutMs,
                       int maxStars, int maxRepeats, bool estimateDistance, bool newSourcePortPerProbe);

    void start() override;
    void handlePacketSent(const PacketPtr& probe, time_duration sendTime,
                          const boost::system::error_code& error) override;
    bool handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                             const time_duration& captureTime) override;
    /// Probes carry no reply time-out of the engine: nothing expires.
    void handlePacketExpired(const PacketPtr&, time_duration) override {}
    /// A capture seen before counts as an answer to the latest probe.
    void handlePacketDuplicated(const PacketPtr& received, const time_duration& captureTime) override;
    void handleTimeout(int timerId) override;
    std::string getCaptureFilter() override;
    std::string getType() const override { return "tr"; }
    void abort(const std::string& reason) override;

    const Results& getTraceResults() const { return *results; }

private:
    /// The trace goes no further than this TTL: the next would wrap to 0.
    static constexpr uint8_t MAX_HOP = 255;

    /// Creates and sends the probe of the next hop, or ends the trace at
    /// MAX_HOP. A failure ends the task with its text, except a capture
    /// failure during the start, which the engine turns into abort().
    void probeNextHop(bool starting);
    PacketPtr createProbePacket();
    std::size_t advanceLayer4Header();
    void advanceLayer5Header();
    void sendProbe(const PacketPtr& probe);
    void addToTraceResults(uint8_t hop, const PacketPtr& reply, int latency);
    void addToResults(TraceEntry& entry);
    void replaceResult(TraceEntry& entry, uint8_t quotedTtl);
    void validateLatency(TraceEntry& entry);
    bool isTraceDone(const PacketPtr& reply);
    bool countResponder(const std::string& address);
    bool hasTrailingStars(int count) const;
    void stripTrailingStars();
    int estimateLatency(const time_duration& sent, const time_duration& received, const PacketPtr& reply);
    void printError(const boost::system::error_code& error);
    /// For UDP probes without a payload of their own, which are alike past
    /// the IP header: the quote carries this probe's IP identification.
    bool quotesOwnIpId(const PacketPtr& sent, const PacketPtr& received) const;
    /// Ends the task (finishTask), with wrapUp as its last step.
    void finish();
    /// The probe timer let go, the connection's TTL and time stamp as they
    /// were, the redirects' ICMP fields onto their hops, the hops into the result.
    void wrapUp();

    std::vector<TraceEntry> traceResults;
    Results* results;
    int timeoutMs;
    int maxTimeoutMs;
    int distance = 0;
    int maxStars;
    int maxRepeats;
    bool estimateDistance;
    bool newSourcePortPerProbe;
    time_duration startTime = boost::posix_time::not_a_date_time;
    bool deadlineReached = false;
    asio::IDeadlineTimerPtr probeTimer;
    uint8_t savedTtl;
    std::vector<time_duration> sendTimes;
    std::map<std::string, int> responderCounts;
    std::unordered_set<uint16_t> udpChecksums;
    PacketPtr latestSent;
    PacketPtr duplicateCandidate;
    time_duration duplicateCandidateTime{0, 0, 0};
    /// Responder address, ICMP type and code of every redirect.
    std::vector<std::tuple<std::string, uint8_t, uint8_t>> redirects;
    /// Send errors reported once each.
    std::set<int> reportedErrors;
};

/// The hop line: "<hop> <address>", and for an answered hop its latency,
/// quoted TTL and DSCP, response type, ICMP type, reply TTL and labels.
std::ostream& operator<<(std::ostream& os, const PathTraceProbeTask::TraceEntry& entry);

} // namespace vx::ravlet
