#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "support/Spin.h"
#include "vx/model/natecho/Connector.h"

#include <boost/optional.hpp>

namespace vx::ravlet::asio {
namespace {

// Runs `threads` loop threads until the work guard is dropped and the queue drained.
class LoopThreads {
public:
    LoopThreads(AsioFactory& factory, const IIoServicePtr& loop, int threads)
        : loop_(loop), work_(factory.createWork(loop)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { loop_->run(); });
        }
    }
    ~LoopThreads() { join(); }
    void join() {
        work_.reset();
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    IIoServicePtr loop_;
    IWorkPtr work_;
    std::vector<std::thread> threads_;
};

// State touched only by handlers of one strand: a plain counter (ThreadSanitizer
// reports any unserialised access) plus an occupancy flag checked by hand.
struct StrandState {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int ran = 0;
    std::vector<int> order;

    void enter(int seq) {
        if (inside.fetch_add(1) != 0) {
            overlaps.fetch_add(1);
        }
        ++ran;
        order.push_back(seq);
        for (volatile int spin = 0; spin < 200; ++spin) {
        }
        inside.fetch_sub(1);
    }
};

class StrandStress : public ::testing::TestWithParam<int> {};

TEST_P(StrandStress, OneStrandNeverRunsTwoHandlersAtOnce) {
    constexpr int PER_STRAND = 4000;
    AsioFactory factory;
    auto loop = factory.createIoService();
    auto strandA = factory.createStrand(loop);
    auto strandB = factory.createStrand(loop);
    StrandState a;
    StrandState b;
    {
        LoopThreads threads(factory, loop, GetParam());
        // Two outside threads feed the strands through all three entry paths:
        // posted wrapCallback, a wrapped handler called directly, and a wrapped
        // completion of another shape.
        auto feed = [&](IStrandPtr strand, StrandState& state) {
            for (int i = 0; i < PER_STRAND; ++i) {
                switch (i % 3) {
                case 0:
                    loop->post(strand->wrapCallback([&state, i] { state.enter(i); }));
                    break;
                case 1:
                    strand->wrapCallback([&state, i] { state.enter(i); })();
                    break;
                default:
                    loop->post(
                        [&state, i, h = strand->wrapReadHandler([&state, i](const boost::system::error_code&, size_t) {
                            state.enter(i);
                        })] { h(boost::system::error_code(), 0); });
                    break;
                }
            }
        };
        std::thread feedA(feed, strandA, std::ref(a));
        std::thread feedB(feed, strandB, std::ref(b));
        feedA.join();
        feedB.join();
        threads.join();
    }
    EXPECT_EQ(a.overlaps.load(), 0);
    EXPECT_EQ(b.overlaps.load(), 0);
    EXPECT_EQ(a.ran, PER_STRAND);
    EXPECT_EQ(b.ran, PER_STRAND);
    // Directly called wrappers (every third handler) are queued in call order.
    std::vector<int> direct;
    for (int seq : a.order) {
        if (seq % 3 == 1) {
            direct.push_back(seq);
        }
    }
    EXPECT_TRUE(std::is_sorted(direct.begin(), direct.end()));
}

INSTANTIATE_TEST_SUITE_P(Threads, StrandStress, ::testing::Values(1, 2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// A handler of strand A waits for a handler of strand B to be running at the
// same moment, and the other way round: possible only when they run in parallel.
class StrandParallel : public ::testing::TestWithParam<int> {};

TEST_P(StrandParallel, TwoStrandsRunInParallel) {
    AsioFactory factory;
    auto loop = factory.createIoService();
    auto strandA = factory.createStrand(loop);
    auto strandB = factory.createStrand(loop);
    std::atomic<bool> inA{false};
    std::atomic<bool> inB{false};
    std::atomic<int> met{0};
    auto meet = [&met](std::atomic<bool>& mine, std::atomic<bool>& other) {
        mine = true;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!other && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        if (other) {
            met.fetch_add(1);
        }
    };
    {
        LoopThreads threads(factory, loop, GetParam());
        loop->post(strandA->wrapCallback([&] { meet(inA, inB); }));
        loop->post(strandB->wrapCallback([&] { meet(inB, inA); }));
    }
    EXPECT_EQ(met.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Threads, StrandParallel, ::testing::Values(2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// Hundreds of tasks mean hundreds of strands: none of them may wait for a
// strand it has nothing to do with. Five strands hold five loop threads; the
// handlers of a thousand others must all run on the sixth meanwhile.
TEST(StrandTest, ManyStrandsDoNotWaitForBusyOnes) {
    constexpr int BUSY = 5;
    constexpr int OTHERS = 1000;
    AsioFactory factory;
    auto loop = factory.createIoService();
    std::vector<IStrandPtr> busy;
    std::vector<IStrandPtr> others;
    for (int i = 0; i < BUSY; ++i) {
        busy.push_back(factory.createStrand(loop));
    }
    for (int i = 0; i < OTHERS; ++i) {
        others.push_back(factory.createStrand(loop));
    }
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    auto waitFor = [](const auto& done, std::chrono::seconds bound) {
        const auto giveUp = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    int ranWhileBusy = 0;
    {
        LoopThreads threads(factory, loop, BUSY + 1);
        for (const auto& strand : busy) {
            loop->post(strand->wrapCallback([&] {
                ++holding;
                // Longer than the others' wait: a busy strand must not let
                // go before the others are judged.
                waitFor([&] { return release.load(); }, std::chrono::seconds(60));
            }));
        }
        if (!waitFor([&] { return holding.load() == BUSY; }, std::chrono::seconds(30))) {
            release = true;
            FAIL() << "the busy strands did not all start";
        }
        for (const auto& strand : others) {
            loop->post(strand->wrapCallback([&] { ++ran; }));
        }
        waitFor([&] { return ran.load() == OTHERS; }, std::chrono::seconds(20));
        ranWhileBusy = ran.load();
        release = true;
    }
    EXPECT_EQ(OTHERS, ranWhileBusy) << "handlers that ran while " << BUSY << " strands were busy";
}

// The first strand of a loop, made on a host thread while the loop ends:
// making it registers asio's strand service with the loop's context, whose
// services the end shuts down; the strand then works as one made after the end.
// It can fail only under a sanitizer: a strand made during the end, not apart
// from it, races with the end on asio's list of services, which
// ThreadSanitizer reports (the tsan preset); in any other build every round
// passes all the same, as no loop runs the strand's handler.
TEST(StrandTest, TheFirstStrandOfALoopMayBeMadeWhileTheLoopEnds) {
    constexpr int ROUNDS = 50;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        AsioFactory factory;
        auto loop = factory.createIoService();
        std::atomic<bool> go{false};
        std::atomic<int> ran{0};
        std::thread host([&] {
            while (!go.load()) {
            }
            vx::test::spin(std::chrono::microseconds(round % 40));
            auto strand = factory.createStrand(loop);
            strand->wrapCallback([&ran] { ++ran; })();
        });
        go = true;
        loop->shutDown();
        host.join();
        EXPECT_EQ(ran.load(), 0) << "no thread runs the loop";
    }
}

TEST(StrandTest, NestedCallOnSameStrandRunsBeforeReturning) {
    AsioFactory factory;
    auto loop = factory.createIoService();
    auto strand = factory.createStrand(loop);
    auto other = factory.createStrand(loop);
    std::vector<std::string> events;
    loop->post(strand->wrapCallback([&] {
        events.push_back("outer begin");
        strand->wrapWaitHandler([&](const boost::system::error_code&) { events.push_back("same strand"); })(
            boost::system::error_code());
        other->wrapCallback([&] { events.push_back("other strand"); })();
        events.push_back("outer end");
    }));
    loop->run();
    // The other strand is idle and this is a loop thread, so it runs at once too.
    EXPECT_EQ(events, (std::vector<std::string>{"outer begin", "same strand", "other strand", "outer end"}));
}

// A strand knows whether the calling thread runs one of its handlers: its own
// handlers yes, another strand's no, and no thread outside the loop.
TEST(StrandTest, KnowsWhetherTheCallerRunsOnIt) {
    AsioFactory factory;
    auto loop = factory.createIoService();
    auto strand = factory.createStrand(loop);
    auto other = factory.createStrand(loop);
    std::vector<bool> seen;
    loop->post(strand->wrapCallback([&] {
        seen.push_back(strand->runningInThisThread());
        seen.push_back(other->runningInThisThread());
    }));
    loop->post(other->wrapCallback([&] { seen.push_back(strand->runningInThisThread()); }));
    EXPECT_FALSE(strand->runningInThisThread());
    loop->run();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
}

TEST(StrandTest, ArgumentsOfEveryShapeArePassedThrough) {
    AsioFactory factory;
    auto loop = factory.createIoService();
    auto strand = factory.createStrand(loop);
    int calls = 0;

    natecho::HoleRequestInformation request;
    request.host = "198.18.0.1";
    request.clientPorts = {1000, 1001};
    strand->wrapHoleRequestHandler([&](const natecho::HoleRequestInformation& r, std::string id) {
        EXPECT_EQ(r.host, "198.18.0.1");
        EXPECT_EQ(r.clientPorts.size(), 2u);
        EXPECT_EQ(id, "req-1");
        ++calls;
    })(request, "req-1");

    strand->wrapNatResultHandler([&](std::vector<natecho::NatCheckInformation> targets, std::string checkId,
                                     const boost::optional<natecho::NatResult>& verdict) {
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_EQ(targets[0].port, 3478);
        EXPECT_EQ(checkId, "c");
        EXPECT_FALSE(verdict);
        ++calls;
    })({{"nonce", 3478}}, "c", boost::none);

    strand->wrapNatCheckHandler([&](int port, std::vector<std::string> nonces, bool ok) {
        EXPECT_EQ(port, 7);
        EXPECT_EQ(nonces, std::vector<std::string>{"n"});
        EXPECT_TRUE(ok);
        ++calls;
    })(7, {"n"}, true);

    auto context = std::make_shared<int>(5);
    strand->wrapContextHandler([&](std::shared_ptr<void> c, const boost::system::error_code& ec) {
        EXPECT_EQ(c, context);
        EXPECT_EQ(ec, boost::asio::error::timed_out);
        ++calls;
    })(context, boost::asio::error::timed_out);

    strand->wrapAcceptHandler([&](ISocketPtr socket, const boost::system::error_code& ec) {
        EXPECT_FALSE(socket);
        EXPECT_FALSE(ec);
        ++calls;
    })(nullptr, boost::system::error_code());

    strand->wrapWriteHandler([&](const boost::system::error_code&, size_t n) {
        EXPECT_EQ(n, 42u);
        ++calls;
    })(boost::system::error_code(), 42);

    EXPECT_EQ(calls, 0); // not a loop thread: every call was queued
    loop->run();
    EXPECT_EQ(calls, 6);
}

} // namespace
} // namespace vx::ravlet::asio
