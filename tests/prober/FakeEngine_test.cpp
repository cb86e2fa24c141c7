// The synchronous fake engine keeps the engine's contract towards tasks:
// sends reported once (through the engine's own sender, with its back-off
// retries and slow-send rule), reply time-outs, delayed and periodic sends on
// the manual clock, timers and cancellation, completion rules.

#include "support/FakeEngine.h"

#include "asio/SocketBuffer.h"
#include "support/EngineTestSupport.h"
#include "support/PacketFixtures.h"
#include "support/RecordingRawSockets.h"
#include "support/StubSocket.h"

#include <gtest/gtest.h>

#include "prober/PcapException.h"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using test::TestTask;
using vx::test::FakeEngine;

// These tests drive FakeEngine by hand and compare what it recorded with what the task was told. A
// test starts a task through the fixture, whose onStart hook does the sending or scheduling, then
// moves the manual clock with advance() or lets waiting work run with runReady(). The results are
// read from three places: the engine's list of sends, its packets in flight and pending timers,
// and the counters of the TestTask. Probes carry a one-byte marker, so that a recorded send can be
// traced back to its place in a series.
net::PacketPtr probe(uint8_t marker) {
    return std::make_shared<net::packet::Packet>(vx::test::udpProbe(false, {marker}));
}

// The engine is a member so that the onStart lambdas can reach it through the fixture, and so that
// a test can replace it with a fresh one between cases.
class FakeEngineTest : public ::testing::Test {
protected:
    // When this returns, onStart has already run. Inside the hook the caller's own variable for
    // the task is not assigned yet, which is why the hooks work with the TestTask they are given
    // and its shared_from_this().
    std::shared_ptr<TestTask> startTask(std::function<void(TestTask&)> onStart) {
        auto task = std::make_shared<TestTask>();
        task->setConnection(vx::test::recordingConnection());
        task->onStart = std::move(onStart);
        engine->addProbeTask(task);
        engine->runReady();
        return task;
    }
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    // Silences the task logger, as many cases provoke failures on purpose; a test that checks
    // messages opens a LogScope of its own for the same logger.
    test::LogScope quiet{"vx.test.task", log4cxx::Level::getOff()};
};

TEST_F(FakeEngineTest, SendsAreRecordedAndReportedOnce) {
    auto task = startTask([&](TestTask& t) {
        // This fails one whole send with its retries, not one attempt, so the first probe is lost
        // and the second leaves normally.
        engine->failNextSends(EAGAIN);
        engine->sendTaskPacket(t.shared_from_this(), probe(1), seconds(1), true, {});
        engine->sendTaskPacket(t.shared_from_this(), probe(2), seconds(1), true,
                               [](PacketEntry& entry) { entry.packet = probe(3); });
    });
    ASSERT_EQ(2u, engine->sends().size());
    EXPECT_EQ(EAGAIN, engine->sends()[0].error);
    EXPECT_EQ(0, engine->sends()[1].error);
    // Both sends are reported, the failed one included.
    EXPECT_EQ(2, task->sent);
    // The hook's packet went out and is the one in flight; the failed one is not.
    ASSERT_EQ(1u, engine->inFlight(task).size());
    EXPECT_EQ(engine->sends()[1].packet, engine->inFlight(task).front());
    // The hook swapped probe 2 for probe 3 just before the send, and the record must hold the
    // swapped packet.
    EXPECT_EQ(probe(3)->getBytes(), engine->sends()[1].packet->getBytes());
}

// A send goes through the engine's own sender: a refused attempt is retried
// after 1, 2, 4 ... 512 microseconds on the manual clock, the hook runs before
// each attempt, and one report follows the attempt that left or the last one
// refused; a slow send is timed on the clock it moves.
TEST_F(FakeEngineTest, SendsTakeTheEnginesRetriesAndSlowSendRule) {
    // The waits add up: 3 refusals cost 1 + 2 + 4 = 7 microseconds, and 10 cost 1 + 2 + ... + 512
    // = 1023. The first attempt and ten retries make 11 attempts, so 10 refusals still let the
    // packet out while 11 use up the retries.
    const struct {
        const char* name;
        std::function<void(FakeEngine&)> script;
        int attempts;         ///< hook calls
        int error;            ///< what handlePacketSent got
        // Taken before the attempt that left, so it includes the back-off but not the length of a
        // slow send: 7 after three refusals, yet 0 for a send that lasts 9999 microseconds.
        int64_t sentAtMicros; ///< its send time, after the start of the send
        int64_t endMicros;    ///< the clock once it was reported
        // True in the ETIMEDOUT case as well: that packet did leave, only too slowly, so a reply
        // to it can still come.
        bool inFlight;
        // The threshold lies at exactly 10 ms: 9.999 ms passes in silence, 10 ms is reported.
        const char* warning; ///< nullptr: none
    } cases[] = {
        {"EAGAIN 3 times, then it leaves", [](FakeEngine& e) { e.refuseNextSend(EAGAIN, 3); }, 4, 0, 7, 7, true,
         nullptr},
        {"EPERM 10 times: the last retry leaves", [](FakeEngine& e) { e.refuseNextSend(EPERM, 10); }, 11, 0, 1023, 1023,
         true, nullptr},
        {"EPERM past the retries", [](FakeEngine& e) { e.refuseNextSend(EPERM, 11); }, 11, EPERM, 1023, 1023, false,
         nullptr},
        {"EAGAIN on every attempt", [](FakeEngine& e) { e.failNextSends(EAGAIN); }, 11, EAGAIN, 1023, 1023, false,
         nullptr},
        {"ENOBUFS is not retried", [](FakeEngine& e) { e.refuseNextSend(ENOBUFS, 11); }, 1, ENOBUFS, 0, 0, false,
         nullptr},
        {"a send of 9.999 ms", [](FakeEngine& e) { e.slowNextSend(microseconds(9999)); }, 1, 0, 0, 9999, true, nullptr},
        {"a send of 10 ms", [](FakeEngine& e) { e.slowNextSend(milliseconds(10)); }, 1, 0, 0, 10000, true,
         "high sendto overhead: 10 ms"},
        {"a send of 100 ms", [](FakeEngine& e) { e.failNextSends(ETIMEDOUT); }, 1, ETIMEDOUT, 0, 100000, true,
         "high sendto overhead: 100 ms"},
    };
    for (const auto& c : cases) {
        // Each case runs both at once and after a delay of 5 ms, since both ways must follow the
        // same rules.
        for (const bool delayed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (delayed ? ", delayed" : ""));
            // A new engine for each case, so that the counters, the recorded sends and any
            // leftover script do not carry over into the next one.
            engine = FakeEngine::create();
            // The fixture has turned this logger off; warnings have to be let through again here
            // to be counted.
            test::LogScope logs("vx.test.task", log4cxx::Level::getWarn());
            const auto delay = delayed ? milliseconds(5) : milliseconds(0);
            int attempts = 0;
            std::vector<int> errors;
            const auto t0 = engine->now();
            auto task = startTask([&](TestTask& t) {
                // Set before the script and the send, so that no report can be missed.
                t.onSent = [&](TestTask&, const PacketPtr&, const boost::system::error_code& error) {
                    errors.push_back(error.value());
                };
                c.script(*engine);
                // The hook runs before each attempt, refused ones included, which makes its calls
                // a count of the attempts.
                const BeforeSendHook count = [&attempts](PacketEntry&) { ++attempts; };
                if (delayed) {
                    engine->sendTaskPacketAfter(t.shared_from_this(), probe(1), delay, seconds(1), count);
                } else {
                    engine->sendTaskPacket(t.shared_from_this(), probe(1), seconds(1), true, count);
                }
            });
            // Sets off the delayed send; for the immediate one the delay is zero and the clock
            // stays where it is.
            engine->advance(delay);

            EXPECT_EQ(c.attempts, attempts);
            EXPECT_EQ(std::vector<int>{c.error}, errors);
            EXPECT_EQ(t0 + delay + microseconds(c.sentAtMicros), task->lastSendTime);
            // The send itself moves the clock on from where advance() was asked to go: a delayed
            // send with ten refusals ends at 5000 + 1023 = 6023 microseconds after t0.
            EXPECT_EQ(t0 + delay + microseconds(c.endMicros), engine->now());
            EXPECT_EQ(c.inFlight ? 1u : 0u, engine->inFlight(task).size());
            ASSERT_EQ(1u, engine->sends().size());
            // The task hears ETIMEDOUT, but the record keeps the result of the send itself, which
            // succeeded.
            EXPECT_EQ(c.error == ETIMEDOUT ? 0 : c.error, engine->sends()[0].error);
            EXPECT_EQ(c.inFlight ? 1u : 0u, engine->stats().packetsSent.load());
            // Refused attempts are counted one by one: 4 attempts of which the last left give 3
            // errors, 11 refused ones give 11, and a slow send that left gives none.
            EXPECT_EQ(uint32_t(c.attempts - (c.inFlight ? 1 : 0)), engine->stats().errors.load());
            if (c.warning) {
                EXPECT_EQ(1, logs.log->count(c.warning)) << logs.log->all();
            } else {
                EXPECT_EQ(0, logs.log->count("high sendto overhead")) << logs.log->all();
            }
            // The reply time-out counts from the end of the send.
            engine->advance(seconds(1) - microseconds(1));
            EXPECT_EQ(0, task->expired);
            // The last microsecond of the full second: a packet in flight expires exactly now, and
            // one that never left does not expire at all.
            engine->advance(microseconds(1));
            EXPECT_EQ(c.inFlight ? 1 : 0, task->expired.load());
            EXPECT_EQ(0u, engine->pendingTimerCount());
        }
    }
}

// Three kinds of probe side by side: one with a time-out of 300 ms, one with none
// (not_a_date_time), and one that has a time-out but is sent without capture.
TEST_F(FakeEngineTest, UnansweredProbesExpireWithTheirTimeout) {
    auto task = startTask([&](TestTask& t) {
        engine->sendTaskPacket(t.shared_from_this(), probe(1), milliseconds(300), true, {});
        engine->sendTaskPacket(t.shared_from_this(), probe(2), boost::posix_time::not_a_date_time, true, {});
        engine->sendTaskPacket(t.shared_from_this(), probe(3), milliseconds(100), false, {});
    });
    engine->advance(milliseconds(299));
    EXPECT_EQ(0, task->expired);
    // The clock now stands at exactly 300 ms, so a time-out is due at its time and not one tick
    // later.
    engine->advance(milliseconds(1));
    EXPECT_EQ(1, task->expired);
    EXPECT_EQ(milliseconds(300), task->lastExpiredTimeout);
    engine->advance(seconds(3600));
    EXPECT_EQ(1, task->expired); // no time-out, and no capture: never
    // What remains is probe 2, which waits without limit; probe 1 has expired and probe 3 was not
    // in flight to begin with.
    EXPECT_EQ(1u, engine->inFlight(task).size());
}

TEST_F(FakeEngineTest, DelayedAndPeriodicSendsFollowTheClock) {
    const auto t0 = engine->now();
    auto task = startTask([&](TestTask& t) {
        engine->sendTaskPacketAfter(t.shared_from_this(), probe(9), milliseconds(50), {});
        std::deque<net::PacketPtr> series{probe(1), probe(2), probe(3), probe(4)};
        engine->schedulePeriodicPacketsByTask(t.shared_from_this(), series, milliseconds(10), true, {});
        // The engine takes the packets out of the caller's container, so a series that was
        // accepted cannot be handed over twice by mistake.
        EXPECT_TRUE(series.empty());
        std::deque<net::PacketPtr> none;
        EXPECT_THROW(engine->schedulePeriodicPacketsByTask(t.shared_from_this(), none, milliseconds(10), false, {}),
                     std::runtime_error);
    });
    engine->advance(milliseconds(25));
    // The first packet goes out at once and the others follow at 10 and 20 ms; the fourth would be
    // due at 30 ms.
    ASSERT_EQ(3u, engine->sends().size());
    EXPECT_EQ(t0, engine->sends()[0].sendTime);
    EXPECT_EQ(t0 + milliseconds(10), engine->sends()[1].sendTime);
    EXPECT_EQ(t0 + milliseconds(20), engine->sends()[2].sendTime);
    // A schedule is named by its task and its interval. Cancelling it drops probe 4 but leaves the
    // single delayed send of the same task alone.
    engine->cancelPeriodicSending(task, milliseconds(10));
    engine->advance(milliseconds(100));
    ASSERT_EQ(4u, engine->sends().size());
    EXPECT_EQ(t0 + milliseconds(50), engine->sends()[3].sendTime);
    // This form of the delayed send takes no time-out and asks for no capture.
    EXPECT_FALSE(engine->sends()[3].capture);
}

// The offsets from t0 of the recorded sends, in milliseconds, and their packets' markers.
std::vector<std::pair<int64_t, uint8_t>> sendsSince(const FakeEngine& engine, boost::posix_time::time_duration t0) {
    std::vector<std::pair<int64_t, uint8_t>> out;
    for (const auto& send : engine.sends()) {
        // The marker is the last byte of the packet, so it can be read back without parsing the
        // headers.
        out.emplace_back((send.sendTime - t0).total_milliseconds(), send.packet->getBytes().back());
    }
    return out;
}

std::deque<net::PacketPtr> series(std::initializer_list<uint8_t> markers) {
    std::deque<net::PacketPtr> packets;
    for (const uint8_t marker : markers) {
        packets.push_back(probe(marker));
    }
    return packets;
}

TEST_F(FakeEngineTest, ATaskScheduleOfOneIntervalTicksOnceAndCancelStopsIt) {
    using Sends = std::vector<std::pair<int64_t, uint8_t>>;
    const auto t0 = engine->now();
    const auto interval = milliseconds(10);
    auto task = startTask([&](TestTask& t) {
        auto first = series({1, 2, 3});
        engine->schedulePeriodicPacketsByTask(t.shared_from_this(), first, interval, true, {});
        EXPECT_TRUE(first.empty());
    });
    engine->advance(milliseconds(15));
    // A second series for the ticking interval joins it: one tick serves
    // both, the rate stays one tick per interval.
    auto second = series({11, 12});
    // Registered at 15 ms, the series waits for the tick at 20 ms, where 11 leaves together with
    // 3, and 12 follows at 30 ms. A chain of its own would have sent them at 15 and 25 ms.
    engine->schedulePeriodicPacketsByTask(task, second, interval, false, {});
    engine->advance(milliseconds(100));
    EXPECT_EQ((Sends{{0, 1}, {10, 2}, {20, 3}, {20, 11}, {30, 12}}), sendsSince(*engine, t0));
    EXPECT_EQ(0u, engine->pendingTimerCount());
    EXPECT_EQ(3u, engine->inFlight(task).size()) << "only the first series captures";

    // Cancelled from the task's own handler and registered again (a mode
    // fallback does this): the old chain stops, the new one starts at once.
    const auto t1 = engine->now();
    bool fellBack = false;
    task->onSent = [&](TestTask& t, const PacketPtr& packet, const boost::system::error_code&) {
        // The flag lets the fallback happen only once; the packets of the new series pass through
        // this same handler.
        if (!fellBack && packet->getBytes().back() == 22) {
            fellBack = true;
            engine->cancelPeriodicSending(t.shared_from_this(), interval);
            auto again = series({31, 32});
            engine->schedulePeriodicPacketsByTask(t.shared_from_this(), again, interval, false, {});
        }
    };
    auto third = series({21, 22, 23, 24});
    engine->schedulePeriodicPacketsByTask(task, third, interval, false, {});
    engine->advance(milliseconds(100));
    const Sends all = sendsSince(*engine, t1);
    // The list holds the sends from the first half too, so only the last four are compared. 23 and
    // 24 must be missing, and 31 leaves in the same instant as 22, without waiting for another
    // interval.
    EXPECT_EQ((Sends{{0, 21}, {10, 22}, {10, 31}, {20, 32}}), Sends(all.end() - 4, all.end()));
    EXPECT_EQ(0u, engine->pendingTimerCount());
}

// Three series of two tasks share one interval of 100 ms. Each tick takes one packet from each
// series that still has some, in the order of registration: 1 and 11 at 0 ms, down to 15 alone at
// 400 ms.
TEST_F(FakeEngineTest, ExecutorWideScheduleServesEverySeriesOfItsIntervalUntilTheyRunDry) {
    using Sends = std::vector<std::pair<int64_t, uint8_t>>;
    const auto t0 = engine->now();
    auto done = startTask({});
    auto task = startTask([&](TestTask& t) {
        auto a = series({1, 2, 3});
        auto b = series({11, 12, 13, 14, 15});
        auto c = series({21, 22});
        engine->schedulePeriodicPackets(t.shared_from_this(), a, milliseconds(100), {});
        engine->schedulePeriodicPackets(t.shared_from_this(), b, milliseconds(100), {});
        engine->schedulePeriodicPackets(done, c, milliseconds(100), {});
        // The task ends after its series was accepted but before the step is over, so 21 and 22
        // are already in the schedule when they have to be dropped.
        done->finish();
    });
    engine->advance(seconds(1));
    // The ended task's series is dropped unsent.
    EXPECT_EQ((Sends{{0, 1}, {0, 11}, {100, 2}, {100, 12}, {200, 3}, {200, 13}, {300, 14}, {400, 15}}),
              sendsSince(*engine, t0));
    // Once the longest series has run dry, the schedule does not arm its timer again.
    EXPECT_EQ(0u, engine->pendingTimerCount());
}

TEST_F(FakeEngineTest, RefusedRegistrationsKeepTheSeriesAndARingSendWithoutRingIsReported) {
    auto task = startTask({});
    std::deque<net::PacketPtr> none;
    try {
        engine->schedulePeriodicPackets(task, none, milliseconds(10), {});
        FAIL() << "an empty series was scheduled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Scheduling a container with zero packets.", e.what());
    }
    auto packets = series({1, 2});
    engine->failNextCapture("no capture here");
    EXPECT_THROW(engine->schedulePeriodicPacketsByTask(task, packets, milliseconds(10), true, {}), PcapException);
    // The capture is set up before packets are taken out, so after the exception the caller still
    // has both and can schedule them again.
    EXPECT_EQ(2u, packets.size());
    engine->advance(milliseconds(100));
    // The refused registration left no schedule behind that would send later.
    EXPECT_TRUE(engine->sends().empty());

    test::LogScope logs("vx.test.task", log4cxx::Level::getWarn());
    std::vector<int> errors;
    task->onSent = [&](TestTask&, const PacketPtr&, const boost::system::error_code& error) {
        errors.push_back(error.value());
    };
    engine->sendTaskPacketsOnRing(task, {probe(1), probe(2)}, 2, milliseconds(1), {});
    EXPECT_TRUE(errors.empty()) << "reported before the task's strand ran it";
    engine->runReady();
    // Two packets were handed over, but the missing ring is reported once for the batch and not
    // once per packet.
    EXPECT_EQ(std::vector<int>{ENODEV}, errors);
    EXPECT_TRUE(logs.log->contains("Ring buffer not initialized.")) << logs.log->all();
    EXPECT_TRUE(engine->sends().empty());
}

TEST_F(FakeEngineTest, TimersFireOnTheClockOrEndCancelled) {
    int calls = 0;
    bool insideStart = false;
    auto task = startTask([&](TestTask& t) {
        insideStart = true;
        // A callback without a delay still does not run within the call that schedules it. It
        // waits until the current step is over, which the flag insideStart checks.
        engine->scheduleTaskCallback(t.shared_from_this(), boost::posix_time::not_a_date_time, [&] {
            ++calls;
            EXPECT_FALSE(insideStart);
        });
        engine->scheduleTaskTimeout(t.shared_from_this(), milliseconds(10), 1)->cancel();
        engine->scheduleCaptureTimeout(t.shared_from_this(), milliseconds(20));
        insideStart = false;
    });
    // The callback has run although the clock was not moved: the runReady() in startTask() was
    // enough.
    EXPECT_EQ(1, calls);
    // Passes both 10 and 20 ms, so the cancelled time-out had its chance to fire and only the
    // capture time-out did.
    engine->advance(milliseconds(30));
    EXPECT_EQ(0, task->timeouts);
    EXPECT_EQ(1, task->captureExpired);
    engine->scheduleTaskTimeout(task, milliseconds(5), 2);
    // The task ends with its 5 ms timer still armed; the timer must neither reach the task nor
    // stay in the count of pending ones.
    task->finish();
    engine->advance(milliseconds(10));
    EXPECT_EQ(0, task->timeouts); // done first
    EXPECT_EQ(0u, engine->pendingTimerCount());
}

// A step that keeps the strand busy past a timer's time: the timer fires
// meanwhile, so the step's cancel comes too late, and its handler runs once
// the step is over; a timer still to come is cancelled as usual.
TEST_F(FakeEngineTest, ATimerThatFallsDueWhileTheStrandIsBusyFiresAfterTheStep) {
    std::vector<int> ran;
    auto task = startTask([&](TestTask& t) {
        const auto self = t.shared_from_this();
        const auto due = engine->scheduleTaskCallback(self, milliseconds(10), [&] { ran.push_back(1); });
        const auto later = engine->scheduleTaskCallback(self, milliseconds(50), [&] { ran.push_back(2); });
        // Moves the clock to 20 ms within the step: the timer for 10 ms is past due by then, the
        // one for 50 ms is not.
        engine->busyFor(milliseconds(20));
        due->cancel();
        later->cancel();
        EXPECT_TRUE(ran.empty());
    });
    // No advance() was needed: the handler that was already due ran as soon as the strand was
    // free, within startTask().
    EXPECT_EQ((std::vector<int>{1}), ran);
    EXPECT_EQ(0u, engine->pendingTimerCount());
    // Takes the clock beyond 50 ms, where the second timer would have fired had its cancel come
    // too late as well.
    engine->advance(milliseconds(100));
    EXPECT_EQ((std::vector<int>{1}), ran);
}

// The fake matches through the engine's own capture dispatch: a task that
// ends inside its handlePacketArrived leaves nothing in flight, and none of
// its reply time-outs is still armed.
TEST_F(FakeEngineTest, EndingInsideTheMatchLeavesNothingInFlight) {
    auto task = startTask([&](TestTask& t) {
        engine->sendTaskPacket(t.shared_from_this(), probe(1), seconds(1), true, {});
        engine->sendTaskPacket(t.shared_from_this(), probe(2), seconds(1), true, {});
    });
    task->onArrived = [](TestTask& t, const net::PacketPtr&, const net::PacketPtr&) {
        // The task ends while the engine is still in the middle of matching, before the handler
        // has returned its answer.
        t.finish();
        return true;
    };
    ASSERT_EQ(2u, engine->inFlight(task).size());
    EXPECT_TRUE(engine->deliver(task, probe(9)));
    EXPECT_TRUE(engine->isDone(task));
    // Two probes were in flight, but after the first match ended the task, the second was not
    // offered to it.
    EXPECT_EQ(1, task->arrived);
    EXPECT_TRUE(engine->inFlight(task).empty());
    EXPECT_EQ(0u, engine->pendingTimerCount());
    // Goes past the one-second time-outs of both probes, which must not reach the finished task.
    engine->advance(seconds(2));
    EXPECT_EQ(0, task->expired);
}

// The same capture failure and missing-filter error as the engine's, from
// the first capture set-up of a filter.
TEST_F(FakeEngineTest, CaptureSetUpFailsAsTheEngines) {
    // Built by hand, since startTask() makes its task with the default arguments.
    auto task = std::make_shared<TestTask>("TestTask", "");
    task->onStart = [&](TestTask& t) { engine->startPacketCapture(t.shared_from_this()); };
    engine->addProbeTask(task);
    engine->runReady();
    // The failure reaches the task as the reason of its abort; it does not come out of runReady()
    // as an exception.
    EXPECT_EQ("Unable to acquire pcap, the filter is missing", task->abortReason);

    auto failing = std::make_shared<TestTask>();
    failing->onStart = [&](TestTask& t) { engine->startPacketCapture(t.shared_from_this()); };
    // Has to be set before runReady(), because the capture is asked for as soon as the task
    // starts.
    engine->failNextCapture("pcap_activate: no such device");
    engine->addProbeTask(failing);
    engine->runReady();
    EXPECT_EQ("pcap_activate: no such device", failing->abortReason);
    EXPECT_TRUE(engine->isDone(failing));
}

TEST_F(FakeEngineTest, WaitingIsForDoneTasksOnly) {
    auto task = startTask({});
    // Waiting for a task that still runs is refused with an exception instead of blocking the
    // test.
    EXPECT_THROW(engine->waitForProbeTask(task), std::runtime_error);
    task->finish();
    EXPECT_NO_THROW(engine->waitForProbeTask(task));

    auto inline_ = std::make_shared<TestTask>();
    bool done = false;
    inline_->onStart = [](TestTask& t) { t.finish(); };
    engine->runProbeTaskInline(inline_, [&done](ProbeTaskPtr) { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(inline_->hasStarted()); // start() only: no start protocol
    // Finishing inside start() must call the completion callback exactly once.
    EXPECT_EQ(1, engine->callbackCount(inline_));
}

// What a server task reads: the test hands it accepted sockets and completes
// its reads with bytes, through buffers the engine made.
TEST_F(FakeEngineTest, SocketReadsAreCompletedWithTheTestsBytes) {
    struct Reader : TestTask {
        void handleSocketTcpAccept(const boost::system::error_code& error, std::shared_ptr<asio::ISocket>) override {
            accepts += error ? 0 : 1;
        }
        void handleSocketRead(const boost::system::error_code& error,
                              std::shared_ptr<asio::SocketBuffer> buffer) override {
            lastError = error;
            // The bytes are copied out and then consumed. Without advance() below, they would
            // still be in the buffer at the next completion, and the end of the stream would not
            // show an empty read.
            read.assign(buffer->readPtr(), buffer->readPtr() + buffer->size());
            buffer->advance(buffer->size());
        }
        int accepts = 0;
        boost::system::error_code lastError;
        std::vector<uint8_t> read;
    };
    auto task = std::make_shared<Reader>();
    engine->addProbeTask(task);
    engine->runReady();
    // No read has been started yet, so there is no buffer the bytes could go into.
    EXPECT_THROW(engine->completeSocketRead(task, {1}), std::logic_error);

    // A null socket will do, as the handler looks only at the error.
    engine->acceptSocket(task, nullptr);
    EXPECT_EQ(1, task->accepts);
    const auto buffer =
        engine->createSocketBuffer(std::weak_ptr<asio::ISocket>(), asio::Endpoint("198.18.0.2", 40000, 1, 1), 2);
    engine->startSocketRead(task, boost::posix_time::not_a_date_time, nullptr, buffer, 0);
    engine->completeSocketRead(task, {1, 2, 3, 4});
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), task->read);
    EXPECT_EQ("198.18.0.2", buffer->getEndpoint().getAddress());
    // An end of stream without bytes still calls the read handler, which gets the error and an
    // empty buffer.
    engine->completeSocketRead(task, {}, boost::asio::error::eof);
    EXPECT_EQ(boost::asio::error::eof, task->lastError);
    EXPECT_TRUE(task->read.empty());
}

// A stream reaches a task only while it runs, as the engine's reads do: one
// that ends within the stream hears no more of it, and one that has ended
// hears nothing.
TEST_F(FakeEngineTest, AStreamReachesNoFinishedTask) {
    struct Reader : TestTask {
        void handleSocketRead(const boost::system::error_code&, std::shared_ptr<asio::SocketBuffer> buffer) override {
            ++reads;
            // Empties the buffer before it is handed to the next read, so that the bytes already
            // seen do not come again.
            buffer->clear();
            if (reads == 2) {
                // Ends the task without starting another read, while the stream still has bytes to
                // give.
                finish();
                return;
            }
            services().startSocketRead(shared_from_this(), boost::posix_time::not_a_date_time, socket, buffer, 0);
        }
        asio::ISocketPtr socket = std::make_shared<vx::test::StubSocket>();
        int reads = 0;
    };
    auto task = std::make_shared<Reader>();
    engine->addProbeTask(task);
    engine->runReady();
    // The task's own socket is used for the buffer, the reads and the stream, so the read that the
    // handler starts again belongs to the same stream.
    const auto buffer = engine->createSocketBuffer(task->socket, asio::Endpoint(), 2);
    engine->startSocketRead(task, boost::posix_time::not_a_date_time, task->socket, buffer, 0);
    engine->deliverStream(task, task->socket, {1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(task->isFinished());
    // Exactly two: the first read started another, the second ended the task, and the rest of the
    // six bytes was not delivered.
    EXPECT_EQ(task->reads, 2);
    // A new stream for the ended task must return quietly and leave the count as it was.
    engine->deliverStream(task, task->socket, {7, 8});
    EXPECT_EQ(task->reads, 2);
}

} // namespace
} // namespace vx::ravlet::prober
