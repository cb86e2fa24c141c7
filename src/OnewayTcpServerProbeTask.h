#pragma once
// The server half of the one-way TCP measurements between agents, one task per
// listen port and address family, shared by every client registered there.
// A client measures towards this agent in up to three ways, all addressed to
// the listen port and all starting with a one-way TCP header:
//   - clock-offset requests: crafted segments, answered at once by a crafted
//     reply carrying the request's arrival time and the reply's send time;
//   - one-way pings: a numbered series of crafted segments with the sender's
//     send time, turned into loss, delay, jitter and reordering;
//   - throughput streams: ordinary TCP connections whose bytes are counted
//     for the announced number of seconds.
// Crafted segments never reach a socket: the task sees them through a capture
// on the listen port. Everything of one client measurement (round, task,
// agent) ends up in one OnewayMergedServerResults handed to the base's
// results. Every handler runs on the task's strand.
//
// Beside the engine's operations, the rendezvous path and the results, which
// are its own, the task has two jobs done by helpers that it owns: the
// one-way segments of the capture (OnewayTcpServerSegments) and the streams
// of accepted sockets (OnewayTcpServerStreams). Each holds the state of its
// job and sees the task through an OnewayTcpServerTaskView.

#include "OnewayMergedServerResults.h"
#include "OnewayPingPacketTracker.h"
#include "OnewayTcpServerSegments.h"
#include "OnewayTcpServerStreams.h"
#include "OnewayTcpServerTaskView.h"
#include "ServerProbeTask.h"
#include "prober/KeptTimers.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vx::natecho {
class Connector;
} // namespace vx::natecho

namespace vx::ravlet {

class HolePunchProbeTask;

class OnewayTcpServerProbeTask : public ServerProbeTask {
public:
    using time_duration = boost::posix_time::time_duration;
    using PacketPtr = prober::PacketPtr;
    using StreamKey = OnewayTcpServerTaskView::StreamKey;
    using ClockOffsetExchange = OnewayTcpServerSegments::ClockOffsetExchange;
    using OneWayTcpSocketRead = OnewayTcpServerStreams::OneWayTcpSocketRead;
    using StreamPtr = OnewayTcpServerStreams::StreamPtr;

    /// How long a ping result of a throughput client waits for its throughput result.
    static const time_duration MERGE_WINDOW;
    /// The server's bounds per client, kept by its parts (see there), and the
    /// messages of the results they cut short.
    static constexpr size_t CLOCK_OFFSET_EXCHANGES_PER_CLIENT =
        OnewayTcpServerSegments::CLOCK_OFFSET_EXCHANGES_PER_CLIENT;
    static constexpr size_t PING_STREAMS_PER_CLIENT = OnewayTcpServerSegments::PING_STREAMS_PER_CLIENT;
    static constexpr size_t STREAMS_PER_CLIENT = OnewayTcpServerStreams::STREAMS_PER_CLIENT;
    static constexpr size_t STREAM_READ_SIZE = OnewayTcpServerStreams::STREAM_READ_SIZE;
    static constexpr const char* ENDED_FOR_NEWER_STREAM = OnewayTcpServerStreams::ENDED_FOR_NEWER_STREAM;
    static constexpr const char* ENDED_BY_REMOVAL = OnewayTcpServerStreams::ENDED_BY_REMOVAL;
    static constexpr const char* ENDED_FOR_NEWER_PING_STREAM = OnewayTcpServerSegments::ENDED_FOR_NEWER_PING_STREAM;
    static constexpr const char* PING_STREAM_ENDED_BY_REMOVAL = OnewayTcpServerSegments::PING_STREAM_ENDED_BY_REMOVAL;
    /// Snapshot length and kernel buffer of the server's capture: the longest
    /// one-way segment (IP and TCP headers with options, the one-way header
    /// and the address behind it) fits the snapshot, and the buffer holds
    /// some 45 000 of them, two seconds of 200 clients pinging at once, while
    /// the strand is busy elsewhere.
    static constexpr int CAPTURE_SNAPSHOT_LENGTH = 256;
    static constexpr int CAPTURE_BUFFER_SIZE = 16 * 1024 * 1024;

    /// The listening connection's source port is the listen port; the
    /// connector (may be empty) belongs to the rendezvous service.
    OnewayTcpServerProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection,
                             const std::shared_ptr<natecho::Connector>& connector);
    ~OnewayTcpServerProbeTask() override;

    /// The engine's default server-task factory (prober::defaultServerTaskFactory):
    /// every new listen port and family gets a one-way server.
    static prober::ServerTaskPtr makeServerTask(const log4cxx::LoggerPtr& logger,
                                                std::shared_ptr<net::Connection> connection,
                                                std::shared_ptr<natecho::Connector> connector);

    // --- ProbeTask.
    void start() override;
    /// Send outcomes of replies are not examined.
    void handlePacketSent(const PacketPtr& packet, time_duration sendTime,
                          const boost::system::error_code& error) override;
    /// Never consulted: the task sends without capture.
    bool handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                             const time_duration& captureTime) override;
    void handlePacketExpired(const PacketPtr& packet, time_duration timeout) override;
    /// Dispatch of captured one-way segments; always false (the capture goes on).
    bool handlePacketCaptured(const PacketPtr& packet, time_duration captureTime) override;
    void handleSocketTcpAccept(const boost::system::error_code& error, std::shared_ptr<asio::ISocket> socket) override;
    void handleSocketRead(const boost::system::error_code& error, std::shared_ptr<asio::SocketBuffer> buffer) override;
    /// No timer event ends this task.
    void handleTimeout(int timerId) override;
    std::string getCaptureFilter() override;
    prober::CaptureSize getCaptureSize() const override;
    std::string getType() const override { return "ow_tcp_srv"; }
    /// Shuts the server down, cancels its timers and ends the task.
    void abort(const std::string& reason) override;

    // --- ServerProbeTask.
    /// Stops the hole-punch task and lets go of it and of its callbacks to this task.
    void shutdownServer() override;
    /// Any thread: to the hole-punch task, or kept for it until it exists.
    void setAcceptedAgentIds(const std::set<AgentId>& agentIds) override;

    /// The hole-punch task this server runs (from its start on, until it shuts
    /// down); empty without a connector. Any thread.
    std::shared_ptr<HolePunchProbeTask> getHolePunchTask() const;

    // --- Streams (accepted sockets).
    /// Sets up the reader of one stream and waits for its first header.
    void startSocketRead(const std::shared_ptr<asio::ISocket>& socket);

    // --- Pure pieces, for the tests.
    /// The capture filter for one listen port, or for the listen port and the
    /// rendezvous control connection's local port.
    static std::string buildCaptureFilter(uint16_t listenPort);
    static std::string buildCaptureFilter(uint16_t listenPort, uint16_t natechoPort);

    // --- State, for the tests (read on the strand only).
    const std::map<StreamKey, ClockOffsetExchange>& getClockOffsetExchangesForTest() const;
    /// Streams not ended yet, with or without an accepted header.
    size_t getOpenStreamCount() const;
    /// Open streams whose accepted header names this client.
    size_t getClientStreamCount(TaskId taskId, AgentId agentId) const;
    /// Exchanges looked at by the pruning so far.
    uint64_t getExchangePruneStepsForTest() const;
    size_t getPingStreamCountForTest() const;
    /// Handlers of the task's clock-offset exchange, ping-stream and merge
    /// timers that have not run yet: timers still waiting, and cancelled ones
    /// whose handler still waits for its turn on the strand. Any thread.
    size_t getPendingTimerHandlers() const;

protected:
    /// Ends the streams of a client that is registered for nothing any more,
    /// and the ping streams of one whose pings are no longer accepted (each
    /// reports what it counted), on the strand.
    void clientRefused(TaskId taskId, AgentId agentId) override;

private:
    /// What the helpers may ask of the task.
    OnewayTcpServerTaskView makeView();

    // Results.
    void submitMergedResults(const std::shared_ptr<OnewayMergedServerResults>& result);
    void handleMergeTimeout(const StreamKey& key, const std::shared_ptr<OnewayMergedServerResults>& result);
    std::shared_ptr<OnewayMergedServerResults> takeOrCreateMergedResults(const StreamKey& key);

    // The rendezvous path.
    void startHolePunchTask();
    /// The control connection came up (again) or was given up for good.
    void handleNatechoConnection(bool connected);
    /// A socket of a successful TCP hole punch: read like an accepted stream.
    void onHolePunchedSocket(const std::shared_ptr<asio::ISocket>& socket);

    std::shared_ptr<natecho::Connector> connector_;
    /// Ping results of throughput clients, waiting for the throughput result
    /// of their measurement. On the strand only.
    std::map<StreamKey, std::shared_ptr<OnewayMergedServerResults>> pendingMerges_;
    /// Their merge windows, cancelled when a result is taken and at the
    /// task's end. On the strand only.
    prober::KeptTimers<StreamKey> mergeTimers_;
    /// Set at the start when there is a connector; let go at the shutdown.
    std::shared_ptr<HolePunchProbeTask> holePunchTask_;
    /// Allowed agents handed in before the hole-punch task exists.
    std::set<AgentId> pendingAcceptedAgentIds_;
    /// Guards holePunchTask_ and pendingAcceptedAgentIds_.
    mutable std::mutex holePunchMutex_;
    // Written on the strand; atomic so that the filter text can be asked for anywhere.
    std::atomic<uint16_t> listenPort_{0};
    /// The rendezvous control connection's local port once it is up; the listen port until then.
    std::atomic<uint16_t> natechoPort_{0};
    /// Shared with the handlers it counts, which may outlive the task.
    std::shared_ptr<std::atomic<size_t>> pendingTimerHandlers_ = std::make_shared<std::atomic<size_t>>(0);
    // The helpers, made after pendingTimerHandlers_, which their views share,
    // and kept all the task's life: the stream counts are read from any thread.
    std::unique_ptr<OnewayTcpServerSegments> segments_;
    std::unique_ptr<OnewayTcpServerStreams> streams_;
};

using OnewayTcpServerProbeTaskPtr = std::shared_ptr<OnewayTcpServerProbeTask>;

} // namespace vx::ravlet
