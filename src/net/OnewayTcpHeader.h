#pragma once
// The message header at the start of one-way TCP probe payloads. Fields are
// in the host's byte order (little-endian on our targets), unaligned.
//
// Version 1, 30 bytes:            Version 2, 39 bytes (byte 0 is always 4):
//   0  type (v1 code)    1          0  marker 4               1
//   1  count             1          1  type (v2 code)         1
//   2  agent id (u32)    4          2  count                  1
//   6  task id (u32)     4          3  agent id (s64)         8
//  10  round (s32)       4         11  task id (s64)          8
//  14  ts1 (s64, us)     8         19  round (s32)            4
//  22  ts2 (s64, us)     8         23  ts1 (s64, us)          8
//                                  31  ts2 (s64, us)          8
//
// The count is the message sequence number, or for THROUGHPUT the stream's
// duration in seconds. A PING header is followed by a 16-byte block with the
// destination address the sender used (IPv4 in the first 4 bytes).

#include "net/ConnectionOnewayTcp.h"
#include "utils/Ids.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace vx {
namespace ravlet {
namespace net {

class OnewayTcpHeader {
public:
    class BufferTooSmall : public std::runtime_error {
    public:
        BufferTooSmall() : std::runtime_error("Received less data than TCP message header") {}
    };

    static constexpr size_t SIZE_V1 = 30;
    static constexpr size_t SIZE_V2 = 39;
    static constexpr uint8_t V2_MARKER = 4;

    /// An all-zero header of the given version.
    explicit OnewayTcpHeader(bool v2);
    /// Parses received bytes; throws BufferTooSmall when they do not hold a
    /// whole header of the version they announce. Extra bytes are ignored.
    OnewayTcpHeader(const uint8_t* data, size_t size);

    static size_t headerSize(bool v2) { return v2 ? SIZE_V2 : SIZE_V1; }
    size_t size() const { return headerSize(isV2_); }
    const uint8_t* data() const { return bytes_.data(); }
    bool isV2() const { return isV2_; }

    /// The type byte names a message of the header's version: any version-2
    /// byte is taken as it is, a version-1 byte must be one of its four codes
    /// (getType reads any other as PING, with a WARN).
    bool hasKnownType() const;
    ConnectionOnewayTcp::message_type_v2_t getType() const;
    void setType(ConnectionOnewayTcp::message_type_v2_t type);
    uint8_t getSequence() const;
    void setSequence(uint8_t sequence);
    uint8_t getDuration() const { return getSequence(); }
    void setDuration(uint8_t seconds) { setSequence(seconds); }
    AgentId getAgentId() const;
    void setAgentId(AgentId agentId);
    TaskId getTaskId() const;
    void setTaskId(TaskId taskId);
    int32_t getRound() const;
    void setRound(int32_t round);
    int64_t getTs1() const;
    void setTs1(int64_t ts);
    int64_t getTs2() const;
    void setTs2(int64_t ts);

private:
    std::array<uint8_t, SIZE_V2> bytes_{};
    bool isV2_;
};

} // namespace net
} // namespace ravlet
} // namespace vx
