// The header lines kept of a SIP answer's first fragment (the rest of the
// datagram never came), as the ping's and the path-MTU task's reply tests
// read them from every such fragment the capture passes: by fragment size,
// for an ordinary answer padded with long header lines and for a crafted
// fragment of 3-byte lines, every other one a content header. The bytes per
// second show the cost per byte; they should stay flat as the fragment grows,
// also for the short lines, and the fitted complexity should come out as N.

#include "net/SipHeader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vx::ravlet::net::SipHeader;

const std::string START = "SIP/2.0 200 OK\r\n"
                          "Via: SIP/2.0/UDP 198.18.0.1:5060;branch=z9hG4bKabcdefghij;rport=5060\r\n"
                          "From: <sip:alice@198.18.0.1>;tag=abc\r\n"
                          "To: <sip:bob@198.18.0.2>;tag=x\r\n"
                          "Call-ID: abcdefghij@198.18.0.1\r\n"
                          "CSeq: 1 OPTIONS\r\n";

// START, then `line` over and over up to `size` bytes, cut wherever it falls.
std::vector<uint8_t> fragment(std::size_t size, const std::string& line) {
    std::string text = START;
    while (text.size() < size) {
        text += line;
    }
    text.resize(size);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void run(benchmark::State& state, const std::string& line) {
    const std::vector<uint8_t> bytes = fragment(static_cast<std::size_t>(state.range(0)), line);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SipHeader::headersOfStart(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_HeadersOfStart_LongLines(benchmark::State& state) { run(state, "X-Pad: " + std::string(200, 'p') + "\r\n"); }
BENCHMARK(BM_HeadersOfStart_LongLines)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Complexity();

void BM_HeadersOfStart_ShortLines(benchmark::State& state) { run(state, "A\r\nc:\r\n"); }
BENCHMARK(BM_HeadersOfStart_ShortLines)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Complexity();

} // namespace

BENCHMARK_MAIN();
