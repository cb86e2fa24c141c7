#pragma once
// Paces the connection checks of one run so that the target's answers reach
// them in time. Every frame a check sends or takes passes every capture open
// on its link, one after another in the kernel, and the answers of a peer
// that answers from one thread follow one another too: a burst of many
// checks at once holds their answers back past the checks' own time-outs,
// and a target that answers every probe would be called unreachable.
//
// A check enters the gate before it sends anything; past the gate's window
// it waits, in the order it came, and begins when an earlier check leaves.
// The window follows what the checks see, as a sender's congestion window
// follows its acknowledgements:
//   - a check answered soon (within `soon` of its begin) widens it by one,
//     up to `most`: the window doubles while every check of a round is
//     answered soon;
//   - a check answered late, or ended without an answer once the target has
//     answered a check of the run, halves it (down to one check at a time),
//     once per round: the checks that began before the cut are of the round
//     that caused it;
//   - a check ended without an answer while none has been answered yet
//     opens the gate: the first checks had the target to themselves, so it
//     answers none of these probes, and ours hold nothing back there. An
//     answer later closes it again, to the largest window.
// So the checks follow one another as fast as the machine and the target
// answer them, and each has its whole time-out for its own exchange.
//
// Any thread; begin is called with no lock held.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vx::ravlet {

class ConnectionCheckGate {
public:
    /// Begins a check that waited: hands it to its own thread of execution
    /// (a task's strand), never runs it inside the call. False when the
    /// check will never begin (its task is gone): its place goes to the next.
    using Begin = std::function<bool()>;

    /// How a check ended, for the window: its time from its begin to its
    /// end, and whether the target answered any of its probes.
    struct Outcome {
        boost::posix_time::time_duration took;
        bool answered = false;
    };

    /// The window vx-pathsize starts with, and its largest.
    static constexpr std::size_t FIRST_WINDOW = 10;
    static constexpr std::size_t MOST_AT_ONCE = 100;

    /// A window of `first` checks at once, widened up to `most`; an answer
    /// within `soon` of a check's begin counts as soon.
    ConnectionCheckGate(std::size_t first, std::size_t most, const boost::posix_time::time_duration& soon);
    ConnectionCheckGate(const ConnectionCheckGate&) = delete;
    ConnectionCheckGate& operator=(const ConnectionCheckGate&) = delete;

    /// True: `check` may begin now, and `begin` is let go. False: it waits,
    /// and `begin` is called once an earlier check leaves.
    bool enter(const void* check, Begin begin);
    /// `check` has ended after it began: its outcome moves the window, and
    /// its place goes to the checks that have waited longest.
    void leave(const void* check, const Outcome& outcome);
    /// `check` has ended (or is gone) without an outcome: it began (its
    /// place is freed) or still waited (it waits no more). A check that
    /// never entered, or has left, is ignored.
    void leave(const void* check);

    /// Checks let under way at once; SIZE_MAX while the gate is open.
    std::size_t window() const;
    std::size_t underWay() const;
    std::size_t waiting() const;

private:
    struct Waiting {
        const void* check;
        Begin begin;
    };

    void leave(const void* check, const Outcome* outcome);
    void adjustLocked(uint64_t round, const Outcome& outcome);
    /// Moves the checks that waited longest under way while the window has room.
    void admitLocked(std::vector<Waiting>& admitted);

    const std::size_t most_;
    const boost::posix_time::time_duration soon_;
    mutable std::mutex mutex_;
    std::size_t window_;
    /// The checks under way, each with the number of checks begun before it.
    std::unordered_map<const void*, uint64_t> underWay_;
    std::deque<Waiting> waiting_;
    uint64_t begun_ = 0;
    /// Checks begun before the latest cut: their outcomes cut no more.
    uint64_t begunAtCut_ = 0;
    bool everAnswered_ = false;
    /// Every check begins at once: none was answered, and one ended unanswered.
    bool open_ = false;
};

} // namespace vx::ravlet
