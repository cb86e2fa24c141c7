#pragma once
// What the path tasks (path trace and path MTU) capture and which captured
// packet answers a probe: both send probes on one connection and accept the
// destination's direct answers and the ICMP errors, from any hop, that quote
// a probe. Stateless, except that a TCP acknowledgement of a probe makes the
// connection acknowledge the reply in turn.

#include "net/packet/Packet.h"

#include <string>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class PathReplyRules {
public:
    /// The capture filter of a path task on this connection: the destination's
    /// replies to the connection's port (or its ICMP for an ICMP connection),
    /// their first fragments, and the ICMP errors that quote a probe of the
    /// connection. Throws
    /// std::runtime_error "unsupported connection type: ..." for a layer 4
    /// other than TCP, UDP or ICMP.
    static std::string buildCaptureFilter(const net::Connection& connection);

    /// Whether `received` answers the probe `sent` of this connection;
    /// `fromDestination` tells whether it came from the connection's
    /// destination (false when it has no IP layer). The first fragment of an
    /// answer that came in pieces is the answer (net/FragmentedReply.h).
    /// Never throws for malformed replies. A TCP acknowledgement of the probe
    /// makes the connection acknowledge the reply (Connection::acknowledge).
    static bool isResponse(net::Connection& connection, const net::PacketPtr& sent, const net::PacketPtr& received,
                           bool& fromDestination);

    /// Bytes of the first raw layer behind `layer`: the layer-5 bytes or the
    /// payload of a probe, the quote of an ICMP error; null when there are none.
    static const net::packet::RawLayer* firstRawLayerAfter(const net::packet::Packet& packet,
                                                           const net::packet::Layer* layer);
};

} // namespace vx::ravlet
