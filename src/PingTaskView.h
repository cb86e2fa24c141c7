#pragma once
// What the ping task's helpers (its probes' source ports and its replies) may
// ask of their task, by name. The task fills it in; each helper holds the
// state of its own job and sees nothing else of the task.
//
// The task owns its helpers and their views, so these operations are called
// only while the task exists, and only on its strand: the ping task takes no
// locks. Neither helper hands the engine a handler of its own.

#include "PingResults.h"
#include "prober/ProbeTask.h"
#include "utils/Logging.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <cstdint>
#include <string>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

struct PingTaskView {
    using time_duration = boost::posix_time::time_duration;

    /// The task's logger and log prefix.
    boost::function<const utils::logger_t&()> logger;
    /// The task's probe connection.
    boost::function<net::Connection&()> connection;
    /// The active mode; the SYN fallback changes it.
    boost::function<prober::ProbeMode()> mode;
    /// The task's current result; the SYN fallback and some endings replace it.
    boost::function<PingResults&()> results;
    /// The task has been running at least this long.
    boost::function<bool(const time_duration&)> hasElapsed;
    /// The text goes to the engine's sanity log, while the engine is there.
    boost::function<void(const std::string&)> logSanityCheck;
    /// The connection gets a fresh kernel socket on a port the kernel picks;
    /// throws what the engine throws (prober::EngineGone once it is gone).
    boost::function<void()> reopenSocket;
    /// A probe left, or will leave, from the source port.
    boost::function<bool(uint16_t port)> isSourcePortUsed;
    /// SACK mode: the peer reset the connection. The task ends, or falls
    /// back to SYN probes, through its own steps.
    boost::function<void()> sackConnectionReset;
};

} // namespace vx::ravlet
