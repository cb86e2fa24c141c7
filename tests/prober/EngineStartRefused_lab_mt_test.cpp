// An engine whose threads the system will not all start (a container's limit
// of tasks, a service's TasksMax): its owner gets an exception it can catch,
// from start() or from its own run(), and nothing of the engine is left
// running. Each case runs in a fresh copy of the test program, moved into a
// pids control group of its own whose limit lets only so many more threads
// start.

#include "prober/ProbeTaskExecutor.h"

#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "support/ChildProcess.h"
#include "support/EngineTestSupport.h"
#include "support/Eventually.h"
#include "support/PidsCgroup.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace vx::ravlet::prober {
namespace {

// The threads of this process now.
int threadsNow() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
    }
    return count;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// In the copy: joins the group VX_PIDS_CGROUP, lets VX_THREADS_ALLOWED more
// threads start, and starts an engine of VX_LOOP_THREADS loop threads (or,
// with VX_HOST_RUNS_LOOP, runs its loop on a thread of its own), with one task
// added before. Says what it got, whether the engine said it started, what
// is left of the engine, and that it stops.
TEST(EngineStartRefused, DISABLED_StartInTheGroup) {
    const std::string group = variable("VX_PIDS_CGROUP");
    ASSERT_FALSE(group.empty());
    const int loopThreads = std::stoi(variable("VX_LOOP_THREADS"));
    const int allowed = std::stoi(variable("VX_THREADS_ALLOWED"));
    const bool hostRuns = !variable("VX_HOST_RUNS_LOOP").empty();
    // A thread started and ended first: what a runtime starts with a
    // process's first thread (a sanitizer's own) is there before the limit.
    // A thread leaves the kernel's list (and its count of tasks) a moment
    // after its join returned.
    pid_t first = 0;
    std::thread([&first] { first = gettid(); }).join();
    const std::string firstEntry = "/proc/self/task/" + std::to_string(first);
    ASSERT_TRUE(vx::test::eventually([&] { return access(firstEntry.c_str(), F_OK) != 0; }));
    test::LogScope log("vx.test.engine", log4cxx::Level::getInfo());
    auto engine =
        std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"), loopThreads, 1, false);
    auto task = std::make_shared<test::TestTask>();
    engine->addProbeTask(task);

    const int before = threadsNow();
    vx::test::PidsCgroup::enter(group);
    vx::test::PidsCgroup::setLimit(group, before + allowed);
    std::string refused = "nothing";
    const auto start = [&] {
        try {
            if (hostRuns) {
                engine->run();
            } else {
                engine->start();
            }
        } catch (const std::system_error& e) {
            refused = e.code() == std::errc::resource_unavailable_try_again ? e.what() : "another error";
        }
    };
    if (hostRuns) {
        std::thread host(start);
        host.join();
    } else {
        start();
    }
    std::cout << "refused: " << refused << "\n";
    // Said only once its loop threads run.
    std::cout << "said it started: " << (log.log->contains("ProbeTaskExecutor started with") ? "yes" : "no") << "\n";
    vx::test::eventually([&] { return threadsNow() == before; });
    std::cout << "threads left: " << threadsNow() - before << "\n";
    // The loop has ended (or was never made): work for it is refused.
    try {
        net::ConnectionParameters params("127.0.0.1", 9, "", nullptr);
        params.setLayer4Protocol(net::Layer4Protocol::UDP);
        engine->createConnection(params);
        std::cout << "connection: made\n";
    } catch (const std::logic_error&) {
        std::cout << "connection: refused\n";
    }
    // The task added before never runs: stop() does not wait for it.
    engine->stop();
    std::cout << "stopped\n";
    engine.reset();
    std::cout << "let go" << std::endl;
    // Whatever the runtime does at the end (a leak check's own task) is not limited.
    vx::test::PidsCgroup::setLimit(group, 100000);
}

TEST(EngineStartRefused, AThreadTheSystemWillNotStartIsAnExceptionWithNothingLeftRunning) {
    const std::string unavailable = vx::test::PidsCgroup::unavailableReason();
    if (!unavailable.empty()) {
        GTEST_SKIP() << "no pids control group: " << unavailable;
    }
    // `allowed`: the threads that may start, the executor thread (start())
    // or the host's own (run()) among them.
    const struct {
        const char* name;
        int loopThreads;
        int allowed;
        bool hostRuns;
    } cases[] = {
        {"start(): the executor thread, one loop thread", 1, 0, false},
        {"start(): the executor thread, two loop threads", 2, 0, false},
        {"start(): the first of two loop threads", 2, 1, false},
        {"start(): the fifth of eight loop threads", 8, 5, false},
        {"run(): the first of two loop threads", 2, 1, true},
        {"run(): the fourth of eight loop threads", 8, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vx::test::PidsCgroup group(100000);
        const auto result = vx::test::runTestProgram("EngineStartRefused.DISABLED_StartInTheGroup",
                                                     {{"VX_PIDS_CGROUP", group.path()},
                                                      {"VX_LOOP_THREADS", std::to_string(c.loopThreads)},
                                                      {"VX_THREADS_ALLOWED", std::to_string(c.allowed)},
                                                      {"VX_HOST_RUNS_LOOP", c.hostRuns ? "1" : vx::test::UNSET}});
        EXPECT_EQ(0, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find("refused: Resource temporarily unavailable\n"
                                                        "said it started: no\n"
                                                        "threads left: 0\n"
                                                        "connection: refused\n"
                                                        "stopped\n"
                                                        "let go\n"))
            << result.output;
    }
}

} // namespace
} // namespace vx::ravlet::prober
