#pragma once
// What a ping task's capture lets through, mode by mode. Stateless: the task
// asks it for its filter text whenever the engine sets up a capture.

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
};

} // namespace vx::ravlet
