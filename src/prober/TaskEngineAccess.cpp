/*
 * Ends the process when a task is entered off its strand, logging through the task's own logger
 * its type and the hook that was entered.
 */
#include "prober/TaskEngineAccess.h"

#include "vx/util/CrashHandler.h"

namespace vx::ravlet::prober {

void TaskEngineAccess::reportOffStrand(const ProbeTask& task, const char* hook) {
    const std::string type = task.getType();
    vx::util::CrashHandler::fatalAbort(task.getLogger().logger,
                                       task.getLogger().prefix + "Engine entered task " + type + " off its strand (" +
                                           hook + ")",
                                       {{"probeTask", type}});
}

} // namespace vx::ravlet::prober
