/*
 * Answers every server-task operation by throwing, whatever the arguments, so a caller gets an
 * exception and never an empty result.
 */
#include "prober/UnbuiltServices.h"

#include <stdexcept>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

void UnbuiltServices::unavailable(const char* operation) {
    // For example, addServerProbeTask yields "ProbeTaskExecutor::addServerProbeTask is not
    // available yet".
    throw std::logic_error(std::string("ProbeTaskExecutor::") + operation + " is not available yet");
}

void UnbuiltServices::addServerProbeTask(const ServerProbeTaskParameters&, const log4cxx::LoggerPtr&) {
    unavailable("addServerProbeTask");
}

void UnbuiltServices::notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters&) {
    unavailable("notifyServerProbeTaskAllowedAgentsChange");
}

void UnbuiltServices::removeServerProbeTask(const ServerProbeTaskParameters&, const time_duration&) {
    unavailable("removeServerProbeTask");
}

// No return statement is needed, since unavailable is [[noreturn]] and control cannot reach the
// end.
IProbeTaskExecutor::ServerTaskResults UnbuiltServices::getServerProbeTaskResults(const ServerProbeTaskParameters&) {
    unavailable("getServerProbeTaskResults");
}

} // namespace vx::ravlet::prober
