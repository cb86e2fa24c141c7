/*
 * Decides from an error code whether a completion handler proceeds.
 */
#include "prober/HandlerChecks.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vx::ravlet::prober {

bool checkHandlerError(const boost::system::error_code& error, const std::string& context) {
    if (!error) {
        return true;
    }
    // Must precede the throw: cancellation is a non-zero code too.
    if (error == boost::asio::error::operation_aborted) {
        return false;
    }
    throw boost::system::system_error(error, context);
}

bool mayRunTaskHandler(const ProbeTaskPtr& task, const boost::system::error_code& error) {
    // Finished is tested first: a late error on an ended task yields false, not a throw.
    return !task->isFinished() && checkHandlerError(error, "ProbeTaskExecutor::executePacketTimeout()");
}

} // namespace vx::ravlet::prober
