#include "applications/StopSignals.h"

#include "prober/PcapPool.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace vx::ravlet {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void closeIfOpen(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

} // namespace

std::atomic<StopSignals*> StopSignals::brokenPipeTarget_{nullptr};

StopSignals::StopSignals(std::chrono::milliseconds cleanUpLimit, std::chrono::milliseconds closingTime)
    : cleanUpLimit_(cleanUpLimit), closingTime_(closingTime) {
    sigemptyset(&watched_);
    for (const int signal : STOP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue; // whoever started us wants it ignored
        }
        sigaddset(&watched_, signal);
    }
    struct sigaction pipeAction {};
    const bool takePipe = sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_DFL;
    if (sigisemptyset(&watched_) && !takePipe) {
        return;
    }
    const int error = pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    signalFd_ = signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    brokenPipeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd_ < 0 || wakeFd_ < 0 || brokenPipeFd_ < 0) {
        const int failure = errno;
        closeIfOpen(signalFd_);
        closeIfOpen(wakeFd_);
        closeIfOpen(brokenPipeFd_);
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        throw std::system_error(failure, std::generic_category(), "signalfd/eventfd");
    }
    if (takePipe) {
        brokenPipeTarget_.store(this);
        struct sigaction handled {};
        handled.sa_handler = &StopSignals::brokenPipe;
        sigemptyset(&handled.sa_mask);
        handled.sa_flags = SA_RESTART;
        pipeTaken_ = sigaction(SIGPIPE, &handled, &previousPipeAction_) == 0;
    }
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // Refused by the system (a limit of tasks): everything is given back
        // as it was, and the program says why.
        giveBack();
        throw;
    }
}

StopSignals::~StopSignals() {
    // A signal received: the process ends by it here, once its clean-up let go.
    endBySignal();
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        watcher_.join();
    }
    // One that came while the watching stopped.
    endBySignal();
    if (stopper_.joinable()) {
        stopper_.join(); // only begun with a signal, which ended the process above
    }
    giveBack();
}

void StopSignals::giveBack() {
    if (pipeTaken_) {
        sigaction(SIGPIPE, &previousPipeAction_, nullptr);
    }
    brokenPipeTarget_.store(nullptr);
    if (signalFd_ >= 0) {
        close(signalFd_);
        close(wakeFd_);
        close(brokenPipeFd_);
        // A signal that came after the watching stopped takes its default
        // action here, as it would have without us.
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
}

void StopSignals::onStop(std::function<void()> onStop) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopBegun_) {
        onStop_ = std::move(onStop);
    }
}

void StopSignals::endBySignal() {
    const int signal = received_.load();
    if (signal == 0) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The stop callback, still to begin or running, may hold the engine:
        // the closing segments go out when it lets go. The watcher ends the
        // process at the clean-up limit should the callback not return.
        stopReturned_.wait_for(lock, cleanUpLimit_, [this] { return stopBegun_ ? !stopRunning_ : !onStop_; });
    }
    endBy(signal);
}

void StopSignals::watch() {
    pollfd fds[3] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {brokenPipeFd_, POLLIN, 0}};
    bool begun = false;
    Clock::time_point firstAt;
    Clock::time_point deadline;
    // The signal the process ends by at the deadline.
    int endSignal = 0;
    // The first signal (SIGPIPE's handler may have taken it already): the
    // clean-up begins, within its limit.
    const auto begin = [&](int signal) {
        int none = 0;
        received_.compare_exchange_strong(none, signal);
        begun = true;
        firstAt = Clock::now();
        deadline = firstAt + cleanUpLimit_;
        endSignal = received_.load();
        beginStop(endSignal);
    };
    for (;;) {
        int timeoutMs = -1;
        if (begun) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        const int ready = poll(fds, 3, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (ready == 0) {
            // The clean-up did not end in time: the signal ends the process now.
            endBy(endSignal);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!read(brokenPipeFd_, &count, sizeof count);
            // A write whose reader went away. Its handler took SIGPIPE as the
            // first signal unless another came first; more are nothing new.
            if (!begun) {
                begin(SIGPIPE);
            }
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        signalfd_siginfo info{};
        ssize_t got = 0;
        {
            std::lock_guard<std::mutex> lock(signalFdMutex_);
            got = read(signalFd_, &info, sizeof info);
        }
        if (got != static_cast<ssize_t>(sizeof info)) {
            continue; // none left, or the process is ending (endBy)
        }
        const int signal = static_cast<int>(info.ssi_signo);
        if (!begun) {
            begin(signal);
            if (endSignal == signal) {
                continue;
            }
        }
        // A later one: the user will not wait for a clean-up that hangs, but
        // the closing segments go out first.
        const auto closed = firstAt + closingTime_;
        if (Clock::now() >= closed) {
            endBy(signal);
        }
        if (closed < deadline) {
            deadline = closed;
            endSignal = signal;
        }
    }
}

void StopSignals::beginStop(int signal) {
    std::function<void()> onStop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopBegun_ = true;
        if (!onStop_) {
            // Nothing made yet, nothing to clean. Ended under the lock: no
            // stop set meanwhile lets the program go on to open anything.
            endBy(signal);
        }
        onStop.swap(onStop_);
        stopRunning_ = true;
    }
    const auto run = [this, onStop = std::move(onStop)] {
        try {
            onStop();
        } catch (...) {
            // The end goes on as if it had returned.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        stopRunning_ = false;
        stopReturned_.notify_all();
    };
    try {
        // Apart from the watching, so that a later signal and the clean-up
        // limit are heard while it runs.
        stopper_ = std::thread(run);
    } catch (const std::system_error&) {
        run();
    }
}

void StopSignals::brokenPipe(int) {
    const int savedErrno = errno;
    if (StopSignals* self = brokenPipeTarget_.load()) {
        int none = 0;
        self->received_.compare_exchange_strong(none, SIGPIPE);
        const uint64_t one = 1;
        (void)!write(self->brokenPipeFd_, &one, sizeof one);
    }
    errno = savedErrno;
}

void StopSignals::endBy(int signal) {
    // A clean-up cut short may leave captures in the pools: the kernel would
    // close them one after another once the process is gone.
    prober::PcapPool::closeIdleCapturesEverywhere();
    // The signal raised below is this thread's to end the process by. A
    // user-mode emulator delivers it by sending it again to the whole
    // process, where our descriptor, still watching it, would take it
    // instead: it watches nothing from here on. The watcher reads the
    // descriptor under the same lock, so each of its reads comes wholly
    // before the change (and takes a signal sent before the raise) or after
    // it (and takes none).
    if (signalFd_ >= 0) {
        sigset_t none;
        sigemptyset(&none);
        std::lock_guard<std::mutex> lock(signalFdMutex_);
        signalfd(signalFd_, &none, 0);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // Pending on this thread while blocked; delivered, with its default
    // action, the moment it is unblocked.
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + signal);
}

} // namespace vx::ravlet
