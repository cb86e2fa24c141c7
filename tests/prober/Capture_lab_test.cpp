// Live captures in the lab: pooled captures on one device and on the any
// device, filters, idle captures, stale frames of a capture's previous user,
// closing, read errors, and the executor's passive capture path end to end.
// Traffic goes from the lab's client to the lab's target only.

#include "asio/AsioFactory.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "prober/PcapHandle.h"
#include "prober/PcapPool.h"
#include "prober/ProbeTaskExecutor.h"
#include "prober/TaskEngineAccess.h"

#include "support/EngineTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using net::packet::Packet;
using test::TestTask;

using vx::test::eventually;

// One event loop on a thread of its own.
class Loop {
public:
    Loop() : factory(std::make_shared<asio::AsioFactory>()), io(factory->createIoService()) {
        work_ = factory->createWork(io);
        thread_ = std::thread([this] { io->run(); });
    }
    ~Loop() {
        work_.reset();
        io->stop();
        thread_.join();
    }
    // Runs `fn` on `strand` and waits for it.
    template <class F> auto onStrand(const asio::IStrandPtr& strand, F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> job(fn);
        auto result = job.get_future();
        io->post(strand->wrapCallback([&job] { job(); }));
        return result.get();
    }

    asio::IAsioFactoryPtr factory;
    asio::IIoServicePtr io;

private:
    asio::IWorkPtr work_;
    std::thread thread_;
};

// Frames a handle delivered, collected on its strand.
struct Collected {
    std::mutex mutex;
    std::vector<net::PacketPtr> packets;
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    std::vector<net::PacketPtr> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }
};

// The UDP destination port and first payload byte of a captured datagram; -1 when it is none.
std::pair<int, int> udpPortAndMarker(const net::PacketPtr& packet) {
    const auto* udp = packet->getLayer<net::packet::UdpLayer>();
    if (udp == nullptr) {
        return {-1, -1};
    }
    const long index = packet->getLayerIndex(udp);
    const auto* payload = packet->getLayer(static_cast<std::size_t>(index + 1));
    int marker = -1;
    if (payload != nullptr) {
        const auto bytes = payload->getBytes();
        marker = bytes.empty() ? -1 : bytes[0];
    }
    return {udp->getDestinationPort(), marker};
}

class CaptureLab : public lab::LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    // Sends datagrams from the client to the target's closed port `port`,
    // each carrying `marker` as its first payload byte.
    void sendUdp(int port, int count, uint8_t marker) {
        const std::string target = lab().target().ipv4().to_string();
        lab().runIn(lab().client(), [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
            const uint8_t payload[8] = {marker, 1, 2, 3, 4, 5, 6, 7};
            for (int i = 0; i < count; ++i) {
                ::sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            }
            ::close(fd);
        });
    }

    // A handle made in the client's namespace on `device`, attached to the loop, filtered.
    PcapHandlePtr makeHandle(const PcapWrapperPtr& wrapper, const asio::IStrandPtr& strand, const std::string& device,
                             const std::string& filter) {
        return lab().runIn(lab().client(), [&] {
            auto handle = std::make_shared<PcapHandle>(wrapper, strand, 1 << 20, device);
            handle->attach(loop.factory, loop.io);
            handle->setFilter(filter);
            return handle;
        });
    }

    void startReading(const PcapHandlePtr& handle, const asio::IStrandPtr& strand, Collected& into) {
        loop.onStrand(strand, [&] {
            handle->setCallback([&into](const PcapHandlePtr&, net::PacketPtr packet, boost::posix_time::time_duration) {
                std::lock_guard<std::mutex> lock(into.mutex);
                into.packets.push_back(packet);
            });
            handle->asyncRead();
            return 0;
        });
    }

    // A veth pair of the client's own, both ends up; removed at the end
    // however the row ends.
    class SpareLink {
    public:
        SpareLink(const lab::Lab& lab, std::string name) : lab_(lab), name_(std::move(name)) {}
        ~SpareLink() { (void)lab_.run(lab_.client(), "ip link del " + name_ + " 2>/dev/null; true"); }
        SpareLink(const SpareLink&) = delete;
        SpareLink& operator=(const SpareLink&) = delete;

        const std::string& name() const { return name_; }
        std::string peer() const { return name_ + "p"; }
        /// Makes the pair (again); false when it could not.
        bool make() const {
            return ip("link add " + name_ + " type veth peer name " + peer()) && ip("link set " + name_ + " up") &&
                   ip("link set " + peer() + " up");
        }
        /// Runs `ip <arguments>` in the client; false when it failed.
        bool ip(const std::string& arguments) const { return lab_.run(lab_.client(), "ip " + arguments).ok(); }
        /// Waits until both ends run (a frame sent before is dropped).
        bool running() const {
            return lab::waitForLink(lab_.client().netns, name_) && lab::waitForLink(lab_.client().netns, peer());
        }

    private:
        const lab::Lab& lab_;
        std::string name_;
    };

    // Frames of the local experimental EtherType, captured with FRAME_FILTER:
    // sent from the link's peer to its first end, they never leave the pair.
    static constexpr uint16_t FRAME_TYPE = 0x88b5;
    static constexpr const char* FRAME_FILTER = "ether proto 0x88b5";

    void sendFrame(const SpareLink& link) {
        lab().runIn(lab().client(), [&] {
            const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ifreq request{};
            std::strncpy(request.ifr_name, link.name().c_str(), IFNAMSIZ - 1);
            const bool named = ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
            sockaddr_ll to{};
            to.sll_family = AF_PACKET;
            to.sll_protocol = htons(FRAME_TYPE);
            to.sll_ifindex = static_cast<int>(::if_nametoindex(link.peer().c_str()));
            to.sll_halen = ETH_ALEN;
            std::memcpy(to.sll_addr, request.ifr_hwaddr.sa_data, ETH_ALEN);
            const uint8_t payload[ETH_ZLEN - ETH_HLEN] = {0x51};
            const bool sent = named && to.sll_ifindex != 0 &&
                              ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to),
                                       sizeof to) == static_cast<ssize_t>(sizeof payload);
            const int error = errno;
            ::close(fd);
            ASSERT_TRUE(sent) << std::strerror(error);
        });
    }

    // Sends a frame at each look until `handle` has handed on `count` in all.
    bool framesArrive(const SpareLink& link, Collected& got, std::size_t count) {
        return eventually(
            [&] {
                if (got.size() >= count) {
                    return true;
                }
                sendFrame(link);
                return false;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
    }

    // A handle made in the client's namespace on `device`, attached to the
    // loop, no filter yet.
    PcapHandlePtr makeUnfilteredHandle(const asio::IStrandPtr& strand, const std::string& device) {
        return lab().runIn(lab().client(), [&] {
            auto handle = std::make_shared<PcapHandle>(wrapper, strand, 1 << 20, device);
            handle->attach(loop.factory, loop.io);
            return handle;
        });
    }

    void collectInto(const PcapHandlePtr& handle, const asio::IStrandPtr& strand, Collected& into) {
        loop.onStrand(strand, [&] {
            handle->setCallback([&into](const PcapHandlePtr&, net::PacketPtr packet, boost::posix_time::time_duration) {
                std::lock_guard<std::mutex> lock(into.mutex);
                into.packets.push_back(packet);
            });
            return 0;
        });
    }

    // On the strand, what readiness of the descriptor would make the handle
    // do: one look at the capture, and then the next wait.
    void lookAsReadinessWould(const PcapHandlePtr& handle, const asio::IStrandPtr& strand) {
        loop.onStrand(strand, [&] {
            handle->asyncReadHandler(handle, boost::system::error_code(), 0);
            return 0;
        });
    }

    bool stoppedWithError(const PcapHandlePtr& handle, const asio::IStrandPtr& strand) {
        return eventually([&] {
            return loop.onStrand(strand, [&] { return !handle->isReading() && !handle->getReadError().empty(); });
        });
    }

    void closeOnStrand(const PcapHandlePtr& handle, const asio::IStrandPtr& strand) {
        loop.onStrand(strand, [&] {
            handle->close();
            return 0;
        });
    }

    Loop loop;
    PcapPoolPtr pool = std::make_shared<PcapPool>();
    PcapWrapperPtr wrapper = std::make_shared<PcapWrapper>(pool);
};

TEST_F(CaptureLab, DeviceCaptureDeliversFilteredEthernetFrames) {
    auto strand = loop.factory->createStrand(loop.io);
    const std::string device = lab().client().link().ifname;
    auto handle = makeHandle(wrapper, strand, device, "udp and dst port 5555");
    EXPECT_EQ("udp and dst port 5555", handle->getFilter());
    EXPECT_EQ(device, handle->getDevice());
    Collected got;
    startReading(handle, strand, got);
    sendUdp(6666, 3, 0x11); // filtered out
    sendUdp(5555, 5, 0x22);
    ASSERT_TRUE(eventually([&] { return got.size() >= 5; })) << got.size();
    for (const auto& packet : got.copy()) {
        EXPECT_EQ(net::packet::protocol::ETHERNET, packet->getLayer(0)->getProtocolId());
        EXPECT_EQ(5555, udpPortAndMarker(packet).first);
        EXPECT_EQ(0x22, udpPortAndMarker(packet).second);
    }
    pcap_stat stats{};
    EXPECT_TRUE(loop.onStrand(strand, [&] { return handle->getStats(stats); }));
    EXPECT_GE(stats.ps_recv, 5u);
    closeOnStrand(handle, strand);
    EXPECT_EQ(1u, pool->getAvailableCount());
    EXPECT_EQ(1u, pool->getAllocatedCount());
}

TEST_F(CaptureLab, AnyDeviceFramesCarryTheCookedHeader) {
    auto strand = loop.factory->createStrand(loop.io);
    auto handle = makeHandle(wrapper, strand, "any", "udp and dst port 5560");
    Collected got;
    startReading(handle, strand, got);
    sendUdp(5560, 2, 0x33);
    ASSERT_TRUE(eventually([&] { return got.size() >= 2; }));
    for (const auto& packet : got.copy()) {
        const auto id = packet->getLayer(0)->getProtocolId();
        EXPECT_TRUE(id == net::packet::protocol::SLL || id == net::packet::protocol::SLL2) << *packet;
        EXPECT_NE(nullptr, packet->getIpLayer());
        EXPECT_FALSE(packet->isTruncated());
    }
    closeOnStrand(handle, strand);
}

// Frames for a pooled capture's previous user, sent as it is given back,
// are never its next user's.
TEST_F(CaptureLab, ReusedCaptureDropsFramesOfItsPreviousUser) {
    auto strand = loop.factory->createStrand(loop.io);
    const std::string device = lab().client().link().ifname;
    auto first = makeHandle(wrapper, strand, device, "udp and dst port 5557");
    // A second capture on the device tells when frames have reached the first.
    auto fence = makeHandle(wrapper, strand, device, "udp and dst port 5599");
    Collected fenced;
    startReading(fence, strand, fenced);
    closeOnStrand(first, strand);
    sendUdp(5557, 4, 0x01); // lands in the idle capture
    sendUdp(5599, 1, 0x09);
    ASSERT_TRUE(eventually([&] { return fenced.size() >= 1; }));

    auto second = makeHandle(wrapper, strand, device, "udp and dst port 5557");
    EXPECT_EQ(2u, pool->getAllocatedCount()); // the first capture came back
    Collected got;
    startReading(second, strand, got);
    sendUdp(5557, 2, 0x02);
    ASSERT_TRUE(eventually([&] { return got.size() >= 2; }));
    // Frames arrive in order: once the new ones are in, an old one would have been too.
    for (const auto& packet : got.copy()) {
        EXPECT_EQ(0x02, udpPortAndMarker(packet).second);
    }
    closeOnStrand(second, strand);
    closeOnStrand(fence, strand);
}

// A capture waiting in the pool has no task's filter yet: it takes no frame
// of the device into its buffer meanwhile.
TEST_F(CaptureLab, IdleCaptureInThePoolTakesNothing) {
    const std::string device = lab().client().link().ifname;
    PcapRecord idle = lab().runIn(lab().client(), [&] { return pool->acquire(device, false, 0); });
    ASSERT_TRUE(idle);
    auto strand = loop.factory->createStrand(loop.io);
    // A second capture on the device tells when frames have gone by.
    auto fence = makeHandle(wrapper, strand, device, "udp and dst port 5599");
    Collected fenced;
    startReading(fence, strand, fenced);
    sendUdp(5557, 4, 0x01);
    sendUdp(5599, 1, 0x09);
    ASSERT_TRUE(eventually([&] { return fenced.size() >= 1; }));
    pcap_stat stats{};
    ASSERT_EQ(0, pcap_stats(idle.get(), &stats)) << pcap_geterr(idle.get());
    EXPECT_EQ(0u, stats.ps_recv);
    pool->release(std::move(idle));
    closeOnStrand(fence, strand);
}

// A capture given back to the pool drops its task's filter: while it waits it
// takes nothing, as a new one, instead of running that filter on every frame
// of the device and filling its buffer with frames for nobody.
TEST_F(CaptureLab, ACaptureGivenBackTakesNothingWhileItWaits) {
    auto strand = loop.factory->createStrand(loop.io);
    const std::string device = lab().client().link().ifname;
    // A second capture on the device tells when frames have gone by.
    auto fence = makeHandle(wrapper, strand, device, "udp and dst port 5599");
    Collected fenced;
    startReading(fence, strand, fenced);
    auto handle = makeHandle(wrapper, strand, device, "udp and dst port 5557");
    closeOnStrand(handle, strand);
    ASSERT_EQ(1u, pool->getAvailableCount());
    sendUdp(5557, 4, 0x01); // what its task would have taken
    sendUdp(5599, 1, 0x09);
    ASSERT_TRUE(eventually([&] { return fenced.size() >= 1; }));
    PcapRecord idle = lab().runIn(lab().client(), [&] { return pool->acquire(device, false, 0); });
    ASSERT_TRUE(idle);
    EXPECT_EQ(2u, pool->getAllocatedCount()) << "the capture given back";
    pcap_stat stats{};
    ASSERT_EQ(0, pcap_stats(idle.get(), &stats)) << pcap_geterr(idle.get());
    EXPECT_EQ(0u, stats.ps_recv);
    pool->release(std::move(idle));
    closeOnStrand(fence, strand);
}

// Where the packet socket refuses the filter that takes nothing (the
// target's namespace leaves no room for socket options), a new capture is not
// handed out, and the error says why in the socket's words; a capture given
// back is closed rather than pooled.
TEST_F(CaptureLab, ASocketThatRefusesTheFilterThatTakesNothing) {
    const lab::Host& host = lab().target();
    const std::string device = host.link().ifname;
    PcapRecord given = lab().runIn(host, [&] { return pool->acquire(device, false, 0); });
    ASSERT_TRUE(given);
    // The limit is the namespace's own where a namespace has it at all (a
    // kernel that keeps one for the whole machine shows it in the first
    // namespace only); it goes back as it was however the test ends.
    const std::string limit = "/proc/sys/net/core/optmem_max";
    const lab::CommandResult before = lab().run(host, "cat " + limit);
    if (!before.ok()) {
        pool->release(std::move(given));
        GTEST_SKIP() << "no limit of socket options per namespace here: " << before.output;
    }
    struct Restore {
        const lab::Lab& lab;
        const lab::Host& host;
        std::string command;
        ~Restore() { lab.run(host, command); }
    } restore{lab(), host, "echo " + before.output.substr(0, before.output.find('\n')) + " > " + limit};
    const lab::CommandResult lowered = lab().run(host, "echo 0 > " + limit);
    ASSERT_TRUE(lowered.ok()) << lowered.output;

    try {
        lab().runIn(host, [&] { return pool->acquire(device, false, 0); });
        ADD_FAILURE() << "a capture whose socket refused the filter was handed out";
    } catch (const PcapException& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(ENOMEM)), std::string::npos) << e.what();
    }
    pool->release(std::move(given));
    EXPECT_EQ(0u, pool->getAvailableCount());
}

TEST_F(CaptureLab, ClosingAndClosedHandles) {
    auto strand = loop.factory->createStrand(loop.io);
    const std::string device = lab().client().link().ifname;
    auto handle = makeHandle(wrapper, strand, device, "udp and dst port 5561");
    // Reading needs a callback.
    loop.onStrand(strand, [&] {
        EXPECT_THROW(handle->asyncRead(), PcapException);
        EXPECT_FALSE(handle->isReading());
        return 0;
    });
    Collected got;
    startReading(handle, strand, got);
    EXPECT_TRUE(loop.onStrand(strand, [&] { return handle->isReading(); }));
    // Closing with a wait outstanding ends the wait quietly (a loud one would end the loop thread).
    closeOnStrand(handle, strand);
    loop.onStrand(strand, [&] {
        EXPECT_FALSE(handle->isOpen());
        handle->setFilter("tcp");
        EXPECT_EQ("udp and dst port 5561", handle->getFilter());
        pcap_stat stats{};
        EXPECT_FALSE(handle->getStats(stats));
        handle->asyncRead(); // nothing on a closed handle
        EXPECT_FALSE(handle->isReading());
        handle->close(); // again: nothing more
        return 0;
    });
    EXPECT_EQ(1u, pool->getAvailableCount());
}

TEST_F(CaptureLab, CallbackThatClosesItsHandleStopsTheDraining) {
    auto strand = loop.factory->createStrand(loop.io);
    const std::string device = lab().client().link().ifname;
    auto handle = makeHandle(wrapper, strand, device, "udp and dst port 5562");
    sendUdp(5562, 3, 0x05);
    ASSERT_TRUE(eventually([&] {
        pcap_stat stats{};
        return loop.onStrand(strand, [&] { return handle->getStats(stats); }) && stats.ps_recv >= 3;
    }));
    std::atomic<int> calls{0};
    loop.onStrand(strand, [&] {
        handle->setCallback([&calls](const PcapHandlePtr& self, net::PacketPtr, boost::posix_time::time_duration) {
            ++calls;
            self->close();
        });
        handle->asyncRead();
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    // A fence on the loop: the drain has finished by the time this runs.
    loop.onStrand(strand, [&] {
        EXPECT_FALSE(handle->isReading());
        return 0;
    });
    EXPECT_EQ(1, calls);
}

// A burst waiting in the capture is handed on a slice at a time: a handler
// given to the strand while the burst's first frame is handled runs after
// that frame's slice, not after the whole burst, and every frame the capture
// kept still comes.
TEST_F(CaptureLab, ABurstIsHandedOnInSlicesBetweenWhichTheStrandRunsItsOtherHandlers) {
    constexpr unsigned BURST = 300;
    auto strand = loop.factory->createStrand(loop.io);
    const std::string device = lab().client().link().ifname;
    // A buffer with room for the whole burst.
    CaptureSize roomy;
    roomy.bufferSize = 4 << 20;
    auto handle = lab().runIn(lab().client(), [&] {
        auto made = std::make_shared<PcapHandle>(wrapper, strand, 1 << 20, device, roomy);
        made->attach(loop.factory, loop.io);
        made->setFilter("udp and dst port 5563");
        return made;
    });
    sendUdp(5563, BURST, 0x06);
    pcap_stat stats{};
    ASSERT_TRUE(eventually(
        [&] { return loop.onStrand(strand, [&] { return handle->getStats(stats); }) && stats.ps_recv >= BURST; }));
    // What the capture kept; what it had no room for it counted as dropped.
    const unsigned kept = stats.ps_recv - stats.ps_drop;
    ASSERT_GT(kept, 2 * PcapHandle::FRAMES_PER_SLICE) << stats.ps_recv << " received, " << stats.ps_drop << " dropped";
    // The kernel hands frames to the capture a block at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<unsigned> frames{0};
    unsigned framesBeforeOther = 0; // on the strand
    loop.onStrand(strand, [&] {
        handle->setCallback([&](const PcapHandlePtr&, net::PacketPtr, boost::posix_time::time_duration) {
            if (++frames == 1) {
                loop.io->post(strand->wrapCallback([&] { framesBeforeOther = frames.load(); }));
            }
        });
        handle->asyncRead();
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return frames.load() >= kept; })) << frames.load() << " of " << kept;
    EXPECT_EQ(PcapHandle::FRAMES_PER_SLICE, loop.onStrand(strand, [&] { return framesBeforeOther; }));
    EXPECT_EQ(kept, frames.load());
    closeOnStrand(handle, strand);
}

// A capture whose device goes away reports the error and stops reading
// instead of waking the loop over and over.
TEST_F(CaptureLab, ReadErrorStopsTheHandle) {
    const auto& client = lab().client();
    ASSERT_TRUE(lab()
                    .run(client, "ip link add vxcap0 type veth peer name vxcap1 && ip link set vxcap0 up && "
                                 "ip link set vxcap1 up")
                    .ok());
    auto strand = loop.factory->createStrand(loop.io);
    auto handle = makeHandle(wrapper, strand, "vxcap0", "udp");
    Collected got;
    startReading(handle, strand, got);
    ASSERT_TRUE(lab().run(client, "ip link del vxcap0").ok());
    const bool stopped = eventually(
        [&] { return loop.onStrand(strand, [&] { return !handle->isReading() && !handle->getReadError().empty(); }); });
    EXPECT_TRUE(stopped);
    RecordProperty("readError", loop.onStrand(strand, [&] { return handle->getReadError(); }));
    closeOnStrand(handle, strand);
}

// A device that goes away is reported however its going falls between the
// handle's looks and waits: gone before the filter (the filter is refused),
// gone before the first wait, or gone once a look of the handle has taken the
// one report of its going down while it was still listed (the capture
// library then cannot tell it from a device merely down, and nothing on the
// descriptor says so when it goes). Its capture is never kept for another.
TEST_F(CaptureLab, ADeviceThatGoesAwayIsReportedWhereverItsHandleIs) {
    enum class Stage { BEFORE_FILTER, BEFORE_WAIT, AFTER_A_LOOK_TOOK_ITS_GOING_DOWN };
    const struct Case {
        const char* name;
        Stage stage;
    } cases[] = {
        {"gone before the filter", Stage::BEFORE_FILTER},
        {"gone between the filter and the first wait", Stage::BEFORE_WAIT},
        {"gone after a look took its going down", Stage::AFTER_A_LOOK_TOOK_ITS_GOING_DOWN},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name per case: a capture one case left in the pool is not lent to the next.
        SpareLink link(lab(), "vxgone" + std::to_string(index++));
        ASSERT_TRUE(link.make());
        auto strand = loop.factory->createStrand(loop.io);
        auto handle = makeUnfilteredHandle(strand, link.name());
        Collected got;
        collectInto(handle, strand, got);
        if (c.stage == Stage::BEFORE_FILTER) {
            ASSERT_TRUE(link.ip("link del " + link.name()));
            EXPECT_THROW(loop.onStrand(strand,
                                       [&] {
                                           handle->setFilter(FRAME_FILTER);
                                           return 0;
                                       }),
                         PcapException);
            EXPECT_FALSE(handle->isOpen());
        } else {
            loop.onStrand(strand, [&] {
                handle->setFilter(FRAME_FILTER);
                return 0;
            });
            if (c.stage == Stage::BEFORE_WAIT) {
                ASSERT_TRUE(link.ip("link del " + link.name()));
                loop.onStrand(strand, [&] {
                    handle->asyncRead();
                    return 0;
                });
            } else {
                ASSERT_TRUE(link.ip("link set " + link.name() + " down"));
                lookAsReadinessWould(handle, strand);
                EXPECT_TRUE(loop.onStrand(strand, [&] { return handle->getReadError().empty(); }));
                ASSERT_TRUE(link.ip("link del " + link.name()));
            }
            EXPECT_TRUE(stoppedWithError(handle, strand));
            RecordProperty(std::string("readError ") + c.name,
                           loop.onStrand(strand, [&] { return handle->getReadError(); }));
        }
        closeOnStrand(handle, strand);
        EXPECT_EQ(0u, pool->getAvailableCount());
    }
}

// A device that went down and comes up again is captured again: the looks
// the capture library asks for meanwhile end once it sees the device up.
TEST_F(CaptureLab, ADeviceDownAndUpAgainIsCapturedAgain) {
    SpareLink link(lab(), "vxdown0");
    ASSERT_TRUE(link.make());
    ASSERT_TRUE(link.running());
    auto strand = loop.factory->createStrand(loop.io);
    auto handle = makeHandle(wrapper, strand, link.name(), FRAME_FILTER);
    Collected got;
    collectInto(handle, strand, got);
    ASSERT_TRUE(link.ip("link set " + link.name() + " down"));
    lookAsReadinessWould(handle, strand);
    ASSERT_TRUE(link.ip("link set " + link.name() + " up"));
    ASSERT_TRUE(link.running());
    EXPECT_TRUE(framesArrive(link, got, 3)) << got.size();
    // Long after the library saw it up again, frames still come.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(framesArrive(link, got, got.size() + 3)) << got.size();
    EXPECT_TRUE(loop.onStrand(strand, [&] { return handle->getReadError().empty(); }));
    closeOnStrand(handle, strand);
    EXPECT_EQ(1u, pool->getAvailableCount());
}

// A capture whose device went away is not lent again: a device of that name
// made anew gets a capture of its own, which sees its frames.
TEST_F(CaptureLab, ACaptureWhoseDeviceWentAwayIsNotLentToTheNextDeviceOfItsName) {
    SpareLink link(lab(), "vxanew0");
    ASSERT_TRUE(link.make());
    auto strand = loop.factory->createStrand(loop.io);
    auto first = makeHandle(wrapper, strand, link.name(), FRAME_FILTER);
    Collected gone;
    startReading(first, strand, gone);
    ASSERT_TRUE(link.ip("link del " + link.name()));
    ASSERT_TRUE(stoppedWithError(first, strand));
    closeOnStrand(first, strand);
    EXPECT_EQ(0u, pool->getAvailableCount());

    ASSERT_TRUE(link.make());
    ASSERT_TRUE(link.running());
    auto second = makeHandle(wrapper, strand, link.name(), FRAME_FILTER);
    Collected got;
    startReading(second, strand, got);
    EXPECT_TRUE(framesArrive(link, got, 3)) << got.size();
    EXPECT_TRUE(loop.onStrand(strand, [&] { return second->getReadError(); }).empty());
    EXPECT_EQ(2u, pool->getAllocatedCount());
    closeOnStrand(second, strand);
}

// The executor's passive capture end to end: filter from the task, captures
// taken in the executor's threads, the cooked header removed.
class ExecutorCaptureLab : public CaptureLab {};

TEST_F(ExecutorCaptureLab, PassiveCaptureOnTheAnyDeviceAndOnTheTaskDevice) {
    for (bool anyDevice : {true, false}) {
        SCOPED_TRACE(anyDevice ? "any" : "device");
        // Loop threads made in the client's namespace open their captures there.
        auto executor = lab().runIn(lab().client(), [anyDevice] {
            auto made =
                std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"), 2, 1, anyDevice);
            made->start();
            return made;
        });
        const int port = anyDevice ? 5570 : 5571;
        auto task = std::make_shared<TestTask>("Capture", "udp and dst port " + std::to_string(port));
        auto connection = std::make_shared<net::Connection>(0, 0, 0);
        connection->interface_ = net::Interface(lab().client().link().ifname);
        task->setConnection(connection);
        std::mutex mutex;
        std::vector<net::PacketPtr> seen;
        std::atomic<bool> capturing{false};
        task->onStart = [&](TestTask& t) {
            t.services().startPacketCapture(t.shared_from_this());
            capturing = true;
        };
        task->onCaptured = [&](TestTask& t, const net::PacketPtr& packet) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(packet);
            if (seen.size() == 3) {
                t.finishWith(ProbeTaskResult::SUCCESS);
                return true;
            }
            return false;
        };
        test::LogScope taskLog("vx.test.task", log4cxx::Level::getDebug());
        executor->addProbeTask(task);
        ASSERT_TRUE(eventually([&] { return capturing.load(); }));
        sendUdp(port + 100, 2, 0x41);
        sendUdp(port, 3, 0x42);
        executor->waitForProbeTask(task);
        ASSERT_EQ(3u, seen.size());
        for (const auto& packet : seen) {
            EXPECT_EQ(port, udpPortAndMarker(packet).first);
        }
        if (anyDevice) {
            EXPECT_EQ(net::packet::protocol::IPV4, seen.front()->getLayer(0)->getProtocolId());
        } else {
            EXPECT_EQ(net::packet::protocol::ETHERNET, seen.front()->getLayer(0)->getProtocolId());
        }
        EXPECT_TRUE(TaskEngineAccess::pcapHandles(*task).empty()); // closed at the end
        EXPECT_TRUE(
            taskLog.log->contains("DEBUG " + task->getLogger().prefix + "Pcap handles available/allocated: 1/1"))
            << taskLog.log->all();
        EXPECT_EQ(1u, executor->getPcapPool()->getAvailableCount());
        EXPECT_GE(executor->getStats().packetsReceived.load(), 3u);
        executor->stop();
        // Done with them, the engine closes what it holds idle.
        EXPECT_EQ(0u, executor->getPcapPool()->getAvailableCount());
    }
}

// A reservation opens what the owner's tasks will need, unless every task
// was told to end (a stop while the owner set up its first connection) and
// none was added since: then no task will need them.
TEST_F(ExecutorCaptureLab, AReservationAfterEveryTaskWasToldToEndWithNoneAddedSinceOpensNone) {
    constexpr std::size_t COUNT = 3;
    const struct Case {
        const char* name;
        bool endEveryTask;
        bool taskSince;
        std::size_t opened;
    } cases[] = {
        {"no end", false, false, COUNT},
        {"every task told to end, none added since", true, false, 0},
        {"every task told to end, one added since", true, true, COUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto executor = lab().runIn(lab().client(), [] {
            auto made = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engine"), 2, 1, false);
            made->start();
            return made;
        });
        auto connection = std::make_shared<net::Connection>(0, 0, 0);
        connection->interface_ = net::Interface(lab().client().link().ifname);
        if (c.endEveryTask) {
            executor->finishAllTasks();
        }
        if (c.taskSince) {
            auto task = std::make_shared<TestTask>();
            task->onStart = [](TestTask& t) { t.finishWith(ProbeTaskResult::SUCCESS); };
            executor->addProbeTask(task);
            executor->waitForProbeTask(task);
        }
        lab().runIn(lab().client(), [&] { executor->reserveCaptures(connection, COUNT); });
        EXPECT_EQ(c.opened, executor->getPcapPool()->getAllocatedCount());
        EXPECT_EQ(c.opened, executor->getPcapPool()->getAvailableCount());
        executor->stop();
    }
}

} // namespace
} // namespace vx::ravlet::prober
