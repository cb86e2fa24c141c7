#pragma once
// The lines of one kind of warning that a peer can cause at its own rate (a
// segment it sends, a connection it opens, a result it makes another's go):
// bounded in all, whatever the rate and however many clients or addresses it
// spreads over. The first warning is written at once, as it is; then at most
// one line per interval, which keeps the text of the latest warning it
// stands for and adds how many came since the previous line and which cause
// (a client, an address) brought the most of them; when no cause is certainly
// the heaviest, that they were spread over many causes (more than it keeps
// count of), or, when all were counted and the heaviest tie, that no cause
// brought most. Such a line names a client or host in its text only when it
// names that one as the heaviest cause; else it keeps the warning's wording
// without the name. A warning after a quiet interval is written at once
// again, as it is.
//
// Only counts: the owner writes the lines, reads the clock and takes care of
// its own locking. What it holds is bounded: the latest held-back text and
// the causes of the MOST_CAUSES heaviest hitters (a cause that brings more
// than 1/MOST_CAUSES of the warnings is always among them). A newcomer to a
// full table takes the lightest cause's place and count; that inherited part
// may belong to any other cause, so a line names a cause only when what it
// brought for certain (its count less what it inherited) exceeds the count
// of every other cause: one that floods under many names cannot make a
// newcomer, an honest client, carry its blame.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {

class WarningLimiter {
public:
    using time_duration = boost::posix_time::time_duration;

    /// Causes whose counts are kept between two lines.
    static constexpr size_t MOST_CAUSES = 16;

    /// What a warning says: `alone`, its line as written when it stands for
    /// itself, which may name one client or host (`named`); and `unnamed`,
    /// the same without that name, for a line that stands for warnings of
    /// others too. A text that names no one is all three in one.
    struct Text {
        Text(std::string whole, std::string name, std::string withoutName);
        Text(std::string whole);
        Text(const char* whole);

        std::string alone;
        std::string named;
        std::string unnamed;
    };

    /// `counted` says what a line's count counts ("results dropped").
    WarningLimiter(time_duration interval, std::string counted);

    /// One warning, `text`, brought by `cause` at `now` (a monotonic time):
    /// the line to write now, or nothing while it is held back.
    boost::optional<std::string> warn(const Text& text, const std::string& cause, const time_duration& now);
    /// The line for the warnings held back since the last line, once an
    /// interval has passed since that; else nothing.
    boost::optional<std::string> flush(const time_duration& now);
    /// The line for the warnings held back, whatever the time (the owner's
    /// end); nothing when none are.
    boost::optional<std::string> flushHeld();
    /// When the held-back warnings may be told (flush); not-a-date-time when none are held back.
    time_duration flushDue() const;

    /// Warnings so far, written or not.
    uint64_t total() const { return total_; }

private:
    /// One of the heaviest causes since the last line.
    struct Cause {
        std::string name;
        /// Warnings counted for it, with what it inherited.
        uint64_t count;
        /// The count of the cause whose place it took: at most that many of
        /// `count` may have been brought by others.
        uint64_t inherited;
    };

    std::string line(const Text& text);
    void countCause(const std::string& cause);
    /// The cause that certainly brought the most since the last line; null when none did.
    const Cause* certainlyHeaviest() const;

    const time_duration interval_;
    const std::string counted_;
    time_duration lastLine_ = boost::posix_time::not_a_date_time;
    /// Held back since the last line, with the latest one's text.
    uint64_t held_ = 0;
    Text heldText_{std::string()};
    /// The heaviest causes since the last line (space-saving counts: a
    /// newcomer takes the place of the lightest and starts above its count).
    std::vector<Cause> causes_;
    /// A cause has left causes_ since the last line: they are not all counted.
    bool causesLeft_ = false;
    uint64_t total_ = 0;
};

} // namespace utils
} // namespace ravlet
} // namespace vx
