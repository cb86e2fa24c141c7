#pragma once
// What only an engine touches of a task: the strand it runs on, its probes in
// flight, its capture handles by filter, its duplicate filter and its
// transmit ring. Tasks never see these; the engine's classes (and the fake
// engine of the tests, an engine too) reach them through here.
//
// All of it belongs to the task's strand: only code running there touches it,
// so it has no lock.

#include "asio/Asio.h"
#include "prober/ProbeTask.h"

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace vx::ravlet::prober {

class TaskEngineAccess {
public:
    TaskEngineAccess() = delete;

    static const asio::IStrandPtr& strand(const ProbeTask& task) { return task.strand_; }
    /// Set once, when the engine launches the task.
    static void setStrand(ProbeTask& task, asio::IStrandPtr strand) { task.strand_ = std::move(strand); }
    static std::list<PendingPacket>& inFlight(ProbeTask& task) { return task.inFlight_; }
    static std::unordered_map<std::string, PcapHandlePtr>& pcapHandles(ProbeTask& task) { return task.pcapHandles_; }
    static utils::ReceivedPackets& duplicateFilter(ProbeTask& task) { return task.duplicateFilter_; }
    static const std::shared_ptr<utils::PacketRingBuffer>& ringBuffer(const ProbeTask& task) {
        return task.ringBuffer_;
    }
};

} // namespace vx::ravlet::prober
