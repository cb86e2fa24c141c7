/*
 * Clears and prints the traffic counters one by one, without a common snapshot.
 */
#include "prober/EngineStats.h"

#include <ostream>

namespace vx::ravlet::prober {

// Counts added during the reset may survive in some fields only.
void EngineStats::reset() {
    packetsSent = 0;
    packetsReceived = 0;
    bytesSent = 0;
    bytesReceived = 0;
    errors = 0;
    packetsMalformed = 0;
}

// packetsMalformed is not printed.
std::ostream& operator<<(std::ostream& out, const EngineStats& stats) {
    return out << "packets (sent/recv/errors): " << stats.packetsSent.load() << "/" << stats.packetsReceived.load()
               << "/" << stats.errors.load() << "; bytes (sent/recv): " << stats.bytesSent.load() << "/"
               << stats.bytesReceived.load();
}

} // namespace vx::ravlet::prober
