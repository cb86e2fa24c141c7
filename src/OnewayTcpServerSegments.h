#pragma once
// The one-way segments the capture brings to the one-way server: clock-offset
// requests, each answered at once by a crafted reply, whose exchanges tell
// when a client's ping result (or its no-ping result) is due; and pings,
// counted per stream into ping results. Both are bounded per client and by
// age, whatever the clients write into their headers.
//
// Owned by the task, which hands it every captured segment; sees the task
// through an OnewayTcpServerTaskView. Runs on the task's strand only.

#include "OnewayTcpServerTaskView.h"
#include "net/OnewayTcpHeader.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>

namespace vx::ravlet {

namespace net::packet {
class IpLayer;
class TcpLayer;
} // namespace net::packet

class OnewayTcpServerSegments {
public:
    using time_duration = boost::posix_time::time_duration;
    using PacketPtr = prober::PacketPtr;
    using StreamKey = OnewayTcpServerTaskView::StreamKey;
    using ClientKey = OnewayTcpServerTaskView::ClientKey;
    using TaskInstanceInformation = OnewayPingPacketTracker::TaskInstanceInformation;

    /// Pings a client sends per stream.
    static constexpr uint32_t EXPECTED_PINGS = 50;
    /// A ping stream ends this long after its latest ping.
    static const time_duration PING_STREAM_INACTIVITY;
    /// After a key's first clock-offset request its ping result (or a no-ping result) is due.
    static const time_duration CLOCK_OFFSET_EXCHANGE_WAIT;
    /// Clock-offset exchanges whose first request is older than this are dropped.
    static const time_duration CLOCK_OFFSET_EXCHANGE_AGE;
    /// Clock-offset exchanges one client keeps at most, the newest.
    static constexpr size_t CLOCK_OFFSET_EXCHANGES_PER_CLIENT = 16;
    /// Ping streams one client keeps at most, the newest.
    static constexpr size_t PING_STREAMS_PER_CLIENT = 4;
    /// The message of a ping result whose stream was ended for a newer one
    /// of the same client: its figures stop there.
    static constexpr const char* ENDED_FOR_NEWER_PING_STREAM =
        "Ended early by a newer ping stream of the same client: its figures cover only the pings until then";
    /// The message of a ping result whose stream was ended, before it held
    /// every expected ping, because the host removed its client (whose later
    /// pings the server ignores): its figures stop there.
    static constexpr const char* PING_STREAM_ENDED_BY_REMOVAL =
        "Ended early by the host's removal of the client: its figures cover only the pings until then";

    /// One clock-offset exchange: a measurement whose client asked for the clock offset.
    struct ClockOffsetExchange {
        uint64_t firstRequestMs = 0;        ///< capture time of the key's first request, ms since the epoch
        bool pingSeen = false;              ///< a ping arrived, or the no-ping result was made
        asio::IDeadlineTimerPtr timer;      ///< its 20 s timer, cancelled when it is dropped early
        std::list<StreamKey>::iterator age; ///< its place in the order exchanges were opened
    };

    explicit OnewayTcpServerSegments(OnewayTcpServerTaskView view);
    OnewayTcpServerSegments(const OnewayTcpServerSegments&) = delete;
    OnewayTcpServerSegments& operator=(const OnewayTcpServerSegments&) = delete;

    /// Dispatch of a captured one-way segment; always false (the capture goes on).
    bool handlePacketCaptured(const PacketPtr& packet, time_duration captureTime);
    /// Ends the ping streams of a client whose pings are no longer accepted;
    /// each reports its pings so far, one that did not hold every expected
    /// ping as cut short (PING_STREAM_ENDED_BY_REMOVAL).
    void endClientPingStreams(TaskId taskId, AgentId agentId);
    /// The task's end: cancels the exchanges' and the ping streams' timers
    /// (their results are not made any more).
    void endTimers();

    const std::map<StreamKey, ClockOffsetExchange>& clockOffsetExchanges() const { return clockOffsetExchanges_; }
    /// Exchanges looked at by the pruning so far.
    uint64_t exchangePruneSteps() const { return exchangePruneSteps_; }
    size_t pingStreamCount() const { return tracker_.streamCount(); }

    // --- Pure pieces.
    static StreamKey makeStreamKey(const net::OnewayTcpHeader& header);
    /// The reply to a captured clock-offset request: addresses and ports
    /// exchanged, TTL 64, sequence and acknowledgement numbers moved past the
    /// request's count, and a header of the request's version carrying the
    /// request's arrival time (`arrival`) and a send time (`now`); crafted.
    static PacketPtr buildClockOffsetReply(const net::packet::IpLayer& ip, const net::packet::TcpLayer& tcp,
                                           const net::OnewayTcpHeader& request, const time_duration& arrival,
                                           const time_duration& now);
    /// Writes `now` over the reply's second time stamp and crafts it again.
    static void stampSendTime(prober::PacketEntry& entry, const time_duration& now);

private:
    const utils::logger_t& logger() const { return view_.logger(); }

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
    /// The end of a ping stream's quiet time, or of a clock-offset exchange's wait.
    void handlePingStreamTimeout(const StreamKey& key);
    std::shared_ptr<OnewayMergedServerResults> buildPingResults(const StreamKey& key,
                                                                const TaskInstanceInformation& stream);
    void buildNoPingResults(const StreamKey& key, uint64_t firstRequestMs);

    const OnewayTcpServerTaskView view_;
    // On the strand only.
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
