#pragma once

// Client side of the rendezvous and echo service. A host program supplies the
// connector; this library only carries it, calls it and forwards the records
// below. Nothing here implements it.
//
// Rules every implementation keeps, since the hole-punch task calls most of
// these operations with its state lock held:
//   - a handler is never run inside the call that hands it over; it runs
//     later, from any thread (the caller wraps it in its strand first);
//   - each connect handler runs exactly once per connect call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

namespace vx::natecho {

/// An agent's identifier; the same value as vx::ravlet::AgentId.
using AgentId = std::int64_t;

enum Protocol : int {
    TCP = 0,
    UDP = 1,
};

// The service's verdict on this agent's NAT. Values other than the ones named
// here come from the service and are passed on unchanged.
enum NatResult : int {
    NAT_UNKNOWN = 0,
    NAT_CHECK_FAILED = 1, // the query expired or our side of the check failed
};

// A peer asks for a hole: punch from localPort towards host:clientPorts.
struct HoleRequestInformation {
    std::string host;
    std::vector<uint16_t> clientPorts;
    int localPort = 0;
    Protocol protocol = TCP;
    boost::posix_time::time_duration waitTime;
};

// One target of a NAT check: send the nonce to this service port.
struct NatCheckInformation {
    std::string nonce;
    uint16_t port = 0;
};

/// Outcome of a connect: on success (a zero code) the pointer holds the
/// ControlConnection; otherwise it is to be ignored.
using ConnectionHandler = boost::function<void(std::shared_ptr<void> connection, const boost::system::error_code&)>;
/// The service's address and port for a local endpoint of ours; ok false when it could not tell.
using ExternalMappingHandler = boost::function<void(std::string address, int port, bool ok)>;
/// Answer to a NAT check request: a verdict is final; without verdict and
/// targets the query expired; otherwise the targets are to be sent their nonces.
using NatCheckResponseHandler = boost::function<void(std::vector<NatCheckInformation> targets, std::string checkId,
                                                     const boost::optional<NatResult>& verdict)>;
/// The verdict after our side of a NAT check.
using NatCheckResultHandler = boost::function<void(NatResult)>;
/// Nonces for UDP echoes from one registered port, and the service's echo port.
using NoncesHandler = boost::function<void(int echoPort, std::vector<std::string> nonces, bool ok)>;
/// A peer's hole request and its identifier.
using HoleRequestHandler = boost::function<void(const HoleRequestInformation&, std::string requestId)>;
/// The control connection was lost.
using CloseHandler = boost::function<void()>;

/// The open connection to the service.
class ControlConnection {
public:
    virtual ~ControlConnection() = default;

    virtual void close() = 0;

    virtual boost::asio::ip::tcp::endpoint getLocalEndpoint() = 0;
    virtual boost::asio::ip::tcp::endpoint getRemoteEndpoint() = 0;

    /// Where the service sees this connection.
    virtual void getExternalMapping(const ExternalMappingHandler& handler) = 0;
    /// Where the service sees datagrams from a local UDP port.
    virtual void getExternalMapping(int localPort, const ExternalMappingHandler& handler) = 0;
    /// Where the service sees traffic from a local port of the given protocol.
    virtual void getExternalMapping(int localPort, Protocol protocol, const ExternalMappingHandler& handler) = 0;

    /// The agents that may ask for holes towards the server on tcpPort.
    virtual void setAcceptedClients(int tcpPort, const std::vector<AgentId>& agentIds) = 0;

    virtual void requestNatCheck(Protocol protocol, const NatCheckResponseHandler& handler) = 0;
    virtual void requestNatCheckResult(Protocol protocol, const std::string& checkId,
                                       const NatCheckResultHandler& handler) = 0;

    virtual void notifyHoleRequestAccepted(const std::string& requestId) = 0;
    virtual void notifyHoleDatagramSent(const std::string& requestId) = 0;

    virtual void requestNonces(int udpPort, const NoncesHandler& handler) = 0;

    virtual void setHoleRequestHandler(const HoleRequestHandler& handler) = 0;
    virtual void setCloseHandler(const CloseHandler& handler) = 0;
    virtual void setConnectionFlag(bool flag) = 0;
};

using ControlConnectionPtr = std::shared_ptr<ControlConnection>;

// The rendezvous-service client a host program hands to the server tasks.
class Connector {
public:
    virtual ~Connector() = default;

    /// Opens a control connection as the server on tcpPort that the given agents may reach.
    virtual void connect(int tcpPort, const std::vector<AgentId>& acceptedAgentIds,
                         const ConnectionHandler& handler) = 0;
    /// Opens a control connection that serves no clients.
    virtual void connect(const ConnectionHandler& handler) = 0;

    /// This agent's identifier.
    virtual AgentId getAgentId() = 0;
};

using ConnectorPtr = std::shared_ptr<Connector>;

} // namespace vx::natecho
