// The hole-punch task's operations that a host calls from threads of its
// own, against the task's strand on the real engine with worker threads:
// ThreadSanitizer sees any race. The rendezvous side is the in-process double
// on loopback; echoes go to a loopback port nobody answers on, from each
// port's own kernel socket. Runs as any user: the task opens its raw sockets
// where it may, and nothing here sends through them. Also where the task,
// and its control connection, are let go when the engine ends it, and when
// the rendezvous client's own thread reports a close just as everybody else
// lets go of the task, the engine first or not.

#include "HolePunchProbeTask.h"

#include "prober/ProbeTaskExecutor.h"
#include "prober/TaskEngineAccess.h"
#include "support/Eventually.h"
#include "support/FakeEngine.h"
#include "support/FakeRendezvous.h"
#include "support/Loopback.h"
#include "support/RendezvousService.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::test {
namespace {

using ravlet::HolePunchProbeTask;
using ravlet::prober::ProbeTaskExecutor;
using ravlet::prober::ProbeTaskPtr;
using ravlet::prober::TaskEngineAccess;
using tcp = boost::asio::ip::tcp;

const char* const LOGGER = "vx.test.HolePunchMt";

tcp::endpoint loopback(uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

class HolePunchThreads : public ::testing::Test {
protected:
    std::shared_ptr<HolePunchProbeTask> makeTask() {
        return std::make_shared<HolePunchProbeTask>(log4cxx::Logger::getLogger(LOGGER), connector, true, 5001, false);
    }

    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(42);
};

// While not connected, a registration reads the attempt count that the owner
// changes from another thread (and the strand counts down after a failed connect).
TEST_F(HolePunchThreads, RegistrationsWhileTheAttemptCountChanges) {
    const auto task = makeTask();
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (int i = 0; !done.load() && i < 20000; ++i) {
            task->setConnectionAttempts(i % 3 - 1);
        }
    });
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        task->registerUdpServer(6000 + i % 16, [&refused](bool ok) { refused += ok ? 0 : 1; });
        (void)task->hasConnectionAttemptsLeft();
    }
    done = true;
    owner.join();
    // Each registration either waits for a reconnect or, with no attempt left, fails at once.
    EXPECT_LE(refused, 2000);
    task->setConnectionAttempts(0);
    task->registerUdpServer(7000, [&refused](bool ok) { refused += ok ? 0 : 1; });
    EXPECT_FALSE(task->hasConnectionAttemptsLeft());
}

// The host unregisters a port while its registration is under way on the
// task's strand: its callback comes once, with false, whichever step (the
// nonces or the echo) it was waiting for.
TEST_F(HolePunchThreads, UnregisteringDuringAPendingRegistrationCallsBackFalse) {
    auto engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
    engine->start();
    const auto task = makeTask();
    engine->addProbeTask(task);
    ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }));
    const auto control = connector->acceptConnect(loopback(40000), loopback(7777));
    ASSERT_TRUE(eventually([&] { return control->count("setCloseHandler") == 1; }));

    std::mutex mutex;
    std::vector<std::vector<bool>> results(3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Held through the round: the task's socket shares it as it binds.
        const HeldPort held(SOCK_DGRAM);
        const uint16_t port = held.port;
        ASSERT_NE(port, 0);
        task->registerUdpServer(port, [&mutex, &results, round](bool ok) {
            std::lock_guard<std::mutex> lock(mutex);
            results[round].push_back(ok);
        });
        // Round 0 unregisters before the nonces come, the others while the
        // strand handles them or waits for the echo.
        if (round == 0) {
            task->unregisterUdpServer(port);
        }
        ASSERT_TRUE(eventually([&] { return control->pendingNonceRequests() == 1; }));
        ASSERT_TRUE(control->answerNonces(9, {"n1", "n2", "n3"}));
        if (round == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (round != 0) {
            task->unregisterUdpServer(port);
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !results[round].empty();
        }));
    }
    task->stop();
    ASSERT_TRUE(eventually([&] { return task->isFinished(); }));
    engine->stop();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& outcome : results) {
        EXPECT_EQ(outcome, std::vector<bool>{false});
    }
}

// The engine's stop of every task ends the task through its abort: the
// control connection goes in the task's own end step, on the engine's
// thread, before the engine lets go of the task (its completion callback
// finds the connection gone), not later wherever the task is destroyed.
TEST_F(HolePunchThreads, FinishAllTasksLetsTheControlConnectionGoOnTheEnginesThreadBeforeTheTask) {
    struct Completion {
        std::mutex mutex;
        std::weak_ptr<FakeControlConnection> control;
        bool done = false;
        bool connectionGone = false;
        std::thread::id thread;
    };
    const auto completion = std::make_shared<Completion>();
    auto engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
    engine->start();
    const auto task = makeTask();
    engine->addProbeTask(task, [completion](ProbeTaskPtr) {
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->done = true;
        completion->connectionGone = completion->control.expired();
        completion->thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }));
    auto control = connector->acceptConnect(loopback(40000), loopback(7777));
    ASSERT_TRUE(eventually([&] { return control->count("setCloseHandler") == 1; }));
    {
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->control = control;
    }
    // The task holds the connection alone.
    control.reset();

    engine->finishAllTasks();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(completion->mutex);
        return completion->done;
    }));
    {
        std::lock_guard<std::mutex> lock(completion->mutex);
        EXPECT_TRUE(completion->connectionGone);
        EXPECT_NE(completion->thread, std::this_thread::get_id());
        EXPECT_TRUE(completion->control.expired());
    }
    EXPECT_TRUE(task->isFinished());
    engine->stop();
}

// A host destroys its engine without stop() while the task runs, and lets go
// of the task after: what the task keeps that was made on the engine's event
// loop goes after the engine. Here the flush timer of its peer warnings,
// armed by the second of two refused hole requests, which the task keeps
// after it fired. On the code before this test, letting go of the task wrote
// into the engine's freed loop (AddressSanitizer: heap-use-after-free in the
// timer's destructor).
TEST_F(HolePunchThreads, ATimerOfATaskThatOutlivesItsEngineGoesAfterTheEngine) {
    auto engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
    engine->start();
    auto task = makeTask();
    engine->addProbeTask(task);
    ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }));
    auto control = connector->acceptConnect(loopback(40000), loopback(7777));
    ASSERT_TRUE(eventually([&] { return control->count("setHoleRequestHandler") == 1; }));
    // Port 5999 is no registered UDP server's: both are refused.
    for (const char* id : {"r1", "r2"}) {
        ASSERT_TRUE(control->requestHole({"198.18.6.1", {7000}, 5999, natecho::UDP, {}}, id));
    }
    // Behind both on the task's strand.
    std::atomic<bool> passed{false};
    ASSERT_TRUE(
        ravlet::prober::postToTaskWeakly<HolePunchProbeTask>(task, [&passed](HolePunchProbeTask&) { passed = true; }));
    ASSERT_TRUE(eventually([&] { return passed.load(); }));
    EXPECT_FALSE(task->isFinished());

    engine.reset();
    control.reset();
    task.reset();
}

// An engine that, once armed, holds the first call that comes to post onto a
// task's strand from outside the engine (and not from the test's thread):
// the caller then holds the task it has locked and has not posted yet.
class HoldingEngine : public ProbeTaskExecutor {
public:
    using ProbeTaskExecutor::ProbeTaskExecutor;

    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        testThread_ = std::this_thread::get_id();
    }
    bool holding() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return holding_;
    }
    std::thread::id heldThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heldThread_;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    bool postToTaskStrand(const ProbeTaskPtr& task, boost::function<void()> fn) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto& strand = TaskEngineAccess::strand(*task);
            if (armed_ && !holding_ && std::this_thread::get_id() != testThread_ && strand &&
                !strand->runningInThisThread()) {
                holding_ = true;
                heldThread_ = std::this_thread::get_id();
                changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
            }
        }
        return ProbeTaskExecutor::postToTaskStrand(task, std::move(fn));
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool holding_ = false;
    bool released_ = false;
    std::thread::id testThread_;
    std::thread::id heldThread_;
};

// The thread a task was destroyed on.
struct Destruction {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::thread::id thread;
};

class ObservedHolePunchTask : public HolePunchProbeTask {
public:
    ObservedHolePunchTask(std::shared_ptr<FakeConnector> connector, std::shared_ptr<Destruction> record)
        : HolePunchProbeTask(log4cxx::Logger::getLogger(LOGGER), std::move(connector), true, 5001, false),
          record_(std::move(record)) {}
    ~ObservedHolePunchTask() override {
        {
            std::lock_guard<std::mutex> lock(record_->mutex);
            record_->thread = std::this_thread::get_id();
        }
        record_->done = true;
    }

private:
    std::shared_ptr<Destruction> record_;
};

// A connected loopback TCP pair: the client's end for the control
// connection, the service's end kept here.
struct LoopbackPair {
    LoopbackPair() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        client = dialTcp(loopback(ntohs(address.sin_port)));
        service = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackPair() {
        for (const int fd : {listener, service}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    int listener = -1;
    int client = -1; // taken over by the control connection
    int service = -1;
};

// The rendezvous client's thread reports the loss of the control connection
// and is held after it has taken the task from its weak reference, before it
// posts. Meanwhile the owner stops the task and lets go of it (as the one-way
// server's shutdown does) and the task ends. Once that thread goes on, the
// task must be destroyed on a thread of the engine (its last reference let
// go by a handler of its strand), never on the rendezvous client's thread
// inside its callback, nor on the owner's. Two rows:
//  - the test keeps a reference to the control connection: the engine lets
//    go of the task too, and the held thread holds its last reference;
//  - the task holds the last one: the task's end step lets go of it on the
//    strand, and the double, which waits for its thread when destroyed,
//    waits there, before the end is told to the engine (on today's code
//    such a task was destroyed on that very thread, which then waited for
//    itself: the process aborted).
TEST_F(HolePunchThreads, ATaskLetGoWhileTheRendezvousThreadReportsACloseIsDestroyedOnTheEnginesThread) {
    for (const bool testKeepsControl : {true, false}) {
        SCOPED_TRACE(testKeepsControl ? "the test keeps the control connection" : "the task holds it alone");
        connector = std::make_shared<FakeConnector>(42);
        auto engine = std::make_shared<HoldingEngine>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
        engine->start();
        const auto destruction = std::make_shared<Destruction>();
        auto task = std::make_shared<ObservedHolePunchTask>(connector, destruction);
        const std::weak_ptr<ravlet::prober::ProbeTask> weakTask = task;
        // As the one-way server adds it: the engine keeps nothing of it once it ends.
        engine->addProbeTask(task, [](ProbeTaskPtr) {});
        ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }));
        LoopbackPair pair;
        ASSERT_GE(pair.service, 0);
        auto control = connector->acceptRealConnect(pair.client);
        ASSERT_TRUE(control);
        ASSERT_TRUE(eventually([&] { return control->count("setCloseHandler") == 1; }));
        const std::weak_ptr<FakeControlConnection> weakControl = control;
        if (!testKeepsControl) {
            control.reset();
        }

        engine->arm();
        ::shutdown(pair.service, SHUT_RDWR);
        ASSERT_TRUE(eventually([&] { return engine->holding(); }));
        task->stop();
        // Ended, or ending with its step waiting for the held thread.
        ASSERT_TRUE(eventually([&] { return task->isFinished() || (!testKeepsControl && weakControl.expired()); }));
        task.reset();
        // Either only the held thread holds the task, or the control
        // connection is being destroyed (and waits for that thread).
        const bool letGo =
            eventually([&] { return weakTask.use_count() == 1 || (!testKeepsControl && weakControl.expired()); });
        engine->release();
        ASSERT_TRUE(letGo) << weakTask.use_count() << " references left";

        ASSERT_TRUE(eventually([&] { return destruction->done.load(); }));
        {
            std::lock_guard<std::mutex> lock(destruction->mutex);
            EXPECT_NE(destruction->thread, engine->heldThread());
            EXPECT_NE(destruction->thread, std::this_thread::get_id());
        }
        control.reset();
        engine->stop();
    }
}

// A host destroys its engine without stop() while the task runs, and the
// service ends the control connection: the client's thread reports the
// close while the owner lets go of the task after a delay swept over the
// rounds, so that it falls before, during and after the report. The task
// must never be destroyed on the client's thread, where it would release
// the connection that thread belongs to (the double then joins its own
// thread, and the process aborts with "Resource deadlock avoided"). Rows:
// the engine goes before the close; while the close is reported; after the
// owner has let go. With the engine gone first, the owner's thread is the
// only place left.
TEST_F(HolePunchThreads, ATaskWhoseEngineWentFirstIsNeverDestroyedOnTheRendezvousThread) {
    enum Order { ENGINE_FIRST, ENGINE_DURING_REPORT, OWNER_BEFORE_ENGINE };
    const struct {
        Order order;
        const char* name;
        int rounds;
    } rows[] = {
        {ENGINE_FIRST, "the engine goes before the close", 100},
        {ENGINE_DURING_REPORT, "the engine goes while the close is reported", 30},
        {OWNER_BEFORE_ENGINE, "the owner lets go before the engine goes", 30},
    };
    // Spins: a sleep this short would take far longer than asked.
    const auto spin = [](std::chrono::microseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(round);
            const auto delay = std::chrono::microseconds((round % 50) * 4);
            connector = std::make_shared<FakeConnector>(42);
            auto engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
            engine->start();
            const auto destruction = std::make_shared<Destruction>();
            auto task = std::make_shared<ObservedHolePunchTask>(connector, destruction);
            engine->runProbeTask(task, {});
            ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }));
            LoopbackPair pair;
            ASSERT_GE(pair.service, 0);
            auto control = connector->acceptRealConnect(pair.client);
            ASSERT_TRUE(control);
            ASSERT_TRUE(eventually([&] { return control->count("setCloseHandler") == 1; }));
            const std::thread::id reporter = control->watcherThread();
            // The task holds the connection alone.
            control.reset();

            if (row.order == ENGINE_FIRST) {
                engine.reset();
            }
            ::shutdown(pair.service, SHUT_RDWR);
            spin(delay);
            if (row.order == ENGINE_DURING_REPORT) {
                engine.reset();
            }
            task.reset();
            engine.reset();

            ASSERT_TRUE(eventually([&] { return destruction->done.load(); }));
            std::lock_guard<std::mutex> lock(destruction->mutex);
            EXPECT_NE(destruction->thread, reporter);
            if (row.order == ENGINE_FIRST) {
                EXPECT_EQ(destruction->thread, std::this_thread::get_id());
            }
        }
    }
}

// The same at the one moment that matters, made certain: the rendezvous
// client's thread reports the close, its post of the task is accepted, and
// before the post returns, the loop ends (the owner let the engine go),
// destroying the queued handler unrun, and the engine lets go of its tasks.
// The reporting thread then holds the only reference left to the task: it
// must go back to the engine, and be destroyed where the engine goes, never
// on the rendezvous client's thread.
TEST_F(HolePunchThreads, ATaskWhosePostTheEndDestroyedBeforeItReturnedGoesBackToTheEngine) {
    auto engine = FakeEngine::create();
    const auto destruction = std::make_shared<Destruction>();
    auto task = std::make_shared<ObservedHolePunchTask>(connector, destruction);
    engine->addProbeTask(task, [](ProbeTaskPtr) {});
    engine->runReady();
    auto control = connector->acceptConnect(loopback(40000), loopback(7777));
    ASSERT_TRUE(control);
    engine->runReady();
    ASSERT_EQ(control->count("setCloseHandler"), 1);
    // The engine holds the task alone.
    task.reset();

    std::atomic<bool> armed{false};
    std::thread reporter([&] {
        while (!armed.load()) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(control->loseConnection());
    });
    engine->endWithNextPostFrom(reporter.get_id());
    armed = true;
    const std::thread::id reporterId = reporter.get_id();
    reporter.join();
    // Kept by the engine, whose loop has ended, until it goes.
    EXPECT_FALSE(destruction->done.load());
    control.reset();
    engine.reset();
    ASSERT_TRUE(destruction->done.load());
    std::lock_guard<std::mutex> lock(destruction->mutex);
    EXPECT_NE(destruction->thread, reporterId);
    EXPECT_EQ(destruction->thread, std::this_thread::get_id());
}

} // namespace
} // namespace vx::test
