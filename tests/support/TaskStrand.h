#pragma once
// Waiting until a task's strand has run past a handler on the real engine.
// A strand runs one handler at a time, so a call posted to it after a handler
// has started there runs only after that handler is done. Together with a
// sign that the handler started (its first log line, say), this turns "wait
// a while, then check that nothing happened" into an exact check:
//
//   ASSERT_TRUE(eventually([&] { return log->contains("Lost connection"); }));
//   ASSERT_TRUE(taskStrandPassed(*engine, task));
//   EXPECT_EQ(connector->connectCalls().size(), 1u); // whatever the handler did is done

#include "prober/IProbeTaskServices.h"
#include "support/Eventually.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace vx {
namespace test {

/// Posts a marker to the task's strand and waits until it has run (true) or
/// `limit` has passed (false). The task must have been launched on `engine`.
inline bool taskStrandPassed(ravlet::prober::IProbeTaskServices& engine, const ravlet::prober::ProbeTaskPtr& task,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto ran = std::make_shared<std::atomic<bool>>(false);
    engine.postToTaskStrand(task, [ran] { ran->store(true); });
    return eventually([&ran] { return ran->load(); }, limit);
}

} // namespace test
} // namespace vx
