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
#include <utility>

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

    /// Where the engine enters one of the task's hooks from a handler it
    /// scheduled: in debug builds (the ASan and TSan suites), a task entered
    /// off its strand is a broken invariant that ends the process (FATAL,
    /// crash hooks, SIGABRT). A task not launched yet has no strand to be on.
    static void checkOnStrand(const ProbeTask& task, const char* hook) {
#ifndef NDEBUG
        if (task.strand_ && !task.strand_->runningInThisThread()) {
            reportOffStrand(task, hook);
        }
#else
        (void)task;
        (void)hook;
#endif
    }

    /// `handler`, checking in debug builds that each call runs on the task's
    /// strand (checkOnStrand); release builds get `handler` back as it is.
    template <class Handler>
    static Handler checkedOnStrand(const ProbeTaskPtr& task, const char* hook, Handler handler) {
#ifndef NDEBUG
        return Handler([weakTask = std::weak_ptr<ProbeTask>(task), hook, handler](auto&&... args) {
            if (const auto checked = weakTask.lock()) {
                checkOnStrand(*checked, hook);
            }
            handler(std::forward<decltype(args)>(args)...);
        });
#else
        (void)task;
        (void)hook;
        return handler;
#endif
    }

private:
    [[noreturn]] static void reportOffStrand(const ProbeTask& task, const char* hook);
};

} // namespace vx::ravlet::prober
