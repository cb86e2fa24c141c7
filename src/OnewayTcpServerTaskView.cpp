/*
 * Supplies the engine's clock, a token that keeps a shared count raised for as long as somebody
 * holds it, and the time conversion and log texts that the helpers share.
 */
#include "OnewayTcpServerTaskView.h"

namespace vx::ravlet {

namespace {

// Counts one handler from its scheduling until the engine has run it (fired
// or cancelled) and let it go.
class PendingHandler {
public:
    explicit PendingHandler(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) { ++*count_; }
    ~PendingHandler() { --*count_; }
    // A copy would lower the count a second time without having raised it.
    PendingHandler(const PendingHandler&) = delete;
    PendingHandler& operator=(const PendingHandler&) = delete;

private:
    std::shared_ptr<std::atomic<size_t>> count_;
};

} // namespace

OnewayTcpServerTaskView::time_duration OnewayTcpServerTaskView::now() const { return engine()->wallClockNow(); }

std::shared_ptr<const void>
OnewayTcpServerTaskView::countPendingHandler(const std::shared_ptr<std::atomic<size_t>>& count) {
    return std::make_shared<const PendingHandler>(count);
}

// The division drops the fraction: 1999 microseconds give 1.
int64_t OnewayTcpServerTaskView::wholeMilliseconds(const time_duration& t) { return t.total_microseconds() / 1000; }

std::string OnewayTcpServerTaskView::clientText(TaskId taskId, AgentId agentId) {
    return "Task/Client " + std::to_string(taskId) + "/" + std::to_string(agentId);
}

std::string OnewayTcpServerTaskView::clientText(const StreamKey& key) {
    // Element 0, the round, is left out, so every round of a client is logged under the same name.
    return clientText(std::get<1>(key), std::get<2>(key));
}

} // namespace vx::ravlet
