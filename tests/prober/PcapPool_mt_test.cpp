// The capture pool from several threads: activations and closes run side by
// side, every capture is closed once when the pool goes, and a reservation
// that meets a failure pools what it opened and hands the failure on.
// Captures that need no privileges (pcap_open_dead) stand in for live ones;
// each is closed through a closer that counts.

#include "prober/PcapPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::prober {
namespace {

// Meets `parties` callers at once: each waits until that many are waiting
// together, but for no longer than a minute (on a loaded machine, the first
// ones may wait a while for the others to be scheduled). Callers that come
// one after another never meet: the first gives up after its minute, and
// those after it do not wait.
class Rendezvous {
public:
    explicit Rendezvous(std::size_t parties) : parties_(parties) {}

    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (met_ || gaveUp_) {
            return;
        }
        if (++waiting_ >= parties_) {
            met_ = true;
            changed_.notify_all();
        } else if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return met_; })) {
            gaveUp_ = true;
        }
        --waiting_;
    }
    bool met() {
        std::lock_guard<std::mutex> lock(mutex_);
        return met_;
    }

private:
    const std::size_t parties_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t waiting_ = 0;
    bool met_ = false;
    bool gaveUp_ = false;
};

// What happened to the captures of one test; the closer of a record is a
// plain function, so it reaches this through one pointer.
struct Ledger {
    std::mutex mutex;
    std::set<pcap_t*> open;
    std::size_t closed = 0;
    std::size_t closedTwice = 0;
    std::unique_ptr<Rendezvous> closers;
    std::set<std::thread::id> closingThreads;

    void opened(pcap_t* capture) {
        std::lock_guard<std::mutex> lock(mutex);
        open.insert(capture);
    }
    std::size_t openCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return open.size();
    }
};

std::atomic<Ledger*> ledger{nullptr};

void countingClose(pcap_t* capture) {
    Ledger& book = *ledger.load();
    if (book.closers) {
        book.closers->arrive();
    }
    {
        std::lock_guard<std::mutex> lock(book.mutex);
        book.closingThreads.insert(std::this_thread::get_id());
        if (book.open.erase(capture) == 0) {
            ++book.closedTwice;
            return; // never free it twice
        }
        ++book.closed;
    }
    pcap_close(capture);
}

class CountingPool : public PcapPool {
public:
    explicit CountingPool(Ledger& book, std::chrono::milliseconds patience = PATIENCE)
        : PcapPool(patience), book_(book) {}
    ~CountingPool() override = default;

    /// The activation with this number (from 1) fails; 0: none does.
    std::size_t failAt = 0;
    /// Activations that must be under way together before any ends.
    std::unique_ptr<Rendezvous> activators;
    std::atomic<std::size_t> begun{0};
    /// Activations under way now, and the most ever under way together.
    std::atomic<std::size_t> underWay{0};
    std::atomic<std::size_t> mostUnderWay{0};
    /// The threads that activated.
    std::mutex threadsMutex;
    std::set<std::thread::id> threads;

protected:
    PcapRecord createHandle(const std::string& key, const std::string&, bool, unsigned long,
                            const CaptureSize&) override {
        const std::size_t number = ++begun;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            threads.insert(std::this_thread::get_id());
        }
        const std::size_t now = ++underWay;
        std::size_t most = mostUnderWay.load();
        while (now > most && !mostUnderWay.compare_exchange_weak(most, now)) {
        }
        if (activators) {
            activators->arrive();
        }
        --underWay;
        if (number == failAt) {
            throw PcapException("pcap_activate: socket: Too many open files");
        }
        pcap_t* capture = pcap_open_dead(DLT_EN10MB, SNAPSHOT_LENGTH);
        book_.opened(capture);
        return PcapRecord(capture, key, &countingClose);
    }

private:
    Ledger& book_;
};

class PcapPoolThreads : public ::testing::Test {
protected:
    void SetUp() override { ledger = &book; }
    void TearDown() override { ledger = nullptr; }

    Ledger book;
};

// A reservation opens what the key lacks, side by side; the pool's end
// closes every capture once, side by side too.
TEST_F(PcapPoolThreads, AReservationOpensSideBySideAndThePoolClosesEachCaptureOnce) {
    constexpr std::size_t COUNT = 300;
    constexpr std::size_t TOGETHER = 8;
    {
        CountingPool pool(book);
        pool.release(pool.acquire("veth0", false, 0));
        pool.activators = std::make_unique<Rendezvous>(TOGETHER);
        pool.reserve("veth0", false, 0, COUNT);
        EXPECT_TRUE(pool.activators->met()) << "no " << TOGETHER << " activations were under way together";
        // One was idle already: the key lacked the rest.
        EXPECT_EQ(COUNT, pool.getAllocatedCount());
        EXPECT_EQ(COUNT, pool.getAvailableCount());
        EXPECT_EQ(COUNT, book.openCount());
        // Asking again for no more than are idle opens nothing.
        pool.reserve("veth0", false, 0, COUNT - 10);
        EXPECT_EQ(COUNT, pool.getAllocatedCount());

        book.closers = std::make_unique<Rendezvous>(TOGETHER);
    }
    EXPECT_TRUE(book.closers->met()) << "no " << TOGETHER << " closes were under way together";
    EXPECT_EQ(COUNT, book.closed);
    EXPECT_EQ(0u, book.closedTwice);
    EXPECT_EQ(0u, book.openCount());
}

// Activations and closes that end within the pool's patience (a minute
// here, so that no load of the machine makes them slow) stay on the calling
// thread: where the kernel expedites its grace periods, threads beside it
// would cost and buy nothing.
TEST_F(PcapPoolThreads, QuickActivationsAndClosesStayOnTheCallingThread) {
    constexpr std::size_t COUNT = 300;
    {
        CountingPool pool(book, std::chrono::minutes(1));
        pool.reserve("veth0", false, 0, COUNT);
        EXPECT_EQ(COUNT, pool.getAvailableCount());
        EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, pool.threads);
        pool.closeIdle();
        EXPECT_EQ(COUNT, book.closed);
        std::lock_guard<std::mutex> lock(book.mutex);
        EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, book.closingThreads);
    }
    EXPECT_EQ(0u, book.closedTwice);
}

// Activations that wait for each other are slow at every look: threads join
// until as many as the bound are under way together, and never more.
TEST_F(PcapPoolThreads, SlowActivationsGrowTheThreadsUpToTheBound) {
    constexpr std::size_t COUNT = 400;
    {
        CountingPool pool(book);
        pool.activators = std::make_unique<Rendezvous>(PcapPool::MAX_SIDE_BY_SIDE);
        pool.reserve("veth0", false, 0, COUNT);
        EXPECT_TRUE(pool.activators->met()) << "at most " << pool.mostUnderWay.load() << " activations together";
        EXPECT_EQ(PcapPool::MAX_SIDE_BY_SIDE, pool.mostUnderWay.load());
        EXPECT_LE(pool.threads.size(), PcapPool::MAX_SIDE_BY_SIDE);
        EXPECT_EQ(COUNT, pool.getAvailableCount());
    }
    EXPECT_EQ(COUNT, book.closed);
    EXPECT_EQ(0u, book.closedTwice);
}

// Many threads taking and giving back captures of two keys while the pool
// activates the ones that are missing: none is lent twice at once, none is
// lost, and each is closed once at the end.
TEST_F(PcapPoolThreads, ConcurrentAcquisitionsLendEachCaptureToOneHolderAtATime) {
    constexpr int THREADS = 12;
    constexpr int ROUNDS = 200;
    std::atomic<int> doubleLent{0};
    std::size_t allocated = 0;
    {
        CountingPool pool(book);
        // Two acquisitions of a new key, at once, both activate.
        pool.activators = std::make_unique<Rendezvous>(2);
        std::thread first([&] { pool.release(pool.acquire("veth1", false, 0)); });
        pool.release(pool.acquire("veth1", false, 0));
        first.join();
        EXPECT_TRUE(pool.activators->met()) << "the two activations did not run side by side";
        pool.activators.reset();

        std::mutex lentMutex;
        std::set<pcap_t*> lent;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                const std::string device = t % 2 == 0 ? "veth0" : "veth1";
                for (int round = 0; round < ROUNDS; ++round) {
                    PcapRecord record = pool.acquire(device, false, 0);
                    {
                        std::lock_guard<std::mutex> lock(lentMutex);
                        if (!lent.insert(record.get()).second) {
                            ++doubleLent;
                        }
                    }
                    std::this_thread::yield();
                    {
                        std::lock_guard<std::mutex> lock(lentMutex);
                        lent.erase(record.get());
                    }
                    pool.release(std::move(record));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        allocated = pool.getAllocatedCount();
        EXPECT_EQ(allocated, pool.getAvailableCount());
        EXPECT_EQ(allocated, book.openCount());
        // Never more than one per holder at a time.
        EXPECT_LE(allocated, static_cast<std::size_t>(THREADS + 2));
    }
    EXPECT_EQ(0, doubleLent.load());
    EXPECT_EQ(allocated, book.closed);
    EXPECT_EQ(0u, book.closedTwice);
}

// A reservation that meets a failure (the descriptor limit, say) pools the
// captures that were activated and hands the failure's text to its caller;
// the pool's end closes what it pooled.
TEST_F(PcapPoolThreads, AFailedActivationEndsTheReservationWithItsText) {
    constexpr std::size_t COUNT = 500;
    constexpr std::size_t FAIL_AT = 40;
    std::size_t pooled = 0;
    {
        CountingPool pool(book);
        pool.failAt = FAIL_AT;
        try {
            pool.reserve("veth0", false, 0, COUNT);
            FAIL() << "no exception";
        } catch (const PcapException& e) {
            EXPECT_STREQ("pcap_activate: socket: Too many open files", e.what());
        }
        pooled = pool.getAvailableCount();
        // Every other activation begun, before the failure or while it was
        // on its way to the caller, was pooled.
        EXPECT_LE(FAIL_AT - 1, pooled);
        EXPECT_EQ(pool.begun.load(), pooled + 1);
        EXPECT_EQ(pooled, pool.getAllocatedCount());
        EXPECT_EQ(pooled, book.openCount());
        // The failure is the caller's; the pool is as usable as before.
        pool.failAt = 0;
        PcapRecord record = pool.acquire("veth0", false, 0);
        EXPECT_TRUE(record);
        pool.release(std::move(record));
    }
    EXPECT_EQ(pooled, book.closed);
    EXPECT_EQ(0u, book.closedTwice);
    EXPECT_EQ(0u, book.openCount());
}

// An owner that no longer needs the captures it asked for (it is stopping)
// makes the reservation begin no more.
TEST_F(PcapPoolThreads, AReservationNoLongerWantedBeginsNoMore) {
    constexpr std::size_t COUNT = 5000;
    CountingPool pool(book);
    pool.reserve("veth0", false, 0, COUNT, CaptureSize(), [&pool] { return pool.begun.load() < 50; });
    // Those that asked before the owner's mind changed, at most one a thread.
    EXPECT_LE(50u, pool.getAvailableCount());
    EXPECT_LT(pool.getAvailableCount(), 50 + PcapPool::MAX_SIDE_BY_SIDE);
    EXPECT_EQ(pool.begun.load(), pool.getAvailableCount());
}

// A process that must end now closes what every pool holds idle, side by
// side, and leaves the captures lent to a holder alone.
TEST_F(PcapPoolThreads, AnEndThatCannotWaitClosesTheIdleCapturesOfEveryPool) {
    CountingPool first(book);
    CountingPool second(book);
    first.reserve("veth0", false, 0, 40);
    second.reserve("any", false, 0, 40);
    PcapRecord lent = second.acquire("any", false, 0);
    book.closers = std::make_unique<Rendezvous>(8);

    PcapPool::closeIdleCapturesEverywhere();
    EXPECT_TRUE(book.closers->met());
    EXPECT_EQ(79u, book.closed);
    EXPECT_EQ(0u, first.getAvailableCount());
    EXPECT_EQ(0u, second.getAvailableCount());
    EXPECT_EQ(1u, book.openCount());
    book.closers.reset();
    second.release(std::move(lent));
    PcapPool::closeIdleCapturesEverywhere();
    EXPECT_EQ(80u, book.closed);
    EXPECT_EQ(0u, book.closedTwice);
}

} // namespace
} // namespace vx::ravlet::prober
