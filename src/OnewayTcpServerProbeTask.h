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

#include "OnewayMergedServerResults.h"
#include "OnewayPingPacketTracker.h"
#include "ServerProbeTask.h"
#include "asio/SocketBuffer.h"
#include "net/OnewayTcpHeader.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vx::natecho {
class Connector;
} // namespace vx::natecho

namespace vx::ravlet {

class HolePunchProbeTask;
class OnewayTcpServerSegments;
class OnewayTcpServerStreams;

namespace net::packet {
class IpLayer;
class TcpLayer;
} // namespace net::packet

class OnewayTcpServerProbeTask : public ServerProbeTask {
public:
    using time_duration = boost::posix_time::time_duration;
    using PacketPtr = prober::PacketPtr;
    using StreamKey = OnewayPingPacketTracker::StreamKey;
    using TaskInstanceInformation = OnewayPingPacketTracker::TaskInstanceInformation;

    /// Pings a client sends per stream.
    static constexpr uint32_t EXPECTED_PINGS = 50;
    /// How long a ping result of a throughput client waits for its throughput result.
    static const time_duration MERGE_WINDOW;
    /// A ping stream ends this long after its latest ping.
    static const time_duration PING_STREAM_INACTIVITY;
    /// After a key's first clock-offset request its ping result (or a no-ping result) is due.
    static const time_duration CLOCK_OFFSET_EXCHANGE_WAIT;
    /// Clock-offset exchanges whose first request is older than this are dropped.
    static const time_duration CLOCK_OFFSET_EXCHANGE_AGE;
    /// An accepted stream must deliver its first header within this.
    static const time_duration FIRST_DATA_LIMIT;
    /// Life of a stream that is not a throughput stream, from its first data.
    static const time_duration DISCARD_STREAM_LIFE;
    /// Added to a throughput stream's announced duration.
    static const time_duration THROUGHPUT_MARGIN;
    /// The most one read of a stream's data takes. The kernel counts those
    /// bytes and drops them (asio::ISocket::asyncDiscardSome): they are never
    /// copied, and a stream holds no storage for them.
    static constexpr size_t STREAM_READ_SIZE = 4 << 20;
    /// A fast stream is read once about this much time's worth of its data
    /// is in rather than at every segment (the socket's low watermark): the
    /// server wakes about once per READ_INTERVAL for it, or once per
    /// MAX_LOW_WATERMARK bytes when it is faster still. The rate is taken over
    /// RATE_WINDOW or more.
    static const time_duration READ_INTERVAL;
    static const time_duration RATE_WINDOW;
    /// Bounds of that watermark, in bytes: below the lower one (a stream
    /// slower than 64 KiB a millisecond) every segment is read as it comes;
    /// the upper one is what the kernel keeps unread at most for the stream
    /// on top of what a read would take anyway.
    static constexpr int MIN_LOW_WATERMARK = 64 << 10;
    static constexpr int MAX_LOW_WATERMARK = 1 << 20;
    /// Streams with an accepted header that one client (task and agent
    /// identifier) may hold open at once; a further one ends the client's
    /// oldest, whose result then says so (ENDED_FOR_NEWER_STREAM) and is
    /// never SUCCESS. A client sends one stream per measurement round: 4 leave room
    /// for a round that begins while the previous one's stream is still
    /// ending, and for a reconnect whose old connection the server has not
    /// seen close yet, while the identifiers (which any peer may write) hold
    /// at most 4 connections with their kernel buffers per registered client.
    static constexpr size_t STREAMS_PER_CLIENT = 4;

    /// Clock-offset exchanges one client keeps at most, the newest (see OnewayTcpServerSegments).
    static constexpr size_t CLOCK_OFFSET_EXCHANGES_PER_CLIENT = 16;
    /// Ping streams one client keeps at most, the newest (see OnewayTcpServerSegments).
    static constexpr size_t PING_STREAMS_PER_CLIENT = 4;
    /// The message of a result whose stream (throughput or ping) the server
    /// ended for a newer one of the same client: its figures stop there.
    static const char* const ENDED_FOR_NEWER_STREAM;
    static const char* const ENDED_FOR_NEWER_PING_STREAM;
    /// Snapshot length and kernel buffer of the server's capture: the longest
    /// one-way segment (IP and TCP headers with options, the one-way header
    /// and the address behind it) fits the snapshot, and the buffer holds
    /// some 45 000 of them, two seconds of 200 clients pinging at once, while
    /// the strand is busy elsewhere.
    static constexpr int CAPTURE_SNAPSHOT_LENGTH = 256;
    static constexpr int CAPTURE_BUFFER_SIZE = 16 * 1024 * 1024;

    /// One clock-offset exchange: a measurement whose client asked for the clock offset.
    struct ClockOffsetExchange {
        uint64_t firstRequestMs = 0;        ///< capture time of the key's first request, ms since the epoch
        bool pingSeen = false;              ///< a ping arrived, or the no-ping result was made
        asio::IDeadlineTimerPtr timer;      ///< its 20 s timer, cancelled when it is dropped early
        std::list<StreamKey>::iterator age; ///< its place in the order exchanges were opened
    };

    /// The reader of one accepted stream: the buffer the engine reads its
    /// header into and the stream's record. It holds one header's worth of
    /// storage, all its life (see startSocketRead). Touched on the task's
    /// strand only.
    class OneWayTcpSocketRead : public asio::SocketBuffer {
    public:
        explicit OneWayTcpSocketRead(std::shared_ptr<asio::ISocket> socket);
        ~OneWayTcpSocketRead() override;

        std::shared_ptr<asio::ISocket> socket;
        time_duration streamStart{0, 0, 0}; ///< first data of a throughput stream, since the epoch
        time_duration lastReceive{0, 0, 0}; ///< latest counted data, since the epoch
        AgentId agentId = 0;
        TaskId taskId = 0;
        uint32_t round = 0;
        uint64_t byteCount = 0;  ///< the first header included
        bool discarding = false; ///< not a throughput stream: later data is not counted
        /// Accepted (or handed over), since the epoch: none of its bytes came in earlier.
        time_duration acceptedAt{0, 0, 0};
        /// How long its data had waited at least, unread, when the server first
        /// got to the stream (or at its end): the server's own lateness.
        time_duration waited{0, 0, 0};
        /// Its header was accepted: it counts towards its client's streams.
        bool identified = false;
        /// Ended before its time because its client opened one stream too many.
        bool endedForNewer = false;
        /// Ended by the server: its socket is closed and its storage gone; a
        /// completion or timer that comes later finds nothing to do.
        bool ended = false;
        /// Its time limits, cancelled when it ends.
        std::vector<asio::IDeadlineTimerPtr> timers;
        /// The low watermark set on its socket; 1 is the kernel's own.
        int lowWatermark = 1;
        /// Since when the bytes of rateWindowBytes came in (see OnewayTcpServerStreams).
        time_duration rateWindowStart{0, 0, 0};
        uint64_t rateWindowBytes = 0;
    };
    using StreamPtr = std::shared_ptr<OneWayTcpSocketRead>;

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
    /// Shuts the server down and ends the task.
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
    static StreamKey makeStreamKey(const net::OnewayTcpHeader& header);
    /// The capture filter for one listen port, or for the listen port and the
    /// rendezvous control connection's local port.
    static std::string buildCaptureFilter(uint16_t listenPort);
    static std::string buildCaptureFilter(uint16_t listenPort, uint16_t natechoPort);
    /// The reply to a captured clock-offset request: addresses and ports
    /// exchanged, TTL 64, sequence and acknowledgement numbers moved past the
    /// request's count, and a header of the request's version carrying the
    /// request's arrival time (`arrival`) and a send time (`now`); crafted.
    static PacketPtr buildClockOffsetReply(const net::packet::IpLayer& ip, const net::packet::TcpLayer& tcp,
                                           const net::OnewayTcpHeader& request, const time_duration& arrival,
                                           const time_duration& now);
    /// Writes `now` over the reply's second time stamp and crafts it again.
    static void stampSendTime(prober::PacketEntry& entry, const time_duration& now);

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
    /// Ends the streams of a client that is registered for nothing any more
    /// (each reports what it counted), on the strand.
    void clientRefused(TaskId taskId, AgentId agentId) override;

private:
    // The task's two jobs beside the engine's operations, the rendezvous path
    // and the results, each a class of its own that the task owns: the
    // one-way segments of the capture (clock-offset exchanges and ping
    // streams) and the streams of accepted sockets. They run on the task's
    // strand and reach its state through the reference they hold.
    friend class OnewayTcpServerSegments;
    friend class OnewayTcpServerStreams;

    // Results.
    void submitMergedResults(const std::shared_ptr<OnewayMergedServerResults>& result);
    void handleMergeTimeout(const StreamKey& key, const std::shared_ptr<OnewayMergedServerResults>& result);
    std::shared_ptr<OnewayMergedServerResults> takeOrCreateMergedResults(const StreamKey& key,
                                                                         const OneWayTcpSocketRead& reader);

    // The rendezvous path.
    void startHolePunchTask();
    /// The control connection came up (again) or was given up for good.
    void handleNatechoConnection(bool connected);
    /// A socket of a successful TCP hole punch: read like an accepted stream.
    void onHolePunchedSocket(const std::shared_ptr<asio::ISocket>& socket);

    time_duration now() const;
    /// Runs `fn` on the strand after `delay` while the task exists; its
    /// handler counts in getPendingTimerHandlers until it has run.
    asio::IDeadlineTimerPtr scheduleTimer(const time_duration& delay,
                                          std::function<void(OnewayTcpServerProbeTask&)> fn);
    // Texts and figures the task's parts share.
    static int64_t wholeMilliseconds(const time_duration& t);
    static std::string clientText(TaskId taskId, AgentId agentId);
    static std::string clientText(const StreamKey& key);

    std::shared_ptr<natecho::Connector> connector_;
    /// Ping results of throughput clients, waiting for the throughput result of their measurement.
    std::map<StreamKey, std::shared_ptr<OnewayMergedServerResults>> pendingMerges_;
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
    /// Set up with the task and kept all its life: the stream counts are read from any thread.
    std::unique_ptr<OnewayTcpServerSegments> segments_;
    std::unique_ptr<OnewayTcpServerStreams> streams_;
    /// Shared with the handlers it counts, which may outlive the task.
    std::shared_ptr<std::atomic<size_t>> pendingTimerHandlers_ = std::make_shared<std::atomic<size_t>>(0);
};

using OnewayTcpServerProbeTaskPtr = std::shared_ptr<OnewayTcpServerProbeTask>;

} // namespace vx::ravlet
