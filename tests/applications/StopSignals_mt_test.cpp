// How a program ends on SIGINT, SIGTERM, SIGHUP and a write whose reader
// went away: each case runs in a child process of its own (signal masks and
// actions are the process's), which signals itself as a user would signal
// the program (to the process, not to one thread), and the test reads how
// the child ended.

#include "applications/StopSignals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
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

// Longer than any test waits: a clean-up cut short only by one of these
// would show as the child killed at the test's own limit.
constexpr auto NEVER = std::chrono::hours(1);

// A mark a child sets and the test reads after the child ended.
class Mark {
public:
    Mark() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Mark() {
        close(fds_[0]);
        close(fds_[1]);
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

    void set() const { (void)!write(fds_[1], "x", 1); }
    bool isSet() const {
        char c;
        return read(fds_[0], &c, 1) == 1;
    }

private:
    int fds_[2];
};

// The write end of a pipe whose reader went away, as `| head -1` leaves it.
int pipeWithoutReader() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        _exit(NOT_ENDED);
    }
    close(fds[0]);
    return fds[1];
}

// Whether a write to `fd` failed with EPIPE (and the process went on).
bool failsWithBrokenPipe(int fd) { return write(fd, "x", 1) < 0 && errno == EPIPE; }

TEST(StopSignals, TheFirstSignalAsksForTheEndAndTheProcessEndsByItAfterTheCleanUp) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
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

// Before the stop is set (the engine is not made yet) there is nothing to
// clean: the signal ends the process at once, wherever the program stands
// (a name lookup that never returns, here a wait that never ends). So does a
// write whose reader went away, by SIGPIPE. A stop set afterwards is never run.
TEST(StopSignals, ASignalBeforeTheStopIsSetEndsTheProcessAtOnce) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(signal);
        const int status = statusOfChild([signal] {
            StopSignals stop(NEVER, NEVER);
            if (signal == SIGPIPE) {
                failsWithBrokenPipe(pipeWithoutReader());
            } else {
                kill(getpid(), signal);
            }
            hang();
        });
        EXPECT_TRUE(endedBy(status, signal)) << status;
    }
}

// The stop callback holds what the clean-up must let go of (the engine, and
// through it the last task holding each connection): the process ends only
// after it returned, and a second signal soon after the first does not cut
// it short.
TEST(StopSignals, TheProcessEndsOnlyAfterTheStopCallbackReturned) {
    const struct {
        const char* name;
        int first;
        int second; ///< 0: none
    } cases[] = {
        {"one signal", SIGTERM, 0}, {"a second 20 ms later", SIGTERM, SIGINT}, {"SIGHUP twice", SIGHUP, SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Mark returned;
        const int status = statusOfChild([&c, &returned] {
            StopSignals stop(NEVER);
            stop.onStop([&returned] {
                std::this_thread::sleep_for(milliseconds(200));
                returned.set();
            });
            kill(getpid(), c.first);
            if (!waitFor([&] { return stop.received() != 0; })) {
                _exit(WRONG_SIGNAL);
            }
            if (c.second != 0) {
                std::this_thread::sleep_for(milliseconds(20));
                kill(getpid(), c.second);
            }
            stop.endBySignal();
            _exit(NOT_ENDED);
        });
        EXPECT_TRUE(endedBy(status, c.first)) << status;
        EXPECT_TRUE(returned.isSet());
    }
}

// A write on any thread whose reader went away fails with EPIPE instead of
// ending the process there, and ends the run as a first signal does: the
// program sees it before that write returns, the stop runs once, and the
// process ends by SIGPIPE. The writes that fail after it are no later
// signals (a later signal past the closing time would end the process at
// once, before the mark).
TEST(StopSignals, AWriteWhoseReaderWentAwayEndsTheRunBySigpipe) {
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "written on another thread" : "written on the main thread");
        const Mark wentOn;
        const int status = statusOfChild([otherThread, &wentOn] {
            std::atomic<int> stops{0};
            StopSignals stop(NEVER, milliseconds(0));
            stop.onStop([&stops] { ++stops; });
            const int out = pipeWithoutReader();
            bool failed = false;
            int seen = 0;
            const auto writeOnce = [&] {
                failed = failsWithBrokenPipe(out);
                seen = stop.received();
            };
            if (otherThread) {
                std::thread(writeOnce).join();
            } else {
                writeOnce();
            }
            if (!failed || seen != SIGPIPE) {
                _exit(WRONG_SIGNAL);
            }
            if (!waitFor([&] { return stops.load() == 1; })) {
                _exit(WRONG_STOP_COUNT);
            }
            for (int i = 0; i < 5; ++i) {
                failsWithBrokenPipe(out);
            }
            std::this_thread::sleep_for(milliseconds(100));
            wentOn.set();
            stop.endBySignal();
            _exit(NOT_ENDED);
        });
        EXPECT_TRUE(endedBy(status, SIGPIPE)) << status;
        EXPECT_TRUE(wentOn.isSet());
    }
}

// Neither a second signal nor a clean-up past its limit waits for a
// clean-up that does not end: a second signal within the closing time ends
// it when that time is over, one after it at once, and the limit ends it
// without one, also when it is the stop callback itself that hangs.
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

    const int late = statusOfChild([] {
        std::atomic<bool> began{false};
        StopSignals stop(NEVER, milliseconds(200));
        stop.onStop([&began] {
            began = true;
            hang();
        });
        kill(getpid(), SIGTERM);
        if (!waitFor([&] { return began.load(); })) {
            _exit(WRONG_STOP_COUNT);
        }
        // The closing time is over (it began before the callback did).
        const auto over = std::chrono::steady_clock::now() + milliseconds(200);
        waitFor([&] { return std::chrono::steady_clock::now() > over; });
        kill(getpid(), SIGHUP);
        hang();
    });
    EXPECT_TRUE(endedBy(late, SIGHUP)) << late;

    const int limit = statusOfChild([] {
        StopSignals stop(milliseconds(100));
        stop.onStop([] { hang(); });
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

    // SIGINT of a program run in the background, SIGHUP under nohup.
    for (const int ignoredSignal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(ignoredSignal);
        const int ignored = statusOfChild([ignoredSignal] {
            signal(ignoredSignal, SIG_IGN);
            StopSignals stop;
            stop.onStop([] {});
            kill(getpid(), ignoredSignal);
            // A marker behind it: taken in order, it shows whether the ignored one came.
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
    }

    // SIGPIPE ignored: the write fails, and that is all.
    EXPECT_EQ(0, statusOfChild([] {
                  signal(SIGPIPE, SIG_IGN);
                  StopSignals stop;
                  stop.onStop([] { _exit(WRONG_STOP_COUNT); });
                  if (!failsWithBrokenPipe(pipeWithoutReader()) || stop.received() != 0) {
                      _exit(WRONG_SIGNAL);
                  }
              }));

    // Once it is gone, the signals have their default actions again.
    for (const int signal : {SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(signal);
        const int after = statusOfChild([signal] {
            { StopSignals stop; }
            if (signal == SIGPIPE) {
                failsWithBrokenPipe(pipeWithoutReader());
            } else {
                kill(getpid(), signal);
            }
            hang();
        });
        EXPECT_TRUE(endedBy(after, signal)) << after;
    }
}

} // namespace
} // namespace vx::ravlet
