#include "utils/WarningLimiter.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// A newcomer to a full table of causes takes the lightest one's place and
// count, which may be anyone's: a line names a cause only when what it
// brought for certain exceeds every other cause's count, else it says the
// warnings were spread over many causes, or, when every cause was counted
// and the heaviest tie, that no cause brought most. Each warning's text
// names its cause at its head: the line keeps that name only when the
// suffix names the same cause as the heaviest, never just because its
// warning came last.
TEST(WarningLimiter, NamesACauseOnlyWhenItIsCertainlyTheHeaviest) {
    struct Burst {
        std::string cause;
        int times;
    };
    const auto distinct = [](int count, int times) {
        std::vector<Burst> bursts;
        for (int i = 0; i < count; ++i) {
            bursts.push_back(Burst{"Task/Client " + std::to_string(100 + i) + "/9", times});
        }
        return bursts;
    };
    const auto plus = [](std::vector<Burst> bursts, const std::vector<Burst>& more) {
        bursts.insert(bursts.end(), more.begin(), more.end());
        return bursts;
    };
    const std::string spread = "spread over many causes";
    const std::string tied = "no cause brought most";
    struct Row {
        const char* name;
        std::vector<Burst> bursts;
        std::string head;   ///< the name the line begins with, if any
        std::string suffix; ///< what follows the count
    };
    const Row rows[] = {
        {"16 x 10 then one newcomer", plus(distinct(16, 10), {{"Task/Client 2/9", 1}}), "", spread},
        {"1000 under other names, then an honest client", plus(distinct(1000, 1), {{"Task/Client 2/9", 1}}), "",
         spread},
        {"16 x 10 then a newcomer that brings more than any", plus(distinct(16, 10), {{"Task/Client 2/9", 11}}),
         "Task/Client 2/9", "most caused by Task/Client 2/9"},
        {"16 x 10 then a newcomer that brings as many", plus(distinct(16, 10), {{"Task/Client 2/9", 10}}), "", spread},
        {"one cause above the rest", plus({{"Task/Client 7/9", 20}}, distinct(40, 1)), "",
         "most caused by Task/Client 7/9"},
        {"one cause above the rest, coming last", plus(distinct(5, 3), {{"Task/Client 7/9", 4}}), "Task/Client 7/9",
         "most caused by Task/Client 7/9"},
        {"a single cause", {{"Task/Client 7/9", 3}}, "Task/Client 7/9", "most caused by Task/Client 7/9"},
        {"all distinct, table not full", distinct(3, 1), "", tied},
        {"all distinct, table full", distinct(40, 1), "", spread},
        {"two tied", distinct(2, 5), "", tied},
        {"two tied at the top", plus(distinct(2, 5), distinct(3, 1)), "", tied},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WarningLimiter limiter(INTERVAL, "results dropped");
        ASSERT_EQ(limiter.warn({"Task/Client 1/9: first", "Task/Client 1/9", "first"}, "Task/Client 1/9", T0),
                  std::string("Task/Client 1/9: first"));
        uint64_t held = 0;
        for (const Burst& burst : row.bursts) {
            for (int i = 0; i < burst.times; ++i, ++held) {
                ASSERT_FALSE(
                    limiter.warn({burst.cause + ": dropped", burst.cause, "dropped"}, burst.cause, T0 + seconds(1)));
            }
        }
        EXPECT_EQ(limiter.flush(T0 + INTERVAL), (row.head.empty() ? "" : row.head + ": ") + "dropped (" +
                                                    std::to_string(held) +
                                                    " results dropped since the last such line; " + row.suffix + ")");
    }
}

// A flood over 16 identifiers, then one drop of an honest client, which
// inherits a flooder's count: the honest client is not blamed. The first
// line of the kind keeps its text; the line for many names no client, not
// even the one whose results the last drop took (which need not be its
// cause).
TEST(WarningLimiter, AFloodOverManyIdentifiersBlamesNoNewcomer) {
    WarningLimiter limiter(INTERVAL, "results dropped");
    const WarningLimiter::Text text{"Task/Client 1/9: dropped", "Task/Client 1/9", "dropped"};
    EXPECT_EQ(limiter.warn(text, "Task/Client 100/9", T0), std::string("Task/Client 1/9: dropped"));
    for (int flooder = 0; flooder < 16; ++flooder) {
        for (int i = 0; i < 50; ++i) {
            ASSERT_FALSE(limiter.warn(text, "Task/Client " + std::to_string(100 + flooder) + "/9", T0 + seconds(1)));
        }
    }
    EXPECT_EQ(limiter.warn(text, "Task/Client 2/9", T0 + INTERVAL),
              std::string("dropped (801 results dropped since the last such line; spread over many causes)"));
    // Its own drops, most of them: the line names it at its head too.
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(limiter.warn(text, i == 0 ? "Task/Client 2/9" : "Task/Client 1/9", T0 + INTERVAL + seconds(1)));
    }
    EXPECT_EQ(limiter.flush(T0 + INTERVAL * 2),
              std::string("Task/Client 1/9: dropped (3 results dropped since the last such line; most caused by "
                          "Task/Client 1/9)"));
}

} // namespace
} // namespace vx::ravlet::utils
