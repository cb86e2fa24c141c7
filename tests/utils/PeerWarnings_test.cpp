#include "utils/PeerWarnings.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vx::ravlet::utils {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const time_duration INTERVAL = seconds(10);
const char* const LOGGER = "vx.test.PeerWarnings";

// A manual clock and the timer requests the owner would hand its engine.
struct Owner {
    time_duration now = seconds(1000);
    std::vector<time_duration> armed;
    bool canArm = true;
    std::unique_ptr<PeerWarnings> warnings = std::make_unique<PeerWarnings>(
        INTERVAL, [this] { return now; },
        [this](const time_duration& delay) {
            if (canArm) {
                armed.push_back(delay);
            }
            return canArm;
        });
};

// Two kinds with one timer between them: the flush tells the kind that is
// due, arms again for the other, and each line keeps its kind's level.
TEST(PeerWarnings, KindsShareOneTimerAndKeepTheirLevel) {
    vx::test::LogScope log(LOGGER);
    const auto logger = log4cxx::Logger::getLogger(LOGGER);
    Owner owner;
    PeerWarnings& warnings = *owner.warnings;
    warnings.warn(logger, "requests refused", "refused A", "198.18.0.1");
    owner.now += seconds(4);
    warnings.write(log4cxx::Level::getInfo(), logger, "connects failed", "failed B", "198.18.0.2");
    for (int i = 0; i < 3; ++i) {
        warnings.warn(logger, "requests refused", "refused C", "198.18.0.3");
        warnings.write(log4cxx::Level::getInfo(), logger, "connects failed", "failed D", "198.18.0.4");
    }
    EXPECT_EQ(log.log->lines(), (std::vector<std::string>{"WARN refused A", "INFO failed B"}));
    // One timer for both, due when the first kind may tell again.
    ASSERT_EQ(owner.armed, std::vector<time_duration>{seconds(6)});

    owner.now += seconds(6);
    warnings.flush();
    EXPECT_EQ(log.log->count("WARN refused C (3 requests refused since the last such line; most caused by "
                             "198.18.0.3)"),
              1)
        << log.log->all();
    EXPECT_EQ(log.log->count("failed D"), 0);
    ASSERT_EQ(owner.armed, (std::vector<time_duration>{seconds(6), seconds(4)}));
    owner.now += seconds(4);
    warnings.flush();
    EXPECT_EQ(log.log->count("INFO failed D (3 connects failed since the last such line; most caused by "
                             "198.18.0.4)"),
              1)
        << log.log->all();
    // Nothing held back: no timer more.
    EXPECT_EQ(owner.armed.size(), 2u);
    EXPECT_EQ(log.log->lines().size(), 4u);
}

// A held-back line names at its head only the client it names as the
// heaviest cause, not whoever came last; two that tie are not "many".
TEST(PeerWarnings, AHeldBackLineNamesNoOneButTheHeaviest) {
    vx::test::LogScope log(LOGGER);
    const auto logger = log4cxx::Logger::getLogger(LOGGER);
    Owner owner;
    const auto refused = [&](const std::string& client) {
        owner.warnings->warn(logger, "pings refused", {client + ": wrong packet", client, "wrong packet"}, client);
    };
    for (const char* client : {"Task/Client 1/9", "Task/Client 7/9", "Task/Client 7/9", "Task/Client 2/9"}) {
        refused(client);
    }
    owner.now += INTERVAL;
    owner.warnings->flush();
    for (const char* client : {"Task/Client 7/9", "Task/Client 2/9"}) {
        refused(client);
    }
    owner.now += INTERVAL;
    owner.warnings->flush();
    EXPECT_EQ(log.log->lines(),
              (std::vector<std::string>{
                  "WARN Task/Client 1/9: wrong packet",
                  "WARN wrong packet (3 pings refused since the last such line; most caused by Task/Client 7/9)",
                  "WARN wrong packet (2 pings refused since the last such line; no cause brought most)"}));
}

// An owner that can arm no timer any more (it is ending): the next warning
// held back asks again, and whatever is held when the warnings go is told then.
TEST(PeerWarnings, WithoutATimerTheNextAsksAgainAndTheEndTellsTheRest) {
    vx::test::LogScope log(LOGGER);
    const auto logger = log4cxx::Logger::getLogger(LOGGER);
    Owner owner;
    owner.canArm = false;
    owner.warnings->warn(logger, "segments ignored", "short", "198.18.0.1");
    owner.warnings->warn(logger, "segments ignored", "short", "198.18.0.1");
    owner.warnings->warn(logger, "segments ignored", "short", "198.18.0.2");
    EXPECT_TRUE(owner.armed.empty());
    owner.canArm = true;
    owner.warnings->warn(logger, "segments ignored", "short", "198.18.0.1");
    EXPECT_EQ(owner.armed, std::vector<time_duration>{INTERVAL});
    EXPECT_EQ(log.log->lines().size(), 1u);
    owner.warnings.reset();
    EXPECT_EQ(log.log->lines(),
              (std::vector<std::string>{"WARN short", "WARN short (3 segments ignored since the last such line; most "
                                                      "caused by 198.18.0.1)"}));
}

// The owner's end tells what every kind holds back at once (kind by kind, in
// the order of their names), whatever the time, and only once; a warning held back after it asks for a timer again.
TEST(PeerWarnings, TheOwnersEndTellsWhatIsHeldBackAtOnce) {
    vx::test::LogScope log(LOGGER);
    const auto logger = log4cxx::Logger::getLogger(LOGGER);
    Owner owner;
    PeerWarnings& warnings = *owner.warnings;
    warnings.warn(logger, "segments ignored", "short A", "198.18.0.1");
    warnings.warn(logger, "segments ignored", "short B", "198.18.0.1");
    warnings.write(log4cxx::Level::getInfo(), logger, "connects failed", "failed C", "198.18.0.2");
    warnings.write(log4cxx::Level::getInfo(), logger, "connects failed", "failed D", "198.18.0.2");
    ASSERT_EQ(owner.armed, std::vector<time_duration>{INTERVAL});
    owner.now += seconds(1);
    warnings.flushHeld();
    EXPECT_EQ(log.log->lines(),
              (std::vector<std::string>{
                  "WARN short A", "INFO failed C",
                  "INFO failed D (1 connects failed since the last such line; most caused by 198.18.0.2)",
                  "WARN short B (1 segments ignored since the last such line; most caused by 198.18.0.1)"}));
    warnings.flushHeld();
    owner.now += INTERVAL;
    warnings.flush();
    EXPECT_EQ(log.log->lines().size(), 4u);
    warnings.warn(logger, "segments ignored", "short E", "198.18.0.1");
    warnings.warn(logger, "segments ignored", "short F", "198.18.0.1");
    EXPECT_EQ(owner.armed.size(), 2u);
    owner.warnings.reset();
    EXPECT_EQ(log.log->lines().size(), 6u);
}

} // namespace
} // namespace vx::ravlet::utils
