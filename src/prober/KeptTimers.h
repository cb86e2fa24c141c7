#pragma once
// The timers a task, or a helper it owns, keeps so that its end can take them
// back: a pending timer's wait holds the task until the timer fires or is
// cancelled, so a timer the end does not cancel holds the ended task for the
// rest of its delay. Each timer is kept under a key; a timer kept under a key
// that holds one already replaces it (the old one is cancelled: a re-arm).
// end() cancels them all, and a timer kept after it is cancelled at once
// (a step that runs after the end must not hold the task).
//
// On the task's strand only: no lock.

#include "asio/Asio.h"
#include "prober/IProbeTaskServices.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <map>
#include <utility>

namespace vx::ravlet::prober {

template <class Key> class KeptTimers {
public:
    KeptTimers() = default;
    KeptTimers(const KeptTimers&) = delete;
    KeptTimers& operator=(const KeptTimers&) = delete;

    /// Keeps `timer` under `key`, in place of the one kept there (cancelled);
    /// after end(), cancels `timer` at once instead.
    void keep(const Key& key, asio::IDeadlineTimerPtr timer) { keepArmed(key, std::move(timer), ++armings_); }
    /// Runs `fn(*helper)` on the task's strand after `delay`
    /// (scheduleHelperCallbackWeakly), its timer kept under `key` until it
    /// fires. The helper owns this store, so both live as long as the task.
    template <class Helper, class Fn>
    void keepHelperCallback(const Key& key, IProbeTaskServices& services, const ProbeTaskPtr& task,
                            const boost::posix_time::time_duration& delay, Helper* helper, Fn fn) {
        // The callback forgets its own timer only: one that fell due while the
        // strand was busy runs after a re-arm of its key, whose new timer
        // stays kept for a cancel and the end to find.
        const uint64_t arming = ++armings_;
        keepArmed(key,
                  scheduleHelperCallbackWeakly(services, task, delay, helper,
                                               [this, key, arming, fn](Helper& owner) {
                                                   forgetArmed(key, arming);
                                                   fn(owner);
                                               }),
                  arming);
    }
    /// The timer under `key` has fired: forgets it, without cancelling.
    void forget(const Key& key) { timers_.erase(key); }
    /// Cancels and forgets the timer under `key`, if any.
    void cancel(const Key& key) {
        const auto found = timers_.find(key);
        if (found == timers_.end()) {
            return;
        }
        const asio::IDeadlineTimerPtr timer = std::move(found->second.timer);
        timers_.erase(found);
        if (timer) {
            timer->cancel();
        }
    }
    /// Cancels and forgets every timer kept.
    void cancelAll() {
        std::map<Key, Kept> timers;
        timers.swap(timers_);
        for (const auto& entry : timers) {
            if (entry.second.timer) {
                entry.second.timer->cancel();
            }
        }
    }
    /// The task's end: cancelAll, and every timer kept from now on is cancelled at once.
    void end() {
        ended_ = true;
        cancelAll();
    }

private:
    // A timer and the number of the keep that armed it.
    struct Kept {
        asio::IDeadlineTimerPtr timer;
        uint64_t arming = 0;
    };

    void keepArmed(const Key& key, asio::IDeadlineTimerPtr timer, uint64_t arming) {
        if (!timer) {
            return;
        }
        if (ended_) {
            timer->cancel();
            return;
        }
        auto& kept = timers_[key];
        if (kept.timer && kept.timer != timer) {
            kept.timer->cancel();
        }
        kept = Kept{std::move(timer), arming};
    }
    /// Forgets the timer under `key` if the keep numbered `arming` kept it.
    void forgetArmed(const Key& key, uint64_t arming) {
        const auto found = timers_.find(key);
        if (found != timers_.end() && found->second.arming == arming) {
            timers_.erase(found);
        }
    }

    std::map<Key, Kept> timers_;
    uint64_t armings_ = 0;
    bool ended_ = false;
};

} // namespace vx::ravlet::prober
