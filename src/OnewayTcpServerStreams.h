#pragma once
// The streams of the one-way server: ordinary TCP connections, accepted on
// the listen port or handed over by a TCP hole punch, each read for its first
// one-way header and then counted (a throughput stream, for its announced
// duration) or drained (any other) until it ends. Each stream holds one
// header's worth of storage and is bounded in time and per client; a
// throughput stream that ends reports what it counted.
//
// Owned by the task, which hands it every accepted socket and read; sees the
// task through an OnewayTcpServerTaskView. Runs on the task's strand, but for
// the counts and the closing of every stream at the shutdown, which any
// thread may call.

#include "OnewayTcpServerTaskView.h"
#include "asio/SocketBuffer.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vx::ravlet {

class OnewayTcpServerStreams {
public:
    using time_duration = boost::posix_time::time_duration;
    using StreamKey = OnewayTcpServerTaskView::StreamKey;
    using ClientKey = OnewayTcpServerTaskView::ClientKey;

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
    /// The message of a result whose stream was ended for a newer one of the
    /// same client: its figures stop there.
    static constexpr const char* ENDED_FOR_NEWER_STREAM =
        "Ended early by a newer stream of the same client: its figures cover only the time until then";
    /// The message of a result whose stream was ended before its announced
    /// time because the host removed its client: its figures stop there.
    static constexpr const char* ENDED_BY_REMOVAL =
        "Ended early by the host's removal of the client: its figures cover only the time until then";

    /// The reader of one accepted stream: the buffer the engine reads its
    /// header into and the stream's record. It holds one header's worth of
    /// storage, all its life (see startSocketRead). Touched on the task's
    /// strand, and by the shutdown's closeAllStreams.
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
        /// A throughput stream's announced end (its first data and its announced duration), since the epoch.
        time_duration announcedEnd{0, 0, 0};
        /// Ended before its time by the server, and why (ENDED_FOR_NEWER_STREAM,
        /// ENDED_BY_REMOVAL): its result says so and is never SUCCESS.
        const char* cutShortBy = nullptr;
        /// Ended by the server: its socket is closed and its storage gone; a
        /// completion or timer that comes later finds nothing to do.
        bool ended = false;
        /// Its time limits, cancelled when it ends.
        std::vector<asio::IDeadlineTimerPtr> timers;
        /// The low watermark set on its socket; 1 is the kernel's own.
        int lowWatermark = 1;
        /// Since when the bytes of rateWindowBytes came in (see adaptLowWatermark).
        time_duration rateWindowStart{0, 0, 0};
        uint64_t rateWindowBytes = 0;
    };
    using StreamPtr = std::shared_ptr<OneWayTcpSocketRead>;

    explicit OnewayTcpServerStreams(OnewayTcpServerTaskView view);
    OnewayTcpServerStreams(const OnewayTcpServerStreams&) = delete;
    OnewayTcpServerStreams& operator=(const OnewayTcpServerStreams&) = delete;

    void handleSocketTcpAccept(const boost::system::error_code& error, std::shared_ptr<asio::ISocket> socket);
    void handleSocketRead(const boost::system::error_code& error, std::shared_ptr<asio::SocketBuffer> buffer);
    /// Sets up the reader of one stream and waits for its first header.
    void startSocketRead(const std::shared_ptr<asio::ISocket>& socket);
    /// Ends the streams of a client that is registered for nothing any more;
    /// each reports what it counted, one ended before its announced time as
    /// cut short (ENDED_BY_REMOVAL).
    void endClientStreams(TaskId taskId, AgentId agentId);
    /// Closes every open stream without a report (the server shuts down). Any thread.
    void closeAllStreams();

    /// Streams not ended yet, with or without an accepted header. Any thread.
    size_t openStreamCount() const;
    /// Open streams whose accepted header names this client. Any thread.
    size_t clientStreamCount(TaskId taskId, AgentId agentId) const;

private:
    const utils::logger_t& logger() const { return view_.logger(); }

    /// A time limit of the stream, which it does not keep alive.
    void scheduleStreamTimer(const StreamPtr& reader, const time_duration& delay,
                             void (OnewayTcpServerStreams::*handler)(const StreamPtr&));
    /// The next read of the stream's data, behind its header.
    void startStreamDiscard(const StreamPtr& reader);
    void handleStreamData(const StreamPtr& reader, const boost::system::error_code& error, size_t bytes);
    /// Sets the socket's low watermark to READ_INTERVAL's worth of the rate
    /// the stream has brought since rateWindowStart, once RATE_WINDOW is over.
    void adaptLowWatermark(OneWayTcpSocketRead& reader, const time_duration& now, size_t bytes);
    /// A throughput stream that ends: takes what arrived and was not read yet.
    void takeUnreadData(OneWayTcpSocketRead& reader);
    void handleFirstReadTimeout(const StreamPtr& reader);
    void handleStreamSocketTimeout(const StreamPtr& reader);
    void handleThroughputTimeout(const StreamPtr& reader);
    /// The header was accepted: the stream joins its client's, whose oldest
    /// ends when the client has more than STREAMS_PER_CLIENT.
    void identifyStream(const StreamPtr& reader);
    /// Closes the stream, frees its storage and forgets it; a throughput
    /// stream first reports what it counted when `report` is set.
    void endStream(const StreamPtr& reader, bool report);
    void submitThroughputResult(const StreamPtr& reader);

    const OnewayTcpServerTaskView view_;
    /// Guards openStreams_ and clientStreams_: changed on the strand; the
    /// shutdown may come from the host's thread once the task has ended.
    mutable std::mutex streamsMutex_;
    /// Open streams.
    std::set<StreamPtr> openStreams_;
    /// Open streams with an accepted header, by client, oldest first.
    std::map<ClientKey, std::deque<StreamPtr>> clientStreams_;
};

} // namespace vx::ravlet
