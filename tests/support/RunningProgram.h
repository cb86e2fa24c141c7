#pragma once
// A program started in a lab host (`ip netns exec`, which becomes the
// program), left running while the test watches the network, then signalled
// and waited for: for tests of how a program ends. Its standard output and
// error are read as it runs; a reader that takes only the first lines goes
// away after them, as `| head -1` does. A program still running when this
// goes is killed (SIGKILL) and reaped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace vx::test {

class RunningProgram {
public:
    /// Starts `argv` in the network namespace `netns`; throws std::system_error.
    /// With `lines` above 0, the reader closes its end once it has read that
    /// many lines.
    RunningProgram(const std::string& netns, const std::vector<std::string>& argv, std::size_t lines = 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        std::vector<std::string> words{"ip", "netns", "exec", netns};
        words.insert(words.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (std::string& word : words) {
            args.push_back(&word[0]);
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        // Started with the signals' default actions, whatever the test program set.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int error = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(fds[1]);
        if (error != 0) {
            close(fds[0]);
            throw std::system_error(error, std::generic_category(), "posix_spawnp");
        }
        reader_ = std::thread([this, fd = fds[0], lines] {
            char buffer[4096];
            std::size_t seen = 0;
            while (lines == 0 || seen < lines) {
                // A reader of lines takes one byte at a time: nothing after its last line.
                const ssize_t n = read(fd, buffer, lines == 0 ? sizeof buffer : 1);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    output_.append(buffer, static_cast<std::size_t>(n));
                    seen += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
                } else if (n == 0 || errno != EINTR) {
                    break;
                }
            }
            close(fd);
            readerGone_ = true;
        });
    }
    ~RunningProgram() {
        if (!ended_) {
            kill(pid_, SIGKILL);
            reap(true);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    void signal(int signal) const { kill(pid_, signal); }

    /// Waits until the program has ended, for at most `limit` (then it is
    /// killed); false when it had to be killed. status() says how it ended.
    bool waitForEnd(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!reap(false)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                reap(true);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    /// Whether the reader has closed its end (after its lines, or at the end of the output).
    bool readerGone() const { return readerGone_.load(); }
    /// The wait status of the ended program (WIFSIGNALED, WTERMSIG ...).
    int status() const { return status_; }
    /// What it wrote: so far while it runs, all of it once it has ended.
    std::string output() {
        if (ended_ && reader_.joinable()) {
            reader_.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

private:
    bool reap(bool block) {
        for (;;) {
            const pid_t done = waitpid(pid_, &status_, block ? 0 : WNOHANG);
            if (done == pid_) {
                ended_ = true;
                return true;
            }
            if (done < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    mutable std::mutex mutex_;
    std::string output_;
    std::atomic<bool> readerGone_{false};
    std::thread reader_;
};

} // namespace vx::test
