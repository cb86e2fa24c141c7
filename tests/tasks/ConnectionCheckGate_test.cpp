// The pacing of connection checks on its own, on a clock of the test's: who
// begins when, in what order, and how the pace follows what the checks saw.

#include "ConnectionCheckGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vx::test {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using ravlet::ConnectionCheckGate;

const time_duration ROUND = milliseconds(100);
const time_duration TIMEOUT = seconds(1);

/// Checks numbered 0.. entering one gate at the test's time; records the
/// order their begin is called in, and the wakes the gate asks for.
class Checks {
public:
    Checks(ConnectionCheckGate& gate, std::size_t count) : gate_(gate), ids_(count), gone_(count, false) {}

    /// True when check `i` may begin at once; its turn is `i` unless given.
    /// Each check needs 3 answers.
    bool enter(std::size_t i, int64_t turn = -1) {
        return gate_.enter(
            &ids_[i], turn < 0 ? i : static_cast<uint64_t>(turn),
            [this, i] {
                begun_.push_back(i);
                return !gone_[i];
            },
            [this, i](const time_duration& after) {
                if (gone_[i]) {
                    return false;
                }
                wakes_.push_back(Wake{i, now + after});
                return true;
            },
            now, 3);
    }
    /// Checks 0 to `count` - 1 enter in turn where only the first may begin
    /// at once (a gate of one at a time): the rest wait.
    void enterOneAtATime(std::size_t count) {
        ASSERT_TRUE(enter(0));
        for (std::size_t i = 1; i < count; ++i) {
            ASSERT_FALSE(enter(i));
        }
    }
    /// The check is gone: its begin and its wake say so.
    void lose(std::size_t i) { gone_[i] = true; }
    void answer(std::size_t i, int rttMs, int lagMs = 0) {
        gate_.observe(&ids_[i], milliseconds(rttMs), milliseconds(lagMs), now);
    }
    void leave(std::size_t i, int received, int required = 3) {
        gate_.leave(&ids_[i], ConnectionCheckGate::Outcome{received, required, boost::posix_time::not_a_date_time},
                    now);
    }
    void leave(std::size_t i) { gate_.leave(&ids_[i]); }
    /// Ends check `i` short of answers; true when it waits for its turn again.
    bool again(std::size_t i, int received, int required = 3) {
        return gate_.again(
            &ids_[i], ConnectionCheckGate::Outcome{received, required, boost::posix_time::not_a_date_time}, i,
            [this, i] {
                begun_.push_back(i);
                return !gone_[i];
            },
            [this, i](const time_duration& after) {
                wakes_.push_back(Wake{i, now + after});
                return true;
            },
            now);
    }
    /// Moves the clock on, calling the wakes that fall due on the way.
    void advance(const time_duration& by) {
        const time_duration end = now + by;
        for (;;) {
            auto due = wakes_.end();
            for (auto it = wakes_.begin(); it != wakes_.end(); ++it) {
                if (it->at <= end && (due == wakes_.end() || it->at < due->at)) {
                    due = it;
                }
            }
            if (due == wakes_.end()) {
                break;
            }
            const Wake wake = *due;
            wakes_.erase(due);
            now = std::max(now, wake.at);
            gate_.pump(&ids_[wake.check], now);
        }
        now = end;
    }
    /// The checks whose begin was called, in order, since the last look.
    std::vector<std::size_t> begun() {
        std::vector<std::size_t> seen;
        seen.swap(begun_);
        return seen;
    }
    std::size_t wakesPending() const { return wakes_.size(); }

    time_duration now = seconds(1000);

private:
    struct Wake {
        std::size_t check;
        time_duration at;
    };

    ConnectionCheckGate& gate_;
    std::vector<char> ids_;
    std::vector<bool> gone_;
    std::vector<std::size_t> begun_;
    std::vector<Wake> wakes_;
};

std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> numbers;
    for (std::size_t i = from; i < to; ++i) {
        numbers.push_back(i);
    }
    return numbers;
}

TEST(ConnectionCheckGate, TheFirstBeginAtOnceAndTheRestAtThePaceInTheOrderOfTheirTurns) {
    ConnectionCheckGate gate(2, 2, ROUND, TIMEOUT);
    Checks checks(gate, 6);
    EXPECT_TRUE(checks.enter(0));
    EXPECT_TRUE(checks.enter(1));
    // Their tasks start in another order than their turns.
    for (std::size_t i : {5, 3, 4, 2}) {
        EXPECT_FALSE(checks.enter(i));
    }
    EXPECT_EQ(4u, gate.waiting());
    EXPECT_EQ(1u, checks.wakesPending()) << "one waiting check keeps the time for all";
    EXPECT_TRUE(checks.begun().empty()) << "nothing begins inside enter";

    checks.advance(milliseconds(49));
    EXPECT_TRUE(checks.begun().empty());
    checks.advance(milliseconds(1));
    EXPECT_EQ(std::vector<std::size_t>{2}, checks.begun()) << "two per round: one every 50 ms, lowest turn first";
    checks.advance(milliseconds(100));
    EXPECT_EQ((std::vector<std::size_t>{3, 4}), checks.begun());
    checks.advance(milliseconds(50));
    EXPECT_EQ(std::vector<std::size_t>{5}, checks.begun());
    EXPECT_EQ(0u, gate.waiting());
    EXPECT_EQ(0u, checks.wakesPending());
    EXPECT_EQ(6u, gate.underWay());
}

TEST(ConnectionCheckGate, AWaitingCheckThatEndsOrIsGoneGivesUpItsTurn) {
    ConnectionCheckGate gate(1, 1, ROUND, TIMEOUT);
    Checks checks(gate, 5);
    checks.enterOneAtATime(5);
    checks.leave(1); // ended while it waited (the run was stopped, say): it kept the time
    EXPECT_EQ(3u, gate.waiting());
    checks.lose(2); // its task is gone by its turn
    checks.advance(ROUND);
    // Check 2's begin says it never will: its start passes on at once.
    EXPECT_EQ((std::vector<std::size_t>{2, 3}), checks.begun());
    checks.lose(4); // gone while it keeps the time: its begin says so at its turn
    checks.advance(ROUND);
    EXPECT_EQ(std::vector<std::size_t>{4}, checks.begun());
    EXPECT_EQ(0u, gate.waiting());
    // A check that left already, or never entered, changes nothing.
    checks.leave(3, 3);
    checks.leave(3, 3);
    checks.leave(1, 0);
    EXPECT_EQ(1u, gate.underWay());
}

// The ways a pace that judged answers by a fixed time from a check's begin,
// and any check without an answer as ours to blame, fell to one check at a
// time and stayed there. None of them is a queue of ours: the pace keeps
// growing to its largest.
TEST(ConnectionCheckGate, WhatTheTargetDoesOfItsOwnNeverSlowsThePace) {
    struct Case {
        const char* name;
        /// For check i: the round trips of its answers (ms), then how many
        /// it got of the three it needed.
        std::vector<int> (*answers)(std::size_t i);
        int (*received)(std::size_t i);
    };
    const Case cases[] = {
        {"a far target: every answer after 300 ms",
         [](std::size_t) {
             return std::vector<int>{300, 301, 302};
         },
         [](std::size_t) { return 3; }},
        {"only the first path answers",
         [](std::size_t i) {
             return i == 0 ? std::vector<int>{1, 1, 1} : std::vector<int>{};
         },
         [](std::size_t i) { return i == 0 ? 3 : 0; }},
        {"half the paths answer",
         [](std::size_t i) {
             return i % 2 == 0 ? std::vector<int>{1, 1, 1} : std::vector<int>{};
         },
         [](std::size_t i) { return i % 2 == 0 ? 3 : 0; }},
        {"the first two probes of each path",
         [](std::size_t) {
             return std::vector<int>{1, 1};
         },
         [](std::size_t) { return 2; }},
        {"the first 60 probes, then nothing",
         [](std::size_t i) {
             return i < 20 ? std::vector<int>{1, 1, 1} : std::vector<int>{};
         },
         [](std::size_t i) { return i < 20 ? 3 : 0; }},
        {"every answer after its own 200 to 800 ms",
         [](std::size_t i) {
             // Drawn at random, the same draws every run: runs of late
             // answers come, as from a peer whose answer times vary.
             std::mt19937 draw(static_cast<uint32_t>(i) + 1);
             std::vector<int> rtts;
             for (std::size_t probe = 0; probe < 3; ++probe) {
                 rtts.push_back(200 + static_cast<int>(draw() % 601));
             }
             std::sort(rtts.begin(), rtts.end());
             return rtts;
         },
         [](std::size_t) { return 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionCheckGate gate(10, 200, ROUND, TIMEOUT, 100000);
        const std::size_t count = 3000;
        Checks checks(gate, count);
        std::size_t entered = 0;
        for (; entered < count; ++entered) {
            checks.enter(entered);
        }
        std::vector<std::size_t> underWay = range(0, 10);
        std::size_t largest = 0;
        // Each check's answers are told as it begins.
        std::vector<std::pair<time_duration, std::size_t>> ends;
        for (std::size_t i : underWay) {
            ends.emplace_back(checks.now + (c.received(i) >= 3 ? milliseconds(300) : TIMEOUT), i);
        }
        for (int step = 0; step < 40; ++step) {
            checks.advance(ROUND);
            for (std::size_t i : checks.begun()) {
                const std::vector<int> rtts = c.answers(i);
                for (int rtt : rtts) {
                    checks.answer(i, rtt);
                }
                // Answered in full, it ends after its last answer; else at its time-out.
                ends.emplace_back(checks.now + (c.received(i) >= 3 ? milliseconds(rtts.back()) : TIMEOUT), i);
            }
            for (auto it = ends.begin(); it != ends.end();) {
                if (it->first <= checks.now) {
                    checks.leave(it->second, c.received(it->second));
                    it = ends.erase(it);
                } else {
                    ++it;
                }
            }
            largest = std::max(largest, gate.perRound());
        }
        EXPECT_EQ(200u, largest);
        EXPECT_EQ(200u, gate.perRound());
        EXPECT_EQ(0u, gate.waiting()) << "3000 checks begun within 4 s";
    }
}

// The signs that our own traffic holds answers back, each cutting in half
// once the pace the checks began at (20 in the latest round, the rate 40).
TEST(ConnectionCheckGate, AQueueOfOursHalvesThePace) {
    struct Case {
        const char* name;
        void (*show)(Checks& checks);
        std::size_t perRound;
    };
    const Case cases[] = {
        {"answers as soon as ever", [](Checks& c) { c.answer(30, 5); }, 40},
        {"round trips grown past an eighth of what the time-out leaves",
         [](Checks& c) {
             for (std::size_t i = 0; i < 80; ++i) {
                 c.answer(20 + i % 20, 5 + 125);
             }
         },
         10},
        {"a round trip grown once is not a queue",
         [](Checks& c) {
             c.answer(30, 500);
             c.answer(31, 6);
         },
         40},
        {"our own side takes the answers late",
         [](Checks& c) {
             for (std::size_t i = 0; i < 80; ++i) {
                 c.answer(20 + i % 20, 5, 130);
             }
         },
         10},
        {"too few answers where others came in full", [](Checks& c) { c.leave(30, 2); }, 10},
        {"no answer at all is the target's", [](Checks& c) { c.leave(30, 0); }, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionCheckGate gate(10, 200, ROUND, TIMEOUT);
        Checks checks(gate, 60);
        for (std::size_t i = 0; i < 60; ++i) {
            checks.enter(i);
        }
        for (std::size_t i = 0; i < 10; ++i) {
            checks.answer(i, 5, 1);
            checks.leave(i, 3);
        }
        checks.advance(ROUND);
        ASSERT_EQ(20u, gate.perRound());
        for (std::size_t i : checks.begun()) {
            checks.answer(i, 5, 1);
        }
        checks.advance(ROUND);
        ASSERT_EQ(40u, gate.perRound()) << "doubled every round while checks wait and answers come";
        c.show(checks);
        EXPECT_EQ(c.perRound, gate.perRound());
    }
}

// A cut halves the pace the checks began at, not the rate: the latest
// round's 16 began at 8 per round. After a cut, the checks begun before it
// show the queue as well: they saw the pace that was cut, and cut it no
// more. The pace then grows by an eighth (at least one) once per youth of a
// check, when the checks begun at the pace before have shown what it did;
// a check begun after the cut that shows it again cuts it again.
TEST(ConnectionCheckGate, EachRoundCutsThePaceOnceAndItGrowsBackSlowly) {
    ConnectionCheckGate gate(8, 200, ROUND, TIMEOUT);
    Checks checks(gate, 200);
    for (std::size_t i = 0; i < 200; ++i) {
        checks.enter(i);
    }
    checks.answer(0, 5);
    checks.leave(0, 3);
    checks.advance(ROUND);
    checks.begun();
    ASSERT_EQ(16u, gate.perRound());
    checks.leave(1, 1);
    EXPECT_EQ(4u, gate.perRound());
    for (std::size_t i = 2; i < 8; ++i) {
        checks.leave(i, 1);
    }
    EXPECT_EQ(4u, gate.perRound()) << "begun before the cut";
    checks.advance(ROUND);
    EXPECT_EQ(4u, gate.perRound()) << "the checks begun since are still young";
    checks.advance(TIMEOUT / 4);
    EXPECT_EQ(5u, gate.perRound()) << "grown by one: ends told it something";
    const std::vector<std::size_t> later = checks.begun();
    ASSERT_FALSE(later.empty());
    checks.leave(later.back(), 1);
    EXPECT_EQ(2u, gate.perRound());
}

// A check short of answers goes again where what the run shows puts the
// loss on our side: the target answered another check in full, and the
// check got some answers, or our traffic held answers back while it was
// under way. Its second go waits behind the checks that have not begun.
TEST(ConnectionCheckGate, ACheckShortOfAnswersLostOnOurSideGoesAgain) {
    struct Case {
        const char* name;
        bool proved;
        /// A queue of ours shows while check 1 is under way.
        bool queued;
        int received;
        bool again;
    };
    const Case cases[] = {
        {"some answers, others in full", true, false, 2, true},
        {"no answer while our traffic held answers back", true, true, 0, true},
        {"no answer, nothing held back: a silent path", true, false, 0, false},
        {"some answers, none ever in full: the target's way", false, false, 2, false},
        {"no answer, none ever in full", false, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionCheckGate gate(2, 2, ROUND, TIMEOUT);
        Checks checks(gate, 6);
        for (std::size_t i = 0; i < 6; ++i) {
            checks.enter(i);
        }
        checks.answer(0, 5);
        checks.leave(0, c.proved ? 3 : 2);
        for (int i = 0; i < c.received; ++i) {
            checks.answer(1, 5);
        }
        checks.advance(ROUND);
        EXPECT_EQ((std::vector<std::size_t>{2, 3}), checks.begun());
        if (c.queued) {
            for (std::size_t i = 0; i < 80; ++i) {
                checks.answer(2, 5 + 200);
            }
        }
        EXPECT_EQ(c.again, checks.again(1, c.received));
        EXPECT_EQ(c.again ? 3u : 2u, gate.waiting());
        checks.advance(TIMEOUT);
        const std::vector<std::size_t> next = checks.begun();
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(4u, next.front());
        EXPECT_EQ(c.again, std::count(next.begin(), next.end(), 1) == 1);
        if (c.again) {
            EXPECT_EQ(1u, next.back()) << "behind the checks that had not begun";
        }
    }
}

// The last checks of their first go begin at the highest pace of the run: a
// check that goes again begins once they are no longer young, or have
// ended, and not beside them, where the pace would let it.
TEST(ConnectionCheckGate, ACheckThatGoesAgainWaitsForTheLastFirstGoesToShowThePace) {
    for (const bool end : {false, true}) {
        SCOPED_TRACE(end ? "the last first goes end" : "the last first goes age");
        ConnectionCheckGate gate(10, 200, ROUND, TIMEOUT);
        Checks checks(gate, 4);
        ASSERT_TRUE(checks.enter(0));
        ASSERT_TRUE(checks.enter(1));
        for (int i = 0; i < 3; ++i) {
            checks.answer(0, 5);
        }
        checks.leave(0, 3);
        checks.answer(1, 5);
        checks.answer(1, 5);
        checks.advance(ROUND);
        ASSERT_TRUE(checks.enter(2));
        ASSERT_TRUE(checks.enter(3));
        ASSERT_TRUE(checks.again(1, 2));
        // Young for a quarter of the time-out beyond the longest round trip.
        const time_duration youth = TIMEOUT / 4 + milliseconds(5);
        checks.advance(youth - milliseconds(1));
        EXPECT_TRUE(checks.begun().empty()) << "the pace lets it, the first goes are young";
        if (end) {
            checks.leave(2, 3);
            EXPECT_TRUE(checks.begun().empty()) << "one first go is still young";
            checks.leave(3, 3);
        } else {
            checks.advance(milliseconds(1));
        }
        EXPECT_EQ(std::vector<std::size_t>{1}, checks.begun());
    }
}

// A check that goes again has no go after it: it takes two starts of the
// pace, one round apart where a first go takes one.
TEST(ConnectionCheckGate, ChecksThatGoAgainBeginAtHalfThePace) {
    ConnectionCheckGate gate(1, 1, ROUND, TIMEOUT);
    Checks checks(gate, 4);
    checks.enterOneAtATime(4);
    for (int i = 0; i < 3; ++i) {
        checks.answer(0, 5);
    }
    checks.leave(0, 3);
    std::vector<std::vector<std::size_t>> rounds;
    for (int round = 0; round < 3; ++round) {
        checks.advance(ROUND);
        rounds.push_back(checks.begun());
    }
    EXPECT_EQ((std::vector<std::vector<std::size_t>>{{1}, {2}, {3}}), rounds) << "first goes, one a round";
    for (std::size_t i = 1; i < 4; ++i) {
        checks.answer(i, 5);
        ASSERT_TRUE(checks.again(i, 1));
    }
    rounds.clear();
    for (int round = 0; round < 6; ++round) {
        checks.advance(ROUND);
        rounds.push_back(checks.begun());
    }
    EXPECT_EQ((std::vector<std::vector<std::size_t>>{{1}, {}, {2}, {}, {3}, {}}), rounds);
}

// A check still under way once it is no longer young tells a loss at once
// where it has answers, too few; one that has all it needs waits only for
// the answers of its last probes (a far target), and one with none may face
// a silent path: neither moves the pace.
TEST(ConnectionCheckGate, ACheckNoLongerYoungTellsALossOnlyWhenItLacksAnswers) {
    for (int answers : {0, 2, 3}) {
        SCOPED_TRACE(answers);
        ConnectionCheckGate gate(10, 200, ROUND, TIMEOUT);
        Checks checks(gate, 3);
        ASSERT_TRUE(checks.enter(0));
        ASSERT_TRUE(checks.enter(1));
        checks.answer(0, 5);
        checks.leave(0, 3);
        for (int i = 0; i < answers; ++i) {
            checks.answer(1, 5);
        }
        checks.advance(TIMEOUT / 4 + milliseconds(10));
        checks.enter(2);
        EXPECT_EQ(answers == 2 ? 1u : 10u, gate.perRound());
    }
}

// Checks that still wait for answers that do not come (a silent path, after
// its probes and their round trips) are no longer young and are not counted;
// young ones are, up to the bound.
TEST(ConnectionCheckGate, OnlyYoungChecksCountAgainstTheBound) {
    ConnectionCheckGate gate(10, 10, ROUND, TIMEOUT, 15);
    Checks checks(gate, 40);
    for (std::size_t i = 0; i < 40; ++i) {
        checks.enter(i);
    }
    checks.advance(ROUND);
    EXPECT_EQ(15u, gate.young());
    EXPECT_EQ(15u, gate.underWay());
    checks.advance(ROUND);
    EXPECT_EQ(15u, gate.underWay()) << "the bound holds while the pace would let more begin";
    // A quarter of the time-out after they began, the first are old.
    checks.advance(milliseconds(50));
    EXPECT_EQ(25u, gate.underWay());
    EXPECT_EQ(15u, gate.young());
}

} // namespace
} // namespace vx::test
