/*
 * Translates one-way TCP message types between the codes in version 1 headers and the enum the
 * system works with. The two enums share their names but not their numbers, so each direction maps
 * name by name; a plain cast would turn wire code 0, THROUGHPUT, into CLOCK_OFFSET.
 */
#include "net/ConnectionOnewayTcp.h"

#include <log4cxx/logger.h>

namespace vx {
namespace ravlet {
namespace net {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("vx.ravlet.ConnectionOnewayTcp");

} // namespace

ConnectionOnewayTcp::message_type_v2_t convertTypeToV2(uint8_t code) {
    using V2 = ConnectionOnewayTcp::message_type_v2_t;
    switch (code) {
    case 0:
        return V2::THROUGHPUT;
    case 1:
        return V2::CLOCK_OFFSET;
    case 2:
        return V2::CLOCK_OFFSET_REPLY;
    case 3:
        return V2::PING;
    default:
        LOG4CXX_WARN(logger,
                     "Error converting unknown oneway TCP message type " << unsigned(code) << " to its v2 counterpart");
        return V2::PING;
    }
}

ConnectionOnewayTcp::message_type_t convertTypeToV1(ConnectionOnewayTcp::message_type_v2_t type) {
    using V1 = ConnectionOnewayTcp::message_type_t;
    using V2 = ConnectionOnewayTcp::message_type_v2_t;
    switch (type) {
    case V2::CLOCK_OFFSET:
        return V1::CLOCK_OFFSET;
    case V2::CLOCK_OFFSET_REPLY:
        return V1::CLOCK_OFFSET_REPLY;
    case V2::PING:
        return V1::PING;
    case V2::THROUGHPUT:
        return V1::THROUGHPUT;
    }
    // Reached only by a value outside the four enumerators, since each case returns. Without a
    // default label the compiler can warn when a new enumerator has no case here.
    LOG4CXX_WARN(logger,
                 "Error converting unknown oneway TCP message type " << unsigned(type) << " to its v1 counterpart");
    return V1::PING;
}

} // namespace net
} // namespace ravlet
} // namespace vx
