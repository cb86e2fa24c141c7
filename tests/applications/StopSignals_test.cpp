// How a program ends on SIGINT and SIGTERM: each case runs in a child
// process of its own (signal masks and actions are the process's), which
// signals itself as a user would signal the program (to the process, not
// to one thread), and the test reads how the child ended.

#include "applications/StopSignals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace vx::ravlet {
namespace {

using std::chrono::milliseconds;

// Exit codes of a child whose own check failed.
constexpr int WRONG_STOP_COUNT = 2;
constexpr int WRONG_SIGNAL = 3;
constexpr int NOT_ENDED = 4;

// Runs `body` in a child and returns its wait status; a child still running
// after a generous limit is killed (and shows as killed by SIGKILL).
int statusOfChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return status;
}

// Waits in the child, bounded, for `condition`.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000 && !condition(); ++i) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    return condition();
}

// Stands for a clean-up that never ends.
[[noreturn]] void hang() {
    for (;;) {
        pause();
    }
}

bool endedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

TEST(StopSignals, TheFirstSignalAsksForTheEndAndTheProcessEndsByItAfterTheCleanUp) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const int status = statusOfChild([signal] {
            std::atomic<int> stops{0};
            StopSignals stop;
            stop.onStop([&stops] { ++stops; });
            kill(getpid(), signal);
            if (!waitFor([&] { return stops.load() == 1; })) {
                _exit(WRONG_STOP_COUNT);
            }
            if (stop.received() != signal) {
                _exit(WRONG_SIGNAL);
            }
            stop.endBySignal();
            _exit(NOT_ENDED);
        });
        EXPECT_TRUE(endedBy(status, signal)) << status;
    }
}

TEST(StopSignals, ASignalBeforeTheStopIsSetRunsItAtOnce) {
    const int status = statusOfChild([] {
        StopSignals stop;
        kill(getpid(), SIGTERM);
        if (!waitFor([&] { return stop.received() != 0; })) {
            _exit(WRONG_SIGNAL);
        }
        int stops = 0;
        stop.onStop([&stops] { ++stops; });
        if (stops != 1) {
            _exit(WRONG_STOP_COUNT);
        }
        // Left without endBySignal: the end of the scope ends the process by it.
    });
    EXPECT_TRUE(endedBy(status, SIGTERM)) << status;
}

// Neither a second signal nor a clean-up past its limit waits for a
// clean-up that does not end.
TEST(StopSignals, ASecondSignalOrTheLimitEndsAHangingCleanUp) {
    const int second = statusOfChild([] {
        std::atomic<int> stops{0};
        StopSignals stop;
        stop.onStop([&stops] { ++stops; });
        kill(getpid(), SIGTERM);
        if (!waitFor([&] { return stops.load() == 1; })) {
            _exit(WRONG_STOP_COUNT);
        }
        kill(getpid(), SIGINT);
        hang();
    });
    EXPECT_TRUE(endedBy(second, SIGINT)) << second;

    const int limit = statusOfChild([] {
        StopSignals stop(milliseconds(100));
        kill(getpid(), SIGTERM);
        hang();
    });
    EXPECT_TRUE(endedBy(limit, SIGTERM)) << limit;
}

TEST(StopSignals, ARunWithoutSignalEndsNormallyAndASignalIgnoredAtTheStartStaysIgnored) {
    EXPECT_EQ(0, statusOfChild([] {
                  StopSignals stop;
                  stop.onStop([] { _exit(WRONG_STOP_COUNT); });
              }));

    const int ignored = statusOfChild([] {
        signal(SIGINT, SIG_IGN);
        StopSignals stop;
        kill(getpid(), SIGINT);
        // A marker behind it: taken in order, it shows whether SIGINT came.
        kill(getpid(), SIGTERM);
        if (!waitFor([&] { return stop.received() != 0; })) {
            _exit(NOT_ENDED);
        }
        if (stop.received() != SIGTERM) {
            _exit(WRONG_SIGNAL);
        }
        stop.endBySignal();
    });
    EXPECT_TRUE(endedBy(ignored, SIGTERM)) << ignored;

    // Once it is gone, the signals have their default actions again.
    const int after = statusOfChild([] {
        { StopSignals stop; }
        kill(getpid(), SIGTERM);
        hang();
    });
    EXPECT_TRUE(endedBy(after, SIGTERM)) << after;
}

} // namespace
} // namespace vx::ravlet
