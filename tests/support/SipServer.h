#pragma once
// A real SIP server (kamailio, installed by scripts/install-deps) for lab
// tests: started in a network namespace, it answers OPTIONS with 200 and
// anything else with 404, logs the From and To URI of every request, and is
// stopped with all its processes when the object goes. One whose test process
// died first is ended by the lab's watcher or sweep (scripts/lab), which know
// it by its configuration in the test's temporary directory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vx::test {

/// A directory of its own under /tmp (vxtest-<pid>-XXXXXX), removed with
/// everything in it; the lab's sweep removes one whose process died first.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    /// Empty when the directory could not be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class SipServer {
public:
    /// Empty when the server can run here, else why not.
    static std::string unavailableReason();
    /// The directory of the server's modules on this machine; empty when none is found.
    static std::string moduleDirectory();

    /// Listens on UDP `address` (IPv4 or IPv6 literal) and `port` in the
    /// namespace `netns`; its configuration and log live in `dir`. With
    /// `replyPadding`, its answers to OPTIONS carry a header of that many
    /// bytes more ("X-Pad: ppp..."), as the answers of a server that lists
    /// much about itself do: large enough, they leave it in fragments.
    SipServer(const std::string& netns, const std::filesystem::path& dir, const std::string& address, uint16_t port,
              std::size_t replyPadding = 0);
    ~SipServer() { stop(); }
    SipServer(const SipServer&) = delete;
    SipServer& operator=(const SipServer&) = delete;

    bool started() const { return pid_ > 0; }
    /// Waits (at most `timeoutMs`) until the port is bound in the namespace.
    bool waitUntilListening(int timeoutMs) const;
    void stop();
    /// Its standard output and error so far; one line "<method> from <From URI> to <To URI>" per request.
    std::string log() const;

private:
    std::string netns_;
    std::filesystem::path dir_;
    uint16_t port_;
    pid_t pid_ = -1;
};

} // namespace vx::test
