/*
 * Puts a task's probes on the raw socket and follows each one to its outcome. The public send
 * calls fill a PacketEntry and lead to executePacketSending, either at once in the caller's thread
 * or after a timer wait on the task's strand. A busy socket re-arms the same timer and repeats the
 * attempt with the entry as it then stands; an outcome that is not retried goes through
 * callPacketSent to the task. A probe sent with capture is also recorded in flight, with a
 * separate timer for its reply. Waiting handlers hold the sender by plain pointer, so it must
 * outlive them.
 */
#include "prober/ProbeSender.h"
#include "prober/TaskEngineAccess.h"

#include "net/Connection.h"
#include "net/PacketAccess.h"
#include "prober/CaptureDispatch.h"
#include "prober/HandlerChecks.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <utility>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

// The waits double from 1 to 512 microseconds, 1023 in all, so a socket that stays busy costs
// about a millisecond plus timer latency before the task hears of it.
const std::array<time_duration, 10> ProbeSender::SEND_BACKOFF = {
    boost::posix_time::microseconds(1),   boost::posix_time::microseconds(2),   boost::posix_time::microseconds(4),
    boost::posix_time::microseconds(8),   boost::posix_time::microseconds(16),  boost::posix_time::microseconds(32),
    boost::posix_time::microseconds(64),  boost::posix_time::microseconds(128), boost::posix_time::microseconds(256),
    boost::posix_time::microseconds(512),
};

ProbeSender::ProbeSender(TimerMaker makeTimer, CaptureDispatch& captures, EngineStats& stats, IEngineClock& clock,
                         IRawSenderPtr rawSender)
    : makeTimer_(std::move(makeTimer)), captures_(captures), stats_(stats), clock_(clock),
      rawSender_(std::move(rawSender)) {}

void ProbeSender::sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& timeout,
                                 bool capture, const BeforeSendHook& beforeSend) {
    PacketEntry entry;
    entry.packet = packet;
    entry.timeout = timeout;
    // The timer drives the retries only; the first attempt runs now.
    const asio_lifetime_t binding{task, makeTimer_(), beforeSend};
    executePacketSending(binding, entry, capture, boost::system::error_code());
}

void ProbeSender::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                                      const BeforeSendHook& beforeSend) {
    PacketEntry entry;
    entry.packet = packet;
    entry.delay = delay;
    // Without capture no in-flight record is made, so the unset reply time-out is never read.
    scheduleDelayedSend(task, entry, false, beforeSend);
}

void ProbeSender::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                                      const time_duration& timeout, const BeforeSendHook& beforeSend) {
    PacketEntry entry;
    entry.packet = packet;
    entry.delay = delay;
    entry.timeout = timeout;
    scheduleDelayedSend(task, entry, true, beforeSend);
}

void ProbeSender::scheduleDelayedSend(const ProbeTaskPtr& task, const PacketEntry& entry, bool capture,
                                      const BeforeSendHook& beforeSend) {
    // One timer serves the delay and then every back-off retry of this send.
    const auto timer = makeTimer_();
    time_duration wait = entry.delay; // not-a-date-time: at once
    timer->expiresFromNow(wait);
    armSendAttempt(asio_lifetime_t{task, timer, beforeSend}, entry, capture);
}

void ProbeSender::armSendAttempt(const asio_lifetime_t& binding, const PacketEntry& entry, bool capture) {
    // The handler owns copies of the binding and the entry, so the task and its timer live until
    // the wait completes, whatever the caller does with its own.
    binding.timer->asyncWait(
        TaskEngineAccess::strand(*binding.task)
            ->wrapWaitHandler([this, binding, entry, capture](const boost::system::error_code& error) {
                if (!error) {
                    TaskEngineAccess::checkOnStrand(*binding.task, "send attempt");
                }
                // The lambda's captures are const, while an attempt changes its entry (hook,
                // capture handle, retry index), hence the working copy.
                PacketEntry attempt = entry;
                executePacketSending(binding, attempt, capture, error);
            }));
}

void ProbeSender::executePacketSending(const asio_lifetime_t& binding, PacketEntry& entry, bool capture,
                                       const boost::system::error_code& error) {
    const ProbeTaskPtr& task = binding.task;
    // Tested before anything is touched: a skipped attempt changes no counter and reports no send
    // to the task.
    if (!mayRunTaskHandler(task, error)) {
        return;
    }
    if (binding.timer) {
        const time_duration now = utils::wallClockNow();
        binding.timer->noteExpiry(now);
        binding.timer->waitUntilDue(now);
    }
    // Reading starts before the send, so that a reply that comes back at once is not missed.
    if (capture) {
        const PcapHandlePtr handle = captures_.acquirePcapHandle(task);
        entry.pcapHandle = handle;
        captures_.startReading(task, handle, true);
    }
    // Runs after the handle is set and before the clocks are read, so its own time does not count
    // as send time. What it changes in the entry is carried into the next retry.
    if (binding.beforeSend) {
        binding.beforeSend(entry);
    }

    const auto& log = task->getLogger();
    const std::shared_ptr<net::Connection>& connection = task->getConnection();
    // The wall-clock stamp can be compared with capture stamps; the duration uses the monotonic
    // clock, which a clock step does not disturb.
    const time_duration sendTime = clock_.wallClockNow();
    const time_duration started = clock_.monotonicNow();
    RawSendResult result;
    if (connection && entry.packet) {
        result = rawSender_->send(*connection, entry.packet);
    } else {
        // Neither error is in the retry set below, so a missing connection or packet is reported
        // after one attempt.
        result = RawSendResult::failed(connection ? EINVAL : ENOTCONN);
    }

    if (result.sent) {
        const time_duration elapsed = clock_.monotonicNow() - started;
        // The division truncates: 9,999 microseconds give 9 and no warning, 10,000 give 10 and a
        // warning, and only from 100,000 is ETIMEDOUT reported, although the packet has left.
        const auto elapsedMs = static_cast<int32_t>(elapsed.total_microseconds() / 1000);
        int reported = 0;
        if (elapsedMs > 9) {
            LOG4CXX_WARN(log.logger, log.prefix << "high sendto overhead: " << elapsedMs << " ms");
            if (elapsedMs > 99) {
                reported = ETIMEDOUT;
            }
        }
        ++stats_.packetsSent;
        stats_.bytesSent += entry.packet->getSize();
        // The record comes before the task's handler, which may end the task: the probe must
        // already be in flight by then.
        if (capture) {
            recordPendingPacket(task, entry);
        }
        callPacketSent(task, entry.packet, sendTime, reported);
        return;
    }

    // Counts attempts, not probes: a send that fails eleven times adds 11 here but reaches the
    // task once.
    ++stats_.errors;
    const int errorNumber = result.errorNumber;
    // The index runs from 0 to 9. At 10 the bound fails before the table is read, and the error
    // falls through to the task.
    if (binding.timer && (errorNumber == EAGAIN || errorNumber == EPERM) && entry.retryIndex < SEND_BACKOFF.size()) {
        time_duration delay = SEND_BACKOFF[entry.retryIndex];
        // Must precede armSendAttempt, which copies the entry; otherwise each retry would start
        // from the same index.
        ++entry.retryIndex;
        binding.timer->expiresFromNow(delay);
        armSendAttempt(binding, entry, capture);
        return;
    }
    callPacketSent(task, entry.packet, sendTime, errorNumber);
}

void ProbeSender::recordPendingPacket(const ProbeTaskPtr& task, const PacketEntry& entry) {
    const auto replyTimer = makeTimer_();
    CaptureDispatch::recordInFlight(task, entry, replyTimer);
    // Also true for the infinities, so any special value leaves the record without a time-out.
    if (entry.timeout.is_special()) {
        return; // never expires
    }
    time_duration wait = entry.timeout;
    replyTimer->expiresFromNow(wait);
    const asio_lifetime_t binding{task, replyTimer, BeforeSendHook()};
    const PacketPtr packet = entry.packet;
    replyTimer->asyncWait(TaskEngineAccess::strand(*task)->wrapWaitHandler(
        [this, binding, packet](const boost::system::error_code& error) {
            executePacketTimeout(binding, packet, error);
        }));
}

void ProbeSender::executePacketTimeout(const asio_lifetime_t& binding, const PacketPtr& packet,
                                       const boost::system::error_code& error) {
    const ProbeTaskPtr& task = binding.task;
    if (!mayRunTaskHandler(task, error)) {
        return;
    }
    TaskEngineAccess::checkOnStrand(*task, "reply time-out");
    // The timer was made for this one record, so it can tell apart two probes that carry the same
    // packet.
    CaptureDispatch::expireInFlight(task, binding.timer, packet);
}

void ProbeSender::callPacketSent(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& sendTime,
                                 int errorNumber) {
    // A slow send reported as ETIMEDOUT gets no trace. Error 0 also implies a packet, since a send
    // without one fails.
    if (errorNumber == 0 && utils::isVerbose()) {
        const auto& log = task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "Sent packet (raw socket):");
        net::logPacket(log.logger, packet, log4cxx::Level::getTrace());
    }
    task->handlePacketSent(packet, sendTime, boost::system::error_code(errorNumber, boost::system::system_category()));
}

} // namespace vx::ravlet::prober
