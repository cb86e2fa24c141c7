#include "utils/Logging.h"

#include "vx/util/LogContext.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/level.h>
#include <log4cxx/patternlayout.h>

#include <cstdlib>
#include <memory>

namespace vx {
namespace ravlet {
namespace utils {

log4cxx::LoggerPtr configureLogging(int verbosity) {
    log4cxx::LoggerPtr top = log4cxx::Logger::getLogger("vx");
    std::string pattern;
    if (verbosity == 0) {
        top->setLevel(log4cxx::Level::getError());
        pattern = "%m%n";
    } else if (verbosity == 1) {
        top->setLevel(log4cxx::Level::getDebug());
        pattern = "%m%n";
    } else {
        top->setLevel(log4cxx::Level::getTrace());
        pattern = "%d{HH:mm:ss.SSS} - %m%n";
    }
    auto layout = std::make_shared<log4cxx::PatternLayout>(pattern);
    auto appender = std::make_shared<log4cxx::ConsoleAppender>(layout);
    log4cxx::BasicConfigurator::configure(appender);
    return top;
}

logger_t::logger_t(const log4cxx::LoggerPtr& logger, const std::string& prefix) : logger(logger), prefix(prefix) {
    const auto context = vx::util::getMdcSnapshot();
    const auto taskId = context.find("taskId");
    if (taskId != context.end()) {
        this->prefix = "{taskId," + taskId->second + "} ";
    }
}

bool isVerbose() {
    static const bool verbose = std::getenv("VX_VERBOSE") != nullptr;
    return verbose;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
