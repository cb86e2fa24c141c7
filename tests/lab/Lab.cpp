/*
 * Builds and removes test networks by running an external script, and gives the tests ways to run
 * code or commands inside the network's hosts. Child programs go through runProgram, which
 * collects their output; the watcher alone is spawned directly, because it has to outlive this
 * process. The Lab constructor checks that labs are possible, sweeps leftovers, starts the
 * watcher, runs the script's "up" and parses the printed interface table into hosts and links.
 * Names built from the process id tie namespaces to their owner. LabSuite keeps one lab for a
 * suite and turns a failed build into a skip or a failure.
 */
#include "lab/Lab.h"

#include "support/Eventually.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace vx {
namespace lab {

namespace {

const std::string labScript = std::string(VX_SOURCE_DIR) + "/scripts/lab";

// Computed at each call rather than stored, so a forked child gets a prefix with its own process
// id: process 4242 yields "vxlab-4242".
std::string ownPrefix() { return "vxlab-" + std::to_string(::getpid()); }

// Splits on runs of whitespace, so an empty or blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) {
        result.push_back(word);
    }
    return result;
}

/// Seconds a spawned child may take to reach its program before it counts as
/// hung. A child that reached it is never killed for this.
constexpr int startLimitSeconds = 5;

/// Spawns `argv` with its output into a pipe and reads it to the end, for at
/// most `limitSeconds`; then kills it. A child that still runs this program's
/// image after `startLimitSeconds` (it never reached the exec) is killed at
/// once and `neverStarted` set.
CommandResult spawnAndRead(const std::vector<std::string>& argv, int limitSeconds, bool& neverStarted) {
    neverStarted = false;
    CommandResult result;
    int fds[2];
    // Close-on-exec keeps children spawned by other threads from inheriting the write end. The
    // parent closes its own copy after the spawn too: the read below reaches the pipe's end only
    // when no writer is left.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Must follow the two dup2 actions, which run in the order added and still need the pipe's
    // descriptor.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // The pointers refer to the strings in `argv`, which stay alive and unchanged until the
        // spawn has returned.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        // No child exists on this path, so it returns without waiting for one; 127 is also what a
        // shell reports for a command it cannot find.
        result.status = 127;
        result.output = argv[0] + ": " + std::generic_category().message(error);
        return result;
    }

    const auto spawned = std::chrono::steady_clock::now();
    const auto deadline = spawned + std::chrono::seconds(limitSeconds);
    bool started = false;
    bool killed = false;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable{fds[0], POLLIN, 0};
        // Waits in slices of at most a second, so that a silent child still comes to the start
        // check below. With 2500 ms left it polls for 1000. Once nothing is left, the poll is
        // skipped and counts as a time-out, so a child that keeps writing cannot outrun the
        // deadline.
        const int ready = left > 0 ? ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 1000))) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            // Once the child is seen to have left this program's image, `started` stays true and
            // /proc is not read again.
            if (!started && std::chrono::steady_clock::now() - spawned >= std::chrono::seconds(startLimitSeconds)) {
                started = !runsThisProgramsImage(pid);
                if (!started) {
                    neverStarted = true;
                    ::kill(pid, SIGKILL);
                    // Leaves with `killed` still false: the caller learns of this case from
                    // `neverStarted`, not from the time-out text.
                    break;
                }
            }
            if (left > 0) {
                continue;
            }
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        // Zero bytes means the last writer has closed the pipe. An interrupted read is tried
        // again; another error ends the reading with the output so far kept.
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);

    int status = 0;
    // The ways out of the loop meet here, so a killed child is reaped as well and leaves no
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed with SIGKILL (9) gives 128 + 9 = 137.
        result.status = 128 + WTERMSIG(status);
    }
    if (killed) {
        result.output += "\n" + argv[0] + ": killed after " + std::to_string(limitSeconds) + " s";
    }
    return result;
}

} // namespace

// Looks for a line of the process's maps that ends in this program's path. The character before
// the match must be a space, so "/b/t" is not found in a line ending in "/a/b/t". A process that
// is gone has no maps to read and gives false, as does a failed readlink.
bool runsThisProgramsImage(pid_t pid) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return false;
    }
    const std::string image(path, static_cast<std::size_t>(n));
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() > image.size() && line.compare(line.size() - image.size(), image.size(), image) == 0 &&
            line[line.size() - image.size() - 1] == ' ') {
            return true;
        }
    }
    return false;
}

// Only a child that never reached its exec is spawned again; a program that did start is not
// repeated, whatever its status, so its side effects happen once.
CommandResult runProgram(const std::vector<std::string>& argv, int limitSeconds) {
    constexpr int attempts = 3;
    bool neverStarted = false;
    CommandResult result;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        result = spawnAndRead(argv, limitSeconds, neverStarted);
        if (!neverStarted) {
            return result;
        }
    }
    // Replaces the status left by the kill, so callers see a program that did not run rather than
    // one that died.
    result.status = 127;
    result.output += "\n" + argv[0] + ": never started in " + std::to_string(attempts) + " spawns";
    return result;
}

bool waitForLink(const std::string& netns, const std::string& ifname, bool running, std::chrono::milliseconds limit) {
    // A socket made in the namespace asks about the namespace's interfaces.
    int fd = -1;
    int error = 0;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // caller stays where it is. The socket remains bound to that namespace after the thread ends.
    // The join comes before `fd` and `error` are read.
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            // errno belongs to the thread, so it is carried out in a variable for the throw below.
            error = errno;
        } else {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            error = errno;
        }
        if (ns >= 0) {
            ::close(ns);
        }
    }).join();
    if (fd < 0) {
        throw std::system_error(error, std::generic_category(), "socket in namespace " + netns);
    }
    const auto runs = [&] {
        // The zeroed request and the copy of at most IFNAMSIZ - 1 characters keep the name
        // terminated. For an interface that does not exist the ioctl fails, which counts as not
        // running.
        ifreq request{};
        std::strncpy(request.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        return ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    };
    const bool reached = vx::test::eventually([&] { return runs() == running; }, limit, std::chrono::milliseconds(5));
    ::close(fd);
    return reached;
}

// The reference points into `links` and holds only while that vector is unchanged.
const Link& Host::linkTo(const std::string& peer) const {
    for (const Link& l : links) {
        if (l.peer == peer) {
            return l;
        }
    }
    throw std::out_of_range("lab host " + name + " has no link to " + peer);
}

// asyncIn constructs this on the caller's thread, so a missing namespace throws there at once and
// not through the future.
Lab::NamespaceFd::NamespaceFd(const std::string& netns)
    : fd_(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "open namespace " + netns);
    }
}

Lab::NamespaceFd::~NamespaceFd() { ::close(fd_); }

void Lab::NamespaceFd::enter() const {
    if (::setns(fd_, CLONE_NEWNET) != 0) {
        throw std::system_error(errno, std::generic_category(), "setns");
    }
}

Lab::Inside::Inside(const Lab& lab, const Host& host) {
    (void)lab; // the host must be one of a lab that is up
    // The thread's own entry, not /proc/self, which stands for the main thread and may be in
    // another namespace.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        throw std::system_error(errno, std::generic_category(), "open own namespace");
    }
    // The destructor does not run for a constructor that throws, so the handle is closed here.
    try {
        NamespaceFd(host.netns).enter();
    } catch (...) {
        ::close(home_);
        throw;
    }
}

// Has to run on the thread that constructed the object, since setns acts on the calling thread
// alone.
Lab::Inside::~Inside() {
    if (::setns(home_, CLONE_NEWNET) != 0) {
        std::abort();
    }
    ::close(home_);
}

std::string Lab::unavailableReason() {
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            reason = "the network lab needs root (network namespaces and veth pairs)";
            return;
        }
        // Read permission is enough, because the script is passed to bash as an argument.
        if (::access(labScript.c_str(), R_OK) != 0) {
            reason = "the network lab script " + labScript + " is missing";
            return;
        }
        // Being root does not prove that namespaces can be made, in a container for instance, so
        // one is made and deleted as a trial.
        const std::string probe = ownPrefix() + "-probe";
        const CommandResult added = runProgram({"ip", "netns", "add", probe});
        if (!added.ok()) {
            reason = "cannot make network namespaces here: " + added.output;
            return;
        }
        runProgram({"ip", "netns", "del", probe});
    });
    return reason;
}

void Lab::sweep() { runProgram({"bash", labScript, "sweep"}); }

void Lab::sweepOnce() {
    static std::once_flag swept;
    // If the sweep throws, call_once leaves the flag unset and the next call tries again.
    std::call_once(swept, &Lab::sweep);
}

pid_t startWatcher() {
    static std::mutex mutex;
    static pid_t watchedPid = 0;
    static pid_t watcher = 0;
    std::lock_guard<std::mutex> lock(mutex);
    // A process id is compared instead of using a once flag, because a forked child inherits
    // copies of these variables and must not take them for its own.
    if (watchedPid == ::getpid()) {
        return watcher;
    }
    // The watcher waits for the end of a pipe whose only writer is this
    // process. A forked child starts its own: its parent's is not its own.
    watcher = 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return 0; // the sweep of the next lab still cleans up
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a Ctrl-C meant for the tests does not stop it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    // The pipe's end comes a moment before the process is gone; release
    // waits for that (bounded) and takes nothing of a process that runs.
    const std::string pid = std::to_string(::getpid());
    // sh takes the script's path as $0 and the process id as $1. Nothing is written to the pipe,
    // so `read` blocks until its write end closes; then exec puts the script in the shell's place
    // under the same process id.
    const char* argv[] = {"sh",        "-c",   "read line; exec bash \"$0\" release \"$1\"", labScript.c_str(),
                          pid.c_str(), nullptr};
    if (::posix_spawn(&watcher, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ) == 0) {
        watchedPid = ::getpid();
    } else {
        watcher = 0;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // Without a watcher the write end has no use; `watchedPid` is also still unset, so the next
    // call tries again.
    if (watchedPid != ::getpid()) {
        ::close(fds[1]);
    }
    // fds[1] stays open for the life of the process on purpose.
    return watcher;
}

Lab::Lab(const LabOptions& options) : options_(options), ownerPid_(::getpid()) {
    const std::string reason = unavailableReason();
    if (!reason.empty()) {
        throw LabUnavailable(reason);
    }
    // Sweep and watcher come before the script's "up", so a process that dies halfway through the
    // build already has its watcher.
    sweepOnce();
    startWatcher();

    static std::atomic<int> counter{0};
    // The counter keeps the labs of one process apart: vxlab-4242-0, then vxlab-4242-1.
    prefix_ = ownPrefix() + "-" + std::to_string(counter++);

    // `timeout` ends the script after 60 s, with a kill 5 s later, well inside runProgram's
    // default of 120 s.
    std::vector<std::string> argv = {"timeout",   "-k",
                                     "5",         "60",
                                     "bash",      labScript,
                                     "up",        prefix_,
                                     "--mtu",     std::to_string(options.mtu),
                                     "--mtu2",    std::to_string(options.mtu2),
                                     "--routers", std::to_string(options.routers)};
    if (options.silentRouter) {
        argv.push_back("--silent-router");
    }
    for (const int k : options.silentRoutersAt) {
        argv.push_back("--silent-router-at");
        argv.push_back(std::to_string(k));
    }
    if (options.silentTarget) {
        argv.push_back("--silent-target");
    }
    if (!options.warmUp) {
        argv.push_back("--no-warmup");
    }
    const CommandResult built = runProgram(argv);
    if (!built.ok()) {
        // A constructor that throws gets no destructor call, so a half-built lab is taken down
        // here; `prefix_` and `ownerPid_` are already set for it.
        remove();
        throw std::runtime_error("cannot build the lab " + prefix_ + ": " + built.output);
    }

    // HOST NAMESPACE INTERFACE IPV4 IPV6 MTU PEER, one line per interface.
    std::istringstream lines(built.output);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = words(line);
        // The output also holds standard error and other messages, so only seven-word lines of
        // this lab count. The trailing "-" keeps vxlab-4242-1 from matching vxlab-4242-10-client.
        if (w.size() != 7 || w[1].compare(0, prefix_.size() + 1, prefix_ + "-") != 0) {
            continue;
        }
        Link link;
        link.ifname = w[2];
        link.ipv4 = boost::asio::ip::make_address(w[3]);
        link.ipv6 = boost::asio::ip::make_address(w[4]);
        link.mtu = std::stoi(w[5]);
        link.peer = w[6];
        Host* host = nullptr;
        for (Host& h : hosts_) {
            if (h.name == w[0]) {
                host = &h;
            }
        }
        if (host == nullptr) {
            // push_back may move the hosts, so the pointer is taken afterwards and not kept beyond
            // this line of output.
            hosts_.push_back(Host{w[0], w[1], {}});
            host = &hosts_.back();
        }
        // Links keep the order of the script's lines, and Host::link() relies on the first one.
        host->links.push_back(link);
    }
    if (hosts_.empty()) {
        remove();
        throw std::runtime_error("the lab script described no hosts: " + built.output);
    }
}

Lab::~Lab() { remove(); }

void Lab::remove() noexcept {
    // A forked child (a death test, say) must not take its parent's lab down.
    if (::getpid() != ownerPid_) {
        return;
    }
    // An exception leaving this noexcept method would end the program.
    try {
        runProgram({"bash", labScript, "down", prefix_});
    } catch (...) {
        // The watcher and the next sweep remove what is left.
    }
}

const Host& Lab::host(const std::string& name) const {
    for (const Host& h : hosts_) {
        if (h.name == name) {
            return h;
        }
    }
    throw std::out_of_range("the lab has no host " + name);
}

// The inner `timeout` should act first and give status 124, so the outer limit is larger: 10 s
// gets 120, 200 s gets 230.
CommandResult Lab::run(const Host& host, const std::string& command, int timeoutSeconds) const {
    return runProgram(
        {"ip", "netns", "exec", host.netns, "timeout", "-k", "2", std::to_string(timeoutSeconds), "sh", "-c", command},
        std::max(120, timeoutSeconds + 30));
}

// These are shared by all suites derived from LabSuite, so one lab exists here at a time.
std::unique_ptr<Lab> LabSuite::lab_;
std::string LabSuite::skipReason_;
std::string LabSuite::failure_;

void LabSuite::buildLab(const LabOptions& options) {
    // The previous lab is taken down before the next is built, and old reasons are cleared so they
    // cannot skip or fail the new suite.
    lab_.reset();
    skipReason_.clear();
    failure_.clear();
    try {
        lab_ = std::make_unique<Lab>(options);
    } catch (const LabUnavailable& e) {
        skipReason_ = e.what();
    } catch (const std::exception& e) {
        failure_ = e.what();
    }
}

void LabSuite::TearDownTestSuite() { lab_.reset(); }

void LabSuite::SetUp() {
    // Checked before the missing lab, since a failed build leaves `lab_` empty too and would
    // otherwise show up as a skip.
    if (!failure_.empty()) {
        FAIL() << failure_;
    }
    if (!lab_) {
        GTEST_SKIP() << (skipReason_.empty() ? std::string("no lab: the suite did not build one") : skipReason_);
    }
}

} // namespace lab
} // namespace vx
