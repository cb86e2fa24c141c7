#pragma once
// UDP server ports of the hole-punch task: each is registered with the
// rendezvous service by echoes with the service's nonces (repeated every
// 10 s while the control connection lasts), so that the service knows its
// outside mapping. A registration with a callback echoes from a socket bound
// to the port and says whether the service's echo came back within 2 s.
//
// Runs on the task's strand but for register and unregister, which any
// thread may call.

#include "HolePunchTaskView.h"
#include "prober/KeptTimers.h"

#include <boost/function.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vx::ravlet {

class HolePunchUdpServers {
public:
    /// true: the port is registered (the service's echo came back).
    using UdpServerRegisteredCallback = boost::function<void(bool)>;

    /// `tcpPort`: the server's TCP port, which the echoes carry.
    HolePunchUdpServers(HolePunchTaskView view, int tcpPort) : view_(std::move(view)), tcpPort_(tcpPort) {}
    HolePunchUdpServers(const HolePunchUdpServers&) = delete;
    HolePunchUdpServers& operator=(const HolePunchUdpServers&) = delete;

    /// Any thread.
    void registerServer(int port, const UdpServerRegisteredCallback& callback);
    /// Any thread.
    void unregisterServer(int port);

    // --- For the control connection, with the state mutex held.
    /// Whether the port is registered on the current connection.
    bool isRegistered(int port) const { return servers_.count(port) != 0; }
    /// The ports waiting for a connection; none wait afterwards.
    std::set<int> takePortsToRegister();
    /// The connection is lost: every registered port waits for the next one.
    /// Returns the sockets of the registrations, whose reads are cancelled.
    std::vector<std::shared_ptr<asio::ISocket>> forgetServers();

    /// On the strand, after forgetServers: the registrations still waiting
    /// for their echo on these sockets end (false), and the timers of the
    /// lost connection's ports are cancelled.
    void endEchoWaits(const std::vector<std::shared_ptr<asio::ISocket>>& sockets);
    /// The task's end, on the strand: cancels every port's timers.
    void endTimers();

private:
    struct Server {
        std::vector<std::string> nonces;
        std::shared_ptr<net::Connection> connection;
    };

    const utils::logger_t& logger() const { return view_.logger(); }
    asio::Endpoint echoTarget() const;
    void requestNonces(int port, int count, const UdpServerRegisteredCallback& callback);
    void handleNoncesResponse(int port, int count, const UdpServerRegisteredCallback& callback, unsigned generation,
                              int echoPort, std::vector<std::string> nonces, bool ok);
    void sendEchoNonces(int port, int count, const UdpServerRegisteredCallback& callback);
    /// The registration's echo wait: the next datagram on its socket.
    void startEchoRead(const std::shared_ptr<asio::ISocket>& socket, int port,
                       const UdpServerRegisteredCallback& callback);
    void handleEchoRead(int port, const UdpServerRegisteredCallback& callback, const boost::system::error_code& error,
                        const asio::SocketBuffer* reply);
    void handleEchoResponseTimeout(int port, unsigned generation);
    void handleRepeatTimeout(int port, unsigned generation);
    void finishRegistration(int port, const UdpServerRegisteredCallback& callback, bool registered);

    const HolePunchTaskView view_;
    const int tcpPort_;
    // Guarded by the task's state mutex (view_.lockState()): the registering
    // and unregistering callers share them with the strand.
    /// Registered on the current connection.
    std::map<int, Server> servers_;
    /// To register once connected again.
    std::set<int> toRegister_;
    /// The service's UDP echo port.
    int echoPort_ = 0;
    // On the strand only: each port's wait for its echo and the repeat of
    // its echoes; a port's next one replaces its last.
    prober::KeptTimers<int> echoWaits_;
    prober::KeptTimers<int> repeats_;
};

} // namespace vx::ravlet
