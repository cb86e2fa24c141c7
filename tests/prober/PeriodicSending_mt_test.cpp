// Periodic sending on a running executor, through a recording raw sender
// (no raw socket, no root): which probe leaves on which tick, in which order,
// how many timer chains serve a schedule, and the grid the ticks keep. Times
// are lower bounds only (a timer never fires early; a loaded machine makes
// any of them late). Also: ring sends of a task without a ring, and
// finishAllTasks.
#include "prober/ProbeTaskExecutor.h"

#include "net/Connection.h"
#include "support/EngineTestSupport.h"
#include "support/Eventually.h"
#include "utils/TimeUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using test::LogScope;

const char* const EXECUTOR_LOGGER = "vx.test.periodic.executor";

// Records every probe that leaves: its marker (the payload's one byte) and
// the monotonic time.
class RecordingSender : public IRawSender {
public:
    struct Sent {
        uint8_t marker;
        time_duration at;
    };

    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

    RawSendResult send(net::Connection&, const PacketPtr& packet) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Sent{packet->getBytes().back(), utils::monotonicNow()});
        return RawSendResult::ok();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

// An executor whose probes go to `sender` instead of a raw socket.
std::shared_ptr<ProbeTaskExecutor> seamExecutor(int threads, const std::shared_ptr<RecordingSender>& sender) {
    return std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(EXECUTOR_LOGGER), threads, 1, false, sender);
}

std::shared_ptr<net::Connection> udpConnection() {
    auto connection = std::make_shared<net::Connection>(1, 2, 3);
    connection->layer3_.sourceAddress = boost::asio::ip::make_address("198.18.0.1");
    connection->layer3_.destinationAddress = boost::asio::ip::make_address("198.18.0.2");
    connection->setUdp(40000, 5000);
    return connection;
}

// A task whose handlers the case scripts; it ends a grace time after the
// last probe the case expects, so that a probe too many is seen too.
class CadenceTask : public test::TestTask {
public:
    CadenceTask() : TestTask("CadenceTask") { setConnection(udpConnection()); }

    std::deque<PacketPtr> series(std::initializer_list<uint8_t> markers) {
        std::deque<PacketPtr> packets;
        for (uint8_t marker : markers) {
            packets.push_back(connection_->buildPacket(1, &marker));
        }
        return packets;
    }
    ProbeTaskExecutor& engine() { return static_cast<ProbeTaskExecutor&>(services()); }

    /// Where a grid begins: a monotonic reading taken before the schedule
    /// could have read its own (before a registration, or once the strand a
    /// tick waits for is free), so no tick of that grid precedes it.
    void anchor() {
        std::lock_guard<std::mutex> lock(anchorsMutex_);
        anchors_.push_back(utils::monotonicNow());
    }
    std::vector<time_duration> anchors() const {
        std::lock_guard<std::mutex> lock(anchorsMutex_);
        return anchors_;
    }

private:
    mutable std::mutex anchorsMutex_;
    std::vector<time_duration> anchors_;
};

struct Tick {
    std::vector<uint8_t> markers;
    /// Intervals after the current anchor.
    int grid;
    /// This tick begins a new grid: the case's next anchor becomes current
    /// (the first tick takes the first anchor).
    bool newGrid = false;
};

struct CadenceCase {
    const char* name;
    int threads;
    int intervalMs;
    /// Registers the series, from the task's start.
    std::function<void(CadenceTask&, const time_duration& interval)> start;
    /// Reacts to the probe with this marker having been sent.
    std::function<void(CadenceTask&, const time_duration& interval, uint8_t marker)> onSent;
    std::vector<Tick> ticks;
    /// Timer chains started, and ticks armed in all.
    int chains;
    int arms;
    /// The executor-wide schedule's lines, in order.
    std::vector<std::string> executorLines;
    /// Lines that must be among the executor's.
    std::vector<std::string> alsoLogged;
};

const std::string MORE = "TRACE More periodic packets to send, rescheduling periodic sending";
const std::string EMPTIED = "TRACE queue is empty, remove entry from vector";
const std::string FINISHED = "TRACE task is finished, remove entry from vector";
const std::string STOPPED = "TRACE no more periodic packets to send, stopping periodic sending";

std::vector<CadenceCase> cadenceCases() {
    return {
        {"TaskSeriesOfFive",
         2,
         100,
         [](CadenceTask& t, const time_duration& interval) {
             auto packets = t.series({1, 2, 3, 4, 5});
             t.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), packets, interval, false, {});
             EXPECT_TRUE(packets.empty());
         },
         {},
         {{{1}, 0}, {{2}, 1}, {{3}, 2}, {{4}, 3}, {{5}, 4}},
         1,
         5,
         {},
         {}},
        {"ExecutorWideThreeAndFive",
         1,
         100,
         [](CadenceTask& t, const time_duration& interval) {
             auto three = t.series({1, 2, 3});
             auto five = t.series({11, 12, 13, 14, 15});
             t.engine().schedulePeriodicPackets(t.shared_from_this(), three, interval, {});
             t.engine().schedulePeriodicPackets(t.shared_from_this(), five, interval, {});
             EXPECT_TRUE(three.empty());
             EXPECT_TRUE(five.empty());
         },
         {},
         {{{1, 11}, 0}, {{2, 12}, 1}, {{3, 13}, 2}, {{14}, 3}, {{15}, 4}},
         1,
         5,
         {MORE, MORE, EMPTIED, MORE, MORE, EMPTIED, STOPPED},
         {}},
        {"SecondSeriesJoinsTheTickingSchedule",
         4,
         60,
         [](CadenceTask& t, const time_duration& interval) {
             auto packets = t.series({1, 2, 3, 4, 5});
             t.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), packets, interval, false, {});
         },
         [](CadenceTask& t, const time_duration& interval, uint8_t marker) {
             if (marker == 2) {
                 auto more = t.series({11, 12, 13});
                 t.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), more, interval, false, {});
             }
         },
         {{{1}, 0}, {{2}, 1}, {{3, 11}, 2}, {{4, 12}, 3}, {{5, 13}, 4}},
         1,
         5,
         {},
         {}},
        {"CancelStopsTheChain",
         4,
         60,
         [](CadenceTask& t, const time_duration& interval) {
             auto packets = t.series({1, 2, 3, 4, 5});
             t.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), packets, interval, false, {});
         },
         [](CadenceTask& t, const time_duration& interval, uint8_t marker) {
             if (marker == 2) {
                 t.engine().cancelPeriodicSending(t.shared_from_this(), interval);
             }
         },
         {{{1}, 0}, {{2}, 1}},
         1,
         3,
         {},
         {}},
        {"LateTickRestartsTheGrid",
         2,
         50,
         [](CadenceTask& t, const time_duration& interval) {
             auto packets = t.series({1, 2, 3, 4});
             t.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), packets, interval, false, {});
         },
         [](CadenceTask& t, const time_duration& interval, uint8_t marker) {
             if (marker == 2) {
                 // Holds the task's strand: the next tick comes two intervals late at least.
                 std::this_thread::sleep_for(std::chrono::microseconds(3 * interval.total_microseconds()));
                 t.anchor();
             }
         },
         {{{1}, 0}, {{2}, 1}, {{3}, 0, true}, {{4}, 1}},
         1,
         4,
         {},
         {"TRACE resetting rescheduling periodic timer to 50"}},
        {"CancelAndRescheduleFromTheSendHandler",
         4,
         40,
         [](CadenceTask& t, const time_duration& interval) {
             auto packets = t.series({1, 2, 3, 4, 5});
             t.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), packets, interval, false, {});
         },
         [](CadenceTask& t, const time_duration& interval, uint8_t marker) {
             if (marker == 2) {
                 // A mode fallback: the rest of the series goes, a new one comes.
                 t.engine().cancelPeriodicSending(t.shared_from_this(), interval);
                 auto again = t.series({11, 12, 13});
                 t.anchor();
                 t.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), again, interval, false, {});
             }
         },
         {{{1}, 0}, {{2}, 1}, {{11}, 0, true}, {{12}, 1}, {{13}, 2}},
         2,
         6,
         {},
         {}},
    };
}

class PeriodicSending : public ::testing::TestWithParam<CadenceCase> {
protected:
    void SetUp() override { ProbeTaskExecutor::setStandaloneMode(true); }
};

TEST_P(PeriodicSending, TicksSendInOrderOnTheGrid) {
    const CadenceCase& c = GetParam();
    const time_duration interval = milliseconds(c.intervalMs);
    LogScope logs(EXECUTOR_LOGGER);
    LogScope quiet("vx.test.task", log4cxx::Level::getOff());
    const auto sender = std::make_shared<RecordingSender>();
    auto executor = seamExecutor(c.threads, sender);
    executor->start();

    std::size_t expected = 0;
    for (const Tick& tick : c.ticks) {
        expected += tick.markers.size();
    }
    auto task = std::make_shared<CadenceTask>();
    task->onStart = [&](test::TestTask& t) {
        static_cast<CadenceTask&>(t).anchor();
        c.start(static_cast<CadenceTask&>(t), interval);
    };
    task->onSent = [&](test::TestTask& t, const PacketPtr& packet, const boost::system::error_code& error) {
        EXPECT_FALSE(error) << error.message();
        if (c.onSent) {
            c.onSent(static_cast<CadenceTask&>(t), interval, packet->getBytes().back());
        }
        if (static_cast<std::size_t>(t.sent) == expected) {
            // A grace of three intervals shows a probe too many.
            static_cast<CadenceTask&>(t).engine().scheduleTaskCallback(t.shared_from_this(), interval * 3,
                                                                       [&t] { t.finish(); });
        }
    };
    executor->addProbeTask(task);
    executor->waitForProbeTask(task);
    executor->stop();

    const auto sent = sender->sent();
    std::vector<uint8_t> markers;
    for (const auto& s : sent) {
        markers.push_back(s.marker);
    }
    std::vector<uint8_t> wanted;
    for (const Tick& tick : c.ticks) {
        wanted.insert(wanted.end(), tick.markers.begin(), tick.markers.end());
    }
    ASSERT_EQ(wanted, markers);

    // Each tick no earlier than its place on the grid of its anchor. The
    // slack covers the timer's own clock against the monotonic one.
    const time_duration slack = interval / 10;
    const std::vector<time_duration> anchors = task->anchors();
    std::size_t index = 0;
    std::size_t grids = 0;
    time_duration anchor;
    for (const Tick& tick : c.ticks) {
        if (index == 0 || tick.newGrid) {
            ASSERT_LT(grids, anchors.size()) << "a grid without its anchor";
            anchor = anchors[grids++];
        }
        EXPECT_GE(sent[index].at - anchor, interval * tick.grid - slack)
            << "probe " << int(sent[index].marker) << " left before its tick";
        index += tick.markers.size();
    }

    int chains = 0;
    int arms = 0;
    std::vector<std::string> executorLines;
    for (const auto& line : logs.log->lines()) {
        chains += line == "TRACE rescheduling periodic timer to NOW" ? 1 : 0;
        arms += line.rfind("TRACE rescheduling periodic timer to ", 0) == 0 ? 1 : 0;
        if (line == MORE || line == EMPTIED || line == FINISHED || line == STOPPED) {
            executorLines.push_back(line);
        }
    }
    EXPECT_EQ(c.chains, chains) << logs.log->all();
    EXPECT_EQ(c.arms, arms) << logs.log->all();
    EXPECT_EQ(c.executorLines, executorLines);
    for (const auto& line : c.alsoLogged) {
        EXPECT_TRUE(logs.log->contains(line)) << line << "\n" << logs.log->all();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodicSending, ::testing::ValuesIn(cadenceCases()),
                         [](const ::testing::TestParamInfo<CadenceCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PeriodicSendingEdges, RefusedRegistrationsLeaveTheSeriesWithTheCaller) {
    ProbeTaskExecutor::setStandaloneMode(true);
    LogScope quiet("vx.test.task", log4cxx::Level::getOff());
    const auto sender = std::make_shared<RecordingSender>();
    auto executor = seamExecutor(2, sender);
    executor->start();
    auto task = std::make_shared<CadenceTask>();
    task->setFilter("");
    std::string emptyError;
    std::string captureError;
    std::size_t kept = 0;
    task->onStart = [&](test::TestTask& t) {
        auto& self = static_cast<CadenceTask&>(t);
        std::deque<PacketPtr> none;
        try {
            self.engine().schedulePeriodicPackets(t.shared_from_this(), none, milliseconds(10), {});
        } catch (const std::runtime_error& e) {
            emptyError = e.what();
        }
        // A capture that cannot open fails the registration, not a tick.
        auto packets = self.series({1, 2});
        try {
            self.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), packets, milliseconds(10), true, {});
        } catch (const PcapException& e) {
            captureError = e.what();
        }
        kept = packets.size();
        self.engine().scheduleTaskCallback(t.shared_from_this(), milliseconds(50), [&t] { t.finish(); });
    };
    executor->addProbeTask(task);
    executor->waitForProbeTask(task);
    executor->stop();
    EXPECT_EQ("Scheduling a container with zero packets.", emptyError);
    EXPECT_EQ("Unable to acquire pcap, the filter is missing", captureError);
    EXPECT_EQ(2u, kept);
    EXPECT_TRUE(sender->sent().empty());
}

TEST(PeriodicSendingEdges, RingSendWithoutRingIsReportedOnceAndNothingLeaves) {
    ProbeTaskExecutor::setStandaloneMode(true);
    LogScope logs("vx.test.task", log4cxx::Level::getWarn());
    const auto sender = std::make_shared<RecordingSender>();
    auto executor = seamExecutor(2, sender);
    executor->start();
    auto task = std::make_shared<CadenceTask>();
    std::vector<int> errors;
    std::size_t reportedSize = 99;
    task->onStart = [&](test::TestTask& t) {
        auto& self = static_cast<CadenceTask&>(t);
        const auto packets = self.series({1, 2, 3, 4});
        self.engine().sendTaskPacketsOnRing(t.shared_from_this(), {packets.begin(), packets.end()}, 2, milliseconds(10),
                                            {});
    };
    task->onSent = [&](test::TestTask& t, const PacketPtr& packet, const boost::system::error_code& error) {
        errors.push_back(error.value());
        reportedSize = packet->getBytes().size();
        t.finish();
    };
    executor->addProbeTask(task);
    executor->waitForProbeTask(task);
    executor->stop();
    EXPECT_EQ(std::vector<int>{ENODEV}, errors);
    EXPECT_EQ(0u, reportedSize) << "the report of a batch carries an empty packet";
    EXPECT_TRUE(logs.log->contains("WARN Ring buffer not initialized.")) << logs.log->all();
    EXPECT_TRUE(sender->sent().empty());
}

TEST(PeriodicSendingEdges, FinishAllTasksEndsRunningAndQueuedTasksAndStopsEverySchedule) {
    ProbeTaskExecutor::setStandaloneMode(true);
    LogScope quiet("vx.test.task", log4cxx::Level::getOff());
    const auto sender = std::make_shared<RecordingSender>();
    auto executor = seamExecutor(4, sender);
    executor->start();
    std::vector<std::shared_ptr<CadenceTask>> running;
    for (int i = 0; i < 3; ++i) {
        auto task = std::make_shared<CadenceTask>();
        task->onStart = [i](test::TestTask& t) {
            auto& self = static_cast<CadenceTask&>(t);
            auto packets = self.series({uint8_t(10 * i + 1), uint8_t(10 * i + 2), uint8_t(10 * i + 3)});
            if (i == 0) {
                self.engine().schedulePeriodicPackets(t.shared_from_this(), packets, milliseconds(200), {});
            } else {
                self.engine().schedulePeriodicPacketsByTask(t.shared_from_this(), packets, milliseconds(200), false,
                                                            {});
            }
        };
        executor->runProbeTask(task, TaskDoneCallback());
        running.push_back(task);
    }
    // Each has sent its first probe: its series ticks.
    ASSERT_TRUE(vx::test::eventually([&] { return sender->sent().size() == 3; }));
    auto queued = std::make_shared<CadenceTask>();
    executor->addProbeTask(queued);

    executor->finishAllTasks();
    for (const auto& task : running) {
        executor->waitForProbeTask(task);
        EXPECT_TRUE(task->isFinished());
        EXPECT_EQ(ProbeTask::ENGINE_END_TEXT, task->abortReason);
    }
    // The queued one ends in place of its start, and its owner's wait returns.
    executor->waitForProbeTask(queued);
    executor->stop(); // nothing pending or running any more
    EXPECT_EQ(0, queued->starts);
    EXPECT_TRUE(queued->isFinished());
    EXPECT_EQ(ProbeTask::ENGINE_END_TEXT, queued->abortReason);
}

} // namespace
} // namespace vx::ravlet::prober
