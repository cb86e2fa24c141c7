/*
 * Carries the life of a task from start to end, whatever it measures. startTask stamps both
 * clocks, arms the hard deadline and runs the derived start(); finishTask lets the first end
 * through, runs its result step and tells the engine. The launch and the end may meet on two
 * threads, so the atomic bits of endState_ settle which of them reports. The engine is held
 * weakly: steps that cannot do without it go through engine(), which throws, while starting,
 * finishing and time queries use tryEngine() and fall back to the system's clocks. The default
 * handlers ignore their event or throw on an error.
 */
#include "prober/ProbeTask.h"

#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"
#include "prober/PcapException.h"
#include "prober/TaskEngineAccess.h"
#include "utils/TimeUtils.h"

#include <boost/system/system_error.hpp>

#include <sstream>
#include <stdexcept>

namespace vx::ravlet::prober {

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::time_duration;

// Turns a stored count back into a duration. The marker is passed in because NOT_SET is private to
// ProbeTask; it becomes not-a-date-time, which carries through later arithmetic instead of posing
// as a real time.
time_duration fromMicroseconds(int64_t value, int64_t notSet) {
    return value == notSet ? time_duration(boost::posix_time::not_a_date_time) : microseconds(value);
}

// The connection's one-line text for the start line.
std::string connectionText(const std::shared_ptr<net::Connection>& connection) {
    if (!connection) {
        return "no connection";
    }
    std::ostringstream text;
    text << *connection;
    return text.str();
}

} // namespace

std::string probeModeName(const ProbeMode& mode) {
    switch (mode) {
    case TCP_DATA:
        return "TCP_DATA";
    case TCP_SYN:
        return "TCP_SYN";
    case TCP_SACK:
        return "TCP_SACK";
    case ICMP:
        return "ICMP";
    case RTP:
        return "RTP";
    case TCP_ONEWAY:
        return "TCP_ONEWAY";
    case SIP:
        return "SIP";
    }
    // Reached by values outside the enumerators, which an enum with a fixed underlying type can
    // hold.
    return "Unknown mode.";
}

ProbeTask::ProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection)
    : logger_(logger, ""), connection_(std::move(connection)) {}

ProbeTask::~ProbeTask() = default;

void ProbeTask::handlePacketDuplicated(const PacketPtr&, const time_duration&) {}

bool ProbeTask::handlePacketCaptured(const PacketPtr&, time_duration) { return false; }

void ProbeTask::handleCaptureExpired() {}

void ProbeTask::handleSocketTcpAccept(const boost::system::error_code&, std::shared_ptr<asio::ISocket>) {}

// A successful read ends here: the buffer is dropped and no further read is asked for, so a task
// that wants the data overrides this.
void ProbeTask::handleSocketRead(const boost::system::error_code& error, std::shared_ptr<asio::SocketBuffer>) {
    if (error) {
        throw boost::system::system_error(error, "Error reading from socket: " + error.message());
    }
}

void ProbeTask::handleSocketReadTimeout(std::shared_ptr<asio::SocketBuffer>) {
    LOG4CXX_ERROR(logger_.logger, logger_.prefix << "ProbeTask " << getType()
                                                 << " must override handler: ProbeTask::handleSocketReadTimeout()");
    throw std::runtime_error("ProbeTask must override handler");
}

void ProbeTask::handleSocketSend(const boost::system::error_code& error, const PacketPtr&) {
    if (error) {
        throw boost::system::system_error(error, "Error sending from socket: " + error.message());
    }
}

// Other ids are ignored without a word, so a derived task must handle its own timers before
// handing the rest on to this method.
void ProbeTask::handleTimeout(int timerId) {
    if (timerId != HARD_DEADLINE_TIMER) {
        return;
    }
    finishTask([this] {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Reached hard deadline: exiting task.");
        // A task that reached its deadline without an outcome timed out; an
        // outcome it did set (success or an error) stands.
        if (results_ && results_->status_ == ProbeTaskResult::UNDEFINED) {
            results_->status_ = ProbeTaskResult::TIMEOUT;
        }
    });
}

void ProbeTask::finishTask(const boost::function<void()>& writeResults) {
    // fetch_or returns the bits as they were, so only the first caller sees ENDING clear. A second
    // end returns here, even one called from inside writeResults.
    if (isFinished() || (endState_.fetch_or(ENDING, std::memory_order_acq_rel) & ENDING) != 0) {
        return;
    }
    // The results are written before WRITTEN is published with release order, so a launch on
    // another thread that sees the bit also sees them. An attached task goes from 1 to 3 to 7 and
    // the engine is told below; one not yet launched goes from 0 to 2 to 6 and returns.
    if (writeResults) {
        writeResults();
    }
    // Not launched yet (still queued, or never added): the launch that comes
    // finds the result written and tells the engine itself.
    if ((endState_.fetch_or(WRITTEN, std::memory_order_acq_rel) & ATTACHED) == 0) {
        return;
    }
    if (const auto executor = tryEngine()) {
        // Needs a task owned by a shared_ptr, as shared_from_this throws otherwise.
        executor->taskIsDone(shared_from_this());
    }
}

void ProbeTask::endByEngine() {
    // Only looks at ENDING and does not set it: with the bit taken here, the finishTask inside
    // abort would return at once and the reason would never reach the result.
    if (isFinished() || (endState_.load(std::memory_order_acquire) & ENDING) != 0) {
        return;
    }
    abort(ENGINE_END_TEXT);
    // An abort that ends the task later (a step it posts) is not waited for.
    finishTask();
}

void ProbeTask::setHardDeadline(const time_duration& deadline) { hardDeadline_ = deadline; }

void ProbeTask::startTask() {
    // Without an engine (a task run on its own) the system's clocks stand in.
    const auto executor = tryEngine();
    if (logger_.logger->isDebugEnabled()) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Task started: " << connectionText(connection_));
    }
    const time_duration monotonic = executor ? executor->monotonicNow() : utils::monotonicNow();
    const time_duration wall = executor ? executor->wallClockNow() : utils::wallClockNow();
    // Stamped before start(), which may already end the task; setIsFinished then finds a start
    // time to work out the elapsed time from.
    startTimeMonotonic_.store(monotonic.total_microseconds(), std::memory_order_release);
    startTimeWall_.store(wall.total_microseconds(), std::memory_order_release);
    // With a deadline set this needs a live engine and throws EngineGone without one; with none
    // set, the start goes on alone.
    armHardDeadline();
    runStartStep([this] { start(); });
}

void ProbeTask::restartClock() {
    const auto executor = tryEngine();
    // Both clocks are taken again together, so that getClockDiff still compares the same span on
    // each.
    const time_duration monotonic = executor ? executor->monotonicNow() : utils::monotonicNow();
    const time_duration wall = executor ? executor->wallClockNow() : utils::wallClockNow();
    startTimeMonotonic_.store(monotonic.total_microseconds(), std::memory_order_release);
    startTimeWall_.store(wall.total_microseconds(), std::memory_order_release);
}

// Only a PcapException is caught; any other exception passes to the caller.
void ProbeTask::runStartStep(const std::function<void()>& step) {
    try {
        step();
    } catch (const PcapException& e) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Stopping tests due to pcap error");
        // The abort is posted, not called, so that the failed step has unwound before the task's
        // end runs. Without an engine there is no strand to post to.
        if (const auto current = tryEngine()) {
            const ProbeTaskPtr self = shared_from_this();
            // Copied, because the exception is gone by the time the posted handler runs.
            const std::string reason = e.what();
            current->postToTaskStrand(self, [self, reason] {
                // The task may have ended itself before it threw.
                if (!self->isFinished()) {
                    self->abort(reason);
                }
            });
        }
    }
}

bool ProbeTask::setIsFinished() {
    bool alreadyFinished = false;
    // The exchange succeeds for one caller only, so the finish stamps and the closing log line are
    // made once.
    if (!finished_.compare_exchange_strong(alreadyFinished, true, std::memory_order_acq_rel)) {
        return false;
    }
    const auto executor = tryEngine();
    const time_duration monotonic = executor ? executor->monotonicNow() : utils::monotonicNow();
    const time_duration wall = executor ? executor->wallClockNow() : utils::wallClockNow();
    finishTimeMonotonic_.store(monotonic.total_microseconds(), std::memory_order_release);
    finishTimeWall_.store(wall.total_microseconds(), std::memory_order_release);
    // The outcome text, which may call the derived summary(), is built only when the line will be
    // logged.
    if (logger_.logger->isDebugEnabled()) {
        std::string outcome;
        if (!results_ || results_->status_ == ProbeTaskResult::UNDEFINED) {
            outcome = "N/A";
        } else if (results_->status_ == ProbeTaskResult::SUCCESS) {
            outcome = results_->summary();
        } else {
            outcome = results_->statusText();
        }
        // A task taken back before its start ran for no time at all.
        const int64_t elapsedMs = hasStarted() ? getTotalElapsedTime().total_microseconds() / 1000 : 0;
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Task is done (" << elapsedMs << " ms): " << outcome);
    }
    return true;
}

void ProbeTask::armHardDeadline() {
    // One deadline per task: arming it again moves it, and the earlier
    // timer must not fire on its own.
    cancelHardDeadline();
    // The earlier timer is already cancelled at this point, so arming with no deadline set amounts
    // to removing it.
    if (hardDeadline_.is_not_a_date_time()) {
        return;
    }
    hardDeadlineTimer_ = engine()->scheduleTaskTimeout(shared_from_this(), hardDeadline_, HARD_DEADLINE_TIMER);
}

void ProbeTask::cancelHardDeadline() {
    if (hardDeadlineTimer_) {
        hardDeadlineTimer_->cancel();
        // The pending wait keeps the timer until its handler ran; the task
        // need not hold it past its end.
        hardDeadlineTimer_.reset();
    }
}

// The monotonic start stamp doubles as the started flag, so there is no second flag to keep in
// step.
bool ProbeTask::hasStarted() const { return startTimeMonotonic_.load(std::memory_order_acquire) != NOT_SET; }

time_duration ProbeTask::getStartTime() const {
    return fromMicroseconds(startTimeMonotonic_.load(std::memory_order_acquire), NOT_SET);
}

time_duration ProbeTask::getTotalElapsedTime() const {
    const int64_t start = startTimeMonotonic_.load(std::memory_order_acquire);
    const int64_t finish = finishTimeMonotonic_.load(std::memory_order_acquire);
    // Zero here means unknown, not instant. With both stamps, a start of 5,000,000 and a finish of
    // 5,250,000 give 250 ms.
    if (start == NOT_SET || finish == NOT_SET) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Called getTotalElapsedTime on not-finished task");
        return time_duration(0, 0, 0);
    }
    return microseconds(finish - start);
}

// Positive when the wall clock fell behind: over 10 s of monotonic time, a wall clock set back by
// 0.2 s shows 9.8 s, and the result is +0.2 s. A missing stamp makes the result not-a-date-time.
time_duration ProbeTask::getClockDiff() const {
    const time_duration monotonic = fromMicroseconds(finishTimeMonotonic_.load(std::memory_order_acquire), NOT_SET) -
                                    fromMicroseconds(startTimeMonotonic_.load(std::memory_order_acquire), NOT_SET);
    const time_duration wall = fromMicroseconds(finishTimeWall_.load(std::memory_order_acquire), NOT_SET) -
                               fromMicroseconds(startTimeWall_.load(std::memory_order_acquire), NOT_SET);
    return monotonic - wall;
}

bool ProbeTask::hasElapsed(const time_duration& d) const {
    const int64_t start = startTimeMonotonic_.load(std::memory_order_acquire);
    // Before the start every span counts as elapsed, so a caller interested in running tasks alone
    // must test hasStarted() first.
    if (start == NOT_SET) {
        return true;
    }
    const auto executor = tryEngine();
    const time_duration now = executor ? executor->monotonicNow() : utils::monotonicNow();
    return now - microseconds(start) >= d;
}

std::shared_ptr<IProbeTaskServices> ProbeTask::engine() const {
    // The caller receives a strong reference, which keeps the services alive through its step; the
    // member stays weak, so the task itself does not hold the engine.
    auto services = executor_.lock();
    if (!services) {
        throw EngineGone(getType());
    }
    return services;
}

std::shared_ptr<IProbeTaskServices> ProbeTask::getExecutor() const { return TaskEngineAccess::services(*this); }

void ProbeTask::setExecutor(std::weak_ptr<IProbeTaskServices> executor) {
    TaskEngineAccess::bindServices(*this, std::move(executor));
}

// A task without a connection counts as IPv4.
bool ProbeTask::isIpv4() const { return !connection_ || !connection_->layer3_.isIpv6; }

} // namespace vx::ravlet::prober
