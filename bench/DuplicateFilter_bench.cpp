// The duplicate filter on the capture path: every captured TCP or UDP packet
// of a task goes through ReceivedPackets::addPacket. A UDP digest hashes the
// datagram's payload; these measure what that costs per packet, by payload
// size, against a TCP segment (whose digest holds no payload bytes), each
// time into a filter that already holds a ping's worth of digests.

#include "net/packet/Packet.h"
#include "utils/ReceivedPackets.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace vx::ravlet::net::packet;
using vx::ravlet::utils::ReceivedPackets;

const char* const SOURCE = "2001:db8:2::2";
const char* const TARGET = "2001:db8:1::2";

// A datagram from the target as the capture delivers it: Ethernet, IPv6 with
// a fixed flow label, UDP with a fixed checksum, `size` payload bytes that
// begin with the 32-bit `serial`.
PacketPtr datagram(std::size_t size, uint32_t serial) {
    Packet packet;
    EthernetLayer eth;
    eth.setDestinationMac({2, 0, 0, 0, 0, 2});
    eth.setSourceMac({2, 0, 0, 0, 0, 1});
    packet.push(eth);
    Ipv6Layer ip;
    ip.setSourceIp(SOURCE);
    ip.setDestinationIp(TARGET);
    ip.setFlowLabel(0x4711);
    packet.push(ip);
    UdpLayer udp;
    udp.setSourcePort(5060);
    udp.setDestinationPort(40000);
    packet.push(udp);
    std::vector<uint8_t> payload(size, 0x55);
    for (std::size_t i = 0; i < 4 && i < size; ++i) {
        payload[i] = static_cast<uint8_t>(serial >> (8 * i));
    }
    packet.push(RawLayer(payload));
    packet.craft();
    packet.getLayer<UdpLayer>()->setChecksum(0x1234);
    const std::vector<uint8_t> bytes = packet.getBytes();
    return dissectFrame(bytes.data(), bytes.size(), linktype::ETHERNET);
}

PacketPtr segment(uint32_t serial) {
    Packet packet;
    EthernetLayer eth;
    packet.push(eth);
    Ipv6Layer ip;
    ip.setSourceIp(SOURCE);
    ip.setDestinationIp(TARGET);
    packet.push(ip);
    TcpLayer tcp;
    tcp.setSourcePort(80);
    tcp.setDestinationPort(40000);
    tcp.setSequenceNumber(serial);
    tcp.setFlags(TcpLayer::ACK);
    packet.push(tcp);
    packet.craft();
    const std::vector<uint8_t> bytes = packet.getBytes();
    return dissectFrame(bytes.data(), bytes.size(), linktype::ETHERNET);
}

constexpr uint32_t HELD = 16; // digests in the filter before the measured one
constexpr uint32_t DISTINCT = 1024;

void run(benchmark::State& state, const std::vector<PacketPtr>& packets) {
    ReceivedPackets filter;
    for (uint32_t i = 0; i < HELD; ++i) {
        filter.addPacket(packets[i], nullptr);
    }
    std::size_t next = HELD;
    for (auto _ : state) {
        // A new packet each time: the set grows, as it does in a task.
        benchmark::DoNotOptimize(filter.addPacket(packets[next], nullptr));
        if (++next == packets.size()) {
            state.PauseTiming();
            filter = ReceivedPackets();
            for (uint32_t i = 0; i < HELD; ++i) {
                filter.addPacket(packets[i], nullptr);
            }
            next = HELD;
            state.ResumeTiming();
        }
    }
}

void BM_UdpDatagram(benchmark::State& state) {
    std::vector<PacketPtr> packets;
    for (uint32_t i = 0; i < DISTINCT; ++i) {
        packets.push_back(datagram(static_cast<std::size_t>(state.range(0)), i));
    }
    run(state, packets);
}
BENCHMARK(BM_UdpDatagram)->Arg(160)->Arg(500)->Arg(1400);

void BM_TcpSegment(benchmark::State& state) {
    std::vector<PacketPtr> packets;
    for (uint32_t i = 0; i < DISTINCT; ++i) {
        packets.push_back(segment(i));
    }
    run(state, packets);
}
BENCHMARK(BM_TcpSegment);

} // namespace

BENCHMARK_MAIN();
