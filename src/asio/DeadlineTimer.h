#pragma once

#include "asio/Asio.h"
#include "asio/LoopContext.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vx::ravlet::asio {

// A one-shot timer with optional lateness compensation: while compensation is
// on, a timer fires early by the average lateness seen so far (one value for
// the whole process) and its handler then sleeps precisely until the due time.
// Any thread may cancel it while another re-arms it: a cancel that comes once
// a wait has started ends that wait. Once the loop has ended, a wait is never
// started and its handler is let go at once, uncalled, after the timer's lock:
// what it holds may cancel or let go of the timer.
class DeadlineTimer : public IDeadlineTimer {
public:
    explicit DeadlineTimer(LoopContextPtr loop);
    ~DeadlineTimer() override;
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    void expiresFromNow(boost::posix_time::time_duration& duration) override;
    void asyncWait(WaitHandler handler) override;
    void cancel() override;
    void noteExpiry(const boost::posix_time::time_duration& firedAt) override;
    void waitUntilDue(const boost::posix_time::time_duration& now) override;

    // Set before the loop threads start.
    static void setTimerCompensation(bool on);

    // The longest precise wait of waitUntilDue, in microseconds.
    static constexpr int64_t MAX_EXTRA_WAIT = 500000;

    boost::posix_time::time_duration getWaitDuration() const;
    boost::posix_time::time_duration getDueTime() const;
    boost::posix_time::time_duration getScheduledTime() const;
    static int64_t getAverageLateness();
    static void setAverageLatenessForTest(int64_t microseconds);

private:
    // Declared first: the boost timer goes before the context it was made on.
    const LoopContextPtr loop_;
    boost::posix_time::time_duration dueTime_;
    boost::posix_time::time_duration scheduledTime_;
    boost::posix_time::time_duration waitDuration_;
    std::optional<boost::asio::deadline_timer> timer_;
    // Serialises the times above and every touch of timer_ but its making and
    // destruction: asio reads whether a wait may be pending without a lock of
    // its own, so that a cancel overlapping a re-arm could miss the new wait
    // and leave it uncancellable. Taken before the loop's gate (LoopContext.h).
    mutable std::mutex mutex_;
};

} // namespace vx::ravlet::asio
