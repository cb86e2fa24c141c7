#pragma once
// The replies of a ping task: whether a sent packet is one of the task's
// probes, whether a capture answers it (mode by mode), and what an answer
// tells: its round-trip time, its kind, the target's clock offset (RTP and
// one-way TCP) and the running RTT statistics of the task's result.
//
// Owned by the task; runs on its strand and works on the task's probes in
// flight and result.

#include "PingProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>

namespace vx::ravlet {

class PingReplies {
public:
    using PacketPtr = prober::PacketPtr;
    using time_duration = boost::posix_time::time_duration;

    explicit PingReplies(PingProbeTask& task) : task_(task) {}
    PingReplies(const PingReplies&) = delete;
    PingReplies& operator=(const PingReplies&) = delete;

    bool isProbePacket(const PacketPtr& sent) const;
    /// Whether `received` answers the probe `sent`; a SACK reply may end the
    /// task or fall back to SYN mode on the way.
    bool packetMatchesResponse(const PacketPtr& sent, const PacketPtr& received);
    /// Records the answer to a probe in flight. `capturedBytes`: the size of
    /// the reply as captured, when `received` is the reply as read from it
    /// (0: its own size). Throws std::runtime_error for a probe not in flight.
    void addMatchingResult(const PacketPtr& sent, const PacketPtr& received, time_duration captureTime,
                           std::size_t capturedBytes = 0);

private:
    const utils::logger_t& logger() const { return task_.logger_; }
    bool sackReplyMatches(const PacketPtr& received);
    bool onewayReplyMatches(const PacketPtr& sent, const PacketPtr& received) const;
    /// The clock offset from a reply with the peer's stamps ts1 (arrival)
    /// and ts2 (departure) to a probe sent at t0; `rtt` loses the peer's
    /// holding time.
    void estimateClockOffset(time_duration t0, time_duration ts1, time_duration ts2, time_duration& rtt);
    void updateRttStatistics(const PingProbeTask::Results::Reply& reply);

    PingProbeTask& task_;
};

} // namespace vx::ravlet
