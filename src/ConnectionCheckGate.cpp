#include "ConnectionCheckGate.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vx::ravlet {

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

/// The latest answers whose least round trip (and lag) tells the queue: the
/// least of several dozen, so that a target whose own answer times vary
/// (runs of a dozen late ones come often enough) is not taken for a queue
/// of ours; a queue of ours holds back every answer.
constexpr std::size_t LATEST = 64;
/// Added to the turn of a check that goes again.
constexpr uint64_t AGAIN = uint64_t(1) << 63;
/// Queueing never counts below this, whatever the time-out leaves.
const time_duration LEAST_ALLOWANCE = milliseconds(20);

/// The starts of the pace a check takes as it begins: one that goes again has
/// no go after it, and begins at half the pace, as a cut would leave it.
double startsOf(bool again) { return again ? 2.0 : 1.0; }

double ratio(const time_duration& part, const time_duration& whole) {
    return static_cast<double>(part.total_microseconds()) / static_cast<double>(whole.total_microseconds());
}

} // namespace

ConnectionCheckGate::ConnectionCheckGate(std::size_t first, std::size_t most, const time_duration& round,
                                         const time_duration& timeout, std::size_t atOnce)
    : first_(std::max<std::size_t>(first, 1)), most_(std::max(most, first_)),
      round_(round > milliseconds(1) ? round : milliseconds(1)), timeout_(timeout),
      atOnce_(std::max<std::size_t>(atOnce, 1)), perRound_(static_cast<double>(first_)),
      tokens_(static_cast<double>(first_)) {}

bool ConnectionCheckGate::enter(const void* check, uint64_t turn, Begin begin, Wake wake, const time_duration& now,
                                int required) {
    Calls calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refillLocked(now);
        ageLocked(now);
        if (waiting_.empty() && mayBeginLocked()) {
            startLocked(check, required, false, now);
            return true;
        }
        waiting_.emplace(turn, Waiting{check, std::move(begin), std::move(wake), required});
        turns_[check] = turn;
        admitLocked(now, calls);
    }
    run(calls, now);
    return false;
}

void ConnectionCheckGate::pump(const void* check, const time_duration& now) {
    Calls calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waker_ == check) {
            waker_ = nullptr;
        }
        admitLocked(now, calls);
    }
    run(calls, now);
}

void ConnectionCheckGate::leave(const void* check, const Outcome& outcome, const time_duration& now) {
    leave(check, &outcome, &now, nullptr);
}

void ConnectionCheckGate::leave(const void* check) { leave(check, nullptr, nullptr, nullptr); }

bool ConnectionCheckGate::again(const void* check, const Outcome& outcome, uint64_t turn, Begin begin, Wake wake,
                                const time_duration& now) {
    Waiting next{check, std::move(begin), std::move(wake), outcome.required};
    return leave(check, &outcome, &now, &next, turn);
}

bool ConnectionCheckGate::leave(const void* check, const Outcome* outcome, const time_duration* at, Waiting* next,
                                uint64_t turn) {
    Calls calls;
    time_duration now;
    bool goesAgain = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = at != nullptr ? *at : latestNow_;
        // What the checks no longer young by now tell comes first: a check
        // that lost answers beside this one has told it before it ends.
        refillLocked(now);
        ageLocked(now);
        const auto found = underWay_.find(check);
        if (found != underWay_.end()) {
            const uint64_t begunAs = found->second.begunAs;
            const bool heldBack = found->second.signalsAtBegin != signals_;
            if (forgetUnderWayLocked(found)) {
                // Its place is free now: the time kept for the bound is stale.
                waker_ = nullptr;
            }
            told_ = told_ || outcome != nullptr;
            if (outcome != nullptr && congestedLocked(*outcome)) {
                signalLocked(begunAs, now);
            }
            // Too few answers, from a target that answers other checks in
            // full: some came, and the rest were lost or held back by our
            // own traffic, or none came while our traffic held answers back.
            // A target silent on a path, or one that answers a few probes of
            // each, is not taken for this.
            goesAgain = next != nullptr && outcome != nullptr && outcome->received < outcome->required && everProved_ &&
                        (outcome->received > 0 || heldBack);
            if (goesAgain) {
                // Behind every check that has not begun yet: what lost its
                // answers has passed by then, where a check that went again
                // at once met it again.
                const uint64_t behind = turn | AGAIN;
                waiting_.emplace(behind, std::move(*next));
                turns_[check] = behind;
            }
        } else if (!forgetWaitingLocked(check)) {
            return false;
        }
        admitLocked(now, calls);
    }
    run(calls, now);
    return goesAgain;
}

bool ConnectionCheckGate::forgetUnderWayLocked(std::unordered_map<const void*, UnderWay>::iterator check) {
    const bool young = check->second.young;
    young_ -= young ? 1 : 0;
    youngFirst_ -= young && !check->second.again ? 1 : 0;
    underWay_.erase(check);
    return young;
}

bool ConnectionCheckGate::forgetWaitingLocked(const void* check) {
    const auto turn = turns_.find(check);
    if (turn == turns_.end()) {
        return false;
    }
    const auto range = waiting_.equal_range(turn->second);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.check == check) {
            waiting_.erase(it);
            break;
        }
    }
    turns_.erase(turn);
    if (waker_ == check) {
        waker_ = nullptr;
    }
    return true;
}

ConnectionCheckGate::time_duration ConnectionCheckGate::Least::queue() const {
    return latest.empty() ? milliseconds(0) : latestLeast() - least;
}

void ConnectionCheckGate::Least::add(const time_duration& sample) {
    if (least.is_special() || sample < least) {
        least = sample;
    }
    if (latest.size() < LATEST) {
        latest.push_back(sample);
    } else {
        latest[next] = sample;
        next = (next + 1) % LATEST;
    }
}

ConnectionCheckGate::time_duration ConnectionCheckGate::Least::latestMost() const {
    return latest.empty() ? milliseconds(0) : *std::max_element(latest.begin(), latest.end());
}

ConnectionCheckGate::time_duration ConnectionCheckGate::Least::latestLeast() const {
    return latest.empty() ? milliseconds(0) : *std::min_element(latest.begin(), latest.end());
}

ConnectionCheckGate::time_duration ConnectionCheckGate::allowanceLocked() const {
    // What the time-out leaves beside the path's own round trip, an eighth
    // of it: a queue that long still lets the answers reach their checks.
    const time_duration left = rtt_.least.is_special() ? timeout_ : timeout_ - rtt_.least;
    return std::max(LEAST_ALLOWANCE, left / 8);
}

ConnectionCheckGate::time_duration ConnectionCheckGate::queueLocked() const {
    return std::max(rtt_.queue(), lag_.queue());
}

bool ConnectionCheckGate::queuedLocked(const time_duration& rtt, const time_duration& lag) {
    if (!rtt.is_special()) {
        rtt_.add(rtt);
    }
    if (!lag.is_special()) {
        lag_.add(lag);
    }
    const time_duration queue = queueLocked();
    const time_duration allowance = allowanceLocked();
    if (slowStart_ && queue > allowance / 2) {
        // A queue begins to show: from here on the pace grows slowly.
        slowStart_ = false;
    }
    return queue > allowance;
}

bool ConnectionCheckGate::congestedLocked(const Outcome& outcome) {
    bool congested = false;
    if (outcome.received > 0 && !outcome.shortest.is_special()) {
        congested = queuedLocked(outcome.shortest, boost::posix_time::not_a_date_time);
    }
    if (outcome.received >= outcome.required) {
        everProved_ = true;
    } else if (outcome.received > 0 && everProved_) {
        // Some answers came, too few: where the target answers others in
        // full, the rest were lost or came too late on our side or in its
        // receive buffer. A target that answers only some probes of every
        // path never answers one in full, and is not taken for this.
        congested = true;
    }
    return congested;
}

void ConnectionCheckGate::observe(const void* check, const time_duration& rtt, const time_duration& lag,
                                  const time_duration& now) {
    Calls calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = underWay_.find(check);
        if (found == underWay_.end()) {
            return;
        }
        told_ = true;
        ++found->second.answers;
        if (queuedLocked(rtt, lag)) {
            signalLocked(found->second.begunAs, now);
        }
        admitLocked(now, calls);
    }
    run(calls, now);
}

void ConnectionCheckGate::signalLocked(uint64_t begunAs, const time_duration& now) {
    ++signals_;
    if (begunAs >= begunAtCut_) {
        cutLocked(now);
    }
}

void ConnectionCheckGate::cutLocked(const time_duration& now) {
    // Half the pace the checks began at, in the latest round or on the
    // whole over a youth: where fewer began than the rate let (the young
    // checks bound them), halving the rate alone would change nothing.
    std::size_t latestRound = 0;
    for (auto it = youngOrder_.rbegin(); it != youngOrder_.rend() && it->at + round_ > now; ++it) {
        ++latestRound;
    }
    const double overYouth = static_cast<double>(youngOrder_.size()) * ratio(round_, youthLocked());
    perRound_ = std::min(perRound_, std::max({static_cast<double>(latestRound), overYouth, 1.0}));
    perRound_ = std::max(1.0, perRound_ / 2);
    slowStart_ = false;
    begunAtCut_ = begun_;
    tokens_ = std::min(tokens_, perRound_);
    grown_ = now;
    limited_ = false;
}

void ConnectionCheckGate::refillLocked(const time_duration& now) {
    if (now.is_special()) {
        return; // no time seen yet: nothing has begun
    }
    if (latestNow_.is_special() || now > latestNow_) {
        latestNow_ = now;
    }
    if (refilled_.is_special()) {
        refilled_ = now;
        grown_ = now;
        return;
    }
    if (now > refilled_) {
        // At most a tenth of a round's starts at once, and never fewer than `first`.
        const double depth = std::max(static_cast<double>(first_), perRound_ / 10);
        tokens_ = std::min(depth, tokens_ + ratio(now - refilled_, round_) * perRound_);
        refilled_ = now;
    }
    // Slow start grows every round: what holds answers back shows in the
    // first answers' round trips. After that, once per youth of a check:
    // answers lost show only when the checks begun at the last rate are
    // no longer young, and a rate grown before would overshoot.
    if (now - grown_ >= (slowStart_ ? round_ : std::max(round_, youthLocked()))) {
        // Only as fast as the checks tell anything (an answer, or an end),
        // and not while a queue shows, short of a cut as it may be.
        if (limited_ && told_ && queueLocked() <= allowanceLocked() / 2) {
            perRound_ = slowStart_ ? perRound_ * 2 : perRound_ + std::max(1.0, perRound_ / 8);
            perRound_ = std::min(perRound_, static_cast<double>(most_));
        }
        limited_ = false;
        told_ = false;
        grown_ = now;
    }
}

void ConnectionCheckGate::startLocked(const void* check, int required, bool again, const time_duration& now) {
    tokens_ -= startsOf(again);
    underWay_[check] = UnderWay{begun_, true, again, 0, required, signals_};
    youngOrder_.push_back(Begun{now, check, begun_});
    ++begun_;
    ++young_;
    if (!again) {
        ++youngFirst_;
        if (latestFirst_.is_special() || now > latestFirst_) {
            latestFirst_ = now;
        }
    }
}

ConnectionCheckGate::time_duration ConnectionCheckGate::youthLocked() const {
    // The longest of the latest round trips, queue included: a target whose
    // answer times vary has its checks young until their answers came, and
    // while our own traffic holds answers back, checks stay young for
    // longer, and fewer begin.
    return timeout_ / 4 + rtt_.latestMost();
}

void ConnectionCheckGate::ageLocked(const time_duration& now) {
    if (now.is_special()) {
        return;
    }
    const time_duration youth = youthLocked();
    while (!youngOrder_.empty() && youngOrder_.front().at + youth <= now) {
        const Begun& oldest = youngOrder_.front();
        const auto found = underWay_.find(oldest.check);
        if (found != underWay_.end() && found->second.begunAs == oldest.begunAs && found->second.young) {
            found->second.young = false;
            --young_;
            youngFirst_ -= found->second.again ? 0 : 1;
            // Answered, too few, and still under way past the time its
            // answers take: the rest were lost or held back. Told now, not
            // at its time-out. One that has what it needs may still wait
            // for the answers of its last probes from a far target.
            if (found->second.answers > 0 && found->second.answers < found->second.required && everProved_) {
                signalLocked(found->second.begunAs, now);
            }
        }
        youngOrder_.pop_front();
    }
}

void ConnectionCheckGate::admitLocked(const time_duration& now, Calls& calls) {
    refillLocked(now);
    ageLocked(now);
    bool drain = false;
    while (!waiting_.empty() && mayBeginLocked()) {
        const auto next = waiting_.begin();
        const bool again = (next->first & AGAIN) != 0;
        if (again && youngFirst_ > 0) {
            // What the last checks of their first go show of the pace comes
            // first: the pace is at its highest as they begin, and a check
            // that went again beside them met what lost its answers again.
            drain = true;
            break;
        }
        const void* check = next->second.check;
        startLocked(check, next->second.required, again, now);
        turns_.erase(check);
        if (waker_ == check) {
            waker_ = nullptr;
        }
        next->second.again = again;
        calls.begin.push_back(std::move(next->second));
        waiting_.erase(next);
    }
    if (waiting_.empty()) {
        return;
    }
    if (!drain) {
        limited_ = true; // a check held back until the first goes are old is not held by the pace
    }
    if (waker_ != nullptr) {
        return;
    }
    // The first in turn keeps the time for all: it waits longest anyway.
    const Waiting& head = waiting_.begin()->second;
    waker_ = head.check;
    calls.waker = head.check;
    calls.wake = head.wake;
    const double missing = std::max(0.0, 1 - tokens_);
    auto due = time_duration(0, 0, 0, static_cast<int64_t>(missing / perRound_ * round_.total_microseconds()));
    if (young_ >= atOnce_ && !youngOrder_.empty()) {
        due = std::max(due, youngOrder_.front().at + youthLocked() - now);
    }
    if (drain) {
        due = std::max(due, latestFirst_ + youthLocked() - now);
    }
    // A wake every twentieth of a round at most: a fast pace lets a few begin each time.
    calls.after = std::max(due, round_ / 20);
}

void ConnectionCheckGate::run(Calls& calls, const time_duration& now) {
    // Outside the lock: a begin or a wake hands its check over, and what
    // they hold goes here.
    while (!calls.begin.empty() || calls.wake) {
        Calls next;
        for (auto& entry : calls.begin) {
            if (!entry.begin()) {
                // Gone before it sent anything: its start goes to the next.
                std::lock_guard<std::mutex> lock(mutex_);
                const auto found = underWay_.find(entry.check);
                if (found != underWay_.end()) {
                    forgetUnderWayLocked(found);
                }
                tokens_ += startsOf(entry.again);
                admitLocked(now, next);
            }
        }
        if (calls.wake && !calls.wake(calls.after)) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Gone while it waited: it will never begin, and another keeps the time.
            forgetWaitingLocked(calls.waker);
            admitLocked(now, next);
        }
        calls = std::move(next);
    }
}

std::size_t ConnectionCheckGate::perRound() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(perRound_);
}

std::size_t ConnectionCheckGate::underWay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return underWay_.size();
}

std::size_t ConnectionCheckGate::young() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return young_;
}

std::size_t ConnectionCheckGate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

} // namespace vx::ravlet
