#pragma once
// The engine service whose class has not landed yet: the server-task
// registry. Each operation throws std::logic_error saying that it is not
// available yet; the executor derives from this, and the registry leaves it
// once its class arrives.

#include "prober/IProbeTaskServices.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include <string>

namespace vx::ravlet::prober {

class UnbuiltServices : public IProbeTaskServices {
public:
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
