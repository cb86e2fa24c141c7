#include "applications/StopSignals.h"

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

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM};

} // namespace

StopSignals::StopSignals(std::chrono::milliseconds cleanUpLimit) : cleanUpLimit_(cleanUpLimit) {
    sigemptyset(&watched_);
    bool any = false;
    for (const int signal : STOP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue; // whoever started us wants it ignored
        }
        sigaddset(&watched_, signal);
        any = true;
    }
    if (!any) {
        return;
    }
    const int error = pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    signalFd_ = signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd_ < 0 || wakeFd_ < 0) {
        const int failure = errno;
        if (signalFd_ >= 0) {
            close(signalFd_);
        }
        if (wakeFd_ >= 0) {
            close(wakeFd_);
        }
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        throw std::system_error(failure, std::generic_category(), "signalfd/eventfd");
    }
    watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        watcher_.join();
    }
    if (const int signal = received_.load()) {
        endBy(signal);
    }
    if (signalFd_ >= 0) {
        close(signalFd_);
        close(wakeFd_);
        // A signal that came after the watching stopped takes its default
        // action here, as it would have without us.
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
}

void StopSignals::onStop(std::function<void()> onStop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (received_.load() == 0 || stopCalled_) {
            onStop_ = std::move(onStop);
            return;
        }
        stopCalled_ = true;
    }
    if (onStop) {
        onStop();
    }
}

void StopSignals::endBySignal() {
    if (const int signal = received_.load()) {
        endBy(signal);
    }
}

void StopSignals::watch() {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    std::chrono::steady_clock::time_point deadline;
    for (;;) {
        int timeoutMs = -1;
        if (received_.load() != 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (ready == 0) {
            // The clean-up did not end in time: the signal ends the process now.
            endBy(received_.load());
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        signalfd_siginfo info{};
        if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        const int signal = static_cast<int>(info.ssi_signo);
        if (received_.load() != 0) {
            // The second one: the user will not wait for the clean-up.
            endBy(signal);
        }
        deadline = std::chrono::steady_clock::now() + cleanUpLimit_;
        std::function<void()> onStop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.store(signal);
            if (onStop_) {
                onStop.swap(onStop_);
                stopCalled_ = true;
            }
        }
        if (onStop) {
            onStop();
        }
    }
}

void StopSignals::endBy(int signal) {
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
