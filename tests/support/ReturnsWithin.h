#pragma once
// A bounded run of a call that must return on its own (a capped or skipped
// wait): a call that hangs fails its test after the bound instead of holding
// the test program until its time-out.
//
//   const auto took = test::returnsWithin(std::chrono::seconds(30), [timer] { timer->wait(); });
//   ASSERT_TRUE(took) << "still waiting after 30 s";
//   EXPECT_GE(*took, std::chrono::milliseconds(500));

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace vx {
namespace test {

/// Runs `call` on a thread of its own and waits at most `limit` for it.
/// Returns how long the call took on the monotonic clock, or nothing when it
/// had not returned by then; an exception from the call is rethrown. The
/// callable (and whatever it captured) is destroyed before the result is
/// handed back. A call that does not return is left running on its detached
/// thread, so it must own (capture by value) everything it touches.
template <class Call>
std::optional<std::chrono::steady_clock::duration> returnsWithin(std::chrono::milliseconds limit, Call call) {
    auto done = std::make_shared<std::promise<std::chrono::steady_clock::duration>>();
    auto future = done->get_future();
    std::thread([done, held = std::optional<Call>(std::move(call))]() mutable {
        try {
            const auto start = std::chrono::steady_clock::now();
            (*held)();
            const auto took = std::chrono::steady_clock::now() - start;
            held.reset();
            done->set_value(took);
        } catch (...) {
            held.reset();
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

} // namespace test
} // namespace vx
