#include "prober/CaptureDispatch.h"
#include "prober/TaskEngineAccess.h"

#include "net/PacketAccess.h"
#include "utils/Logging.h"

#include <log4cxx/logger.h>

#include <utility>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

namespace {

// A copy of the packet without its first layer (the cooked-capture header).
PacketPtr withoutFirstLayer(const PacketPtr& packet) {
    auto stripped = std::make_shared<net::packet::Packet>();
    const auto& layers = packet->getLayers();
    for (std::size_t i = 1; i < layers.size(); ++i) {
        stripped->pushLayer(layers[i]->clone());
    }
    stripped->setTruncated(packet->isTruncated());
    return stripped;
}

bool startsWithCookedHeader(const PacketPtr& packet) {
    const auto* first = packet->getLayer(0);
    return first != nullptr && (first->getProtocolId() == net::packet::protocol::SLL ||
                                first->getProtocolId() == net::packet::protocol::SLL2);
}

} // namespace

CaptureDispatch::CaptureDispatch(HandleMaker makeHandle, EngineStats& stats)
    : makeHandle_(std::move(makeHandle)), stats_(stats) {}

// ---------------------------------------------------------------------------
// Capture handles

PcapHandlePtr CaptureDispatch::acquirePcapHandle(const ProbeTaskPtr& task) {
    const auto& log = task->getLogger();
    const std::string filter = task->getCaptureFilter();
    if (filter.empty()) {
        LOG4CXX_WARN(log.logger, log.prefix << "Unable to acquire pcap, the filter is missing");
        throw PcapException("Unable to acquire pcap, the filter is missing");
    }
    auto& handles = TaskEngineAccess::pcapHandles(*task);
    const auto found = handles.find(filter);
    if (found != handles.end()) {
        return found->second;
    }
    PcapHandlePtr handle;
    try {
        handle = makeHandle_(task, filter);
    } catch (const PcapException& e) {
        LOG4CXX_WARN(log.logger, log.prefix << "Failed to activate pcap " << e.what());
        throw;
    }
    handles.emplace(filter, handle);
    return handle;
}

void CaptureDispatch::startReading(const ProbeTaskPtr& task, const PcapHandlePtr& handle, bool matchMode) {
    // A match cancels the matched probe's own time-out (its record holds the
    // timer), so the callback carries no timer.
    handle->setCallback(
        [this, task, matchMode](const PcapHandlePtr& from, PacketPtr packet, time_duration captureTime) {
            pcapAsyncReadHandler(task, nullptr, from, matchMode, std::move(packet), captureTime);
        });
    handle->asyncRead();
}

void CaptureDispatch::startPacketCapture(const ProbeTaskPtr& task) {
    startReading(task, acquirePcapHandle(task), false);
}

bool CaptureDispatch::stopPacketCapture(const ProbeTaskPtr& task, const std::string& filter) {
    // The handle table belongs to the task's strand.
    TaskEngineAccess::checkOnStrand(*task, "stop capture");
    auto& handles = TaskEngineAccess::pcapHandles(*task);
    const auto found = handles.find(filter);
    if (found == handles.end()) {
        return false;
    }
    const PcapHandlePtr handle = found->second;
    handles.erase(found);
    handle->close();
    return true;
}

bool CaptureDispatch::getPcapStats(const ProbeTaskPtr& task, uint32_t& received, uint32_t& dropped) {
    auto& handles = TaskEngineAccess::pcapHandles(*task);
    const auto found = handles.find(task->getCaptureFilter());
    if (found == handles.end()) {
        return false;
    }
    pcap_stat statistics{};
    if (!found->second->getStats(statistics)) {
        return false;
    }
    received = statistics.ps_recv;
    dropped = statistics.ps_drop + statistics.ps_ifdrop;
    return true;
}

// ---------------------------------------------------------------------------
// Captured packets

void CaptureDispatch::pcapAsyncReadHandler(const ProbeTaskPtr& task, const asio::IDeadlineTimerPtr& replyTimer,
                                           const PcapHandlePtr& handle, bool matchMode, PacketPtr packet,
                                           const time_duration& captureTime) {
    ++stats_.packetsReceived;
    stats_.bytesReceived += packet->getSize();
    TaskEngineAccess::checkOnStrand(*task, "capture");
    switch (dispatch(task, handle, matchMode, std::move(packet), captureTime)) {
    case Outcome::TASK_FINISHED:
        return;
    case Outcome::MALFORMED:
        ++stats_.packetsMalformed;
        break;
    case Outcome::ACCEPTED:
        if (replyTimer) {
            replyTimer->cancel();
        }
        return;
    case Outcome::DUPLICATE:
    case Outcome::NOT_ACCEPTED:
        break;
    }
    handle->asyncRead();
}

CaptureDispatch::Outcome CaptureDispatch::dispatch(const ProbeTaskPtr& task, const PcapHandlePtr& handle,
                                                   bool matchMode, PacketPtr packet, const time_duration& captureTime) {
    if (task->isFinished()) {
        return Outcome::TASK_FINISHED;
    }
    const auto& log = task->getLogger();
    if (startsWithCookedHeader(packet)) {
        packet = withoutFirstLayer(packet);
    }
    // What the network sent is never trusted: a frame without a whole IP
    // packet in it is counted and dropped, and the capture goes on.
    if (packet->getIpLayer() == nullptr || packet->isTruncated()) {
        if (log.logger->isTraceEnabled()) {
            LOG4CXX_TRACE(log.logger, log.prefix << (packet->getIpLayer() == nullptr ? "Found packet without IP layer: "
                                                                                     : "Found truncated packet: ")
                                                 << *packet);
        }
        return Outcome::MALFORMED;
    }
    if (utils::isVerbose()) {
        LOG4CXX_TRACE(log.logger, log.prefix << "Captured packet:");
        net::logPacket(log.logger, packet, log4cxx::Level::getTrace());
    }
    // The same TCP or UDP packet seen twice (it may come through two
    // captures) is matched once; ICMP replies always pass.
    if (task->getCheckDuplicates() && packet->getIcmpLayer() == nullptr &&
        !TaskEngineAccess::duplicateFilter(*task).addPacket(packet, &log)) {
        handlePacketDuplicated(task, packet, captureTime);
        return Outcome::DUPLICATE;
    }
    const bool accepted = matchMode ? handlePacketArrived(task, handle, packet, captureTime)
                                    : handlePacketCaptured(task, packet, captureTime);
    return accepted ? Outcome::ACCEPTED : Outcome::NOT_ACCEPTED;
}

bool CaptureDispatch::handlePacketArrived(const ProbeTaskPtr& task, const PcapHandlePtr& handle,
                                          const PacketPtr& packet, const time_duration& captureTime) {
    const auto& log = task->getLogger();
    auto& inFlight = TaskEngineAccess::inFlight(*task);
    // Records appended while walking (a task sending from its handler) are reached too.
    for (auto record = inFlight.begin(); record != inFlight.end(); ++record) {
        if (record->pcapHandle != handle) {
            continue;
        }
        const PacketPtr probe = record->packet;
        if (task->handlePacketArrived(probe, packet, captureTime)) {
            if (utils::isVerbose()) {
                LOG4CXX_TRACE(log.logger, log.prefix << "Response matched the following probe:");
                net::logPacket(log.logger, probe, log4cxx::Level::getTrace());
            }
            // A task that ended in its handler has no probes in flight any more.
            if (!task->isFinished()) {
                if (record->replyTimer) {
                    record->replyTimer->cancel();
                }
                inFlight.erase(record);
            }
            return true;
        }
        if (task->isFinished()) {
            return false;
        }
    }
    if (utils::isVerbose()) {
        LOG4CXX_TRACE(log.logger, log.prefix << "Response not matched any of the probes.");
    }
    return false;
}

bool CaptureDispatch::handlePacketCaptured(const ProbeTaskPtr& task, const PacketPtr& packet,
                                           const time_duration& captureTime) {
    const bool finished = task->handlePacketCaptured(packet, captureTime);
    if (finished && utils::isVerbose()) {
        const auto& log = task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "Packet capture finished.");
    }
    return finished;
}

void CaptureDispatch::handlePacketDuplicated(const ProbeTaskPtr& task, const PacketPtr& packet,
                                             const time_duration& captureTime) {
    const auto& log = task->getLogger();
    LOG4CXX_TRACE(log.logger, log.prefix << "Received duplicate packet");
    task->handlePacketDuplicated(packet, captureTime);
}

// ---------------------------------------------------------------------------
// Probes in flight

void CaptureDispatch::recordInFlight(const ProbeTaskPtr& task, const PacketEntry& entry,
                                     const asio::IDeadlineTimerPtr& replyTimer) {
    TaskEngineAccess::inFlight(*task).emplace_back(entry, replyTimer);
}

bool CaptureDispatch::expireInFlight(const ProbeTaskPtr& task, const asio::IDeadlineTimerPtr& replyTimer,
                                     const PacketPtr& packet) {
    // The record that owns this timer: the probe is still in flight unless a
    // capture matched it meanwhile.
    auto& inFlight = TaskEngineAccess::inFlight(*task);
    auto record = inFlight.begin();
    while (record != inFlight.end() && !(record->replyTimer == replyTimer && record->packet == packet)) {
        ++record;
    }
    if (record == inFlight.end()) {
        return false;
    }
    if (utils::isVerbose()) {
        const auto& log = task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "Packet matching expired (probe):");
        net::logPacket(log.logger, record->packet, log4cxx::Level::getTrace());
    }
    // Out of flight before the task hears of it: a task that ends in its
    // handler leaves no record behind for its owner to find.
    const PacketPtr probe = record->packet;
    const time_duration timeout = record->timeout;
    inFlight.erase(record);
    task->handlePacketExpired(probe, timeout);
    return true;
}

void CaptureDispatch::dropInFlight(const ProbeTaskPtr& task) {
    auto& inFlight = TaskEngineAccess::inFlight(*task);
    for (auto& record : inFlight) {
        if (record.replyTimer) {
            record.replyTimer->cancel();
        }
    }
    inFlight.clear();
}

} // namespace vx::ravlet::prober
