#pragma once
// Bounded wait for a condition another thread makes true.

#include <chrono>
#include <thread>
#include <utility>

namespace vx {
namespace test {

/// Looks at `condition` every `poll` until it holds (true) or `limit` has
/// passed (false, after one last look). The bound only keeps a broken test
/// from hanging.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::microseconds poll = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return condition();
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

/// Looks at `condition` every `poll` until it holds (true), or until
/// `progress` (a count, a queue length: whatever moves while the awaited work
/// goes on) has stayed the same for `stall`, or `limit` has passed (false,
/// after one last look). A loaded machine makes the work slower, and the wait
/// with it, as long as the work goes on.
template <class Condition, class Progress>
bool eventuallyWhileProgressing(Condition condition, Progress progress, std::chrono::milliseconds stall,
                                std::chrono::microseconds poll = std::chrono::milliseconds(50),
                                std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    const auto start = std::chrono::steady_clock::now();
    auto last = progress();
    auto lastChange = start;
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        auto seen = progress();
        if (!(seen == last)) {
            last = std::move(seen);
            lastChange = now;
        } else if (now - lastChange > stall || now - start > limit) {
            return condition();
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace test
} // namespace vx
