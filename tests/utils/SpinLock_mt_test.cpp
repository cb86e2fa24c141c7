#include "utils/Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

TEST(SpinLock, IsOneByte) { EXPECT_EQ(1u, sizeof(SpinLock)); }

TEST(SpinLock, ExcludesConcurrentWriters) {
    SpinLock lock;
    long counter = 0; // guarded by lock only
    const int threads = 4;
    const int rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<SpinLock> guard(lock);
                ++counter;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(static_cast<long>(threads) * rounds, counter);
}

TEST(SpinLock, SecondLockerWaitsForUnlock) {
    // The second thread says when it is about to lock; the first then does
    // its guarded work and marks it done before unlocking. Whatever the
    // timing, the second must find that mark once it is in: it can only have
    // got in after the unlock.
    SpinLock lock;
    std::atomic<bool> attempting{false};
    std::atomic<bool> firstDone{false};
    bool sawFirstDone = false;
    int guarded = 0;
    lock.lock();
    std::thread second([&] {
        attempting.store(true);
        lock.lock();
        sawFirstDone = firstDone.load(std::memory_order_relaxed);
        guarded = 2;
        lock.unlock();
    });
    while (!attempting.load()) {
        std::this_thread::yield();
    }
    guarded = 1;
    firstDone.store(true, std::memory_order_relaxed);
    lock.unlock();
    second.join();
    EXPECT_TRUE(sawFirstDone);
    EXPECT_EQ(2, guarded);

    // Free again afterwards.
    lock.lock();
    lock.unlock();
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
