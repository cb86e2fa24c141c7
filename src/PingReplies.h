#pragma once
// The replies of a ping task: whether a sent packet is one of the task's
// probes, whether a capture answers it (mode by mode), and what an answer
// tells: its round-trip time, its kind, the target's clock offset (RTP and
// one-way TCP) and the running RTT statistics of the task's result. Holds
// the probes in flight and, in SACK mode, the sequence space that tells which
// probe a reply acknowledges and the replies that matched none yet.
//
// Owned by the task; sees it through a PingTaskView. Runs on its strand only,
// as does everything of the ping task: its state takes no lock.

#include "PingResults.h"
#include "PingTaskView.h"
#include "prober/ProbeTask.h"
#include "utils/Logging.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace vx::ravlet {

namespace utils {
class TcpSequenceSpace;
} // namespace utils

class PingReplies {
public:
    using PacketPtr = prober::PacketPtr;
    using time_duration = boost::posix_time::time_duration;
    using ProbeRecord = PingProbeRecord;

    /// What a SACK-mode reply told (takeSackReply).
    enum class SackAnswer {
        /// No SACK option, no sequence space, or a SACK block outside what was sent.
        UNUSABLE,
        /// An acknowledgement number outside what was sent (logged).
        BAD_ACK,
        /// It newly acknowledges a probe, whose answer is recorded.
        RECORDED,
        /// It acknowledges no probe yet: held until a later acknowledgement tells which.
        HELD,
    };

    explicit PingReplies(PingTaskView view);
    ~PingReplies();
    PingReplies(const PingReplies&) = delete;
    PingReplies& operator=(const PingReplies&) = delete;

    bool isProbePacket(const PacketPtr& sent) const;
    /// Whether `received` answers the probe `sent`; a SACK reply may end the
    /// task or fall back to SYN mode on the way.
    bool packetMatchesResponse(const PacketPtr& sent, const PacketPtr& received);
    /// A probe left: in flight from now; in SACK mode its bytes join the sequence space.
    void addProbe(const PacketPtr& probe, const ProbeRecord& record);
    /// Records the answer to a probe in flight. `capturedBytes`: the size of
    /// the reply as captured, when `received` is the reply as read from it
    /// (0: its own size). Throws std::runtime_error for a probe not in flight.
    void addMatchingResult(const PacketPtr& sent, const PacketPtr& received, time_duration captureTime,
                           std::size_t capturedBytes = 0);
    /// How long after its probe the latest answer addMatchingResult took
    /// was captured, the time the peer held it included (its round trip
    /// leaves that out); not-a-date-time before any.
    time_duration latestWait() const { return latestWait_; }

    // --- SACK mode.
    /// The sequence space of the probes to come, from `base` (the first byte a probe may carry).
    void startSequenceSpace(uint32_t base);
    bool hasSequenceSpace() const { return sequenceSpace_ != nullptr; }
    /// Which probe `received` (a SACK reply that packetMatchesResponse took)
    /// newly acknowledges, with that probe's answer recorded.
    SackAnswer takeSackReply(const PacketPtr& received, time_duration captureTime);
    /// At the end: the held replies that a later acknowledgement paired
    /// with a probe are recorded as its answers. Throws std::runtime_error
    /// for a pair whose reply was not held.
    void recordLateMatches();
    /// Bytes of the acknowledged sequence space.
    int64_t acknowledgedBytes() const;
    /// Replies held without a probe.
    std::size_t heldReplies() const { return held_.size(); }
    /// The SACK close step: matched replies are no longer recorded (the task still counts them).
    void setLateRepliesOnly() { lateRepliesOnly_ = true; }

    /// A new series of probes (the SYN fallback): none is in flight, the
    /// sequence space goes, and answers are recorded again. Held replies stay.
    void restart();
    /// Nothing is matched any more: probes in flight, held replies and the sequence space go.
    void clear();

private:
    time_duration latestWait_ = boost::posix_time::not_a_date_time;
    struct PacketHash {
        std::size_t operator()(const PacketPtr& packet) const { return std::hash<const void*>()(packet.get()); }
    };
    using ProbeMap = std::unordered_map<PacketPtr, ProbeRecord, PacketHash>;

    const utils::logger_t& logger() const { return view_.logger(); }
    bool sackReplyMatches(const PacketPtr& received);
    bool onewayReplyMatches(const PacketPtr& sent, const PacketPtr& received) const;
    /// The clock offset from a reply with the peer's stamps ts1 (arrival)
    /// and ts2 (departure) to a probe sent at t0; `rtt` loses the peer's
    /// holding time.
    void estimateClockOffset(time_duration t0, time_duration ts1, time_duration ts2, time_duration& rtt);
    void updateRttStatistics(const PingResults::Reply& reply);

    const PingTaskView view_;
    // On the strand only.
    /// Probes sent and not yet answered, by packet identity.
    ProbeMap inFlight_;
    /// SACK replies that acknowledged no probe yet, with their capture times.
    ProbeMap held_;
    /// SACK mode: the probes' sequence bookkeeping.
    std::unique_ptr<utils::TcpSequenceSpace> sequenceSpace_;
    /// Set by the SACK close step.
    bool lateRepliesOnly_ = false;
};

} // namespace vx::ravlet
