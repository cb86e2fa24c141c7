#include "utils/Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    SpinLock lock;
    std::atomic<bool> entered{false};
    int guarded = 0;
    lock.lock();
    std::thread second([&] {
        lock.lock();
        entered = true;
        guarded = 2;
        lock.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    guarded = 1;
    lock.unlock();
    second.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(2, guarded);

    // Free again afterwards.
    lock.lock();
    lock.unlock();
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
