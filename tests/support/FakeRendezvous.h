#pragma once
// A stand-in for the rendezvous service's client: a connector and the control
// connections it opens. Every call is recorded; every handler is kept and
// runs only when the test answers (never inside the call that handed it
// over, as the real client promises).
//
//   auto connector = std::make_shared<FakeConnector>();
//   ... the task calls connect ...
//   auto control = connector->acceptConnect();     // handler gets a connection
//   control->answerNonces(7000, {"a", "b"});       // oldest nonce request
//   control->requestHole(request, "r1");            // the service asks for a hole
//   control->loseConnection();                      // the close handler runs
//
// Answers run the handler on the test's thread; with the fake engine a
// strand-wrapped handler then only posts, so follow with runReady().
//
// For lab tests a control connection can run over a real TCP connection to
// a listener of the service (tests/support/RendezvousService): its endpoints
// are then the socket's, and a thread of its own watches the socket. When
// the connection ends, from either side (the service drops it, or the task's
// own close shuts it), that thread runs the close handler once, as the real
// client reports a lost connection:
//
//   auto control = connector->acceptRealConnect(dialTcp(service.controlEndpoint()));
//   service.dropControlConnections();             // the close handler runs

#include "vx/model/natecho/Connector.h"

#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {

class FakeControlConnection : public vx::natecho::ControlConnection {
public:
    using tcp = boost::asio::ip::tcp;

    FakeControlConnection(tcp::endpoint local, tcp::endpoint remote) : local_(local), remote_(remote) {}
    /// Over a connected TCP socket, which it takes over; throws std::system_error.
    explicit FakeControlConnection(int connectedFd);
    ~FakeControlConnection() override;
    FakeControlConnection(const FakeControlConnection&) = delete;
    FakeControlConnection& operator=(const FakeControlConnection&) = delete;

    // --- Recorded calls, in order: "close", "setAcceptedClients", "requestNatCheck",
    // "requestNatCheckResult", "notifyHoleRequestAccepted", "notifyHoleDatagramSent",
    // "requestNonces", "setHoleRequestHandler", "setCloseHandler", "setConnectionFlag",
    // "getExternalMapping".
    std::vector<std::string> calls() const;
    int count(const std::string& name) const;
    /// Lists given to setAcceptedClients, in order.
    std::vector<std::vector<vx::natecho::AgentId>> acceptedClients() const;
    /// Request identifiers of the two notices, in order.
    std::vector<std::string> holeRequestsAccepted() const;
    std::vector<std::string> holeDatagramsSent() const;
    /// Ports of the nonce requests, in order.
    std::vector<int> nonceRequests() const;
    /// Protocol and check identifier of each verdict request.
    std::vector<std::pair<vx::natecho::Protocol, std::string>> verdictRequests() const;
    bool closed() const;
    /// A real connection ended (either side), and its close handler has run.
    bool lost() const;
    /// The thread that watches a real connection and reports its end; no thread's id for another.
    std::thread::id watcherThread() const { return watcher_.get_id(); }
    bool connectionFlag() const;
    /// What getRemoteEndpoint does: throw boost::system::system_error (as a closed socket would).
    void failRemoteEndpoint() { remoteFails_ = true; }

    // --- Answers; each runs the oldest pending handler of its kind and returns false when there is none.
    bool answerNonces(int echoPort, std::vector<std::string> nonces, bool ok = true);
    bool answerNatCheck(std::vector<vx::natecho::NatCheckInformation> targets, std::string checkId,
                        boost::optional<vx::natecho::NatResult> verdict = boost::none);
    bool answerNatCheckResult(vx::natecho::NatResult result);
    std::size_t pendingNonceRequests() const;
    std::size_t pendingNatChecks() const;
    std::size_t pendingVerdicts() const;
    /// The service asks for a hole through the installed handler; false without one.
    bool requestHole(const vx::natecho::HoleRequestInformation& request, const std::string& requestId);
    /// The service side drops the connection: the close handler runs; false without one.
    bool loseConnection();

    // --- ControlConnection.
    void close() override;
    tcp::endpoint getLocalEndpoint() override { return local_; }
    tcp::endpoint getRemoteEndpoint() override;
    void getExternalMapping(const vx::natecho::ExternalMappingHandler& handler) override;
    void getExternalMapping(int localPort, const vx::natecho::ExternalMappingHandler& handler) override;
    void getExternalMapping(int localPort, vx::natecho::Protocol protocol,
                            const vx::natecho::ExternalMappingHandler& handler) override;
    void setAcceptedClients(int tcpPort, const std::vector<vx::natecho::AgentId>& agentIds) override;
    void requestNatCheck(vx::natecho::Protocol protocol, const vx::natecho::NatCheckResponseHandler& handler) override;
    void requestNatCheckResult(vx::natecho::Protocol protocol, const std::string& checkId,
                               const vx::natecho::NatCheckResultHandler& handler) override;
    void notifyHoleRequestAccepted(const std::string& requestId) override;
    void notifyHoleDatagramSent(const std::string& requestId) override;
    void requestNonces(int udpPort, const vx::natecho::NoncesHandler& handler) override;
    void setHoleRequestHandler(const vx::natecho::HoleRequestHandler& handler) override;
    void setCloseHandler(const vx::natecho::CloseHandler& handler) override;
    void setConnectionFlag(bool flag) override;

private:
    void record(const std::string& name);
    /// The real connection's watcher: waits for its end, then reports it.
    void watch();

    // The task calls in with its own lock held and answers run on the test's
    // thread: take the lock only around the tables, never around a handler.
    mutable std::mutex mutex_;
    tcp::endpoint local_;
    tcp::endpoint remote_;
    bool remoteFails_ = false;
    bool closed_ = false;
    bool flag_ = false;
    std::vector<std::string> calls_;
    std::vector<std::vector<vx::natecho::AgentId>> accepted_;
    std::vector<std::string> holeAccepted_;
    std::vector<std::string> holeSent_;
    std::vector<int> nonceRequests_;
    std::vector<std::pair<vx::natecho::Protocol, std::string>> verdictRequests_;
    std::deque<vx::natecho::NoncesHandler> nonceHandlers_;
    std::deque<vx::natecho::NatCheckResponseHandler> natCheckHandlers_;
    std::deque<vx::natecho::NatCheckResultHandler> verdictHandlers_;
    vx::natecho::HoleRequestHandler holeRequestHandler_;
    vx::natecho::CloseHandler closeHandler_;

    // The real connection, when there is one.
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool stopping_ = false;
    bool lost_ = false;
    std::condition_variable handlerSet_;
    std::thread watcher_;
};

class FakeConnector : public vx::natecho::Connector {
public:
    /// One connect call: the server form carries the port and the agents.
    struct ConnectCall {
        bool serverForm = false;
        int tcpPort = 0;
        std::vector<vx::natecho::AgentId> agentIds;
    };

    explicit FakeConnector(vx::natecho::AgentId agentId = 42) : agentId_(agentId) {}

    std::vector<ConnectCall> connectCalls() const;
    std::size_t pendingConnects() const;

    /// Completes the oldest pending connect with a new control connection
    /// (local and remote endpoints as given); empty when none is pending.
    std::shared_ptr<FakeControlConnection>
    acceptConnect(const boost::asio::ip::tcp::endpoint& local = {boost::asio::ip::make_address("198.18.0.1"), 40000},
                  const boost::asio::ip::tcp::endpoint& remote = {boost::asio::ip::make_address("198.18.1.1"), 7777});
    /// Completes the oldest pending connect with a control connection over
    /// this connected TCP socket (taken over; closed when no connect is
    /// pending, which gives an empty pointer).
    std::shared_ptr<FakeControlConnection> acceptRealConnect(int connectedFd);
    /// Completes the oldest pending connect with an error; false when none is pending.
    bool failConnect(const boost::system::error_code& error = boost::asio::error::connection_refused);

    void connect(int tcpPort, const std::vector<vx::natecho::AgentId>& acceptedAgentIds,
                 const vx::natecho::ConnectionHandler& handler) override;
    void connect(const vx::natecho::ConnectionHandler& handler) override;
    vx::natecho::AgentId getAgentId() override { return agentId_; }

private:
    vx::natecho::ConnectionHandler takeOldest();

    mutable std::mutex mutex_;
    vx::natecho::AgentId agentId_;
    std::vector<ConnectCall> calls_;
    std::deque<vx::natecho::ConnectionHandler> pending_;
};

} // namespace vx::test
