#pragma once
// The streams of the one-way server: ordinary TCP connections, accepted on
// the listen port or handed over by a TCP hole punch, each read for its first
// one-way header and then counted (a throughput stream, for its announced
// duration) or drained (any other) until it ends. Each stream holds one
// header's worth of storage and is bounded in time and per client; a
// throughput stream that ends reports what it counted.
//
// Owned by the task; runs on its strand, but for the counts and the closing
// of every stream at the shutdown, which any thread may call.

#include "OnewayTcpServerProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace vx::ravlet {

class OnewayTcpServerStreams {
public:
    using time_duration = boost::posix_time::time_duration;
    using StreamKey = OnewayTcpServerProbeTask::StreamKey;
    using ClientKey = OnewayTcpServerProbeTask::ClientKey;
    using OneWayTcpSocketRead = OnewayTcpServerProbeTask::OneWayTcpSocketRead;
    using StreamPtr = OnewayTcpServerProbeTask::StreamPtr;

    explicit OnewayTcpServerStreams(OnewayTcpServerProbeTask& task);
    OnewayTcpServerStreams(const OnewayTcpServerStreams&) = delete;
    OnewayTcpServerStreams& operator=(const OnewayTcpServerStreams&) = delete;

    void handleSocketTcpAccept(const boost::system::error_code& error, std::shared_ptr<asio::ISocket> socket);
    void handleSocketRead(const boost::system::error_code& error, std::shared_ptr<asio::SocketBuffer> buffer);
    /// Sets up the reader of one stream and waits for its first header.
    void startSocketRead(const std::shared_ptr<asio::ISocket>& socket);
    /// Ends the streams of a client that is registered for nothing any more;
    /// each reports what it counted.
    void endClientStreams(TaskId taskId, AgentId agentId);
    /// Closes every open stream without a report (the server shuts down).
    void closeAllStreams();

    /// Streams not ended yet, with or without an accepted header. Any thread.
    size_t openStreamCount() const;
    /// Open streams whose accepted header names this client. Any thread.
    size_t clientStreamCount(TaskId taskId, AgentId agentId) const;

private:
    const utils::logger_t& logger() const { return task_.logger_; }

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

    OnewayTcpServerProbeTask& task_;
    /// Open streams, and those with an accepted header by client, oldest
    /// first. Changed on the strand; the shutdown may come from the host's
    /// thread once the task has ended, hence the lock.
    mutable std::mutex streamsMutex_;
    std::set<StreamPtr> openStreams_;
    std::map<ClientKey, std::deque<StreamPtr>> clientStreams_;
};

} // namespace vx::ravlet
