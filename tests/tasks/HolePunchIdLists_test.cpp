// The list texts of the hole-punch task's log lines.

#include "HolePunchIdLists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace vx::ravlet {
namespace {

TEST(FormatIdList, ListsInContainerOrder) {
    EXPECT_EQ(formatIdList(std::set<AgentId>{}), "[]");
    EXPECT_EQ(formatIdList(std::set<AgentId>{12, 7}), "[7,12]");
    EXPECT_EQ(formatIdList(std::vector<uint16_t>{5000, 5001}), "[5000,5001]");
}

} // namespace
} // namespace vx::ravlet
