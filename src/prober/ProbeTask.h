#pragma once
// Base of every probe task. A task owns what the engine needs to run it on a
// strand of its own: its logger with a per-task prefix, its probe connection,
// its result, start and finish times, an optional hard deadline, its probes in
// flight and its capture handles. The engine calls it only through the virtual
// operations below; a derived task implements the measurement in them and
// ends itself through finishTask, from its strand: the one way out, which
// tells the engine once.
//
// Writing a task
// --------------
// Start from the model: tests/support/ModelDatagramTask.{h,cpp} (one UDP
// datagram, answered or timed out), its table on the fake engine in
// tests/tasks/ModelDatagramTask_test.cpp and its run on the real engine in
// tests/tasks/ModelDatagramTask_lab_test.cpp. A new task is three files:
// src/<Name>.h and src/<Name>.cpp (the library takes every src/*.cpp) and
// tests/tasks/<Name>_test.cpp (unit_tasks takes every *_test.cpp there), then
// a *_lab_test.cpp for what only the network shows. Read this header,
// IProbeTaskServices.h (the engine's services, the weak bindings),
// ProbeTaskResult.h, tests/support/FakeEngine.h and the task nearest yours:
// PathMtuProbeTask (probes and replies), ConnectionTask (passive capture, a
// socket connect), ThroughputUdpProbeTask (a kernel socket only),
// OnewayTcpServerProbeTask (accepts and reads).
//
// Hooks by kind of task. Every task writes the seven pure operations (start,
// handlePacketSent, handlePacketArrived, handlePacketExpired,
// getCaptureFilter, getType, abort); the others have defaults.
//   - Probes on the raw socket (engine()->sendTaskPacket): handlePacketSent
//     has each send's outcome, once: error 0, or ETIMEDOUT (a send of 100 ms
//     or more), means the probe left; any other (EAGAIN and EPERM after the
//     engine's 10 retries) that nothing is in flight. With capture,
//     handlePacketArrived is offered each captured packet for each probe in
//     flight on the same filter, oldest first, until it returns true (that
//     probe leaves flight, its reply time-out is cancelled);
//     handlePacketExpired ends a probe's wait. A TCP or UDP packet seen
//     before goes to handlePacketDuplicated instead (checkDuplicates_, on
//     by default).
//   - Passive capture (startPacketCapture): every packet goes to
//     handlePacketCaptured; the capture reads on whatever it returns, until
//     stopPacketCapture or the task's end. scheduleCaptureTimeout leads to
//     handleCaptureExpired. The three probe hooks are stubs.
//   - Ordinary sockets: handleSocketTcpAccept, handleSocketRead and
//     handleSocketSend (the defaults of the last two throw on an error, which
//     ends the process); a task that reads with a time-out overrides
//     handleSocketReadTimeout, whose default always throws. Connects,
//     handshakes, datagram sends and discards take a handler instead.
//   - A task that never captures returns "" from getCaptureFilter.
// Once the task has ended the engine calls none of its hooks (but for the
// EIO of a packet sendSocketPacket cannot carry); the handlers given to
// startSocketConnect, startSocketHandshake and startSocketSendTo run when
// their operation completes, ended or not: test isFinished() there.
//
// Ending. finishTask(writeResults) is the one way out: the step writes the
// result and lets go of what the task holds (its timers, its sockets), then
// the engine is told. A later end returns at once: keep no "done" flag. The
// ends:
//   - the task's own (an answer, a time-out, an error);
//   - abort(reason), always on the task's strand: from startTask, posted,
//     for a capture error thrown by start(), and from runStartStep alike for
//     one thrown by a later step of the start; from the engine's end of a task
//     (ProbeTaskExecutor::endTask, any thread), with ENGINE_END_TEXT: its
//     stop of every task, a server task's retirement, and an owner that ends
//     a running task. An owner never calls abort itself: on its own thread
//     that would run the task's end off the strand. Write abort as
//     finishTask with the reason in the result: after an abort that did not
//     end the task, the engine's own end ends it without a result step;
//   - the hard deadline (setHardDeadline before the task is added): the
//     base's handleTimeout(HARD_DEADLINE_TIMER) ends the task with the
//     base's step, which makes a status still UNDEFINED a TIMEOUT; yours does
//     not run.
// The first attempt of sendTaskPacket runs inside the call, and its
// handlePacketSent too: the task may have ended when the call returns.
//
// The result. ProbeTaskResult is abstract (validate, summary, report): each
// task has a result class of its own, made in its constructor and kept in
// results_, which the owner reads once the task is done, however it ended.
// Set a status at every end: the sanity check after the end makes an
// UNDEFINED status SUCCESS (with a WARN on "vx.sanity"), then runs validate()
// on every SUCCESS, that one included, a throw making it SANITY_CHECK_FAILED:
// validate() is where a figure that cannot be right is refused.
//
// Clocks. Times are time_durations; a stamp compares only with a stamp of
// its own clock.
//   - handlePacketSent's sendTime: the wall clock (microseconds since 1970),
//     read right before the raw send;
//   - captureTime (handlePacketArrived, handlePacketCaptured,
//     handlePacketDuplicated): the capture's own stamp, on the wall clock
//     too. A round trip is captureTime - sendTime, which a wall clock stepped
//     back in between makes negative;
//   - handlePacketExpired's timeout: the time-out that was armed, not the
//     time taken; the delays and time-outs a task gives the engine: spans
//     from now;
//   - getStartTime, hasElapsed, getTotalElapsedTime: the monotonic clock;
//   - the time now: engine()->wallClockNow() or monotonicNow(), never the
//     system's clocks (utils::wallClockNow()), also for a span the task
//     times itself (ConnectionTask's TLS handshake): the fake engine drives a
//     task by a manual clock. Only a step that goes on once the engine is
//     gone falls back to them, and a paced send loop that holds the strand
//     reads a clock of its own that a test replaces
//     (ThroughputUdpProbeTask::Clock).
//
// Our own probe in the capture. A capture sees both directions of its
// interface: a filter that does not fix the direction passes our own probe,
// which handlePacketArrived is then offered like any other packet, and on a
// local target (source and destination the same) only the ports tell the two
// apart. So the match tests the answer's ends against the probe's, swapped
// (the model's isAnswer), whatever the filter. The fake engine applies no
// filter while a task has one capture: a test offers the probe itself. An
// answer that may come in fragments is read through net/FragmentedReply.h,
// and an IPv6 first fragment needs a clause of the filter of its own
// (PingCaptureFilter.cpp); the model's answers are small.
//
// Timers. engine()->scheduleTaskTimeout(shared_from_this(), delay, id) calls
// handleTimeout(id). HARD_DEADLINE_TIMER (-1) comes there too: an override
// drops the hard deadline unless it hands the ids it does not own on to
// ProbeTask::handleTimeout (PathTraceProbeTask takes it over on purpose,
// PingProbeTask's END_TIMER is -1 on purpose). For a later step of the task,
// scheduleCallbackWeakly needs no id. Every timer handler is skipped once the
// task has ended, but a pending timer holds the task until it fires or is
// cancelled: keep every timer you arm (a re-arm cancels the one it
// replaces) and cancel them in the result step. A task, or a helper of it,
// with many at once (one per request, per port) keeps them in
// prober::KeptTimers.
//
// Handlers and the weak bindings (IProbeTaskServices.h); hooks need none.
// Each hands `fn` the task as its own type (or the helper):
//   - a later step of the task: scheduleCallbackWeakly<Task>(delay, fn), or
//     scheduleTaskCallbackWeakly<Task>(services, task, delay, fn) from code
//     that holds the task from outside;
//   - a completion handler given to the engine (a connect, a handshake, a
//     datagram send, a discard): bindTaskWeakly<Task>(task, fn), so that the
//     socket the task owns does not hold the task; `fn` runs while the task
//     exists, ended or not;
//   - a callback on a thread that is not the engine's (a host's, a library
//     client's): postToTaskWeakly<Task>(ref, fn), `ref` a WeakTaskRef made
//     while the task was held and launched (it holds the task and its engine
//     weakly, so that the engine is found gone before the task is taken),
//     which enters the strand and lets go of the task there; false, and `fn`
//     never runs, when the task or its engine is gone or the engine's loop
//     has ended (its stop()); once posted, `fn` runs, even for a task that
//     ended meanwhile, unless the loop ends first, which destroys it unrun:
//     close on false what `fn` was to take over (a socket);
//   - the same three for a helper the task owns (it lives as long as the
//     task): scheduleHelperCallbackWeakly, bindHelperWeakly,
//     postToHelperWeakly.

#include "asio/Asio.h"
#include "net/packet/Packet.h"
#include "prober/CaptureSize.h"
#include "prober/ProbeTaskResult.h"
#include "utils/Logging.h"
#include "utils/ReceivedPackets.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vx::ravlet {
namespace net {
class Connection;
} // namespace net
namespace utils {
class PacketRingBuffer;
} // namespace utils
namespace asio {
class SocketBuffer;
} // namespace asio
} // namespace vx::ravlet

namespace vx::ravlet::prober {

// The engine's capture handles stay opaque to tasks, which never read captures themselves.
class PcapHandle;
using PcapHandlePtr = std::shared_ptr<PcapHandle>;

class IProbeTaskServices;
class ProbeTask;

/// A task needed the engine after the engine had gone: "<type>: the engine is gone".
class EngineGone : public std::runtime_error {
public:
    explicit EngineGone(const std::string& taskType) : std::runtime_error(taskType + ": the engine is gone") {}
};

using ProbeTaskPtr = std::shared_ptr<ProbeTask>;
using PacketPtr = net::PacketPtr;

/// Probe mode of a task.
enum ProbeMode : int32_t {
    TCP_DATA = 0,
    TCP_SYN = 1,
    TCP_SACK = 2,
    ICMP = 3,
    RTP = 4,
    TCP_ONEWAY = 5,
    SIP = 6,
};

/// "TCP_DATA" ... "SIP"; "Unknown mode." for any other value.
std::string probeModeName(const ProbeMode& mode);

/// One probe to send.
struct PacketEntry {
    PacketPtr packet;
    /// Wait before the first attempt; not-a-date-time for none.
    boost::posix_time::time_duration delay = boost::posix_time::not_a_date_time;
    /// Reply time-out; not-a-date-time: the probe never expires.
    boost::posix_time::time_duration timeout = boost::posix_time::not_a_date_time;
    /// The capture handle its replies come through; empty without capture.
    PcapHandlePtr pcapHandle;
    /// Back-off retries already made.
    uint32_t retryIndex = 0;
};

/// One probe in flight: the entry as it stood right after the successful send.
struct PendingPacket : PacketEntry {
    explicit PendingPacket(const PacketEntry& entry, asio::IDeadlineTimerPtr timer = nullptr)
        : PacketEntry(entry), replyTimer(std::move(timer)) {}
    /// This probe's own reply time-out; cancelled when a capture matches it.
    asio::IDeadlineTimerPtr replyTimer;
};

/// Runs right before every send attempt; may change the entry (packet included).
using BeforeSendHook = boost::function<void(PacketEntry&)>;
/// Completion callback of a task added with one.
using TaskDoneCallback = boost::function<void(ProbeTaskPtr)>;

class ProbeTask : public std::enable_shared_from_this<ProbeTask> {
public:
    /// Timer number of the hard deadline.
    static constexpr int HARD_DEADLINE_TIMER = -1;
    /// The error text of a task the engine ends (its abort's reason).
    static constexpr const char* ENGINE_END_TEXT = "Task stopped";

    ProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection);
    ProbeTask(const ProbeTask&) = delete;
    ProbeTask& operator=(const ProbeTask&) = delete;
    /// Cancels no timer and closes no capture: the engine does both when the task is done.
    virtual ~ProbeTask();

    // --- Operations the engine calls, on the task's strand.
    /// The task's first action.
    virtual void start() = 0;
    /// The outcome of every raw send; `sendTime` is a wall-clock stamp.
    virtual void handlePacketSent(const PacketPtr& packet, boost::posix_time::time_duration sendTime,
                                  const boost::system::error_code& error) = 0;
    /// Does this capture answer this probe in flight; true takes the probe out
    /// of flight. `captureTime` is the capture's wall-clock stamp.
    virtual bool handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                                     const boost::posix_time::time_duration& captureTime) = 0;
    /// A probe's reply time-out ran out; `timeout` is the one that was armed.
    virtual void handlePacketExpired(const PacketPtr& packet, boost::posix_time::time_duration timeout) = 0;
    /// A capture seen before; does nothing.
    virtual void handlePacketDuplicated(const PacketPtr& packet, const boost::posix_time::time_duration& captureTime);
    /// A packet of a passive capture (`captureTime`: its wall-clock stamp);
    /// true marks it as the last one wanted (a TRACE line when verbose), but
    /// the capture reads on either way. Default: false.
    virtual bool handlePacketCaptured(const PacketPtr& packet, boost::posix_time::time_duration captureTime);
    /// A capture time-out ran out; does nothing.
    virtual void handleCaptureExpired();
    /// An accept completed; does nothing.
    virtual void handleSocketTcpAccept(const boost::system::error_code& error, std::shared_ptr<asio::ISocket> socket);
    /// A socket read completed; throws boost::system::system_error on an error.
    virtual void handleSocketRead(const boost::system::error_code& error, std::shared_ptr<asio::SocketBuffer> buffer);
    /// A socket read timed out; a task that reads with a time-out must override this.
    virtual void handleSocketReadTimeout(std::shared_ptr<asio::SocketBuffer> buffer);
    /// A send on an ordinary socket completed; throws boost::system::system_error on an error.
    virtual void handleSocketSend(const boost::system::error_code& error, const PacketPtr& packet);
    /// A task timer fired; the base handles the hard deadline (HARD_DEADLINE_TIMER) only.
    virtual void handleTimeout(int timerId);
    /// The capture filter text; empty: the task cannot capture.
    virtual std::string getCaptureFilter() = 0;
    /// The size of the task's captures: the engine's default unless a task
    /// that captures many packets at once asks for more.
    virtual CaptureSize getCaptureSize() const { return CaptureSize(); }
    /// Short type name for log prefixes and error texts.
    virtual std::string getType() const = 0;
    /// Time after the start at which the task is ended; not-a-date-time removes it.
    /// Takes effect only when set before the task starts.
    virtual void setHardDeadline(const boost::posix_time::time_duration& deadline);
    /// Ends the task with an error text, on its strand; an owner ends a
    /// task through the engine's end of it (ProbeTaskExecutor::endTask).
    virtual void abort(const std::string& reason) = 0;

    // --- Engine side.
    /// Start protocol, on the task's strand: start times, hard deadline, start().
    /// A capture error from start() is turned into abort().
    void startTask();
    /// Marks the task finished, once: finished flag, finish stamps and the
    /// "Task is done (" line. False, with nothing done, when the task had
    /// ended before. Called by the engine's taskIsDone only (which
    /// finishTask calls); its bookkeeping reads isFinished.
    bool setIsFinished();
    /// Arms the hard deadline through the engine when one is set; a
    /// deadline armed before is cancelled: the task has one at a time.
    void armHardDeadline();
    /// Cancels and drops the hard-deadline timer, if any.
    void cancelHardDeadline();
    /// The task's work begins now, after it waited for a turn without doing
    /// anything: its start times (which the deadline watchdog and the
    /// elapsed time read) are taken again. The hard deadline still counts
    /// from the start. On the task's strand.
    void restartClock();

    // --- Queries; safe from any thread.
    bool hasStarted() const;
    bool isFinished() const { return finished_.load(std::memory_order_acquire); }
    /// Monotonic start; not-a-date-time before the start.
    boost::posix_time::time_duration getStartTime() const;
    /// Finish minus start on the monotonic clock; zero (with a WARN) when either is missing.
    boost::posix_time::time_duration getTotalElapsedTime() const;
    /// How far the monotonic clock moved against the wall clock during the task.
    boost::posix_time::time_duration getClockDiff() const;
    /// The monotonic time since the start is at least `d`.
    bool hasElapsed(const boost::posix_time::time_duration& d) const;

    // --- Members.
    const std::shared_ptr<net::Connection>& getConnection() const { return connection_; }
    std::shared_ptr<ProbeTaskResult> getResults() const { return results_; }
    void setServerTask(bool serverTask) { serverTask_ = serverTask; }
    bool isServerTask() const { return serverTask_; }
    const utils::logger_t& getLogger() const { return logger_; }
    void setLogger(const utils::logger_t& logger) { logger_ = logger; }
    /// Appends text to the log prefix (the engine's "{type,number} " tag).
    void appendLogPrefix(const std::string& text) { logger_.prefix += text; }
    /// The engine the task is bound to; empty when none is or it is gone.
    /// Our own tasks use engine() and tryEngine().
    std::shared_ptr<IProbeTaskServices> getExecutor() const;
    /// Binds the task to `executor` until an engine launches it, which binds
    /// it to itself; a launched task stays with its engine: naming that one
    /// again changes nothing, another throws std::logic_error. Call it before
    /// the task is added. Our own tasks leave the binding to the engine.
    void setExecutor(std::weak_ptr<IProbeTaskServices> executor);
    const TaskDoneCallback& getOnDone() const { return onDone_; }
    void setOnDone(TaskDoneCallback onDone) { onDone_ = std::move(onDone); }
    ProbeMode getProbeMode() const { return probeMode_; }
    bool getCheckDuplicates() const { return checkDuplicates_; }
    const boost::posix_time::time_duration& getHardDeadline() const { return hardDeadline_; }
    bool isIpv4() const;

protected:
    // The engine, for the task's next step; never empty. When the engine is
    // gone, the step ends with EngineGone ("<type>: the engine is gone").
    // That is the one policy, and why: the engine stops its event loop
    // before it lets its services go, so no handler of a task runs without
    // it, and whoever still calls in is a thread of the owner or a host (a
    // rendezvous callback, say). The task can then neither send, nor time,
    // nor capture, nor report its end; a quiet return would leave that
    // caller believing the step was taken. The exception stops the step
    // where it stands, with nothing half done after it, and says why.
    std::shared_ptr<IProbeTaskServices> engine() const;
    // The engine, or empty when it is gone, for the few steps that belong to
    // the task's own end (finishing, a stop, a deadline) and go on quietly
    // without it: nobody is left to tell.
    std::shared_ptr<IProbeTaskServices> tryEngine() const { return executor_.lock(); }

    /// The one way out of a task, from its strand: returns at once when the
    /// task has finished (or is finishing); otherwise runs `writeResults`
    /// (the task's last step: its figures into the result, its own timers and
    /// sockets let go), then tells the engine, while there is one, that the
    /// task is done. Every finish, abort, the hard deadline and the engine's
    /// own ends (endByEngine) end here, so that a task ends once, writes its
    /// results once and never throws for having ended before; once its
    /// engine is gone nobody is left to tell. A task ended before its launch
    /// (by its owner, while it waits for its dispatch) stays ended: the engine
    /// that launches it does not start it and is told then.
    void finishTask(const boost::function<void()>& writeResults = boost::function<void()>());
    /// A step of the start that a task takes later than start() (its turn
    /// came): a capture error it throws ends the task as one thrown by
    /// start() does (the WARN, then abort with the error's text, posted).
    void runStartStep(const std::function<void()>& step);

    /// Runs `fn(task)` on the task's strand after `delay` (not-a-date-time:
    /// at once, after the handlers queued there); `fn` holds the task only
    /// weakly and is skipped once the task is gone or done (the engine's
    /// wait, as every task timer's, holds the task until the timer fires or
    /// is cancelled). `Task` is the task's own type.
    /// Returns the timer, for the task to cancel; throws EngineGone as
    /// engine() does. Defined beside the other weak bindings, in
    /// prober/IProbeTaskServices.h.
    template <class Task, class Fn>
    asio::IDeadlineTimerPtr scheduleCallbackWeakly(const boost::posix_time::time_duration& delay, Fn fn);

    /// The engine has asked to end the task (its stop): its end is queued on
    /// the task's strand. A task that keeps its strand for long at a time (a
    /// paced send loop) returns when it sees this, so that the end comes.
    bool isStopRequested() const { return (endState_.load(std::memory_order_acquire) & STOPPING) != 0; }

    /// A task that sends batches through a transmit ring of its own hands it
    /// to the engine's ring sends here, before it is added or on its strand.
    void setRingBuffer(std::shared_ptr<utils::PacketRingBuffer> ring) { ringBuffer_ = std::move(ring); }

    utils::logger_t logger_;
    TaskDoneCallback onDone_;
    std::shared_ptr<net::Connection> connection_;
    ProbeMode probeMode_ = TCP_SACK;
    std::shared_ptr<ProbeTaskResult> results_;
    asio::IDeadlineTimerPtr hardDeadlineTimer_;
    boost::posix_time::time_duration hardDeadline_ = boost::posix_time::not_a_date_time;
    bool checkDuplicates_ = true;
    bool serverTask_ = false;

private:
    // Where the task stands towards its end, as bits of endState_: the
    // launch and the end may meet on two threads (an owner ends a task while
    // the engine's dispatch launches it), and whichever of the two comes
    // second tells the engine, once.
    /// An engine has taken the task up (its services and strand are set).
    static constexpr uint8_t ATTACHED = 1;
    /// The way out is taken (finishTask), once.
    static constexpr uint8_t ENDING = 2;
    /// The end's result step has run.
    static constexpr uint8_t WRITTEN = 4;
    /// The engine ends the task (endByEngine), on its strand or in place of its start.
    static constexpr uint8_t STOPPING = 8;

    /// The engine's own end of the task (its stop of every task, a server
    /// task's retirement), on the task's strand: the task's abort with
    /// ENGINE_END_TEXT, so that its own result step writes its result as at
    /// every other end; a task whose abort leaves its end for later (a step
    /// it posts) is ended here all the same, without another result step.
    /// Nothing for a task that has ended, or is ending.
    void endByEngine();

    /// The engine: weak, so that a task never keeps it alive.
    std::weak_ptr<IProbeTaskServices> executor_;
    std::atomic<uint8_t> endState_{0};

    // The engine's side of the task (TaskEngineAccess), touched on the task's strand only.
    friend class TaskEngineAccess;
    asio::IStrandPtr strand_;
    std::list<PendingPacket> inFlight_;
    utils::ReceivedPackets duplicateFilter_;
    /// The transmit ring of the engine's ring sends: the task's own (setRingBuffer), if any.
    std::shared_ptr<utils::PacketRingBuffer> ringBuffer_;
    std::unordered_map<std::string, PcapHandlePtr> pcapHandles_;

    // Microsecond counts; NOT_SET marks a time not taken yet. Atomic: the
    // deadline watchdog reads the start on another thread.
    static constexpr int64_t NOT_SET = INT64_MIN;
    std::atomic<int64_t> startTimeMonotonic_{NOT_SET};
    std::atomic<int64_t> finishTimeMonotonic_{NOT_SET};
    std::atomic<int64_t> startTimeWall_{NOT_SET};
    std::atomic<int64_t> finishTimeWall_{NOT_SET};
    std::atomic<bool> finished_{false};
};

} // namespace vx::ravlet::prober
