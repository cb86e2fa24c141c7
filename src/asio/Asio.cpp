/*
 * Implements the event loop, strands, timers and watched descriptors as thin layers over
 * boost.asio. The factory's create operations for timers, descriptors, work guards and strands
 * unwrap the given loop to reach its boost io_service and build the object on that. Most of the
 * logic is in the timer's lateness compensation: expiresFromNow shortens the wait by a
 * process-wide average, asyncWait starts it, noteExpiry feeds the measured lateness back into the
 * average, and waitUntilDue sleeps off what is left when the timer fired early.
 */
#include "asio/Asio.h"

#include <cmath>
#include <stdexcept>

#include "utils/TimeUtils.h"

namespace vx::ravlet::asio {

namespace {

// Process-wide timer state, shared by every DeadlineTimer.
std::atomic<bool> timerCompensation{false};
// In microseconds. Relaxed ordering is enough, since no other data is published through this value
// or the flag.
std::atomic<int64_t> averageLateness{0};

// Calling the returned handler runs the original at once if the caller is already inside the
// strand, and otherwise queues it there with copies of its arguments. It is converted back to the
// same handler type, so callers can pass it wherever the unwrapped one fits.
template <typename Handler>
Handler wrapIn(boost::asio::io_service::strand& strand, const Handler& handler) {
    return Handler(strand.wrap(handler));
}

IoService& toIoService(const IIoServicePtr& ioService) {
    // A null loop also ends in the exception below, as dynamic_cast of a null pointer gives null.
    auto* own = dynamic_cast<IoService*>(ioService.get());
    if (own == nullptr) {
        throw std::runtime_error("AsioFactory: the event loop was not made by this factory");
    }
    return *own;
}

}  // namespace

// ---------------------------------------------------------------------------
// IoService

void IoService::run() {
    // Blocks the calling thread, running handlers on it until the loop has no work left or is
    // stopped.
    ioService_.run();
}

void IoService::stop() {
    // Does not wait for handlers under way. Handlers still queued stay uncalled, and a later run
    // returns at once while the loop is in the stopped state.
    ioService_.stop();
}

void IoService::post(const boost::function<void()>& handler) {
    // Never calls the handler from within this call, even on a loop thread.
    ioService_.post(handler);
}

// ---------------------------------------------------------------------------
// Work

Work::Work(boost::asio::io_service& ioService) : work_(ioService) {}

// ---------------------------------------------------------------------------
// Strand

Strand::Strand(boost::asio::io_service& ioService) : strand_(ioService) {}

// The wrap methods differ only in handler signature. They share strand_, so a wait handler and a
// read handler wrapped by the same Strand exclude each other too.
WaitHandler Strand::wrapWaitHandler(const WaitHandler& handler) {
    return wrapIn(strand_, handler);
}

ReadHandler Strand::wrapReadHandler(const ReadHandler& handler) {
    return wrapIn(strand_, handler);
}

WriteHandler Strand::wrapWriteHandler(const WriteHandler& handler) {
    return wrapIn(strand_, handler);
}

ConnectHandler Strand::wrapConnectHandler(const ConnectHandler& handler) {
    return wrapIn(strand_, handler);
}

HandshakeHandler Strand::wrapHandshakeHandler(const HandshakeHandler& handler) {
    return wrapIn(strand_, handler);
}

AcceptHandler Strand::wrapAcceptHandler(const AcceptHandler& handler) {
    return wrapIn(strand_, handler);
}

CaptureHandler Strand::wrapCaptureHandler(const CaptureHandler& handler) {
    return wrapIn(strand_, handler);
}

TaskHandler Strand::wrapTaskHandler(const TaskHandler& handler) {
    return wrapIn(strand_, handler);
}

Callback Strand::wrapCallback(const Callback& handler) {
    return wrapIn(strand_, handler);
}

HoleRequestHandler Strand::wrapHoleRequestHandler(const HoleRequestHandler& handler) {
    return wrapIn(strand_, handler);
}

ContextHandler Strand::wrapContextHandler(const ContextHandler& handler) {
    return wrapIn(strand_, handler);
}

NatCheckHandler Strand::wrapNatCheckHandler(const NatCheckHandler& handler) {
    return wrapIn(strand_, handler);
}

NatResultHandler Strand::wrapNatResultHandler(const NatResultHandler& handler) {
    return wrapIn(strand_, handler);
}

// ---------------------------------------------------------------------------
// DeadlineTimer

DeadlineTimer::DeadlineTimer(boost::asio::io_service& ioService)
    : dueTime_(0, 0, 0), scheduledTime_(0, 0, 0), waitDuration_(0, 0, 0), timer_(ioService) {}

// The stamps that noteExpiry and waitUntilDue compare with are written by expiresFromNow only
// while this is on, so it belongs before the timers are armed.
void DeadlineTimer::setTimerCompensation(bool on) {
    timerCompensation.store(on, std::memory_order_relaxed);
}

int64_t DeadlineTimer::getAverageLateness() {
    return averageLateness.load(std::memory_order_relaxed);
}

void DeadlineTimer::setAverageLatenessForTest(int64_t microseconds) {
    averageLateness.store(microseconds, std::memory_order_relaxed);
}

// Only computes the wait; nothing is started until asyncWait.
void DeadlineTimer::expiresFromNow(boost::posix_time::time_duration& duration) {
    if (duration.is_not_a_date_time()) {
        duration = boost::posix_time::time_duration(0, 0, 0);
    }
    if (!timerCompensation.load(std::memory_order_relaxed)) {
        waitDuration_ = duration;
        return;
    }
    const boost::posix_time::time_duration now = utils::wallClockNow();
    // With an average lateness of 300 us, a wait of 1000 us is armed as 700 us: scheduledTime_ is
    // now + 700 and dueTime_ now + 1000. A wait of 200 us would come to -100 and is armed as 0.
    const boost::posix_time::time_duration reduced =
        duration - boost::posix_time::microseconds(averageLateness.load(std::memory_order_relaxed));
    // An infinite wait is kept as it is; only a negative result is raised to zero.
    if (reduced.is_not_a_date_time() || reduced.is_pos_infinity() || !reduced.is_negative()) {
        waitDuration_ = reduced;
    } else {
        waitDuration_ = boost::posix_time::time_duration(0, 0, 0);
    }
    // Two stamps are needed: lateness is measured against the shortened time the timer was armed
    // for, while the caller is owed the full duration.
    dueTime_ = now + duration;
    scheduledTime_ = now + waitDuration_;
}

// The countdown starts here, not in expiresFromNow, so time spent between the two calls shows up
// as lateness when compensation is on. A wait cancelled by re-arming still gets its handler
// called, with operation_aborted.
void DeadlineTimer::asyncWait(WaitHandler handler) {
    // Setting the expiry cancels a wait still pending on this timer.
    timer_.expires_from_now(waitDuration_);
    timer_.async_wait(std::move(handler));
}

void DeadlineTimer::cancel() {
    boost::system::error_code ignored;
    // The error_code overload does not throw. A wait that has already expired and whose handler is
    // queued can no longer be cancelled; that handler still runs, with success.
    timer_.cancel(ignored);
}

void DeadlineTimer::noteExpiry(const boost::posix_time::time_duration& firedAt) {
    if (!timerCompensation.load(std::memory_order_relaxed)) {
        return;
    }
    // Measured from the shortened time, not the due time; otherwise the correction itself would be
    // taken for an early expiry and cancel itself out.
    const boost::posix_time::time_duration late = firedAt - scheduledTime_;
    if (late.is_special()) {
        return;  // an unset stamp says nothing about lateness
    }
    // The lateness wraps as a 32-bit value before it enters the average.
    const auto lateness = static_cast<int32_t>(static_cast<uint32_t>(late.total_microseconds()));
    const float previous = static_cast<float>(averageLateness.load(std::memory_order_relaxed));
    // The newest sample weighs 70%: a previous average of 100 us and a lateness of 200 us give 140
    // + 30 = 170. A single late expiry therefore fades within a few rounds.
    const float average = std::fma(static_cast<float>(lateness), 0.7f, previous * 0.3f);
    averageLateness.store(static_cast<int64_t>(average), std::memory_order_relaxed);
}

void DeadlineTimer::waitUntilDue(const boost::posix_time::time_duration& now) {
    if (!timerCompensation.load(std::memory_order_relaxed)) {
        return;
    }
    // Nothing to wait for when the due time has come or either stamp is not an ordinary time.
    if (now.is_special() || dueTime_.is_special() || !(now < dueTime_)) {
        return;
    }
    // The sleep blocks the calling thread, so it is capped: a due time further off than
    // MAX_EXTRA_WAIT microseconds makes this return before it is reached.
    const boost::posix_time::time_duration cap = now + boost::posix_time::microseconds(MAX_EXTRA_WAIT);
    utils::sleepUntil(now, cap < dueTime_ ? cap : dueTime_);
}

// ---------------------------------------------------------------------------
// StreamDescriptor

StreamDescriptor::StreamDescriptor(boost::asio::io_service& ioService)
    : ioService_(ioService), descriptor_(ioService) {}

void StreamDescriptor::assign(int fd) {
    // The descriptor now belongs to descriptor_, which closes it on close or destruction.
    // Assigning while one is already open throws.
    descriptor_.assign(fd);
}

void StreamDescriptor::asyncWaitReadable(ReadHandler handler) {
    boost::system::error_code ec;
    // Sets the mode only if it is not set yet. With it, a read that finds nothing after the
    // wake-up returns EAGAIN instead of blocking a loop thread.
    if (!descriptor_.non_blocking()) {
        descriptor_.non_blocking(true, ec);
    }
    if (ec) {
        // The failure is delivered through the loop, so the handler never runs inside this call,
        // just as with a real wait.
        ioService_.post([handler = std::move(handler), ec]() { handler(ec, 0); });
        return;
    }
    // null_buffers asks for readiness only; the bytes stay in the descriptor for the handler to
    // read.
    descriptor_.async_read_some(boost::asio::null_buffers(), std::move(handler));
}

void StreamDescriptor::close() {
    // Makes a repeated close harmless, since cancelling a descriptor that is not open would throw.
    // Waits still pending end with operation_aborted.
    if (!descriptor_.is_open()) {
        return;
    }
    descriptor_.cancel();
    descriptor_.close();
}

void StreamDescriptor::cancel() {
    // Needs an open descriptor, as this overload throws on a closed one. The descriptor stays open
    // and can be waited on again.
    descriptor_.cancel();
}

// ---------------------------------------------------------------------------
// AsioFactory

IIoServicePtr AsioFactory::createIoService() {
    return std::make_shared<IoService>();
}

// A null loop or one of another implementation throws before anything is made; the same goes for
// the create operations below.
IDeadlineTimerPtr AsioFactory::createDeadlineTimer(const IIoServicePtr& ioService) {
    return std::make_shared<DeadlineTimer>(toIoService(ioService).getIoService());
}

IStreamDescriptorPtr AsioFactory::createStreamDescriptor(const IIoServicePtr& ioService) {
    return std::make_shared<StreamDescriptor>(toIoService(ioService).getIoService());
}

IWorkPtr AsioFactory::createWork(const IIoServicePtr& ioService) {
    return std::make_shared<Work>(toIoService(ioService).getIoService());
}

// Exclusion is promised among handlers wrapped by the same Strand, so work that must not overlap
// has to share one object rather than call this twice.
IStrandPtr AsioFactory::createStrand(const IIoServicePtr& ioService) {
    return std::make_shared<Strand>(toIoService(ioService).getIoService());
}

ISocketPtr AsioFactory::createSocket(const IIoServicePtr& ioService, const boost::asio::ip::address& localAddress,
                                     uint16_t localPort, bool tcp, bool ipv4, bool tls, bool verifyPeer,
                                     const std::string& peerName) {
    (void)toIoService(ioService);
    (void)localAddress; (void)localPort; (void)tcp; (void)ipv4; (void)tls; (void)verifyPeer; (void)peerName;
    // Sockets land with the next change to this file.
    throw std::runtime_error("AsioFactory::createSocket: sockets are not built yet");
}

}  // namespace vx::ravlet::asio
