#pragma once
// RTP probe packets: an RTP media packet of a chosen audio codec whose
// payload starts with a probe extension.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |  0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                     time stamp (signed)                       |  4
// +---------------------------------------------------------------+
// |  SSRC: agent id bits 0-28, bits 29-31 = agent id bits 58-60   |  8
// +===============================================================+
// |          checksum             |        sequence copy          | 12
// +-------+-------+---------------+-------------------------------+
// |version| type  |     DSCP      |     IP identification         | 16
// +-------+-------+---------------+-------------------------------+
// |                            round                              | 20
// +---------------------------------------------------------------+
// |                type part (by type and version)                | 24
// |                              ...                              |
//
// Type part:
//   type 1, version 1: agent id (u32) at 24, task id (u32) at 28
//   type 1, version 2: agent id (64) at 24, task id (64) at 32, zero to 55
//   type 2:            Ts (s32) at 24, Ts2 (s32) at 28
//   types 3 and 4:     Ts (s32) at 24, unused (u16) at 28, stream id (u16) at 30
//   type 5:            value (64) at 24, endpoint agent id (16 raw bytes) at 32,
//                      test id (64) at 48
//
// The probe extension spans bytes 12-31 (version 1) or 12-55 (version 2).
// Every field is big-endian on the wire; RtpHeader keeps its buffer in host
// order and converts only while producing bytes or checking a checksum.

#include "net/Layer.h"
#include "net/packet/RawLayer.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {

namespace packet {
class Packet;
} // namespace packet

using ByteOrder16 = uint16_t (*)(uint16_t);
using ByteOrder32 = uint32_t (*)(uint32_t);

/// View of the 12-byte RTP fixed header at the start of a buffer.
class RtpFixedHeader {
public:
    explicit RtpFixedHeader(uint8_t* at) : at_(at) {}
    /// Writes a fresh header: 0x80, the payload type's low 7 bits, time stamp 0.
    void init(uint8_t payloadType, uint16_t sequence, uint32_t ssrc);
    /// Applies `c16` to the sequence and `c32` to the time stamp and SSRC.
    void convert(ByteOrder16 c16, ByteOrder32 c32);

private:
    uint8_t* at_;
};

/// View of the version 1 probe extension (bytes 12-31 of the packet).
class ProbeExtensionV1 {
public:
    static constexpr size_t SIZE = 20;
    explicit ProbeExtensionV1(uint8_t* at) : at_(at) {}
    /// All zero with version nibble 1 and type 0.
    void init();
    void convert(ByteOrder16 c16, ByteOrder32 c32);
    /// The probe checksum over this extension's bytes 2 to end (network order).
    uint16_t checksum() const;

private:
    uint8_t* at_;
};

/// View of the version 2 probe extension (bytes 12-55 of the packet).
class ProbeExtensionV2 {
public:
    static constexpr size_t SIZE = 44;
    explicit ProbeExtensionV2(uint8_t* at) : at_(at) {}
    /// All zero with version nibble 2 and type 0.
    void init();
    void convert(ByteOrder16 c16, ByteOrder32 c32);
    uint16_t checksum() const;

private:
    uint8_t* at_;
};

/// The probe checksum of a byte range: the RFC 1071 sum taken over 16-bit
/// words whose first byte is the low-order one (an odd last byte is a low
/// byte of its own), folded and complemented.
uint16_t probeChecksum(const uint8_t* begin, const uint8_t* end);

/// RTP probe packet builder and parser; the layer-5 generator of an RTP
/// connection, or a temporary made from a captured payload.
class RtpHeader : public Layer5 {
public:
    /// One row of the codec table (RtpCodec.cpp).
    struct Codec {
        int32_t id = 0;
        int32_t wideband = 0;
        uint16_t clock = 0;
        uint16_t bytesPerFrame = 0;
        uint16_t frameMs = 0;
        uint16_t framesPerPacket = 0;
        float delay = 0;
        float ie = 0;
        float bpl = 0;
        uint16_t payloadBytes = 0;
        uint16_t packetMs = 0;
        std::string name;

        Codec() = default;
        Codec(int32_t id, int32_t wideband, uint16_t clock, uint16_t bytesPerFrame, uint16_t frameMs,
              uint16_t framesPerPacket, std::string name, float delay, float ie, float bpl);

        /// Bits of one packet divided by x (kilobits per second for a packet time in ms).
        float bitsPerPacketOver(float x) const;
    };

    class RtpException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    class CodecException : public RtpException {
    public:
        explicit CodecException(int id);
    };

    static constexpr size_t BUFFER_SIZE = 172;
    static constexpr size_t FIXED_HEADER_SIZE = 12;
    /// The time stamp stored when none can be computed.
    static constexpr int32_t INVALID_TIMESTAMP = 0x7fffffff;

    /// The table row of a codec id; throws CodecException for an unknown id.
    static const Codec& getCodec(int id);

    RtpHeader(uint8_t version, uint8_t type, uint8_t codecId, uint16_t sequence, int64_t agentId, int64_t taskId,
              uint32_t round);
    /// Version 2 header for the type-5 form (SSRC 1234).
    RtpHeader(uint8_t type, uint8_t codecId, uint16_t sequence, uint64_t value, const std::string& endpointAgentId,
              int64_t testId, uint32_t round);
    /// Parses a received RTP payload; throws RtpException (or CodecException).
    RtpHeader(const uint8_t* data, size_t size);
    /// Parses a captured payload layer, as above.
    explicit RtpHeader(const packet::RawLayer& layer);
    RtpHeader(const RtpHeader&) = default;
    RtpHeader& operator=(const RtpHeader&) = default;
    ~RtpHeader() override = default;

    uint16_t getSequence() const;
    void setSequence(uint16_t sequence);
    uint16_t getSequenceCopy() const;
    uint32_t getSsrc() const;
    uint16_t getChecksum() const;
    void setChecksum(uint16_t checksum);
    uint8_t getVersion() const;
    void setVersion(uint8_t version);
    uint8_t getType() const;
    void setType(uint8_t type);
    uint8_t getDscp() const;
    void setDscp(int dscp);
    uint16_t getIpId() const;
    void setIpId(uint16_t ipId);
    uint32_t getRound() const;
    void setRound(uint32_t round);
    int64_t getAgentId() const;
    void setAgentId(int64_t agentId);
    int64_t getTaskId() const;
    void setTaskId(int64_t taskId);
    uint64_t getType5Value() const;
    int64_t getTestId() const;
    std::string getEndpointAgentId() const;
    std::string getAgentIdString() const;
    std::string getTaskIdString() const;
    const Codec& getCodec() const { return *codec_; }
    void setCodec(int codecId);
    const boost::posix_time::time_duration& getClockOffset() const { return clockOffset_; }
    void setClockOffset(const boost::posix_time::time_duration& offset) { clockOffset_ = offset; }
    bool isCorrupted() const { return !checksumValid_; }
    /// Bytes of the packet this header produces.
    size_t getPacketSize() const;

    /// RTP time stamp (and Ts for types 2 to 4) from a wall-clock time.
    void setTimestamp(const boost::posix_time::time_duration& now, bool allowMissingOffset);
    /// Ts2 (bytes 28-31) from a wall-clock time.
    void setTs2(const boost::posix_time::time_duration& now);
    int32_t getTimestamp() const;
    boost::posix_time::time_duration getTimestampTime() const;
    boost::posix_time::time_duration getTs2Time() const;

    /// The packet's bytes; also stores the computed checksum in this header.
    std::vector<uint8_t> toBytes();
    /// True when this probe is a request (type 1 or 5) and `data` parses as
    /// its reply (type 2) with the same sequence number and round.
    bool matchesResponse(const uint8_t* data, size_t size) const;
    bool matchesResponse(const packet::RawLayer& layer) const;
    /// The packet's bytes as a payload layer (see toBytes).
    packet::RawLayer toRawLayer();
    /// Puts fresh time stamps (now, with this header's clock offset) on the
    /// RTP probe that is the first raw layer of an already built packet and
    /// crafts the packet again. Throws RtpException when that layer is
    /// missing or is not an RTP probe.
    void restampRtpProbe(packet::Packet& packet, bool allowMissingOffset) const;

    /// One line describing the packet.
    virtual void print(std::ostream& out) const;
    void dump() const;

    bool operator==(const RtpHeader& other) const;
    bool operator!=(const RtpHeader& other) const { return !(*this == other); }

    /// Direct access to the probe extension views.
    ProbeExtensionV1 extensionV1() { return ProbeExtensionV1(buffer_.data() + FIXED_HEADER_SIZE); }
    ProbeExtensionV2 extensionV2() { return ProbeExtensionV2(buffer_.data() + FIXED_HEADER_SIZE); }
    const uint8_t* data() const { return buffer_.data(); }

private:
    void convertToNetworkOrder(uint8_t* buffer) const;
    void convertToHostOrder(uint8_t* buffer) const;
    static void convert(uint8_t* buffer, ByteOrder16 c16, ByteOrder32 c32);
    static uint16_t extensionChecksum(const uint8_t* networkOrder, int codecId);
    boost::posix_time::time_duration decodeTimestamp(int32_t timestamp) const;
    int32_t encodeTimestamp(const boost::posix_time::time_duration& now, bool allowMissingOffset) const;

    std::array<uint8_t, BUFFER_SIZE> buffer_{};
    const Codec* codec_ = nullptr;
    bool checksumValid_ = true;
    boost::posix_time::time_duration clockOffset_{boost::posix_time::not_a_date_time};
};

using RtpHeaderPtr = std::shared_ptr<RtpHeader>;

/// RTP time stamp of `time` (since the Unix epoch) counted in codec clock
/// ticks from `round` (whole seconds since the epoch); INVALID_TIMESTAMP when
/// it cannot be computed or does not fit.
int32_t timeToRtpTimestamp(const RtpHeader::Codec& codec, uint32_t round, const boost::posix_time::time_duration& time);
/// The inverse; not-a-date-time for INVALID_TIMESTAMP.
boost::posix_time::time_duration rtpTimestampToTime(const RtpHeader::Codec& codec, uint32_t round, int32_t timestamp);
/// Microseconds of a duration, 0 for not-a-date-time.
int64_t durationMicros(const boost::posix_time::time_duration& d);

/// 16 bytes from a hex identifier text such as 00112233-4455-6677-8899-aabbccddeeff.
std::array<uint8_t, 16> parseHexId(const std::string& text);
/// The 8-4-4-4-12 text of exactly 16 bytes; empty for any other length.
std::string formatHexId(const uint8_t* begin, const uint8_t* end);

/// Removes CSRCs and an RTP header extension in place; returns the new size.
/// Throws RtpException "not an RTP packet" when no payload would remain.
size_t stripRtpExtensions(uint8_t* buffer, size_t size);

} // namespace net
} // namespace ravlet
} // namespace vx
