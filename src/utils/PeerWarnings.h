#pragma once
// The warnings a peer can cause at its own rate, of every kind one owner (a
// task) writes: one WarningLimiter per kind, so that each kind is bounded in
// all, not per client or per packet. The first of a kind is written at once,
// as it is; the rest of an interval in one line with their count and
// heaviest cause, told by the next of the kind or, when none comes, by a
// flush: one timer at a time for all kinds, which the owner arms on request
// (its engine's timer, calling flush()). The owner's end writes what is still
// held back (flushHeld), and so does the destructor.
//
// Any thread: one lock guards the kinds; no line is written and no timer is
// armed while it is held.

#include "utils/WarningLimiter.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <map>
#include <mutex>
#include <string>

namespace vx {
namespace ravlet {
namespace utils {

class PeerWarnings {
public:
    using time_duration = boost::posix_time::time_duration;
    /// The time now, on a monotonic clock.
    using Clock = boost::function<time_duration()>;
    /// Arms a timer that calls flush() after `delay`; false when no timer can
    /// be armed (the owner is ending), and the next warning held back asks again.
    using ArmFlush = boost::function<bool(const time_duration& delay)>;
    /// A warning's text, with and without the client or host it names.
    using Text = WarningLimiter::Text;

    PeerWarnings(time_duration interval, Clock clock, ArmFlush armFlush);
    /// Writes what is still held back.
    ~PeerWarnings();
    PeerWarnings(const PeerWarnings&) = delete;
    PeerWarnings& operator=(const PeerWarnings&) = delete;

    /// One warning of the kind `counted` (what its count counts: "results
    /// dropped"), brought by `cause` (a client, an address), at WARN on
    /// `logger`; `text` is the whole line as it would be written alone (and,
    /// where that names a client or host, the same without the name). A kind
    /// keeps the logger and level of its first warning.
    void warn(const log4cxx::LoggerPtr& logger, const char* counted, const Text& text, const std::string& cause);
    /// The same at `level` (INFO for a note that comes once per attempt).
    void write(const log4cxx::LevelPtr& level, const log4cxx::LoggerPtr& logger, const char* counted, const Text& text,
               const std::string& cause);
    /// Writes the kinds whose interval is over; arms the timer for the rest.
    void flush();
    /// Writes what every kind holds back, whatever the time (the owner's end,
    /// which lets go of its timer). A warning held back later asks for a
    /// timer again.
    void flushHeld();

    const time_duration& interval() const { return interval_; }

private:
    struct Kind {
        log4cxx::LoggerPtr logger;
        log4cxx::LevelPtr level;
        WarningLimiter limiter;
    };

    void arm(const time_duration& delay);

    const time_duration interval_;
    const Clock clock_;
    const ArmFlush armFlush_;
    std::mutex mutex_;
    /// The following two under mutex_.
    std::map<std::string, Kind> kinds_;
    /// A flush is due: a timer will tell what is held back.
    bool flushArmed_ = false;
};

} // namespace utils
} // namespace ravlet
} // namespace vx
