#pragma once
// Bounded wait for a condition another thread makes true.

#include <chrono>
#include <thread>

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

} // namespace test
} // namespace vx
