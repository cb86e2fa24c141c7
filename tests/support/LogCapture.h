#pragma once
// Collects the messages logged on one logger while it exists, so tests can
// check what was logged (messages only, at any level the logger lets through).

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx::test {

// The log4cxx object macros name helpers:: unqualified.
namespace helpers = log4cxx::helpers;

class CapturingAppender : public log4cxx::AppenderSkeleton {
public:
    DECLARE_LOG4CXX_OBJECT(CapturingAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(CapturingAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void close() override {}
    bool requiresLayout() const override { return false; }
    std::vector<std::string> messages() const;

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Attaches a capturing appender to a fresh logger of the given name at TRACE,
// without passing messages on to the parent loggers.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const log4cxx::LoggerPtr& logger() const { return logger_; }
    std::vector<std::string> messages() const { return appender_->messages(); }
    // True when some message contains `text`.
    bool contains(const std::string& text) const;

private:
    log4cxx::LoggerPtr logger_;
    std::shared_ptr<CapturingAppender> appender_;
};

}  // namespace vx::test
