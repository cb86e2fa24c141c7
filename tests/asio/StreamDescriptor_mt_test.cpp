// A descriptor that a host thread closes while loop threads start waits on
// it: the close frees asio's record of the descriptor, which a wait being
// started at that moment would still use.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"

#include "support/Eventually.h"
#include "support/Spin.h"

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace vx::ravlet::asio {
namespace {

// Waits on a descriptor that is always readable, again at every completion,
// until one comes back with an error (the close's abort, or a descriptor
// found closed): a loop thread starts a wait at any moment.
struct Rearm {
    IStreamDescriptor* descriptor;
    std::atomic<int>* ended;

    void operator()(const boost::system::error_code& ec, std::size_t) const {
        if (ec) {
            ++*ended;
            return;
        }
        descriptor->asyncWaitReadable(*this);
    }
};

TEST(StreamDescriptorThreads, AHostClosesDescriptorsWhoseWaitsLoopThreadsStart) {
    constexpr int ROUNDS = 50;
    constexpr int PIPES = 100;
    constexpr int LOOP_THREADS = 2;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        std::vector<IStreamDescriptorPtr> descriptors;
        std::vector<int> writeEnds;
        std::atomic<int> ended{0};
        for (int i = 0; i < PIPES; ++i) {
            int fds[2] = {-1, -1};
            ASSERT_EQ(::pipe(fds), 0);
            writeEnds.push_back(fds[1]);
            // Never read: the pipe stays readable.
            ASSERT_EQ(::write(fds[1], "x", 1), 1);
            auto descriptor = factory.createStreamDescriptor(loop);
            descriptor->assign(fds[0]);
            descriptor->asyncWaitReadable(Rearm{descriptor.get(), &ended});
            descriptors.push_back(descriptor);
        }
        auto work = factory.createWork(loop);
        std::vector<std::thread> runners;
        for (int i = 0; i < LOOP_THREADS; ++i) {
            runners.emplace_back([loop] { loop->run(); });
        }
        // The host closes them all while the waits go round.
        vx::test::spin(std::chrono::microseconds((round * 37) % 300));
        for (const auto& descriptor : descriptors) {
            descriptor->close();
        }
        // Every wait ends: aborted by the close, or refused on a closed descriptor.
        const bool allEnded = vx::test::eventually([&] { return ended.load() == PIPES; }, std::chrono::seconds(60));
        work.reset();
        loop->stop();
        for (auto& runner : runners) {
            runner.join();
        }
        for (const int fd : writeEnds) {
            ::close(fd);
        }
        ASSERT_TRUE(allEnded) << ended.load() << " of " << PIPES << " waits ended";
    }
}

} // namespace
} // namespace vx::ravlet::asio
