/*
 * Gathers the message text of one named logger in memory: the constructor attaches an appender,
 * logging threads fill its list under a mutex, and the destructor detaches it.
 */
#include "support/LogCapture.h"

#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/level.h>

// The registration macro opens namespace log4cxx, so it runs at global scope.
using vx::test::CapturingAppender;
IMPLEMENT_LOG4CXX_OBJECT(CapturingAppender)

namespace vx::test {

std::vector<std::string> CapturingAppender::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void CapturingAppender::append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) {
    std::string text;
    // Converts log4cxx's LogString to std::string before locking, so the mutex covers only the
    // list.
    log4cxx::helpers::Transcoder::encode(event->getMessage(), text);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(text);
}

LogCapture::LogCapture(const std::string& loggerName)
    : logger_(log4cxx::Logger::getLogger(loggerName)), appender_(std::make_shared<CapturingAppender>()) {
    logger_->setLevel(log4cxx::Level::getTrace());
    logger_->setAdditivity(false);
    logger_->addAppender(appender_);
}

LogCapture::~LogCapture() {
    logger_->removeAppender(appender_);
    logger_->setAdditivity(true);
    // A null level makes the logger inherit its parent's level again.
    logger_->setLevel(nullptr);
}

bool LogCapture::contains(const std::string& text) const {
    // Searches a copy, so messages logged meanwhile neither block nor disturb the loop.
    for (const auto& message : messages()) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace vx::test
