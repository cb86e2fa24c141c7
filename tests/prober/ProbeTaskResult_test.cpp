/*
 * Checks the value objects behind a task's outcome, without an engine or a running task. The tests
 * write a result's fields directly and read them back through its getters and text methods. The
 * status decides which text is shown: a stored message for CUSTOM_MESSAGE, otherwise the text that
 * belongs to the code. Equality, merging, the display ids and the one-line ICMP descriptions are
 * covered separately.
 */
#include "prober/ProbeTaskResult.h"

#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace vx::ravlet::prober {
namespace {

using test::TestResult;

TEST(ProbeTaskResult, FreshResultIsUndefined) {
    TestResult result;
    EXPECT_EQ(ProbeTaskResult::UNDEFINED, result.getStatus());
    EXPECT_EQ("UNDEFINED", result.getMessage());
    EXPECT_EQ("UNDEFINED", result.statusText());
    EXPECT_EQ(11, result.getTaskId());
    EXPECT_EQ(22, result.getAgentId());
    EXPECT_EQ(1, result.round_);
}

TEST(ProbeTaskResult, StatusTextIsTheNameOrTheCustomMessage) {
    TestResult result;
    result.status_ = ProbeTaskResult::SUCCESS;
    EXPECT_EQ("", result.statusText());
    result.status_ = ProbeTaskResult::CONNECTION_RESET;
    EXPECT_EQ("Connection reset by peer.", result.statusText());

    // An empty message still switches the status to CUSTOM_MESSAGE, and the text stays empty
    // instead of falling back to the status name.
    result.setError("");
    EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, result.getStatus());
    EXPECT_EQ("", result.statusText());
    result.setError("target refused");
    EXPECT_EQ("target refused", result.statusText());
    // The message only speaks for CUSTOM_MESSAGE.
    result.status_ = ProbeTaskResult::TIMEOUT;
    EXPECT_EQ("TIMEOUT", result.statusText());
}

// Codes are looked up by value and the range has gaps: 10 and 999 lie between the known 9 and
// 1000, and -2 lies below CUSTOM_MESSAGE, so all three read UNKNOWN. Code 1 is known but has an
// empty text.
TEST(ProbeTaskResult, StatusNames) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {-1, "CUSTOM_MESSAGE"},
        {0, "UNDEFINED"},
        {1, ""},
        {2, "TIMEOUT"},
        {3, "INTERNAL_ERROR"},
        {4, "NO_DATA"},
        {5, "UNREACHABLE_TX_RATE"},
        {6, "Connection closed by server."},
        {7, "CLOCK_SYNC_FAILED"},
        {8, "Connection reset by peer."},
        {9, "No probe response received."},
        {1000, "SANITY_CHECK_FAILED"},
        {10, "UNKNOWN"},
        {999, "UNKNOWN"},
        {-2, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, statusName(c.code)) << c.code;
    }
    EXPECT_EQ(4, ProbeTaskResult::NO_DATA);
}

// A result type that also compares its value: inequality follows it.
class ValueResult : public TestResult {
public:
    explicit ValueResult(int value) : value(value) {}
    // A result of another type makes the cast yield null and compares unequal. The qualified base
    // call avoids virtual dispatch, which would lead back into this method.
    bool operator==(const ProbeTaskResult& other) const override {
        const auto* typed = dynamic_cast<const ValueResult*>(&other);
        return typed != nullptr && typed->value == value && ProbeTaskResult::operator==(other);
    }
    int value;
};

TEST(ProbeTaskResult, EqualityComparesStatusAndMessageOnly) {
    TestResult a;
    TestResult b;
    b.source_ = asio::Endpoint("2001:db8::1", 9, 2, 1);
    b.round_ = 5;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    b.setError("x");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);

    ValueResult one(1);
    ValueResult two(2);
    // Both results have the same status and message, so the base comparison alone would call them
    // equal. Through the base reference, != has to reach the overriding ==.
    const ProbeTaskResult& base = one;
    EXPECT_TRUE(base != two);
    EXPECT_FALSE(base == two);
}

TEST(ProbeTaskResult, MergeKeepsTheResult) {
    TestResult a;
    TestResult b;
    b.setError("other");
    // Comparing addresses shows that merge() returns the object it was called on, not a copy.
    EXPECT_EQ(&a, &a.merge(b));
    EXPECT_EQ(ProbeTaskResult::UNDEFINED, a.getStatus());
}

TEST(ProbeTaskResult, IdentifierTexts) {
    TestResult result;
    result.taskId_ = -5;
    EXPECT_EQ("-5", result.getTaskIdText());
    // Once set, a display id takes the place of the real id in the text; until then the real one
    // is shown, negative values included.
    result.displayTaskId_ = 77;
    EXPECT_EQ("77", result.getTaskIdText());
    EXPECT_EQ("22", result.getAgentIdText());
    result.displayAgentId_ = "agent-7";
    EXPECT_EQ("agent-7", result.getAgentIdText());
    EXPECT_EQ("agent-7", result.getDisplayAgentId());
    EXPECT_EQ(77, result.getDisplayTaskId());
}

TEST(IcmpDescription, NamesTypesOfBothFamilies) {
    // The family selects the names: type 2 is "packet too big" for IPv6 but has no name for IPv4.
    // A type without a name leaves only the blank before the parenthesis.
    const struct {
        bool ipv4;
        int type;
        int code;
        const char* text;
    } cases[] = {
        {true, 3, 4, "destination unreachable (type 3, code 4)"},
        {true, 11, 0, "time exceeded (type 11, code 0)"},
        {true, 34, 0, "IPv6 i-am-here  (type 34, code 0)"},
        {true, 7, 0, " (type 7, code 0)"},
        {true, 2, 0, " (type 2, code 0)"},
        {false, 2, 0, "packet too big (type 2, code 0)"},
        {false, 142, 0, "inverse neighbor discovery (type 142, code 0)"},
        {false, 143, 0, " (type 143, code 0)"},
        {false, 0, 0, " (type 0, code 0)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, icmpDescription(c.ipv4, c.type, c.code)) << c.ipv4 << " " << c.type;
    }
}

} // namespace
} // namespace vx::ravlet::prober
