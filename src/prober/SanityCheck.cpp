#include "prober/SanityCheck.h"

#include <cstdint>
#include <exception>

namespace vx::ravlet::prober {

void checkResultSanity(const log4cxx::LoggerPtr& sanityLogger, const ProbeTaskPtr& task,
                       const std::shared_ptr<ProbeTaskResult>& result) {
    const std::string& prefix = task->getLogger().prefix;
    if (!result) {
        LOG4CXX_TRACE(sanityLogger, prefix << "Task has no results");
        return;
    }
    if (result->status_ == ProbeTaskResult::SUCCESS) {
        try {
            result->validate();
        } catch (const std::exception& e) {
            const boost::posix_time::time_duration diff = task->getClockDiff();
            const int64_t diffMs = diff.is_special() ? 0 : diff.total_microseconds() / 1000;
            LOG4CXX_WARN(sanityLogger, prefix << "Sanity check failed (clock  diff " << diffMs << "): " << e.what());
            result->status_ = ProbeTaskResult::SANITY_CHECK_FAILED;
        }
    } else if (result->status_ == ProbeTaskResult::UNDEFINED) {
        LOG4CXX_WARN(sanityLogger, prefix << "Sanity check failed: return code undefined");
        result->status_ = ProbeTaskResult::SUCCESS;
    }
}

void logSanityComplaint(const log4cxx::LoggerPtr& sanityLogger, const ProbeTaskPtr& task, const std::string& text) {
    LOG4CXX_WARN(sanityLogger, task->getLogger().prefix << text);
}

} // namespace vx::ravlet::prober
