// The capture pool's bookkeeping, with captures that need no privileges
// (pcap_open_dead) standing in for live ones.

#include "prober/PcapPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

// Checks on one thread how a pool lends, takes back and counts its captures. An acquire hands out
// an idle capture with the same key or, when there is none, activates one through createHandle,
// which the subclass replaces to count activations and to fail for one device. Ownership moves
// with the record: out to the caller on acquire, back on release, which files it under the key it
// carries. The allocated count covers lent and idle captures, the available count just the idle
// ones. The last tests use the real activation and the wrapper over a shared pool.
class DeadCapturePool : public PcapPool {
public:
    int activations = 0;
    std::vector<std::string> devices;

protected:
    PcapRecord createHandle(const std::string& key, const std::string& device, bool, unsigned long,
                            const CaptureSize&) override {
        // Thrown before the counters change, so activations holds successes only.
        if (device == "missing0") {
            throw PcapException("pcap_create: missing0: No such device exists");
        }
        ++activations;
        devices.push_back(device);
        return PcapRecord(pcap_open_dead(DLT_EN10MB, SNAPSHOT_LENGTH), key);
    }
};

TEST(PcapPool, KeysNameDevicePromiscuityAndTimeout) {
    EXPECT_EQ("any:0:0", PcapPool::makeKey("any", false, 0));
    EXPECT_EQ("eth0:1:250", PcapPool::makeKey("eth0", true, 250));
    // A capture of its own size is never lent to a user of the default one.
    EXPECT_EQ("any:0:0:256:16777216", PcapPool::makeKey("any", false, 0, CaptureSize{256, 16777216}));
    DeadCapturePool pool;
    pool.release(pool.acquire("any", false, 0, CaptureSize{256, 16777216}));
    // The sized capture is idle by now, but its key has two more fields, so this acquire activates
    // a second one.
    PcapRecord plain = pool.acquire("any", false, 0);
    EXPECT_EQ(pool.activations, 2);
    EXPECT_EQ(plain.getKey(), "any:0:0");
}

TEST(PcapPool, NewKeysActivateOneCaptureEach) {
    DeadCapturePool pool;
    PcapRecord a = pool.acquire("veth0", false, 0);
    PcapRecord b = pool.acquire("veth0", false, 0);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ("veth0:0:0", a.getKey());
    EXPECT_EQ(2u, pool.getAllocatedCount());
    EXPECT_EQ(0u, pool.getAvailableCount());
}

TEST(PcapPool, ReleasedCapturesAreReusedOldestFirst) {
    DeadCapturePool pool;
    PcapRecord a = pool.acquire("veth0", false, 0);
    PcapRecord b = pool.acquire("veth0", false, 0);
    pcap_t* first = a.get();
    pcap_t* second = b.get();
    pool.release(std::move(a));
    EXPECT_FALSE(a); // moved out
    EXPECT_EQ("", a.getKey());
    pool.release(std::move(b));
    EXPECT_EQ(2u, pool.getAvailableCount());

    // The capture released first comes back first: a went in before b, so c gets a's handle and d
    // gets b's.
    PcapRecord c = pool.acquire("veth0", false, 0);
    EXPECT_EQ(first, c.get());
    PcapRecord d = pool.acquire("veth0", false, 0);
    EXPECT_EQ(second, d.get());
    EXPECT_EQ(0u, pool.getAvailableCount());
    // Both captures are lent again, so a third has to be activated.
    PcapRecord e = pool.acquire("veth0", false, 0);
    EXPECT_EQ(3, pool.activations);
    EXPECT_EQ(3u, pool.getAllocatedCount());
}

TEST(PcapPool, CapturesServeOnlyTheirOwnKey) {
    DeadCapturePool pool;
    pool.release(pool.acquire("veth0", false, 0));
    PcapRecord other = pool.acquire("veth1", false, 0);
    PcapRecord promiscuous = pool.acquire("veth0", true, 0);
    PcapRecord timeout = pool.acquire("veth0", false, 10);
    EXPECT_EQ(4, pool.activations);
    // The four acquires used the keys veth0:0:0, veth1:0:0, veth0:1:0 and veth0:0:10, and only the
    // first capture was given back.
    EXPECT_EQ(1u, pool.getAvailableCount());
    pool.release(std::move(other));
    pool.release(std::move(promiscuous));
    EXPECT_EQ(3u, pool.getAvailableCount());
    EXPECT_EQ(4u, pool.getAllocatedCount()); // never falls
}

TEST(PcapPool, FailedActivationChangesNothing) {
    DeadCapturePool pool;
    pool.release(pool.acquire("veth0", false, 0));
    try {
        pool.acquire("missing0", false, 0);
        FAIL() << "no exception";
    } catch (const PcapException& e) {
        EXPECT_STREQ("pcap_create: missing0: No such device exists", e.what());
    }
    // The failed acquire must leave no trace in the count: it stays at 1, for the idle veth0
    // capture.
    EXPECT_EQ(1u, pool.getAllocatedCount());
    EXPECT_EQ(1u, pool.getAvailableCount());
}

TEST(PcapPool, EmptyRecordsAreNotPooled) {
    DeadCapturePool pool;
    pool.release(PcapRecord());
    EXPECT_EQ(0u, pool.getAvailableCount());
}

TEST(PcapPool, MissingDeviceFailsActivationWithTheLibraryText) {
    PcapPool pool;
    try {
        pool.acquire("vxnosuchdev0", false, 0);
        FAIL() << "no exception";
    } catch (const PcapException& e) {
        const std::string text = e.what();
        // Either step may be the one that rejects the name, so both prefixes pass.
        EXPECT_TRUE(text.rfind("pcap_activate: ", 0) == 0 || text.rfind("pcap_create: ", 0) == 0) << text;
        // The longer prefix has 15 characters, so the text must go on past it with the reason.
        EXPECT_GT(text.size(), std::string("pcap_activate: ").size()) << text;
    }
    EXPECT_EQ(0u, pool.getAllocatedCount());
}

TEST(PcapWrapper, CompileErrorsCarryTheLibraryText) {
    auto pool = std::make_shared<DeadCapturePool>();
    PcapWrapper wrapper(pool);
    PcapRecord record = wrapper.acquire("veth0", false, 0);
    bpf_program program{};
    // Compiling needs only a handle's link type and snapshot length, so a dead capture will do.
    EXPECT_EQ(0, wrapper.compile(record, &program, "udp port 5000", false, 0));
    // The same program is passed to compile again below, so its instructions are freed first.
    wrapper.freeCode(&program);
    try {
        wrapper.compile(record, &program, "udp port ((", false, 0);
        FAIL() << "no exception";
    } catch (const PcapException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("pcap_compile: "));
    }
    EXPECT_EQ(DLT_EN10MB, wrapper.datalink(record));
    wrapper.release(std::move(record));
    EXPECT_EQ(1u, pool->getAvailableCount());
}

} // namespace
} // namespace vx::ravlet::prober
