/*
 * Builds, parses and edits RTP probe packets held in a fixed 172-byte buffer in host byte order.
 * The version and type nibbles in byte 16 decide how the bytes from 24 on are laid out, so they
 * must be in place before ids or time stamps are written or the byte order is converted. Parsing
 * strips optional RTP parts, takes the checksum over the network-order bytes and then converts;
 * toBytes goes the other way on a copy. Time stamps are codec clock ticks counted from the round,
 * shifted by the clock offset, so codec, round and offset have to be set before a stamp is made.
 */
#include "net/RtpHeader.h"

#include "net/RtpCodec.h"
#include "net/packet/Packet.h"
#include "utils/TimeUtils.h"
#include "utils/Unaligned.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace vx {
namespace ravlet {
namespace net {

namespace {

namespace pt = boost::posix_time;

// Offsets in the packet.
constexpr size_t SEQUENCE = 2;
constexpr size_t TIMESTAMP = 4;
constexpr size_t SSRC = 8;
constexpr size_t CHECKSUM = 12;
constexpr size_t SEQUENCE_COPY = 14;
constexpr size_t VERSION_TYPE = 16;
constexpr size_t DSCP = 17;
constexpr size_t IP_ID = 18;
constexpr size_t ROUND = 20;
constexpr size_t TYPE_PART = 24;
constexpr size_t TYPE_PART_2 = 28; // 32-bit word: task id v1, Ts2; 16-bit: unused
constexpr size_t STREAM_ID = 30;
// Shares offset 32 with ENDPOINT_AGENT_ID; the type nibble decides which of the two is stored
// there.
constexpr size_t TASK_ID_V2 = 32;
constexpr size_t ENDPOINT_AGENT_ID = 32;
constexpr size_t TEST_ID = 48;
// First byte after the version 2 extension: 12 + 44 = 56.
constexpr size_t EXTENSION_END_V2 = 56;

constexpr uint32_t SSRC_TYPE5 = 1234;
constexpr int64_t MICROS = 1000000;

uint16_t swap16(uint16_t v) { return boost::endian::native_to_big(v); }
uint32_t swap32(uint32_t v) { return boost::endian::native_to_big(v); }

// Fields are loaded and stored through the unaligned helpers because a view may start at any
// address in a byte buffer.
void convert16(uint8_t* p, ByteOrder16 c) { utils::storeUnaligned<uint16_t>(p, c(utils::loadUnaligned<uint16_t>(p))); }
void convert32(uint8_t* p, ByteOrder32 c) { utils::storeUnaligned<uint32_t>(p, c(utils::loadUnaligned<uint32_t>(p))); }

// A 64-bit field is converted as two 32-bit halves that trade places; the
// halves stay put when the conversion is the identity (big-endian host).
void convert64(uint8_t* p, ByteOrder32 c) {
    uint32_t first = utils::loadUnaligned<uint32_t>(p);
    uint32_t second = utils::loadUnaligned<uint32_t>(p + 4);
    // Calls the conversion on a value whose four bytes differ, which shows whether it swaps. When
    // it does, host bytes 08 07 06 05 04 03 02 01 must become 01 to 08: swapping each half gives
    // 05 06 07 08 and 01 02 03 04, and the halves then have to change places.
    if (c(0x01020304u) == 0x01020304u) {
        utils::storeUnaligned<uint32_t>(p, c(first));
        utils::storeUnaligned<uint32_t>(p + 4, c(second));
    } else {
        utils::storeUnaligned<uint32_t>(p, c(second));
        utils::storeUnaligned<uint32_t>(p + 4, c(first));
    }
}

// Conversion of the fields both extension versions share; `at` is byte 12.
void convertCommon(uint8_t* at, ByteOrder16 c16, ByteOrder32 c32) {
    // The offset constants count from the start of the packet, so CHECKSUM is subtracted to rebase
    // them on the view; IP_ID becomes 18 - 12 = 6. Bytes 16 and 17 are single-byte fields and need
    // no conversion.
    convert16(at + CHECKSUM - CHECKSUM, c16);
    convert16(at + SEQUENCE_COPY - CHECKSUM, c16);
    convert16(at + IP_ID - CHECKSUM, c16);
    convert32(at + ROUND - CHECKSUM, c32);
}

// Types 2 to 4 look the same in both versions; `at` is byte 12.
void convertTimestampTypes(uint8_t* at, uint8_t type, ByteOrder16 c16, ByteOrder32 c32) {
    if (type == 2) {
        convert32(at + TYPE_PART - CHECKSUM, c32);
        convert32(at + TYPE_PART_2 - CHECKSUM, c32);
    } else if (type == 3 || type == 4) {
        // The second word holds two 16-bit fields here, so each is converted by itself; a 32-bit
        // swap would also exchange their places.
        convert32(at + TYPE_PART - CHECKSUM, c32);
        convert16(at + TYPE_PART_2 - CHECKSUM, c16);
        convert16(at + STREAM_ID - CHECKSUM, c16);
    }
}

// The mask lets a caller pass a whole byte to get its low digit: 0xa7 gives '7', and 0xa7 >> 4
// gives 'a'.
char hexDigit(unsigned value) { return "0123456789abcdef"[value & 0xf]; }

// Anything that is not a hex digit counts as 0, including the '\0' that parseHexId supplies past
// the end of its text.
unsigned hexValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

} // namespace

void RtpFixedHeader::init(uint8_t payloadType, uint16_t sequence, uint32_t ssrc) {
    // RTP version 2 with no padding, no extension and no CSRCs.
    at_[0] = 0x80;
    at_[1] = payloadType & 0x7f;
    utils::storeUnaligned<uint16_t>(at_ + SEQUENCE, sequence);
    utils::storeUnaligned<uint32_t>(at_ + TIMESTAMP, 0);
    utils::storeUnaligned<uint32_t>(at_ + SSRC, ssrc);
}

void RtpFixedHeader::convert(ByteOrder16 c16, ByteOrder32 c32) {
    convert16(at_ + SEQUENCE, c16);
    convert32(at_ + TIMESTAMP, c32);
    convert32(at_ + SSRC, c32);
}

void ProbeExtensionV1::init() {
    std::memset(at_, 0, SIZE);
    at_[VERSION_TYPE - CHECKSUM] = 0x10;
}

void ProbeExtensionV1::convert(ByteOrder16 c16, ByteOrder32 c32) {
    convertCommon(at_, c16, c32);
    // The type sits in a single byte, so it reads the same before and after conversion and this
    // method works in both directions.
    uint8_t type = at_[VERSION_TYPE - CHECKSUM] & 0x0f;
    if (type == 1) {
        convert32(at_ + TYPE_PART - CHECKSUM, c32);
        convert32(at_ + TYPE_PART_2 - CHECKSUM, c32);
    } else {
        convertTimestampTypes(at_, type, c16, c32);
    }
}

// Starts at byte 2 to leave out the checksum field itself, so whatever that field holds does not
// affect the result.
uint16_t ProbeExtensionV1::checksum() const { return probeChecksum(at_ + 2, at_ + SIZE); }

void ProbeExtensionV2::init() {
    std::memset(at_, 0, SIZE);
    at_[VERSION_TYPE - CHECKSUM] = 0x20;
}

void ProbeExtensionV2::convert(ByteOrder16 c16, ByteOrder32 c32) {
    convertCommon(at_, c16, c32);
    uint8_t type = at_[VERSION_TYPE - CHECKSUM] & 0x0f;
    if (type == 1) {
        convert64(at_ + TYPE_PART - CHECKSUM, c32);
        convert64(at_ + TASK_ID_V2 - CHECKSUM, c32);
    } else if (type == 5) {
        // Converts the value at 24 and the test id at 48. The 16 bytes between them are a raw
        // identifier and keep their order.
        convert64(at_ + TYPE_PART - CHECKSUM, c32);
        convert64(at_ + TEST_ID - CHECKSUM, c32);
    } else {
        convertTimestampTypes(at_, type, c16, c32);
    }
}

uint16_t ProbeExtensionV2::checksum() const { return probeChecksum(at_ + 2, at_ + SIZE); }

// For the bytes ff ff 01 00 the words are 0xffff and 0x0001, their sum 0x10000 folds to 1, and the
// complement is 0xfffe. An empty range gives 0xffff.
uint16_t probeChecksum(const uint8_t* begin, const uint8_t* end) {
    uint32_t sum = 0;
    const uint8_t* p = begin;
    for (; end - p >= 2; p += 2)
        sum += static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
    if (p != end)
        sum += *p;
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(~sum);
}

// ---------------------------------------------------------------------------

RtpHeader::RtpHeader(uint8_t version, uint8_t type, uint8_t codecId, uint16_t sequence, int64_t agentId, int64_t taskId,
                     uint32_t round)
    : codec_(&getCodec(codecId)) {
    // Unsigned, so that a negative id shifts in zeros from the top. Agent id 0x0400000000000005
    // has bit 58 set, which moves to bit 29 and gives SSRC 0x20000005.
    const uint64_t agent = static_cast<uint64_t>(agentId);
    const uint32_t ssrc = static_cast<uint32_t>((agent & 0x1fffffffu) | (((agent >> 58) & 0x7u) << 29));
    RtpFixedHeader(buffer_.data()).init(codecId, sequence, ssrc);
    // Must come before setAgentId and setTaskId, which read the type and version back from this
    // byte to choose field width and position.
    buffer_[VERSION_TYPE] = static_cast<uint8_t>(((version & 0x0f) << 4) | (type & 0x0f));
    utils::storeUnaligned<uint16_t>(&buffer_[SEQUENCE_COPY], sequence);
    setRound(round);
    // For other types the agent id survives only in the SSRC bits above, and the task id is not
    // stored.
    if (getType() == 1) {
        setAgentId(agentId);
        setTaskId(taskId);
    }
}

RtpHeader::RtpHeader(uint8_t type, uint8_t codecId, uint16_t sequence, uint64_t value,
                     const std::string& endpointAgentId, int64_t testId, uint32_t round)
    : codec_(&getCodec(codecId)) {
    RtpFixedHeader(buffer_.data()).init(codecId, sequence, SSRC_TYPE5);
    buffer_[VERSION_TYPE] = static_cast<uint8_t>(0x20 | (type & 0x0f));
    utils::storeUnaligned<uint16_t>(&buffer_[SEQUENCE_COPY], sequence);
    setRound(round);
    // With another type the value, the endpoint agent id and the test id are ignored and the type
    // part stays zero.
    if (getType() == 5) {
        utils::storeUnaligned<uint64_t>(&buffer_[TYPE_PART], value);
        const auto id = parseHexId(endpointAgentId);
        std::memcpy(&buffer_[ENDPOINT_AGENT_ID], id.data(), id.size());
        utils::storeUnaligned<int64_t>(&buffer_[TEST_ID], testId);
    }
}

RtpHeader::RtpHeader(const uint8_t* data, size_t size) {
    // A size of exactly 12 passes this test but is refused by stripRtpExtensions, which wants at
    // least one payload byte.
    if (data == nullptr || size < FIXED_HEADER_SIZE)
        throw RtpException("wrong RTP packet size: packet too small");
    if (size <= BUFFER_SIZE) {
        std::memcpy(buffer_.data(), data, size);
        const size_t stripped = stripRtpExtensions(buffer_.data(), size);
        // What the strip moved down must not leave stale bytes behind: the
        // checksum of a short packet covers the zero-filled rest.
        std::fill(buffer_.begin() + stripped, buffer_.begin() + size, 0);
    } else {
        // Stripping works on a full copy because the removed parts may be what makes the packet
        // too long: 200 bytes with 40 stripped leave 160, which fit. Whatever still exceeds the
        // buffer is cut off, and a shorter result leaves the zero-initialised tail untouched.
        std::vector<uint8_t> copy(data, data + size);
        const size_t stripped = stripRtpExtensions(copy.data(), copy.size());
        std::memcpy(buffer_.data(), copy.data(), std::min(stripped, BUFFER_SIZE));
    }
    // The mask drops the marker bit. An id without a table row throws CodecException out of the
    // constructor.
    codec_ = &getCodec(buffer_[1] & 0x7f);
    // Has to run before the conversion, since the sum is defined over network-order bytes. The
    // received checksum is compared afterwards, once it is in host order. A mismatch does not
    // throw; isCorrupted reports it.
    const uint16_t computed = extensionChecksum(buffer_.data(), codec_->id);
    convertToHostOrder(buffer_.data());
    checksumValid_ = computed == getChecksum();
    // The checksum covers the extension but not the RTP header's own sequence number and time
    // stamp. Once it matches, the extension's copies overwrite those two fields, the time stamp
    // for types 2 and 3 only.
    if (checksumValid_) {
        utils::storeUnaligned<uint16_t>(&buffer_[SEQUENCE], getSequenceCopy());
        const uint8_t type = getType();
        if (type == 2 || type == 3)
            utils::storeUnaligned<uint32_t>(&buffer_[TIMESTAMP], utils::loadUnaligned<uint32_t>(&buffer_[TYPE_PART]));
    }
}

RtpHeader::RtpHeader(const packet::RawLayer& layer) : RtpHeader(layer.getPayload().data(), layer.getPayload().size()) {}

uint16_t RtpHeader::getSequence() const { return utils::loadUnaligned<uint16_t>(&buffer_[SEQUENCE]); }

// Both copies must agree, because a parser that finds a matching checksum replaces the header's
// number with the one in the extension.
void RtpHeader::setSequence(uint16_t sequence) {
    utils::storeUnaligned<uint16_t>(&buffer_[SEQUENCE], sequence);
    utils::storeUnaligned<uint16_t>(&buffer_[SEQUENCE_COPY], sequence);
}

uint16_t RtpHeader::getSequenceCopy() const { return utils::loadUnaligned<uint16_t>(&buffer_[SEQUENCE_COPY]); }
uint32_t RtpHeader::getSsrc() const { return utils::loadUnaligned<uint32_t>(&buffer_[SSRC]); }
uint16_t RtpHeader::getChecksum() const { return utils::loadUnaligned<uint16_t>(&buffer_[CHECKSUM]); }
void RtpHeader::setChecksum(uint16_t checksum) { utils::storeUnaligned<uint16_t>(&buffer_[CHECKSUM], checksum); }
uint8_t RtpHeader::getVersion() const { return buffer_[VERSION_TYPE] >> 4; }

// Changes the high nibble only. The type part keeps its bytes although the version decides how
// type 1 ids are laid out, so set those ids again after a change.
void RtpHeader::setVersion(uint8_t version) {
    buffer_[VERSION_TYPE] = static_cast<uint8_t>(((version & 0x0f) << 4) | (buffer_[VERSION_TYPE] & 0x0f));
}

uint8_t RtpHeader::getType() const { return buffer_[VERSION_TYPE] & 0x0f; }

void RtpHeader::setType(uint8_t type) {
    type &= 0x0f;
    if (type == getType())
        return;
    // Bytes 24 to 55 mean something else under another type, so they are cleared, and
    // type-specific fields must be set after this call. Setting the current type again returns
    // earlier and keeps them.
    std::fill(buffer_.begin() + TYPE_PART, buffer_.begin() + EXTENSION_END_V2, 0);
    buffer_[VERSION_TYPE] = static_cast<uint8_t>((buffer_[VERSION_TYPE] & 0xf0) | type);
}

uint8_t RtpHeader::getDscp() const { return buffer_[DSCP]; }
void RtpHeader::setDscp(int dscp) { buffer_[DSCP] = static_cast<uint8_t>(dscp & 0xff); }
uint16_t RtpHeader::getIpId() const { return utils::loadUnaligned<uint16_t>(&buffer_[IP_ID]); }
void RtpHeader::setIpId(uint16_t ipId) { utils::storeUnaligned<uint16_t>(&buffer_[IP_ID], ipId); }
uint32_t RtpHeader::getRound() const { return utils::loadUnaligned<uint32_t>(&buffer_[ROUND]); }
void RtpHeader::setRound(uint32_t round) { utils::storeUnaligned<uint32_t>(&buffer_[ROUND], round); }

int64_t RtpHeader::getAgentId() const {
    if (getType() != 1)
        return 0;
    // Read as unsigned and then widened, so a stored 0xffffffff comes back as 4294967295 and not
    // as -1.
    if (getVersion() == 1)
        return utils::loadUnaligned<uint32_t>(&buffer_[TYPE_PART]);
    return utils::loadUnaligned<int64_t>(&buffer_[TYPE_PART]);
}

void RtpHeader::setAgentId(int64_t agentId) {
    if (getType() != 1)
        return;
    // Version 1 keeps the low 32 bits: 0x100000005 is stored as 5.
    if (getVersion() == 1)
        utils::storeUnaligned<uint32_t>(&buffer_[TYPE_PART], static_cast<uint32_t>(agentId));
    else
        utils::storeUnaligned<int64_t>(&buffer_[TYPE_PART], agentId);
}

int64_t RtpHeader::getTaskId() const {
    if (getType() != 1)
        return 0;
    if (getVersion() == 1)
        return utils::loadUnaligned<uint32_t>(&buffer_[TYPE_PART_2]);
    return utils::loadUnaligned<int64_t>(&buffer_[TASK_ID_V2]);
}

void RtpHeader::setTaskId(int64_t taskId) {
    if (getType() != 1)
        return;
    // The position depends on the version as well as the width: in version 2 the 64-bit agent id
    // fills bytes 24 to 31, which pushes the task id to 32.
    if (getVersion() == 1)
        utils::storeUnaligned<uint32_t>(&buffer_[TYPE_PART_2], static_cast<uint32_t>(taskId));
    else
        utils::storeUnaligned<int64_t>(&buffer_[TASK_ID_V2], taskId);
}

uint64_t RtpHeader::getType5Value() const {
    return getType() == 5 ? utils::loadUnaligned<uint64_t>(&buffer_[TYPE_PART]) : 0;
}

int64_t RtpHeader::getTestId() const { return getType() == 5 ? utils::loadUnaligned<int64_t>(&buffer_[TEST_ID]) : 0; }

std::string RtpHeader::getEndpointAgentId() const {
    if (getType() != 5)
        return std::string();
    return formatHexId(&buffer_[ENDPOINT_AGENT_ID], &buffer_[ENDPOINT_AGENT_ID] + 16);
}

std::string RtpHeader::getAgentIdString() const {
    // A type 1 header with agent id 0 falls through to getEndpointAgentId, which returns an empty
    // string because the type is not 5.
    if (getType() == 1 && getAgentId() != 0)
        return std::to_string(getAgentId());
    return getEndpointAgentId();
}

std::string RtpHeader::getTaskIdString() const {
    switch (getType()) {
    case 1:
        return std::to_string(getTaskId());
    case 5:
        return std::to_string(getTestId());
    default:
        return "0";
    }
}

void RtpHeader::setCodec(int codecId) {
    // Looked up first, so an unknown id throws before the header is changed. A new codec also
    // changes the packet size and the clock, but time stamps already stored are not rescaled.
    const Codec& codec = getCodec(codecId);
    buffer_[1] = static_cast<uint8_t>((buffer_[1] & 0x80) | (codec.id & 0x7f));
    codec_ = &codec;
}

// PCMU gives 160 + 12 = 172, exactly the buffer size. A version 2 packet of type 1 is raised to
// hold the whole extension: G729 has 20 payload bytes, which become 44, so the packet takes 56.
size_t RtpHeader::getPacketSize() const {
    size_t payload = codec_->payloadBytes;
    if (getVersion() != 1 && getType() == 1)
        payload = std::max<size_t>(payload, EXTENSION_END_V2 - FIXED_HEADER_SIZE);
    return std::min(payload + FIXED_HEADER_SIZE, BUFFER_SIZE);
}

// --- time stamps ------------------------------------------------------------

int64_t durationMicros(const pt::time_duration& d) { return d.is_not_a_date_time() ? 0 : d.total_microseconds(); }

// With clock 8000 and round 100, a time of 101.5 s gives (101 - 100) * 8000 + 500000 * 8000 /
// 1000000 = 12000 ticks. Times before the round give negative counts.
int32_t timeToRtpTimestamp(const RtpHeader::Codec& codec, uint32_t round, const pt::time_duration& time) {
    if (time.is_special())
        return RtpHeader::INVALID_TIMESTAMP;
    const int64_t micros = time.total_microseconds();
    const int64_t seconds = micros / MICROS;
    const int64_t fraction = micros % MICROS;
    const int64_t ticks = (seconds - static_cast<int64_t>(round)) * codec.clock + fraction * codec.clock / MICROS;
    // Keeps the cast below within 32 bits. At 8000 ticks per second the limit is reached about
    // 74.5 hours away from the round.
    if (ticks >= (int64_t{1} << 31) || ticks <= -(int64_t{1} << 31))
        return RtpHeader::INVALID_TIMESTAMP;
    return static_cast<int32_t>(ticks);
}

pt::time_duration rtpTimestampToTime(const RtpHeader::Codec& codec, uint32_t round, int32_t timestamp) {
    if (timestamp == RtpHeader::INVALID_TIMESTAMP)
        return pt::time_duration(pt::not_a_date_time);
    int64_t micros = static_cast<int64_t>(round) * MICROS;
    // Ticks 12000 at clock 8000 add 1500000 microseconds to the round. A row with clock 0, as a
    // default-constructed Codec has, yields the round alone and avoids a division by zero.
    if (codec.clock != 0)
        micros += static_cast<int64_t>(timestamp) * MICROS / codec.clock;
    return pt::microseconds(micros);
}

int32_t RtpHeader::encodeTimestamp(const pt::time_duration& now, bool allowMissingOffset) const {
    if (now.is_special())
        return INVALID_TIMESTAMP;
    pt::time_duration t = now;
    // Not-a-date-time means that no offset has been set. The caller chooses between an invalid
    // stamp and the unshifted local clock.
    if (clockOffset_.is_not_a_date_time()) {
        if (!allowMissingOffset)
            return INVALID_TIMESTAMP;
    } else {
        t += clockOffset_;
    }
    return timeToRtpTimestamp(*codec_, getRound(), t);
}

pt::time_duration RtpHeader::decodeTimestamp(int32_t timestamp) const {
    pt::time_duration t = rtpTimestampToTime(*codec_, getRound(), timestamp);
    // Takes off the offset that encodeTimestamp added, so the result is in local clock time again.
    // Without an offset the time is returned unshifted.
    if (!t.is_special() && !clockOffset_.is_not_a_date_time())
        t -= clockOffset_;
    return t;
}

void RtpHeader::setTimestamp(const pt::time_duration& now, bool allowMissingOffset) {
    const int32_t ts = encodeTimestamp(now, allowMissingOffset);
    utils::storeUnaligned<int32_t>(&buffer_[TIMESTAMP], ts);
    const uint8_t type = getType();
    // Types 2 to 4 repeat the stamp inside the part covered by the checksum. Types 1 and 5 keep an
    // id or value at the same place, which must not be overwritten.
    if (type >= 2 && type <= 4)
        utils::storeUnaligned<int32_t>(&buffer_[TYPE_PART], ts);
}

// There is no type check, so call it on type 2 headers only: other types keep ids or the stream id
// in these bytes. A missing clock offset is accepted.
void RtpHeader::setTs2(const pt::time_duration& now) {
    utils::storeUnaligned<int32_t>(&buffer_[TYPE_PART_2], encodeTimestamp(now, true));
}

int32_t RtpHeader::getTimestamp() const { return utils::loadUnaligned<int32_t>(&buffer_[TIMESTAMP]); }

pt::time_duration RtpHeader::getTimestampTime() const { return decodeTimestamp(getTimestamp()); }

pt::time_duration RtpHeader::getTs2Time() const {
    return decodeTimestamp(utils::loadUnaligned<int32_t>(&buffer_[TYPE_PART_2]));
}

// --- bytes ------------------------------------------------------------------

void RtpHeader::convert(uint8_t* buffer, ByteOrder16 c16, ByteOrder32 c32) {
    RtpFixedHeader(buffer).convert(c16, c32);
    // Any version nibble other than 1 is handled as version 2, here and in extensionChecksum.
    if ((buffer[VERSION_TYPE] >> 4) == 1)
        ProbeExtensionV1(buffer + CHECKSUM).convert(c16, c32);
    else
        ProbeExtensionV2(buffer + CHECKSUM).convert(c16, c32);
}

// Both directions use the same functions, because a byte swap undoes itself and on a big-endian
// host nothing changes.
void RtpHeader::convertToNetworkOrder(uint8_t* buffer) const { convert(buffer, swap16, swap32); }
void RtpHeader::convertToHostOrder(uint8_t* buffer) const { convert(buffer, swap16, swap32); }

uint16_t RtpHeader::extensionChecksum(const uint8_t* networkOrder, int codecId) {
    // The views only read here; checksum() is const.
    uint8_t* at = const_cast<uint8_t*>(networkOrder) + CHECKSUM;
    const uint16_t sum =
        (networkOrder[VERSION_TYPE] >> 4) == 1 ? ProbeExtensionV1(at).checksum() : ProbeExtensionV2(at).checksum();
    // Ties the payload type to the checksum, so the same extension under another codec id no
    // longer matches. The subtraction wraps at 16 bits: 3 - 5 gives 0xfffe.
    return static_cast<uint16_t>(sum - codecId);
}

std::vector<uint8_t> RtpHeader::toBytes() {
    // Works on a copy so that buffer_ stays in host order for the getters.
    std::array<uint8_t, BUFFER_SIZE> wire = buffer_;
    convertToNetworkOrder(wire.data());
    const uint16_t checksum = extensionChecksum(wire.data(), codec_->id);
    // The conversion is already done, so the checksum is written high byte first by hand. It is
    // taken over the whole extension, before the result is cut to getPacketSize.
    wire[CHECKSUM] = static_cast<uint8_t>(checksum >> 8);
    wire[CHECKSUM + 1] = static_cast<uint8_t>(checksum & 0xff);
    setChecksum(checksum);
    return std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(getPacketSize()));
}

bool RtpHeader::matchesResponse(const uint8_t* data, size_t size) const {
    const uint8_t type = getType();
    if (type != 1 && type != 5)
        return false;
    // Captured data need not be a probe at all, so a parse failure counts as no match and is not
    // passed on.
    try {
        const RtpHeader reply(data, size);
        return reply.getType() == 2 && reply.getSequence() == getSequence() && reply.getRound() == getRound();
    } catch (const std::exception&) {
        return false;
    }
}

bool RtpHeader::matchesResponse(const packet::RawLayer& layer) const {
    return matchesResponse(layer.getPayload().data(), layer.getPayload().size());
}

packet::RawLayer RtpHeader::toRawLayer() { return packet::RawLayer(toBytes()); }

void RtpHeader::restampRtpProbe(packet::Packet& packet, bool allowMissingOffset) const {
    const long index = packet.findLayerIndex(packet::protocol::RAW);
    if (index < 0)
        throw RtpException("not an RTP packet");
    auto* layer = static_cast<packet::RawLayer*>(packet.getLayer(static_cast<size_t>(index)));
    // Codec, round and ids come from the packet itself; this header contributes only its clock
    // offset, which is not carried in the bytes. toBytes then renews the checksum, needed because
    // for types 2 to 4 the new stamp lies in the range it covers.
    RtpHeader probe(*layer);
    probe.setClockOffset(clockOffset_);
    probe.setTimestamp(utils::wallClockNow(), allowMissingOffset);
    // The RTP layer takes the new bytes where it stands; the layers behind it stay.
    layer->setPayload(probe.toBytes());
    packet.craft();
}

// With two CSRCs and a one-word extension, end goes from 12 to 20 and then to 28. A 72-byte packet
// has its last 44 bytes moved to offset 12, and 56 is returned. The CSRC count and extension bit
// are cleared on the way so that byte 0 matches the new layout, which means the buffer may already
// be altered when this throws.
size_t stripRtpExtensions(uint8_t* buffer, size_t size) {
    if (size <= RtpHeader::FIXED_HEADER_SIZE)
        throw RtpHeader::RtpException("not an RTP packet");
    size_t end = RtpHeader::FIXED_HEADER_SIZE;
    bool removed = false;
    const unsigned csrcCount = buffer[0] & 0x0f;
    if (csrcCount > 0) {
        buffer[0] &= 0xf0;
        end += 4 * csrcCount;
        removed = true;
    }
    if (buffer[0] & 0x10) {
        // The extension header itself must be there before its length is read.
        if (end + 4 > size)
            throw RtpHeader::RtpException("not an RTP packet");
        // The length counts 32-bit words after the 4-byte extension header, high byte first.
        const size_t words = (static_cast<size_t>(buffer[end + 2]) << 8) | buffer[end + 3];
        buffer[0] &= static_cast<uint8_t>(~0x10);
        end += 4 + 4 * words;
        removed = true;
    }
    if (!removed)
        return size;
    // Must precede the move, because size - end is unsigned and would wrap if the announced parts
    // ran past the packet.
    if (end >= size)
        throw RtpHeader::RtpException("not an RTP packet");
    std::memmove(buffer + RtpHeader::FIXED_HEADER_SIZE, buffer + end, size - end);
    return size - end + RtpHeader::FIXED_HEADER_SIZE;
}

// --- text -------------------------------------------------------------------

std::array<uint8_t, 16> parseHexId(const std::string& text) {
    std::array<uint8_t, 16> id{};
    if (text.size() < 2)
        return id;
    auto at = [&text](size_t i) { return i < text.size() ? text[i] : '\0'; };
    size_t pos = 0;
    for (size_t n = 0; n < id.size(); ++n) {
        // One dash is skipped before any byte, so groups need not have the usual lengths.
        if (at(pos) == '-')
            ++pos;
        id[n] = static_cast<uint8_t>((hexValue(at(pos)) << 4) | hexValue(at(pos + 1)));
        pos += 2;
        if (pos + 2 > text.size())
            break;
    }
    return id;
}

std::string formatHexId(const uint8_t* begin, const uint8_t* end) {
    if (end - begin != 16)
        return std::string();
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text += hexDigit(begin[i] >> 4);
        text += hexDigit(begin[i]);
        // Dashes after bytes 3, 5, 7 and 9 make 32 digits plus 4 dashes, the 36 characters
        // reserved above.
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text += '-';
    }
    return text;
}

void RtpHeader::print(std::ostream& out) const {
    const uint8_t b0 = buffer_[0];
    const uint8_t type = getType();
    // std::dec undoes a hex setting left on the caller's stream. Single-byte fields are cast to
    // unsigned, as a stream would print them as characters. The checksum shown is the stored one,
    // which a newly built header does not have until toBytes runs.
    out << std::dec << "< RTP (" << getPacketSize() << " bytes):: "
        << "V:" << unsigned(b0 >> 6) << "; P:" << unsigned((b0 >> 5) & 1) << "; X:" << unsigned((b0 >> 4) & 1)
        << "; CC:" << unsigned(b0 & 0x0f) << "; M:" << unsigned(buffer_[1] >> 7) << "; PT:" << codecDisplayName(*codec_)
        << "; Seq:" << getSequence() << "; Ts: " << getTimestamp() << " (" << pt::to_simple_string(getTimestampTime())
        << ")"
        << "; SSrc: " << getSsrc() << "; Checksum: " << getChecksum() << "; Version: " << unsigned(getVersion())
        << "; Type: " << unsigned(type) << "; DSCP: " << unsigned(getDscp()) << "; IpId: " << getIpId()
        << "; Round: " << getRound();
    switch (type) {
    case 1:
        out << "; AgentId: " << getAgentId() << "; TaskId: " << getTaskId();
        break;
    case 2:
        out << "; Ts: " << utils::loadUnaligned<int32_t>(&buffer_[TYPE_PART])
            << "; Ts2: " << utils::loadUnaligned<int32_t>(&buffer_[TYPE_PART_2]);
        break;
    case 3:
    case 4:
        out << "; Ts: " << utils::loadUnaligned<int32_t>(&buffer_[TYPE_PART])
            << "; Unused: " << utils::loadUnaligned<uint16_t>(&buffer_[TYPE_PART_2])
            << "; StreamId: " << utils::loadUnaligned<uint16_t>(&buffer_[STREAM_ID]);
        break;
    case 5:
        out << "; EndpointAgentId: " << getEndpointAgentId() << "; TestId: " << getTestId();
        break;
    default:
        break;
    }
    out << ">" << std::endl;
}

void RtpHeader::dump() const { print(std::cout); }

bool RtpHeader::operator==(const RtpHeader& other) const {
    // Only the bytes that would be sent are compared; clock offset and checksum state play no
    // part. The stored checksum does count, so a header that has been through toBytes can differ
    // from an otherwise equal one that has not.
    const size_t size = getPacketSize();
    return size == other.getPacketSize() && std::memcmp(buffer_.data(), other.buffer_.data(), size) == 0;
}

} // namespace net
} // namespace ravlet
} // namespace vx
