#pragma once
// Layer-5 generator of one-way TCP connections: the message type and count
// that the packet builder writes into the one-way header of each probe.

#include "net/Layer.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <memory>

namespace vx {
namespace ravlet {
namespace net {

class ConnectionOnewayTcp : public Layer5 {
public:
    /// Message types as the system works with them (version 2 codes).
    enum class message_type_v2_t : uint8_t { CLOCK_OFFSET = 0, CLOCK_OFFSET_REPLY = 1, PING = 2, THROUGHPUT = 3 };
    /// The same types as version 1 headers code them on the wire.
    enum class message_type_t : uint8_t { THROUGHPUT = 0, CLOCK_OFFSET = 1, CLOCK_OFFSET_REPLY = 2, PING = 3 };

    ConnectionOnewayTcp() = default;
    ~ConnectionOnewayTcp() override = default;

    /// Clock offset towards the peer; not-a-date-time until the connection task measured it.
    boost::posix_time::time_duration clockOffset_{boost::posix_time::not_a_date_time};
    /// Type of the next probe.
    message_type_v2_t messageType_ = message_type_v2_t::CLOCK_OFFSET;
    /// Count written into CLOCK_OFFSET and PING probes.
    uint8_t sequence_ = 0;
};

using ConnectionOnewayTcpPtr = std::shared_ptr<ConnectionOnewayTcp>;

/// Version 1 wire code to the working type; an unknown code logs a warning and gives PING.
ConnectionOnewayTcp::message_type_v2_t convertTypeToV2(uint8_t code);
/// Working type to its version 1 wire code; an unknown value logs a warning and gives PING.
ConnectionOnewayTcp::message_type_t convertTypeToV1(ConnectionOnewayTcp::message_type_v2_t type);

} // namespace net
} // namespace ravlet
} // namespace vx
