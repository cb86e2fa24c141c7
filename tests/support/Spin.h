#pragma once
// Busy waits for a short span, for threaded tests that place one thread's step
// a few microseconds after another's: a sleep this short would take far longer.
//
//   vx::test::spin(std::chrono::microseconds(50));

#include <chrono>

namespace vx::test {

inline void spin(std::chrono::microseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
    }
}

} // namespace vx::test
