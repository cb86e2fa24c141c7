// Entry point of every test program.
//
// VX_TEST_LOG=0..2 sends the library's log to standard output at the level
// the programs use for that many -v options; by default the log stays quiet.
#include "utils/Logging.h"

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdlib>
#include <memory>

namespace {

// The root logger's appender while the log stays quiet: it drops every
// message. Without an appender log4cxx would print its "No appender could be
// found" warning for the first message of a test program. Levels stay as
// they are, so what tests capture with appenders of their own is unchanged.
class DiscardingAppender : public log4cxx::AppenderSkeleton {
public:
    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {}
};

// log4cxx builds its level objects and the root logger lazily, in function
// statics of a library ThreadSanitizer cannot see into. Building them here,
// before any test starts threads, keeps the sanitizer from reporting that
// one-time initialisation as a race (the programs configure logging on their
// main thread first, too).
void initialiseLoggingStatics() {
    log4cxx::Level::getAll();
    log4cxx::Level::getFatal();
    log4cxx::Level::getError();
    log4cxx::Level::getWarn();
    log4cxx::Level::getInfo();
    log4cxx::Level::getDebug();
    log4cxx::Level::getTrace();
    log4cxx::Level::getOff();
    log4cxx::Logger::getRootLogger();
    log4cxx::Logger::getLogger("vx");
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    initialiseLoggingStatics();
    if (const char* level = std::getenv("VX_TEST_LOG")) {
        vx::ravlet::utils::configureLogging(std::atoi(level));
    } else {
        log4cxx::Logger::getRootLogger()->addAppender(std::make_shared<DiscardingAppender>());
    }
    return RUN_ALL_TESTS();
}
