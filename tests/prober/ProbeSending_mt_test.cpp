// Probe sending on a running executor through a scripted raw sender: back-off
// retries on a busy or refused socket, errors and slow sends reaching the task,
// delayed sends, each probe's own reply time-out, and captured packets offered
// to the probes in flight through the duplicate filter. Captures are handed to
// the executor's capture callback directly, on the task's strand.
#include "prober/ProbeTaskExecutor.h"
#include "prober/TaskEngineAccess.h"

#include "net/Connection.h"
#include "prober/PcapException.h"
#include "support/EngineTestSupport.h"
#include "utils/TimeUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using test::LogScope;

// Fails or slows the raw send as scripted; the clock it keeps moves only by
// the scripted send durations.
class ScriptedSender : public IRawSender {
public:
    // One scripted outcome of send(): an errno value to fail with, or 0, and the time by which the
    // sender's clock moves during the call.
    struct Attempt {
        int error = 0;              // 0: the packet leaves
        int64_t durationMicros = 0; // how long the send call takes
    };

    /// Attempts in order; the last one repeats forever.
    void script(std::deque<Attempt> attempts) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(attempts);
    }
    std::vector<time_duration> attemptTimes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return attemptTimes_;
    }
    // Reads the atomic clock without the mutex, so it does not have to wait for a send() in
    // progress.
    time_duration now() const { return microseconds(clock_.load()); }

    RawSendResult send(net::Connection&, const PacketPtr&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The back-off timers run on the wall clock: their gaps are measured on it.
        attemptTimes_.push_back(utils::wallClockNow());
        // With an empty script this default attempt stands: the send succeeds and takes no time.
        Attempt attempt;
        if (!script_.empty()) {
            attempt = script_.front();
            // The last attempt stays in the queue, which makes it repeat. With EAGAIN, EPERM, 0
            // the third send succeeds, and so would a fourth.
            if (script_.size() > 1) {
                script_.pop_front();
            }
        }
        // A failed attempt takes its time as well. Because the clock moves by exactly the scripted
        // amount, limits can be tested to the microsecond without sleeping.
        clock_ += attempt.durationMicros;
        return attempt.error == 0 ? RawSendResult::ok() : RawSendResult::failed(attempt.error);
    }

private:
    // Guards script_ and attemptTimes_, which the test's thread sets and reads while send() runs
    // on the executor's.
    mutable std::mutex mutex_;
    std::deque<Attempt> script_;
    std::vector<time_duration> attemptTimes_;
    // Microseconds, starting at one second.
    std::atomic<int64_t> clock_{1000000};
};

// An executor that sends through a ScriptedSender and times its sends on the
// sender's clock.
class ScriptedExecutor : public ProbeTaskExecutor {
public:
    // The base class is built before sender_, so it is given the parameter and not the member.
    // Both must hold the same sender, or sends would be timed on a clock that they do not move.
    explicit ScriptedExecutor(const std::shared_ptr<ScriptedSender>& sender)
        : ProbeTaskExecutor(log4cxx::Logger::getLogger("vx.test.executor"), 1, 1, false, sender), sender_(sender) {}

    time_duration monotonicNow() override { return sender_->now(); }

private:
    const std::shared_ptr<ScriptedSender> sender_;
};

// Records what the executor reports about each probe and lets a test react through callbacks. The
// records are written by the task's handlers, and the tests read them after run() has returned.
class SendTask : public test::TestTask {
public:
    SendTask(std::shared_ptr<net::Connection> connection, std::string filter = "udp")
        : TestTask("SendTask", std::move(filter)) {
        connection_ = std::move(connection);
    }
    void handlePacketExpired(const PacketPtr& packet, time_duration timeout) override {
        // The base class goes first so that its expired count is up to date when onExpired looks
        // at it; a test that ends its task at the second expiry depends on this.
        TestTask::handlePacketExpired(packet, timeout);
        std::lock_guard<std::mutex> lock(mutex);
        expiredProbes.push_back(packet);
        // The callback runs with the mutex held. It may finish the task, but locking this mutex
        // again would deadlock.
        if (onExpired) {
            onExpired(*this);
        }
    }
    void handlePacketDuplicated(const PacketPtr&, const time_duration&) override { ++duplicates; }
    void handlePacketSent(const PacketPtr& packet, time_duration sendTime,
                          const boost::system::error_code& error) override {
        {
            // Success is recorded as 0, so the vector holds one entry per report and shows a probe
            // reported twice as well as a wrong error.
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(error.value());
        }
        // Called after the error is stored and the lock released: a test's onSent may end the
        // task, and by then the record must be complete.
        TestTask::handlePacketSent(packet, sendTime, error);
    }

    std::function<void(SendTask&)> onExpired;
    std::mutex mutex;
    std::vector<PacketPtr> expiredProbes;
    std::vector<int> errors;
    std::atomic<int> duplicates{0};
};

// A connection with fixed addresses and ports, from which the tests only build packets. The
// addresses belong to the range reserved for benchmarking, and ScriptedSender puts nothing on the
// network.
std::shared_ptr<net::Connection> udpConnection() {
    auto connection = std::make_shared<net::Connection>(1, 2, 3);
    connection->layer3_.sourceAddress = boost::asio::ip::make_address("198.18.0.1");
    connection->layer3_.destinationAddress = boost::asio::ip::make_address("198.18.0.2");
    connection->setUdp(40000, 5000);
    return connection;
}

// Takes over the addresses of the UDP connection and then switches it to ICMP, so the duplicate
// test compares the two kinds between the same hosts.
std::shared_ptr<net::Connection> icmpConnection() {
    auto connection = udpConnection();
    connection->setIcmp();
    return connection;
}

// Gives each test a sender and a running executor of its own. Tests that loop over cases share
// both between rounds, which is why they compare counters with values taken before the round.
class ProbeSending : public ::testing::Test {
protected:
    void SetUp() override {
        ProbeTaskExecutor::setStandaloneMode(true);
        sender_ = std::make_shared<ScriptedSender>();
        executor_ = std::make_shared<ScriptedExecutor>(sender_);
        executor_->start();
    }
    void TearDown() override { executor_->stop(); }

    // Runs the task to its end.
    void run(const std::shared_ptr<SendTask>& task) {
        // The empty callback leaves the finished task for waitForProbeTask to collect. The tests'
        // lambdas refer to local variables, so the wait must return before those go out of scope.
        executor_->runProbeTask(task, TaskDoneCallback());
        executor_->waitForProbeTask(task);
    }

    // A capture handle without a capture, in place for the task's filter: sends
    // with capture use it, and the test hands captures to the callback itself.
    static PcapHandlePtr fakeCapture(SendTask& task) {
        auto handle = std::make_shared<PcapHandle>();
        // The entry is keyed by the task's own filter and must be in place before the first send
        // with capture looks for it, so call this before run().
        TaskEngineAccess::pcapHandles(task).emplace(task.getCaptureFilter(), handle);
        return handle;
    }

    std::shared_ptr<ScriptedSender> sender_;
    std::shared_ptr<ScriptedExecutor> executor_;
};

TEST_F(ProbeSending, BusySocketIsRetriedTenTimesWithDoublingBackOff) {
    for (const int busy : {EAGAIN, EPERM}) {
        // A single entry repeats, so every attempt of the round fails with the same error.
        sender_->script({{busy, 0}});
        const uint32_t errorsBefore = executor_->getStats().errors;
        const std::size_t attemptsBefore = sender_->attemptTimes().size();
        auto task = std::make_shared<SendTask>(udpConnection());
        std::vector<uint32_t> retryIndexes;
        task->onStart = [&](test::TestTask& t) {
            const auto self = std::static_pointer_cast<SendTask>(t.shared_from_this());
            // The hook runs before each attempt, the first included, where retryIndex is still 0.
            executor_->sendTaskPacket(self, t.getConnection()->buildPacket(0, nullptr), milliseconds(100), false,
                                      [&](PacketEntry& entry) { retryIndexes.push_back(entry.retryIndex); });
        };
        // The task ends on the report of the send. Finishing it any earlier would cut the retries
        // short.
        task->onSent = [](test::TestTask& t, const PacketPtr&, const boost::system::error_code&) { t.finish(); };
        run(task);

        // The failed attempts in between are not reported to the task: it hears of the error once,
        // after the last retry.
        EXPECT_EQ(task->errors, std::vector<int>{busy});
        EXPECT_EQ(retryIndexes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        // One first attempt and ten retries make eleven, and the statistics count each failure.
        EXPECT_EQ(executor_->getStats().errors - errorsBefore, 11u);
        const auto times = sender_->attemptTimes();
        ASSERT_EQ(times.size() - attemptsBefore, 11u);
        for (std::size_t i = 1; i < 11; ++i) {
            // Timers never fire early: each gap is at least its back-off.
            EXPECT_GE(times[attemptsBefore + i] - times[attemptsBefore + i - 1], ProbeSender::SEND_BACKOFF[i - 1]);
            // The back-off starts at 1 microsecond and doubles: retry 1 waits 1 << 0 = 1, retry 4
            // waits 1 << 3 = 8 and retry 10 waits 1 << 9 = 512 microseconds.
            EXPECT_EQ(ProbeSender::SEND_BACKOFF[i - 1], microseconds(1 << (i - 1)));
        }
        EXPECT_TRUE(TaskEngineAccess::inFlight(*task).empty());
    }
}

TEST_F(ProbeSending, OtherErrorsAreReportedAtOnceAndARetryCanSucceed) {
    struct Case {
        std::deque<ScriptedSender::Attempt> script;
        int reported;
        std::size_t attempts;
    };
    // ECONNREFUSED and ENOBUFS end the send at the first attempt. In the last case EAGAIN and
    // EPERM each lead to a retry, the third attempt succeeds, and the task sees only the 0.
    const std::vector<Case> cases = {
        {{{ECONNREFUSED, 0}}, ECONNREFUSED, 1},
        {{{ENOBUFS, 0}}, ENOBUFS, 1},
        {{{EAGAIN, 0}, {EPERM, 0}, {0, 0}}, 0, 3},
    };
    for (const auto& c : cases) {
        sender_->script(c.script);
        const std::size_t before = sender_->attemptTimes().size();
        const uint32_t sentBefore = executor_->getStats().packetsSent;
        auto task = std::make_shared<SendTask>(udpConnection());
        task->onStart = [&](test::TestTask& t) {
            executor_->sendTaskPacket(t.shared_from_this(), t.getConnection()->buildPacket(0, nullptr),
                                      boost::posix_time::not_a_date_time, false, BeforeSendHook());
        };
        task->onSent = [](test::TestTask& t, const PacketPtr&, const boost::system::error_code&) { t.finish(); };
        run(task);
        EXPECT_EQ(task->errors, std::vector<int>{c.reported});
        EXPECT_EQ(sender_->attemptTimes().size() - before, c.attempts);
        // packetsSent grows by one for the probe that left, however many attempts it took, and not
        // at all for a probe that failed.
        EXPECT_EQ(executor_->getStats().packetsSent - sentBefore, c.reported == 0 ? 1u : 0u);
    }
}

TEST_F(ProbeSending, SlowSendsAreLoggedAndTheSlowestReportedAsTimedOut) {
    struct Case {
        int64_t micros;
        int reported;
        bool warned;
    };
    // The values sit on both sides of two limits: from 10000 microseconds the send is logged, and
    // from 100000 it is also reported as ETIMEDOUT.
    for (const Case& c :
         {Case{9999, 0, false}, Case{10000, 0, true}, Case{99999, 0, true}, Case{100000, ETIMEDOUT, true}}) {
        LogScope logs("vx.test.task", log4cxx::Level::getWarn());
        sender_->script({{0, c.micros}});
        auto task = std::make_shared<SendTask>(udpConnection());
        fakeCapture(*task);
        std::size_t inFlight = 0;
        task->onStart = [&](test::TestTask& t) {
            executor_->sendTaskPacket(t.shared_from_this(), t.getConnection()->buildPacket(0, nullptr),
                                      milliseconds(500), true, BeforeSendHook());
            // Read inside the start handler, straight after the send and before finish(), because
            // ending the task clears what is in flight.
            inFlight = TaskEngineAccess::inFlight(t).size();
            t.finish();
        };
        run(task);
        EXPECT_EQ(task->errors, std::vector<int>{c.reported}) << c.micros;
        // Even the slowest send left: it is in flight.
        EXPECT_EQ(inFlight, 1u) << c.micros;
        // The division drops the remainder, so 99999 microseconds are logged as 99 ms. For 9999
        // the text with 9 ms must be absent.
        EXPECT_EQ(logs.log->contains("WARN high sendto overhead: " + std::to_string(c.micros / 1000) + " ms"), c.warned)
            << logs.log->all();
    }
}

TEST_F(ProbeSending, RetryAfterTheTaskEndedDoesNothing) {
    sender_->script({{EAGAIN, 0}});
    auto task = std::make_shared<SendTask>(udpConnection());
    int attempts = 0;
    task->onStart = [&](test::TestTask& t) {
        executor_->sendTaskPacket(t.shared_from_this(), t.getConnection()->buildPacket(0, nullptr),
                                  boost::posix_time::not_a_date_time, false, [&](PacketEntry& entry) {
                                      ++attempts;
                                      // Ends the task from within the hook of its third retry,
                                      // while the script would go on failing with EAGAIN.
                                      if (entry.retryIndex == 3) {
                                          t.finish();
                                      }
                                  });
    };
    run(task);
    // The hook saw retryIndex 0, 1, 2 and 3. A fifth call would mean that a retry outlived the
    // task.
    EXPECT_EQ(attempts, 4);
    // No report of the send reaches a task that has already ended, not even one of the error.
    EXPECT_EQ(task->sent, 0);
}

TEST_F(ProbeSending, DelayedSendWithoutCaptureIsNeverInFlight) {
    sender_->script({{0, 0}});
    auto task = std::make_shared<SendTask>(udpConnection());
    // A start value that cannot come from the test, so the 0 expected at the end proves that
    // onSent ran and took the count.
    std::size_t inFlight = 99;
    task->onStart = [&](test::TestTask& t) {
        executor_->sendTaskPacketAfter(t.shared_from_this(), t.getConnection()->buildPacket(0, nullptr),
                                       milliseconds(5), BeforeSendHook());
    };
    task->onSent = [&](test::TestTask& t, const PacketPtr&, const boost::system::error_code&) {
        // Counted while the send is being reported, before finish() could empty the list and hide
        // a probe wrongly kept there.
        inFlight = TaskEngineAccess::inFlight(t).size();
        t.finish();
    };
    run(task);
    EXPECT_EQ(task->errors, std::vector<int>{0});
    EXPECT_EQ(inFlight, 0u);
}

TEST_F(ProbeSending, MissingCaptureFilterThrows) {
    auto task = std::make_shared<SendTask>(udpConnection(), "");
    std::string error;
    task->onStart = [&](test::TestTask& t) {
        // The exception comes out of sendTaskPacket itself, so it is caught here in the handler.
        // finish() follows the try block and ends the task whether or not anything was thrown.
        try {
            executor_->sendTaskPacket(t.shared_from_this(), t.getConnection()->buildPacket(0, nullptr), milliseconds(5),
                                      true, BeforeSendHook());
        } catch (const PcapException& e) {
            error = e.what();
        }
        t.finish();
    };
    run(task);
    EXPECT_EQ(error, "Unable to acquire pcap, the filter is missing");
    EXPECT_EQ(task->sent, 0);
}

// Three probes in flight on one capture: a reply to the middle one is offered
// oldest first, takes that probe out and cancels its time-out only; the two
// others still expire, each with its own time-out.
TEST_F(ProbeSending, MatchCancelsOnlyTheMatchedProbesTimeOut) {
    sender_->script({{0, 0}});
    auto task = std::make_shared<SendTask>(udpConnection());
    const PcapHandlePtr handle = fakeCapture(*task);
    std::vector<PacketPtr> probes;
    std::vector<PacketPtr> offered;
    task->onStart = [&](test::TestTask& t) {
        const auto self = t.shared_from_this();
        for (int i = 0; i < 3; ++i) {
            probes.push_back(t.getConnection()->buildPacket(0, nullptr));
            // The time-outs are 20, 30 and 40 ms, all different, so that the last one reported
            // tells which probe it belonged to.
            executor_->sendTaskPacket(self, probes.back(), milliseconds(20 + 10 * i), true, BeforeSendHook());
        }
        // The reply: a packet of its own, offered to the probes in flight.
        executor_->getCaptureDispatch().pcapAsyncReadHandler(
            self, nullptr, handle, true, t.getConnection()->buildPacket(4, nullptr), executor_->wallClockNow());
    };
    task->onArrived = [&](test::TestTask&, const PacketPtr& probe, const PacketPtr&) {
        offered.push_back(probe);
        // Refusing the first probe moves the reply on to the second. Accepting it there ends the
        // walk, and the third probe is not asked.
        return probe == probes[1];
    };
    task->onExpired = [](SendTask& t) {
        // Two expiries are all that can come once the middle probe is matched; waiting for a third
        // would leave the task running until its deadline.
        if (t.expired == 2) {
            t.finish();
        }
    };
    run(task);
    EXPECT_EQ(offered, (std::vector<PacketPtr>{probes[0], probes[1]}));
    // The probes sent with 20 and 40 ms expire in that order. The 30 ms of the matched probe must
    // not show up between them.
    EXPECT_EQ(task->expiredProbes, (std::vector<PacketPtr>{probes[0], probes[2]}));
    EXPECT_EQ(task->lastExpiredTimeout, milliseconds(40));
    EXPECT_TRUE(TaskEngineAccess::inFlight(*task).empty());
}

// A task that ends inside its handlePacketArrived leaves nothing in flight:
// neither the probe it matched nor the ones still waiting (the fake engine
// shares this walk, FakeEngineTest.EndingInsideTheMatchLeavesNothingInFlight).
TEST_F(ProbeSending, EndingInsideTheMatchLeavesNothingInFlight) {
    sender_->script({{0, 0}});
    auto task = std::make_shared<SendTask>(udpConnection());
    const PcapHandlePtr handle = fakeCapture(*task);
    std::size_t inFlightBeforeReply = 0;
    task->onStart = [&](test::TestTask& t) {
        const auto self = t.shared_from_this();
        for (int i = 0; i < 2; ++i) {
            executor_->sendTaskPacket(self, t.getConnection()->buildPacket(0, nullptr), milliseconds(200), true,
                                      BeforeSendHook());
        }
        // Taken before the reply, to show that there were two probes for the end of the task to
        // clear.
        inFlightBeforeReply = TaskEngineAccess::inFlight(t).size();
        executor_->getCaptureDispatch().pcapAsyncReadHandler(
            self, nullptr, handle, true, t.getConnection()->buildPacket(4, nullptr), executor_->wallClockNow());
    };
    task->onArrived = [](test::TestTask& t, const PacketPtr&, const PacketPtr&) {
        // Ends the task while the executor is still walking through its probes, then claims the
        // match. The walk has to cope with the list being emptied under it.
        t.finish();
        return true;
    };
    run(task);
    EXPECT_EQ(inFlightBeforeReply, 2u);
    // The second probe was still waiting when the task ended, yet the reply is not offered to it.
    EXPECT_EQ(task->arrived, 1);
    EXPECT_TRUE(TaskEngineAccess::inFlight(*task).empty());
    EXPECT_EQ(task->expired, 0);
}

// Without a time-out a probe stays in flight; a probe sent without capture is
// never offered a reply.
TEST_F(ProbeSending, NoTimeOutNeverExpiresAndNoCaptureIsNeverOffered) {
    sender_->script({{0, 0}});
    auto task = std::make_shared<SendTask>(udpConnection());
    const PcapHandlePtr handle = fakeCapture(*task);
    PacketPtr kept;
    PacketPtr uncaptured;
    std::vector<PacketPtr> offered;
    task->onStart = [&](test::TestTask& t) {
        const auto self = t.shared_from_this();
        kept = t.getConnection()->buildPacket(0, nullptr);
        uncaptured = t.getConnection()->buildPacket(0, nullptr);
        // Sent first, so that it would also be offered first if it were in flight. Its 1 ms would
        // be long over when the reply comes at 30 ms, so an expiry would show as well.
        executor_->sendTaskPacket(self, uncaptured, milliseconds(1), false, BeforeSendHook());
        executor_->sendTaskPacket(self, kept, boost::posix_time::not_a_date_time, true, BeforeSendHook());
        // A later turn of the strand: still in flight, then matched.
        executor_->scheduleTaskCallback(self, milliseconds(30), [this, self, handle, &t] {
            executor_->getCaptureDispatch().pcapAsyncReadHandler(
                self, nullptr, handle, true, self->getConnection()->buildPacket(1, nullptr), executor_->wallClockNow());
            // Nothing else ends this task: the kept probe has no time-out, and onArrived only
            // records the match.
            t.finish();
        });
    };
    task->onArrived = [&](test::TestTask&, const PacketPtr& probe, const PacketPtr&) {
        offered.push_back(probe);
        return true;
    };
    run(task);
    EXPECT_EQ(offered, std::vector<PacketPtr>{kept});
    EXPECT_EQ(task->expired, 0);
    EXPECT_TRUE(TaskEngineAccess::inFlight(*task).empty());
}

// The same TCP or UDP capture twice is offered once and then reported as a
// duplicate; an ICMP capture twice is offered twice; with the filter off
// nothing is a duplicate.
TEST_F(ProbeSending, DuplicateCapturesAreFilteredExceptIcmp) {
    struct Case {
        const char* name;
        bool icmp;
        bool checkDuplicates;
        int offered;
        int duplicates;
    };
    for (const Case& c :
         {Case{"udp", false, true, 1, 1}, Case{"icmp", true, true, 2, 0}, Case{"udp unchecked", false, false, 2, 0}}) {
        sender_->script({{0, 0}});
        auto task = std::make_shared<SendTask>(c.icmp ? icmpConnection() : udpConnection());
        // Must be set before the run, since both captures are handed over inside the start
        // handler.
        task->setCheckDuplicates(c.checkDuplicates);
        const PcapHandlePtr handle = fakeCapture(*task);
        task->onStart = [&](test::TestTask& t) {
            const auto self = t.shared_from_this();
            // Sent without a time-out, and no onArrived is set to claim the reply: the second
            // capture can be offered again only if the probe is still in flight after the first.
            executor_->sendTaskPacket(self, t.getConnection()->buildPacket(0, nullptr),
                                      boost::posix_time::not_a_date_time, true, BeforeSendHook());
            // One packet is built and handed over twice, so the two captures are identical in
            // every field the filter could compare.
            const PacketPtr reply = t.getConnection()->buildPacket(8, nullptr);
            executor_->getCaptureDispatch().pcapAsyncReadHandler(self, nullptr, handle, true, reply,
                                                                 executor_->wallClockNow());
            executor_->getCaptureDispatch().pcapAsyncReadHandler(self, nullptr, handle, true, reply,
                                                                 executor_->wallClockNow());
            t.finish();
        };
        run(task);
        // Each of the two captures is either offered or reported as a duplicate, so the two counts
        // add up to 2 in every case: 1 + 1, 2 + 0 and 2 + 0.
        EXPECT_EQ(task->arrived, c.offered) << c.name;
        EXPECT_EQ(task->duplicates, c.duplicates) << c.name;
    }
}

} // namespace
} // namespace vx::ravlet::prober

namespace vx::ravlet::prober {
namespace {

// The per-packet dumps belong to VX_VERBOSE alone, whatever the log level.
TEST_F(ProbeSending, PacketDumpsOnlyWithVerboseSet) {
    // Trace is the most detailed level, so a dump missing from the log cannot have been held back
    // by the level.
    LogScope logs("vx.test.task", log4cxx::Level::getTrace());
    sender_->script({{0, 0}});
    auto task = std::make_shared<SendTask>(udpConnection());
    const PcapHandlePtr handle = fakeCapture(*task);
    task->onStart = [&](test::TestTask& t) {
        const auto self = t.shared_from_this();
        // No reply is handed over, so the probe expires after 1 ms. This one probe thus passes
        // both places that may dump it, the send and the expiry.
        executor_->sendTaskPacket(self, t.getConnection()->buildPacket(0, nullptr), milliseconds(1), true,
                                  BeforeSendHook());
    };
    task->onExpired = [](SendTask& t) { t.finish(); };
    run(task);
    // Comparing with the setting instead of a fixed false lets the test hold in both kinds of run:
    // the dumps must appear when verbose is set and be absent otherwise.
    const bool verbose = utils::isVerbose();
    EXPECT_EQ(logs.log->contains("Sent packet (raw socket):"), verbose) << logs.log->all();
    EXPECT_EQ(logs.log->contains("Packet matching expired (probe):"), verbose) << logs.log->all();
}

} // namespace
} // namespace vx::ravlet::prober
