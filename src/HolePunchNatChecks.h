#pragma once
// NAT checks of the hole-punch task: the rendezvous service names targets
// of its own; the task sends each a datagram with its nonce (UDP, three
// times, answered by an echo of the nonce) or connects to the first and
// writes the nonce (TCP, answered by one byte), then asks the service for
// its verdict. Every check reports exactly once through its callback.
//
// Runs on the task's strand but for request, which any thread may call.

#include "HolePunchProbeTask.h"

#include <map>
#include <memory>
#include <string>

namespace vx::ravlet {

class HolePunchNatChecks {
public:
    using PacketPtr = prober::PacketPtr;
    using NatCheckCallback = HolePunchProbeTask::NatCheckCallback;
    using NatInformationVector = HolePunchProbeTask::NatInformationVector;
    using PendingRead = HolePunchProbeTask::PendingRead;
    using PendingUdpNatCheckInfo = HolePunchProbeTask::PendingUdpNatCheckInfo;
    using TcpNatCheckInfo = HolePunchProbeTask::TcpNatCheckInfo;

    explicit HolePunchNatChecks(HolePunchProbeTask& task) : task_(task) {}
    HolePunchNatChecks(const HolePunchNatChecks&) = delete;
    HolePunchNatChecks& operator=(const HolePunchNatChecks&) = delete;

    /// Any thread. false (after calling back with NatResult 1) when not connected.
    bool request(natecho::Protocol protocol, const NatCheckCallback& callback);
    /// A read of a UDP check's socket completed.
    void handleUdpNatCheckRead(const std::shared_ptr<PendingUdpNatCheckInfo>& pending,
                               const boost::system::error_code& error, const asio::SocketBuffer& reply);
    /// The read of a TCP check's answer completed.
    void handleTcpNatCheckRead(const std::shared_ptr<TcpNatCheckInfo>& check, const boost::system::error_code& error);
    /// A write of the task's on an ordinary socket completed: a TCP check's nonce, if it is one.
    void handleSocketSend(const boost::system::error_code& error, const PacketPtr& packet);

private:
    const utils::logger_t& logger() const { return task_.logger_; }
    void handleNatCheckResponse(const NatCheckCallback& callback, natecho::Protocol protocol,
                                const NatInformationVector& targets, const std::string& checkId,
                                const boost::optional<natecho::NatResult>& verdict);
    void sendUdpNatNonces(const NatInformationVector& targets, const boost::function<void(bool)>& done);
    void handleUdpNatCheckTimeout(const std::shared_ptr<PendingUdpNatCheckInfo>& pending);
    void handleUdpNatCheckCommunicationFinished(const NatCheckCallback& callback, natecho::Protocol protocol,
                                                const std::string& checkId);
    void startNatCheckConnection(const NatCheckCallback& callback, const std::string& checkId,
                                 const NatInformationVector& targets);
    void handleNatCheckConnect(const std::shared_ptr<TcpNatCheckInfo>& check, const std::string& nonce,
                               const boost::system::error_code& error);
    void handleTcpNatCheckTimeout(const std::shared_ptr<TcpNatCheckInfo>& check,
                                  const std::shared_ptr<asio::ISocket>& socket);

    HolePunchProbeTask& task_;
    /// TCP NAT checks waiting for their nonce write, by the packet written.
    std::map<PacketPtr, std::shared_ptr<TcpNatCheckInfo>> pendingNatWrites_;
};

} // namespace vx::ravlet
