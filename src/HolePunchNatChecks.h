#pragma once
// NAT checks of the hole-punch task: the rendezvous service names targets
// of its own; the task sends each a datagram with its nonce (UDP, three
// times, answered by an echo of the nonce) or connects to the first and
// writes the nonce (TCP, answered by one byte), then asks the service for
// its verdict. Every check reports exactly once through its callback.
//
// Runs on the task's strand but for request, which any thread may call.

#include "HolePunchTaskView.h"
#include "prober/KeptTimers.h"

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx::ravlet {

class HolePunchNatChecks {
public:
    using PacketPtr = prober::PacketPtr;
    using NatCheckCallback = boost::function<void(natecho::NatResult)>;
    using NatInformationVector = std::vector<natecho::NatCheckInformation>;

    explicit HolePunchNatChecks(HolePunchTaskView view) : view_(std::move(view)) {}
    HolePunchNatChecks(const HolePunchNatChecks&) = delete;
    HolePunchNatChecks& operator=(const HolePunchNatChecks&) = delete;

    /// Any thread. false (after calling back with NatResult 1) when not connected.
    bool request(natecho::Protocol protocol, const NatCheckCallback& callback);
    /// A write of the task's on an ordinary socket completed: a TCP check's nonce, if it is one.
    void handleSocketSend(const boost::system::error_code& error, const PacketPtr& packet);
    /// The task's end, on the strand: cancels the checks' timers.
    void endTimers();

private:
    /// One UDP check, shared by its reads and its time-out.
    struct PendingUdpNatCheckInfo {
        std::map<std::string, uint16_t> pendingNonces;
        int answeredCount = 0;
        int expectedCount = 0;
        std::shared_ptr<net::Connection> connection;
        boost::function<void(bool)> done;
    };
    /// One TCP check, shared by its connect, write, read and time-out.
    struct TcpNatCheckInfo {
        std::shared_ptr<net::Connection> connection;
        /// Its time-out's number in timers_.
        uint64_t timer = 0;
        NatCheckCallback callback;
        std::string checkId;
        /// The check has reported (its callback or its verdict request): nothing more comes of it.
        bool done = false;
    };

    const utils::logger_t& logger() const { return view_.logger(); }
    void handleNatCheckResponse(const NatCheckCallback& callback, natecho::Protocol protocol,
                                const NatInformationVector& targets, const std::string& checkId,
                                const boost::optional<natecho::NatResult>& verdict);
    void sendUdpNatNonces(const NatInformationVector& targets, const boost::function<void(bool)>& done);
    void startUdpNatCheckRead(const std::shared_ptr<PendingUdpNatCheckInfo>& pending);
    void handleUdpNatCheckRead(const std::shared_ptr<PendingUdpNatCheckInfo>& pending,
                               const boost::system::error_code& error, const asio::SocketBuffer* reply);
    void handleUdpNatCheckTimeout(const std::shared_ptr<PendingUdpNatCheckInfo>& pending);
    void handleUdpNatCheckCommunicationFinished(const NatCheckCallback& callback, natecho::Protocol protocol,
                                                const std::string& checkId);
    void startNatCheckConnection(const NatCheckCallback& callback, const std::string& checkId,
                                 const NatInformationVector& targets);
    void handleNatCheckConnect(const std::shared_ptr<TcpNatCheckInfo>& check, const std::string& nonce,
                               const boost::system::error_code& error);
    void handleTcpNatCheckRead(const std::shared_ptr<TcpNatCheckInfo>& check, const boost::system::error_code& error);
    void handleTcpNatCheckTimeout(const std::shared_ptr<TcpNatCheckInfo>& check,
                                  const std::shared_ptr<asio::ISocket>& socket);

    const HolePunchTaskView view_;
    // On the strand only (the checks themselves live in their handlers):
    /// TCP NAT checks waiting for their nonce write, by the packet written.
    std::map<PacketPtr, std::shared_ptr<TcpNatCheckInfo>> pendingNatWrites_;
    /// The checks' time-outs, by a number of their own.
    prober::KeptTimers<uint64_t> timers_;
    uint64_t nextTimer_ = 0;
};

} // namespace vx::ravlet
