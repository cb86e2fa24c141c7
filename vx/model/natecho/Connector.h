#pragma once

// Client side of the rendezvous and echo service. A host program supplies the
// connector; this library only carries it and forwards the records below.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vx::natecho {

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

// The rendezvous-service client a host program hands to the server tasks.
class Connector {
public:
    virtual ~Connector() = default;
};

using ConnectorPtr = std::shared_ptr<Connector>;

} // namespace vx::natecho
