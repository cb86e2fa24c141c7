/*
 * Packs the probe header into the start of a UDP payload and parses it back, in one of two layouts
 * that differ in ID width. A sender writes the whole header once per buffer, then updates just the
 * sequence and padding before each send. The reader picks the layout from the marker byte. Numbers
 * travel in host byte order, so both ends must share it.
 */
#include "ThroughputUdpProbeHeader.h"

#include <cstring>

namespace vx::ravlet {

namespace {

// Field offsets of the two layouts.
struct Layout {
    std::size_t agentId;
    std::size_t taskId;
    std::size_t round;
    std::size_t packetCount;
    std::size_t sequence;
    std::size_t duration;
    std::size_t padLength;
};

// Fields are packed without alignment. From round on, V2 sits 16 bytes after V1: round moves from
// 9 to 25.
constexpr Layout LAYOUT_V1{0, 4, 9, 13, 21, 29, 31};
constexpr Layout LAYOUT_V2{9, 17, 25, 29, 37, 45, 47};

const Layout& layoutOf(bool ids64) { return ids64 ? LAYOUT_V2 : LAYOUT_V1; }

template <typename T>
void put(uint8_t* buffer, std::size_t offset, T value) {
    // Copying bytewise allows the unaligned offsets; a cast pointer would not.
    std::memcpy(buffer + offset, &value, sizeof value);
}

template <typename T>
T get(const uint8_t* data, std::size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

}  // namespace

void ThroughputUdpProbeHeader::write(uint8_t* buffer, const Fields& fields) {
    const Layout& layout = layoutOf(fields.ids64);
    if (fields.ids64) {
        // V2 keeps its IDs behind the marker, so the bytes before it carry no field.
        std::memset(buffer, 0, MARKER_OFFSET);
        buffer[MARKER_OFFSET] = MARKER_V2;
        put<int64_t>(buffer, layout.agentId, fields.agentId);
        put<int64_t>(buffer, layout.taskId, fields.taskId);
    } else {
        // Keeps the low 32 bits: an ID of 2^32 + 5 is read back as 5.
        put<uint32_t>(buffer, layout.agentId, static_cast<uint32_t>(fields.agentId));
        put<uint32_t>(buffer, layout.taskId, static_cast<uint32_t>(fields.taskId));
        buffer[MARKER_OFFSET] = MARKER_V1;
    }
    put<int32_t>(buffer, layout.round, fields.round);
    put<uint64_t>(buffer, layout.packetCount, fields.packetCount);
    put<uint64_t>(buffer, layout.sequence, fields.sequence);
    put<uint16_t>(buffer, layout.duration, fields.durationSeconds);
    put<uint16_t>(buffer, layout.padLength, fields.padLength);
}

void ThroughputUdpProbeHeader::setSequence(uint8_t* buffer, bool ids64, uint32_t sequence, uint16_t payloadSize) {
    const Layout& layout = layoutOf(ids64);
    put<uint64_t>(buffer, layout.sequence, sequence);
    // Padding follows this datagram's size, which must be at least the header size or the
    // subtraction wraps.
    put<uint16_t>(buffer, layout.padLength, static_cast<uint16_t>(payloadSize - headerSize(ids64)));
}

bool ThroughputUdpProbeHeader::read(const uint8_t* data, std::size_t size, Fields& fields) {
    // The marker must be in range before it can tell which header length to require. Failed checks
    // leave fields untouched.
    if (size <= MARKER_OFFSET) {
        return false;
    }
    const uint8_t marker = data[MARKER_OFFSET];
    if (marker != MARKER_V1 && marker != MARKER_V2) {
        return false;
    }
    const bool ids64 = marker == MARKER_V2;
    if (size < headerSize(ids64)) {
        return false;
    }
    const Layout& layout = layoutOf(ids64);
    fields.ids64 = ids64;
    if (ids64) {
        fields.agentId = get<int64_t>(data, layout.agentId);
        fields.taskId = get<int64_t>(data, layout.taskId);
    } else {
        fields.agentId = get<uint32_t>(data, layout.agentId);
        fields.taskId = get<uint32_t>(data, layout.taskId);
    }
    fields.round = get<int32_t>(data, layout.round);
    fields.packetCount = get<uint64_t>(data, layout.packetCount);
    fields.sequence = get<uint64_t>(data, layout.sequence);
    fields.durationSeconds = get<uint16_t>(data, layout.duration);
    fields.padLength = get<uint16_t>(data, layout.padLength);
    return true;
}

}  // namespace vx::ravlet
