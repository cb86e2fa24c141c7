#pragma once
// UDP server ports of the hole-punch task: each is registered with the
// rendezvous service by echoes with the service's nonces (repeated every
// 10 s while the control connection lasts), so that the service knows its
// outside mapping. A registration with a callback echoes from a socket bound
// to the port and says whether the service's echo came back within 2 s.
//
// Runs on the task's strand but for register and unregister, which any
// thread may call; the ports are guarded by the task's stateMutex.

#include "HolePunchProbeTask.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vx::ravlet {

class HolePunchUdpServers {
public:
    using UdpServerRegisteredCallback = HolePunchProbeTask::UdpServerRegisteredCallback;
    using PendingRead = HolePunchProbeTask::PendingRead;

    explicit HolePunchUdpServers(HolePunchProbeTask& task) : task_(task) {}
    HolePunchUdpServers(const HolePunchUdpServers&) = delete;
    HolePunchUdpServers& operator=(const HolePunchUdpServers&) = delete;

    /// Any thread.
    void registerServer(int port, const UdpServerRegisteredCallback& callback);
    /// Any thread.
    void unregisterServer(int port);

    // --- For the control connection, with stateMutex held.
    /// Whether the port is registered on the current connection.
    bool isRegistered(int port) const { return servers_.count(port) != 0; }
    /// The ports waiting for a connection; none wait afterwards.
    std::set<int> takePortsToRegister();
    /// The connection is lost: every registered port waits for the next one.
    /// Returns the sockets of the registrations, whose reads are cancelled.
    std::vector<std::shared_ptr<asio::ISocket>> forgetServers();

    /// On the strand, after forgetServers: the registrations still waiting
    /// for their echo on these sockets end (false).
    void endEchoWaits(const std::vector<std::shared_ptr<asio::ISocket>>& sockets);
    /// A read of an echo wait completed.
    void handleEchoRead(const PendingRead& read, const boost::system::error_code& error,
                        const asio::SocketBuffer& reply);

private:
    struct Server {
        std::vector<std::string> nonces;
        std::shared_ptr<net::Connection> connection;
    };

    const utils::logger_t& logger() const { return task_.logger_; }
    asio::Endpoint echoTarget() const;
    void requestNonces(int port, int count, const UdpServerRegisteredCallback& callback);
    void handleNoncesResponse(int port, int count, const UdpServerRegisteredCallback& callback, unsigned generation,
                              int echoPort, std::vector<std::string> nonces, bool ok);
    void sendEchoNonces(int port, int count, const UdpServerRegisteredCallback& callback);
    void handleEchoResponseTimeout(int port, unsigned generation);
    void handleRepeatTimeout(int port, unsigned generation);
    void finishRegistration(int port, const UdpServerRegisteredCallback& callback, bool registered);
    /// The port was unregistered: its registration's echo wait on `socket` ends (false).
    void abandonEchoWait(const std::shared_ptr<asio::ISocket>& socket, int port);

    HolePunchProbeTask& task_;
    /// Registered on the current connection.
    std::map<int, Server> servers_;
    /// To register once connected again.
    std::set<int> toRegister_;
    /// The service's UDP echo port.
    int echoPort_ = 0;
};

} // namespace vx::ravlet
