#include "ThroughputUdpProbeTask.h"

#include "asio/Asio.h"
#include "net/Connection.h"
#include "net/ThroughputUdpProbeHeader.h"
#include "prober/IProbeTaskServices.h"
#include "utils/TimeUtils.h"

#include <boost/system/system_error.hpp>
#include <log4cxx/logger.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace vx::ravlet {

namespace {

using boost::posix_time::time_duration;

constexpr int64_t UNSET_NS = std::numeric_limits<int64_t>::min();
constexpr int64_t NS_PER_US = 1000;
constexpr int64_t NS_PER_MS = 1000 * 1000;
constexpr int64_t NS_PER_S = 1000 * 1000 * 1000;

/// Next attempt after the send ring was found full.
constexpr int64_t RETRY_DELAY_US = 50;
/// Busy-wait pacing gives up once the stream is this far past its duration.
constexpr int64_t OVERRUN_LIMIT_NS = 200 * NS_PER_MS;
/// Timer pacing ends at the latest this long after the planned duration.
const time_duration HARD_DEADLINE_MARGIN = boost::posix_time::seconds(3);
/// Timer pacing sends one burst about every 10 ms.
constexpr double BURST_PERIOD_US = 10000.0;
/// From this many datagrams per burst on, timers are too coarse: busy wait.
constexpr uint64_t BUSY_WAIT_BURST = 50;
/// Ring buffers per datagram of a burst.
constexpr uint64_t RING_BURSTS = 10;
/// Unpaced sending one datagram at a time reads the clock once per this many
/// datagrams; sending in batches, once per batch.
constexpr uint64_t UNPACED_CLOCK_EVERY = 10;
/// The synchronous techniques hand the socket up to this many datagrams in
/// one call (a late busy-wait stream catches up, an unpaced one always)...
constexpr std::size_t SYNC_BATCH = 32;
/// ... from buffers holding at most this many bytes together.
constexpr std::size_t SYNC_RING_BYTES = 1024 * 1024;
/// At most one "No buffers available" warning per this period.
constexpr int64_t NO_BUFFER_WARNING_PERIOD_NS = NS_PER_S;

/// Busy-wait pacing sleeps with this timer slack: the kernel ends the sleeps
/// when asked instead of up to 50 us later, and the spin after them is short.
constexpr unsigned long BUSY_WAIT_TIMER_SLACK_NS = 1;

// IP and UDP header bytes per datagram.
constexpr int64_t OVERHEAD_IPV4 = 28;
constexpr int64_t OVERHEAD_IPV6 = 48;
// The largest UDP payload of one datagram.
constexpr int64_t MAX_PAYLOAD_IPV4 = 65535 - OVERHEAD_IPV4;
constexpr int64_t MAX_PAYLOAD_IPV6 = 65535 - 8;

/// Busy-wait pacing sleeps between datagrams that are at least this far
/// apart. Closer ones spin: the sends fill most of each gap, a group's wait
/// is short, and one sleep that wakes late (tens of microseconds on a virtual
/// machine) puts many datagrams behind their schedule, to leave in a burst.
constexpr int64_t SLEEP_FROM_INTERVAL_NS = 40 * NS_PER_US;
/// Where datagrams are closer, a wait longer than this (the stream's start)
/// sleeps until this much before its end and spins the rest.
constexpr int64_t SPIN_ONLY_NS = 80 * NS_PER_US;

// Sleeps through what it can of each wait and spins the last stretch,
// learning from the stream's own sleeps how long that has to be.
ThroughputUdpProbeTask::Clock sleepingClock() {
    ThroughputUdpProbeTask::Clock clock;
    clock.now = &utils::monotonicNanos;
    auto waiter = std::make_shared<utils::PreciseWaiter>();
    clock.waitUntil = [waiter](int64_t target) { return waiter->waitUntil(target); };
    return clock;
}

ThroughputUdpProbeTask::Clock spinningClock() {
    ThroughputUdpProbeTask::Clock clock;
    clock.now = &utils::monotonicNanos;
    clock.waitUntil = [](int64_t target) {
        int64_t now = utils::monotonicNanos();
        if (target - now > SPIN_ONLY_NS) {
            utils::sleepUntilNanos(target - SPIN_ONLY_NS);
            now = utils::monotonicNanos();
        }
        return utils::spinUntilNanos(target, now);
    };
    return clock;
}

time_duration nsToDuration(int64_t ns) { return boost::posix_time::microseconds(ns / NS_PER_US); }

void cancelTimer(asio::IDeadlineTimerPtr& timer) {
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

std::string fixed1(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------
// Results

ThroughputUdpProbeTask::Results::Results(const asio::Endpoint& source, const asio::Endpoint& target,
                                         uint64_t packetCount, uint64_t byteCount, uint16_t wireSize,
                                         const time_duration& elapsedTime)
    : ProbeTaskResult(source, target, 0, 0, 0, 0, 0, std::string()), packets(packetCount), bytes(byteCount),
      packetSize(wireSize), elapsed(elapsedTime) {
    status_ = SUCCESS;
}

std::string ThroughputUdpProbeTask::Results::summary() {
    std::ostringstream out;
    const bool timed = !elapsed.is_special();
    const uint32_t elapsedMs = timed ? static_cast<uint32_t>(elapsed.total_microseconds() / 1000) : 0;
    out << packets << " pkts @ ";
    if (packets > 0 && elapsedMs > 0) {
        const float megabits = static_cast<float>(static_cast<double>(bytes) * 8 / 1000 / 1000);
        const float mbps = megabits / static_cast<float>(elapsedMs) * 1000.0f;
        const float msPerPacket = static_cast<float>(elapsedMs) / static_cast<float>(packets);
        out << fixed1(mbps) << " mbps (" << fixed1(msPerPacket) << " ms)";
    } else {
        out << "N/A";
    }
    out << "; ";
    if (timed) {
        out << elapsedMs << " ms;";
    } else {
        out << "N/A;";
    }
    return out.str();
}

std::string ThroughputUdpProbeTask::Results::report() { return summary() + "\n"; }

// ---------------------------------------------------------------------------
// The plan

ThroughputUdpProbeTask::ThroughputUdpProbeTask(const log4cxx::LoggerPtr& logger,
                                               std::shared_ptr<net::Connection>& connection, int64_t payload,
                                               uint64_t rate, const time_duration& streamDuration)
    : ProbeTask(logger, connection), clock_(sleepingClock()), startTime(UNSET_NS), endTime(UNSET_NS),
      payloadSize(payload), rateKbps(rate), duration(streamDuration),
      durationNs(streamDuration.is_special() ? 0 : streamDuration.total_microseconds() * NS_PER_US),
      lastNoBufferWarning(UNSET_NS) {
    socket = connection ? connection->getSocket() : nullptr;
    if (!socket) {
        throw std::runtime_error("Connection has no UDP socket");
    }
    ids64 = connection->needs64BitIds();
    headerSize = net::ThroughputUdpProbeHeader::headerSize(ids64);
    if (static_cast<uint64_t>(payloadSize) < headerSize) {
        throw std::runtime_error("Packet size too small");
    }
    const bool ipv6 = connection->layer3_.isIpv6;
    const int64_t overhead = ipv6 ? OVERHEAD_IPV6 : OVERHEAD_IPV4;
    const int64_t maxPayload = ipv6 ? MAX_PAYLOAD_IPV6 : MAX_PAYLOAD_IPV4;
    if (static_cast<uint64_t>(payloadSize) > static_cast<uint64_t>(maxPayload)) {
        throw std::runtime_error("Packet size too large");
    }
    padLength = payloadSize - static_cast<int64_t>(headerSize);
    packetSize = payloadSize + overhead;
    lastPayloadSize = payloadSize;

    if (rateKbps > 0) {
        // Whole seconds; what a shorter stream would carry is not planned.
        const int64_t seconds = duration.is_special() ? 0 : duration.total_seconds();
        const uint64_t total = seconds > 0 ? rateKbps * static_cast<uint64_t>(seconds) * 1000 / 8 : 0;
        const uint64_t wire = static_cast<uint64_t>(packetSize);
        uint64_t count = total / wire;
        byteCount = count * wire;
        const uint32_t remainder = static_cast<uint32_t>(total - count * wire);
        const int64_t remainderPayload = static_cast<int64_t>(headerSize) + remainder - overhead;
        if (remainder > static_cast<uint64_t>(overhead) && remainderPayload <= maxPayload) {
            lastPayloadSize = remainderPayload;
            ++count;
            byteCount += remainder;
        }
        packetCount = count;
        if (packetCount > 0) {
            interval = durationNs / static_cast<int64_t>(packetCount);
            const int64_t intervalUs = durationNs / NS_PER_US / static_cast<int64_t>(packetCount);
            if (intervalUs <= 0) {
                burstSize = std::numeric_limits<uint64_t>::max();
            } else {
                burstSize = static_cast<uint64_t>(std::llround(BURST_PERIOD_US / static_cast<double>(intervalUs)));
                burstSize = std::max<uint64_t>(burstSize, 1);
            }
        }
    }

    if (getTechnique() == Technique::TIMER && packetCount > 0) {
        // Every buffer holds the largest datagram it may carry: the
        // remainder datagram can be longer than the others.
        const std::size_t bufferSize = static_cast<std::size_t>(std::max(payloadSize, lastPayloadSize));
        sendBuffers.assign(burstSize * RING_BURSTS, std::vector<uint8_t>(bufferSize, 0));
        for (auto& buffer : sendBuffers) {
            writeProbeHeader(buffer.data());
        }
        burstPointers.assign(burstSize, nullptr);
        burstSizes.assign(burstSize, 0);
    } else {
        // A few buffers, so that a batch of datagrams can go in one call.
        const std::size_t buffers =
            std::clamp<std::size_t>(SYNC_RING_BYTES / static_cast<std::size_t>(payloadSize), 1, SYNC_BATCH);
        syncBuffers.assign(buffers, std::vector<uint8_t>(static_cast<std::size_t>(payloadSize), 0));
        for (auto& buffer : syncBuffers) {
            // An unpaced stream has no planned count: its header says 0.
            writeProbeHeader(buffer.data());
            syncPointers.push_back(buffer.data());
        }
    }

    if (interval > 0 && interval < SLEEP_FROM_INTERVAL_NS) {
        clock_ = spinningClock();
    }

    socket->setDscp(static_cast<uint8_t>(connection->layer3_.dscp));
    socket->setDontFragment(true);
}

ThroughputUdpProbeTask::~ThroughputUdpProbeTask() = default;

ThroughputUdpProbeTask::Technique ThroughputUdpProbeTask::getTechnique() const {
    if (rateKbps == 0) {
        return Technique::UNPACED;
    }
    return burstSize >= BUSY_WAIT_BURST ? Technique::BUSY_WAIT : Technique::TIMER;
}

time_duration ThroughputUdpProbeTask::getInterval() const {
    if (packetCount == 0 || rateKbps == 0) {
        return boost::posix_time::not_a_date_time;
    }
    return nsToDuration(interval);
}

void ThroughputUdpProbeTask::writeProbeHeader(uint8_t* buffer) {
    net::ThroughputUdpProbeHeader::Fields fields;
    fields.ids64 = ids64;
    fields.agentId = connection_->agentId_;
    fields.taskId = connection_->taskId_;
    fields.round = connection_->round_;
    fields.packetCount = packetCount;
    fields.sequence = 0;
    fields.durationSeconds = static_cast<uint16_t>(duration.is_special() ? 0 : duration.total_seconds());
    fields.padLength = static_cast<uint16_t>(padLength);
    net::ThroughputUdpProbeHeader::write(buffer, fields);
}

void ThroughputUdpProbeTask::setSequenceNumber(uint8_t* buffer, uint32_t sequence, uint16_t size) {
    net::ThroughputUdpProbeHeader::setSequence(buffer, ids64, sequence, size);
}

// ---------------------------------------------------------------------------
// Start and end

void ThroughputUdpProbeTask::start() {
    if (logger_.logger->isTraceEnabled()) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using UDP mode with " << packetSize << " byte packets");
    }
    destination = connection_->getDestinationEndpoint();
    const auto executor = engine();
    sender = executor->createDatagramSender(socket, destination,
                                            std::max<std::size_t>(syncPointers.size(), burstPointers.size()),
                                            getTechnique() != Technique::TIMER);
    switch (getTechnique()) {
    case Technique::UNPACED:
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using no wait technique");
        sendAtMaximumRate();
        finishUnlessStopped();
        return;
    case Technique::BUSY_WAIT:
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using busy wait technique");
        spinAndSend();
        finishUnlessStopped();
        return;
    case Technique::TIMER:
        break;
    }
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using timeout-based technique");
    if (packetCount == 0) {
        finish(std::string());
        return;
    }
    deadlineTimer_ = scheduleCallbackWeakly<ThroughputUdpProbeTask>(
        duration + HARD_DEADLINE_MARGIN, [](ThroughputUdpProbeTask& task) { task.handleHardDeadline(); });
    sendTimeoutBasedPacket();
}

void ThroughputUdpProbeTask::abort(const std::string& reason) { finish(reason); }

void ThroughputUdpProbeTask::finishUnlessStopped() {
    // A stream cut short by the engine's stop ends by that stop (its abort,
    // queued on the strand), not as a stream that ran its course.
    if (!isStopRequested()) {
        finish(std::string());
    }
}

void ThroughputUdpProbeTask::finish(const std::string& error) {
    finishTask([this, &error] { wrapUp(error); });
}

void ThroughputUdpProbeTask::wrapUp(const std::string& error) {
    sender.reset();
    // A pending timer's wait would hold the ended task, up to the stream's
    // duration and 3 s for a stream ended early.
    cancelTimer(sendTimer_);
    cancelTimer(deadlineTimer_);
    time_duration elapsed = boost::posix_time::not_a_date_time;
    if (startTime != UNSET_NS && endTime != UNSET_NS) {
        elapsed = nsToDuration(endTime - startTime);
    }
    auto result = std::make_shared<Results>(connection_->getSourceEndpoint(), connection_->getDestinationEndpoint(),
                                            doneCount, doneBytes, static_cast<uint16_t>(packetSize), elapsed);
    const bool shortOfPlan = rateKbps > 0 && doneCount < packetCount;
    if (!error.empty()) {
        result->setError(error);
    } else if (shortOfPlan) {
        result->status_ = prober::ProbeTaskResult::UNREACHABLE_TX_RATE;
    }
    if ((shortOfPlan || !error.empty()) && logger_.logger->isDebugEnabled()) {
        std::ostringstream line;
        line << "Stream ended after " << result->summary() << " " << doneCount;
        if (rateKbps > 0) {
            line << " of " << packetCount << " planned datagrams sent";
        } else {
            // An unpaced stream plans no count, only its duration.
            const int64_t ranMs = elapsed.is_special() ? 0 : elapsed.total_milliseconds();
            line << " datagrams sent in " << ranMs << " of " << durationNs / NS_PER_MS << " planned ms";
        }
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << line.str());
    }
    results_ = result;
}

// ---------------------------------------------------------------------------
// Timer pacing

uint8_t* ThroughputUdpProbeTask::takeFreeBuffer() {
    const uint64_t outstanding = handedOut - static_cast<uint64_t>(static_cast<int64_t>(completedSends) + 1);
    if (sendBuffers.empty() || outstanding >= sendBuffers.size()) {
        throw NoBufferAvailable();
    }
    uint8_t* buffer = sendBuffers[nextBufferIndex].data();
    nextBufferIndex = static_cast<uint32_t>((nextBufferIndex + 1) % sendBuffers.size());
    ++handedOut;
    return buffer;
}

void ThroughputUdpProbeTask::warnNoBuffer() {
    ++noBufferEvents;
    const int64_t now = clock_.now();
    if (lastNoBufferWarning != UNSET_NS && now - lastNoBufferWarning < NO_BUFFER_WARNING_PERIOD_NS) {
        return;
    }
    LOG4CXX_WARN(logger_.logger, logger_.prefix << "No buffers available, retrying in " << RETRY_DELAY_US << "us ("
                                                << noBufferEvents << " times since the last warning)");
    lastNoBufferWarning = now;
    noBufferEvents = 0;
}

void ThroughputUdpProbeTask::sendTimeoutBasedPacket() {
    if (isFinished()) {
        return;
    }
    const bool rescheduling = startTime != UNSET_NS;
    const uint64_t n = std::min<uint64_t>(burstSize, packetCount - sentCount);
    const auto self = shared_from_this();
    const uint32_t first = sentCount;
    std::size_t taken = 0;
    bool ringFull = false;
    for (; taken < n; ++taken) {
        const uint32_t sequence = sentCount;
        const int64_t size = sequence + 1 == packetCount ? lastPayloadSize : payloadSize;
        try {
            burstPointers[taken] = takeFreeBuffer();
        } catch (const NoBufferAvailable&) {
            // sentCount still names this datagram: the retry sends it.
            warnNoBuffer();
            scheduleNextSend(RETRY_DELAY_US * NS_PER_US);
            ringFull = true;
            break;
        }
        burstSizes[taken] = static_cast<std::size_t>(size);
        setSequenceNumber(burstPointers[taken], sequence, static_cast<uint16_t>(size));
        sentCount = sequence + 1;
    }
    // While no asynchronous send is outstanding, the datagrams the socket
    // takes at once (in one call) are complete at once, without a trip
    // through the event loop. Completions stay in send order: what the socket
    // did not take goes through the event loop, after them.
    std::size_t direct = 0;
    int directError = 0;
    if (taken > 0 && sender && sender->isDirect() && handedOut - taken == static_cast<uint64_t>(completedSends + 1)) {
        direct = sender->trySendBatch(burstPointers.data(), burstSizes.data(), taken, directError);
        if (directError == EAGAIN) {
            directError = 0; // a full send queue: the event loop waits for it
        }
    }
    if (directError == 0) {
        const auto executor = taken > direct ? engine() : nullptr;
        for (std::size_t i = direct; i < taken; ++i) {
            const uint32_t sequence = first + static_cast<uint32_t>(i);
            const std::size_t size = burstSizes[i];
            executor->startSocketSendTo(
                self, socket, destination, burstPointers[i], size,
                [this, self, sequence, size](const boost::system::error_code& error, std::size_t) {
                    handleWrite(self, error, sequence, size);
                });
        }
        if (rescheduling && !ringFull && sentCount < packetCount) {
            scheduleNextSend(nextBurstDue() - clock_.now());
        }
    }
    for (std::size_t i = 0; i < direct; ++i) {
        handleWrite(self, boost::system::error_code(), first + static_cast<uint32_t>(i), burstSizes[i]);
    }
    if (directError != 0) {
        handleWrite(self, boost::system::error_code(directError, boost::system::system_category()),
                    first + static_cast<uint32_t>(direct), 0);
    }
}

// A burst leaves when its last datagram is due on the stream's schedule:
// timer lateness does not pile up, and the stream's last datagram leaves at
// its own due time, so the stream spans its duration and no less.
int64_t ThroughputUdpProbeTask::nextBurstDue() const {
    return dueTime(std::min<uint64_t>(static_cast<uint64_t>(sentCount) + burstSize, packetCount) - 1);
}

int64_t ThroughputUdpProbeTask::dueTime(uint64_t sequence) const {
    return startTime +
           static_cast<int64_t>(static_cast<__int128>(sequence) * durationNs / static_cast<__int128>(packetCount));
}

void ThroughputUdpProbeTask::scheduleNextSend(int64_t delayNs) {
    // One at a time: a re-arm replaces the timer armed before.
    cancelTimer(sendTimer_);
    sendTimer_ = scheduleCallbackWeakly<ThroughputUdpProbeTask>(
        nsToDuration(std::max<int64_t>(delayNs, 0)),
        [](ThroughputUdpProbeTask& task) { task.sendTimeoutBasedPacket(); });
}

void ThroughputUdpProbeTask::handleWrite(const prober::ProbeTaskPtr&, const boost::system::error_code& error,
                                         uint32_t sequence, std::size_t size) {
    if (error) {
        if (isFinished()) {
            return;
        }
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Failed writing to socket: " << error.message());
        endTime = clock_.now();
        finish("Failed writing to socket: " + error.message());
        return;
    }
    ++completedSends;
    if (isFinished()) {
        return;
    }
    const int64_t now = clock_.now();
    ++doneCount;
    doneBytes += static_cast<uint64_t>(size) + static_cast<uint64_t>(packetSize - payloadSize);
    if (sequence == 0) {
        startTime = now;
    }
    if (sequence + 1 == packetCount) {
        endTime = now;
        finish(std::string());
    } else if (sequence == 0) {
        scheduleNextSend(nextBurstDue() - now);
    }
}

void ThroughputUdpProbeTask::handleHardDeadline() {
    if (isFinished()) {
        return;
    }
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Finishing task due to hard deadline");
    endTime = clock_.now();
    finish(std::string());
}

// ---------------------------------------------------------------------------
// Busy-wait pacing: datagram i leaves at start + i * duration / count on the
// monotonic clock. The schedule is absolute, so a late datagram makes none of
// the following ones late; a stream that falls too far behind stops short.
// Where one call to the socket takes most of an interval, the datagrams go in
// small groups, each leaving when its last datagram is due: no datagram
// leaves early, and the socket is called as often as it can keep up with.

namespace {

// The schedule, stepped from one datagram to the next: the due time of
// datagram i is start + floor(i * duration / count), kept as quotient and
// remainder instead of a 128-bit division per datagram.
class DueTimes {
public:
    DueTimes(int64_t start, int64_t duration, uint64_t count)
        : start_(start), step_(count > 0 ? duration / static_cast<int64_t>(count) : 0),
          extra_(count > 0 ? static_cast<uint64_t>(duration % static_cast<int64_t>(count)) : 0), count_(count) {}

    /// When the current datagram is due.
    int64_t current() const { return start_ + quotient_; }
    void advance() {
        quotient_ += step_;
        remainder_ += extra_;
        if (remainder_ >= count_) {
            ++quotient_;
            remainder_ -= count_;
        }
    }
    void advance(uint64_t n) {
        for (; n > 0; --n) {
            advance();
        }
    }
    /// How many datagrams from the current one on are due by `t`, at most `limit`.
    uint64_t dueBy(int64_t t, uint64_t limit) const {
        DueTimes next = *this;
        uint64_t n = 0;
        for (; n < limit && next.current() <= t; ++n) {
            next.advance();
        }
        return n;
    }

private:
    int64_t start_;
    int64_t step_;
    uint64_t extra_;
    uint64_t count_;
    int64_t quotient_ = 0;
    uint64_t remainder_ = 0;
};

// The size of the groups, from how long the calls took for the datagrams
// they carried. It grows by one after SLOW_CALLS calls in a row took over
// 80 % of the time their datagrams span (the socket keeps putting the stream
// behind), and shrinks by one after a call that took under 40 % (a group one
// smaller still leaves room). A single slow call does not count: sends that
// now and then take several intervals (the kernel finishing other work on
// this CPU) are caught up by the late path, and a group would hold every
// later datagram back by its size.
class GroupSize {
public:
    explicit GroupSize(uint64_t limit) : limit_(limit) {}

    uint64_t current() const { return size_; }
    void update(int64_t callNs, uint64_t callCount, int64_t intervalNs) {
        const int64_t span = intervalNs * static_cast<int64_t>(callCount);
        if (callNs * 5 > span * 4) {
            if (++slowCalls_ >= SLOW_CALLS && size_ < limit_) {
                ++size_;
                slowCalls_ = 0;
            }
            return;
        }
        slowCalls_ = 0;
        if (callNs * 5 < span * 2 && size_ > 1) {
            --size_;
        }
    }

private:
    static constexpr int SLOW_CALLS = 4;
    uint64_t limit_;
    uint64_t size_ = 1;
    int slowCalls_ = 0;
};

} // namespace

void ThroughputUdpProbeTask::spinAndSend() {
    const utils::ScopedTimerSlack slack(BUSY_WAIT_TIMER_SLACK_NS);
    asio::IDatagramSender& out = *sender;
    const std::size_t size = syncBuffers.front().size();
    const uint64_t batchLimit = std::min<uint64_t>(out.batchLimit(), syncPointers.size());
    std::string error;
    DueTimes due(0, durationNs, packetCount);
    GroupSize group(batchLimit);
    // The last call made on time: when it began and what it carried.
    int64_t callStart = UNSET_NS;
    uint64_t callCount = 0;
    // A stop of the engine ends the stream as it stands: its end waits on the strand.
    while (sentCount < packetCount && !isStopRequested()) {
        int64_t t = clock_.now();
        uint64_t count = 1;
        if (sentCount == 0) {
            startTime = t;
            due = DueTimes(startTime, durationNs, packetCount);
        } else {
            if (callStart != UNSET_NS) {
                group.update(t - callStart, callCount, interval);
                callStart = UNSET_NS;
            }
            const uint64_t left = packetCount - sentCount;
            if (t - startTime - durationNs >= OVERRUN_LIMIT_NS) {
                if (left > 10) {
                    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Stopping packet sending due to timeout, having "
                                                                 << left << " packets still to be sent");
                }
                break;
            }
            if (t < due.current()) {
                // On time: the group leaves when its last datagram is due.
                count = std::min(group.current(), left);
                DueTimes last = due;
                last.advance(count - 1);
                // The call is timed from when the wait really ended: a wait
                // that the scheduler ended late says nothing of the socket.
                callStart = clock_.waitUntil(last.current());
                t = last.current();
                callCount = count;
            } else {
                // Running late: every datagram already due leaves now, in one batch.
                count = due.dueBy(t, std::min(batchLimit, left));
            }
        }
        const uint32_t before = sentCount;
        if (!sendSyncBatch(out, size, count, t, error)) {
            break;
        }
        due.advance(sentCount - before);
    }
    if (!error.empty()) {
        finish(error);
    }
}

bool ThroughputUdpProbeTask::sendSyncBatch(asio::IDatagramSender& out, std::size_t size, uint64_t count, int64_t t,
                                           std::string& error) {
    for (uint64_t i = 0; i < count; ++i) {
        setSequenceNumber(syncPointers[i], static_cast<uint32_t>(sentCount + i), static_cast<uint16_t>(size));
    }
    std::size_t sent;
    try {
        sent = out.sendBatch(syncPointers.data(), size, static_cast<std::size_t>(count));
    } catch (const boost::system::system_error& e) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Error writing to socket: " << e.what());
        error = std::string("Error writing to socket: ") + e.what();
        return false;
    }
    sentCount += static_cast<uint32_t>(sent);
    doneCount += sent;
    doneBytes += sent * static_cast<uint64_t>(packetSize);
    endTime = t;
    return true;
}

// ---------------------------------------------------------------------------
// Unpaced: as fast as the socket takes them, until the duration has passed.

void ThroughputUdpProbeTask::sendAtMaximumRate() {
    asio::IDatagramSender& out = *sender;
    const std::size_t size = syncBuffers.front().size();
    const uint64_t batch = std::min<uint64_t>(out.batchLimit(), syncPointers.size());
    std::string error;
    startTime = clock_.now();
    int64_t t = startTime;
    uint64_t sinceClock = 0;
    for (;;) {
        if (!sendSyncBatch(out, size, batch, t, error)) {
            break;
        }
        sinceClock += batch;
        if (batch > 1 || sinceClock >= UNPACED_CLOCK_EVERY) {
            t = clock_.now();
            endTime = t;
            sinceClock = 0;
        }
        if (t - startTime >= durationNs || isStopRequested()) {
            break;
        }
    }
    packetCount = doneCount;
    endTime = doneCount > 0 ? clock_.now() : UNSET_NS;
    byteCount = packetCount * static_cast<uint64_t>(packetSize);
    if (!error.empty()) {
        finish(error);
    }
}

} // namespace vx::ravlet
