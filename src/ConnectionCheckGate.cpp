#include "ConnectionCheckGate.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vx::ravlet {

ConnectionCheckGate::ConnectionCheckGate(std::size_t first, std::size_t most,
                                         const boost::posix_time::time_duration& soon)
    : most_(std::max<std::size_t>(most, 1)), soon_(soon), window_(std::clamp<std::size_t>(first, 1, most_)) {}

bool ConnectionCheckGate::enter(const void* check, Begin begin) {
    std::lock_guard<std::mutex> lock(mutex_);
    if ((open_ || underWay_.size() < window_) && waiting_.empty()) {
        underWay_.emplace(check, begun_++);
        return true;
    }
    waiting_.push_back(Waiting{check, std::move(begin)});
    return false;
}

void ConnectionCheckGate::leave(const void* check, const Outcome& outcome) { leave(check, &outcome); }

void ConnectionCheckGate::leave(const void* check) { leave(check, nullptr); }

void ConnectionCheckGate::leave(const void* check, const Outcome* outcome) {
    std::vector<Waiting> admitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = underWay_.find(check);
        if (found == underWay_.end()) {
            const auto queued =
                std::find_if(waiting_.begin(), waiting_.end(), [check](const Waiting& w) { return w.check == check; });
            if (queued != waiting_.end()) {
                waiting_.erase(queued);
            }
            return;
        }
        const uint64_t round = found->second;
        underWay_.erase(found);
        if (outcome != nullptr) {
            adjustLocked(round, *outcome);
        }
        admitLocked(admitted);
    }
    // Outside the lock: a begin hands its check over, and what it holds goes here.
    while (!admitted.empty()) {
        std::vector<Waiting> next;
        for (auto& entry : admitted) {
            if (!entry.begin()) {
                std::lock_guard<std::mutex> lock(mutex_);
                underWay_.erase(entry.check);
                admitLocked(next);
            }
        }
        admitted.swap(next);
    }
}

void ConnectionCheckGate::adjustLocked(uint64_t round, const Outcome& outcome) {
    if (!outcome.answered && !everAnswered_) {
        // No check has been answered, though the first ones had the target
        // to themselves: it answers none of these probes, and ours hold
        // nothing back there.
        open_ = true;
        return;
    }
    if (outcome.answered && !everAnswered_) {
        everAnswered_ = true;
        if (open_) {
            // It answers after all: paced again, from the largest window.
            open_ = false;
            window_ = most_;
        }
    }
    const bool soon = !outcome.took.is_special() && outcome.took < soon_;
    if (soon) {
        window_ = std::min(most_, window_ + 1);
        return;
    }
    // Late, or unanswered where the target answers: our own checks hold the
    // answers back. Once per round: a check begun before the latest cut saw
    // the window that was cut.
    if (round < begunAtCut_) {
        return;
    }
    window_ = std::max<std::size_t>(1, window_ / 2);
    begunAtCut_ = begun_;
}

void ConnectionCheckGate::admitLocked(std::vector<Waiting>& admitted) {
    while ((open_ || underWay_.size() < window_) && !waiting_.empty()) {
        underWay_.emplace(waiting_.front().check, begun_++);
        admitted.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
}

std::size_t ConnectionCheckGate::window() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ ? SIZE_MAX : window_;
}

std::size_t ConnectionCheckGate::underWay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return underWay_.size();
}

std::size_t ConnectionCheckGate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

} // namespace vx::ravlet
