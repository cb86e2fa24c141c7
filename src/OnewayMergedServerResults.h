#pragma once
// The one-way server's result of one client measurement (round, task, agent):
// an optional ping part (one-way ping statistics) and an optional throughput
// part (one TCP stream), so that both streams of a measurement end up in one
// result. Built by the one-way server task and handed to its result list.

#include "ServerProbeTaskResult.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vx::ravlet {

/// The ping part.
struct OnewayPingResults {
    uint32_t expected = 0;
    uint32_t received = 0;
    uint32_t lost = 0;
    uint32_t outOfOrder = 0;
    float delay = -1;     ///< mean one-way delay in ms; negative when there is none
    float jitter = -1;    ///< ms; negative when there is none
    uint16_t pktSize = 0; ///< size of the ping packets when known, else 0
    uint16_t mss = 0;     ///< TCP payload size of the pings
    uint8_t dscp = 0;     ///< the DSCP value seen most often; not in the text

    /// Throws std::runtime_error "wrong metrics: " + toString() for an implausible part.
    void check() const;
    std::string toString() const;
};

/// The throughput part.
struct OnewayServerThroughputResults {
    uint64_t duration = 0; ///< ms from the stream's first to its last data
    uint64_t expected = 0; ///< packets
    uint64_t lost = 0;     ///< packets
    uint64_t bytesRx = 0;
    uint64_t bytesTx = 0; ///< bytes the peer sent

    /// Throws std::runtime_error "wrong metrics: " + toString() for an implausible part.
    void check() const;
    std::string toString() const;
};

class OnewayMergedServerResults : public ServerProbeTaskResult {
public:
    /// Status SUCCESS, both parts empty.
    OnewayMergedServerResults(const asio::Endpoint& source, const asio::Endpoint& target, TaskId taskId,
                              AgentId agentId, int round, int64_t time, ServerType type);

    /// Checks the ping part, then the throughput part; the first implausible one throws.
    void validate() override;
    /// "Task/Client <task>/<agent>: round #<round>, server IP <address>: " and the parts.
    std::string summary() override;
    std::string report() override;

    int64_t time;           ///< ms since the epoch: end of the measurement
    int64_t roundStart = 0; ///< ms since the epoch: start of the measurement round; set by the builder
    boost::optional<OnewayPingResults> ping;
    boost::optional<OnewayServerThroughputResults> throughput;
};

using OnewayMergedServerResultsPtr = std::shared_ptr<OnewayMergedServerResults>;

} // namespace vx::ravlet
