#pragma once
// What a ping task's capture lets through, mode by mode, and how a captured
// reply is read for matching. Stateless: the task asks it for its filter
// text whenever the engine sets up a capture, and hands it every capture.

#include "net/packet/Packet.h"
#include "prober/ProbeTask.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class PingCaptureFilter {
public:
    /// The filter text of a ping over `connection` in `mode`; RTP and SIP
    /// take the datagrams to `udpPorts` (the connection's source port when
    /// empty). Empty for RTP and SIP without a UDP header. Throws
    /// std::runtime_error "unsupported <mode> mode" for any other mode.
    static std::string text(const net::Connection& connection, prober::ProbeMode mode,
                            const std::vector<uint16_t>& udpPorts);

    /// The reply as the matching reads it: a first fragment of an IPv6
    /// datagram with its UDP header decoded, and a SIP answer cut by
    /// fragmentation reduced to the header lines that came whole, so that it
    /// parses. Anything else as captured.
    static net::PacketPtr replyForMatching(const net::PacketPtr& received, prober::ProbeMode mode);
};

} // namespace vx::ravlet
