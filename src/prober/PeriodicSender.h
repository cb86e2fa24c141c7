#pragma once
// Periodic sending: a task hands the engine a whole series of probes and an
// interval, and the engine sends one probe of the series per interval through
// its ordinary sending step, on ticks that stay on a fixed grid.
//
// Two kinds of schedule, one per interval: the executor-wide one ticks on the
// executor strand and sends without capture; a task's own one ticks on the
// task's strand and may capture replies. Each tick sends the next probe of
// every series registered for its interval.
//
//   - One timer chain per schedule: a series registered for an interval that
//     is already ticking joins that schedule and is served by its chain (a
//     second chain would double the rate); cancelling a task's schedule stops
//     its chain.
//   - The grid is start + k * interval on the monotonic clock; a tick more
//     than an interval late restarts it one interval after now (missed ticks
//     are not made up).
//   - Probes are taken out under the schedule's mutex and sent after it is
//     released, so a task may cancel or register series from the handlers
//     its sends call. An executor-wide tick posts each send to that task's
//     strand: a task's handlers never run on the executor strand.
//
// Shared by the engine and the fake engine of the tests, so that a task's
// periodic sends mean the same on both: each passes its own timers, strands,
// clock and sending step.

#include "asio/Asio.h"
#include "prober/IEngineClock.h"
#include "prober/ProbeSender.h"
#include "prober/ProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vx::ravlet::prober {

class PeriodicSender {
public:
    /// A new deadline timer on the engine's event loop.
    using TimerMaker = std::function<asio::IDeadlineTimerPtr()>;
    /// The engine's sending step for one probe, on the task's strand. The
    /// binding has no timer (no back-off retries) and the entry no reply
    /// time-out.
    using Send = std::function<void(const asio_lifetime_t& binding, PacketEntry& entry, bool capture)>;
    /// Opens the task's capture for its current filter; throws PcapException.
    using PrepareCapture = std::function<void(const ProbeTaskPtr& task)>;
    /// Runs `fn` later on the task's strand (the engine's postToTaskStrand).
    using PostToTask = std::function<void(const ProbeTaskPtr& task, boost::function<void()> fn)>;

    /// `clock` gives the grid's monotonic and the ticks' wall-clock times; it
    /// must outlive this. The TRACE and WARN lines go to `logger`.
    PeriodicSender(log4cxx::LoggerPtr logger, TimerMaker makeTimer, asio::IStrandPtr executorStrand,
                   IEngineClock& clock, PostToTask postToTask, Send send, PrepareCapture prepareCapture);
    PeriodicSender(const PeriodicSender&) = delete;
    PeriodicSender& operator=(const PeriodicSender&) = delete;

    /// Adds the series to the executor-wide schedule of the interval. The
    /// series is taken over (`packets` is left empty); an empty one throws
    /// std::runtime_error "Scheduling a container with zero packets." and
    /// leaves `packets` as it was. Any thread.
    void schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                 const boost::posix_time::time_duration& interval, const BeforeSendHook& beforeSend);
    /// Adds the series to the task's own schedule of the interval; with
    /// capture each probe waits in flight for its reply (without a reply
    /// time-out). The task's capture is opened here, so that a capture error
    /// (PcapException) reaches the caller, not a tick. From the task's strand.
    void schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                       const boost::posix_time::time_duration& interval, bool capture,
                                       const BeforeSendHook& beforeSend);
    /// Drops the task's schedule of the interval and stops its chain.
    void cancelPeriodicSending(const ProbeTaskPtr& task, const boost::posix_time::time_duration& interval);
    /// Drops every schedule of the task's own (the task has ended).
    void dropTaskSchedules(const ProbeTaskPtr& task);
    /// Drops every schedule, executor-wide and per task, and stops their chains.
    void clear();

private:
    using time_duration = boost::posix_time::time_duration;

    /// One registered series.
    struct PeriodicEntry {
        asio_lifetime_t binding;
        std::deque<PacketPtr> packets;
        bool capture = false;
    };
    /// All series of one interval, and the one timer chain that serves them.
    struct PeriodicSchedule {
        /// Monotonic time of the next tick; not-a-date-time before the first.
        time_duration nextTime = boost::posix_time::not_a_date_time;
        std::vector<PeriodicEntry> entries;
        asio::IDeadlineTimerPtr timer;
    };
    using SchedulePtr = std::shared_ptr<PeriodicSchedule>;
    using ScheduleMap = std::map<time_duration, SchedulePtr>;
    /// One probe a tick took out of a series.
    struct DueProbe {
        asio_lifetime_t binding;
        PacketPtr packet;
        bool capture;
    };

    /// Appends the series to the map's schedule of the interval; returns the
    /// schedule when it is new (its chain has to be started), else empty.
    static SchedulePtr addPeriodicEntry(ScheduleMap& schedules, const time_duration& interval, PeriodicEntry entry,
                                        const TimerMaker& makeTimer);
    /// Arms the next executor-wide tick.
    void schedulePeriodicSending(const SchedulePtr& schedule, const time_duration& interval);
    /// Arms the next tick of the task's schedule, on the task's strand.
    void schedulePeriodicSendingByTask(const ProbeTaskPtr& task, const SchedulePtr& schedule,
                                       const time_duration& interval);
    /// Moves `nextTime` one interval on (or, for the first tick, to now) and
    /// sets the timer to wait until then.
    void calculateAndScheduleNextPeriodicSending(const asio::IDeadlineTimerPtr& timer, const time_duration& interval,
                                                 time_duration& nextTime);
    /// The executor-wide tick, on the executor strand.
    void executePeriodicSending(const std::weak_ptr<PeriodicSchedule>& weakSchedule, const time_duration& interval,
                                const boost::system::error_code& error);
    /// A tick of the task's schedule, on the task's strand.
    void executePeriodicSendingByTask(const ProbeTaskPtr& task, const std::weak_ptr<PeriodicSchedule>& weakSchedule,
                                      const time_duration& interval, const boost::system::error_code& error);
    /// The timer's lateness bookkeeping at a tick (a no-op while timer compensation is off).
    void noteTick(const asio::IDeadlineTimerPtr& timer);
    static void stopChain(const SchedulePtr& schedule);

    const log4cxx::LoggerPtr logger_;
    const TimerMaker makeTimer_;
    const asio::IStrandPtr executorStrand_;
    IEngineClock& clock_;
    const PostToTask postToTask_;
    const Send send_;
    const PrepareCapture prepareCapture_;

    // Never held together, and never while a task's code runs.
    std::mutex periodicSchedulesMutex_;
    ScheduleMap periodicSchedules_;
    std::mutex taskPeriodicSchedulesMutex_;
    std::map<ProbeTaskPtr, ScheduleMap> taskPeriodicSchedules_;
};

using PeriodicSenderPtr = std::shared_ptr<PeriodicSender>;

} // namespace vx::ravlet::prober
