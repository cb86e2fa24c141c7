#pragma once
// A test-only one-way pinger: what another agent sends to a one-way server.
// It crafts one-way TCP segments (a one-way header of either version, for
// pings followed by the 16-byte block with the destination the sender used)
// and sends them on raw sockets of the calling thread's network namespace.
// A send stamp can be written early on purpose, which looks to the server
// like that much one-way delay (these machines have no delay emulation).

#include "net/ConnectionOnewayTcp.h"
#include "net/packet/Packet.h"
#include "utils/Ids.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx::test {

class OnewayPinger {
public:
    using MessageType = ravlet::net::ConnectionOnewayTcp::message_type_v2_t;

    struct Options {
        std::string source;      ///< address text; its family is the segments' family
        std::string destination; ///< the server's address
        uint16_t sourcePort = 40100;
        uint16_t destinationPort = 0;
        bool v2 = false; ///< 39-byte headers (64-bit identifiers) instead of 30-byte ones
        ravlet::TaskId taskId = 0;
        ravlet::AgentId agentId = 0;
        int32_t round = 0;
        uint8_t dscp = 0;
        int count = 50;              ///< pings 0 .. count - 1
        int intervalMs = 10;         ///< between two pings
        int64_t stampEarlyUs = 0;    ///< each send stamp is written this much before the real send time
        uint32_t tcpSequence = 1000; ///< of every segment
        uint32_t tcpAcknowledgement = 5000;
    };

    explicit OnewayPinger(Options options) : options_(std::move(options)) {}

    /// One segment: IP, TCP (ACK and PSH), the header with `type`, `count`,
    /// the identifiers and round of the options, time stamp 2 = `ts2`
    /// (microseconds since the epoch, -1 for none), then for PING the address
    /// block and `padding` zero bytes; crafted.
    ravlet::net::packet::Packet craft(MessageType type, uint8_t count, int64_t ts2, size_t padding = 0) const;
    /// Ping `sequence`, stamped `sendTimeUs` minus the early offset.
    ravlet::net::packet::Packet craftPing(uint8_t sequence, int64_t sendTimeUs) const;

    /// Sends pings 0 .. count - 1, one per interval, each stamped right before
    /// it is sent. Returns how many went out; throws std::system_error when
    /// the raw socket cannot be opened.
    int sendPings() const;
    /// Sends `count` clock-offset requests one right after the other, each
    /// with sequence byte 0 and no stamp: request i of round `round + i`
    /// when `newRounds` (each opens a measurement), else all of `round`.
    /// Returns how many the kernel took; throws std::system_error when the
    /// raw socket cannot be opened.
    int sendClockOffsetRequests(int count, bool newRounds) const;
    /// Sends one crafted packet; false when the kernel refused it.
    bool send(const ravlet::net::packet::Packet& packet) const;

private:
    Options options_;
};

/// Microseconds since the Unix epoch on the wall clock.
int64_t wallClockMicroseconds();

} // namespace vx::test
