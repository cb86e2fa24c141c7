/*
 * Checks what configureLogging prints at each verbosity, how logger_t picks its prefix, and when
 * isVerbose reads its environment variable. Tests that call configureLogging do so through
 * runInChild, because log4cxx keeps its configuration process-wide and one test's setup would
 * otherwise reach the next; the parent then judges the child's exit code and output. The logger_t
 * tests stay in the test process and depend on the log context of the current thread. The
 * isVerbose test starts the whole test program again for each environment, since the flag is
 * expected to hold its first value for the life of a process.
 */
#include "utils/Logging.h"

#include "support/ChildProcess.h"
#include "vx/util/LogContext.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

using vx::test::runInChild;

// Configures logging in a fresh child and logs one message per level on a
// logger below "vx".
std::string logEveryLevel(int verbosity) {
    const auto result = runInChild([verbosity] {
        configureLogging(verbosity);
        auto logger = log4cxx::Logger::getLogger("vx.ravlet.Connection");
        LOG4CXX_TRACE(logger, "trace " << 1);
        LOG4CXX_DEBUG(logger, "debug " << 2);
        LOG4CXX_INFO(logger, "info " << 3);
        LOG4CXX_WARN(logger, "warn " << 4);
        LOG4CXX_ERROR(logger, "error " << 5);
        LOG4CXX_FATAL(logger, "fatal " << 6);
        return 0;
    });
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // don't compile in a function returning a string.
    EXPECT_EQ(0, result.exitCode);
    return result.output;
}

// The comparison is exact, so a "warn 4" line or any prefix before the text fails it.
TEST(ConfigureLogging, QuietShowsErrorsOnlyAsBareText) { EXPECT_EQ("error 5\nfatal 6\n", logEveryLevel(0)); }

TEST(ConfigureLogging, OneVerboseAddsDebugAndInfo) {
    EXPECT_EQ("debug 2\ninfo 3\nwarn 4\nerror 5\nfatal 6\n", logEveryLevel(1));
}

TEST(ConfigureLogging, TwoOrMoreVerboseAddTraceWithTimePrefix) {
    for (int verbosity : {2, 3}) {
        SCOPED_TRACE(verbosity);
        const std::string output = logEveryLevel(verbosity);
        const std::regex expected("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d - trace 1\n"
                                  "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d - debug 2\n"
                                  "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d - info 3\n"
                                  "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d - warn 4\n"
                                  "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d - error 5\n"
                                  "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d - fatal 6\n");
        // regex_match has to cover the entire output, so an extra or missing line fails as well. A
        // passing first line looks like "12:34:56.789 - trace 1".
        EXPECT_TRUE(std::regex_match(output, expected)) << output;
    }
}

TEST(ConfigureLogging, ReturnsTopLoggerAndLeavesOtherLoggersAlone) {
    const auto result = runInChild([] {
        auto top = configureLogging(0);
        // The name is checked inside the child, and the exit code carries the verdict to the
        // parent: 2 for a wrong name, 0 otherwise.
        if (top->getName() != "vx") {
            return 2;
        }
        // A logger outside "vx" keeps the root logger's level.
        LOG4CXX_INFO(log4cxx::Logger::getLogger("other"), "outside");
        return 0;
    });
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("outside\n", result.output);
}

TEST(ConfigureLogging, EachCallAddsOneAppender) {
    const auto result = runInChild([] {
        configureLogging(0);
        configureLogging(0);
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("vx.x"), "twice");
        return 0;
    });
    // Both appenders sit on the same logger and each writes the event, so one message appears
    // twice. Configure once per process to avoid doubled lines.
    EXPECT_EQ("twice\ntwice\n", result.output);
}

TEST(LoggerT, KeepsPrefixWithoutTaskId) {
    // A fresh thread starts with an empty log context.
    std::string prefix;
    // The lambda writes to a local by reference, so join must finish before prefix is read.
    std::thread([&prefix] { prefix = logger_t(log4cxx::Logger::getLogger("vx.t"), "[p] ").prefix; }).join();
    EXPECT_EQ("[p] ", prefix);
}

TEST(LoggerT, TaskIdInLogContextReplacesPrefix) {
    auto logger = log4cxx::Logger::getLogger("vx.t");
    vx::util::MdcScope scope({{"taskId", "42"}, {"other", "x"}});
    const logger_t handle(logger, "[ignored] ");
    // Only the taskId entry reaches the prefix; "other" is left out and the constructor's text is
    // dropped.
    EXPECT_EQ("{taskId,42} ", handle.prefix);
    EXPECT_EQ(logger, handle.logger);

    const logger_t copy = handle;
    EXPECT_EQ(handle.prefix, copy.prefix);
}

TEST(LoggerT, PrefixIsFixedAtConstruction) {
    auto logger = log4cxx::Logger::getLogger("vx.t");
    std::string inside;
    std::string after;
    {
        vx::util::MdcScope scope(std::map<std::string, std::string>{{"taskId", "7"}});
        inside = logger_t(logger, "").prefix;
    }
    // The scope has closed by now, so a new handle falls back to the text it is given.
    after = logger_t(logger, "plain ").prefix;
    EXPECT_EQ("{taskId,7} ", inside);
    EXPECT_EQ("plain ", after);
}

// Runs in a fresh test program (see IsVerbose.ReadOnceFromEnvironment):
// reports the flag before and after the environment changes.
TEST(IsVerbose, DISABLED_ReportInFreshProcess) {
    const bool first = isVerbose();
    // Flips whether the variable exists, so a second read of the environment would print two
    // different digits, "01" or "10".
    if (std::getenv("VX_VERBOSE") != nullptr) {
        unsetenv("VX_VERBOSE");
    } else {
        setenv("VX_VERBOSE", "", 1);
    }
    std::cout << "verbose=" << first << isVerbose() << std::endl;
}

TEST(IsVerbose, ReadOnceFromEnvironment) {
    const std::string filter = "IsVerbose.DISABLED_ReportInFreshProcess";
    const auto unset = vx::test::runTestProgram(filter, {{"VX_VERBOSE", vx::test::UNSET}});
    EXPECT_EQ(0, unset.exitCode);
    // Searches for the text instead of comparing everything, because gtest's own report shares the
    // output.
    EXPECT_NE(std::string::npos, unset.output.find("verbose=00")) << unset.output;

    // An empty value still counts as verbose: being set is what matters, not the content.
    const auto empty = vx::test::runTestProgram(filter, {{"VX_VERBOSE", ""}});
    EXPECT_EQ(0, empty.exitCode);
    EXPECT_NE(std::string::npos, empty.output.find("verbose=11")) << empty.output;

    const auto set = vx::test::runTestProgram(filter, {{"VX_VERBOSE", "1"}});
    EXPECT_NE(std::string::npos, set.output.find("verbose=11")) << set.output;
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
