/*
 * Converts the probe header between a Fields struct and raw datagram bytes, with one offset table
 * per layout so that the fields after the identifiers share a single code path. write lays down a
 * whole header; setSequence then patches the two per-datagram values in place, so it needs the
 * same ids64 as that write. read takes the layout from the marker byte, which has the same offset
 * in both.
 */
#include "net/ThroughputUdpProbeHeader.h"

#include "utils/Unaligned.h"

#include <cstring>

namespace vx::ravlet::net {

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

// Fields follow each other without gaps: in V1 the task id ends at the marker, round starts right
// behind it, and the pad length at 31 ends at 33, the header size.
constexpr Layout LAYOUT_V1{0, 4, 9, 13, 21, 29, 31};
constexpr Layout LAYOUT_V2{9, 17, 25, 29, 37, 45, 47};

const Layout& layoutOf(bool ids64) { return ids64 ? LAYOUT_V2 : LAYOUT_V1; }

} // namespace

void ThroughputUdpProbeHeader::write(uint8_t* buffer, const Fields& fields) {
    const Layout& layout = layoutOf(fields.ids64);
    if (fields.ids64) {
        // The identifiers sit behind the marker here, so the bytes ahead of it are cleared rather
        // than left with old buffer content.
        std::memset(buffer, 0, MARKER_OFFSET);
        buffer[MARKER_OFFSET] = MARKER_V2;
        utils::storeUnaligned<int64_t>(buffer + layout.agentId, fields.agentId);
        utils::storeUnaligned<int64_t>(buffer + layout.taskId, fields.taskId);
    } else {
        utils::storeUnaligned<uint32_t>(buffer + layout.agentId, static_cast<uint32_t>(fields.agentId));
        utils::storeUnaligned<uint32_t>(buffer + layout.taskId, static_cast<uint32_t>(fields.taskId));
        buffer[MARKER_OFFSET] = MARKER_V1;
    }
    utils::storeUnaligned<int32_t>(buffer + layout.round, fields.round);
    utils::storeUnaligned<uint64_t>(buffer + layout.packetCount, fields.packetCount);
    utils::storeUnaligned<uint64_t>(buffer + layout.sequence, fields.sequence);
    utils::storeUnaligned<uint16_t>(buffer + layout.duration, fields.durationSeconds);
    utils::storeUnaligned<uint16_t>(buffer + layout.padLength, fields.padLength);
}

void ThroughputUdpProbeHeader::setSequence(uint8_t* buffer, bool ids64, uint32_t sequence, uint16_t payloadSize) {
    const Layout& layout = layoutOf(ids64);
    utils::storeUnaligned<uint64_t>(buffer + layout.sequence, sequence);
    // payloadSize includes the header and must not be smaller: 1200 in the short layout gives
    // 1167, while 20 would wrap to 65523.
    utils::storeUnaligned<uint16_t>(buffer + layout.padLength, static_cast<uint16_t>(payloadSize - headerSize(ids64)));
}

bool ThroughputUdpProbeHeader::read(const uint8_t* data, std::size_t size, Fields& fields) {
    if (size <= MARKER_OFFSET) {
        return false;
    }
    const uint8_t marker = data[MARKER_OFFSET];
    if (marker != MARKER_V1 && marker != MARKER_V2) {
        return false;
    }
    const bool ids64 = marker == MARKER_V2;
    // Forty bytes are enough for marker 100 but not for 101. No false return has touched fields.
    if (size < headerSize(ids64)) {
        return false;
    }
    const Layout& layout = layoutOf(ids64);
    fields.ids64 = ids64;
    if (ids64) {
        fields.agentId = utils::loadUnaligned<int64_t>(data + layout.agentId);
        fields.taskId = utils::loadUnaligned<int64_t>(data + layout.taskId);
    } else {
        fields.agentId = utils::loadUnaligned<uint32_t>(data + layout.agentId);
        fields.taskId = utils::loadUnaligned<uint32_t>(data + layout.taskId);
    }
    fields.round = utils::loadUnaligned<int32_t>(data + layout.round);
    fields.packetCount = utils::loadUnaligned<uint64_t>(data + layout.packetCount);
    fields.sequence = utils::loadUnaligned<uint64_t>(data + layout.sequence);
    fields.durationSeconds = utils::loadUnaligned<uint16_t>(data + layout.duration);
    fields.padLength = utils::loadUnaligned<uint16_t>(data + layout.padLength);
    return true;
}

} // namespace vx::ravlet::net
