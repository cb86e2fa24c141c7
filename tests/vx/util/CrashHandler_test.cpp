/*
 * Checks that crash hooks run in the order they were added, with the logger, message and
 * annotations given to executeHooks. A hook that throws a std::exception is logged and the rest
 * still run, while any other thrown type leaves executeHooks. Each body runs through runInChild,
 * and the parent judges it by exit code and captured output.
 */
#include "vx/util/CrashHandler.h"

#include "support/ChildProcess.h"
#include "utils/Logging.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <iostream>
#include <stdexcept>

namespace vx {
namespace util {
namespace {

using vx::test::runInChild;

// The hook list is process-wide and never shrinks: every test adds its
// hooks in a child process. Hooks and the ERROR log both write to standard
// output, so the output shows their order.

TEST(CrashHandler, NoHooksLogsNothing) {
    const auto result = runInChild([] {
        auto logger = vx::ravlet::utils::configureLogging(2);
        // With no hooks the message itself is not written either: the expected output is wholly
        // empty.
        CrashHandler::executeHooks(logger, "broken", {});
        return 0;
    });
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("", result.output);
}

TEST(CrashHandler, HooksRunInOrderWithArguments) {
    const auto result = runInChild([] {
        auto logger = vx::ravlet::utils::configureLogging(0);
        for (const char* name : {"A", "B", "C"}) {
            // The name is captured by value, because the hooks run after the loop variable is
            // gone.
            CrashHandler::addPreCrashHook(
                [name](const log4cxx::LoggerPtr& l, const std::string& message, const CrashAnnotations& annotations) {
                    std::cout << name << ' ' << l->getName() << ' ' << message << ' ' << annotations.at("probeTask")
                              << std::endl;
                });
        }
        CrashHandler::executeHooks(logger, "deadline", {{"probeTask", "PingProbeTask"}});
        // A run does not use the hooks up: all three run again, with the arguments of this call.
        CrashHandler::executeHooks(logger, "again", {{"probeTask", "X"}});
        return 0;
    });
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("A vx deadline PingProbeTask\nB vx deadline PingProbeTask\nC vx deadline PingProbeTask\n"
              "A vx again X\nB vx again X\nC vx again X\n",
              result.output);
}

// Puts two failing hooks between two that print, so "C" appears only if the run goes on after each
// failure.
void addThrowingSequence() {
    CrashHandler::addPreCrashHook(
        [](const log4cxx::LoggerPtr&, const std::string&, const CrashAnnotations&) { std::cout << "A" << std::endl; });
    CrashHandler::addPreCrashHook(
        [](const log4cxx::LoggerPtr&, const std::string&, const CrashAnnotations&) { throw std::runtime_error("x"); });
    CrashHandler::addPreCrashHook(CrashHandler::PreCrashHook()); // empty: bad_function_call
    CrashHandler::addPreCrashHook(
        [](const log4cxx::LoggerPtr&, const std::string&, const CrashAnnotations&) { std::cout << "C" << std::endl; });
}

TEST(CrashHandler, ThrowingHookIsLoggedAndOthersRun) {
    const auto result = runInChild([] {
        auto logger = vx::ravlet::utils::configureLogging(0);
        addThrowingSequence();
        // This logger is a child of the "vx" logger set up above, so log4cxx hands its events to
        // the parent's appenders and the error lines reach the same output.
        CrashHandler::executeHooks(log4cxx::Logger::getLogger("vx.watchdog"), "m", {});
        return 0;
    });
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("A\nException executing pre-crash hooks: x\n"
              "Exception executing pre-crash hooks: bad_function_call\nC\n",
              result.output);
}

TEST(CrashHandler, ThrowingHookNotLoggedWhenErrorDisabled) {
    const auto result = runInChild([] {
        vx::ravlet::utils::configureLogging(0);
        auto quiet = log4cxx::Logger::getLogger("vx.quiet");
        // FATAL ranks above ERROR, so this logger drops the error lines. The hooks run regardless,
        // which leaves "A" and "C" in the output.
        quiet->setLevel(log4cxx::Level::getFatal());
        addThrowingSequence();
        CrashHandler::executeHooks(quiet, "m", {});
        return 0;
    });
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("A\nC\n", result.output);
}

TEST(CrashHandler, OtherExceptionsLeaveAndReleaseTheLock) {
    const auto result = runInChild([] {
        auto logger = vx::ravlet::utils::configureLogging(0);
        // An int is not a std::exception, so it must come out of executeHooks.
        CrashHandler::addPreCrashHook(
            [](const log4cxx::LoggerPtr&, const std::string&, const CrashAnnotations&) { throw 7; });
        try {
            CrashHandler::executeHooks(logger, "m", {});
            // Reached only if the exception was swallowed; exit code 2 then fails the check in the
            // parent.
            return 2;
        } catch (int) {
        }
        // The lock is free again.
        CrashHandler::addPreCrashHook([](const log4cxx::LoggerPtr&, const std::string&, const CrashAnnotations&) {});
        // Printed only if adding the hook above returned, which it could not do while the lock was
        // still held.
        std::cout << "done" << std::endl;
        return 0;
    });
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("done\n", result.output);
}

} // namespace
} // namespace util
} // namespace vx
