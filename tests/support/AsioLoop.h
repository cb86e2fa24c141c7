#pragma once
// Drives an event loop made by the asio factory from the test's own thread.

#include <chrono>
#include <functional>

#include "asio/Asio.h"
#include "asio/IoService.h"

namespace vx::test {

// Runs ready handlers until `done` returns true or `limit` has passed; true
// when `done` was reached. The loop may be run again afterwards.
inline bool runUntil(const ravlet::asio::IIoServicePtr& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto& io = dynamic_cast<ravlet::asio::IoService&>(*loop).getIoService();
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            return false;
        }
        if (io.stopped()) {
            io.restart();
        }
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs handlers until none is ready or pending (or `limit` has passed); true
// when the loop ran out of work.
inline bool runUntilIdle(const ravlet::asio::IIoServicePtr& loop,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto& io = dynamic_cast<ravlet::asio::IoService&>(*loop).getIoService();
    io.restart();
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < giveUp) {
        io.run_for(std::chrono::milliseconds(50));
        if (io.stopped()) {
            return true; // run_for returns stopped only when it ran out of work
        }
    }
    return false;
}

} // namespace vx::test
