#pragma once
// SIGINT and SIGTERM of a probe program: instead of ending the process where
// it stands, a first signal asks the program to end as a normal run ends (its
// tasks ended through the engine, every probe connection closed with its
// closing segments, captures and sockets released) and then to end by that
// signal, so that its exit status stays the signal's. A second signal, or a
// clean-up that takes longer than its limit, ends the process by the signal
// at once.
//
// Made first in main, before any other thread exists: the two signals are
// blocked in the calling thread and so in every thread started after it, and
// one thread of its own waits for them. A signal the process was started
// with ignored (a program run in the background by a shell) stays ignored.
//
//   StopSignals stop;
//   ... start the engine ...
//   stop.onStop([weak] { if (auto e = weak.lock()) e->finishAllTasks(); });
//   ... wait for tasks; after each wait, and after each addition:
//   if (stop.received()) { end every task, wait, let go; stop.endBySignal(); }

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <signal.h>

namespace vx::ravlet {

class StopSignals {
public:
    /// How long the clean-up after a first signal may take before the
    /// process ends by the signal all the same.
    static constexpr std::chrono::milliseconds CLEAN_UP_LIMIT{10000};

    /// Blocks SIGINT and SIGTERM (those not ignored) in the calling thread
    /// and starts the thread that waits for them. Throws std::system_error.
    explicit StopSignals(std::chrono::milliseconds cleanUpLimit = CLEAN_UP_LIMIT);
    /// Stops waiting and unblocks the signals again; a signal received
    /// (before or meanwhile) ends the process by it here.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// Runs `onStop` once, on the waiting thread, at the first signal; at
    /// once, on the calling thread, when that signal came already.
    void onStop(std::function<void()> onStop);
    /// The first signal received; 0 while none came.
    int received() const { return received_.load(); }
    /// Ends the process by the signal received, as the signal's default
    /// action does; returns only when none was received.
    void endBySignal();

private:
    void watch();
    /// The process ends by `signal`, from the calling thread.
    [[noreturn]] static void endBy(int signal);

    const std::chrono::milliseconds cleanUpLimit_;
    sigset_t watched_{};
    sigset_t previousMask_{};
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<int> received_{0};
    std::mutex mutex_;
    std::function<void()> onStop_;
    bool stopCalled_ = false;
    std::thread watcher_;
};

} // namespace vx::ravlet
