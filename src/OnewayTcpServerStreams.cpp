#include "OnewayTcpServerStreams.h"

#include "net/Connection.h"
#include "net/OnewayTcpHeader.h"
#include "prober/IProbeTaskServices.h"

#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace vx::ravlet {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using MessageType = net::ConnectionOnewayTcp::message_type_v2_t;
using View = OnewayTcpServerTaskView;

const time_duration OnewayTcpServerStreams::FIRST_DATA_LIMIT = seconds(20);
const time_duration OnewayTcpServerStreams::DISCARD_STREAM_LIFE = seconds(8);
const time_duration OnewayTcpServerStreams::THROUGHPUT_MARGIN = milliseconds(250);
const time_duration OnewayTcpServerStreams::READ_INTERVAL = milliseconds(1);
const time_duration OnewayTcpServerStreams::RATE_WINDOW = milliseconds(10);

// ---------------------------------------------------------------------------
// The stream reader

OnewayTcpServerStreams::OneWayTcpSocketRead::OneWayTcpSocketRead(std::shared_ptr<asio::ISocket> s)
    : asio::SocketBuffer(net::OnewayTcpHeader::SIZE_V2), socket(std::move(s)) {}

// Whatever holds the reader last (a pending read or one of its timers), the
// stream's socket goes with it.
OnewayTcpServerStreams::OneWayTcpSocketRead::~OneWayTcpSocketRead() = default;

// ---------------------------------------------------------------------------
// Streams

OnewayTcpServerStreams::OnewayTcpServerStreams(OnewayTcpServerTaskView view) : view_(std::move(view)) {}

void OnewayTcpServerStreams::handleSocketTcpAccept(const boost::system::error_code& error,
                                                   std::shared_ptr<asio::ISocket> socket) {
    if (error) {
        throw boost::system::system_error(error, "OneWayTcpServerProbeTask::handleSocketTcpAccept()");
    }
    asio::Endpoint remote;
    try {
        remote = socket->getTcpRemoteEndpoint();
    } catch (const boost::system::system_error&) {
        LOG4CXX_TRACE(logger().logger,
                      logger().prefix << "Caught exception when fetching the socket's remote endpoint");
        return;
    }
    LOG4CXX_TRACE(logger().logger,
                  logger().prefix << "Accepted client: " << remote.getAddress() << ":" << remote.getPort());
    startSocketRead(socket);
}

// Memory of a stream: a stranger may open many connections, and even a
// registered client's identifiers are small integers any peer may write. So a
// stream holds one header's worth of storage (39 bytes), and nothing more:
// the data behind its header is only counted, by reads that have the kernel
// drop the bytes instead of copying them out (startStreamDiscard). What a
// connection holds beyond that is its kernel socket buffer.
// A stream that ends, whoever ends it, is closed at once and its storage
// freed; its timers hold it weakly and are cancelled with it.
void OnewayTcpServerStreams::startSocketRead(const std::shared_ptr<asio::ISocket>& socket) {
    socket->setLogger(logger().logger);
    auto reader = std::make_shared<OneWayTcpSocketRead>(socket);
    reader->acceptedAt = view_.now();
    // Data that waited before the server got to the stream was late: it
    // counts from the earliest moment it may have come in.
    reader->waited = socket->getUnreadDataAge();
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        openStreams_.insert(reader);
    }
    view_.engine()->startSocketTcpRead(view_.task(), boost::posix_time::not_a_date_time, socket, reader,
                                       net::OnewayTcpHeader::headerSize(true));
    scheduleStreamTimer(reader, FIRST_DATA_LIMIT, &OnewayTcpServerStreams::handleFirstReadTimeout);
}

void OnewayTcpServerStreams::scheduleStreamTimer(const StreamPtr& reader, const time_duration& delay,
                                                 void (OnewayTcpServerStreams::*handler)(const StreamPtr&)) {
    const std::weak_ptr<OneWayTcpSocketRead> weakReader = reader;
    reader->timers.push_back(prober::scheduleHelperCallbackWeakly(*view_.engine(), view_.task(), delay, this,
                                                                  [weakReader, handler](OnewayTcpServerStreams& self) {
                                                                      const auto stream = weakReader.lock();
                                                                      if (stream && !stream->ended) {
                                                                          (self.*handler)(stream);
                                                                      }
                                                                  }));
}

void OnewayTcpServerStreams::handleFirstReadTimeout(const StreamPtr& reader) {
    if (reader->byteCount == 0) {
        endStream(reader, false);
    }
}

void OnewayTcpServerStreams::handleSocketRead(const boost::system::error_code& error,
                                              std::shared_ptr<asio::SocketBuffer> buffer) {
    const auto reader = std::dynamic_pointer_cast<OneWayTcpSocketRead>(buffer);
    if (!reader || reader->ended) {
        return;
    }
    if (error) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Error reading from socket: " << error.message());
        // The peer closed or failed: nothing more comes. A throughput
        // stream reports what arrived, over the time it took.
        endStream(reader, true);
        return;
    }
    if (reader->byteCount != 0 || reader->discarding) {
        return; // its header is in: its data comes through handleStreamData
    }
    boost::optional<net::OnewayTcpHeader> header;
    try {
        header.emplace(reader->readPtr(), reader->size());
    } catch (const net::OnewayTcpHeader::BufferTooSmall&) {
    }
    if (!header || (!view_.isClientAccepted(header->getTaskId(), header->getAgentId(), ONEWAY_THROUGHPUT) &&
                    !view_.isClientAccepted(header->getTaskId(), header->getAgentId(), ONEWAY_PING))) {
        endStream(reader, false);
        return;
    }
    reader->agentId = header->getAgentId();
    reader->taskId = header->getTaskId();
    reader->round = static_cast<uint32_t>(header->getRound());
    if (!header->hasKnownType()) {
        // Read as a stream that is not measured, as the header's reading
        // would; any connection may carry one, so the warning is bounded.
        static const log4cxx::LoggerPtr headerLogger = log4cxx::Logger::getLogger("vx.ravlet.ConnectionOnewayTcp");
        view_.warnFromPeer(headerLogger, "streams of unknown type",
                           "Error converting unknown oneway TCP message type " + std::to_string(header->data()[0]) +
                               " to its v2 counterpart",
                           View::clientText(reader->taskId, reader->agentId));
    }
    if (header->hasKnownType() && header->getType() == MessageType::THROUGHPUT) {
        reader->streamStart = view_.now();
        reader->announcedEnd = reader->streamStart + seconds(header->getDuration());
        const time_duration timeout = seconds(header->getDuration()) + THROUGHPUT_MARGIN;
        LOG4CXX_TRACE(logger().logger,
                      logger().prefix << "Scheduling throughput timeout +" << timeout.total_milliseconds() << "ms");
        scheduleStreamTimer(reader, timeout, &OnewayTcpServerStreams::handleThroughputTimeout);
    } else {
        reader->discarding = true;
        scheduleStreamTimer(reader, DISCARD_STREAM_LIFE, &OnewayTcpServerStreams::handleStreamSocketTimeout);
    }
    reader->lastReceive = view_.now();
    reader->rateWindowStart = reader->lastReceive;
    reader->byteCount = reader->size();
    reader->clear();
    identifyStream(reader);
    if (reader->ended) {
        return;
    }
    startStreamDiscard(reader);
}

// The data behind the header is counted, never looked at: each read has the
// kernel drop what is in (up to STREAM_READ_SIZE) and says how much that was.
// The reader goes with the pending read or its last timer.
void OnewayTcpServerStreams::startStreamDiscard(const StreamPtr& reader) {
    const prober::ProbeTaskPtr task = view_.task();
    view_.engine()->startSocketDiscard(
        task, reader->socket, STREAM_READ_SIZE,
        prober::bindHelperWeakly(task, this,
                                 [reader](OnewayTcpServerStreams& self, const boost::system::error_code& error,
                                          size_t bytes) { self.handleStreamData(reader, error, bytes); }));
}

void OnewayTcpServerStreams::handleStreamData(const StreamPtr& reader, const boost::system::error_code& error,
                                              size_t bytes) {
    if (reader->ended) {
        return;
    }
    if (error) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << "Error reading from socket: " << error.message());
        endStream(reader, true);
        return;
    }
    const time_duration at = view_.now();
    if (!reader->discarding) {
        reader->lastReceive = at;
        reader->byteCount += bytes;
    }
    adaptLowWatermark(*reader, at, bytes);
    startStreamDiscard(reader);
}

// Every read costs a wake-up of the server, and with it the work of the event
// loop, whatever it brings: a stream read at each segment costs more per byte
// the faster it is. So once a stream brings more than MIN_LOW_WATERMARK per
// READ_INTERVAL, its reads wait for about READ_INTERVAL's worth of it (powers
// of two, so that a steady stream keeps one value). Bytes below the watermark
// wait at most until more come, the stream ends, or the stream's time is up
// (takeUnreadData). A slower stream is read at every segment (watermark 1,
// the kernel's default).
void OnewayTcpServerStreams::adaptLowWatermark(OneWayTcpSocketRead& reader, const time_duration& now, size_t bytes) {
    reader.rateWindowBytes += bytes;
    const int64_t windowUs = (now - reader.rateWindowStart).total_microseconds();
    if (windowUs < RATE_WINDOW.total_microseconds()) {
        return;
    }
    const uint64_t perInterval =
        reader.rateWindowBytes * static_cast<uint64_t>(READ_INTERVAL.total_microseconds()) / windowUs;
    reader.rateWindowStart = now;
    reader.rateWindowBytes = 0;
    int watermark = 1;
    if (perInterval >= static_cast<uint64_t>(MIN_LOW_WATERMARK)) {
        watermark = MIN_LOW_WATERMARK;
        while (watermark < MAX_LOW_WATERMARK && static_cast<uint64_t>(watermark) * 2 <= perInterval) {
            watermark *= 2;
        }
    }
    if (watermark == reader.lowWatermark) {
        return;
    }
    try {
        reader.socket->setReceiveLowWatermark(watermark);
        reader.lowWatermark = watermark;
    } catch (const std::exception& e) {
        // Read at every segment, as before.
        LOG4CXX_DEBUG(logger().logger, logger().prefix << e.what());
    }
}

void OnewayTcpServerStreams::identifyStream(const StreamPtr& reader) {
    reader->identified = true;
    StreamPtr oldest;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        auto& streams = clientStreams_[ClientKey(reader->taskId, reader->agentId)];
        streams.push_back(reader);
        if (streams.size() > STREAMS_PER_CLIENT) {
            oldest = streams.front();
        }
    }
    if (oldest) {
        LOG4CXX_DEBUG(logger().logger, logger().prefix << View::clientText(reader->taskId, reader->agentId)
                                                       << ": more than " << STREAMS_PER_CLIENT
                                                       << " open streams; ending the oldest");
        oldest->cutShortBy = ENDED_FOR_NEWER_STREAM;
        endStream(oldest, true);
    }
}

void OnewayTcpServerStreams::handleStreamSocketTimeout(const StreamPtr& reader) { endStream(reader, false); }

void OnewayTcpServerStreams::handleThroughputTimeout(const StreamPtr& reader) { endStream(reader, true); }

void OnewayTcpServerStreams::endStream(const StreamPtr& reader, bool report) {
    if (reader->ended) {
        return;
    }
    reader->ended = true;
    if (report && reader->identified && !reader->discarding) {
        takeUnreadData(*reader);
        submitThroughputResult(reader);
    }
    for (const auto& timer : reader->timers) {
        if (timer) {
            timer->cancel();
        }
    }
    reader->timers.clear();
    // A pending read ends with the close, before the storage goes.
    reader->socket->close();
    std::vector<uint8_t>().swap(reader->buffer);
    reader->readPos = 0;
    reader->writePos = 0;
    std::lock_guard<std::mutex> lock(streamsMutex_);
    openStreams_.erase(reader);
    if (reader->identified) {
        const auto client = clientStreams_.find(ClientKey(reader->taskId, reader->agentId));
        if (client != clientStreams_.end()) {
            auto& streams = client->second;
            streams.erase(std::remove(streams.begin(), streams.end(), reader), streams.end());
            if (streams.empty()) {
                clientStreams_.erase(client);
            }
        }
    }
}

// What came in before the stream's end counts, read or not: bytes that
// waited below the socket's low watermark, or whose read the strand had not
// run yet. The newest of them came in when the kernel last received data on
// the socket (in its millisecond steps): the stream's last data. Data the
// server had not read by now waited for the server, unless the watermark held
// it back on purpose: no more than the watermark, left behind the last read.
void OnewayTcpServerStreams::takeUnreadData(OneWayTcpSocketRead& reader) {
    const time_duration age = reader.socket->getUnreadDataAge();
    const uint64_t unread = reader.socket->discardUnread();
    if (unread > 0) {
        reader.byteCount += unread;
        reader.lastReceive = std::max(reader.lastReceive, view_.now() - age);
    }
    if (unread == 0 || unread > static_cast<uint64_t>(reader.lowWatermark)) {
        reader.waited = std::max(reader.waited, age);
    }
}

// The time a stream's bytes took to arrive runs from the earliest moment they
// can have come in (its accept, or earlier when data already waited then) to
// the read that brought its last byte (or the kernel's time of it, for bytes
// taken unread at the end): never shorter than the time they took,
// so the rate is never above what the link carried. A late server makes it
// longer; when the data waited for the server longer than the server then
// took to read it all, the figures are the server's, not the link's, and the
// result says so. A stream that brought nothing behind its header (or all of
// it within a millisecond) measured no rate.
void OnewayTcpServerStreams::submitThroughputResult(const StreamPtr& reader) {
    const StreamKey key(reader->round, reader->taskId, reader->agentId);
    const auto result = view_.takeOrCreateMergedResults(key);
    const time_duration firstPossible = reader->acceptedAt - reader->waited;
    const time_duration took = std::max(reader->lastReceive - firstPossible, time_duration(0, 0, 0));
    result->time = View::wholeMilliseconds(reader->lastReceive);
    OnewayServerThroughputResults throughput;
    throughput.duration = static_cast<uint64_t>(View::wholeMilliseconds(took));
    throughput.expected = 0;
    throughput.lost = 0;
    throughput.bytesRx = reader->byteCount;
    throughput.bytesTx = reader->byteCount;
    result->throughput = throughput;
    if (reader->byteCount <= net::OnewayTcpHeader::SIZE_V2 || throughput.duration == 0) {
        result->setStatus(prober::ProbeTaskResult::NO_DATA);
    } else if (reader->waited > reader->lastReceive - reader->acceptedAt) {
        result->setError("Server could not keep up: the stream's data waited " +
                         std::to_string(View::wholeMilliseconds(reader->waited)) + " ms to be read, longer than the " +
                         std::to_string(View::wholeMilliseconds(reader->lastReceive - reader->acceptedAt)) +
                         " ms it was read over");
    }
    // Cut short by the server, whatever it counted: no measurement of the
    // link, and the host is told why. One without figures stays NO_DATA.
    if (reader->cutShortBy) {
        if (result->getStatus() == prober::ProbeTaskResult::NO_DATA) {
            result->message_ = reader->cutShortBy;
        } else {
            result->setError(reader->cutShortBy);
        }
    }
    view_.addResults(result);
}

void OnewayTcpServerStreams::endClientStreams(TaskId taskId, AgentId agentId) {
    if (view_.isFinished() || view_.isClientAccepted(taskId, agentId, ONEWAY_THROUGHPUT) ||
        view_.isClientAccepted(taskId, agentId, ONEWAY_PING)) {
        return;
    }
    std::deque<StreamPtr> streams;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        const auto found = clientStreams_.find(ClientKey(taskId, agentId));
        if (found != clientStreams_.end()) {
            streams = found->second;
        }
    }
    // The client sees its streams close; the host gets what they counted,
    // and that a stream stopped before its announced time was cut short.
    const time_duration now = view_.now();
    for (const auto& stream : streams) {
        if (!stream->discarding && now < stream->announcedEnd) {
            stream->cutShortBy = ENDED_BY_REMOVAL;
        }
        endStream(stream, true);
    }
}

void OnewayTcpServerStreams::closeAllStreams() {
    std::set<StreamPtr> streams;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        streams = openStreams_;
    }
    for (const auto& stream : streams) {
        endStream(stream, false);
    }
}

size_t OnewayTcpServerStreams::openStreamCount() const {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    return openStreams_.size();
}

size_t OnewayTcpServerStreams::clientStreamCount(TaskId taskId, AgentId agentId) const {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    const auto found = clientStreams_.find(ClientKey(taskId, agentId));
    return found == clientStreams_.end() ? 0 : found->second.size();
}

} // namespace vx::ravlet
