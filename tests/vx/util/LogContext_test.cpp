/*
 * Checks the copy that getMdcSnapshot takes of log4cxx's per-thread MDC, and what MdcScope leaves
 * there once it is destroyed. The snapshot tests compare threads; the scope tests compare the map
 * before, inside and after a scope.
 */
#include "vx/util/LogContext.h"

#include <gtest/gtest.h>
#include <log4cxx/mdc.h>

#include <map>
#include <string>
#include <thread>

namespace vx {
namespace util {
namespace {

using Map = std::map<std::string, std::string>;

// The MDC belongs to the thread and outlives a test, so it is cleared on both sides: leftovers
// would break the comparisons of whole maps.
class MdcScopeTest : public testing::Test {
protected:
    void SetUp() override { log4cxx::MDC::clear(); }
    void TearDown() override { log4cxx::MDC::clear(); }
};

TEST(GetMdcSnapshot, EmptyOnFreshThread) {
    // Filled beforehand, so that it is empty at the end only if the thread really assigned an
    // empty snapshot.
    Map snapshot{{"x", "y"}};
    std::thread([&snapshot] { snapshot = getMdcSnapshot(); }).join();
    EXPECT_TRUE(snapshot.empty());
}

TEST(GetMdcSnapshot, CopiesThisThreadOnly) {
    log4cxx::MDC::put("taskId", "1");
    log4cxx::MDC::put("a", "b");
    Map other{{"x", "y"}};
    std::thread([&other] {
        log4cxx::MDC::put("mine", "z");
        other = getMdcSnapshot();
    }).join();
    EXPECT_EQ((Map{{"a", "b"}, {"taskId", "1"}}), getMdcSnapshot());
    EXPECT_EQ((Map{{"mine", "z"}}), other);
    // This test has no fixture to clean up after it.
    log4cxx::MDC::clear();
}

TEST_F(MdcScopeTest, PutsEntriesAndRemovesThem) {
    {
        MdcScope scope({{"taskId", "7"}, {"probe", "ping"}});
        EXPECT_EQ((Map{{"probe", "ping"}, {"taskId", "7"}}), getMdcSnapshot());
    }
    EXPECT_TRUE(getMdcSnapshot().empty());
}

TEST_F(MdcScopeTest, RestoresShadowedValue) {
    log4cxx::MDC::put("taskId", "3");
    const Map entries{{"taskId", "7"}};
    {
        MdcScope scope(entries);
        EXPECT_EQ("7", log4cxx::MDC::get("taskId"));
        {
            // The inner scope must bring back 7, the value it found, and not the 3 from before the
            // outer one.
            MdcScope inner(Map{{"taskId", "8"}});
            EXPECT_EQ("8", log4cxx::MDC::get("taskId"));
        }
        EXPECT_EQ("7", log4cxx::MDC::get("taskId"));
    }
    EXPECT_EQ((Map{{"taskId", "3"}}), getMdcSnapshot());
}

TEST_F(MdcScopeTest, ChangesMadeInsideTheScope) {
    log4cxx::MDC::put("kept", "old");
    log4cxx::MDC::put("other", "1");
    {
        // The entries present at this point are what the scope puts back. It does not reset the
        // whole map, so a key added later under another name survives.
        MdcScope scope(Map{{"taskId", "7"}});
        log4cxx::MDC::put("kept", "changed");   // in the snapshot: restored
        log4cxx::MDC::put("added", "new");      // in neither map: stays
        log4cxx::MDC::remove("other");          // in the snapshot: put back
        log4cxx::MDC::put("taskId", "changed"); // the scope's key: removed
    }
    EXPECT_EQ((Map{{"added", "new"}, {"kept", "old"}, {"other", "1"}}), getMdcSnapshot());
}

} // namespace
} // namespace util
} // namespace vx
