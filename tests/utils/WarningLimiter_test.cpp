#include "utils/WarningLimiter.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <string>

namespace vx::ravlet::utils {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const time_duration INTERVAL = seconds(10);
const time_duration T0 = seconds(1000);

TEST(WarningLimiter, TellsTheFirstAsItIsThenAtMostOneLinePerIntervalWithTheCount) {
    WarningLimiter limiter(INTERVAL, "segments ignored");
    EXPECT_EQ(limiter.warn("short from 198.18.0.1", "198.18.0.1", T0), std::string("short from 198.18.0.1"));
    EXPECT_TRUE(limiter.flushDue().is_special());
    // Held back within the interval, whatever the cause.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limiter.warn("short from 198.18.0.2", "198.18.0.2", T0 + seconds(1)));
    }
    EXPECT_FALSE(limiter.warn("short from 198.18.0.3", "198.18.0.3", T0 + INTERVAL - milliseconds(1)));
    EXPECT_EQ(limiter.flushDue(), T0 + INTERVAL);
    // The next one after the interval keeps its own text and tells all since the last line, itself included.
    EXPECT_EQ(limiter.warn("short from 198.18.0.4", "198.18.0.4", T0 + INTERVAL),
              std::string("short from 198.18.0.4 (7 segments ignored since the last such line; most caused by "
                          "198.18.0.2)"));
    EXPECT_TRUE(limiter.flushDue().is_special());
    // After a quiet interval: at once, as it is.
    EXPECT_EQ(limiter.warn("short from 198.18.0.5", "198.18.0.5", T0 + INTERVAL * 3),
              std::string("short from 198.18.0.5"));
    EXPECT_EQ(limiter.total(), 9u);
}

TEST(WarningLimiter, AFlushTellsWhatWasHeldBackOnceTheIntervalIsOver) {
    WarningLimiter limiter(INTERVAL, "results dropped");
    EXPECT_FALSE(limiter.flush(T0)); // nothing held back
    ASSERT_TRUE(limiter.warn("dropped 1", "Task/Client 1/9", T0));
    EXPECT_FALSE(limiter.warn("dropped 2", "Task/Client 2/9", T0 + seconds(2)));
    EXPECT_FALSE(limiter.warn("dropped 3", "Task/Client 2/9", T0 + seconds(3)));
    EXPECT_FALSE(limiter.flush(T0 + INTERVAL - milliseconds(1)));
    EXPECT_EQ(limiter.flush(T0 + INTERVAL),
              std::string("dropped 3 (2 results dropped since the last such line; most caused by Task/Client 2/9)"));
    EXPECT_FALSE(limiter.flush(T0 + INTERVAL * 5));
    // The flush's line counts as a line: the next one within its interval is held back.
    EXPECT_FALSE(limiter.warn("dropped 4", "Task/Client 1/9", T0 + INTERVAL + seconds(1)));
    // The owner's end tells what is held back, whatever the time.
    EXPECT_EQ(limiter.flushHeld(),
              std::string("dropped 4 (1 results dropped since the last such line; most caused by Task/Client 1/9)"));
    EXPECT_FALSE(limiter.flushHeld());
}

// Causes are kept for the heaviest few only: a cause among thousands of
// others that brings more than its share is still the one named.
TEST(WarningLimiter, NamesTheHeaviestCauseAmongMany) {
    WarningLimiter limiter(INTERVAL, "pings refused");
    ASSERT_TRUE(limiter.warn("first", "first", T0));
    for (int i = 0; i < 5000; ++i) {
        ASSERT_FALSE(limiter.warn("other", "Task/Client " + std::to_string(100 + i) + "/9", T0));
        if (i % 4 == 0) {
            ASSERT_FALSE(limiter.warn("heavy", "Task/Client 7/9", T0));
        }
    }
    const auto line = limiter.flush(T0 + INTERVAL);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "other (6250 pings refused since the last such line; most caused by Task/Client 7/9)");
}

} // namespace
} // namespace vx::ravlet::utils
