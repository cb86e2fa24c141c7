#pragma once
// The hop-by-hop path-trace task. Its capture filter and its reply test also
// serve the path-MTU task: both send probes on one connection and accept the
// destination's direct answers and the ICMP errors, from any hop, that quote
// a probe.

#include "net/packet/Packet.h"

#include <string>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class PathTraceProbeTask {
public:
    using PacketPtr = net::PacketPtr;

    /// The capture filter of a path task on this connection: the destination's
    /// replies to the connection's port (or its ICMP for an ICMP connection)
    /// and the ICMP errors that quote a probe of the connection. Throws
    /// std::runtime_error "unsupported connection type: ..." for a layer 4
    /// other than TCP, UDP or ICMP.
    static std::string buildCaptureFilter(const net::Connection& connection);

    /// Whether `received` answers the probe `sent` of this connection;
    /// `fromDestination` tells whether it came from the connection's
    /// destination (false when it has no IP layer). Never throws for
    /// malformed replies. A TCP acknowledgement of the probe makes the
    /// connection acknowledge the reply (Connection::acknowledge).
    static bool isResponse(net::Connection& connection, const PacketPtr& sent, const PacketPtr& received,
                           bool& fromDestination);
};

} // namespace vx::ravlet
