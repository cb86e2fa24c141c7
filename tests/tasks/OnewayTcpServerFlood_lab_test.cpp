// The one-way TCP server under a flood of clock-offset requests from one
// registered client, on the real engine in process in the lab's target. Each
// request of a new round opens a clock-offset exchange with a timer of its
// own, and the client's oldest exchange goes (its timer cancelled); what the
// server holds for those timers (handlers still waiting, cancelled or not)
// stays bounded while the flood lasts, as it does when every request repeats
// one round. The flood goes from the lab's client to the target's address and
// is bounded in count; no figure depends on how fast the machine is.

#include "OnewayTcpServerProbeTask.h"

#include "lab/Lab.h"
#include "support/Eventually.h"
#include "support/OnewayPinger.h"
#include "support/OnewayServerInLab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace vx::ravlet {
namespace {

using Params = test::OnewayServerInLab::Params;

constexpr uint16_t PORT = 5004;
constexpr AgentId AGENT = 9;
constexpr TaskId FLOODER = 7;
constexpr int FLOOD = 300000; // requests per run
// Far above what the server holds for one client when its timers' handlers
// run in turn (CLOCK_OFFSET_EXCHANGES_PER_CLIENT waiting, and the cancelled
// ones of a few captured frames' worth), far below one per request.
constexpr size_t HELD_BOUND = 1000;

Params params(TaskId taskId) { return test::OnewayServerInLab::registration(ONEWAY_PING, taskId, AGENT, PORT); }

// The engine serves the flooder's registration before each test.
class OnewayServerFloodLab : public test::OnewayServerInLab {
protected:
    OnewayServerFloodLab() : OnewayServerInLab("vx.test.onewayServerFlood", {params(FLOODER)}, params(FLOODER)) {}

    std::shared_ptr<OnewayTcpServerProbeTask> task() const { return serverTask(params(FLOODER)); }

    struct Run {
        int sent = 0;
        uint32_t answered = 0; ///< replies the server sent
        size_t mostHeld = 0;   ///< timer handlers the server held at most, sampled throughout
    };

    // FLOOD requests of the flooder, sent as fast as the raw socket takes
    // them; sampled from before the first until the server has answered
    // what its capture still held after the last (its reply count stands still).
    Run flood(bool newRounds, int32_t firstRound) {
        const auto server = task();
        std::atomic<bool> done{false};
        std::atomic<size_t> most{0};
        std::thread sampler([&] {
            while (!done.load()) {
                most = std::max(most.load(), server->getPendingTimerHandlers());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const uint32_t sentBefore = engine->getStats().packetsSent.load();
        test::OnewayPinger::Options options;
        options.source = lab().client().ipv4().to_string();
        options.destination = lab().target().ipv4().to_string();
        options.destinationPort = PORT;
        options.taskId = FLOODER;
        options.agentId = AGENT;
        options.round = firstRound;
        Run run;
        run.sent = lab().runIn(lab().client(), [options, newRounds] {
            return test::OnewayPinger(options).sendClockOffsetRequests(FLOOD, newRounds);
        });
        uint32_t last = engine->getStats().packetsSent.load();
        for (int i = 0; i < 120; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const uint32_t now = engine->getStats().packetsSent.load();
            if (now == last) {
                break;
            }
            last = now;
        }
        done = true;
        sampler.join();
        run.answered = last - sentBefore;
        run.mostHeld = most.load();
        return run;
    }
};

TEST_F(OnewayServerFloodLab, ANewRoundFloodHoldsNoMoreTimersThanAFloodOfOneRound) {
    // The control: one round, one exchange, one timer.
    const Run oneRound = flood(false, 1000);
    ASSERT_GT(oneRound.sent, 0);
    EXPECT_GT(oneRound.answered, 0u);
    EXPECT_LE(oneRound.mostHeld, 2u) << oneRound.answered << " of " << oneRound.sent << " answered";

    // Every request a new round: an exchange opened and, past the client's
    // bound, its oldest dropped with its timer, request after request.
    const Run newRounds = flood(true, 2000);
    ASSERT_GT(newRounds.sent, 0);
    EXPECT_GT(newRounds.answered, 0u);
    EXPECT_LE(newRounds.mostHeld, HELD_BOUND) << newRounds.answered << " of " << newRounds.sent << " answered";
    RecordProperty("answered_one_round", std::to_string(oneRound.answered) + "/" + std::to_string(oneRound.sent));
    RecordProperty("answered_new_rounds", std::to_string(newRounds.answered) + "/" + std::to_string(newRounds.sent));
    RecordProperty("most_held_new_rounds", std::to_string(newRounds.mostHeld));

    // Once it is over, the timers of the client's newest exchanges wait. A
    // loaded machine's server may still be reading the flood from its capture
    // (and dropping exchanges, their timers' handlers to run): it is over
    // once the server has stopped handling requests and those handlers ran.
    const auto server = task();
    const auto working = [&] {
        return std::make_pair(engine->getStats().packetsReceived.load(), server->getPendingTimerHandlers());
    };
    EXPECT_TRUE(test::eventuallyWhileProgressing(
        [&] {
            return server->getPendingTimerHandlers() <= OnewayTcpServerProbeTask::CLOCK_OFFSET_EXCHANGES_PER_CLIENT;
        },
        working, std::chrono::seconds(30)))
        << server->getPendingTimerHandlers();
}

} // namespace
} // namespace vx::ravlet
