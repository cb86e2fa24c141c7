#pragma once
// Collecting what tests log: LogCapture keeps the messages of a fresh logger;
// LogLines and LogScope keep "LEVEL message" lines of an existing logger (and
// its children) and put its level back afterwards.

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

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

// Collects "LEVEL message" lines of one logger (and its children) while attached.
class LogLines : public log4cxx::AppenderSkeleton {
public:
    static std::shared_ptr<LogLines> attach(const std::string& name,
                                            const log4cxx::LevelPtr& level = log4cxx::Level::getTrace()) {
        auto lines = std::make_shared<LogLines>();
        lines->logger_ = log4cxx::Logger::getLogger(name);
        lines->previous_ = lines->logger_->getLevel();
        lines->logger_->setLevel(level);
        lines->logger_->addAppender(lines);
        lines->self_ = lines;
        return lines;
    }
    void detach() {
        if (logger_) {
            logger_->removeAppender(self_.lock());
            logger_->setLevel(previous_);
            logger_.reset();
        }
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& line : lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string all() const {
        std::string text;
        for (const auto& line : lines()) {
            text += line + "\n";
        }
        return text;
    }

    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(event->getLevel()->toString() + " " + event->getMessage());
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr previous_;
    std::weak_ptr<LogLines> self_;
};

// Detaches a LogLines at the end of a scope.
struct LogScope {
    explicit LogScope(const std::string& name, const log4cxx::LevelPtr& level = log4cxx::Level::getTrace())
        : log(LogLines::attach(name, level)) {}
    ~LogScope() { log->detach(); }
    std::shared_ptr<LogLines> log;
};

} // namespace vx::test
