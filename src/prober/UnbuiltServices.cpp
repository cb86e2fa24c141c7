#include "prober/UnbuiltServices.h"

#include <stdexcept>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

void UnbuiltServices::unavailable(const char* operation) {
    throw std::logic_error(std::string("ProbeTaskExecutor::") + operation + " is not available yet");
}

void UnbuiltServices::schedulePeriodicPackets(const ProbeTaskPtr&, std::deque<PacketPtr>&, const time_duration&,
                                              const BeforeSendHook&) {
    unavailable("schedulePeriodicPackets");
}

void UnbuiltServices::schedulePeriodicPacketsByTask(const ProbeTaskPtr&, std::deque<PacketPtr>&, const time_duration&,
                                                    bool, const BeforeSendHook&) {
    unavailable("schedulePeriodicPacketsByTask");
}

void UnbuiltServices::cancelPeriodicSending(const ProbeTaskPtr&, const time_duration&) {
    unavailable("cancelPeriodicSending");
}

void UnbuiltServices::sendTaskPacketsOnRing(const ProbeTaskPtr&, const std::vector<PacketPtr>&, int,
                                            const time_duration&, const BeforeSendHook&) {
    unavailable("sendTaskPacketsOnRing");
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

IProbeTaskExecutor::ServerTaskResults UnbuiltServices::getServerProbeTaskResults(const ServerProbeTaskParameters&) {
    unavailable("getServerProbeTaskResults");
}

} // namespace vx::ravlet::prober
