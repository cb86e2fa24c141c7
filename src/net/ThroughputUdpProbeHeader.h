#pragma once
// The header at the front of every UDP throughput datagram: whose stream it
// is (agent, task, round), how long the stream is planned to be (datagram
// count, duration) and where in it the datagram stands (sequence number, pad
// length). Two layouts, told apart by the marker byte at offset 8:
//
//   33 bytes (marker 100), 32-bit identifiers:
//     0 agent id (4) | 4 task id (4) | 8 marker | 9 round (4) | 13 packet count (8)
//     | 21 sequence (8) | 29 duration s (2) | 31 pad length (2)
//   49 bytes (marker 101), 64-bit identifiers:
//     0 zero (8) | 8 marker | 9 agent id (8) | 17 task id (8) | 25 round (4)
//     | 29 packet count (8) | 37 sequence (8) | 45 duration s (2) | 47 pad length (2)
//
// Every field is in host byte order and unaligned. The pad length is the
// datagram's payload size minus the header size; zero bytes follow the header.

#include "utils/Ids.h"

#include <cstddef>
#include <cstdint>

namespace vx::ravlet::net {

class ThroughputUdpProbeHeader {
public:
    static constexpr std::size_t SIZE_V1 = 33;
    static constexpr std::size_t SIZE_V2 = 49;
    static constexpr uint8_t MARKER_V1 = 100;
    static constexpr uint8_t MARKER_V2 = 101;
    static constexpr std::size_t MARKER_OFFSET = 8;

    /// The header's fields; `ids64` picks the 49-byte layout.
    struct Fields {
        bool ids64 = false;
        AgentId agentId = 0;
        TaskId taskId = 0;
        int32_t round = 0;
        /// Planned datagrams of the stream; 0 for an unpaced stream.
        uint64_t packetCount = 0;
        uint64_t sequence = 0;
        /// Stream duration in whole seconds.
        uint16_t durationSeconds = 0;
        uint16_t padLength = 0;
    };

    /// 49 with 64-bit identifiers, 33 otherwise.
    static std::size_t headerSize(bool ids64) { return ids64 ? SIZE_V2 : SIZE_V1; }

    /// Writes the whole header of the fields' layout into buffer[0, headerSize).
    static void write(uint8_t* buffer, const Fields& fields);

    /// Writes the sequence number and the pad length (payloadSize minus the
    /// header size) of one datagram; every other byte stays as it is.
    static void setSequence(uint8_t* buffer, bool ids64, uint32_t sequence, uint16_t payloadSize);

    /// Reads a header from the front of a received payload. False when the
    /// payload is shorter than its layout or the marker is neither 100 nor 101.
    static bool read(const uint8_t* data, std::size_t size, Fields& fields);
};

} // namespace vx::ravlet::net
