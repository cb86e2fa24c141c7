// The convention every engine handler checks its error with: carry on, return
// quietly on a cancellation, throw on anything else; and a task handler's
// check, which also stops once the task has finished.
#include "prober/HandlerChecks.h"

#include "support/EngineTestSupport.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace vx::ravlet::prober {
namespace {

TEST(HandlerChecks, HandlerErrorConvention) {
    EXPECT_TRUE(checkHandlerError(boost::system::error_code(), "ctx"));
    EXPECT_FALSE(checkHandlerError(boost::asio::error::operation_aborted, "ctx"));
    try {
        checkHandlerError(boost::asio::error::bad_descriptor, "ProbeTaskExecutor::executePacketTimeout()");
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::bad_descriptor, e.code());
        EXPECT_EQ(0u, std::string(e.what()).find("ProbeTaskExecutor::executePacketTimeout()"));
    }
}

// A finished task's handler returns whatever its wait reports, even an error
// that would otherwise end the process: a late completion of a task that is
// over is no fault.
TEST(HandlerChecks, TaskHandlersStopOnceTheTaskFinished) {
    struct Case {
        const char* name;
        bool finished;
        boost::system::error_code error;
        bool runs;
    };
    const Case cases[] = {
        {"live, no error", false, {}, true},
        {"live, cancelled", false, boost::asio::error::operation_aborted, false},
        {"finished, no error", true, {}, false},
        {"finished, cancelled", true, boost::asio::error::operation_aborted, false},
        {"finished, failed", true, boost::asio::error::bad_descriptor, false},
    };
    for (const Case& c : cases) {
        auto task = std::make_shared<test::TestTask>();
        if (c.finished) {
            ASSERT_TRUE(task->setIsFinished());
        }
        EXPECT_EQ(mayRunTaskHandler(task, c.error), c.runs) << c.name;
    }

    auto live = std::make_shared<test::TestTask>();
    try {
        mayRunTaskHandler(live, boost::asio::error::bad_descriptor);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::bad_descriptor, e.code());
        EXPECT_EQ(0u, std::string(e.what()).find("ProbeTaskExecutor::executePacketTimeout()"));
    }
}

} // namespace
} // namespace vx::ravlet::prober
