// The model task on the fake engine: one table of what can become of its one
// datagram, and its capture filter against the packets a capture may show.
// A new task's test starts as a copy of this file.

#include "support/ModelDatagramTask.h"

#include "net/Connection.h"
#include "support/FakeEngine.h"
#include "support/PingTestSupport.h"
#include "support/TaskTestSupport.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vx::ravlet {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using prober::ProbeTaskResult;
using vx::test::FakeEngine;
namespace pkt = net::packet;

const time_duration WAIT = milliseconds(1000);

/// What the raw socket does with the probe.
enum class Send { LEAVES, REFUSED, SLOW };
/// What comes 10 ms after the probe left.
enum class Event {
    ANSWER,
    ANSWER_STAMPED_BEFORE_THE_SEND, ///< the wall clock stepped back meanwhile
    OWN_PROBE,                      ///< the capture shows the probe itself
    ANSWER_FROM_ANOTHER_PORT,
    NOTHING,
    HARD_DEADLINE, ///< its owner gave the task 5 ms in all
    ENGINE_STOP,
};

struct ModelCase {
    const char* name;
    bool ipv6;
    Send send;
    Event event;
    bool waitsOut; ///< the task is still waiting after the event: the reply time-out ends it
    ProbeTaskResult::Status status;
    const char* text;    ///< statusText
    int64_t roundTripMs; ///< -1: none measured
};

const ModelCase kModelCases[] = {
    {"answered_v4", false, Send::LEAVES, Event::ANSWER, false, ProbeTaskResult::SUCCESS, "", 10},
    {"answered_v6", true, Send::LEAVES, Event::ANSWER, false, ProbeTaskResult::SUCCESS, "", 10},
    // The send took 100 ms (reported as ETIMEDOUT), but the probe left.
    {"slow_send_answered", false, Send::SLOW, Event::ANSWER, false, ProbeTaskResult::SUCCESS, "", 110},
    // The figure is kept, but the sanity check will not let it pass as a success.
    {"answer_stamped_before_the_send", true, Send::LEAVES, Event::ANSWER_STAMPED_BEFORE_THE_SEND, false,
     ProbeTaskResult::SANITY_CHECK_FAILED, "SANITY_CHECK_FAILED", -10},
    {"own_probe", false, Send::LEAVES, Event::OWN_PROBE, true, ProbeTaskResult::TIMEOUT, "TIMEOUT", -1},
    {"answer_from_another_port", true, Send::LEAVES, Event::ANSWER_FROM_ANOTHER_PORT, true, ProbeTaskResult::TIMEOUT,
     "TIMEOUT", -1},
    {"silence", false, Send::LEAVES, Event::NOTHING, true, ProbeTaskResult::TIMEOUT, "TIMEOUT", -1},
    {"refused_send", true, Send::REFUSED, Event::NOTHING, false, ProbeTaskResult::CUSTOM_MESSAGE,
     "send failed: Operation not permitted", -1},
    {"hard_deadline", false, Send::LEAVES, Event::HARD_DEADLINE, false, ProbeTaskResult::TIMEOUT, "TIMEOUT", -1},
    {"stopped_by_the_engine", true, Send::LEAVES, Event::ENGINE_STOP, false, ProbeTaskResult::CUSTOM_MESSAGE,
     prober::ProbeTask::ENGINE_END_TEXT, -1},
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

/// A UDP datagram between the test ends, as captured.
pkt::PacketPtr datagram(bool ipv6, bool fromTarget, uint16_t sourcePort, uint16_t destinationPort) {
    const char* source = ipv6 ? test::SOURCE_V6 : test::SOURCE_V4;
    const char* target = ipv6 ? test::TARGET_V6 : test::TARGET_V4;
    pkt::Packet packet = fromTarget ? test::ipFrom(target, source, ipv6) : test::ipFrom(source, target, ipv6);
    pkt::UdpLayer udp;
    udp.setSourcePort(sourcePort);
    udp.setDestinationPort(destinationPort);
    packet.push(udp);
    packet.push(pkt::RawLayer(std::vector<uint8_t>(4, 0x42)));
    return test::captured(packet);
}

std::shared_ptr<net::Connection> openConnection(bool ipv6) {
    auto connection = test::labConnection(net::Layer4Protocol::UDP, ipv6); // 40000 > 5060
    EXPECT_TRUE(connection->openRawSockets());
    return connection;
}

class ModelDatagramTable : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelDatagramTable, OneDatagramAnsweredOrTimedOut) {
    const ModelCase& row = GetParam();
    auto engine = FakeEngine::create();
    auto task = std::make_shared<ModelDatagramTask>(log4cxx::Logger::getLogger("vx.test.model"),
                                                    openConnection(row.ipv6), WAIT);
    if (row.send == Send::REFUSED) {
        engine->failNextSends(EPERM); // every attempt, the engine's retries included
    } else if (row.send == Send::SLOW) {
        engine->slowNextSend(milliseconds(100));
    }
    if (row.event == Event::HARD_DEADLINE) {
        task->setHardDeadline(milliseconds(5)); // before the task is added
    }
    engine->addProbeTask(task);
    engine->runReady();

    ASSERT_EQ(1u, engine->sends().size());
    const FakeEngine::Send& sent = engine->sends()[0];
    EXPECT_TRUE(sent.capture);
    EXPECT_EQ(WAIT, sent.timeout);
    EXPECT_EQ(row.send == Send::REFUSED ? 0u : 1u, engine->inFlight(task).size());
    const pkt::PacketPtr probe = sent.packet;

    engine->advance(milliseconds(10));
    switch (row.event) {
    case Event::ANSWER:
        EXPECT_TRUE(engine->deliver(task, test::udpAnswer(row.ipv6, probe, {1, 2, 3}, 1)));
        break;
    case Event::ANSWER_STAMPED_BEFORE_THE_SEND:
        EXPECT_TRUE(
            engine->deliver(task, test::udpAnswer(row.ipv6, probe, {1, 2, 3}, 1), sent.sendTime - milliseconds(10)));
        break;
    case Event::OWN_PROBE:
        EXPECT_FALSE(engine->deliver(task, test::captured(*probe)));
        break;
    case Event::ANSWER_FROM_ANOTHER_PORT:
        EXPECT_FALSE(engine->deliver(task, datagram(row.ipv6, true, 5061, 40000)));
        break;
    case Event::ENGINE_STOP:
        engine->finishAllTasks();
        engine->runReady();
        break;
    case Event::NOTHING:
    case Event::HARD_DEADLINE:
        break;
    }
    EXPECT_EQ(!row.waitsOut, engine->isDone(task));
    engine->advance(WAIT);

    ASSERT_TRUE(engine->isDone(task));
    const ModelDatagramTask::Results& result = task->getModelResults();
    EXPECT_EQ(row.status, result.getStatus());
    EXPECT_EQ(row.text, result.statusText());
    if (row.roundTripMs == -1) {
        EXPECT_TRUE(result.roundTrip.is_not_a_date_time());
    } else {
        EXPECT_EQ(milliseconds(row.roundTripMs), result.roundTrip);
    }
    // Nothing of the task stays armed or in flight once it is done.
    EXPECT_TRUE(engine->inFlight(task).empty());
    EXPECT_EQ(0u, engine->pendingTimerCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelDatagramTable, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The filter lets through the answer's direction only; the task's own test
// of the ends (above) is what stands where a filter cannot tell them apart.
class ModelDatagramFilter : public ::testing::TestWithParam<bool> {};

TEST_P(ModelDatagramFilter, PassesTheAnswerOnly) {
    const bool ipv6 = GetParam();
    ModelDatagramTask task(log4cxx::Logger::getLogger("vx.test.model"), openConnection(ipv6), WAIT);
    const std::string filter = task.getCaptureFilter();
    EXPECT_TRUE(test::filterPasses(filter, *datagram(ipv6, true, 5060, 40000))) << filter;
    EXPECT_FALSE(test::filterPasses(filter, *datagram(ipv6, false, 40000, 5060))) << "own probe: " << filter;
    EXPECT_FALSE(test::filterPasses(filter, *datagram(ipv6, true, 5061, 40000))) << "another port: " << filter;
    EXPECT_FALSE(test::filterPasses(filter, *datagram(ipv6, true, 5060, 40001))) << "another port: " << filter;
}

INSTANTIATE_TEST_SUITE_P(IpVersions, ModelDatagramFilter, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "v6" : "v4"); });

} // namespace
} // namespace vx::ravlet
