#pragma once
// The one-way segments the capture brings to the one-way server: clock-offset
// requests, each answered at once by a crafted reply, whose exchanges tell
// when a client's ping result (or its no-ping result) is due; and pings,
// counted per stream into ping results. Both are bounded per client and by
// age, whatever the clients write into their headers.
//
// Owned by the task; runs on its strand and works on the task's results and
// engine through the reference it holds.

#include "OnewayTcpServerProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>

namespace vx::ravlet {

class OnewayTcpServerSegments {
public:
    using time_duration = boost::posix_time::time_duration;
    using PacketPtr = prober::PacketPtr;
    using StreamKey = OnewayTcpServerProbeTask::StreamKey;
    using ClientKey = OnewayTcpServerProbeTask::ClientKey;
    using ClockOffsetExchange = OnewayTcpServerProbeTask::ClockOffsetExchange;
    using TaskInstanceInformation = OnewayTcpServerProbeTask::TaskInstanceInformation;

    explicit OnewayTcpServerSegments(OnewayTcpServerProbeTask& task);
    OnewayTcpServerSegments(const OnewayTcpServerSegments&) = delete;
    OnewayTcpServerSegments& operator=(const OnewayTcpServerSegments&) = delete;

    /// Dispatch of a captured one-way segment; always false (the capture goes on).
    bool handlePacketCaptured(const PacketPtr& packet, time_duration captureTime);
    /// The end of a ping stream's quiet time, or of a clock-offset exchange's wait.
    void handlePingStreamTimeout(const StreamKey& key);

    const std::map<StreamKey, ClockOffsetExchange>& clockOffsetExchanges() const { return clockOffsetExchanges_; }
    uint64_t exchangePruneSteps() const { return exchangePruneSteps_; }
    size_t pingStreamCount() const { return tracker_.streamCount(); }

private:
    const utils::logger_t& logger() const { return task_.logger_; }

    // Clock-offset exchanges.
    void handleClockOffsetMessage(const net::packet::IpLayer& ip, const net::packet::TcpLayer& tcp,
                                  const time_duration& arrival, const net::OnewayTcpHeader& request);
    void openClockOffsetExchange(const StreamKey& key, const time_duration& arrival, const time_duration& now);
    /// Drops the exchanges whose first request is older than CLOCK_OFFSET_EXCHANGE_AGE, never `justOpened`.
    void pruneClockOffsetExchanges(const StreamKey& justOpened, const time_duration& now);
    /// Forgets the exchange and cancels its timer.
    void dropClockOffsetExchange(const StreamKey& key);

    // Ping streams.
    /// A new ping stream of the key: the capture's drop count now, and the client's bound.
    void startPingStream(const StreamKey& key, TaskInstanceInformation& stream);
    /// Forgets the stream (its timer cancelled).
    void endPingStream(const StreamKey& key);
    void reportCaptureDrops(const TaskInstanceInformation& stream, const OnewayPingPacketTracker::StreamStats& stats,
                            OnewayMergedServerResults& result);
    void handlePingMessage(const PacketPtr& packet, const time_duration& arrival, const net::OnewayTcpHeader& header);
    void rearmPingStreamTimer(const StreamKey& key, TaskInstanceInformation& stream);
    std::shared_ptr<OnewayMergedServerResults> buildPingResults(const StreamKey& key,
                                                                const TaskInstanceInformation& stream);
    void buildNoPingResults(const StreamKey& key, uint64_t firstRequestMs);

    OnewayTcpServerProbeTask& task_;
    OnewayPingPacketTracker tracker_;
    std::map<StreamKey, ClockOffsetExchange> clockOffsetExchanges_;
    /// The exchanges in the order they were opened, oldest first.
    std::list<StreamKey> exchangesByAge_;
    struct ClientExchanges {
        std::deque<StreamKey> keys; ///< oldest first
        /// When the client's latest no-ping result was made.
        time_duration lastNoPingResult = boost::posix_time::not_a_date_time;
    };
    std::map<ClientKey, ClientExchanges> exchangesByClient_;
    uint64_t exchangePruneSteps_ = 0;
    /// Each client's ping streams, oldest first.
    std::map<ClientKey, std::deque<StreamKey>> pingStreamsByClient_;
};

} // namespace vx::ravlet
