#pragma once
// A program started in the lab's client, whose name lookup is never answered
// (SilentNameServer), stopped by SIGINT while it waits for the answer, at
// least a second after its start: nothing is open yet, so the signal must end
// it at once, by SIGINT, not after its clean-up limit of 10 s.

#include "lab/Lab.h"
#include "support/Eventually.h"
#include "support/RunningProgram.h"
#include "support/SilentNameServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace vx::test {

inline void expectSigintEndsTheLookupAtOnce(const vx::lab::Lab& lab, const std::string& program) {
    auto nameServer = lab.runIn(lab.client(), [&] { return std::make_unique<SilentNameServer>(lab.client().netns); });
    const auto started = std::chrono::steady_clock::now();
    RunningProgram running(lab.client().netns, {program, "vx-lookup.test"});
    ASSERT_TRUE(eventually([&] { return nameServer->queries() > 0; }, std::chrono::seconds(60))) << running.output();
    std::this_thread::sleep_until(started + std::chrono::seconds(1));
    const auto signalled = std::chrono::steady_clock::now();
    running.signal(SIGINT);
    ASSERT_TRUE(running.waitForEnd(std::chrono::seconds(60))) << running.output();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_TRUE(WIFSIGNALED(running.status()) && WTERMSIG(running.status()) == SIGINT)
        << "wait status " << running.status() << "\n"
        << running.output();
    // Far below the clean-up limit, whatever the machine's load.
    EXPECT_LT(took, std::chrono::seconds(5));
    std::cout << "Ended " << took.count() << " ms after SIGINT\n";
}

} // namespace vx::test
