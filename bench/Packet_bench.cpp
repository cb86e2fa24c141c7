// The packet model against libtins on the hot paths of a probe: crafting a
// TCP SYN with MSS and time-stamp options, dissecting a captured Ethernet +
// IPv4 + TCP frame down to its ports and sequence number, and dissecting an
// ICMP error (a router's time exceeded) down to the ports and sequence number
// of the TCP probe it quotes, as reply matching does.

#include "net/packet/Packet.h"

#include <benchmark/benchmark.h>
#include <tins/ethernetII.h>
#include <tins/icmp.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>

#include <vector>

namespace {

using namespace vx::ravlet::net::packet;

const char* const SOURCE = "198.18.0.2";
const char* const TARGET = "198.19.0.2";

// Layers are pushed outermost first, with the TCP options directly after the TCP layer they belong
// to. craft() comes after the last push and before getBytes(), so the bytes cover the whole stack:
// 20 of IPv4, 20 of TCP and 16 of options, 56 in all.
std::vector<uint8_t> craftOurs(uint32_t seq) {
    Packet packet;
    Ipv4Layer ip;
    ip.setSourceIp(SOURCE);
    ip.setDestinationIp(TARGET);
    ip.setFlags(Ipv4Layer::DONT_FRAGMENT);
    ip.setIdentification(0x4711);
    packet.push(ip);
    TcpLayer tcp;
    tcp.setSourcePort(40000);
    tcp.setDestinationPort(80);
    tcp.setSequenceNumber(seq);
    tcp.setFlags(TcpLayer::SYN);
    packet.push(tcp);
    packet.push(TcpOptionMss(1460));
    packet.push(TcpOptionTimestamp(seq, 0));
    // MSS takes 4 bytes and the time stamp 10. The two one-byte NOPs bring the options to 16,
    // because the TCP header length is counted in 32-bit words.
    packet.push(TcpOptionNop());
    packet.push(TcpOptionNop());
    packet.craft();
    return packet.getBytes();
}

// Sets the same addresses, ports, flags and options in the same order as craftOurs, so that the
// two timings compare like work. A change to one probe has to be made in the other too.
std::vector<uint8_t> craftTins(uint32_t seq) {
    Tins::IP ip(TARGET, SOURCE);
    ip.flags(Tins::IP::DONT_FRAGMENT);
    ip.id(0x4711);
    ip.ttl(64);
    // libtins takes the destination before the source, here as in the IP constructor above.
    Tins::TCP tcp(80, 40000);
    tcp.seq(seq);
    tcp.flags(Tins::TCP::SYN);
    tcp.window(5840);
    tcp.mss(1460);
    tcp.timestamp(seq, 0);
    tcp.add_option(Tins::TCP::option(Tins::TCP::NOP));
    tcp.add_option(Tins::TCP::option(Tins::TCP::NOP));
    // This stacks a clone of tcp under ip, so every TCP field and option has to be set before it.
    ip /= tcp;
    return ip.serialize();
}

// Both dissecting benchmarks parse these bytes, so neither library gets an easier input. The frame
// is 14 + 20 + 32 + 100 = 166 bytes long.
std::vector<uint8_t> capturedFrame() {
    // A data segment as the capture delivers it: Ethernet, IPv4, TCP with a
    // time stamp, 100 payload bytes.
    Packet packet;
    EthernetLayer eth;
    eth.setDestinationMac({2, 0, 0, 0, 0, 2});
    eth.setSourceMac({2, 0, 0, 0, 0, 1});
    packet.push(eth);
    Ipv4Layer ip;
    ip.setSourceIp(TARGET);
    ip.setDestinationIp(SOURCE);
    packet.push(ip);
    TcpLayer tcp;
    tcp.setSourcePort(80);
    tcp.setDestinationPort(40000);
    tcp.setSequenceNumber(123456);
    tcp.setAcknowledgementNumber(1001);
    tcp.setFlags(TcpLayer::ACK | TcpLayer::PSH);
    packet.push(tcp);
    // With the NOPs in front, the time stamp's two values start 4 bytes into the options, on a
    // 32-bit boundary.
    packet.push(TcpOptionNop());
    packet.push(TcpOptionNop());
    packet.push(TcpOptionTimestamp(7, 8));
    packet.push(RawLayer(std::vector<uint8_t>(100, 0x61)));
    packet.craft();
    return packet.getBytes();
}

// The quote is the 56-byte packet of craftOurs, which makes the frame 14 + 20 + 8 + 56 = 98 bytes.
std::vector<uint8_t> icmpErrorFrame() {
    // A router's time exceeded quoting the whole probe, as Linux routers do.
    const std::vector<uint8_t> probe = craftOurs(123456);
    Packet packet;
    EthernetLayer eth;
    eth.setDestinationMac({2, 0, 0, 0, 0, 2});
    eth.setSourceMac({2, 0, 0, 0, 0, 1});
    packet.push(eth);
    Ipv4Layer ip;
    ip.setSourceIp("198.18.0.1");
    ip.setDestinationIp(SOURCE);
    packet.push(ip);
    Icmpv4Layer icmp;
    icmp.setType(Icmpv4Layer::TIME_EXCEEDED);
    packet.push(icmp);
    packet.push(RawLayer(probe));
    packet.craft();
    return packet.getBytes();
}

// The sequence number changes with each iteration, so no two successive probes are the same.
void BM_CraftTcpProbe_Ours(benchmark::State& state) {
    uint32_t seq = 1000;
    for (auto _ : state)
        benchmark::DoNotOptimize(craftOurs(seq++));
}
BENCHMARK(BM_CraftTcpProbe_Ours);

void BM_CraftTcpProbe_Libtins(benchmark::State& state) {
    uint32_t seq = 1000;
    for (auto _ : state)
        benchmark::DoNotOptimize(craftTins(seq++));
}
BENCHMARK(BM_CraftTcpProbe_Libtins);

// The frame is built before the loop and stays out of the timing. The TCP layer is used without a
// null check, which relies on capturedFrame carrying one.
void BM_DissectFrame_Ours(benchmark::State& state) {
    const std::vector<uint8_t> frame = capturedFrame();
    for (auto _ : state) {
        PacketPtr packet = dissectFrame(frame.data(), frame.size(), linktype::ETHERNET);
        const TcpLayer* tcp = packet->getLayer<TcpLayer>();
        // Summing the two fields makes both reads part of the measured work.
        benchmark::DoNotOptimize(tcp->getSourcePort() + tcp->getSequenceNumber());
    }
}
BENCHMARK(BM_DissectFrame_Ours);

void BM_DissectFrame_Libtins(benchmark::State& state) {
    const std::vector<uint8_t> frame = capturedFrame();
    for (auto _ : state) {
        Tins::EthernetII packet(frame.data(), static_cast<uint32_t>(frame.size()));
        const Tins::TCP& tcp = packet.rfind_pdu<Tins::TCP>();
        benchmark::DoNotOptimize(tcp.sport() + tcp.seq());
    }
}
BENCHMARK(BM_DissectFrame_Libtins);

// Takes two dissections per iteration: the outer frame, then the quoted probe found in its raw
// layer.
void BM_DissectIcmpError_Ours(benchmark::State& state) {
    const std::vector<uint8_t> frame = icmpErrorFrame();
    for (auto _ : state) {
        PacketPtr packet = dissectFrame(frame.data(), frame.size(), linktype::ETHERNET);
        const long icmp = packet->findLayerIndex(protocol::ICMP);
        // The search starts one past the ICMP layer, so only a raw layer behind it can match.
        const auto* quote = static_cast<const RawLayer*>(packet->findLayer(protocol::RAW, size_t(icmp) + 1));
        // The quote begins at an IP header with no Ethernet in front, hence dissectIp rather than
        // dissectFrame.
        PacketPtr quoted = dissectIp(quote->getPayload().data(), quote->getPayload().size());
        const TcpLayer* tcp = quoted->getLayer<TcpLayer>();
        benchmark::DoNotOptimize(tcp->getSourcePort() + tcp->getSequenceNumber());
    }
}
BENCHMARK(BM_DissectIcmpError_Ours);

void BM_DissectIcmpError_Libtins(benchmark::State& state) {
    const std::vector<uint8_t> frame = icmpErrorFrame();
    for (auto _ : state) {
        Tins::EthernetII packet(frame.data(), static_cast<uint32_t>(frame.size()));
        // The second search starts from the ICMP PDU, and the reference points into packet, which
        // must outlive it.
        const Tins::RawPDU& quote = packet.rfind_pdu<Tins::ICMP>().rfind_pdu<Tins::RawPDU>();
        Tins::IP quoted(quote.payload().data(), static_cast<uint32_t>(quote.payload().size()));
        const Tins::TCP& tcp = quoted.rfind_pdu<Tins::TCP>();
        benchmark::DoNotOptimize(tcp.sport() + tcp.seq());
    }
}
BENCHMARK(BM_DissectIcmpError_Libtins);

} // namespace

// Supplies the main function that runs the benchmarks registered above.
BENCHMARK_MAIN();
