/*
 * Runs one-shot waits on a boost timer and, with compensation on, corrects them by a running
 * average of how late earlier waits ended. expiresFromNow stores the wait and its time stamps, and
 * asyncWait then arms the timer with the stored wait, so it has to come second. After the timer
 * fires, noteExpiry feeds the delay into the average and waitUntilDue sleeps off what is left
 * until the due time.
 */
#include "asio/DeadlineTimer.h"

#include "utils/TimeUtils.h"

#include <atomic>
#include <cmath>
#include <utility>

namespace vx::ravlet::asio {

namespace {

// Process-wide timer state, shared by every DeadlineTimer.
std::atomic<bool> timerCompensation{false};
std::atomic<int64_t> averageLateness{0};

} // namespace

DeadlineTimer::DeadlineTimer(LoopContextPtr loop)
    : loop_(std::move(loop)), dueTime_(0, 0, 0), scheduledTime_(0, 0, 0), waitDuration_(0, 0, 0) {
    loop_->apart([this] { timer_.emplace(loop_->get()); });
}

DeadlineTimer::~DeadlineTimer() {
    // Reset by hand, as the member's own destruction would run outside apart.
    loop_->apart([this] { timer_.reset(); });
}

void DeadlineTimer::setTimerCompensation(bool on) { timerCompensation.store(on, std::memory_order_relaxed); }

int64_t DeadlineTimer::getAverageLateness() { return averageLateness.load(std::memory_order_relaxed); }

void DeadlineTimer::setAverageLatenessForTest(int64_t microseconds) {
    averageLateness.store(microseconds, std::memory_order_relaxed);
}

boost::posix_time::time_duration DeadlineTimer::getWaitDuration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitDuration_;
}

boost::posix_time::time_duration DeadlineTimer::getDueTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dueTime_;
}

boost::posix_time::time_duration DeadlineTimer::getScheduledTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduledTime_;
}

void DeadlineTimer::expiresFromNow(boost::posix_time::time_duration& duration) {
    if (duration.is_not_a_date_time()) {
        // Written back through the reference, so the caller sees the zero too.
        duration = boost::posix_time::time_duration(0, 0, 0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!timerCompensation.load(std::memory_order_relaxed)) {
        // The two stamps keep their old values here; noteExpiry and waitUntilDue return before
        // reading them while compensation is off.
        waitDuration_ = duration;
        return;
    }
    const boost::posix_time::time_duration now = utils::wallClockNow();
    const boost::posix_time::time_duration reduced =
        duration - boost::posix_time::microseconds(averageLateness.load(std::memory_order_relaxed));
    // With an average of 300 us, a 10 ms request waits 9.7 ms, while a 200 us request would come
    // to -100 us and waits zero. An infinite wait stays infinite.
    if (reduced.is_not_a_date_time() || reduced.is_pos_infinity() || !reduced.is_negative()) {
        waitDuration_ = reduced;
    } else {
        waitDuration_ = boost::posix_time::time_duration(0, 0, 0);
    }
    dueTime_ = now + duration;
    scheduledTime_ = now + waitDuration_;
}

void DeadlineTimer::asyncWait(WaitHandler handler) {
    loop_->startUnder(mutex_, std::move(handler), [this](auto& handover) {
        // Setting the expiry cancels a wait still pending on this timer.
        timer_->expires_from_now(waitDuration_);
        // The wait counts from this call, not from expiresFromNow, and arming again without a new
        // expiry repeats the same length.
        timer_->async_wait(handover.parked());
    });
}

void DeadlineTimer::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the loop has ended no wait is pending.
    loop_->whileOpen([&] {
        boost::system::error_code ignored;
        timer_->cancel(ignored);
    });
}

void DeadlineTimer::noteExpiry(const boost::posix_time::time_duration& firedAt) {
    if (!timerCompensation.load(std::memory_order_relaxed)) {
        return;
    }
    boost::posix_time::time_duration scheduled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduled = scheduledTime_;
    }
    // Measured against the shortened schedule, not the due time, so that firing early on purpose
    // does not count as negative lateness.
    const boost::posix_time::time_duration late = firedAt - scheduled;
    if (late.is_special()) {
        return; // an unset stamp says nothing about lateness
    }
    // The lateness wraps as a 32-bit value before it enters the average.
    const auto lateness = static_cast<int32_t>(static_cast<uint32_t>(late.total_microseconds()));
    const float previous = static_cast<float>(averageLateness.load(std::memory_order_relaxed));
    // The newest sample weighs 0.7: an average of 100 us and a lateness of 200 us give 140 + 30 =
    // 170 us. The cast back to an integer drops the fraction.
    const float average = std::fma(static_cast<float>(lateness), 0.7f, previous * 0.3f);
    averageLateness.store(static_cast<int64_t>(average), std::memory_order_relaxed);
}

void DeadlineTimer::waitUntilDue(const boost::posix_time::time_duration& now) {
    if (!timerCompensation.load(std::memory_order_relaxed)) {
        return;
    }
    const boost::posix_time::time_duration due = getDueTime();
    if (now.is_special() || due.is_special() || !(now < due)) {
        return;
    }
    // No lock while sleeping: a cancel does not wait for it.
    const boost::posix_time::time_duration cap = now + boost::posix_time::microseconds(MAX_EXTRA_WAIT);
    // Sleeps to the nearer of the two: a due time 300 us ahead is met, one 2 s ahead is cut off
    // after 500 ms.
    utils::sleepUntil(now, cap < due ? cap : due);
}

} // namespace vx::ravlet::asio
