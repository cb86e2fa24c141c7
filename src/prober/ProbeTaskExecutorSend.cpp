// Probe sending on a task's raw sockets: the send with its back-off retries on
// a busy socket, the in-flight record of a probe sent with capture, and the
// reply time-out that each such probe owns.

#include "prober/ProbeTaskExecutor.h"

#include "net/Connection.h"
#include "net/PacketAccess.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

// Waits before each retry, indexed by the entry's retryIndex. They double from 1 to 512
// microseconds and add up to 1023, so counting from index 0 a busy socket gets up to eleven
// attempts within a little over a millisecond of waiting.
const std::array<time_duration, 10> ProbeTaskExecutor::SEND_BACKOFF = {
    boost::posix_time::microseconds(1),   boost::posix_time::microseconds(2),   boost::posix_time::microseconds(4),
    boost::posix_time::microseconds(8),   boost::posix_time::microseconds(16),  boost::posix_time::microseconds(32),
    boost::posix_time::microseconds(64),  boost::posix_time::microseconds(128), boost::posix_time::microseconds(256),
    boost::posix_time::microseconds(512),
};

// The first attempt runs inside this call, so beforeSend and the task's handlePacketSent can run
// before it returns.
void ProbeTaskExecutor::sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& timeout,
                                       bool capture, const BeforeSendHook& beforeSend) {
    requireLoop("sendTaskPacket");
    PacketEntry entry;
    entry.packet = packet;
    entry.timeout = timeout;
    // The timer drives the retries only; the first attempt runs now.
    const asio_lifetime_t binding{task, createTimer(), beforeSend};
    // A default error code means success, so this direct call passes for a timer wait that ended
    // normally.
    executePacketSending(binding, entry, capture, boost::system::error_code());
}

// Sends without capture: no in-flight record is made, and the task hears only of the send itself.
void ProbeTaskExecutor::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                                            const time_duration& delay, const BeforeSendHook& beforeSend) {
    PacketEntry entry;
    entry.packet = packet;
    entry.delay = delay;
    scheduleDelayedSend(task, entry, false, beforeSend);
}

// Sends with capture. The time-out starts after the send and not at this call: a delay of 20 ms
// and a time-out of 100 ms let the probe expire about 120 ms from now.
void ProbeTaskExecutor::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                                            const time_duration& delay, const time_duration& timeout,
                                            const BeforeSendHook& beforeSend) {
    PacketEntry entry;
    entry.packet = packet;
    entry.delay = delay;
    entry.timeout = timeout;
    scheduleDelayedSend(task, entry, true, beforeSend);
}

void ProbeTaskExecutor::scheduleDelayedSend(const ProbeTaskPtr& task, const PacketEntry& entry, bool capture,
                                            const BeforeSendHook& beforeSend) {
    requireLoop("sendTaskPacketAfter");
    const auto timer = createTimer();
    time_duration wait = entry.delay; // not-a-date-time: at once
    timer->expiresFromNow(wait);
    armSendAttempt(asio_lifetime_t{task, timer, beforeSend}, entry, capture);
}

// Shared by delayed first sends and retries. The handler holds its own copies of binding and
// entry, as the caller's are gone when it runs, but it holds the executor as a plain pointer, so
// the executor must outlive the wait.
void ProbeTaskExecutor::armSendAttempt(const asio_lifetime_t& binding, const PacketEntry& entry, bool capture) {
    binding.timer->asyncWait(binding.task->getStrand()->wrapWaitHandler(
        [this, binding, entry, capture](const boost::system::error_code& error) {
            // The captured entry is const inside the lambda, while an attempt advances retryIndex,
            // so it works on a copy.
            PacketEntry attempt = entry;
            executePacketSending(binding, attempt, capture, error);
        }));
}

// Writes errorNumber only on failure; the caller sets it to 0 beforehand.
bool ProbeTaskExecutor::sendRawPacket(net::Connection& connection, const PacketPtr& packet, int& errorNumber) {
    if (connection.sendPacket(packet)) {
        return true;
    }
    errorNumber = connection.getLastError();
    return false;
}

// Makes one attempt, which ends in callPacketSent or arms the timer for the next one. If
// mayRunTaskHandler refuses, the chain stops with no report to the task. Whatever stands before
// the send, capture set-up and hook included, is repeated on a retry.
void ProbeTaskExecutor::executePacketSending(const asio_lifetime_t& binding, PacketEntry& entry, bool capture,
                                             const boost::system::error_code& error) {
    const ProbeTaskPtr& task = binding.task;
    if (!mayRunTaskHandler(task, error)) {
        return;
    }
    if (binding.timer) {
        const time_duration now = utils::wallClockNow();
        binding.timer->noteExpiry(now);
        binding.timer->waitUntilDue(now);
    }
    // Reading starts before the send, since a fast reply could otherwise arrive before anyone
    // listens.
    if (capture) {
        const PcapHandlePtr handle = acquirePcapHandle(task);
        // Stored in the entry so that recordPendingPacket copies the handle into the in-flight
        // record.
        entry.pcapHandle = handle;
        // A match cancels the matched probe's own time-out (its record holds
        // the timer), so the callback carries no timer.
        handle->setCallback([this, task](const PcapHandlePtr& from, PacketPtr packet, time_duration captureTime) {
            pcapAsyncReadHandler(task, nullptr, from, true, std::move(packet), captureTime);
        });
        handle->asyncRead();
    }
    if (binding.beforeSend) {
        binding.beforeSend(entry);
    }

    const auto& log = task->getLogger();
    const std::shared_ptr<net::Connection>& connection = task->getConnection();
    // The wall-clock time is what the task is told; the duration is measured on the monotonic
    // clock, which a clock adjustment cannot distort.
    const time_duration sendTime = wallClockNow();
    const time_duration started = monotonicNow();
    int errorNumber = 0;
    bool sent = false;
    if (connection && entry.packet) {
        sent = sendRawPacket(*connection, entry.packet, errorNumber);
    } else {
        // Neither of these codes is retried, so a missing packet or connection is reported to the
        // task at once.
        errorNumber = connection ? EINVAL : ENOTCONN;
    }

    if (sent) {
        const time_duration elapsed = monotonicNow() - started;
        // Division drops the fraction: 9999 microseconds count as 9 ms and pass silently, 10000
        // give the warning, and 100000 are also reported as ETIMEDOUT.
        const auto elapsedMs = static_cast<int32_t>(elapsed.total_microseconds() / 1000);
        int reported = 0;
        if (elapsedMs > 9) {
            LOG4CXX_WARN(log.logger, log.prefix << "high sendto overhead: " << elapsedMs << " ms");
            if (elapsedMs > 99) {
                // The packet has still gone out: it is counted and, with capture, recorded as in
                // flight. Only the code given to the task changes.
                reported = ETIMEDOUT;
            }
        }
        ++stats_.packetsSent;
        stats_.bytesSent += entry.packet->getSize();
        // Recorded before callPacketSent, so the task's handler already finds the probe in flight.
        if (capture) {
            recordPendingPacket(task, entry);
        }
        callPacketSent(task, entry.packet, sendTime, reported);
        return;
    }

    // Counts failed attempts, not failed packets: three busy attempts followed by a success add 3
    // errors and 1 sent packet.
    ++stats_.errors;
    // The size check keeps the index within the table: after the tenth retry retryIndex is 10, and
    // the next failure goes to the task.
    if (binding.timer && (errorNumber == EAGAIN || errorNumber == EPERM) && entry.retryIndex < SEND_BACKOFF.size()) {
        time_duration delay = SEND_BACKOFF[entry.retryIndex];
        // Must come before armSendAttempt, which copies the entry; otherwise the next attempt
        // would see the old index and repeat the same wait without end.
        ++entry.retryIndex;
        binding.timer->expiresFromNow(delay);
        armSendAttempt(binding, entry, capture);
        return;
    }
    callPacketSent(task, entry.packet, sendTime, errorNumber);
}

void ProbeTaskExecutor::recordPendingPacket(const ProbeTaskPtr& task, const PacketEntry& entry) {
    const auto replyTimer = createTimer();
    // The record and the time-out handler share this timer, which lets executePacketTimeout find
    // the record by it.
    task->getInFlight().emplace_back(entry, replyTimer);
    // Special values such as not-a-date-time or infinity leave the timer unarmed, so no time-out
    // removes this record.
    if (entry.timeout.is_special()) {
        return; // never expires
    }
    time_duration wait = entry.timeout;
    replyTimer->expiresFromNow(wait);
    const asio_lifetime_t binding{task, replyTimer, BeforeSendHook()};
    const PacketPtr packet = entry.packet;
    replyTimer->asyncWait(
        task->getStrand()->wrapWaitHandler([this, binding, packet](const boost::system::error_code& error) {
            executePacketTimeout(binding, packet, error);
        }));
}

void ProbeTaskExecutor::executePacketTimeout(const asio_lifetime_t& binding, const PacketPtr& packet,
                                             const boost::system::error_code& error) {
    const ProbeTaskPtr& task = binding.task;
    if (!mayRunTaskHandler(task, error)) {
        return;
    }
    // The record that owns this timer: the probe is still in flight unless a
    // capture matched it meanwhile.
    auto& inFlight = task->getInFlight();
    auto record = inFlight.begin();
    // Records can come and go while the timer runs, so the handler searches by timer and packet
    // instead of keeping an iterator.
    while (record != inFlight.end() && !(record->replyTimer == binding.timer && record->packet == packet)) {
        ++record;
    }
    if (record == inFlight.end()) {
        return;
    }
    if (utils::isVerbose()) {
        const auto& log = task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "Packet matching expired (probe):");
        net::logPacket(log.logger, record->packet, log4cxx::Level::getTrace());
    }
    // Out of flight before the task hears of it: a task that ends in its
    // handler leaves no record behind for its owner to find.
    const PacketPtr probe = record->packet;
    // Copied out, like the packet, because erase destroys the record that handlePacketExpired
    // would otherwise be reading.
    const time_duration timeout = record->timeout;
    inFlight.erase(record);
    task->handlePacketExpired(probe, timeout);
}

void ProbeTaskExecutor::callPacketSent(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& sendTime,
                                       int errorNumber) {
    if (errorNumber == 0 && utils::isVerbose()) {
        const auto& log = task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "Sent packet (raw socket):");
        net::logPacket(log.logger, packet, log4cxx::Level::getTrace());
    }
    // Zero becomes a code that tests as no error, so one handler serves both success and failure.
    task->handlePacketSent(packet, sendTime, boost::system::error_code(errorNumber, boost::system::system_category()));
}

} // namespace vx::ravlet::prober
