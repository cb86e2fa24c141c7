#include "utils/Logging.h"

#include "vx/util/LogContext.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/helpers/writer.h>
#include <log4cxx/level.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/writerappender.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vx {
namespace ravlet {
namespace utils {

namespace {

std::atomic<int> consoleError{0};

void noteConsoleError(int error) {
    int none = 0;
    consoleError.compare_exchange_strong(none, error);
}

// Standard output as log4cxx's console appender writes it (one stdio
// stream, shared with the program's own writes), except that a write that
// fails keeps its reason: it fails on an engine thread, whose errno the
// program that tells the failure never sees.
class StandardOutputWriter : public log4cxx::helpers::Writer {
public:
    void close(log4cxx::helpers::Pool&) override {}
    void flush(log4cxx::helpers::Pool&) override {
        errno = 0;
        if (std::fflush(stdout) != 0) {
            noteConsoleError(errno);
        }
    }
    void write(const log4cxx::LogString& text, log4cxx::helpers::Pool&) override {
        errno = 0;
        if (std::fputs(text.c_str(), stdout) == EOF) {
            noteConsoleError(errno);
        }
    }
};

// The console appender, with the writer above from its start (replacing a
// running appender's writer would take a lock the thread checker cannot see).
class ConsoleLogAppender : public log4cxx::WriterAppender {
public:
    explicit ConsoleLogAppender(const log4cxx::LayoutPtr& layout) : ConsoleLogAppender(layout, makeWriter()) {}

private:
    ConsoleLogAppender(const log4cxx::LayoutPtr& layout, log4cxx::helpers::WriterPtr writer)
        : WriterAppender(layout, writer) {}
    static log4cxx::helpers::WriterPtr makeWriter() { return std::make_shared<StandardOutputWriter>(); }
};

} // namespace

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
    auto appender = std::make_shared<ConsoleLogAppender>(layout);
    log4cxx::BasicConfigurator::configure(appender);
    return top;
}

int consoleWriteError() { return consoleError.load(); }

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
