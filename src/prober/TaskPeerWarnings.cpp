/*
 * Gives one task's held-back warnings a clock and a flush timer from the task's engine. The
 * warnings ask arm() for a timer when they hold something back; end() closes that path and tells
 * what is left. The timer and the end flag share mutex_.
 */
#include "prober/TaskPeerWarnings.h"

#include "prober/ProbeTask.h"
#include "utils/TimeUtils.h"

#include <utility>

namespace vx::ravlet::prober {

TaskPeerWarnings::TaskPeerWarnings(ProbeTask& task, EngineOf engine, time_duration interval)
    : task_(task), engine_(std::move(engine)),
      warnings_(
          interval, [this] { return now(); }, [this](const time_duration& delay) { return arm(delay); }) {}

TaskPeerWarnings::time_duration TaskPeerWarnings::now() const {
    if (const auto engine = engine_()) {
        return engine->monotonicNow();
    }
    return utils::monotonicNow();
}

// One timer at a time for all kinds, armed by the first warning held back.
bool TaskPeerWarnings::arm(const time_duration& delay) {
    const auto engine = engine_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engine || ended_ || task_.isFinished()) {
        return false;
    }
    // Scheduled under mutex_, so end() either finds this timer to cancel or has set ended_ before,
    // and nothing is armed.
    timer_ = scheduleHelperCallbackWeakly(*engine, task_.shared_from_this(), delay, this,
                                          [](TaskPeerWarnings& self) { self.warnings_.flush(); });
    return true;
}

void TaskPeerWarnings::end() {
    asio::IDeadlineTimerPtr timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        timer.swap(timer_);
    }
    if (timer) {
        timer->cancel();
    }
    warnings_.flushHeld();
}

} // namespace vx::ravlet::prober
