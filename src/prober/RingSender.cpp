/*
 * Works in two stages. The first stage wraps the packets in entries and queues a timer wait on the
 * task's strand; the second, run by that wait, applies the hook, checks sizes, fills ring frames
 * and has the ring send them. What belongs to one batch travels in the queued handler, not in this
 * object, but the handler holds a plain `this`, so the sender must outlive each queued wait.
 */
#include "prober/RingSender.h"

#include "prober/HandlerChecks.h"
#include "prober/TaskEngineAccess.h"
#include "utils/PacketRingBuffer.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

RingSender::RingSender(TimerMaker makeTimer, IEngineClock& clock, ReportSent reportSent)
    : makeTimer_(std::move(makeTimer)), clock_(clock), reportSent_(std::move(reportSent)) {}

void RingSender::sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets, int batch,
                                       const time_duration& interval, const BeforeSendHook& beforeSend) {
    const asio::IStrandPtr& strand = TaskEngineAccess::strand(*task);
    // Without a strand nothing is queued, and the caller gets the exception directly rather than a
    // failure report.
    if (!strand) {
        throw std::logic_error("ProbeTaskExecutor::sendTaskPacketsOnRing: task " + task->getType() +
                               " has not been launched");
    }
    std::vector<PacketEntry> entries(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        entries[i].packet = packets[i];
    }
    const auto timer = makeTimer_();
    time_duration now = boost::posix_time::not_a_date_time; // the next loop turn
    timer->expiresFromNow(now);
    // The handler carries the timer, task and hook with it, since this function returns and drops
    // its own timer pointer before the wait completes.
    const asio_lifetime_t binding{task, timer, beforeSend};
    timer->asyncWait(strand->wrapWaitHandler(
        TaskEngineAccess::checkedOnStrand(task, "ring send",
                                          asio::WaitHandler([this, binding, entries = std::move(entries), batch,
                                                             interval](const boost::system::error_code& error) {
                                              // The lambda is not mutable, so its entries are
                                              // const; the by-value parameter gives the hook a
                                              // copy it may change.
                                              executeRingSending(binding, entries, batch, interval, error);
                                          }))));
}

void RingSender::executeRingSending(const asio_lifetime_t& binding, std::vector<PacketEntry> entries, int batch,
                                    const time_duration& interval, const boost::system::error_code& error) {
    const ProbeTaskPtr& task = binding.task;
    if (!mayRunTaskHandler(task, error)) {
        return;
    }
    const auto& log = task->getLogger();
    const std::shared_ptr<utils::PacketRingBuffer>& ring = TaskEngineAccess::ringBuffer(*task);
    if (!ring) {
        LOG4CXX_WARN(log.logger, log.prefix << "Ring buffer not initialized.");
        reportFailure(task, ENODEV);
        return;
    }

    // Every packet is checked before the first frame is taken, so that a
    // refused batch leaves the ring's cursor where the kernel is.
    std::vector<std::vector<uint8_t>> bytes;
    bytes.reserve(entries.size());
    for (PacketEntry& entry : entries) {
        // The hook comes before getBytes, so what it changes in the entry is what gets measured
        // and sent.
        if (binding.beforeSend) {
            binding.beforeSend(entry);
        }
        // An entry without a packet becomes an empty byte string: it passes the size check and
        // still takes a frame, so frames and entries stay equal in number.
        bytes.push_back(entry.packet ? entry.packet->getBytes() : std::vector<uint8_t>());
        if (bytes.back().size() > ring->getFrameSize()) {
            LOG4CXX_WARN(log.logger, log.prefix << "RingBuffer: a packet of " << bytes.back().size()
                                                << " bytes does not fit a frame of " << ring->getFrameSize()
                                                << " bytes.");
            reportFailure(task, EMSGSIZE);
            return;
        }
    }

    int result = 0;
    try {
        std::vector<tpacket_hdr*> frames;
        frames.reserve(bytes.size());
        for (const auto& packet : bytes) {
            frames.push_back(ring->fillFrame(packet.data(), static_cast<unsigned>(packet.size())));
        }
        // Exactly 5 microseconds still takes the single flush, where `batch` plays no part; 6
        // microseconds is paced.
        if (interval > boost::posix_time::microseconds(5)) {
            result = ring->sendFramesAtInterval(frames, batch, interval, WARN_THRESHOLD_MS, FAIL_THRESHOLD_MS);
        } else {
            result = ring->sendFrames(frames, WARN_THRESHOLD_MS, FAIL_THRESHOLD_MS);
        }
    } catch (const std::runtime_error& e) {
        // The kernel kept the ring's frames.
        LOG4CXX_WARN(log.logger, log.prefix << e.what());
        // Stored rather than reported here, so that a thrown error and a returned one share the
        // single report below.
        result = ENOBUFS;
    }
    if (result != 0) {
        reportFailure(task, result);
    }
}

// The time is taken when the failure is reported, not when the batch began.
void RingSender::reportFailure(const ProbeTaskPtr& task, int errorNumber) {
    reportSent_(task, std::make_shared<net::packet::Packet>(), clock_.wallClockNow(), errorNumber);
}

} // namespace vx::ravlet::prober
