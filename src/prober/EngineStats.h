#pragma once
// The engine's traffic counters, updated from every event-loop thread without
// a lock; they only feed log lines.

#include <atomic>
#include <cstdint>
#include <iosfwd>

namespace vx::ravlet::prober {

struct EngineStats {
    std::atomic<uint32_t> packetsSent{0};
    std::atomic<uint32_t> packetsReceived{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint32_t> errors{0};
    /// Captured frames dropped as malformed (no IP layer, or headers that do not fit).
    std::atomic<uint32_t> packetsMalformed{0};
    void reset();
};

/// "packets (sent/recv/errors): S/R/E; bytes (sent/recv): BS/BR".
std::ostream& operator<<(std::ostream& out, const EngineStats& stats);

} // namespace vx::ravlet::prober
