#pragma once
// The engine services whose classes have not landed yet: periodic sending,
// the transmit ring and the server-task registry. Each operation throws
// std::logic_error saying that it is not available yet; the executor derives
// from this, and each service leaves it once its class arrives.

#include "prober/IProbeTaskServices.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include <deque>
#include <string>
#include <vector>

namespace vx::ravlet::prober {

class UnbuiltServices : public IProbeTaskServices {
public:
    // Periodic sending.
    void schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                 const boost::posix_time::time_duration& interval,
                                 const BeforeSendHook& beforeSend) override;
    void schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                       const boost::posix_time::time_duration& interval, bool capture,
                                       const BeforeSendHook& beforeSend) override;
    void cancelPeriodicSending(const ProbeTaskPtr& task, const boost::posix_time::time_duration& interval) override;
    // The transmit ring.
    void sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets, int batch,
                               const boost::posix_time::time_duration& interval,
                               const BeforeSendHook& beforeSend) override;
    // The server-task registry.
    void addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger) override;
    void notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params) override;
    void removeServerProbeTask(const ServerProbeTaskParameters& params,
                               const boost::posix_time::time_duration& delay) override;
    ServerTaskResults getServerProbeTaskResults(const ServerProbeTaskParameters& params) override;

private:
    [[noreturn]] static void unavailable(const char* operation);
};

} // namespace vx::ravlet::prober
