#pragma once
// A name server that never answers, for the programs a test starts in a lab
// host: a UDP socket on the host's loopback address, port 53, that takes the
// queries and says nothing, and the host's own resolver configuration that
// names it (`ip netns exec` puts /etc/netns/<namespace>/resolv.conf in place
// of /etc/resolv.conf for the programs it starts). Both go with the object.
//
// Made in the host (Lab::runIn), so that its socket is the host's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

namespace vx::test {

class SilentNameServer {
public:
    /// `netns` names the host's namespace; throws std::system_error.
    explicit SilentNameServer(const std::string& netns)
        : directory_("/etc/netns/" + netns), file_(directory_ + "/resolv.conf") {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (socket_ < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            close(socket_);
            throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:53");
        }
        mkdir("/etc/netns", 0755);
        if (mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
            const int error = errno;
            close(socket_);
            throw std::system_error(error, std::generic_category(), "mkdir " + directory_);
        }
        std::ofstream(file_) << "nameserver 127.0.0.1\n";
    }
    ~SilentNameServer() {
        std::remove(file_.c_str());
        rmdir(directory_.c_str());
        close(socket_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    /// The queries that came so far.
    std::size_t queries() {
        char query[512];
        while (recv(socket_, query, sizeof query, MSG_DONTWAIT) >= 0) {
            ++queries_;
        }
        return queries_;
    }

private:
    std::string directory_;
    std::string file_;
    int socket_ = -1;
    std::size_t queries_ = 0;
};

} // namespace vx::test
