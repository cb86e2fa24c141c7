#pragma once
// How a probe program ends when it is told to stop before its run is over:
// by SIGINT, SIGTERM or SIGHUP (a closed terminal, a dropped remote
// session), or by a write whose reader went away (SIGPIPE). Instead of ending
// the process where it stands, the first of them asks the program to end as
// a normal run ends (its tasks ended through the engine, every probe
// connection closed with its closing segments, captures and sockets
// released) and then to end by that signal, so that its exit status stays
// the signal's.
//
// - Before the stop is set (onStop; the engine is not made yet) there is
//   nothing to clean: a signal ends the process at once.
// - The stop runs on a thread of its own, and the process ends only after it
//   returned: whatever it holds (the engine, and through it the last task
//   holding each connection) goes first.
// - A later signal does not cut the closing short: the clean-up keeps what
//   is left of its closing time (counted from the first signal), then the
//   later signal ends the process; once that time is over, a later signal
//   ends it at once. A clean-up past its limit ends it all the same.
// - A write to a pipe or socket whose reader went away fails with EPIPE
//   instead of ending the process where it stands, on whichever thread it
//   writes, and the run ends as at a first signal, by SIGPIPE. More such
//   writes are no later signals.
// - SIGQUIT keeps its default action: the process ends where it stands.
// - Whichever way a signal ends the process, the captures idle in the pools
//   are closed first, side by side (a clean-up that ran to its end has closed
//   them all already).
//
// Made first in main, before any other thread exists: SIGINT, SIGTERM and
// SIGHUP are blocked in the calling thread and so in every thread started
// after it, and one thread of its own waits for them. A signal the process
// was started with ignored (a program run in the background by a shell, or
// under nohup) stays ignored; so does SIGPIPE, whose writes then fail with
// EPIPE and leave the run alone.
//
//   StopSignals stop;
//   ... start the engine ...
//   stop.onStop([weak] { if (auto e = weak.lock()) e->finishAllTasks(); });
//   ... wait for tasks; after each wait, each addition and each write:
//   if (stop.received()) { end every task, wait, let go; stop.endBySignal(); }

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    /// How long after the first signal a later one still lets the clean-up
    /// close what the run opened.
    static constexpr std::chrono::milliseconds CLOSING_TIME{3000};

    /// Blocks SIGINT, SIGTERM and SIGHUP (those not ignored) in the calling
    /// thread, takes SIGPIPE (when not ignored) and starts the thread that
    /// waits for them. Throws std::system_error (a thread the system
    /// refuses among them), with the signals' actions given back.
    explicit StopSignals(std::chrono::milliseconds cleanUpLimit = CLEAN_UP_LIMIT,
                         std::chrono::milliseconds closingTime = CLOSING_TIME);
    /// Stops waiting and gives the signals their actions back; a signal
    /// received (before or meanwhile) ends the process by it here, as
    /// endBySignal does.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// Runs `onStop` once, on a thread of its own, at the first signal. Set
    /// after a signal came, it is not run: that signal ended the process.
    void onStop(std::function<void()> onStop);
    /// The first signal received (SIGPIPE for a write whose reader went
    /// away, set before that write returns); 0 while none came.
    int received() const { return received_.load(); }
    /// Ends the process by the signal received, as the signal's default
    /// action does, once the stop callback returned (within the clean-up
    /// limit); returns only when none was received.
    void endBySignal();

private:
    using Clock = std::chrono::steady_clock;

    void watch();
    /// Gives SIGPIPE's action, the descriptors and the signal mask back as they were.
    void giveBack();
    /// The first signal: runs the stop callback, or ends the process at
    /// once without one.
    void beginStop(int signal);
    /// SIGPIPE's handler: the write that caused it fails with EPIPE.
    static void brokenPipe(int);
    /// The process ends by `signal`, from the calling thread; the watched
    /// signals are no longer taken by the watcher from then on.
    [[noreturn]] void endBy(int signal);

    /// The one whose SIGPIPE handler is set.
    static std::atomic<StopSignals*> brokenPipeTarget_;

    const std::chrono::milliseconds cleanUpLimit_;
    const std::chrono::milliseconds closingTime_;
    sigset_t watched_{};
    sigset_t previousMask_{};
    struct sigaction previousPipeAction_ {};
    bool pipeTaken_ = false;
    int signalFd_ = -1;
    /// Held by the watcher while it reads signalFd_ and by endBy while it
    /// empties the descriptor's mask: the change comes between two reads.
    std::mutex signalFdMutex_;
    int wakeFd_ = -1;
    /// Written by SIGPIPE's handler.
    int brokenPipeFd_ = -1;
    std::atomic<int> received_{0};
    std::mutex mutex_;
    std::condition_variable stopReturned_;
    std::function<void()> onStop_;
    bool stopBegun_ = false;
    bool stopRunning_ = false;
    std::thread stopper_;
    std::thread watcher_;
};

} // namespace vx::ravlet
