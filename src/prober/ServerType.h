#pragma once
// Kinds of server-side measurement, as a host program registers them with
// the engine and as server tasks and their results carry them.

#include <cstdint>

namespace vx::ravlet {

/// Used as a bit mask: a client registered for a type may send what that
/// type allows.
enum ServerType : int32_t {
    ONEWAY_PING = 8,        ///< one-way pings and clock-offset requests
    ONEWAY_THROUGHPUT = 16, ///< one-way TCP throughput streams
    ANY_SERVER_TYPE = 255,  ///< every bit; only the catch-all client has it
};

} // namespace vx::ravlet
