#pragma once
// Process-wide pre-crash hooks. Code that found a broken invariant logs at
// FATAL, runs the hooks with its logger, message and annotations, and then
// ends the process itself.

#include <log4cxx/logger.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace vx {
namespace util {

/// Key/value notes handed to the pre-crash hooks.
using CrashAnnotations = std::unordered_map<std::string, std::string>;

class CrashHandler {
public:
    using PreCrashHook = std::function<void(const log4cxx::LoggerPtr& logger, const std::string& message,
                                            const CrashAnnotations& annotations)>;

    CrashHandler() = delete;

    /// Appends a hook; hooks run in the order they were added.
    static void addPreCrashHook(PreCrashHook hook);

    /// Runs every hook in the calling thread, one after the other, under the
    /// hook lock (a hook must neither add hooks nor run them). A hook's
    /// std::exception is logged at ERROR on `logger` and the next hook runs.
    static void executeHooks(const log4cxx::LoggerPtr& logger, const std::string& message,
                             const CrashAnnotations& annotations);

    /// A broken invariant: logs `message` at FATAL on `logger`, runs the hooks
    /// and raises SIGABRT in the calling thread.
    [[noreturn]] static void fatalAbort(const log4cxx::LoggerPtr& logger, const std::string& message,
                                        const CrashAnnotations& annotations);
};

} // namespace util
} // namespace vx
