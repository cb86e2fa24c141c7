#include "support/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vx {
namespace test {

const char* const UNSET = "<unset>";

namespace {

// Forks; the child's standard output goes into a pipe that the parent reads
// to the end. `child` runs in the child and must not return.
ChildResult forkCapturing(const std::function<void()>& child) {
    std::cout.flush();
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        child();
        _exit(127);
    }
    close(fds[1]);
    ChildResult result;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n > 0) {
            result.output.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace

ChildResult runInChild(const std::function<int()>& body) {
    return forkCapturing([&body] {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 1;
        }
        std::cout.flush();
        std::fflush(stdout);
        _exit(code);
    });
}

std::vector<std::string> programCommand(const std::string& path) {
    std::vector<std::string> words;
#ifdef VX_TEST_EMULATOR
    // A cross-built test runs under user-mode emulation, which cannot exec a
    // program of its own architecture: the emulator starts it.
    std::istringstream emulator(VX_TEST_EMULATOR);
    words.assign(std::istream_iterator<std::string>(emulator), std::istream_iterator<std::string>());
#endif
    words.push_back(path);
    return words;
}

void execProgram(std::vector<std::string> command) {
    std::vector<char*> args;
    for (auto& word : command) {
        args.push_back(&word[0]);
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
}

ChildResult runTestProgram(const std::string& filter, const std::map<std::string, std::string>& environment) {
    return forkCapturing([&] {
        // The child runs the rows its filter names, whatever share of the
        // rows its parent runs.
        for (const char* sharding : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) {
            unsetenv(sharding);
        }
        for (const auto& variable : environment) {
            if (variable.second == UNSET) {
                unsetenv(variable.first.c_str());
            } else {
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
            }
        }
        // The program's own path rather than /proc/self/exe, which an
        // emulator cannot start.
        char self[PATH_MAX];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length > 0) {
            self[length] = '\0';
            auto command = programCommand(self);
            command.insert(command.end(),
                           {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests", "--gtest_color=no"});
            execProgram(command);
        }
        _exit(127);
    });
}

} // namespace test
} // namespace vx
