#pragma once
// Round-trip times to the target of one probe connection, with loss, the
// target's clock offset (RTP and one-way TCP), the peer's MSS (TCP) and
// whether a middle box rewrote the RTP probes (proxy). Six modes, chosen
// from the connection: ICMP echo, TCP SYN (each probe from a fresh port),
// TCP SACK (data segments on an established connection, matched by what the
// peer acknowledges), RTP echo, one-way TCP clock-offset requests and SIP
// OPTIONS. Probes leave in a burst and then one per reply or timer, or at a
// fixed rate through the engine's periodic sending. The hard deadline and
// the horizon for replies count from the first probe's departure. SIP probes
// each leave from a port of their own, all bound from the task's start.
//
// Everything runs on the task's strand; the task takes no locks. Two of its
// jobs are helpers that it owns, each holding the state of its job and seeing
// the task through a PingTaskView: the probes' source ports
// (PingSourcePorts) and the replies (PingReplies).

#include "PingResults.h"
#include "net/Layer.h"
#include "prober/ProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class PingReplies;
class PingSourcePorts;
struct PingTaskView;

class PingProbeTask : public prober::ProbeTask {
public:
    using PacketPtr = prober::PacketPtr;
    using ProbeMode = prober::ProbeMode;
    using time_duration = boost::posix_time::time_duration;

    /// Loss, round-trip statistics (ms), clock offset and the replies of one ping.
    using Results = PingResults;
    /// A probe sent and not yet answered, or a SACK reply not yet matched.
    using ProbeRecord = PingProbeRecord;

    /// Timer numbers.
    static constexpr int NEXT_PROBE_TIMER = 0;
    static constexpr int END_TIMER = -1;
    static constexpr int SACK_CLOSE_TIMER = -3;
    static constexpr int SACK_CHECK_TIMER = 53105;

    /// Throws std::runtime_error for a connection of no usable kind, and
    /// std::invalid_argument for a negative rate or a rate without probes.
    /// `probePacketRate` 0: paced by replies and timers.
    PingProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection, int count,
                  int intervalMs, int burst, int finalWaitMs, int closeWaitMs, int probePacketRate);
    ~PingProbeTask() override;

    void setRequiredReplies(int replies) { requiredReplies = replies; }
    /// Told of each counted reply, on the task's strand: how long after its
    /// probe it came (a peer that held it before it answered included), and
    /// how long after its capture the task took it (the lag of our own side:
    /// the kernel's backlog of frames and the wait for a thread).
    using ReplyObserver = std::function<void(const time_duration& rtt, const time_duration& lag)>;
    void setReplyObserver(ReplyObserver observer) { replyObserver = std::move(observer); }
    /// TCP_DATA: SACK on an established connection, else SYN; TCP_SYN or
    /// TCP_SACK: that one. Throws std::runtime_error for any other.
    void setRequestedMode(ProbeMode requested);
    /// Payload bytes of ICMP and SACK probes, within the interface MTU.
    void setPacketSize(int size);

    void start() override;
    void handlePacketSent(const PacketPtr& packet, time_duration sendTime,
                          const boost::system::error_code& error) override;
    bool handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                             const time_duration& captureTime) override;
    void handlePacketExpired(const PacketPtr&, time_duration) override {}
    void handlePacketDuplicated(const PacketPtr& packet, const time_duration& captureTime) override;
    void handleTimeout(int timerId) override;
    std::string getCaptureFilter() override;
    std::string getType() const override { return "ping"; }
    void abort(const std::string& reason) override;

    ProbeMode getMode() const { return mode; }
    const Results& getPingResults() const { return *pingResults; }
    std::shared_ptr<Results> getPingResultsPtr() const { return std::static_pointer_cast<Results>(results_); }

    PacketPtr createProbePacket();

private:
    /// What the helpers may ask of the task.
    PingTaskView makeView();
    ProbeMode selectMode() const;
    /// Ends the task with the text as its error, from a handler that must not throw.
    void refuse(const std::string& reason);
    void sendFirstBurst();
    void sendProbe(const PacketPtr& packet);
    /// How long after the first probe left replies are taken: the hard
    /// deadline, or 20 s without one.
    time_duration replyHorizon() const;
    /// The next probe of the series, when the pacing lets one go now.
    void sendNextProbe();
    void scheduleProbeTimer();
    void scheduleRateSending();
    void cancelProbeTimer();
    void cancelSackCheckTimer();
    void useSynMode(bool permanent);
    void fallBackToSynMode(bool permanent);
    /// SACK mode: the peer reset the connection. Explicit SACK mode ends with
    /// an error; automatic mode falls back to SYN probes.
    void handleSackReset();
    void restoreTcpHeader();

    void printError(const boost::system::error_code& error);
    void setResults();
    /// Ends the task (finishTask), with wrapUp as its last step.
    void finish();
    /// The timers let go, the figures into the result, the connection's TCP
    /// header back, the SIP probes' own ports released.
    void wrapUp();
    void resetMatchingState();
    void replaceResults(std::shared_ptr<Results> fresh);
    std::shared_ptr<Results> freshResults(bool permanent) const;
    /// Wall-clock and monotonic readings of the engine.
    time_duration wallNow() const;
    time_duration monotonicNow() const;

    ProbeMode mode;
    ProbeMode requestedMode = prober::TCP_DATA;
    int count;
    int requiredReplies;
    ReplyObserver replyObserver;
    int duplicates = 0;
    int intervalMs;
    int burst;
    int sackFallbackThreshold = 10;
    time_duration startTime = boost::posix_time::not_a_date_time;
    std::set<int> reportedErrors;
    Results* pingResults = nullptr;
    time_duration endTime;
    /// The first probe has left: the hard deadline and endTime count from then.
    bool firstProbeLeft = false;
    /// The connection's TCP header with its kernel socket, and its
    /// established flag, while a socket-less one stands in.
    std::shared_ptr<net::Layer4> savedTcpHeader;
    bool savedEstablished = false;
    asio::IDeadlineTimerPtr probeTimer;
    asio::IDeadlineTimerPtr sackCheckTimer;
    time_duration finalWait;
    time_duration closeWait;
    int probesCreated = 0;
    int packetSize = 0;
    bool closing = false;
    int probePacketRate;
    int rateInterval;
    // Two jobs of the task in classes of their own, each holding the state
    // of its job: the probes' source ports, and the replies (the probes in
    // flight, matching and what the answers tell).
    std::unique_ptr<PingSourcePorts> sourcePorts;
    std::unique_ptr<PingReplies> replies;
};

} // namespace vx::ravlet
