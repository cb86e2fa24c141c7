#include "support/SipServer.h"

#include "lab/Lab.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace vx::test {

namespace {

const char* const SERVER = "/usr/sbin/kamailio";

// Output of a command run through the shell, standard error dropped; empty
// when it failed.
std::string output(const std::string& command) {
    const lab::CommandResult result = lab::runProgram({"sh", "-c", command + " 2>/dev/null"}, 10);
    return result.ok() ? result.output : std::string();
}

} // namespace

TempDir::TempDir() {
    // Named after this process: one that a kill ends before its destructor
    // runs leaves it to the lab's sweep (scripts/lab sweep), which removes it
    // once the process is gone.
    std::string name = "/tmp/vxtest-" + std::to_string(::getpid()) + "-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) {
        path_ = name;
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string SipServer::moduleDirectory() {
    // The multiarch directory differs between machines (x86_64, aarch64, ...).
    glob_t found{};
    std::string directory;
    if (glob("/usr/lib/*/kamailio/modules/sl.so", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        directory = std::filesystem::path(found.gl_pathv[0]).parent_path().string() + "/";
    } else if (access("/usr/lib/kamailio/modules/sl.so", R_OK) == 0) {
        directory = "/usr/lib/kamailio/modules/";
    }
    globfree(&found);
    return directory;
}

std::string SipServer::unavailableReason() {
    if (access(SERVER, X_OK) != 0) {
        return std::string(SERVER) + " is not installed (scripts/install-deps installs it)";
    }
    if (moduleDirectory().empty()) {
        return "the SIP server's modules are not installed (scripts/install-deps installs them)";
    }
    return std::string();
}

SipServer::SipServer(const std::string& netns, const std::filesystem::path& dir, const std::string& address,
                     uint16_t port, std::size_t replyPadding)
    : netns_(netns), dir_(dir), port_(port) {
    const bool v6 = address.find(':') != std::string::npos;
    // The lab's watcher and sweep know the server by this file (given with -f).
    const std::filesystem::path config = dir_ / "kamailio.cfg";
    std::ofstream(config) << "#!KAMAILIO\n"
                             "debug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
                          << "listen=udp:" << (v6 ? "[" + address + "]" : address) << ":" << port << "\n"
                          << "mpath=\"" << moduleDirectory() << "\"\n"
                          << "loadmodule \"sl.so\"\n"
                             "loadmodule \"pv.so\"\n"
                             "loadmodule \"xlog.so\"\n"
                             "loadmodule \"textops.so\"\n"
                             "request_route {\n"
                             "    xlog(\"L_NOTICE\", \"$rm from $fu to $tu\\n\");\n"
                             "    if (method == \"OPTIONS\") {\n"
                          << (replyPadding == 0 ? std::string()
                                                : "        append_to_reply(\"X-Pad: " + std::string(replyPadding, 'p') +
                                                      "\\r\\n\");\n")
                          << "        sl_send_reply(\"200\", \"OK\");\n"
                             "        exit;\n"
                             "    }\n"
                             "    sl_send_reply(\"404\", \"Not Here\");\n"
                             "}\n";
    lab::startWatcher(); // ends the server should this process die first
    const std::string log = (dir_ / "kamailio.log").string();
    const std::string cfg = config.string();
    const std::string runtime = dir_.string();
    const std::string pidFile = (dir_ / "kamailio.pid").string();
    pid_ = fork();
    if (pid_ == 0) {
        // Its own process group, so that stopping it reaches its workers too.
        setpgid(0, 0);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execlp("ip", "ip", "netns", "exec", netns.c_str(), SERVER, "-f", cfg.c_str(), "-DD", "-E", "-m", "16", "-M",
               "4", "-Y", runtime.c_str(), "-P", pidFile.c_str(), nullptr);
        _exit(127);
    }
    if (pid_ > 0) {
        setpgid(pid_, pid_); // also here, so that the group exists before stop() can run
    }
}

bool SipServer::waitUntilListening(int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string command = "ip netns exec " + netns_ + " ss -Hnul 'sport = :" + std::to_string(port_) + "'";
    while (std::chrono::steady_clock::now() < deadline) {
        if (!output(command).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void SipServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) { // at most 5 s, then no more asking
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            kill(-pid_, SIGKILL); // a worker that outlived its parent
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string SipServer::log() const {
    std::ifstream in(dir_ / "kamailio.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace vx::test
