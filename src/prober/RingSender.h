#pragma once
// Batch sends through a task's packet transmit ring: the probes are copied
// into ring frames and handed to the kernel in batches, one batch per
// interval, on the task's strand (which the paced batches block meanwhile).
//
// One report for the whole batch and only for a failure: the task's
// handlePacketSent gets an empty packet with the error number. A task
// without a ring gets ENODEV (WARN "Ring buffer not initialized."), a probe
// longer than a frame EMSGSIZE, a ring that keeps its frames ENOBUFS; none of
// them is thrown out of the handler.

#include "asio/Asio.h"
#include "prober/IEngineClock.h"
#include "prober/ProbeSender.h"
#include "prober/ProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace vx::ravlet::prober {

class RingSender {
public:
    /// A new deadline timer on the engine's event loop.
    using TimerMaker = std::function<asio::IDeadlineTimerPtr()>;
    /// Reports a send outcome to the task (the engine's callPacketSent).
    using ReportSent = std::function<void(const ProbeTaskPtr& task, const PacketPtr& packet,
                                          const boost::posix_time::time_duration& sendTime, int errorNumber)>;

    /// Paced batches warn at this average time per frame, and stop and report
    /// ETIMEDOUT at the second.
    static constexpr int WARN_THRESHOLD_MS = 10;
    static constexpr int FAIL_THRESHOLD_MS = 100;

    /// `clock` stamps the reports; it must outlive this.
    RingSender(TimerMaker makeTimer, IEngineClock& clock, ReportSent reportSent);
    RingSender(const RingSender&) = delete;
    RingSender& operator=(const RingSender&) = delete;

    /// Sends the packets on the task's strand, after this call: `batch` frames
    /// per flush, one flush per `interval` (an interval of 5 microseconds or
    /// less: all in one flush). `beforeSend` runs for each packet before it is
    /// copied into its frame.
    void sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets, int batch,
                               const boost::posix_time::time_duration& interval, const BeforeSendHook& beforeSend);

    /// The batch send, on the task's strand.
    void executeRingSending(const asio_lifetime_t& binding, std::vector<PacketEntry> entries, int batch,
                            const boost::posix_time::time_duration& interval, const boost::system::error_code& error);

private:
    void reportFailure(const ProbeTaskPtr& task, int errorNumber);

    const TimerMaker makeTimer_;
    IEngineClock& clock_;
    const ReportSent reportSent_;
};

using RingSenderPtr = std::shared_ptr<RingSender>;

} // namespace vx::ravlet::prober
