/*
 * Keeps the process's pre-crash hooks in one list and runs them ahead of an abort: fatalAbort
 * logs, calls executeHooks and then raises the signal. Adding and running share one mutex, held
 * until the last hook returns, so a second crashing thread waits.
 */
#include "vx/util/CrashHandler.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace vx {
namespace util {

namespace {

// Function-local statics: hooks may be added from static initialisers of
// other translation units.
std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<CrashHandler::PreCrashHook>& hooks() {
    static std::vector<CrashHandler::PreCrashHook> list;
    return list;
}

} // namespace

void CrashHandler::addPreCrashHook(PreCrashHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    hooks().push_back(std::move(hook));
}

void CrashHandler::executeHooks(const log4cxx::LoggerPtr& logger, const std::string& message,
                                const CrashAnnotations& annotations) {
    std::lock_guard<std::mutex> lock(hookMutex());
    for (const PreCrashHook& hook : hooks()) {
        try {
            hook(logger, message, annotations);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "Exception executing pre-crash hooks: " << e.what());
        }
    }
}

void CrashHandler::fatalAbort(const log4cxx::LoggerPtr& logger, const std::string& message,
                              const CrashAnnotations& annotations) {
    LOG4CXX_FATAL(logger, message);
    executeHooks(logger, message, annotations);
    // Aimed at this thread, so that a SIGABRT handler runs on the stack that found the fault. The
    // abort after it ends the process if the signal is ignored or its handler returns.
    pthread_kill(pthread_self(), SIGABRT);
    std::abort();
}

} // namespace util
} // namespace vx
