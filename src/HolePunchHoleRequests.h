#pragma once
// Hole requests of the hole-punch task: the rendezvous service asks for a
// hole towards a client. A UDP hole is a datagram from a registered server
// port to the client's port, sent on a schedule and reported to the service;
// a TCP hole is a connect from the control connection's port to each client
// port, repeated until it succeeds, whose socket goes to the task's owner.
//
// Runs on the task's strand but for setHolePunchedSocketCallback, which any
// thread may call; a request comes from outside and is checked before
// anything is sent.

#include "HolePunchTaskView.h"
#include "prober/KeptTimers.h"

#include <boost/asio/ip/address.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx::ravlet {

class HolePunchHoleRequests {
public:
    using PacketPtr = prober::PacketPtr;
    using time_duration = boost::posix_time::time_duration;

    using HolePunchedSocketCallback = boost::function<void(std::shared_ptr<asio::ISocket>)>;

    /// `tcpPort` 0: TCP hole requests are refused.
    HolePunchHoleRequests(HolePunchTaskView view, int tcpPort)
        : view_(std::move(view)), tcpHolePunching_(tcpPort != 0) {}
    HolePunchHoleRequests(const HolePunchHoleRequests&) = delete;
    HolePunchHoleRequests& operator=(const HolePunchHoleRequests&) = delete;

    /// Any thread: who takes the socket of each successful TCP hole punch.
    void setHolePunchedSocketCallback(const HolePunchedSocketCallback& callback);

    void handleHoleRequest(const natecho::HoleRequestInformation& request, std::string requestId);
    /// A send of the task's: the first send of a hole datagram is reported to the service.
    void handlePacketSent(const PacketPtr& packet, const boost::system::error_code& error);
    /// A task timer: the time-out of a pending TCP hole-punch connection.
    void handleTimeout(int timerId);
    /// The control connection is lost: sends still to come are not reported.
    void forgetDatagrams() { pendingHoleDatagrams_.clear(); }
    /// The task's end: cancels every timer of the requests (a request's
    /// wait, a connect's time-out and retry).
    void endTimers();

private:
    struct PendingConnection {
        std::shared_ptr<asio::ISocket> socket;
        asio::Endpoint endpoint;
    };

    const utils::logger_t& logger() const { return view_.logger(); }
    /// A warning of the kind `counted` that the request of `host` caused:
    /// bounded in all. `text` names no host, or names `host` where
    /// `unnamed`, the same without the name, does not.
    void warn(const char* counted, const std::string& text, const std::string& host,
              const std::string& unnamed = std::string()) const;
    void handleUdpHoleRequest(const boost::asio::ip::address& host, int clientPort, int localPort,
                              std::string requestId);
    void handleTcpHoleRequest(const std::string& host, const std::vector<uint16_t>& ports, time_duration delay,
                              std::string requestId);
    void startTcpConnections(const std::string& host, const std::vector<uint16_t>& ports);
    void startTcpHolePunchConnection(const asio::Endpoint& target, int attempt,
                                     const boost::optional<int>& connectionId);
    void handleHolePunchConnect(const std::shared_ptr<net::Connection>& connection, int connectionId, int attempt,
                                const boost::system::error_code& error);
    void handleConnectionTimeout(const PendingConnection& pending);

    const HolePunchTaskView view_;
    /// TCP hole requests are served.
    const bool tcpHolePunching_;
    // On the strand only:
    int nextConnectionId_ = 0;
    /// UDP hole datagrams whose first send is still to be reported: the request and whether it was accepted.
    std::map<PacketPtr, std::pair<std::string, bool>> pendingHoleDatagrams_;
    /// TCP hole-punch connections under their time-out, by timer number.
    std::map<int, PendingConnection> pendingConnections_;
    /// Their time-outs, by the same number.
    prober::KeptTimers<int> connectTimeouts_;
    /// The requests' waits and the connects' retries, by a number of their own.
    prober::KeptTimers<uint64_t> steps_;
    uint64_t nextStep_ = 0;
    /// Guarded by the task's state mutex (view_.lockState()): the owner sets it from any thread.
    HolePunchedSocketCallback holePunchedSocketCallback_;
};

} // namespace vx::ravlet
