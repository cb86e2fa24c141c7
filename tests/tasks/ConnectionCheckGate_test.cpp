// The pacing of connection checks on its own: who begins when, in what
// order, and how the window follows the answers the checks saw.

#include "ConnectionCheckGate.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::test {
namespace {

using boost::posix_time::milliseconds;
using ravlet::ConnectionCheckGate;

const auto SOON = milliseconds(250);

/// Checks numbered 0.. entering one gate; records the order their begin is called in.
class Checks {
public:
    explicit Checks(ConnectionCheckGate& gate, std::size_t count) : gate_(gate), ids_(count) {}

    /// True when check `i` may begin at once.
    bool enter(std::size_t i, bool gone = false) {
        return gate_.enter(&ids_[i], [this, i, gone] {
            begun_.push_back(i);
            return !gone;
        });
    }
    void leave(std::size_t i, int tookMs, bool answered) {
        gate_.leave(&ids_[i], ConnectionCheckGate::Outcome{milliseconds(tookMs), answered});
    }
    void leave(std::size_t i) { gate_.leave(&ids_[i]); }
    /// The checks whose begin was called, in order, since the last look.
    std::vector<std::size_t> begun() {
        std::vector<std::size_t> seen;
        seen.swap(begun_);
        return seen;
    }

private:
    ConnectionCheckGate& gate_;
    std::vector<char> ids_;
    std::vector<std::size_t> begun_;
};

TEST(ConnectionCheckGate, ChecksPastTheWindowBeginInTheirOrderAsEarlierOnesLeave) {
    ConnectionCheckGate gate(2, 2, SOON);
    Checks checks(gate, 5);
    EXPECT_TRUE(checks.enter(0));
    EXPECT_TRUE(checks.enter(1));
    EXPECT_FALSE(checks.enter(2));
    EXPECT_FALSE(checks.enter(3));
    EXPECT_FALSE(checks.enter(4));
    EXPECT_EQ(2u, gate.underWay());
    EXPECT_EQ(3u, gate.waiting());
    EXPECT_TRUE(checks.begun().empty()) << "nothing begins before a place is free";

    checks.leave(1, 10, true);
    EXPECT_EQ(std::vector<std::size_t>{2}, checks.begun());
    checks.leave(0, 10, true);
    EXPECT_EQ(std::vector<std::size_t>{3}, checks.begun());
    checks.leave(2, 10, true);
    checks.leave(3, 10, true);
    EXPECT_EQ(std::vector<std::size_t>{4}, checks.begun());
    EXPECT_EQ(0u, gate.waiting());
}

TEST(ConnectionCheckGate, AWaitingCheckThatEndsOrIsGoneGivesUpItsTurn) {
    ConnectionCheckGate gate(1, 1, SOON);
    Checks checks(gate, 4);
    ASSERT_TRUE(checks.enter(0));
    ASSERT_FALSE(checks.enter(1));
    ASSERT_FALSE(checks.enter(2, true)); // its task is gone by its turn
    ASSERT_FALSE(checks.enter(3));

    checks.leave(1); // ended while it waited (the run was stopped, say)
    EXPECT_EQ(2u, gate.waiting());
    checks.leave(0, 10, true);
    // Check 2's begin says it never will: its place passes on at once.
    EXPECT_EQ((std::vector<std::size_t>{2, 3}), checks.begun());
    EXPECT_EQ(1u, gate.underWay());
    checks.leave(3);
    EXPECT_EQ(0u, gate.underWay());
    // A check that left already, or never entered, changes nothing.
    checks.leave(3);
    checks.leave(1, 10, true);
    EXPECT_EQ(0u, gate.underWay());
    EXPECT_EQ(1u, gate.window());
}

TEST(ConnectionCheckGate, TheWindowFollowsTheAnswers) {
    struct Step {
        int tookMs;
        bool answered;
    };
    struct Case {
        const char* name;
        std::size_t first;
        std::size_t most;
        /// Outcomes of checks that all began before the first of them ended.
        std::vector<Step> steps;
        std::size_t window;
    };
    const Case cases[] = {
        {"answers soon widen it by one each", 4, 100, {{10, true}, {20, true}, {249, true}}, 7},
        {"up to its largest", 4, 5, {{10, true}, {10, true}, {10, true}}, 5},
        {"a late answer halves it", 8, 100, {{250, true}}, 4},
        {"once for the checks of one round", 8, 100, {{600, true}, {900, true}, {1000, false}}, 4},
        {"never below one", 1, 100, {{900, true}}, 1},
        {"an answer after the gate opened closes it to its largest", 4, 100, {{1000, false}, {20, true}}, 100},
        {"and paces again", 4, 100, {{1000, false}, {300, true}}, 50},
        {"no answer once the target answered halves it", 8, 100, {{10, true}, {1000, false}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionCheckGate gate(c.first, c.most, SOON);
        Checks checks(gate, c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            checks.enter(i);
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            checks.leave(i, c.steps[i].tookMs, c.steps[i].answered);
        }
        EXPECT_EQ(c.window, gate.window());
    }
}

// After a cut, the checks begun before it end late as well: they saw the
// window that was cut, and cut it no more. A check begun after the cut that
// is late again cuts it again.
TEST(ConnectionCheckGate, EachRoundCutsTheWindowOnce) {
    ConnectionCheckGate gate(8, 100, SOON);
    Checks checks(gate, 12);
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(checks.enter(i));
    }
    for (std::size_t i = 8; i < 12; ++i) {
        ASSERT_FALSE(checks.enter(i));
    }
    checks.leave(0, 800, true);
    EXPECT_EQ(4u, gate.window());
    EXPECT_TRUE(checks.begun().empty()) << "seven under way against a window of four";
    for (std::size_t i = 1; i < 5; ++i) {
        checks.leave(i, 800, true);
    }
    EXPECT_EQ(4u, gate.window());
    EXPECT_EQ(std::vector<std::size_t>{8}, checks.begun());
    checks.leave(8, 800, true);
    EXPECT_EQ(2u, gate.window());
}

// The first checks have the target to themselves: none of them answered
// says the target answers none of these probes, and the rest begin at once.
TEST(ConnectionCheckGate, ASilentTargetOpensTheGate) {
    ConnectionCheckGate gate(2, 6, SOON);
    Checks checks(gate, 21);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(i < 2, checks.enter(i));
    }
    checks.leave(0, 1000, false);
    EXPECT_EQ(SIZE_MAX, gate.window());
    EXPECT_EQ(19u, gate.underWay());
    EXPECT_EQ(18u, checks.begun().size());
    EXPECT_TRUE(checks.enter(20));
}

} // namespace
} // namespace vx::test
