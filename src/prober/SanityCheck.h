#pragma once
// The sanity check of a finished task's result, which every engine runs
// before anyone can see the task as done, and the tasks' own plausibility
// complaints; both write on the "vx.sanity" logger the engine hands in.
//
// Threads: any; no state.

#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"

#include <log4cxx/logger.h>

#include <exception>
#include <memory>
#include <string>

namespace vx::ravlet::prober {

/// An undefined result becomes SUCCESS, with WARN "Sanity check failed:
/// return code undefined". A successful result, that one included, must pass
/// its own validate(): else WARN "Sanity check failed (clock  diff D):
/// <reason>" and SANITY_CHECK_FAILED. No result: TRACE "Task has no
/// results". Each line starts with the task's log prefix.
void checkResultSanity(const log4cxx::LoggerPtr& sanityLogger, const ProbeTaskPtr& task,
                       const std::shared_ptr<ProbeTaskResult>& result);

/// The text of that WARN (behind the prefix) for a successful result whose
/// validate() threw `error`; for a caller that writes it in its own way.
std::string sanityFailureText(const ProbeTaskPtr& task, const std::exception& error);

/// A task's own complaint: WARN, the task's log prefix and `text`.
void logSanityComplaint(const log4cxx::LoggerPtr& sanityLogger, const ProbeTaskPtr& task, const std::string& text);

} // namespace vx::ravlet::prober
