#pragma once
// Bookkeeping of the one-way ping streams a server receives: one record per
// stream (round, task, agent), holding each ping's send stamp and arrival
// time, and the stream's statistics once it is over (loss, mean one-way
// delay, jitter, out-of-order count, dominant DSCP). A plain value owned by
// the one-way server task and used only on its strand; it reads no clock.

#include "net/OnewayTcpHeader.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace vx::ravlet::asio {
class IDeadlineTimer;
} // namespace vx::ravlet::asio

namespace vx::ravlet {

class OnewayPingPacketTracker {
public:
    using time_duration = boost::posix_time::time_duration;

    /// One client measurement: (round, task id, agent id), ordered in that sequence.
    using StreamKey = std::tuple<uint32_t, TaskId, AgentId>;

    /// Times of one ping, counted from the Unix epoch.
    struct PacketTimes {
        time_duration sendTime;    ///< the sender's stamp; not-a-date-time when it carried none
        time_duration arrivalTime; ///< capture time
    };

    /// Pings of one stream by sequence number.
    using PacketTrackerMap = std::map<int64_t, PacketTimes>;

    /// One stream. Addresses, port and length are those of its first ping.
    struct TaskInstanceInformation {
        TaskInstanceInformation(const std::string& sourceAddress, const std::string& destinationAddress,
                                uint16_t sourcePort, uint16_t ipTotalLength);

        std::string sourceAddress;
        /// Where the sender says it sent the stream (behind its one-way header), else the IP destination.
        std::string destinationAddress;
        uint16_t sourcePort;
        PacketTrackerMap packets;
        uint16_t ipTotalLength;
        /// Capture time of the latest ping handed in, refused ones included.
        time_duration lastSeen;
        std::map<uint8_t, uint64_t> dscpCounts;
        /// The server task arms, cancels and replaces the stream's inactivity timer here.
        std::shared_ptr<asio::IDeadlineTimer> inactivityTimer;
        /// The server's capture's drop count when the stream began, when it could be read.
        boost::optional<uint32_t> captureDropsAtStart;
    };

    struct StreamStats {
        float jitter = -1; ///< ms; -1 when none could be computed
        float delay = -1;  ///< mean one-way delay in ms; -1 when none could be computed
        int32_t outOfOrder = 0;
        int32_t lost = 0;
        int32_t expected = 0;
        uint8_t dscp = 0; ///< the DSCP value seen most often
    };

    OnewayPingPacketTracker(uint32_t expectedPackets, bool ignoreTailLoss);

    /// The key's record, made when it has none; counts `dscp` and sets `lastSeen`
    /// for every call. First: true when this call made the record. The pointer
    /// stays valid until eraseTaskInstances removes the record.
    std::pair<bool, TaskInstanceInformation*> getOrCreateTaskInstance(const StreamKey& key,
                                                                      const std::string& destinationAddress,
                                                                      const std::string& sourceAddress,
                                                                      uint16_t sourcePort, uint16_t ipTotalLength,
                                                                      uint8_t dscp, const time_duration& arrivalTime);

    /// Stores the ping; false, storing nothing, when the stream is full or already holds `sequence`.
    bool addPacket(TaskInstanceInformation& stream, uint32_t sequence, const time_duration& sendTime,
                   const time_duration& arrivalTime);

    /// Null when the key has no record.
    TaskInstanceInformation* findTaskInstance(const StreamKey& key);

    /// Where the complaint about a stream's implausible delay goes instead
    /// of the "vx.sanity" logger.
    using ComplaintSink = boost::function<void(const std::string& text)>;

    /// Statistics of the stream; `seqStep` is the sequence distance of two
    /// consecutive pings. A mean delay above a second is complained of, at
    /// WARN on "vx.sanity" or to `complain` when it is given.
    StreamStats generateStreamStats(const TaskInstanceInformation& stream, uint32_t seqStep,
                                    const ComplaintSink& complain = ComplaintSink()) const;

    /// Pings expected of a stream when the ones missing after its last received ping are not counted as lost.
    size_t expectedPacketsIgnoringTailLoss(const PacketTrackerMap& packets) const;

    /// Drops the key's record and its reference to the inactivity timer (without cancelling the timer).
    void eraseTaskInstances(const StreamKey& key);

    /// "[(send ms,arrival ms),(...),]" in sequence order.
    static std::string packetsToString(const PacketTrackerMap& packets);

    size_t streamCount() const { return streams_.size(); }
    uint8_t mostFrequentDscp(const TaskInstanceInformation& stream) const;

private:
    std::map<StreamKey, TaskInstanceInformation> streams_;
    uint32_t expectedPackets_;
    bool ignoreTailLoss_;
};

} // namespace vx::ravlet
