/*
 * Settles the final status of a result in place and words the warnings. A status can change twice
 * in one call, from UNDEFINED to SUCCESS and on to SANITY_CHECK_FAILED; a status other than these
 * first two is left as it is.
 */
#include "prober/SanityCheck.h"

#include <cstdint>
#include <exception>
#include <string>

namespace vx::ravlet::prober {

void checkResultSanity(const log4cxx::LoggerPtr& sanityLogger, const ProbeTaskPtr& task,
                       const std::shared_ptr<ProbeTaskResult>& result) {
    const std::string& prefix = task->getLogger().prefix;
    if (!result) {
        LOG4CXX_TRACE(sanityLogger, prefix << "Task has no results");
        return;
    }
    if (result->status_ == ProbeTaskResult::UNDEFINED) {
        LOG4CXX_WARN(sanityLogger, prefix << "Sanity check failed: return code undefined");
        result->status_ = ProbeTaskResult::SUCCESS;
    }
    // Every success passes validate(), the one made of an undefined status
    // too: its figures are shown as measured all the same.
    if (result->status_ == ProbeTaskResult::SUCCESS) {
        try {
            result->validate();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(sanityLogger, prefix << sanityFailureText(task, e));
            result->status_ = ProbeTaskResult::SANITY_CHECK_FAILED;
        }
    }
}

std::string sanityFailureText(const ProbeTaskPtr& task, const std::exception& error) {
    const boost::posix_time::time_duration diff = task->getClockDiff();
    // A special duration has no usable tick count, so it is shown as 0. The division drops the
    // fraction towards zero: 1999 microseconds give 1, and -1500 give -1.
    const int64_t diffMs = diff.is_special() ? 0 : diff.total_microseconds() / 1000;
    return "Sanity check failed (clock  diff " + std::to_string(diffMs) + "): " + error.what();
}

// Only writes the line; the task's result keeps its status.
void logSanityComplaint(const log4cxx::LoggerPtr& sanityLogger, const ProbeTaskPtr& task, const std::string& text) {
    LOG4CXX_WARN(sanityLogger, task->getLogger().prefix << text);
}

} // namespace vx::ravlet::prober
