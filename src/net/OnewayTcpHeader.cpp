/*
 * Keeps a one-way TCP message header as raw bytes and reads or writes its fields in place, in one
 * of two layouts. A constructor fixes the layout, either from its argument or from the first
 * received byte, and the accessors then choose their offset and field width by that same flag.
 * Flag and bytes must therefore agree for the life of the object. No setter touches byte 0 of a
 * version-2 header, so its marker survives any sequence of writes.
 */
#include "net/OnewayTcpHeader.h"

#include "utils/Unaligned.h"

#include <cstring>

namespace vx {
namespace ravlet {
namespace net {

namespace {

// Field offsets: { version 1, version 2 }.
struct Offset {
    // Each offset is the previous one plus that field's width, and the last field must end at the
    // header size: for version 2, 31 + 8 = 39, for version 1, 22 + 8 = 30. A change to one field
    // moves all those behind it.
    size_t v1;
    size_t v2;
    size_t in(bool isV2) const { return isV2 ? v2 : v1; }
};
constexpr Offset TYPE{0, 1};
constexpr Offset COUNT{1, 2};
constexpr Offset AGENT_ID{2, 3};
constexpr Offset TASK_ID{6, 11};
constexpr Offset ROUND{10, 19};
constexpr Offset TS1{14, 23};
constexpr Offset TS2{22, 31};

} // namespace

OnewayTcpHeader::OnewayTcpHeader(bool v2) : isV2_(v2) {
    // Byte 0 is the marker only in version 2; in version 1 it is the type field and stays 0 here.
    if (v2)
        bytes_[0] = V2_MARKER;
}

OnewayTcpHeader::OnewayTcpHeader(const uint8_t* data, size_t size) : isV2_(false) {
    // Byte 0 has to exist before it can tell the version, and only the version tells how many
    // bytes are needed. 35 bytes are enough for version 1 but throw when the first byte is 4.
    if (data == nullptr || size == 0)
        throw BufferTooSmall();
    isV2_ = data[0] == V2_MARKER;
    const size_t needed = headerSize(isV2_);
    if (size < needed)
        throw BufferTooSmall();
    // Only the header is copied, so the object does not depend on the receive buffer afterwards.
    // For version 1, bytes 30 to 38 stay zero.
    std::memcpy(bytes_.data(), data, needed);
}

bool OnewayTcpHeader::hasKnownType() const {
    return isV2_ || bytes_[TYPE.v1] <= static_cast<uint8_t>(ConnectionOnewayTcp::message_type_t::PING);
}

ConnectionOnewayTcp::message_type_v2_t OnewayTcpHeader::getType() const {
    if (isV2_)
        return static_cast<ConnectionOnewayTcp::message_type_v2_t>(bytes_[TYPE.v2]);
    return convertTypeToV2(bytes_[TYPE.v1]);
}

void OnewayTcpHeader::setType(ConnectionOnewayTcp::message_type_v2_t type) {
    if (isV2_)
        bytes_[TYPE.v2] = static_cast<uint8_t>(type);
    else
        bytes_[TYPE.v1] = static_cast<uint8_t>(convertTypeToV1(type));
}

uint8_t OnewayTcpHeader::getSequence() const { return bytes_[COUNT.in(isV2_)]; }
void OnewayTcpHeader::setSequence(uint8_t sequence) { bytes_[COUNT.in(isV2_)] = sequence; }

AgentId OnewayTcpHeader::getAgentId() const {
    if (isV2_)
        return utils::loadUnaligned<int64_t>(&bytes_[AGENT_ID.v2]);
    // The 32-bit field is read as unsigned, so a version-1 id with its top bit set does not turn
    // negative by sign extension.
    return utils::loadUnaligned<uint32_t>(&bytes_[AGENT_ID.v1]);
}

// Version 1 keeps just the low 32 bits of an id: 4294967297 would be read back as 1. setTaskId
// narrows in the same way.
void OnewayTcpHeader::setAgentId(AgentId agentId) {
    if (isV2_)
        utils::storeUnaligned<int64_t>(&bytes_[AGENT_ID.v2], agentId);
    else
        utils::storeUnaligned<uint32_t>(&bytes_[AGENT_ID.v1], static_cast<uint32_t>(agentId));
}

TaskId OnewayTcpHeader::getTaskId() const {
    if (isV2_)
        return utils::loadUnaligned<int64_t>(&bytes_[TASK_ID.v2]);
    return utils::loadUnaligned<uint32_t>(&bytes_[TASK_ID.v1]);
}

void OnewayTcpHeader::setTaskId(TaskId taskId) {
    if (isV2_)
        utils::storeUnaligned<int64_t>(&bytes_[TASK_ID.v2], taskId);
    else
        utils::storeUnaligned<uint32_t>(&bytes_[TASK_ID.v1], static_cast<uint32_t>(taskId));
}

int32_t OnewayTcpHeader::getRound() const { return utils::loadUnaligned<int32_t>(&bytes_[ROUND.in(isV2_)]); }
void OnewayTcpHeader::setRound(int32_t round) { utils::storeUnaligned<int32_t>(&bytes_[ROUND.in(isV2_)], round); }
int64_t OnewayTcpHeader::getTs1() const { return utils::loadUnaligned<int64_t>(&bytes_[TS1.in(isV2_)]); }
void OnewayTcpHeader::setTs1(int64_t ts) { utils::storeUnaligned<int64_t>(&bytes_[TS1.in(isV2_)], ts); }
int64_t OnewayTcpHeader::getTs2() const { return utils::loadUnaligned<int64_t>(&bytes_[TS2.in(isV2_)]); }
void OnewayTcpHeader::setTs2(int64_t ts) { utils::storeUnaligned<int64_t>(&bytes_[TS2.in(isV2_)], ts); }

} // namespace net
} // namespace ravlet
} // namespace vx
