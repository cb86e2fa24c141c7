#pragma once
// What connection creation builds a probe connection from.

#include "net/Interface.h"
#include "net/Layer.h"
#include "utils/Ids.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vx {
namespace ravlet {
namespace net {

class RouteFactory;

/// What connection creation builds a connection from.
struct ConnectionParameters {
    /// With an interface name and a route factory, `interface` is that
    /// interface (an alias such as eth0:1 selects eth0); an unknown name
    /// throws RouteException.
    ConnectionParameters(const std::string& destination, uint16_t destinationPort, const std::string& interfaceName,
                         const std::shared_ptr<RouteFactory>& routeFactory);

    void setLayer4Protocol(Layer4Protocol protocol) { layer4 = protocol; }
    /// Stores it; while layer 4 is NONE, derives it (one-way TCP: TCP; RTP
    /// and SIP: UDP) and throws std::runtime_error for any other kind.
    void setLayer5Protocol(Layer5Protocol protocol);
    void setIds(AgentId agent, TaskId task, int roundNumber);
    const Interface& getInterface() const { return interface; }

    /// Target address text (IPv6 may carry "%scope"); empty means unspecified.
    std::string destination;
    std::string sourceAddress;
    uint16_t destinationPort;
    /// 0: any.
    uint16_t sourcePort = 0;
    AgentId agentId = 0;
    TaskId taskId = 0;
    int32_t round = 0;
    Layer4Protocol layer4 = Layer4Protocol::NONE;
    Layer5Protocol layer5 = Layer5Protocol::NONE;
    /// Set on the kernel TCP socket when 1 or more.
    int32_t mss = 0;
    bool resolveSource = true;
    bool bindSource = false;
    /// RTP codec identifier.
    uint8_t codec = 0;
    /// SIP From and To URIs; sipFrom also names the TLS peer.
    std::string sipFrom;
    std::string sipTo;
    /// 1: SIP over TLS.
    int32_t sipTls = 0;
    /// Used when greater than 0.
    int32_t dscp = 0;
    /// Family of the unspecified addresses when there is no destination.
    bool ipv6 = false;
    bool openRawSockets = true;
    bool tls = false;
    bool verifyPeer = true;
    Interface interface;
};

} // namespace net
} // namespace ravlet
} // namespace vx
