/*
 * Bounds the log output per kind of warning: a kind's limiter either returns a line to write now
 * or holds the warning back. What is held comes out with a later warning, through flush() when the
 * timer fires, or through flushHeld() at the end. Each path decides and collects lines under
 * mutex_, then writes them after releasing it. flushArmed_ keeps the kinds to one pending timer
 * request.
 */
#include "utils/PeerWarnings.h"

#include <utility>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {

namespace {

// Copies of a kind's logger and level with the finished text, so that writing needs nothing
// guarded by the lock.
struct Line {
    log4cxx::LoggerPtr logger;
    log4cxx::LevelPtr level;
    std::string text;
};

void writeLine(const Line& line) { LOG4CXX_LOG(line.logger, line.level, line.text); }

} // namespace

PeerWarnings::PeerWarnings(time_duration interval, Clock clock, ArmFlush armFlush)
    : interval_(interval), clock_(std::move(clock)), armFlush_(std::move(armFlush)) {}

PeerWarnings::~PeerWarnings() { flushHeld(); }

void PeerWarnings::warn(const log4cxx::LoggerPtr& logger, const char* counted, const Text& text,
                        const std::string& cause) {
    write(log4cxx::Level::getWarn(), logger, counted, text, cause);
}

void PeerWarnings::write(const log4cxx::LevelPtr& level, const log4cxx::LoggerPtr& logger, const char* counted,
                         const Text& text, const std::string& cause) {
    const time_duration now = clock_();
    boost::optional<Line> line;
    time_duration flushIn = boost::posix_time::not_a_date_time;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto kind = kinds_.find(counted);
        if (kind == kinds_.end()) {
            kind = kinds_.emplace(counted, Kind{logger, level, WarningLimiter(interval_, counted)}).first;
        }
        if (auto told = kind->second.limiter.warn(text, cause, now)) {
            line = Line{kind->second.logger, kind->second.level, std::move(*told)};
        } else if (!flushArmed_) {
            // Set while still locked, before the timer exists, so that a second thread holding
            // back a warning meanwhile does not arm another; arm() clears it on failure. With a
            // flush due at 60 s and the clock at 45 s, the delay is 15 s.
            flushArmed_ = true;
            flushIn = kind->second.limiter.flushDue() - now;
        }
    }
    if (line) {
        writeLine(*line);
    }
    if (!flushIn.is_special()) {
        arm(flushIn);
    }
}

void PeerWarnings::flush() {
    const time_duration now = clock_();
    std::vector<Line> lines;
    time_duration next = boost::posix_time::not_a_date_time;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& kind : kinds_) {
            if (auto text = kind.second.limiter.flush(now)) {
                lines.push_back(Line{kind.second.logger, kind.second.level, std::move(*text)});
            }
            const auto due = kind.second.limiter.flushDue();
            // The earliest due time wins, as one timer serves all kinds; that flush then arms the
            // timer for the later ones.
            if (!due.is_special() && (next.is_special() || due < next)) {
                next = due;
            }
        }
        flushArmed_ = !next.is_special();
    }
    for (const Line& line : lines) {
        writeLine(line);
    }
    if (!next.is_special()) {
        arm(next - now);
    }
}

void PeerWarnings::flushHeld() {
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& kind : kinds_) {
            if (auto text = kind.second.limiter.flushHeld()) {
                lines.push_back(Line{kind.second.logger, kind.second.level, std::move(*text)});
            }
        }
        // Nothing is held back: a timer still pending finds nothing to tell.
        flushArmed_ = false;
    }
    for (const Line& line : lines) {
        writeLine(line);
    }
}

// Call without holding mutex_: the failure path locks it, and std::mutex is not recursive.
void PeerWarnings::arm(const time_duration& delay) {
    if (armFlush_ && armFlush_(delay)) {
        return;
    }
    // No timer: the next warning held back tries again; the end tells the rest.
    std::lock_guard<std::mutex> lock(mutex_);
    flushArmed_ = false;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
