#pragma once
// Paces the starts of the connection checks of one run so that the target's
// answers reach them in time. Every frame a check sends or takes passes
// every capture open on its link, one after another in the kernel, and a
// peer that answers from one thread takes our probes from one receive
// buffer: a burst of many checks at once holds answers back past the
// checks' own time-outs, or has them dropped, and a target that answers
// every probe would be called unreachable.
//
// A check enters the gate before it sends anything; when the pace does not
// let it begin yet, it waits, in the order of its turn, and begins when the
// pace allows. The pace is a rate of starts (checks per round, spread over
// the round, at most `first` at once), not a number of checks under way: a
// far target, or one that answers only some paths, holds checks under way
// for their whole time-out without our probes holding anything back.
//
// The rate follows what the ended checks show, judged against the run's own
// paths, as delay-based congestion control judges queueing against the
// base delay:
//   - while checks wait, a check was answered or ended since, and the
//     latest answers show no more than half the queue let pass (below), it
//     doubles every round, up to `most` per round; once half of that queue
//     showed, or after a cut, it grows by an eighth once per youth of a
//     check (below), when the checks begun at the rate before have shown
//     what it did;
//   - the pace the checks began at (not the rate, which the young checks
//     may bound) halves, once per round (the checks that began before a cut
//     saw the rate that was cut), when a check shows that our own traffic
//     holds the answers back: the shortest wait for an answer among the
//     latest answers exceeds the shortest of the run by more than an eighth
//     of what the time-out leaves of it (so does the lag of our own side in
//     taking them), or a check got some answers but too few (at its end, or
//     when it is no longer young, whichever comes first) while the target
//     has answered other checks in full;
//   - a check that got no answer at all moves nothing: a target silent on a
//     path (a broken path, a limit of its own) is not our congestion.
//
// A check that ended short of answers, where the target answers other
// checks in full, and that got some, or was under way while our own traffic
// held answers back (a cut's signs above), was failed by us, not by its
// path: it waits for its turn once more (again()), behind the checks that
// have not begun yet, and then until no check on its first go is young: the
// last first goes begin at the highest pace of the run, and what they show
// of it comes first. It has no go after it, and begins at half the pace, as
// a cut would leave it.
//
// Nothing here keeps time: the checks pass the monotonic time in, and the
// gate asks a waiting check (`Wake`) to call pump() when the pace lets the
// next one begin.
//
// Any thread; begin and wake are called with no lock held.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vx::ravlet {

class ConnectionCheckGate {
public:
    using time_duration = boost::posix_time::time_duration;

    /// Begins a check that waited: hands it to its own thread of execution
    /// (a task's strand), never runs it inside the call. False when the
    /// check will never begin (its task is gone): its turn goes to the next.
    using Begin = std::function<bool()>;
    /// Asks a waiting check to call pump() once `after` has passed, from its
    /// own thread of execution, never inside the call. False when it cannot
    /// (its task is gone): the gate asks the next one.
    using Wake = std::function<bool(const time_duration& after)>;

    /// How a check ended: the answers it got, the answers it needed, and the
    /// shortest round trip among them (not-a-date-time without one).
    struct Outcome {
        int received = 0;
        int required = 1;
        time_duration shortest = boost::posix_time::not_a_date_time;
    };

    /// vx-pathsize's pace: the checks that begin at once, the rate it starts
    /// with, per round; its largest per round; the round.
    static constexpr std::size_t FIRST = 20;
    static constexpr std::size_t MOST_PER_ROUND = 200;
    /// Young checks (see below) under way at once, at most.
    static constexpr std::size_t MOST_AT_ONCE = 100;
    static time_duration round() { return boost::posix_time::milliseconds(100); }

    /// `first` checks may begin at once, then `first` per round, widened up
    /// to `most` per round; `timeout` is each check's own time-out. At most
    /// `atOnce` young checks are under way: a check is young for a quarter
    /// of the time-out beyond the longest of the latest round trips, the time its
    /// probes and their answers take; a check older than that waits only for
    /// answers that will not come, and is not counted.
    ConnectionCheckGate(std::size_t first, std::size_t most, const time_duration& round, const time_duration& timeout,
                        std::size_t atOnce = MOST_AT_ONCE);
    ConnectionCheckGate(const ConnectionCheckGate&) = delete;
    ConnectionCheckGate& operator=(const ConnectionCheckGate&) = delete;

    /// True: `check` may begin now, and `begin` and `wake` are let go. False:
    /// it waits, and `begin` is called when its turn comes. Among the checks
    /// that wait, the lowest `turn` begins first. `required` is the answers
    /// the check needs.
    bool enter(const void* check, uint64_t turn, Begin begin, Wake wake, const time_duration& now, int required = 1);
    /// The pace may let waiting checks begin by now: what `check`'s wake
    /// calls (any call is harmless).
    void pump(const void* check, const time_duration& now);
    /// An answer to `check` came after `rtt`, and our side took it `lag`
    /// after its capture: the queue it shows moves the rate at once.
    void observe(const void* check, const time_duration& rtt, const time_duration& lag, const time_duration& now);
    /// `check` has ended after it began: its outcome moves the rate.
    void leave(const void* check, const Outcome& outcome, const time_duration& now);
    /// `check` has ended short of the answers it needed: as leave() does,
    /// and when the run shows that our own traffic lost or held back its
    /// answers (it got some, or a queue or a loss showed while it was under
    /// way, where the target has answered other checks in full), it waits
    /// for its turn again, behind every check that has not begun, and until
    /// no check on its first go is young: true, and `begin` is called when
    /// its turn comes, never inside the call. False: it has left, as by
    /// leave().
    bool again(const void* check, const Outcome& outcome, uint64_t turn, Begin begin, Wake wake,
               const time_duration& now);
    /// `check` has ended (or is gone) without an outcome: it began (it is
    /// forgotten) or still waited (it waits no more). A check that never
    /// entered, or has left, is ignored. The time is the latest the gate saw.
    void leave(const void* check);

    /// Starts allowed per round now.
    std::size_t perRound() const;
    std::size_t underWay() const;
    std::size_t young() const;
    std::size_t waiting() const;

private:
    struct Waiting {
        const void* check;
        Begin begin;
        Wake wake;
        int required;
        /// Its second go (known once it begins).
        bool again = false;
    };
    /// What the lock's holder hands out once it let the lock go.
    struct Calls {
        std::vector<Waiting> begin;
        /// A waiting check asked to pump, and when.
        Wake wake;
        const void* waker = nullptr;
        time_duration after;
    };

    /// Forgets `check`; with `next`, it waits at `turn` again where its
    /// outcome shows answers lost to our own traffic (true).
    bool leave(const void* check, const Outcome* outcome, const time_duration* now, Waiting* next, uint64_t turn = 0);
    /// Our own traffic held answers back, as a check begun as `begunAs`
    /// shows: counted, and the rate cut once per round of checks.
    void signalLocked(uint64_t begunAs, const time_duration& now);
    /// True when the outcome shows our own traffic holding answers back.
    bool congestedLocked(const Outcome& outcome);
    /// True when a queue shows in the latest round trips or in the latest
    /// lags of our own side, against the least of the run.
    bool queuedLocked(const time_duration& rtt, const time_duration& lag);
    /// The queue the latest answers show, and how much of one is let pass.
    time_duration queueLocked() const;
    time_duration allowanceLocked() const;
    void cutLocked(const time_duration& now);
    /// False when `check` does not wait.
    bool forgetWaitingLocked(const void* check);
    void refillLocked(const time_duration& now);
    void startLocked(const void* check, int required, bool again, const time_duration& now);
    /// The checks no longer young by now are counted no more.
    void ageLocked(const time_duration& now);
    time_duration youthLocked() const;
    bool mayBeginLocked() const { return tokens_ >= 1 && young_ < atOnce_; }
    /// Moves the waiting checks whose turn has come under way, and picks a
    /// waiting check to wake the gate when the next one may begin.
    void admitLocked(const time_duration& now, Calls& calls);
    void run(Calls& calls, const time_duration& now);

    const std::size_t first_;
    const std::size_t most_;
    const time_duration round_;
    const time_duration timeout_;
    const std::size_t atOnce_;

    mutable std::mutex mutex_;
    double perRound_;
    double tokens_;
    time_duration refilled_ = boost::posix_time::not_a_date_time;
    /// The latest time a check passed in.
    time_duration latestNow_ = boost::posix_time::not_a_date_time;
    time_duration grown_ = boost::posix_time::not_a_date_time;
    /// A check waited for the pace since the rate last grew.
    bool limited_ = false;
    /// A check was answered, or ended, since the rate last grew.
    bool told_ = false;
    bool slowStart_ = true;
    struct UnderWay {
        /// The number of checks begun before it.
        uint64_t begunAs;
        bool young;
        /// Its second go.
        bool again;
        /// Answers told by observe(), and the answers it needs.
        int answers = 0;
        int required = 1;
        /// The signals of our own traffic holding answers back, counted
        /// when it began.
        uint64_t signalsAtBegin = 0;
    };
    std::unordered_map<const void*, UnderWay> underWay_;
    /// Forgets a check under way; true when it was young.
    bool forgetUnderWayLocked(std::unordered_map<const void*, UnderWay>::iterator check);
    /// The young checks in the order they began, with when.
    struct Begun {
        time_duration at;
        const void* check;
        uint64_t begunAs;
    };
    std::deque<Begun> youngOrder_;
    std::size_t young_ = 0;
    /// Young checks on their first go, and when the latest first go began.
    std::size_t youngFirst_ = 0;
    time_duration latestFirst_ = boost::posix_time::not_a_date_time;
    std::multimap<uint64_t, Waiting> waiting_;
    std::unordered_map<const void*, uint64_t> turns_;
    /// The waiting check asked to pump, if any.
    const void* waker_ = nullptr;
    uint64_t begun_ = 0;
    /// Checks begun before the latest cut: their outcomes cut no more.
    uint64_t begunAtCut_ = 0;
    /// Every sign so far of our own traffic holding answers back.
    uint64_t signals_ = 0;
    /// The least round trip and lag of the run, and the latest ones.
    struct Least {
        time_duration least = boost::posix_time::not_a_date_time;
        std::vector<time_duration> latest;
        std::size_t next = 0;
        void add(const time_duration& sample);
        /// How far the least of the latest lies above the least of the run.
        time_duration queue() const;
        /// The least and the longest of the latest; 0 before any.
        time_duration latestLeast() const;
        time_duration latestMost() const;
    };
    Least rtt_;
    Least lag_;
    bool everProved_ = false;
};

} // namespace vx::ravlet
