#pragma once
// What only an engine touches of a task: its binding to the engine (the
// engine's services and the strand it runs on), the engine's own end of it,
// its probes in flight, its capture handles by filter, its duplicate filter
// and its transmit ring. Tasks never see these; the engine's classes (and the
// fake engine of the tests, an engine too) reach them through here.
//
// All of it but the binding and the end belongs to the task's strand: only
// code running there touches it, so it has no lock. The binding is made once,
// before the task runs, and the end's bits are atomic.

#include "asio/Asio.h"
#include "prober/ProbeTask.h"

#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace vx::ravlet::prober {

class TaskEngineAccess {
public:
    TaskEngineAccess() = delete;

    /// What the engine does first with a task it launches, on the task's strand.
    enum class FirstStep {
        /// Start it (unless an end comes before the start runs: isEndTaken).
        START,
        /// End it (endByEngine): the engine ended it while it was queued.
        END,
        /// Tell itself that the task is done (taskIsDone): the task was ended
        /// before its launch and its result is written.
        COMPLETE,
        /// Nothing: the task's end is writing its result on another thread
        /// and tells the engine itself.
        NONE,
    };

    /// Binds the task to the engine that launches it, once: the engine's
    /// services (held weakly) and the task's strand. Says what the engine
    /// must do first; a task ended before its launch is never started. Any
    /// thread; nothing of the task runs yet.
    static FirstStep attach(ProbeTask& task, std::weak_ptr<IProbeTaskServices> services, asio::IStrandPtr strand) {
        task.executor_ = std::move(services);
        task.strand_ = std::move(strand);
        const uint8_t before = task.endState_.fetch_or(ProbeTask::ATTACHED, std::memory_order_acq_rel);
        if ((before & ProbeTask::WRITTEN) != 0) {
            return FirstStep::COMPLETE;
        }
        if ((before & ProbeTask::ENDING) != 0) {
            return FirstStep::NONE;
        }
        return (before & ProbeTask::STOPPING) != 0 ? FirstStep::END : FirstStep::START;
    }
    /// The engine's end of the task is asked for, from any thread. True when
    /// the task is attached: the caller then runs endByEngine on its strand;
    /// false: the launch to come does (FirstStep::END).
    static bool requestEnd(ProbeTask& task) {
        return (task.endState_.fetch_or(ProbeTask::STOPPING, std::memory_order_acq_rel) & ProbeTask::ATTACHED) != 0;
    }
    /// The engine's end has been asked for.
    static bool isEndRequested(const ProbeTask& task) {
        return (task.endState_.load(std::memory_order_acquire) & ProbeTask::STOPPING) != 0;
    }
    /// The task has taken its way out (it may still be writing its result).
    static bool isEndTaken(const ProbeTask& task) {
        return (task.endState_.load(std::memory_order_acquire) & ProbeTask::ENDING) != 0;
    }
    /// The task base's step for the engine's own ends, on the task's strand.
    static void endByEngine(ProbeTask& task) { task.endByEngine(); }
    /// An engine's first step with a task it launched (`step`, from attach),
    /// on the task's strand: the start (inline: start() alone, for a task
    /// run in place on its parent's strand), or `tellDone(task)` for a task
    /// ended before its launch, then `runEnd(task)` (the engine's own end)
    /// for an end the engine asked for before the start: while queued, or
    /// since the launch.
    template <class TellDone, class RunEnd>
    static void runFirstStep(const ProbeTaskPtr& task, FirstStep step, bool inlineStart, TellDone tellDone,
                             RunEnd runEnd) {
        if (step == FirstStep::COMPLETE) {
            tellDone(task);
        } else if (step == FirstStep::START && !isEndRequested(*task) && !isEndTaken(*task) && !task->isFinished()) {
            if (inlineStart) {
                task->start();
            } else {
                checkOnStrand(*task, "start");
                task->startTask();
            }
            return;
        }
        if (isEndRequested(*task)) {
            runEnd(task);
        }
    }
    /// The task's engine: empty before the launch and once the engine is gone.
    static std::shared_ptr<IProbeTaskServices> services(const ProbeTask& task) { return task.executor_.lock(); }
    /// A host's binding of a task it has not added yet (ProbeTask::setExecutor),
    /// which the launch replaces. Once attached the binding is the launching
    /// engine's, read on other threads without a lock: naming that engine
    /// again changes nothing, and another throws std::logic_error.
    static void bindServices(ProbeTask& task, std::weak_ptr<IProbeTaskServices> services) {
        if ((task.endState_.load(std::memory_order_acquire) & ProbeTask::ATTACHED) == 0) {
            task.executor_ = std::move(services);
            return;
        }
        if (task.executor_.owner_before(services) || services.owner_before(task.executor_)) {
            throw std::logic_error(task.getType() + ": a launched task stays bound to the engine that launched it");
        }
    }

    static const asio::IStrandPtr& strand(const ProbeTask& task) { return task.strand_; }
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
