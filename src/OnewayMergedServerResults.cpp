/*
 * Checks and formats the two optional parts of a one-way measurement result. validate runs the
 * check of each part that is present, and a failing check throws with that part's own toString in
 * the message, so the exception shows the numbers that failed. summary puts the same texts behind
 * a head naming task, agent, round and server address, and report returns that text unchanged.
 */
#include "OnewayMergedServerResults.h"

#include <sstream>
#include <stdexcept>

namespace vx::ravlet {

namespace {

const std::string WRONG_METRICS = "wrong metrics: ";

// In units of 2^20 bytes: 1572864 bytes print as 1.500000, although the text labels them MB.
double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) * (1.0 / 1024) * (1.0 / 1024); }

} // namespace

// Each count is held against expected by itself, not their sum. Delay and jitter start at -1, so a
// part in which either was never set fails.
void OnewayPingResults::check() const {
    // Written so that a NaN delay or jitter fails as well.
    if (received > expected || lost > expected || !(delay >= 0) || !(jitter >= 0)) {
        throw std::runtime_error(WRONG_METRICS + toString());
    }
}

std::string OnewayPingResults::toString() const {
    std::ostringstream text;
    text << std::fixed;
    text << expected << "/" << received << "/" << lost << " (expected/received/lost); ";
    text << "OOO: " << outOfOrder << "; ";
    text << "delay: " << static_cast<double>(delay) << "; ";
    text << "jitter: " << static_cast<double>(jitter) << "; ";
    if (pktSize != 0) {
        text << "pkt size: " << pktSize;
    } else {
        text << "mss: " << mss;
    }
    text << ";";
    return text.str();
}

// Equal values pass, so a part with all its counts at 0 is accepted; the duration is not checked.
void OnewayServerThroughputResults::check() const {
    if (lost > expected || bytesTx < bytesRx) {
        throw std::runtime_error(WRONG_METRICS + toString());
    }
}

std::string OnewayServerThroughputResults::toString() const {
    // Mbit/s from bytes per millisecond, step by step in the precision each
    // step has always had, so the text stays the same digit for digit. A
    // duration of 0 prints as infinity (or nan without bytes).
    float rate = static_cast<float>(bytesRx) / static_cast<float>(duration);
    // Bytes per millisecond times 8 are kbit/s, and the steps below divide by 1000 overall:
    // 1250000 bytes in 1000 ms go 1250, 10000, 0.01, 10 Mbit/s.
    rate = rate * 8;
    const double perMicro = static_cast<double>(rate) / 1000 / 1000;
    rate = static_cast<float>(perMicro) * 1000;

    std::ostringstream text;
    text << std::fixed;
    text << lost << "/" << expected << " (lost/expected); ";
    text << "duration: " << duration << "ms; ";
    text << "MB rx: " << mebibytes(bytesRx) << "; ";
    if (bytesTx != bytesRx) {
        text << "MB tx: " << mebibytes(bytesTx) << "Mb; ";
    }
    text << "rate: " << static_cast<double>(rate) << "mbps;";
    return text.str();
}

OnewayMergedServerResults::OnewayMergedServerResults(const asio::Endpoint& source, const asio::Endpoint& target,
                                                     TaskId taskId, AgentId agentId, int round, int64_t time,
                                                     ServerType type)
    : ServerProbeTaskResult(source, target, taskId, agentId, round, type), time(time) {
    status_ = SUCCESS;
}

void OnewayMergedServerResults::validate() {
    // An absent part is skipped, so a result with neither part passes.
    if (ping) {
        ping->check();
    }
    if (throughput) {
        throughput->check();
    }
}

std::string OnewayMergedServerResults::summary() {
    std::ostringstream text;
    text << "Task/Client " << taskId_ << "/" << agentId_ << ": round #" << static_cast<uint32_t>(round_)
         << ", server IP " << target_.getAddress() << ": ";
    if (ping) {
        text << ping->toString();
    }
    if (throughput) {
        text << " - throughput: " << throughput->toString();
    }
    return text.str();
}

std::string OnewayMergedServerResults::report() { return summary(); }

} // namespace vx::ravlet
