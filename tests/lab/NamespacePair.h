#pragma once
// The two-host lab of the SIP tests: a client and a server namespace joined
// by one veth pair, 198.18.0.1 and 198.18.0.2 (/24). Names carry the process
// id, vxsipc<pid>x<n> and vxsips<pid>x<n>: the lab's watcher and sweep
// (scripts/lab) take a pair whose process is gone, as they take a lab.

#include <string>

namespace vx {
namespace lab {

class NamespacePair {
public:
    static constexpr const char* CLIENT_ADDRESS = "198.18.0.1";
    static constexpr const char* SERVER_ADDRESS = "198.18.0.2";

    /// Builds the pair; error() says why when it could not. The first pair of
    /// a process sweeps first and starts the watcher.
    NamespacePair();
    /// Removes both namespaces, whatever the test did.
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    const std::string& error() const { return error_; }
    /// Whether both ends of the veth pair run: packets sent before are dropped.
    bool linksRun() const { return linksRun_; }
    const std::string& client() const { return client_; }
    const std::string& server() const { return server_; }

    /// A UDP socket that lives in the client namespace: made on a thread that
    /// entered it, usable from any thread afterwards; -1 when it could not.
    int clientUdpSocket() const;

private:
    std::string client_;
    std::string server_;
    std::string error_;
    bool linksRun_ = false;
};

} // namespace lab
} // namespace vx
