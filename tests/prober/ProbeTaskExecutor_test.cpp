// Executor pieces that need no event-loop threads: task numbers and prefix
// tags, the sanity check, the counters' text, the resource line and the
// deadline watchdog (in child processes).

#include "prober/ProbeTaskExecutor.h"
#include "prober/SanityCheck.h"

#include "support/ChildProcess.h"
#include "support/EngineTestSupport.h"
#include "utils/Logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using test::LogScope;
using test::TestResult;
using test::TestTask;

// Sets the standalone mode for one test and restores it on scope exit, even when an ASSERT returns
// early. The mode is static state shared by all executors in the process, so a test that left it
// changed would affect the tests after it.
struct StandaloneGuard {
    explicit StandaloneGuard(bool on) : previous(ProbeTaskExecutor::isStandaloneMode()) {
        ProbeTaskExecutor::setStandaloneMode(on);
    }
    ~StandaloneGuard() { ProbeTaskExecutor::setStandaloneMode(previous); }
    bool previous;
};

// Only the thread count and the deadline in whole minutes vary between tests. The executor comes
// back unstarted; a test that wants tasks to run must call start() itself.
std::shared_ptr<ProbeTaskExecutor> makeExecutor(int threads = 1, int deadlineMinutes = 10) {
    return std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"), threads, deadlineMinutes,
                                               false);
}

TEST(TaskEntry, NumbersCountUpAndWrapAfter65535) {
    auto first = std::make_shared<ProbeTaskExecutor::TaskEntry>();
    auto second = std::make_shared<ProbeTaskExecutor::TaskEntry>();
    // The numbers come from one process-wide counter, so the test compares neighbours, not fixed
    // values. The cast matters: uint16_t + 1 is computed as int, so 65535 + 1 would be 65536 and
    // never equal the wrapped id 0.
    EXPECT_EQ(static_cast<uint16_t>(first->id + 1), second->id);
    // Walk the 16-bit counter up to 65535, then see it wrap.
    uint16_t id = second->id;
    // Each temporary entry takes one number and is dropped at once. If second already holds 65535
    // the loop is skipped, and the next two entries still get 0 and 1.
    while (id != 65535) {
        id = ProbeTaskExecutor::TaskEntry().id;
    }
    EXPECT_EQ(0, ProbeTaskExecutor::TaskEntry().id);
    EXPECT_EQ(1, ProbeTaskExecutor::TaskEntry().id);
}

TEST(ProbeTaskExecutor, PendingTasksGetNumberedTags) {
    // With standalone mode off, the tags are expected without raising the log level to trace.
    StandaloneGuard standalone(false);
    auto executor = makeExecutor();
    auto a = std::make_shared<TestTask>("Ping");
    auto b = std::make_shared<TestTask>("Mtu");
    executor->addProbeTask(a);
    executor->addProbeTask(b);
    const uint16_t idA = executor->getTaskId(a);
    const uint16_t idB = executor->getTaskId(b);
    EXPECT_EQ(static_cast<uint16_t>(idA + 1), idB);
    EXPECT_EQ("{Ping," + std::to_string(idA) + "} ", a->getLogger().prefix);
    EXPECT_EQ("{Mtu," + std::to_string(idB) + "} ", b->getLogger().prefix);
    // A task the executor was never given yields 0. As the counter can also wrap to 0, that value
    // alone does not prove a task unknown.
    EXPECT_EQ(0, executor->getTaskId(std::make_shared<TestTask>()));
    // Never started: destroying it does not wait for its tasks.
}

TEST(ProbeTaskExecutor, StandaloneModeTagsOnlyAtTrace) {
    StandaloneGuard standalone(true);
    auto executor = makeExecutor();
    auto quiet = std::make_shared<TestTask>("Quiet", "udp", log4cxx::Logger::getLogger("vx.test.quiet"));
    // This task has a logger of its own, held at debug, so the trace scope opened further down
    // cannot affect it.
    log4cxx::Logger::getLogger("vx.test.quiet")->setLevel(log4cxx::Level::getDebug());
    executor->addProbeTask(quiet);
    EXPECT_EQ("", quiet->getLogger().prefix);

    LogScope trace("vx.test.task");
    auto loud = std::make_shared<TestTask>("Loud");
    executor->addProbeTask(loud);
    EXPECT_EQ("{Loud," + std::to_string(executor->getTaskId(loud)) + "} ", loud->getLogger().prefix);
}

TEST(SanityCheck, CorrectsImplausibleAndUndefinedResults) {
    LogScope sanity("vx.sanity");
    const std::string undefined = "WARN {T} Sanity check failed: return code undefined";
    const std::string implausible = "WARN {T} Sanity check failed (clock  diff 0): negative round-trip time";
    // Each row gives the status and validity going in, then the status, the validator call and the
    // log lines expected. In the fourth row a single check does both steps: UNDEFINED becomes
    // SUCCESS with one warning, then validation fails and gives SANITY_CHECK_FAILED with a second.
    const struct {
        ProbeTaskResult::Status before;
        bool invalid;
        ProbeTaskResult::Status after;
        bool validated;
        std::vector<std::string> lines; ///< the sanity lines, in order
    } cases[] = {
        {ProbeTaskResult::SUCCESS, false, ProbeTaskResult::SUCCESS, true, {}},
        {ProbeTaskResult::SUCCESS, true, ProbeTaskResult::SANITY_CHECK_FAILED, true, {implausible}},
        {ProbeTaskResult::UNDEFINED, false, ProbeTaskResult::SUCCESS, true, {undefined}},
        // The success made of an undefined status is validated as any other.
        {ProbeTaskResult::UNDEFINED, true, ProbeTaskResult::SANITY_CHECK_FAILED, true, {undefined, implausible}},
        // validate() is asked about successes only.
        {ProbeTaskResult::TIMEOUT, true, ProbeTaskResult::TIMEOUT, false, {}},
        {ProbeTaskResult::CUSTOM_MESSAGE, true, ProbeTaskResult::CUSTOM_MESSAGE, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + (c.invalid ? " invalid" : " valid"));
        auto task = std::make_shared<TestTask>();
        task->appendLogPrefix("{T} ");
        task->result().status_ = c.before;
        int validations = 0;
        // The lambda holds references to validations and c, so it may only run within this
        // iteration. The text it throws is expected at the end of the logged warning.
        task->result().validator = [&] {
            ++validations;
            if (c.invalid) {
                throw std::runtime_error("negative round-trip time");
            }
        };
        // The log keeps growing over all rows, so each row looks only at lines added after this
        // point. At the fourth row two lines are already there and four afterwards, which leaves
        // two to compare.
        const std::size_t linesBefore = sanity.log->lines().size();
        checkResultSanity(log4cxx::Logger::getLogger("vx.sanity"), task, task->getResults());
        EXPECT_EQ(c.after, task->getResults()->getStatus());
        EXPECT_EQ(c.validated ? 1 : 0, validations);
        const std::vector<std::string> all = sanity.log->lines();
        const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
        // This must be an ASSERT: the loop below indexes c.lines by the number of logged lines and
        // would read past its end if more were logged than expected.
        ASSERT_EQ(c.lines.size(), lines.size()) << sanity.log->all();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(std::string::npos, lines[i].find(c.lines[i])) << lines[i];
        }
    }
    auto bare = std::make_shared<TestTask>();
    bare->appendLogPrefix("{B} ");
    // Null results are accepted and only noted at trace level.
    checkResultSanity(log4cxx::Logger::getLogger("vx.sanity"), bare, nullptr);
    EXPECT_TRUE(sanity.log->contains("TRACE {B} Task has no results"));
}

TEST(SanityCheck, TasksLogTheirOwnComplaints) {
    LogScope sanity("vx.sanity");
    auto executor = makeExecutor();
    auto task = std::make_shared<TestTask>();
    task->appendLogPrefix("{X} ");
    executor->logSanityCheck(task, "RTT of 0 ms");
    EXPECT_TRUE(sanity.log->contains("WARN {X} RTT of 0 ms"));
}

TEST(ProbeTaskExecutor, StatsText) {
    ProbeTaskExecutor::Stats stats;
    stats.packetsSent = 3;
    stats.packetsReceived = 4;
    stats.errors = 1;
    stats.bytesSent = 300;
    // The total of 8000000000 does not fit in 32 bits, so this also checks that the byte counters
    // are wider. The ull suffix makes the multiplication itself 64-bit.
    stats.bytesReceived = 4000000000ull * 2;
    std::ostringstream text;
    text << stats;
    EXPECT_EQ("packets (sent/recv/errors): 3/4/1; bytes (sent/recv): 300/8000000000", text.str());
    stats.reset();
    // Empties the stream; otherwise the second text would be appended to the first.
    text.str("");
    text << stats;
    EXPECT_EQ("packets (sent/recv/errors): 0/0/0; bytes (sent/recv): 0/0", text.str());
}

TEST(ProbeTaskExecutor, ServicesNotBuiltYetSaySo) {
    auto executor = makeExecutor();
    auto task = std::make_shared<TestTask>();
    EXPECT_THROW(executor->sendTaskPacket(task, nullptr, boost::posix_time::seconds(1), true, {}), std::logic_error);
    EXPECT_THROW(executor->createRoute(boost::asio::ip::make_address("198.18.0.1")), std::logic_error);
    // Unlike the two calls above, this getter reports the absence by returning null instead of
    // throwing.
    EXPECT_EQ(nullptr, executor->getRouteFactory());
}

// The watchdog ends the process when a started task ran past the deadline.
// Runs in a fresh copy of the test program: the abort must not take this one.
TEST(DeadlineWatchdog, DISABLED_OverrunHelper) {
    // GoogleTest skips names starting with DISABLED_ in a normal run, so this body runs only when
    // asked for, as the two tests below do through runTestProgram.
    utils::configureLogging(0);
    // A deadline of 0 minutes makes a task overdue as soon as it has run for any measurable time.
    auto executor = makeExecutor(1, 0);
    executor->start();
    auto task = std::make_shared<TestTask>("Stuck");
    // Only the presence of the variable counts, not its value.
    task->setServerTask(std::getenv("VX_TEST_SERVER_TASK") != nullptr);
    executor->runProbeTask(task, {});
    // The watchdog judges started tasks, so checking before the start could let the process
    // survive by chance.
    while (!task->hasStarted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lets the run time rise clearly above the zero deadline before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    executor->checkProbeTaskDeadlines();
    // Reached only if the check returns; both parent tests look for this word to tell the outcomes
    // apart.
    std::cout << "survived" << std::endl;
    // Ends the task so that the started executor can be destroyed without waiting on it.
    task->finish();
}

TEST(DeadlineWatchdog, TaskOverDeadlineEndsTheProcess) {
    const auto result = vx::test::runTestProgram("DeadlineWatchdog.DISABLED_OverrunHelper");
    EXPECT_NE(0, result.exitCode);
    EXPECT_NE(std::string::npos,
              result.output.find("ProbeTaskExecutor::verifyProbeTaskDeadlines saw a task running for too long: "
                                 "Task Stuck exceeded deadline ("))
        << result.output;
    // The elapsed time varies from run to run, so only the text on either side of it is compared.
    EXPECT_NE(std::string::npos, result.output.find(" ms)."));
    EXPECT_EQ(std::string::npos, result.output.find("survived"));
}

// Runs the same helper with the same zero deadline, so the server flag is the only difference.
// Exit code 0 also shows that the helper shut down normally after the check.
TEST(DeadlineWatchdog, ServerTasksAreNotWatched) {
    const auto result =
        vx::test::runTestProgram("DeadlineWatchdog.DISABLED_OverrunHelper", {{"VX_TEST_SERVER_TASK", "1"}});
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("survived"));
}

} // namespace
} // namespace vx::ravlet::prober
