// Standard output of the results: a write that cannot reach it (a full
// device, a closed descriptor, a reader gone with SIGPIPE ignored, the
// console log's own line from another thread) is told, never lost in
// silence. Each case runs in a child whose standard output it sets up.

#include "applications/ResultOutput.h"

#include "utils/Logging.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

using vx::ravlet::ResultOutput;

// Runs `body` in a child, after `setUp` (which may replace or close standard
// output), and returns the text `body` returns.
std::string inChild(const std::function<void()>& setUp, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return std::string();
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The text goes back on a number no set-up touches.
        const int back = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[1]);
        setUp();
        const std::string text = body();
        (void)!write(back, text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

void outputTo(const char* path) {
    const int fd = open(path, O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

// What the results' writer says: whether each write went through, and the failure line.
std::string writeResults() {
    ResultOutput output;
    std::string said;
    said += output.write("Path MTU: 1400\n") ? "written " : "not written ";
    said += output.write("second\n") ? "written " : "not written ";
    said += output.failure().value_or("no failure");
    return said;
}

TEST(ResultOutput, AFailedWriteIsToldWithItsReason) {
    const struct {
        const char* name;
        std::function<void()> setUp;
        std::string said;
    } cases[] = {
        {"a reader", [] { outputTo("/dev/null"); }, "written written no failure"},
        {"a full device", [] { outputTo("/dev/full"); },
         "not written not written Error writing to standard output: No space left on device"},
        {"closed",
         [] {
             close(STDOUT_FILENO);
             ResultOutput::holdClosedStandardDescriptors();
         },
         "not written not written Error writing to standard output: Bad file descriptor"},
        {"a reader gone, SIGPIPE ignored",
         [] {
             signal(SIGPIPE, SIG_IGN);
             int fds[2];
             if (pipe(fds) == 0) {
                 close(fds[0]);
                 dup2(fds[1], STDOUT_FILENO);
                 close(fds[1]);
             }
         },
         "not written not written Error writing to standard output: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.said, inChild(c.setUp, writeResults));
    }
}

// The console log writes standard output from the engine's threads: a line
// of it that failed makes the results' output fail too, with the reason the
// console log met. A stdio write of another thread that is not the console
// log's leaves its reason unknown.
TEST(ResultOutput, AFailedWriteOfAnotherThreadIsToldToo) {
    const auto closed = [] {
        close(STDOUT_FILENO);
        ResultOutput::holdClosedStandardDescriptors();
    };
    const auto consoleLog = [] {
        vx::ravlet::utils::configureLogging(1);
        std::thread([] {
            LOG4CXX_DEBUG(log4cxx::Logger::getLogger("vx.test"), "Task is done (10 ms): 1 pkts");
        }).join();
    };
    const auto stdio = [] {
        std::thread([] {
            std::fputs("Task is done (10 ms): 1 pkts\n", stdout);
            std::fflush(stdout);
        }).join();
    };
    const struct {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> writeElsewhere;
        std::string said;
    } cases[] = {
        {"the console log, a full device", [] { outputTo("/dev/full"); }, consoleLog,
         "Error writing to standard output: No space left on device"},
        {"the console log, closed", closed, consoleLog, "Error writing to standard output: Bad file descriptor"},
        {"the console log, a reader", [] { outputTo("/dev/null"); }, consoleLog, "no failure"},
        {"stdio, a full device", [] { outputTo("/dev/full"); }, stdio, "Error writing to standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.said, inChild(c.setUp, [&c] {
                      c.writeElsewhere();
                      return ResultOutput().failure().value_or("no failure");
                  }));
    }
}

// A program started without standard output (or input, or error) keeps the
// number taken: the sockets it opens get others, and nothing meant for its
// output reaches them.
TEST(ResultOutput, AClosedStandardDescriptorKeepsItsNumber) {
    const std::string said = inChild(
        [] {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
            ResultOutput::holdClosedStandardDescriptors();
        },
        [] {
            const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            std::string text = probe > STDERR_FILENO ? "socket above 2" : "socket took " + std::to_string(probe);
            char c;
            text += read(STDIN_FILENO, &c, 1) < 0 && errno == EBADF ? ", input closed" : ", input open";
            text += write(STDERR_FILENO, "x", 1) < 0 && errno == EBADF ? ", error closed" : ", error open";
            return text;
        });
    EXPECT_EQ("socket above 2, input closed, error closed", said);
}

} // namespace
