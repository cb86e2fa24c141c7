// A task class as a host program writes one against the library's task
// interface: it reaches the engine through getExecutor(), ends itself by
// telling the engine, and captures and matches replies with the path
// trace's capture filter and reply test. It must build, and run on the
// engine as our own tasks do (here the fake engine).

#include "PathReplyRules.h"
#include "PathTraceProbeTask.h"
#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"
#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"
#include "support/FakeEngine.h"
#include "support/PacketFixtures.h"
#include "support/PingTestSupport.h"
#include "support/TaskTestSupport.h"

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vx::host {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using vx::ravlet::PathTraceProbeTask;
using vx::ravlet::prober::PacketPtr;
using vx::ravlet::prober::ProbeTask;
using vx::ravlet::prober::ProbeTaskResult;
using vx::test::FakeEngine;
namespace net = vx::ravlet::net;
namespace pkt = vx::ravlet::net::packet;

// Serves both as the reply time-out given with the probe and as the step by which the tests
// advance the fake clock, so a probe still unanswered after that step has run out.
const time_duration WAIT = milliseconds(500);

// One probe of the host's, answered by the destination or by a hop on the
// way, or timed out.
class HostProbeTask : public ProbeTask {
public:
    // fromDestination counts only once answered is set: summary() looks at answered first, so a
    // time-out, a failed send or an abort reads "none".
    class Results : public ProbeTaskResult {
    public:
        using ProbeTaskResult::ProbeTaskResult;
        void validate() override {}
        std::string summary() override { return answered ? (fromDestination ? "destination" : "hop") : "none"; }
        std::string report() override { return summary() + "\n"; }

        bool answered = false;
        bool fromDestination = false;
    };

    HostProbeTask(const std::shared_ptr<net::Connection>& connection, PacketPtr probe)
        : ProbeTask(log4cxx::Logger::getLogger("vx.test.host"), connection), probe_(std::move(probe)) {
        // One result object is held through two pointers: result_ keeps the concrete type for the
        // handlers below, while results_ is the inherited one. Replacing one without the other
        // would split what the task writes from what is read through the base.
        result_ = std::make_shared<Results>(connection->getSourceEndpoint(), connection->getDestinationEndpoint(), 0, 0,
                                            0, 0, 0, "");
        results_ = result_;
    }

    // Needs a bound engine, since getExecutor() is null before that, and a task owned by a
    // shared_ptr, since shared_from_this() fails without one; hence make_shared in the tests.
    void start() override { getExecutor()->sendTaskPacket(shared_from_this(), probe_, WAIT, true, {}); }
    void handlePacketSent(const PacketPtr&, time_duration, const boost::system::error_code& error) override {
        // ETIMEDOUT is let through because it reports a slow send, not a lost one: the probe may
        // have left, so the task goes on waiting for a reply or the expiry. Other errors end it at
        // once.
        if (error && error.value() != ETIMEDOUT) {
            result_->setError("send failed: " + error.message());
            done();
        }
    }
    // Returning false leaves the result and the task untouched, so a foreign packet does not end
    // the wait; the probe can still be answered or expire later.
    bool handlePacketArrived(const PacketPtr& sent, const PacketPtr& received, const time_duration&) override {
        bool fromDestination = false;
        if (!PathTraceProbeTask::isResponse(*getConnection(), sent, received, fromDestination)) {
            return false;
        }
        // The result is filled in before done(), so it is complete by the time the engine hears
        // that the task has ended.
        result_->answered = true;
        result_->fromDestination = fromDestination;
        result_->setStatus(ProbeTaskResult::SUCCESS);
        done();
        return true;
    }
    void handlePacketExpired(const PacketPtr&, time_duration) override {
        result_->setStatus(ProbeTaskResult::TIMEOUT);
        done();
    }
    // Filter and reply test come from the same class and have to agree: a reply that the filter
    // drops would never reach isResponse(), and the probe would time out although it was answered.
    std::string getCaptureFilter() override { return PathTraceProbeTask::buildCaptureFilter(*getConnection()); }
    std::string getType() const override { return "host"; }
    // Stores the reason before ending, so that whoever sees the finished task finds the text in
    // its result.
    void abort(const std::string& reason) override {
        result_->setError(reason);
        done();
    }

    Results& hostResults() const { return *result_; }

private:
    // The task tells the engine itself that it is done, once.
    void done() {
        // A failed send, a reply, an expiry and an abort all end here, and more than one of them
        // can happen to a task; the check keeps a later one from reporting it again.
        if (!isFinished()) {
            getExecutor()->taskIsDone(shared_from_this());
        }
    }

    PacketPtr probe_;
    std::shared_ptr<Results> result_;
};

// What happens 10 ms after the send. The first two must be taken as replies, the next two must be
// refused, and the last brings no packet at all.
enum class Event { DESTINATION_ANSWERS, HOP_ANSWERS, OWN_PROBE, ANOTHER_ECHO, ENGINE_STOP };

struct HostCase {
    const char* name;
    bool ipv6;
    Event event;
    bool accepted; ///< the capture answers the probe
    ProbeTaskResult::Status status;
    const char* summary;
};

// The refused packets are expected to end in TIMEOUT, not in an error: the task ignores them and
// waits until WAIT has passed.
const HostCase kHostCases[] = {
    {"destination_v4", false, Event::DESTINATION_ANSWERS, true, ProbeTaskResult::SUCCESS, "destination"},
    {"destination_v6", true, Event::DESTINATION_ANSWERS, true, ProbeTaskResult::SUCCESS, "destination"},
    {"hop_v4", false, Event::HOP_ANSWERS, true, ProbeTaskResult::SUCCESS, "hop"},
    {"hop_v6", true, Event::HOP_ANSWERS, true, ProbeTaskResult::SUCCESS, "hop"},
    {"own_probe", true, Event::OWN_PROBE, false, ProbeTaskResult::TIMEOUT, "none"},
    {"another_echo", false, Event::ANOTHER_ECHO, false, ProbeTaskResult::TIMEOUT, "none"},
    {"engine_stop", false, Event::ENGINE_STOP, false, ProbeTaskResult::CUSTOM_MESSAGE, "none"},
};

// GoogleTest finds this overload by the argument's namespace and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

// An ICMP path whose echoes carry the identifier of the probe (0x1234).
std::shared_ptr<net::Connection> icmpConnection(bool ipv6) {
    auto connection = test::labConnection(net::Layer4Protocol::ICMP, ipv6);
    connection->setEchoIds(0x1234, 0);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can be used only in functions
    // that return void.
    EXPECT_TRUE(connection->openRawSockets());
    return connection;
}

class HostTaskTable : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTaskTable, RunsOnTheEngineWithThePathRules) {
    const HostCase& row = GetParam();
    auto engine = FakeEngine::create();
    auto connection = icmpConnection(row.ipv6);
    const auto probe = std::make_shared<pkt::Packet>(test::echoProbe(row.ipv6, test::counting(32)));
    auto task = std::make_shared<HostProbeTask>(connection, probe);
    EXPECT_EQ(nullptr, task->getExecutor());
    engine->addProbeTask(task);
    // Adding the task does not finish the launch for this test: the engine's ready work is run
    // here, and the binding and the single send are checked after it.
    engine->runReady();
    EXPECT_EQ(engine, task->getExecutor());

    // Fatal, since the next line indexes the first send.
    ASSERT_EQ(1u, engine->sends().size());
    EXPECT_TRUE(engine->sends()[0].capture);
    const std::string filter = vx::ravlet::PathReplyRules::buildCaptureFilter(*connection);
    ASSERT_EQ(1u, engine->captureFilters().size());
    EXPECT_EQ(filter, engine->captureFilters()[0]);

    const char* router = row.ipv6 ? test::ROUTER_V6 : test::ROUTER_V4;
    const char* target = row.ipv6 ? test::TARGET_V6 : test::TARGET_V4;
    // ICMPv4 and ICMPv6 give the time exceeded message different type numbers, so the constant has
    // to follow the address family.
    const uint8_t timeExceeded = row.ipv6 ? pkt::Icmpv6Layer::TIME_EXCEEDED : pkt::Icmpv4Layer::TIME_EXCEEDED;
    pkt::PacketPtr capture;
    switch (row.event) {
    case Event::DESTINATION_ANSWERS:
        capture = test::echoReply(row.ipv6, target, 0x1234, 7);
        break;
    case Event::HOP_ANSWERS:
        // The sender is the router, not the target, so it is the quoted probe that ties this
        // message to the task.
        capture = test::icmpQuoting(row.ipv6, router, timeExceeded, 0, 0, *probe);
        break;
    case Event::OWN_PROBE:
        capture = test::captured(*probe);
        break;
    case Event::ANOTHER_ECHO:
        // Differs from the accepted destination reply only in the last argument, 8 instead of 7,
        // so a matching identifier 0x1234 alone must not be enough.
        capture = test::echoReply(row.ipv6, target, 0x1234, 8);
        break;
    case Event::ENGINE_STOP:
        // capture stays null in this case, which skips the delivery below; the task has to be done
        // without one.
        engine->finishAllTasks();
        engine->runReady();
        break;
    }
    // 10 ms is well within the 500 ms of WAIT, so the probe is still in flight when the capture is
    // delivered.
    engine->advance(milliseconds(10));
    if (capture) {
        EXPECT_EQ(row.accepted, engine->deliver(task, capture));
        if (row.accepted) {
            // What the task takes, its capture lets through.
            EXPECT_TRUE(test::filterPasses(filter, *capture)) << filter;
        }
    }
    EXPECT_EQ(row.accepted || row.event == Event::ENGINE_STOP, engine->isDone(task));
    // Brings the clock to 510 ms, past the time-out. Waiting tasks expire here, while for those
    // already done it checks that no late expiry changes their status.
    engine->advance(WAIT);

    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(row.status, task->hostResults().getStatus());
    EXPECT_EQ(row.summary, task->hostResults().summary());
    if (row.event == Event::ENGINE_STOP) {
        EXPECT_EQ(ProbeTask::ENGINE_END_TEXT, task->hostResults().statusText());
    }
    EXPECT_TRUE(engine->inFlight(task).empty());
    EXPECT_EQ(0u, engine->pendingTimerCount());
    // Drops the test's own reference to the engine. The null executor afterwards shows that the
    // task does not keep the engine alive.
    engine.reset();
    EXPECT_EQ(nullptr, task->getExecutor());
}

// The name column becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostTaskTable, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host may bind its task before it adds it; the engine that launches the
// task binds it to itself, and there it stays.
TEST(HostTask, BindingBeforeTheLaunchGivesWayToTheLaunchingEngine) {
    auto launching = FakeEngine::create();
    auto other = FakeEngine::create();
    const auto probe = std::make_shared<pkt::Packet>(test::echoProbe(false, test::counting(32)));
    auto task = std::make_shared<HostProbeTask>(icmpConnection(false), probe);

    // Before the launch a binding is provisional: addProbeTask() on another engine replaces it,
    // and nothing is sent through the first one.
    task->setExecutor(other);
    EXPECT_EQ(other, task->getExecutor());
    launching->addProbeTask(task);
    launching->runReady();
    EXPECT_EQ(launching, task->getExecutor());
    EXPECT_EQ(1u, launching->sends().size());
    EXPECT_TRUE(other->sends().empty());

    // Once launched, binding again to the same engine is accepted, while another engine or an
    // empty pointer throws. The check after the throws shows that a refused call leaves the
    // binding as it was.
    task->setExecutor(launching);
    EXPECT_THROW(task->setExecutor(other), std::logic_error);
    EXPECT_THROW(task->setExecutor(std::weak_ptr<vx::ravlet::prober::IProbeTaskServices>()), std::logic_error);
    EXPECT_EQ(launching, task->getExecutor());

    launching->advance(WAIT);
    ASSERT_TRUE(launching->isDone(task));
    EXPECT_EQ(ProbeTaskResult::TIMEOUT, task->hostResults().getStatus());
}

} // namespace
} // namespace vx::host
