#pragma once
// The way of a captured packet to its task, shared by the engine and the fake
// engine of the tests, so that both match replies with one piece of code: the
// task's capture handles by filter, the duplicate filter, the walk over the
// probes in flight and the task's handlePacketArrived, handlePacketDuplicated
// and handlePacketCaptured; and the in-flight records that walk takes probes
// out of.
//
// Everything here runs on the task's strand: the task's handles, probes in
// flight and duplicate filter have no lock.

#include "prober/EngineStats.h"
#include "prober/PcapHandle.h"
#include "prober/ProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vx::ravlet::prober {

class CaptureDispatch {
public:
    /// Makes the task's capture handle for `filter`, ready to read (the real
    /// engine: a pooled capture attached to its loop, the filter installed).
    /// Throws PcapException.
    using HandleMaker = std::function<PcapHandlePtr(const ProbeTaskPtr& task, const std::string& filter)>;

    /// What became of one captured packet.
    enum class Outcome {
        TASK_FINISHED, ///< the task is over: nothing was offered
        MALFORMED,     ///< no whole IP packet in the frame: dropped
        DUPLICATE,     ///< seen before: handlePacketDuplicated
        ACCEPTED,      ///< a probe in flight matched it, or the passive capture is over
        NOT_ACCEPTED,  ///< offered, and the task wants more
    };

    /// `stats` counts what the capture callbacks see; it must outlive this.
    CaptureDispatch(HandleMaker makeHandle, EngineStats& stats);
    CaptureDispatch(const CaptureDispatch&) = delete;
    CaptureDispatch& operator=(const CaptureDispatch&) = delete;

    // --- Capture handles.
    /// The task's handle for its current filter, made on first use. Throws PcapException.
    PcapHandlePtr acquirePcapHandle(const ProbeTaskPtr& task);
    /// Installs the capture callback on the handle and starts reading. In
    /// match mode captures are offered to the probes in flight of that handle,
    /// else to handlePacketCaptured.
    void startReading(const ProbeTaskPtr& task, const PcapHandlePtr& handle, bool matchMode);
    /// Passive capture with the task's current filter. Throws PcapException.
    void startPacketCapture(const ProbeTaskPtr& task);
    /// Closes and forgets the task's handle for `filter`; false when there is none.
    bool stopPacketCapture(const ProbeTaskPtr& task, const std::string& filter);
    /// Statistics of the task's handle for its current filter; false when there is none.
    bool getPcapStats(const ProbeTaskPtr& task, uint32_t& received, uint32_t& dropped);

    // --- Captured packets.
    /// Body of every capture callback: counts the packet, dispatches it, then
    /// reads on, or cancels `replyTimer` (may be empty) once it was accepted.
    void pcapAsyncReadHandler(const ProbeTaskPtr& task, const asio::IDeadlineTimerPtr& replyTimer,
                              const PcapHandlePtr& handle, bool matchMode, PacketPtr packet,
                              const boost::posix_time::time_duration& captureTime);
    /// One captured packet for the task: the cooked-capture header goes, a
    /// malformed frame is dropped, a TCP or UDP packet seen before is a
    /// duplicate, anything else is offered for matching (match mode) or to the
    /// passive capture.
    Outcome dispatch(const ProbeTaskPtr& task, const PcapHandlePtr& handle, bool matchMode, PacketPtr packet,
                     const boost::posix_time::time_duration& captureTime);
    /// Offers the capture to the task's probes in flight on `handle`, oldest
    /// first; the first that the task accepts leaves flight.
    bool handlePacketArrived(const ProbeTaskPtr& task, const PcapHandlePtr& handle, const PacketPtr& packet,
                             const boost::posix_time::time_duration& captureTime);
    bool handlePacketCaptured(const ProbeTaskPtr& task, const PacketPtr& packet,
                              const boost::posix_time::time_duration& captureTime);
    void handlePacketDuplicated(const ProbeTaskPtr& task, const PacketPtr& packet,
                                const boost::posix_time::time_duration& captureTime);

    // --- Probes in flight.
    /// Records a probe that left with capture; `replyTimer` (may be empty) is its own reply time-out.
    static void recordInFlight(const ProbeTaskPtr& task, const PacketEntry& entry,
                               const asio::IDeadlineTimerPtr& replyTimer);
    /// The reply time-out `replyTimer` of `packet` ran out: the probe leaves
    /// flight and the task hears of it. False when a capture matched it meanwhile.
    static bool expireInFlight(const ProbeTaskPtr& task, const asio::IDeadlineTimerPtr& replyTimer,
                               const PacketPtr& packet);
    /// The task ended: every reply time-out is cancelled and the probes are forgotten.
    static void dropInFlight(const ProbeTaskPtr& task);

private:
    HandleMaker makeHandle_;
    EngineStats& stats_;
};

using CaptureDispatchPtr = std::shared_ptr<CaptureDispatch>;

} // namespace vx::ravlet::prober
