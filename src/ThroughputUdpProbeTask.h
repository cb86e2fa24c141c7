#pragma once
// Sends one stream of numbered UDP datagrams from the connection's kernel UDP
// socket to its destination, at a given rate for a given duration, and
// reports what it sent. Every datagram starts with the throughput probe
// header (ThroughputUdpProbeHeader). Nothing is received or captured.
//
// The constructor plans the stream (datagram count, the remainder datagram,
// the gap between datagrams) and picks one of three techniques:
//   - timer pacing: a burst of sends about every 10 ms, from a ring of send
//     buffers built once, each already holding the header; the datagrams the
//     socket takes at once complete at once, the rest go through the event
//     loop as asynchronous sends; the stream ends at the latest 3 s after its
//     duration, and its end, however it comes, cancels both timers;
//   - busy-wait pacing, when a burst would hold 50 datagrams or more:
//     synchronous sends, datagram i at start + i * duration / count on the
//     monotonic clock, waiting in between (asleep until shortly before a
//     datagram is due, spinning the rest); where one send takes most of an
//     interval, a few datagrams go in one call when the last of them is due;
//     a stream running late sends every datagram already due in one batch;
//   - unpaced, when the rate is 0: synchronous sends in batches, as fast as
//     possible.
// Per datagram only the sequence number and the pad length are written; no
// memory is allocated while the stream runs. The synchronous techniques send
// on the kernel socket connected to the destination; timer pacing leaves it
// unconnected.
//
// The result reports what was actually sent. A stream that ended short of its
// plan (the rate could not be kept up, the hard deadline) has the status
// UNREACHABLE_TX_RATE; a failed send ends the stream with the send's error.

#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class ThroughputUdpProbeTask : public prober::ProbeTask {
public:
    using time_duration = boost::posix_time::time_duration;

    /// The send ring is full: every buffer still belongs to an outstanding send.
    class NoBufferAvailable : public std::exception {
    public:
        const char* what() const noexcept override { return "No send buffer available"; }
    };

    class Results : public prober::ProbeTaskResult {
    public:
        Results(const asio::Endpoint& source, const asio::Endpoint& target, uint64_t packets, uint64_t bytes,
                uint16_t packetSize, const time_duration& elapsed);

        /// Accepts everything.
        void validate() override {}
        /// "<n> pkts @ <mbps> mbps (<ms per datagram> ms); <elapsed> ms;", or
        /// "<n> pkts @ N/A; <elapsed> ms;" when no rate follows from the counts
        /// (no datagram, or under a millisecond between the first and the last).
        std::string summary() override;
        /// The summary and a newline.
        std::string report() override;

        uint64_t packets;
        uint64_t bytes;
        /// Bytes on the wire per datagram (IP and UDP headers included).
        uint16_t packetSize;
        /// First to last datagram; not-a-date-time when not measured.
        time_duration elapsed;
    };

    /// The technique the plan chose.
    enum class Technique { UNPACED, TIMER, BUSY_WAIT };

    /// A monotonic clock in nanoseconds and a wait until a reading of it,
    /// which returns the reading it ended at (the target or later). The
    /// default is the system's monotonic clock and a wait that sleeps
    /// through what it can and spins the rest (utils::PreciseWaiter); for
    /// datagrams less than 40 us apart, a wait that spins (and sleeps only
    /// through the part of a long one that lies beyond 80 us).
    struct Clock {
        std::function<int64_t()> now;
        std::function<int64_t(int64_t)> waitUntil;
    };

    /// Plans the stream and sets DSCP and don't-fragment on the socket.
    /// Throws std::runtime_error "Packet size too small" for a payload below
    /// the header size, "Packet size too large" for one above the largest UDP
    /// datagram of the family, "Connection has no UDP socket" without a socket,
    /// and the socket-option errors.
    ThroughputUdpProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection,
                           int64_t payloadSize, uint64_t rateKbps, const time_duration& duration);
    ~ThroughputUdpProbeTask() override;

    void start() override;
    void handlePacketSent(const prober::PacketPtr&, boost::posix_time::time_duration,
                          const boost::system::error_code&) override {}
    bool handlePacketArrived(const prober::PacketPtr&, const prober::PacketPtr&,
                             const boost::posix_time::time_duration&) override {
        return true;
    }
    void handlePacketExpired(const prober::PacketPtr&, boost::posix_time::time_duration) override {}
    void handleTimeout(int) override {}
    std::string getCaptureFilter() override { return std::string(); }
    std::string getType() const override { return "tput_udp"; }
    void abort(const std::string& reason) override;

    /// Replaces the clock (tests); call before the task starts.
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // --- The plan, for logs and tests.
    Technique getTechnique() const;
    uint64_t getPacketCount() const { return packetCount; }
    uint64_t getByteCount() const { return byteCount; }
    int64_t getLastPayloadSize() const { return lastPayloadSize; }
    int64_t getPacketSize() const { return packetSize; }
    uint64_t getBurstSize() const { return burstSize; }
    /// Planned gap between two datagrams; not-a-date-time without a plan.
    time_duration getInterval() const;
    const std::vector<std::vector<uint8_t>>& getSendBuffers() const { return sendBuffers; }
    std::size_t getHeaderSize() const { return headerSize; }

private:
    // Timer pacing.
    void sendTimeoutBasedPacket();
    void scheduleNextSend(int64_t delayNs);
    void handleWrite(const prober::ProbeTaskPtr& self, const boost::system::error_code& error, uint32_t sequence,
                     std::size_t size);
    void handleHardDeadline();
    /// When datagram `sequence` is due: start + sequence * duration / count.
    int64_t dueTime(uint64_t sequence) const;
    /// When the next burst leaves.
    int64_t nextBurstDue() const;
    uint8_t* takeFreeBuffer();
    void warnNoBuffer();
    // Busy-wait pacing and unpaced sending; both hold the strand until the stream ends.
    void spinAndSend();
    void sendAtMaximumRate();
    /// Sends the next `count` datagrams from the synchronous buffers and
    /// counts what the socket took; false (and `error` set) when it took none.
    bool sendSyncBatch(asio::IDatagramSender& out, std::size_t size, uint64_t count, int64_t t, std::string& error);
    /// Ends the stream (finishTask), with wrapUp as its last step.
    void finish(const std::string& error);
    /// Ends a stream that kept the strand to its end (finish), unless the
    /// engine's stop cut it short: that stop ends it then.
    void finishUnlessStopped();
    /// The sender let go; the result made of what was sent, with `error` or
    /// a stream short of its plan as its status.
    void wrapUp(const std::string& error);

    void writeProbeHeader(uint8_t* buffer);
    void setSequenceNumber(uint8_t* buffer, uint32_t sequence, uint16_t size);

    std::shared_ptr<asio::ISocket> socket;
    asio::Endpoint destination;
    Clock clock_;
    bool ids64;
    std::size_t headerSize;
    // Monotonic nanoseconds; UNSET_NS until taken.
    int64_t startTime;
    int64_t endTime;
    /// Planned gap between two datagrams, nanoseconds; 0 without a plan.
    int64_t interval = 0;
    int64_t padLength = 0;
    int64_t lastPayloadSize = 0;
    int64_t packetSize = 0;
    int64_t payloadSize = 0;
    /// Planned datagrams; for an unpaced stream the datagrams sent.
    uint64_t packetCount = 0;
    /// Planned bytes on the wire.
    uint64_t byteCount = 0;
    /// Datagrams handed to the socket; the next sequence number.
    uint32_t sentCount = 0;
    /// Datagrams and bytes on the wire the socket took.
    uint64_t doneCount = 0;
    uint64_t doneBytes = 0;
    uint64_t burstSize = 0;
    uint64_t rateKbps;
    time_duration duration;
    int64_t durationNs;
    std::vector<std::vector<uint8_t>> sendBuffers;
    /// Completed asynchronous sends minus one.
    int32_t completedSends = -1;
    uint32_t nextBufferIndex = 0;
    /// Buffers handed out so far.
    uint64_t handedOut = 0;
    /// The datagrams of the burst being sent.
    std::vector<uint8_t*> burstPointers;
    std::vector<std::size_t> burstSizes;
    /// Buffers of the synchronous techniques, one per datagram of a batch.
    std::vector<std::vector<uint8_t>> syncBuffers;
    std::vector<uint8_t*> syncPointers;
    /// Sends on the kernel socket while the stream runs (made by the engine's I/O factory).
    asio::IDatagramSenderPtr sender;
    // "No buffers available" warnings: at most one per second, with a count.
    uint64_t noBufferEvents = 0;
    int64_t lastNoBufferWarning;
    // Timer pacing's two timers, cancelled at the stream's end: the next
    // burst (or retry), and the end at the latest.
    asio::IDeadlineTimerPtr sendTimer_;
    asio::IDeadlineTimerPtr deadlineTimer_;
};

} // namespace vx::ravlet
