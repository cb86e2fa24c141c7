/*
 * Runs probe tasks on one thread against a manual clock. Work waits in ready_ and armed waits in
 * timers_; time moves when a test drives it, or when a scripted stall, a slow send or a send's
 * retry takes it along. A task is entered, launched from the queue or inline, and ends in
 * taskIsDone, which closes its captures before its callback runs. Single and periodic sends pass
 * through the engine's own senders, with trackSends handing each attempt to rawSend, which records
 * it and plays the scripted outcome. Packets come back through deliver; most socket calls are
 * recorded, for the test to complete later.
 */
#include "support/FakeEngine.h"
#include "prober/TaskEngineAccess.h"

#include "asio/AsioFactory.h"
#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "prober/PcapException.h"
#include "prober/ProbeTaskExecutor.h"
#include "prober/SanityCheck.h"
#include "prober/TaskSocketIo.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vx::test {

using boost::posix_time::time_duration;
using vx::ravlet::asio::IDeadlineTimerPtr;
using vx::ravlet::asio::WaitHandler;
using vx::ravlet::prober::CaptureDispatch;
using vx::ravlet::prober::PacketEntry;
using vx::ravlet::prober::PcapException;
using vx::ravlet::prober::PcapHandle;
using vx::ravlet::prober::PcapHandlePtr;
using vx::ravlet::prober::PeriodicSender;
using vx::ravlet::prober::ProbeSender;
using vx::ravlet::prober::ProbeTask;
using vx::ravlet::prober::ProbeTaskExecutor;
using vx::ravlet::prober::RawSendResult;
using vx::ravlet::prober::RingSender;
using vx::ravlet::prober::TaskEngineAccess;

namespace {

// Whether the capture filter `filter` lets `packet` (from its IP header on) through.
bool filterPasses(const std::string& filter, const vx::ravlet::net::packet::Packet& packet) {
    // Either failure, a packet without an IP layer or no pcap handle, counts as not passing.
    const auto* ip = packet.getIpLayer();
    // DLT_RAW frames start at the IP header, which is why the bytes in front of that layer are
    // skipped below.
    pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
    if (ip == nullptr || dead == nullptr) {
        if (dead != nullptr) {
            pcap_close(dead);
        }
        return false;
    }
    bool passes = false;
    bpf_program program{};
    // A filter that does not compile lets nothing through, and there is then no program to free.
    // An empty filter compiles to one that accepts every packet.
    if (pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0) {
        const std::vector<uint8_t> frame = packet.getBytes();
        const std::size_t offset = packet.getOffset(packet.getLayerIndex(ip));
        pcap_pkthdr header{};
        // Lengths count from the IP header: a 54-byte frame with 14 bytes of link header gives 40
        // for both, and the data pointer moves on by the same 14.
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size() - offset);
        passes = pcap_offline_filter(&program, &header, frame.data() + offset) != 0;
        pcap_freecode(&program);
    }
    pcap_close(dead);
    return passes;
}

namespace asio = vx::ravlet::asio;

// Everything runs on one thread: wrapping changes nothing.
class FakeStrand : public asio::IStrand {
public:
    asio::WaitHandler wrapWaitHandler(const asio::WaitHandler& h) override { return h; }
    asio::ReadHandler wrapReadHandler(const asio::ReadHandler& h) override { return h; }
    asio::WriteHandler wrapWriteHandler(const asio::WriteHandler& h) override { return h; }
    asio::ConnectHandler wrapConnectHandler(const asio::ConnectHandler& h) override { return h; }
    asio::HandshakeHandler wrapHandshakeHandler(const asio::HandshakeHandler& h) override { return h; }
    asio::AcceptHandler wrapAcceptHandler(const asio::AcceptHandler& h) override { return h; }
    asio::CaptureHandler wrapCaptureHandler(const asio::CaptureHandler& h) override { return h; }
    asio::TaskHandler wrapTaskHandler(const asio::TaskHandler& h) override { return h; }
    asio::Callback wrapCallback(const asio::Callback& h) override { return h; }
    asio::HoleRequestHandler wrapHoleRequestHandler(const asio::HoleRequestHandler& h) override { return h; }
    asio::ContextHandler wrapContextHandler(const asio::ContextHandler& h) override { return h; }
    asio::NatCheckHandler wrapNatCheckHandler(const asio::NatCheckHandler& h) override { return h; }
    asio::NatResultHandler wrapNatResultHandler(const asio::NatResultHandler& h) override { return h; }
    // Says yes on whichever thread asks, in keeping with the handlers being passed through
    // unwrapped.
    bool runningInThisThread() const override { return true; }
};

// A one-shot timer on the engine's manual clock.
// As with the real timers, a pending wait keeps its timer alive. A send's
// timer that ran an attempt is armed again only for a back-off retry.
class FakeTimer : public asio::IDeadlineTimer, public std::enable_shared_from_this<FakeTimer> {
public:
    // The engine is held weakly, because its timers_ holds handlers that hold timers. sendTimer is
    // set for the timers of the ProbeSender alone.
    explicit FakeTimer(std::weak_ptr<FakeEngine> engine, bool sendTimer = false)
        : engine_(std::move(engine)), sendTimer_(sendTimer) {}

    void expiresFromNow(time_duration& duration) override {
        // The argument is a reference, so the caller's variable becomes zero too. A zero wait is
        // due at the present clock and fires in the next runReady without time moving.
        if (duration.is_not_a_date_time()) {
            duration = time_duration(0, 0, 0);
        }
        wait_ = duration;
    }
    void asyncWait(asio::WaitHandler handler) override {
        // Without an engine the handler is dropped and not called, not even with an error.
        const auto engine = engine_.lock();
        if (!engine) {
            return;
        }
        // armed_ has room for one wait. An earlier one is cancelled here, and its handler is
        // queued with operation_aborted.
        cancel();
        auto self = shared_from_this();
        // The due time is absolute: with the clock at 10 s and a wait of 250 ms it is 10.25 s. The
        // captured self is what keeps the timer alive while the wait is armed, and attempted_
        // marks the wait as a retry for runReady.
        armed_ = engine->armTimer(
            engine->now() + wait_, [self, handler](const boost::system::error_code& error) { handler(error); },
            attempted_);
    }
    void cancel() override {
        // Zero means no wait was armed. The number is kept after a wait has fired, and cancelTimer
        // then simply finds nothing under it.
        if (armed_ == 0) {
            return;
        }
        if (const auto engine = engine_.lock()) {
            engine->cancelTimer(armed_);
        }
        armed_ = 0;
    }
    // An ordinary timer stays unmarked, as sendTimer_ is false. A send's timer stays marked from
    // here on, so its later waits count as retries.
    void noteExpiry(const time_duration&) override { attempted_ = sendTimer_; }
    // Nothing to wait for: the manual clock has already reached the due time when a handler runs.
    void waitUntilDue(const time_duration&) override {}

private:
    std::weak_ptr<FakeEngine> engine_;
    const bool sendTimer_;
    bool attempted_ = false;
    time_duration wait_{0, 0, 0};
    uint64_t armed_ = 0;
};

// The raw socket under the engine's sender: the engine's record and script.
class FakeRawSender : public vx::ravlet::prober::IRawSender {
public:
    // A plain reference is enough, since the engine's own sender_ is what this object is made for.
    explicit FakeRawSender(FakeEngine& engine) : engine_(engine) {}
    RawSendResult send(vx::ravlet::net::Connection&, const vx::ravlet::net::PacketPtr& packet) override {
        return engine_.rawSend(packet);
    }

private:
    FakeEngine& engine_;
};

// Tells a cancelled wait from one that ran out; the scheduled handlers below use it to stay silent
// after a cancel.
bool cancelled(const boost::system::error_code& error) { return error == boost::asio::error::operation_aborted; }

} // namespace

// The engine has to be owned by a shared_ptr: launch calls shared_from_this, and the timers are
// made with weak_from_this.
std::shared_ptr<FakeEngine> FakeEngine::create(time_duration wallStart) {
    return std::shared_ptr<FakeEngine>(new FakeEngine(wallStart));
}

// The timer factories are lambdas that call weak_from_this when a timer is wanted. Called during
// construction it would give an empty pointer, and such a timer would drop its handlers.
FakeEngine::FakeEngine(time_duration wallStart)
    : wallStart_(wallStart), now_(wallStart), sanityLogger_(log4cxx::Logger::getLogger("vx.sanity")),
      // Handles without a capture: packets come through deliver().
      captures_(
          [this](const ProbeTaskPtr&, const std::string&) -> PcapHandlePtr {
              // Thrown from inside the handle factory, so an injected failure takes the path of a
              // capture that could not be opened.
              failCaptureIfAsked();
              return std::make_shared<PcapHandle>();
          },
          stats_),
      sender_(std::make_unique<ProbeSender>([this] { return std::make_shared<FakeTimer>(weak_from_this(), true); },
                                            captures_, stats_, *this, std::make_shared<FakeRawSender>(*this))),
      periodic_(std::make_unique<PeriodicSender>(
          log4cxx::Logger::getLogger("vx.test.fakeengine"),
          [this] { return std::make_shared<FakeTimer>(weak_from_this()); }, std::make_shared<FakeStrand>(), *this,
          [this](const ProbeTaskPtr& task, boost::function<void()> fn) { postToTaskStrand(task, std::move(fn)); },
          [this](const vx::ravlet::prober::asio_lifetime_t& binding, PacketEntry& entry, bool capture) {
              // A periodic send joins the path of single sends here, with a success code where a
              // timer's outcome would stand, so records and scripts apply to it as well.
              sender_->executePacketSending(binding, entry, capture, boost::system::error_code());
          },
          [this](const ProbeTaskPtr& task) { openCapture(task); })),
      ring_(std::make_unique<RingSender>(
          [this] { return std::make_shared<FakeTimer>(weak_from_this()); }, *this,
          [this](const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& sendTime, int errorNumber) {
              // The outcome of a ring send is reported to the task by the same code as that of a
              // single send.
              sender_->callPacketSent(task, packet, sendTime, errorNumber);
          })) {
    asioFactory = std::make_shared<vx::ravlet::asio::AsioFactory>();
}

FakeEngine::~FakeEngine() {
    // Pending handlers hold tasks; tasks hold timers that point back here,
    // and capture handles whose reading callbacks hold the tasks.
    for (const auto& task : tasks_) {
        for (const auto& handle : TaskEngineAccess::pcapHandles(*task.first)) {
            handle.second->close();
        }
    }
    // Cleared and not cancelled: cancelling would queue a call with operation_aborted for each
    // wait, and no handler may run on an engine that is being destroyed.
    timers_.clear();
    ready_.clear();
    serverTasks_.reset();
}

// ---------------------------------------------------------------------------
// Driving

void FakeEngine::stop() {
    // Work already queued still runs. What is armed afterwards is dropped uncalled, and loopEnded_
    // makes postToTaskStrand refuse from then on.
    runReady();
    loopEnded_ = true;
    timers_.clear();
    ready_.clear();
}

// The number returned is the handle for cancelTimer. Each arming takes a new one, so a late cancel
// of a wait that has fired cannot hit a newer wait.
uint64_t FakeEngine::armTimer(time_duration due, WaitHandler handler, bool retry) {
    const uint64_t sequence = nextSequence_++;
    timers_.emplace(sequence, ArmedTimer{due, sequence, std::move(handler), retry});
    return sequence;
}

// False when the wait has already fired, been cancelled or been queued by busyFor; its handler is
// then left alone.
bool FakeEngine::cancelTimer(uint64_t sequence) {
    const auto found = timers_.find(sequence);
    if (found == timers_.end()) {
        return false;
    }
    WaitHandler handler = std::move(found->second.handler);
    timers_.erase(found);
    // Queued and not called on the spot, so the code that cancels finishes before the handler
    // hears of it.
    ready_.push_back([handler] { handler(boost::asio::error::operation_aborted); });
    return true;
}

void FakeEngine::runReady() {
    // Every pass counts as a step, be it a piece of work, a timer or a jump of the clock, so a
    // task that keeps rearming a zero delay is caught too.
    for (int steps = 0;; ++steps) {
        if (steps > 1000000) {
            throw std::runtime_error("FakeEngine::runReady: work keeps coming (endless loop in a task?)");
        }
        if (!ready_.empty()) {
            // Taken off the queue before the call, because the work may push to ready_ or clear
            // it.
            auto work = std::move(ready_.front());
            ready_.pop_front();
            work();
            continue;
        }
        // Timers already due (zero or negative delays) fire without the clock moving.
        auto earliest = timers_.end();
        // Two searches in one walk: the earliest wait already due, and the earliest retry whether
        // due or not. The retry matters just when nothing is due.
        auto retry = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due <= now_ && (earliest == timers_.end() || it->second.due < earliest->second.due)) {
                earliest = it;
            }
            if (it->second.retry && (retry == timers_.end() || it->second.due < retry->second.due)) {
                retry = it;
            }
        }
        if (earliest == timers_.end()) {
            if (retry == timers_.end()) {
                return;
            }
            // A send's retries are part of the send: the clock runs on to the
            // next one, and whatever falls due before it fires first.
            now_ = retry->second.due;
            // Nothing fires in this pass. With the clock at 5.000 s, a wait due at 5.004 and a
            // retry at 5.010, the clock jumps to 5.010; the next passes fire the wait first, then
            // the retry, and both see 5.010.
            continue;
        }
        // Moved out and erased before the call, since the handler may arm or cancel timers and so
        // change timers_.
        WaitHandler handler = std::move(earliest->second.handler);
        timers_.erase(earliest);
        handler(boost::system::error_code());
    }
}

void FakeEngine::advance(time_duration d) {
    // Fixed before anything runs, so time that handlers use up counts towards d. From 10 s,
    // advancing 5 s with waits due at 12 s and 17 s fires the first with the clock at 12, ends at
    // 15 and leaves the second armed.
    const time_duration target = now_ + d;
    for (;;) {
        // Run before each search, because ready work may arm waits that fall inside the span.
        runReady();
        auto earliest = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due <= target && (earliest == timers_.end() || it->second.due < earliest->second.due)) {
                earliest = it;
            }
        }
        if (earliest == timers_.end()) {
            break;
        }
        // runReady returns with nothing due at or before now_, so this step moves the clock
        // forward.
        now_ = earliest->second.due;
        WaitHandler handler = std::move(earliest->second.handler);
        timers_.erase(earliest);
        handler(boost::system::error_code());
    }
    // The back-off retries of a send may have taken the clock past the target.
    now_ = std::max(now_, target);
    runReady();
}

// Plays time passing while a handler is at work: waits that fall due are queued and not fired, so
// it can be called from inside a handler. With 100 ms and waits due after 30 and 70 ms, both are
// queued in that order and later run with the clock at 100 ms or beyond.
void FakeEngine::busyFor(time_duration d) {
    now_ += d;
    for (;;) {
        auto earliest = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due <= now_ && (earliest == timers_.end() || it->second.due < earliest->second.due)) {
                earliest = it;
            }
        }
        if (earliest == timers_.end()) {
            return;
        }
        WaitHandler handler = std::move(earliest->second.handler);
        timers_.erase(earliest);
        // The wait has left timers_, so a cancel from now on comes too late and the handler still
        // gets success.
        ready_.push_back([handler] { handler(boost::system::error_code()); });
    }
}

// The caller may drop the returned pointer without losing the wait, as an armed wait holds its
// timer. The delay is copied because expiresFromNow may write to its argument.
IDeadlineTimerPtr FakeEngine::makeTimer(time_duration delay, WaitHandler handler) {
    auto timer = std::make_shared<FakeTimer>(weak_from_this());
    time_duration wait = delay;
    timer->expiresFromNow(wait);
    timer->asyncWait(std::move(handler));
    return timer;
}

// ---------------------------------------------------------------------------
// Tasks

FakeEngine::TaskState& FakeEngine::state(const ProbeTaskPtr& task) { return tasks_[task]; }

// A task that was not added is neither done nor running, so this is not the opposite of isRunning.
bool FakeEngine::isDone(const ProbeTaskPtr& task) const { return tasks_.count(task) != 0 && task->isFinished(); }

bool FakeEngine::isRunning(const ProbeTaskPtr& task) const { return tasks_.count(task) != 0 && !task->isFinished(); }

// Counts completion callbacks run; it stays 0 for a task that ended without having one.
int FakeEngine::callbackCount(const ProbeTaskPtr& task) const {
    const auto found = tasks_.find(task);
    return found == tasks_.end() ? 0 : found->second.callbacks;
}

void FakeEngine::enter(const ProbeTaskPtr& task) {
    TaskState& s = state(task);
    s.id = ++nextTaskId_;
    // In standalone mode the prefix is added just when the logger traces. A task of type TestTask
    // with number 7 gets "{TestTask,7} ".
    if (!ProbeTaskExecutor::isStandaloneMode() || task->getLogger().logger->isTraceEnabled()) {
        task->appendLogPrefix("{" + task->getType() + "," + std::to_string(s.id) + "} ");
    }
}

void FakeEngine::launch(const ProbeTaskPtr& task, bool inlineStart) {
    // The task gets the engine as a weak pointer: tasks_ holds the task, and strong pointers both
    // ways would keep both alive.
    const auto step = TaskEngineAccess::attach(*task, std::weak_ptr<IProbeTaskServices>(shared_from_this()),
                                               std::make_shared<FakeStrand>());
    // The two callbacks are the two ways out: the task finishing by itself, and the engine ending
    // it.
    TaskEngineAccess::runFirstStep(
        task, step, inlineStart, [this](const ProbeTaskPtr& done) { taskIsDone(done); },
        [this](const ProbeTaskPtr& ended) { runEngineEnd(ended); });
}

void FakeEngine::runEngineEnd(const ProbeTaskPtr& task) {
    TaskEngineAccess::endByEngine(*task);
    std::vector<std::function<void()>> afters;
    // Swapped out before the calls, so each runs once and one that calls endTask on the same task
    // does not change the list being walked.
    afters.swap(state(task).afterEnds);
    for (const auto& after : afters) {
        after();
    }
}

void FakeEngine::endTask(const ProbeTaskPtr& task, std::function<void()> after) {
    // Stored before the end is requested, so it is in place whichever path ends the task, the
    // queued end or the launch.
    if (after) {
        state(task).afterEnds.push_back(std::move(after));
    }
    // The end is queued and not run here, so a task's own handler may ask for it and still return
    // normally.
    if (TaskEngineAccess::requestEnd(*task)) {
        ready_.push_back([this, task] { runEngineEnd(task); });
    }
    // Otherwise its launch, queued in ready_, ends it in place of its start.
}

void FakeEngine::finishAllTasks() {
    // Gathered first, so that tasks_ is not being walked while tasks are asked to end. Their ends
    // wait for the next runReady; the periodic schedules are cleared at once.
    std::vector<ProbeTaskPtr> held;
    for (const auto& entry : tasks_) {
        if (!entry.first->isFinished()) {
            held.push_back(entry.first);
        }
    }
    for (const auto& task : held) {
        endTask(task);
    }
    periodic_->clear();
}

// The number and log prefix are given now, the start waits in ready_ for the test to drive the
// engine.
void FakeEngine::addProbeTask(const ProbeTaskPtr& task) {
    enter(task);
    ready_.push_back([this, task] { launch(task, false); });
}

void FakeEngine::addProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) {
    task->setOnDone(std::move(onDone));
    addProbeTask(task);
}

// Does not block or start anything by itself: the same as adding the task with a callback.
void FakeEngine::runProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) {
    addProbeTask(task, std::move(onDone));
}

void FakeEngine::runProbeTaskInline(const ProbeTaskPtr& task, TaskDoneCallback onDone) {
    // Set before the launch, because the task may start and finish within this very call.
    task->setOnDone(std::move(onDone));
    enter(task);
    launch(task, true);
}

// One thread cannot block for a result, so this runs what is ready and throws if the task is still
// not done. Waits that lie ahead do not fire, apart from those reached while the clock runs on to
// a send's retry.
void FakeEngine::waitForProbeTask(const ProbeTaskPtr& task) {
    runReady();
    if (!isDone(task)) {
        throw std::runtime_error("FakeEngine::waitForProbeTask: task " + task->getType() +
                                 " is not done (advance the clock or deliver its replies first)");
    }
}

void FakeEngine::taskIsDone(ProbeTaskPtr task) {
    // The task's own guard ends it once.
    if (tasks_.count(task) == 0 || !task->setIsFinished()) {
        // Thrown for a task that was not added as well, despite the wording.
        throw std::runtime_error("Task " + task->getType() + " calling taskIsDone twice.");
    }
    TaskState& s = state(task);
    // Captures, packets in flight and periodic schedules go before the callback, so nothing more
    // arrives for the finished task while the callback runs.
    for (auto& handle : TaskEngineAccess::pcapHandles(*task)) {
        handle.second->close();
    }
    TaskEngineAccess::pcapHandles(*task).clear();
    CaptureDispatch::dropInFlight(task);
    periodic_->dropTaskSchedules(task);
    s.capturing = false;
    s.captureHandle.reset();
    task->cancelHardDeadline();
    // Checked ahead of the callback, so a complaint is already logged when the test's callback
    // looks.
    processSanityCheck(task, task->getResults());
    TaskDoneCallback onDone = task->getOnDone();
    // Removed from the task before the call: it cannot run again, and the task stops holding
    // whatever the callback captured.
    task->setOnDone(TaskDoneCallback());
    if (onDone) {
        // Counted before the call, so callbackCount read inside the callback includes it.
        ++s.callbacks;
        onDone(task);
    }
}

uint16_t FakeEngine::getTaskId(const ProbeTaskPtr& task) {
    const auto found = tasks_.find(task);
    return found == tasks_.end() ? 0 : found->second.id;
}

bool FakeEngine::postToTaskStrand(const ProbeTaskPtr& task, boost::function<void()> fn) {
    record("postToTaskStrand", task, nullptr, 0);
    // After the loop has ended the work is dropped, the task noted in refusedTasks_ and the caller
    // told so by false. The call is recorded either way.
    if (loopEnded_) {
        refusedTasks_.insert(task);
        return false;
    }
    ready_.push_back([fn] { fn(); });
    // Plays a loop that ends just after taking a post from the chosen thread. The poster is told
    // true, yet the work is destroyed unrun with everything else queued. The thread id is reset
    // first, so this happens once.
    if (endingPoster_ != std::thread::id() && endingPoster_ == std::this_thread::get_id()) {
        endingPoster_ = std::thread::id();
        // Releases this copy of the work as well; the other one goes when ready_ is cleared.
        fn.clear();
        loopEnded_ = true;
        timers_.clear();
        ready_.clear();
        tasks_.clear();
        // Its records of calls hold tasks too.
        serviceCalls_.clear();
    }
    return true;
}

void FakeEngine::addSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) {
    // One thread: the callback is in turn with the parent's handlers anyway.
    addProbeTask(child, std::move(onDone));
    // A parent already asked to end may still add a child. The child's launch is queued by then,
    // and the end requested here takes the place of its start.
    if (TaskEngineAccess::isEndRequested(*parent)) {
        endTask(child);
    }
}

void FakeEngine::runSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) {
    addSubTask(parent, child, std::move(onDone));
}

// ---------------------------------------------------------------------------
// Timers

IDeadlineTimerPtr FakeEngine::scheduleTaskTimeout(const ProbeTaskPtr& task, const time_duration& delay, int timerId) {
    // The handler holds the task, so it lives at least as long as the wait. The finished check is
    // needed because a task may end with waits still armed, and the clock will reach them later.
    return makeTimer(delay, [task, timerId](const boost::system::error_code& error) {
        if (task->isFinished() || cancelled(error)) {
            return;
        }
        task->handleTimeout(timerId);
    });
}

IDeadlineTimerPtr FakeEngine::scheduleTaskCallback(const ProbeTaskPtr& task, const time_duration& delay,
                                                   boost::function<void()> callback) {
    return makeTimer(delay, [task, callback](const boost::system::error_code& error) {
        if (task->isFinished() || cancelled(error)) {
            return;
        }
        callback();
    });
}

IDeadlineTimerPtr FakeEngine::scheduleCaptureTimeout(const ProbeTaskPtr& task, const time_duration& timeout) {
    // Unlike a task timeout this carries no timer id and goes to handleCaptureExpired, with the
    // same guard against finished tasks and cancelled waits.
    return makeTimer(timeout, [task](const boost::system::error_code& error) {
        if (task->isFinished() || cancelled(error)) {
            return;
        }
        task->handleCaptureExpired();
    });
}

// ---------------------------------------------------------------------------
// Sends and captures

void FakeEngine::failNextSends(int error, int count) {
    for (int i = 0; i < count; ++i) {
        // ETIMEDOUT is not returned by the raw send: the send succeeds but takes 100 ms of the
        // manual clock.
        if (error == ETIMEDOUT) {
            slowNextSend(boost::posix_time::milliseconds(100));
        } else {
            // One script covers one send with all its attempts, so the huge refusal count makes
            // every retry fail too. A count of 2 spoils two whole sends, not two attempts.
            sendScripts_.push_back(
                SendScript{error, std::numeric_limits<uint32_t>::max(), boost::posix_time::not_a_date_time});
        }
    }
}

void FakeEngine::refuseNextSend(int error, uint32_t attempts) {
    // With attempts at 2 the first two tries get the error and the third goes through. The special
    // duration means that the send takes no time.
    sendScripts_.push_back(SendScript{error, attempts, boost::posix_time::not_a_date_time});
}

void FakeEngine::slowNextSend(time_duration d) { sendScripts_.push_back(SendScript{0, 0, d}); }

void FakeEngine::failCaptureIfAsked() {
    if (!captureFailure_.empty()) {
        // Taken out and cleared before the throw, so one request fails one capture set-up.
        const std::string text = std::move(captureFailure_);
        captureFailure_.clear();
        throw PcapException(text);
    }
}

void FakeEngine::beginCaptureSetUp(const ProbeTaskPtr& task) {
    // A scripted stall makes the set-up take time: the clock moves on directly, and waits that
    // fell due meanwhile fire in a later runReady.
    if (!captureStalls_.empty()) {
        now_ += captureStalls_.front();
        captureStalls_.pop_front();
    }
    const std::string filter = task->getCaptureFilter();
    // An empty filter leaves no entry in captureFilters_, so its length can be less than the
    // number of set-ups.
    if (!filter.empty()) {
        captureFilters_.push_back(filter);
    }
}

PcapHandlePtr FakeEngine::openCapture(const ProbeTaskPtr& task) {
    beginCaptureSetUp(task);
    // An injected failure on a filter the task captures on already: the
    // engine's dispatch would reuse the handle, so the fault comes from here.
    if (TaskEngineAccess::pcapHandles(*task).count(task->getCaptureFilter()) != 0) {
        failCaptureIfAsked();
    }
    // For a filter new to the task this reaches the handle factory, where an injected failure is
    // thrown.
    return captures_.acquirePcapHandle(task);
}

void FakeEngine::setUpCapture(const ProbeTaskPtr& task, bool matchMode) {
    TaskState& s = state(task);
    // May throw, so it comes before the flags: a failed set-up leaves the task's earlier capture
    // state as it was.
    s.captureHandle = openCapture(task);
    s.capturing = true;
    s.matchMode = matchMode;
}

FakeEngine::BeforeSendHook FakeEngine::trackSends(const ProbeTaskPtr& task, BeforeSendHook beforeSend) {
    // One state per send; a periodic series reuses its own, one send at a time.
    auto send = std::make_shared<SendInProgress>();
    return [this, task, beforeSend, send](PacketEntry& entry) {
        // Runs ahead of each attempt. On index 0 a new send begins: it sets up the capture and
        // draws a script; a retry keeps the script, the count of refusals and the record it
        // already has.
        if (entry.retryIndex == 0) {
            if (entry.pcapHandle) {
                // The engine's sender has acquired the handle; an injected
                // failure left over is one on a filter captured on already.
                beginCaptureSetUp(task);
                failCaptureIfAsked();
                TaskState& s = state(task);
                s.captureHandle = entry.pcapHandle;
                s.capturing = true;
                s.matchMode = true;
            }
            *send = SendInProgress();
            send->task = task;
            if (!sendScripts_.empty()) {
                send->script = sendScripts_.front();
                sendScripts_.pop_front();
            }
        }
        // The caller's hook goes first because it may change the entry; the timeout and capture
        // flag noted below are those the send really uses.
        if (beforeSend) {
            beforeSend(entry);
        }
        send->timeout = entry.timeout;
        send->capture = static_cast<bool>(entry.pcapHandle);
        // Hands the send to the rawSend that follows, whose arguments do not say which task or
        // series the packet belongs to.
        attempt_ = send;
    };
}

RawSendResult FakeEngine::rawSend(const PacketPtr& packet) {
    // Used up by one raw send. A second one without its before-send step finds nothing here and
    // throws, rather than being booked to the wrong send.
    const std::shared_ptr<SendInProgress> send = std::move(attempt_);
    attempt_.reset();
    if (!send) {
        throw std::logic_error("FakeEngine: a raw send outside the engine's sending step");
    }
    // sends_ gets one row per send, with the time of the first attempt. Retries update the packet
    // and error of that row.
    if (send->record == NO_RECORD) {
        send->record = sends_.size();
        sends_.push_back(Send{send->task, packet, now_, send->timeout, send->capture, 0});
    }
    Send& record = sends_[send->record];
    record.packet = packet;
    // With two refusals scripted, attempts one and two leave the error in the row and return it;
    // the third resets it to 0 and succeeds.
    if (send->refused < send->script.refusals) {
        ++send->refused;
        record.error = send->script.error;
        return RawSendResult::failed(send->script.error);
    }
    record.error = 0;
    // Time passes for a send that goes through, not for a refused one. A special value such as
    // not_a_date_time stands for no duration.
    if (!send->script.duration.is_special()) {
        now_ += send->script.duration;
    }
    return RawSendResult::ok();
}

void FakeEngine::sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& timeout,
                                bool capture, const BeforeSendHook& beforeSend) {
    // The wrapped hook is what links the engine's sender to rawSend; a call that passed beforeSend
    // unwrapped would make rawSend throw.
    sender_->sendTaskPacket(task, packet, timeout, capture, trackSends(task, beforeSend));
}

void FakeEngine::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                                     const BeforeSendHook& beforeSend) {
    sender_->sendTaskPacketAfter(task, packet, delay, trackSends(task, beforeSend));
}

void FakeEngine::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                                     const time_duration& timeout, const BeforeSendHook& beforeSend) {
    sender_->sendTaskPacketAfter(task, packet, delay, timeout, trackSends(task, beforeSend));
}

void FakeEngine::schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                         const time_duration& interval, const BeforeSendHook& beforeSend) {
    periodic_->schedulePeriodicPackets(task, packets, interval, trackSends(task, beforeSend));
}

void FakeEngine::schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                               const time_duration& interval, bool capture,
                                               const BeforeSendHook& beforeSend) {
    // The series shares one wrapped hook, so its packets draw scripts one after the other, each at
    // its first attempt.
    periodic_->schedulePeriodicPacketsByTask(task, packets, interval, capture, trackSends(task, beforeSend));
}

void FakeEngine::cancelPeriodicSending(const ProbeTaskPtr& task, const time_duration& interval) {
    periodic_->cancelPeriodicSending(task, interval);
}

void FakeEngine::sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets, int batch,
                                       const time_duration& interval, const BeforeSendHook& beforeSend) {
    // The hook is passed on as given, not through trackSends, so its calls neither draw a send
    // script nor set attempt_.
    ring_->sendTaskPacketsOnRing(task, packets, batch, interval, beforeSend);
}

// Without match mode, deliver uses the handle of the latest set-up and does not compare filters.
void FakeEngine::startPacketCapture(const ProbeTaskPtr& task) { setUpCapture(task, false); }

bool FakeEngine::stopPacketCapture(const ProbeTaskPtr& task, const std::string& filter) {
    const auto& handles = TaskEngineAccess::pcapHandles(*task);
    const auto found = handles.find(filter);
    // Noted before the stop, which takes the handle out of the map; handles is a reference and
    // shows the map after the change.
    const PcapHandlePtr closing = found == handles.end() ? nullptr : found->second;
    if (!captures_.stopPacketCapture(task, filter)) {
        return false;
    }
    TaskState& s = state(task);
    if (s.captureHandle == closing) {
        // The latest set-up is gone: deliveries go to another open one, if any.
        s.captureHandle = handles.empty() ? nullptr : handles.begin()->second;
        s.capturing = static_cast<bool>(s.captureHandle);
    }
    return true;
}

// Returns a copy of the map, so a later stop or a finished task does not change what the test
// holds.
std::map<std::string, PcapHandlePtr> FakeEngine::captureHandles(const ProbeTaskPtr& task) const {
    const auto& handles = TaskEngineAccess::pcapHandles(*task);
    return std::map<std::string, PcapHandlePtr>(handles.begin(), handles.end());
}

bool FakeEngine::isCapturing(const ProbeTaskPtr& task) const {
    const auto found = tasks_.find(task);
    return found != tasks_.end() && found->second.capturing;
}

void FakeEngine::setPcapStats(uint32_t received, uint32_t dropped) {
    hasPcapStats_ = true;
    pcapReceived_ = received;
    pcapDropped_ = dropped;
}

bool FakeEngine::getPcapStats(const ProbeTaskPtr& task, uint32_t& received, uint32_t& dropped) {
    // The outputs are left untouched unless figures were set and the task captures.
    if (!hasPcapStats_ || !isCapturing(task)) {
        return false;
    }
    received = pcapReceived_;
    dropped = pcapDropped_;
    return true;
}

bool FakeEngine::deliver(const ProbeTaskPtr& task, const PacketPtr& packet) { return deliver(task, packet, now_); }

bool FakeEngine::deliver(const ProbeTaskPtr& task, const PacketPtr& packet, time_duration captureTime) {
    // A late packet for a finished task is simply not accepted, while one for a running task that
    // captures nothing is a mistake in the test and throws.
    if (task->isFinished()) {
        return false;
    }
    if (!isCapturing(task)) {
        throw std::logic_error("FakeEngine::deliver: task " + task->getType() + " captures nothing");
    }
    // Through the engine's own dispatch, on the handle of the latest capture
    // set-up, unless only another of the task's handles would see the packet:
    // a task whose filter follows its probes' source ports gets each reply on
    // the handle of its own probe.
    const TaskState& s = state(task);
    PcapHandlePtr handle = s.captureHandle;
    const auto& handles = TaskEngineAccess::pcapHandles(*task);
    if (s.matchMode && handles.size() > 1) {
        PcapHandlePtr passing;
        for (const auto& [filter, other] : handles) {
            // The first handle whose filter passes is taken, and the latest set-up's replaces it
            // if that passes too. With filters for ports 4000 and 4001, the latter set up last, a
            // reply to 4000 goes to the first handle; a packet both let through goes to the
            // second.
            if (filterPasses(filter, *packet) && (!passing || other == s.captureHandle)) {
                passing = other;
            }
        }
        // When no filter passes, the packet still goes to the latest handle and the dispatch
        // decides on it.
        if (passing) {
            handle = passing;
        }
    }
    const auto outcome = captures_.dispatch(task, handle, s.matchMode, packet, captureTime);
    // Follow-up work runs before the return, so the test can check the task's reaction right away.
    runReady();
    return outcome == CaptureDispatch::Outcome::ACCEPTED;
}

std::vector<FakeEngine::PacketPtr> FakeEngine::inFlight(const ProbeTaskPtr& task) const {
    std::vector<PacketPtr> packets;
    for (const auto& record : TaskEngineAccess::inFlight(*task)) {
        packets.push_back(record.packet);
    }
    return packets;
}

// ---------------------------------------------------------------------------
// Sockets, connections, server tasks

void FakeEngine::record(const std::string& name, const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                        std::size_t size, std::shared_ptr<vx::ravlet::asio::SocketBuffer> buffer) {
    // The row holds the task, socket and buffer by shared pointer, so they live as long as the
    // records do. The handler starts empty and is filled in for discards.
    serviceCalls_.push_back(ServiceCall{name, task, socket, size, std::move(buffer), {}});
}

// Nothing is accepted here; the test plays the incoming connection with acceptSocket.
void FakeEngine::startTcpAccept(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& listener) {
    record("startTcpAccept", task, listener, 0);
}

void FakeEngine::startSocketTcpRead(const ProbeTaskPtr& task, const time_duration&,
                                    const vx::ravlet::asio::ISocketPtr& socket,
                                    const std::shared_ptr<vx::ravlet::asio::SocketBuffer>& buffer, std::size_t size) {
    // The buffer is kept so that completeSocketRead or deliverStream can fill it. The time limit
    // is ignored, so a read does not time out by itself.
    record("startSocketTcpRead", task, socket, size, buffer);
}

void FakeEngine::startSocketRead(const ProbeTaskPtr& task, const time_duration&,
                                 const vx::ravlet::asio::ISocketPtr& socket,
                                 const std::shared_ptr<vx::ravlet::asio::SocketBuffer>& buffer, std::size_t size) {
    record("startSocketRead", task, socket, size, buffer);
}

void FakeEngine::startSocketDiscard(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                                    std::size_t size, vx::ravlet::asio::ReadHandler handler) {
    record("startSocketDiscard", task, socket, size);
    // back() is the row that record has just added.
    serviceCalls_.back().handler = std::move(handler);
}

void FakeEngine::sendSocketPacket(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket, PacketPtr) {
    // The packet itself is not kept, and no row goes into sends_.
    record("sendSocketPacket", task, socket, 0);
}

// The socket's own completions, as a strand of one thread runs them.
void FakeEngine::startSocketConnect(const ProbeTaskPtr&, const vx::ravlet::asio::ISocketPtr& socket,
                                    const vx::ravlet::asio::Endpoint& destination,
                                    vx::ravlet::asio::ConnectHandler handler) {
    // Goes to the socket itself and leaves no record; the socket calls the handler. The handshake
    // and the UDP send below work alike.
    socket->asyncConnect(destination, std::move(handler));
}

void FakeEngine::startSocketHandshake(const ProbeTaskPtr&, const vx::ravlet::asio::ISocketPtr& socket,
                                      vx::ravlet::asio::HandshakeHandler handler) {
    socket->asyncHandshake(std::move(handler));
}

void FakeEngine::startSocketSendTo(const ProbeTaskPtr&, const vx::ravlet::asio::ISocketPtr& socket,
                                   const vx::ravlet::asio::Endpoint& destination, const void* data, std::size_t size,
                                   vx::ravlet::asio::WriteHandler handler) {
    socket->asyncSendToUdp(destination, data, size, std::move(handler));
}

std::shared_ptr<vx::ravlet::asio::SocketBuffer>
FakeEngine::createSocketBuffer(const std::weak_ptr<vx::ravlet::asio::ISocket>& socket,
                               const vx::ravlet::asio::Endpoint& peer, std::size_t size) {
    return vx::ravlet::prober::TaskSocketIo::createSocketBuffer(socket, peer, size);
}

vx::ravlet::asio::IDatagramSenderPtr FakeEngine::createDatagramSender(const vx::ravlet::asio::ISocketPtr& socket,
                                                                      const vx::ravlet::asio::Endpoint& destination,
                                                                      std::size_t maxBatch, bool connected) {
    return asioFactory->createDatagramSender(socket, destination, maxBatch, connected);
}

FakeEngine::SocketReads FakeEngine::readsOf(const vx::ravlet::asio::ISocketPtr& socket) const {
    SocketReads reads;
    for (const auto& call : serviceCalls_) {
        const bool discard = call.name == "startSocketDiscard";
        // Later rows overwrite earlier ones, so the result describes the latest read, while count
        // covers all reads recorded for the socket, completed ones included. Rows without a buffer
        // are skipped unless they are discards.
        if (call.socket == socket && (call.buffer || discard)) {
            ++reads.count;
            reads.buffer = call.buffer;
            reads.size = call.size;
            reads.discard = discard;
        }
    }
    return reads;
}

void FakeEngine::acceptSocket(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                              const boost::system::error_code& error) {
    if (!task->isFinished()) {
        task->handleSocketTcpAccept(error, socket);
    }
    runReady();
}

void FakeEngine::completeSocketRead(const ProbeTaskPtr& task, const std::vector<uint8_t>& bytes,
                                    const boost::system::error_code& error) {
    // Walks backwards to find the task's latest read with a buffer, on whichever socket it was
    // asked for.
    for (auto call = serviceCalls_.rbegin(); call != serviceCalls_.rend(); ++call) {
        if (call->task != task || !call->buffer) {
            continue;
        }
        // Own copy of the pointer: the handler may ask for another read, which adds to
        // serviceCalls_ and can invalidate the iterator.
        const auto buffer = call->buffer;
        // As the engine's reads do: room first, then the bytes at the write position.
        buffer->resizeIfNeeded(bytes.size());
        std::copy(bytes.begin(), bytes.end(), buffer->writePtr());
        buffer->writePos += bytes.size();
        if (!task->isFinished()) {
            task->handleSocketRead(error, buffer);
        }
        runReady();
        return;
    }
    throw std::logic_error("FakeEngine::completeSocketRead: the task has no socket read");
}

void FakeEngine::deliverStream(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                               const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    // The body runs at least once, so empty input on a buffered read still calls the task, with no
    // new bytes.
    do {
        // As the engine does: a finished task hears of no read, and asks for none more.
        if (task->isFinished()) {
            return;
        }
        // Looked up again in each round, because the handler may have asked for another buffer or
        // switched to a discard.
        const auto asked = readsOf(socket);
        if (asked.count == 0) {
            throw std::logic_error("deliverStream: no read asked for on the socket");
        }
        if (asked.discard) {
            const size_t n = std::min(bytes.size() - done, asked.size);
            // Without this check a round that takes nothing would repeat for ever. Empty input on
            // a discard ends up here too.
            if (n == 0) {
                throw std::logic_error("deliverStream: a discard with nothing to take");
            }
            completeSocketDiscard(socket, n);
            done += n;
            continue;
        }
        const auto buffer = asked.buffer;
        // One round fills what room there is: of 1000 bytes with room for 600, the first call
        // brings 600 and the next the other 400, provided the handler has made room by then.
        const size_t n = std::min(bytes.size() - done, buffer->capacity() - buffer->writePos);
        if (n == 0 && !bytes.empty()) {
            throw std::logic_error("deliverStream: a read without room");
        }
        std::memcpy(buffer->writePtr(), bytes.data() + done, n);
        buffer->writePos += n;
        done += n;
        task->handleSocketRead(boost::system::error_code(), buffer);
        runReady();
    } while (done < bytes.size());
}

void FakeEngine::completeSocketDiscard(const vx::ravlet::asio::ISocketPtr& socket, std::size_t bytes,
                                       const boost::system::error_code& error) {
    for (auto call = serviceCalls_.rbegin(); call != serviceCalls_.rend(); ++call) {
        if (call->socket != socket || call->name != "startSocketDiscard") {
            continue;
        }
        if (!call->handler) {
            break; // the latest one has completed already
        }
        // A discard completes once; the recorded call stays for readsOf.
        const vx::ravlet::asio::ReadHandler handler = std::move(call->handler);
        // Left empty on purpose: the check above reads an empty handler as a discard already
        // completed, and a moved-from function is not sure to be empty.
        call->handler = vx::ravlet::asio::ReadHandler();
        // With operation_aborted the discard is used up but its handler is not called, and the
        // same goes for a finished task.
        if (!call->task->isFinished() && error != boost::asio::error::operation_aborted) {
            handler(error, bytes);
        }
        runReady();
        return;
    }
    throw std::logic_error("FakeEngine::completeSocketDiscard: no discard pending on the socket");
}

void FakeEngine::reopenConnectionSocket(std::shared_ptr<vx::ravlet::net::Connection>& connection, uint16_t localPort) {
    // The size field carries the port asked for, so 0 is recorded when the caller leaves the
    // choice to the engine.
    record("reopenConnectionSocket", nullptr, nullptr, localPort);
    // As the real engine does, without a kernel socket: a fresh header of
    // the same kind on the given port, or on the next one of the fake's own.
    connection->restartLayer4(localPort != 0 ? localPort : nextReopenPort_++);
    connection->restartRtpSequence();
}

std::shared_ptr<vx::ravlet::net::Connection>
FakeEngine::createConnection(const vx::ravlet::net::ConnectionParameters& params) {
    // The test has to set the factory before a task asks for a connection; createRoute has the
    // same rule for routeFactory.
    if (!connectionFactory) {
        throw std::logic_error("FakeEngine::createConnection: no connectionFactory set");
    }
    return connectionFactory(params);
}

std::shared_ptr<vx::ravlet::net::Route> FakeEngine::createRoute(const boost::asio::ip::address& destination) {
    if (routeFactory) {
        return routeFactory(destination);
    }
    throw std::logic_error("FakeEngine::createRoute: no routeFactory set");
}

vx::ravlet::prober::ServerTaskRegistry& FakeEngine::serverTasks() {
    // Made on first use, and the standalone mode is read at that moment: a test that changes the
    // mode must do so before its first server task call.
    if (!serverTasks_) {
        serverTasks_ = std::make_unique<vx::ravlet::prober::ServerTaskRegistry>(
            log4cxx::Logger::getLogger("vx.test.FakeEngine"), *this,
            [this] { return std::make_shared<FakeTimer>(weak_from_this()); }, std::make_shared<FakeStrand>(),
            [this](const ProbeTaskPtr& task, boost::function<void()> after) { endTask(task, std::move(after)); },
            [this](const log4cxx::LoggerPtr& logger, std::shared_ptr<vx::ravlet::net::Connection> connection,
                   std::shared_ptr<vx::natecho::Connector> connector) {
                // Looked at when a server task is made, so the factory may be set after the
                // registry exists.
                if (!serverTaskFactory) {
                    throw std::logic_error("FakeEngine: no serverTaskFactory set");
                }
                return serverTaskFactory(logger, std::move(connection), std::move(connector));
            },
            // As the real engine, which makes its registry when it starts.
            ProbeTaskExecutor::isStandaloneMode());
    }
    return *serverTasks_;
}

void FakeEngine::addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger) {
    serverTasks().addServerProbeTask(params, logger);
}

void FakeEngine::notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params) {
    serverTasks().notifyServerProbeTaskAllowedAgentsChange(params);
}

void FakeEngine::removeServerProbeTask(const ServerProbeTaskParameters& params, const time_duration& delay) {
    // The registry is made here too if none exists yet, as with the other server task calls.
    serverTasks().removeServerProbeTask(params, delay);
}

FakeEngine::ServerTaskResults FakeEngine::getServerProbeTaskResults(const ServerProbeTaskParameters& params) {
    return serverTasks().getServerProbeTaskResults(params);
}

void FakeEngine::processSanityCheck(const ProbeTaskPtr& task,
                                    const std::shared_ptr<vx::ravlet::prober::ProbeTaskResult>& result) {
    // Uses the engine's "vx.sanity" logger, the one logSanityCheck writes to, so a test finds both
    // kinds of complaint in one place.
    vx::ravlet::prober::checkResultSanity(sanityLogger_, task, result);
}

void FakeEngine::logSanityCheck(const ProbeTaskPtr& task, const std::string& text) {
    vx::ravlet::prober::logSanityComplaint(sanityLogger_, task, text);
}

} // namespace vx::test
