#pragma once
// What a task asks of the engine while it runs: sends, timers, captures,
// socket I/O, sub-tasks, its own end and the clock. ProbeTaskExecutor is the
// real engine; a synchronous stand-in with a manual clock (tests/support/
// FakeEngine) drives tasks in tests without privileges or threads.
//
// A task reaches the engine through ProbeTask::engine() and calls these
// from its own strand; handlers they start later run on that strand too. A
// task ends through ProbeTask::finishTask, which calls taskIsDone.
// Tasks never see their strand: every asynchronous operation a task starts
// goes through here, and the engine wraps its completion in the strand.

#include "asio/Asio.h"
#include "asio/Endpoint.h"
#include "prober/IEngineClock.h"
#include "prober/IProbeTaskExecutor.h"
#include "prober/ProbeTask.h"
#include "prober/TaskEngineAccess.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <log4cxx/logger.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx::ravlet::prober {

class IProbeTaskServices : public IProbeTaskExecutor, public IEngineClock {
public:
    using time_duration = boost::posix_time::time_duration;

    ~IProbeTaskServices() override = default;

    // --- The task's life.
    /// Ends the task; exactly once per task. A second call throws std::runtime_error.
    virtual void taskIsDone(ProbeTaskPtr task) = 0;
    /// The engine's number of the task; 0 for a task it does not hold.
    virtual uint16_t getTaskId(const ProbeTaskPtr& task) = 0;
    /// Runs `fn` later on the task's strand, also for a task that has ended
    /// meanwhile, unless the engine's loop ends first (its stop(), or its
    /// destruction): `fn` is then destroyed at that end without running. Once
    /// the loop has ended the post is refused: false, `fn` is let go at once
    /// without running, and the engine keeps `task` until it is destroyed
    /// itself, so that the caller's thread never lets go of it last. Reads
    /// `task` only until `fn` is queued: `fn` may hold the last reference to
    /// it (detail::postHeldTask).
    virtual bool postToTaskStrand(const ProbeTaskPtr& task, boost::function<void()> fn) = 0;
    /// Adds `child` as addProbeTask does; `onDone` runs on the strand of `parent`,
    /// in turn with the parent's other handlers. A child added while the
    /// engine is ending `parent` is ended with it, without starting.
    virtual void addSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) = 0;
    /// The same, but `child` starts without the dispatch delay, as with
    /// runProbeTask: for a parent whose step must not wait for the additions
    /// of others (each addition puts every queued task's start off again).
    virtual void runSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) = 0;

    // --- Clock: wallClockNow and monotonicNow (IEngineClock), as the engine sees them.

    // --- Timers; each runs on the task's strand and does nothing once the task is done.
    /// handleTimeout(timerId) after the delay.
    virtual asio::IDeadlineTimerPtr scheduleTaskTimeout(const ProbeTaskPtr& task, const time_duration& delay,
                                                        int timerId) = 0;
    /// `callback` after the delay.
    virtual asio::IDeadlineTimerPtr scheduleTaskCallback(const ProbeTaskPtr& task, const time_duration& delay,
                                                         boost::function<void()> callback) = 0;
    /// handleCaptureExpired() after the time-out.
    virtual asio::IDeadlineTimerPtr scheduleCaptureTimeout(const ProbeTaskPtr& task, const time_duration& timeout) = 0;

    // --- Probes on the connection's raw sockets.
    /// Sends now; with capture the replies are offered to handlePacketArrived
    /// until one matches or `timeout` runs out (handlePacketExpired).
    virtual void sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& timeout,
                                bool capture, const BeforeSendHook& beforeSend) = 0;
    /// Sends after `delay`, without capture.
    virtual void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                                     const BeforeSendHook& beforeSend) = 0;
    /// Sends after `delay`, with capture and a reply time-out.
    virtual void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                                     const time_duration& timeout, const BeforeSendHook& beforeSend) = 0;
    /// One packet of the container per interval, on the executor-wide schedule.
    virtual void schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                         const time_duration& interval, const BeforeSendHook& beforeSend) = 0;
    /// One packet of the container per interval, on the task's own schedule.
    virtual void schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                               const time_duration& interval, bool capture,
                                               const BeforeSendHook& beforeSend) = 0;
    /// Drops the task's periodic packets of that interval.
    virtual void cancelPeriodicSending(const ProbeTaskPtr& task, const time_duration& interval) = 0;
    /// One batch through the task's transmit ring.
    virtual void sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets, int batch,
                                       const time_duration& interval, const BeforeSendHook& beforeSend) = 0;

    // --- Captures.
    /// Passive capture with the task's current filter: every packet goes to
    /// handlePacketCaptured. Throws PcapException.
    virtual void startPacketCapture(const ProbeTaskPtr& task) = 0;
    /// Closes the task's capture for `filter` (the filter text a capture was
    /// started with); false when the task has none for it.
    virtual bool stopPacketCapture(const ProbeTaskPtr& task, const std::string& filter) = 0;
    /// Statistics of the task's capture for its current filter; false when there is none.
    virtual bool getPcapStats(const ProbeTaskPtr& task, uint32_t& received, uint32_t& dropped) = 0;

    // --- Ordinary sockets.
    virtual void startTcpAccept(const ProbeTaskPtr& task, const asio::ISocketPtr& listener) = 0;
    virtual void startSocketTcpRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                                    const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                                    std::size_t size) = 0;
    virtual void startSocketRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                                 const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                                 std::size_t size) = 0;
    /// Takes up to `size` bytes of what arrives on a TCP socket and throws
    /// them away uncopied (ISocket::asyncDiscardSome); `handler` gets how
    /// many, on the task's strand, unless the task is gone or finished or the
    /// read was cancelled. Errors reach the handler.
    virtual void startSocketDiscard(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, std::size_t size,
                                    asio::ReadHandler handler) = 0;
    virtual void sendSocketPacket(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, PacketPtr packet) = 0;
    /// Connects a TCP socket; `handler` runs on the task's strand.
    virtual void startSocketConnect(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                    const asio::Endpoint& destination, asio::ConnectHandler handler) = 0;
    /// The TLS handshake of a connected socket; `handler` runs on the task's strand.
    virtual void startSocketHandshake(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                      asio::HandshakeHandler handler) = 0;
    /// One datagram to `destination`; `data` stays the caller's until
    /// `handler` runs, on the task's strand.
    virtual void startSocketSendTo(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                   const asio::Endpoint& destination, const void* data, std::size_t size,
                                   asio::WriteHandler handler) = 0;
    virtual std::shared_ptr<asio::SocketBuffer> createSocketBuffer(const std::weak_ptr<asio::ISocket>& socket,
                                                                   const asio::Endpoint& peer, std::size_t size) = 0;
    /// A batch sender of datagrams on an open UDP socket, made by the engine's
    /// I/O factory (IAsioFactory::createDatagramSender); its sends are
    /// synchronous and run in the caller's thread.
    virtual asio::IDatagramSenderPtr createDatagramSender(const asio::ISocketPtr& socket,
                                                          const asio::Endpoint& destination, std::size_t maxBatch,
                                                          bool connected) = 0;

    // --- Connections.
    /// A new layer-4 header and operating-system socket on `localPort` (0: any).
    virtual void reopenConnectionSocket(std::shared_ptr<net::Connection>& connection, uint16_t localPort) = 0;

    // --- Results.
    /// Corrects an implausible or undefined result; messages on "vx.sanity".
    virtual void processSanityCheck(const ProbeTaskPtr& task, const std::shared_ptr<ProbeTaskResult>& result) = 0;
    /// A task's own plausibility complaint, at WARN on "vx.sanity".
    virtual void logSanityCheck(const ProbeTaskPtr& task, const std::string& text) = 0;
};

// Handlers that hold their task only weakly, so that a handler the task keeps
// (in a timer, a pending record) does not keep the task alive: the weak
// capture and the downcast to the task's own type are made here, once.

/// A handler that calls `fn(task, args...)` while the task exists and does
/// nothing once it is gone; `Task` is the task's own type.
template <class Task, class Fn> auto bindTaskWeakly(const ProbeTaskPtr& task, Fn fn) {
    return [weak = std::weak_ptr<ProbeTask>(task), fn](auto&&... args) {
        if (const auto held = weak.lock()) {
            fn(static_cast<Task&>(*held), std::forward<decltype(args)>(args)...);
        }
    };
}

/// A task held weakly together with the engine it runs on, for a handler
/// that a thread which is not the engine's calls (a host's callback, a
/// rendezvous client's thread): made where the task is held (on its strand,
/// or by a caller that holds it), so that the handler can ask for the
/// engine without taking the task (detail::postHeldTask). Made of a task
/// not launched yet, it has no engine, and a post through it does nothing.
class WeakTaskRef {
public:
    WeakTaskRef() = default;
    // Not explicit: a task converts to it as it converts to a weak pointer.
    template <class Task, class = std::enable_if_t<std::is_convertible<Task*, ProbeTask*>::value>>
    WeakTaskRef(const std::shared_ptr<Task>& task)
        : task_(task), services_(task ? TaskEngineAccess::services(*task) : nullptr) {}

    /// The engine, while it stands: holding it keeps the engine's own
    /// members (its loop among them) until it is let go.
    std::shared_ptr<IProbeTaskServices> lockEngine() const { return services_.lock(); }
    ProbeTaskPtr lockTask() const { return task_.lock(); }

private:
    std::weak_ptr<ProbeTask> task_;
    std::weak_ptr<IProbeTaskServices> services_;
};

namespace detail {

/// A run that only lets go of the task, on its strand.
struct LetGo {
    void operator()(const ProbeTaskPtr&) const {}
};

/// Posts `run(task)` onto the task's strand through `services`, the task's
/// engine, handing over the strong reference `task`: it goes with the
/// handler and is let go on the strand, never in the calling thread (a
/// host's callback, a rendezvous client's thread, a host's thread that held
/// the task while it waited for it). Were that thread the last holder (the
/// owner and the engine having let go of the task meanwhile), the task and
/// all it owns would be destroyed there, inside the host's callback,
/// perhaps releasing the very connection that is calling. The engine may
/// copy the handler; the copies share the one reference, and the run takes
/// it out. Whether `run` runs is postToTaskStrand's rule: false, and it never
/// runs, once the engine's loop has ended (the engine then keeps the task
/// until it is destroyed, and lets go of it on the thread that destroys it);
/// posted before that end and not run by then, it is destroyed at the end,
/// on the thread that ends the loop, or, where that end destroyed it before
/// this returned, kept by the engine as a refused one.

template <class Run> bool postHeldTaskTo(IProbeTaskServices& services, ProbeTaskPtr&& task, Run run) {
    // The reference, taken once: by the run, by this call, or by the last
    // copy of the handler, whichever it falls to (under the mutex).
    struct Held {
        std::mutex mutex;
        ProbeTaskPtr task;
        bool posterDone = false;
        bool handlerGone = false;
    };
    // Shared by the copies of the handler; goes with the last of them.
    struct Share {
        explicit Share(std::shared_ptr<Held> h) : held(std::move(h)) {}
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() {
            ProbeTaskPtr unrun;
            {
                std::lock_guard<std::mutex> lock(held->mutex);
                held->handlerGone = true;
                // Destroyed unrun once the call has returned: by the loop's
                // end, whose thread lets go of it. Before, the call takes it.
                if (held->posterDone) {
                    unrun = std::move(held->task);
                }
            }
        }
        std::shared_ptr<Held> held;
    };
    const auto held = std::make_shared<Held>();
    held->task = std::move(task);
    // postToTaskStrand reads the task only until it has queued the handler.
    const bool posted = services.postToTaskStrand(held->task, [share = std::make_shared<Share>(held), run]() {
        ProbeTaskPtr task;
        {
            std::lock_guard<std::mutex> lock(share->held->mutex);
            task = std::move(share->held->task);
        }
        if (task) {
            run(task);
        }
    });
    ProbeTaskPtr unrun;
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->posterDone = true;
        if (posted && held->handlerGone) {
            unrun = std::move(held->task);
        }
    }
    // Accepted, then destroyed unrun by the loop's end before this returned:
    // the task goes back to the engine (whose ended loop refuses the post and
    // keeps it), never to this thread. A refused post's task the engine
    // keeps already.
    if (unrun) {
        postHeldTaskTo(services, std::move(unrun), LetGo());
    }
    return posted;
}

/// The same for a caller that hands over a reference of its own: false, and
/// nothing runs, when the task is empty or its engine is gone (without an
/// engine there is no strand to let go on, and the caller's reference is
/// let go here, as it would have been without the call), or when the
/// engine's loop has ended.
template <class Run> bool postHeldTask(ProbeTaskPtr&& task, Run run) {
    const auto services = task ? TaskEngineAccess::services(*task) : nullptr;
    if (!services) {
        return false;
    }
    return postHeldTaskTo(*services, std::move(task), std::move(run));
}

/// The same for a caller that holds the task only weakly: the engine is
/// asked for first, and the task is taken only while the engine stands. A
/// task taken before its engine were found gone would have no strand to be
/// let go on: this thread could be left holding it last and destroy it.
/// False, and nothing runs, when the engine or the task is gone or the
/// engine's loop has ended.
template <class Run> bool postHeldTask(const WeakTaskRef& weak, Run run) {
    const auto services = weak.lockEngine();
    if (!services) {
        return false;
    }
    // Held, the engine stands, and keeps what the reference goes to (its
    // loop, or its refused tasks), until this returns.
    ProbeTaskPtr task = weak.lockTask();
    if (!task) {
        return false;
    }
    return postHeldTaskTo(*services, std::move(task), std::move(run));
}

} // namespace detail

/// Runs `fn(task)` on the task's strand, later, from any thread (a host's
/// callback, say), holding the task only weakly so that the caller does not
/// keep it alive: false, and nothing runs, when the task or its engine is
/// already gone, or the engine's loop has ended (its stop()). Once posted,
/// `fn` runs (also for a task that has finished meanwhile) unless the loop
/// ends first, which destroys it unrun; the task is let go on its strand
/// (detail::postHeldTask). What `fn` holds that must not wait for a strand
/// that never comes (a socket handed over) the caller closes on false. A
/// thread that is not the engine's holds a WeakTaskRef made while the task
/// was held.
template <class Task, class Fn> bool postToTaskWeakly(const WeakTaskRef& weak, Fn fn) {
    return detail::postHeldTask(weak, [fn](const ProbeTaskPtr& task) { fn(static_cast<Task&>(*task)); });
}

/// Runs `fn(task)` on the task's strand after `delay`, as scheduleTaskCallback
/// does. `fn` holds the task only weakly, but the engine's wait holds it until
/// the timer fires or is cancelled (cancel the timers the task keeps in its
/// result step); `fn` is skipped once the task has ended.
template <class Task, class Fn>
asio::IDeadlineTimerPtr scheduleTaskCallbackWeakly(IProbeTaskServices& services, const ProbeTaskPtr& task,
                                                   const boost::posix_time::time_duration& delay, Fn fn) {
    return services.scheduleTaskCallback(task, delay, bindTaskWeakly<Task>(task, std::move(fn)));
}

template <class Task, class Fn>
asio::IDeadlineTimerPtr ProbeTask::scheduleCallbackWeakly(const boost::posix_time::time_duration& delay, Fn fn) {
    return scheduleTaskCallbackWeakly<Task>(*engine(), shared_from_this(), delay, std::move(fn));
}

// The same for a helper object that its task owns and that so lives exactly
// as long as the task: the handler holds the task weakly and reaches the
// helper only while the task exists.

/// A handler that calls `fn(helper, args...)` while the task exists and does
/// nothing once it is gone.
template <class Helper, class Fn> auto bindHelperWeakly(const ProbeTaskPtr& task, Helper* helper, Fn fn) {
    return [weak = std::weak_ptr<ProbeTask>(task), helper, fn](auto&&... args) {
        if (const auto held = weak.lock()) {
            fn(*helper, std::forward<decltype(args)>(args)...);
        }
    };
}

/// As postToTaskWeakly: runs `fn(helper)` on the task's strand, later, from
/// any thread; false, and nothing runs, when the task or its engine is gone
/// or the engine's loop has ended.
template <class Helper, class Fn> bool postToHelperWeakly(const WeakTaskRef& weak, Helper* helper, Fn fn) {
    return detail::postHeldTask(weak, [helper, fn](const ProbeTaskPtr&) { fn(*helper); });
}

/// As scheduleTaskCallbackWeakly: runs `fn(helper)` on the task's strand
/// after `delay`; the engine's wait holds the task until the timer fires or
/// is cancelled, and `fn` is skipped once the task has ended.
template <class Helper, class Fn>
asio::IDeadlineTimerPtr scheduleHelperCallbackWeakly(IProbeTaskServices& services, const ProbeTaskPtr& task,
                                                     const boost::posix_time::time_duration& delay, Helper* helper,
                                                     Fn fn) {
    return services.scheduleTaskCallback(task, delay, bindHelperWeakly(task, helper, std::move(fn)));
}

using IProbeTaskServicesPtr = std::shared_ptr<IProbeTaskServices>;

} // namespace vx::ravlet::prober
