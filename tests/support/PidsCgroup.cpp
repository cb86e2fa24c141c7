/*
 * Makes a control group directory with a task limit and takes it away again. findParent() reads
 * the mount and group tables in /proc to choose a parent directory, or gives a reason why there is
 * none. The constructor sweeps leftovers of dead processes once, makes a directory named after
 * this process, and writes the limit to pids.max. The destructor kills what is still inside until
 * the directory can be removed.
 */
#include "support/PidsCgroup.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vx::test {

namespace {

// The process id follows this prefix in a group's name, and sweep() reads it back from there, so
// the two must change together.
const std::string PREFIX = "vxtest-";

// Empty parts in the middle are kept, but a separator at the end adds none: "12\n34\n" gives "12"
// and "34", and an empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    for (const auto& w : words) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

// A file that cannot be opened reads as empty, which callers take as no controllers or no
// processes.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Forces the write now, so that a value the kernel refuses shows in the stream's state at the
    // check below.
    out.flush();
    if (!out) {
        throw std::runtime_error("cannot write " + text + " to " + path + ": " + std::strerror(errno));
    }
}

// Where a group path of the hierarchy (from /proc/self/cgroup) is, under a
// mount of the hierarchy whose root is `root`.
std::string directoryOf(const std::string& mountPoint, const std::string& root, const std::string& group) {
    std::string relative;
    if (root == "/") {
        relative = group;
    } else if (group.compare(0, root.size(), root) == 0) {
        relative = group.substr(root.size());
    }
    // With root /a mounted at /m, the group /a/b becomes /m/b and the group /a becomes /m. A group
    // that does not start with the root falls back to the mount point.
    return relative.empty() || relative == "/" ? mountPoint : mountPoint + relative;
}

// An empty directory means no group can be made, and reason then says why.
struct Parent {
    std::string directory;
    std::string reason;
};

// The directory the groups are made in: the test program's own group of the
// v1 pids hierarchy; else, in cgroup v2, the first of its own group and the
// root group that hands the pids controller to its children.
Parent findParent() {
    if (geteuid() != 0) {
        return {"", "not root: control groups cannot be made"};
    }
    std::string v1Mount, v1Root, v2Mount, v2Root;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const auto fields = split(line, ' ');
        std::size_t dash = 0;
        // The number of optional fields before the "-" varies, so the type and options are counted
        // from the dash. In "36 35 0:30 / /m rw shared:9 - cgroup cgroup rw,pids" the dash is
        // field 7, the type field 8 and the options field 10; root and mount point stay at 3 and
        // 4.
        while (dash < fields.size() && fields[dash] != "-") {
            ++dash;
        }
        if (dash < 5 || dash + 3 >= fields.size()) {
            continue;
        }
        const std::string& type = fields[dash + 1];
        if (type == "cgroup" && contains(split(fields[dash + 3], ','), "pids") && v1Mount.empty()) {
            v1Mount = fields[4];
            v1Root = fields[3];
        } else if (type == "cgroup2" && v2Mount.empty()) {
            v2Mount = fields[4];
            v2Root = fields[3];
        }
    }
    std::string v1Group, v2Group;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        // Lines read id:controllers:path, as in "5:pids:/x" for v1 and "0::/x" for v2. Only the
        // first two colons separate, so a colon in the path stays in it.
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (contains(split(controllers, ','), "pids")) {
            v1Group = group;
        } else if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2Group = group;
        }
    }
    // The v1 hierarchy goes first: a controller bound to a v1 mount is not available to cgroup v2
    // at the same time.
    if (!v1Mount.empty()) {
        return {directoryOf(v1Mount, v1Root, v1Group.empty() ? "/" : v1Group), ""};
    }
    if (!v2Mount.empty()) {
        for (const std::string& candidate : {directoryOf(v2Mount, v2Root, v2Group), v2Mount}) {
            // A child group has a pids.max file only if its parent lists pids in
            // cgroup.subtree_control.
            std::istringstream handed(readFile(candidate + "/cgroup.subtree_control"));
            std::vector<std::string> controllers;
            for (std::string word; handed >> word;) {
                controllers.push_back(word);
            }
            if (contains(controllers, "pids")) {
                return {candidate, ""};
            }
        }
        return {"", "the pids controller is not handed down by cgroup v2 at " + v2Mount +
                        " (cgroup.subtree_control), and no cgroup v1 pids hierarchy is mounted"};
    }
    return {"", "no pids controller is mounted (neither cgroup v1 pids nor cgroup v2)"};
}

// Removes the groups of test programs that are gone (a crash, a kill).
void sweep(const std::string& parent) {
    DIR* dir = opendir(parent.c_str());
    if (dir == nullptr) {
        return;
    }
    // Paths are gathered first and removed after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> gone;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, PREFIX.size(), PREFIX) != 0) {
            continue;
        }
        // strtol stops at the second dash: "vxtest-1234-0" gives 1234.
        const long pid = std::strtol(name.c_str() + PREFIX.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists. Anything but ESRCH, such as a lack of
        // permission, keeps the group.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            gone.push_back(parent + "/" + name);
        }
    }
    closedir(dir);
    for (const auto& path : gone) {
        rmdir(path.c_str());
    }
}

} // namespace

PidsCgroup::PidsCgroup(long maxTasks) : maxTasks_(maxTasks) {
    const Parent parent = findParent();
    if (parent.directory.empty()) {
        throw std::runtime_error(parent.reason);
    }
    static std::once_flag swept;
    std::call_once(swept, [&] { sweep(parent.directory); });
    // Gives several groups of one process different names, also when threads make them at the same
    // time.
    static std::atomic<int> counter{0};
    const std::string path =
        parent.directory + "/" + PREFIX + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (mkdir(path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make a control group in " + parent.directory + ": " + std::strerror(errno));
    }
    path_ = path;
    try {
        setLimit(path_, maxTasks);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the new directory has to
        // be removed here.
        rmdir(path_.c_str());
        throw;
    }
}

PidsCgroup::~PidsCgroup() {
    // A task still in it (a program that outlived its test) is ended; one
    // that is ending leaves a moment later.
    for (int attempt = 0; attempt < 500; ++attempt) {
        // rmdir fails while tasks remain, so the list is read and killed afresh in each round,
        // which also catches children started in between. After 500 rounds with 10 ms pauses,
        // about 5 seconds, it gives up and leaves the directory.
        if (rmdir(path_.c_str()) == 0 || errno == ENOENT) {
            return;
        }
        for (const auto& pid : split(readFile(path_ + "/cgroup.procs"), '\n')) {
            if (!pid.empty()) {
                kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string PidsCgroup::unavailableReason() {
    static const std::string reason = [] {
        try {
            // Tries the real thing, limit included, and removes the probe group at once. The
            // answer is worked out on the first call and kept for the life of the process.
            PidsCgroup probe(1);
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }();
    return reason;
}

std::string PidsCgroup::enterAndExec(const std::string& command) const {
    // Goes by the limit given to the constructor; a later setLimit() does not change it. The
    // option is appended because the last setting of a name wins.
    const std::string noLeakCheck = maxTasks_ < 2 ? "env ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " : "";
    // The && keeps the command from running outside the group when the move fails. exec lets it
    // take over the shell's process, so the shell does not use up a task of the limit.
    return "echo $$ > '" + path_ + "/cgroup.procs' && exec " + noLeakCheck + command;
}

void PidsCgroup::enter(const std::string& path) { writeFile(path + "/cgroup.procs", std::to_string(getpid())); }

// The kernel checks this limit when a task is started, so setting it below the present count ends
// nothing and just makes new forks and threads fail.
void PidsCgroup::setLimit(const std::string& path, long maxTasks) {
    writeFile(path + "/pids.max", std::to_string(maxTasks));
}

} // namespace vx::test
