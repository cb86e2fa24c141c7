#pragma once
// Runs code in a child process, so that process-wide state it sets up
// (logging configuration, hooks, the random source, cached environment
// switches) does not leak into the other tests, nor theirs into it.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vx {
namespace test {

struct ChildResult {
    int exitCode = -1;  ///< exit status, or -1 when the child did not exit normally
    std::string output; ///< everything the child wrote to standard output
};

/// Forks, runs `body` in the child with its standard output captured and
/// exits the child with the code `body` returns (1 when it throws). The child
/// inherits the parent's state.
ChildResult runInChild(const std::function<int()>& body);

/// The words that start the program at `path`: the path, after the emulator
/// that runs the tests in a cross build. Arguments follow.
std::vector<std::string> programCommand(const std::string& path);

/// Replaces the process with `command` (found on PATH unless it names a
/// path); returns only when that fails.
void execProgram(std::vector<std::string> command);

/// Runs the test program itself afresh with only the tests matching `filter`
/// (disabled tests included, so helpers named DISABLED_* run only this way).
/// `environment` sets variables for the child; the value UNSET removes one.
ChildResult runTestProgram(const std::string& filter, const std::map<std::string, std::string>& environment = {});

/// Value for runTestProgram's environment that removes the variable.
extern const char* const UNSET;

} // namespace test
} // namespace vx
