/*
 * Lays out two network namespaces joined by a veth pair by running `ip` commands, and deletes both
 * on destruction. The constructor stops at the first failing step and keeps the command and its
 * output in error_. Sockets for the client side are made on a short-lived thread, so the caller's
 * own namespace does not change.
 */
#include "lab/NamespacePair.h"

#include "lab/Lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vx {
namespace lab {

namespace {

// The whole process id (interface names, at most 15 bytes, still fit): a
// sweep reads it back to tell whether the pair's process is gone.
std::string uniqueSuffix() {
    static std::atomic<int> counter{0};
    // The atomic counter gives each call its own number: process 1234 gets 1234x0, then 1234x1.
    return std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

} // namespace

NamespacePair::NamespacePair() {
    if (!Lab::unavailableReason().empty()) {
        error_ = Lab::unavailableReason();
        return;
    }
    Lab::sweepOnce();
    startWatcher();
    const std::string suffix = uniqueSuffix();
    // Both names are set before any command runs, so the destructor also clears a half-built pair;
    // after the early return above they are empty and it does nothing.
    client_ = "vxsipc" + suffix;
    server_ = "vxsips" + suffix;
    const std::string clientLink = "vsc" + suffix;
    const std::string serverLink = "vss" + suffix;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", client_},
        {"ip", "netns", "add", server_},
        {"ip", "link", "add", clientLink, "netns", client_, "type", "veth", "peer", "name", serverLink, "netns",
         server_},
        {"ip", "-n", client_, "addr", "add", std::string(CLIENT_ADDRESS) + "/24", "dev", clientLink},
        {"ip", "-n", server_, "addr", "add", std::string(SERVER_ADDRESS) + "/24", "dev", serverLink},
        {"ip", "-n", client_, "link", "set", clientLink, "up"},
        {"ip", "-n", server_, "link", "set", serverLink, "up"},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", server_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
        const CommandResult result = runProgram(step);
        if (!result.ok()) {
            for (const std::string& word : step) {
                error_ += word + " ";
            }
            error_ += ": " + result.output;
            return;
        }
    }
    linksRun_ = waitForLink(client_, clientLink) && waitForLink(server_, serverLink);
}

NamespacePair::~NamespacePair() {
    // Removing a namespace removes the veth end inside it, and with it the peer.
    if (!client_.empty()) {
        runProgram({"ip", "netns", "del", client_});
        runProgram({"ip", "netns", "del", server_});
    }
}

int NamespacePair::clientUdpSocket() const {
    int fd = -1;
    // setns moves only the calling thread, and this one ends right after. The join makes the write
    // to fd visible before it is returned.
    std::thread maker([&] {
        const int ns = ::open(("/var/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            return;
        }
        if (::setns(ns, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        ::close(ns);
    });
    maker.join();
    return fd;
}

} // namespace lab
} // namespace vx
