#pragma once
// The convention every completion handler of the engine follows before it
// does its work: carry on, return quietly, or end the process by throwing.
// The engine's parts (sending, periodic and ring sends, task timers, the
// watchdog) all check with this code.

#include "prober/ProbeTask.h"

#include <boost/system/error_code.hpp>

#include <string>

namespace vx::ravlet::prober {

/// What every engine handler's error is first passed to. No error: true (carry
/// on). Cancellation (operation aborted, what a cancelled wait reports): false
/// (return quietly). Anything else: throws boost::system::system_error built
/// from the error and `context`, which leaves the handler and ends the process.
bool checkHandlerError(const boost::system::error_code& error, const std::string& context);

/// Whether a timer or send handler of `task` goes on: not once the task has
/// finished, nor when its wait was cancelled; other errors throw as
/// checkHandlerError does, with the context of the sending step.
bool mayRunTaskHandler(const ProbeTaskPtr& task, const boost::system::error_code& error);

} // namespace vx::ravlet::prober
