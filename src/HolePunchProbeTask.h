#pragma once
// Keeps an agent's server reachable through NATs with the help of the
// rendezvous service: holds the control connection (reconnecting when it
// fails or is lost), tells the service which agents may ask for holes,
// registers UDP server ports with echoes, punches UDP and TCP holes when the
// service asks, and runs NAT checks on request. The task finishes only
// through stop().
//
// Threads: the task's own steps run on its strand. Every handler handed to
// the rendezvous client holds the task weakly, with its engine, and only
// posts onto the strand, so a late answer after the task is gone reaches
// nothing, a reference taken on the client's thread is let go on the
// strand, and none is taken once the engine is gone: the task, and the
// control connection it holds until it ends, are never destroyed on the
// client's thread (prober::postToTaskWeakly, prober::WeakTaskRef), whether
// the engine, the owner or the connection goes first. stateMutex guards
// what callers outside the strand share with it (the control connection, the
// agent sets, and what its helpers mark so); the rendezvous client is called
// with it held and never calls back inside a call.
//
// Its three jobs beside the control connection are helpers of their own that
// the task owns: UDP server ports and echoes (HolePunchUdpServers), hole
// requests (HolePunchHoleRequests) and NAT checks (HolePunchNatChecks). Each
// holds the state of its job and sees the task through a HolePunchTaskView.

#include "HolePunchIdLists.h"
#include "HolePunchPendingReads.h"
#include "HolePunchTaskView.h"
#include "prober/ProbeTask.h"
#include "prober/TaskPeerWarnings.h"
#include "vx/model/natecho/Connector.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vx::ravlet {

class HolePunchUdpServers;
class HolePunchHoleRequests;
class HolePunchNatChecks;

class HolePunchProbeTask : public prober::ProbeTask {
public:
    using PacketPtr = prober::PacketPtr;
    using time_duration = boost::posix_time::time_duration;
    /// true: the port is registered (the service's echo came back).
    using UdpServerRegisteredCallback = boost::function<void(bool)>;
    using NatCheckCallback = boost::function<void(natecho::NatResult)>;
    using NatInformationVector = std::vector<natecho::NatCheckInformation>;

    /// Client ports of one hole request beyond this many are not punched.
    static constexpr std::size_t MAX_HOLE_REQUEST_PORTS = HolePunchTaskView::MAX_HOLE_REQUEST_PORTS;
    /// Replies of the service to echoes and NAT-check datagrams are this long.
    static constexpr std::size_t UDP_REPLY_SIZE = HolePunchTaskView::UDP_REPLY_SIZE;
    /// Warnings a peer can cause at its own rate (refused hole requests, the
    /// connects and sends they lead to) are written at most once per this
    /// interval for each kind, with their count (utils::PeerWarnings).
    static const time_duration PEER_WARNING_INTERVAL;

    HolePunchProbeTask(const log4cxx::LoggerPtr& logger, const std::shared_ptr<natecho::Connector>& connector,
                       bool acceptsClients, int tcpPort, bool connectionFlag);
    /// Closes the control connection; the task cannot be finished from here.
    ~HolePunchProbeTask() override;

    // --- ProbeTask.
    /// connectToNatecho; a task stopped before its start (still queued, so
    /// that stop could not reach the engine) ends here instead.
    void start() override;
    void handlePacketSent(const PacketPtr& packet, time_duration sendTime,
                          const boost::system::error_code& error) override;
    bool handlePacketArrived(const PacketPtr&, const PacketPtr&, const time_duration&) override { return true; }
    void handlePacketExpired(const PacketPtr&, time_duration) override {}
    void handlePacketDuplicated(const PacketPtr&, const time_duration&) override {}
    bool handlePacketCaptured(const PacketPtr&, time_duration) override { return true; }
    void handleSocketRead(const boost::system::error_code& error, std::shared_ptr<asio::SocketBuffer> buffer) override;
    void handleSocketSend(const boost::system::error_code& error, const PacketPtr& packet) override;
    void handleTimeout(int timerId) override;
    std::string getCaptureFilter() override { return ""; }
    std::string getType() const override { return "punch" + std::to_string(tcpPort); }
    /// The engine's end of the task (its stop of every task), on the strand:
    /// stop, and the task's end at once, not in the step stop schedules,
    /// which the engine's end makes come too late.
    void abort(const std::string&) override;

    // --- Control connection.
    void connectToNatecho();
    /// Any thread.
    void setAcceptedAgentIds(const std::set<AgentId>& ids);
    void setConnectionStateCallback(const boost::function<void(bool)>& callback);
    void setConnectionLostCallback(const boost::function<void()>& callback);
    void setHolePunchedSocketCallback(const boost::function<void(std::shared_ptr<asio::ISocket>)>& callback);
    /// Failed connects still allowed; -1: unlimited (the default).
    void setConnectionAttempts(int attempts);
    bool hasConnectionAttemptsLeft() const;
    /// Local port of the control connection; throws std::runtime_error "Not connected to NATECHO".
    int getNatechoSourcePort();
    /// Closes the control connection and finishes the task; no reconnect follows.
    void stop();

    // --- UDP server ports.
    void registerUdpServer(int port) { registerUdpServer(port, UdpServerRegisteredCallback()); }
    /// With a callback the first echoes go through a socket bound to the port
    /// and the callback says whether the service answered within 2 s.
    void registerUdpServer(int port, const UdpServerRegisteredCallback& callback);
    /// Any thread. A registration of the port still pending gets its callback (false).
    void unregisterUdpServer(int port);

    // --- Mappings and NAT checks.
    bool getExternalMapping(const natecho::ExternalMappingHandler& callback);
    bool getExternalMapping(int localPort, const natecho::ExternalMappingHandler& callback);
    bool getExternalMapping(int localPort, natecho::Protocol protocol, const natecho::ExternalMappingHandler& callback);
    /// false (after calling back with NatResult 1) when not connected.
    bool requestNatCheck(natecho::Protocol protocol, const NatCheckCallback& callback);

private:
    /// The task weakly, with its engine, for the rendezvous client's handlers; on the strand.
    prober::WeakTaskRef weakSelf();
    std::shared_ptr<natecho::ControlConnection> control() const;
    /// What the helpers may ask of the task.
    HolePunchTaskView makeView();

    void handleNatechoConnection(std::shared_ptr<void> connection, const boost::system::error_code& error);
    void handleConnectionFailure(const std::string& reason);
    void handleConnectionClose();
    /// The task's way out, on the strand: its end step lets go of the control
    /// connection, tells the peer warnings held back and cancels the timers.
    void finish();
    /// The task's end step: lets go of the control connection, on the strand.
    void releaseControlConnection();
    /// The task's end step: cancels its timers and its helpers', on the strand.
    void endTimers();
    /// No failed connect is allowed any more.
    bool attemptsExhausted() const;
    /// One failed connect used up (unless unlimited).
    void useConnectionAttempt();

    std::shared_ptr<natecho::Connector> connector;
    /// The current control connection; empty while not connected.
    std::shared_ptr<void> controlConnection;
    std::string natechoAddress;
    mutable std::mutex stateMutex;
    int tcpPort;
    int controlSourcePort = 0;
    unsigned connectionGeneration = 0;
    /// Set by the owner from any thread, counted down on the strand.
    std::atomic<int> connectionAttempts{-1};
    /// Set by stop(): the task is on its way out and never reconnects.
    bool stopping = false;
    /// The delay before the next connect after a failed one; on the strand only.
    asio::IDeadlineTimerPtr reconnectTimer_;
    boost::function<void(bool)> connectionStateCallback;
    boost::function<void()> connectionLostCallback;
    boost::optional<std::set<AgentId>> pendingAcceptedAgentIds;
    std::set<AgentId> acceptedAgentIds;
    bool acceptsClients;
    bool connectionFlag;
    /// Warnings a peer can cause, by kind; what is held back is told at the task's end.
    prober::TaskPeerWarnings peerWarnings;
    /// The helpers' socket reads; every completed read of the task goes here.
    HolePunchPendingReads pendingReads;
    std::unique_ptr<HolePunchUdpServers> udpServers;
    std::unique_ptr<HolePunchHoleRequests> holeRequests;
    std::unique_ptr<HolePunchNatChecks> natChecks;
};

} // namespace vx::ravlet
