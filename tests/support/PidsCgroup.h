#pragma once
// A control group of the kernel's pids controller made for one test: a child
// of the test program's own group (cgroup v1's `pids` hierarchy, or cgroup v2
// where its parent hands the controller down), named after the test program's
// process, so that only what the test moves into it is limited, and removed
// when this goes. Nothing else is written: a machine whose groups cannot be
// made so (no pids controller, a v2 parent that does not hand it down, not
// root) has none, and says why.
//
//   vx::test::PidsCgroup group(2);                 // at most 2 tasks
//   vx::lab::runProgram({"sh", "-c", group.enterAndExec("ip netns exec ns prog args")});
//
// (A command that `ip netns exec` runs sees a /sys of its namespace's own,
// without the control groups: the group is entered before.)
//
// Tasks are processes and threads alike: a process of one thread is one, and
// every thread it starts another.

#include <string>

namespace vx::test {

class PidsCgroup {
public:
    /// Makes the group with `maxTasks` as its limit; throws
    /// std::runtime_error when it cannot (unavailableReason() says why).
    explicit PidsCgroup(long maxTasks);
    /// Ends what is still in it (SIGKILL) and removes it.
    ~PidsCgroup();
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;

    /// Empty when such a group can be made here, else why not.
    static std::string unavailableReason();

    /// The group's directory.
    const std::string& path() const { return path_; }
    /// A shell command that moves its shell into the group, then becomes
    /// `command`. Below 2 tasks, the leak check that ends a program of an
    /// AddressSanitizer build, which needs a task of its own, is left out.
    std::string enterAndExec(const std::string& command) const;
    /// Moves the calling process (all its threads) into the group at `path`
    /// (another process's group: a test program's copy of itself); throws
    /// std::runtime_error.
    static void enter(const std::string& path);
    /// Sets the limit of the group at `path`; throws std::runtime_error.
    static void setLimit(const std::string& path, long maxTasks);

private:
    std::string path_;
    long maxTasks_;
};

} // namespace vx::test
