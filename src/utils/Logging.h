#pragma once
// Console logging set-up of the programs, the task logger handle and the
// per-packet dump switch.

#include <log4cxx/logger.h>

#include <string>

namespace vx {
namespace ravlet {
namespace utils {

/// Configures console logging on standard output and returns the top logger
/// "vx". Verbosity 0 logs errors only, 1 adds debug messages, 2 or more adds
/// trace messages and a time stamp in front of every line. Each call attaches
/// one more console appender to the root logger.
log4cxx::LoggerPtr configureLogging(int verbosity);

/// The reason (an errno value) of the first write of the console log to
/// standard output that failed, on whichever thread; 0 while none has.
int consoleWriteError();

/// Logger handle of task-scoped code: every message starts with `prefix`.
/// When the calling thread's log context holds "taskId", the prefix becomes
/// "{taskId,<value>} " instead of the one passed.
struct logger_t {
    logger_t(const log4cxx::LoggerPtr& logger, const std::string& prefix);

    log4cxx::LoggerPtr logger;
    std::string prefix;
};

/// True when the environment variable VX_VERBOSE is set (any value). Read
/// once, on the first call, and kept for the life of the process.
bool isVerbose();

} // namespace utils
} // namespace ravlet
} // namespace vx
