/*
 * Keeps a fixed set of codec rows in a hash map keyed by id and hands them out as constant
 * references. The map is a function-local static that a namespace-scope reference forces into
 * being at start-up, so a static initialiser elsewhere that asks for a row still finds it built.
 * getCodec searches the map, while codecDisplayName switches on the id alone, so a new codec needs
 * both a row and a case.
 */
#include "net/RtpCodec.h"

#include <unordered_map>
#include <utility>

namespace vx {
namespace ravlet {
namespace net {

namespace {

using CodecTable = std::unordered_map<int, RtpHeader::Codec>;

CodecTable buildCodecTable() {
    // id, wideband, clock, bytes per frame, frame ms, frames per packet, name, delay, ie, bpl
    const RtpHeader::Codec rows[] = {
        {0, 0, 8000, 80, 10, 2, "PCMU", 20.125f, 0.0f, 34.0f},
        {1, 1, 7000, 60, 20, 1, "G7221", 40.0f, 33.3f, 6.2f},
        {2, 1, 7000, 80, 20, 1, "G7221", 40.0f, 25.5f, 6.3f},
        {3, 0, 8000, 20, 5, 4, "G726-32", 20.125f, 12.0f, 24.0f},
        {4, 0, 8000, 24, 30, 1, "G723", 37.5f, 15.0f, 20.0f},
        {5, 0, 8000, 10, 10, 2, "G729", 25.0f, 11.0f, 17.0f},
        {6, 1, 16000, 112, 20, 1, "x-msrta", 30.0f, 23.0f, 15.0f},
        {7, 0, 8000, 70, 20, 1, "x-msrta", 30.0f, 36.0f, 26.0f},
        {8, 1, 16000, 90, 20, 1, "SILK", 25.0f, 8.0f, 90.0f},
        // G.722 runs its RTP clock at 8000 although it samples at 16 kHz.
        {9, 1, 8000, 80, 10, 2, "G722", 25.0f, 14.5f, 50.0f},
        {127, 0, 1000, 44, 0, 1, "CUSTOM", 0.0f, 0.0f, 0.0f},
    };
    CodecTable table;
    // emplace keeps the first row of a repeated id and silently drops a later one, so the ids
    // above must be unique.
    for (const auto& row : rows)
        table.emplace(row.id, row);
    return table;
}

const CodecTable& codecTable() {
    static const CodecTable table = buildCodecTable();
    return table;
}

// Fill the table during static initialisation, so no lookup ever builds it
// concurrently with another.
[[maybe_unused]] const CodecTable& builtAtStart = codecTable();

} // namespace

// The two derived fields are computed once and do not follow later changes to the public members.
// PCMU gets payloadBytes 80 * 2 = 160 and packetMs 10 * 2 = 20.
RtpHeader::Codec::Codec(int32_t id_, int32_t wideband_, uint16_t clock_, uint16_t bytesPerFrame_, uint16_t frameMs_,
                        uint16_t framesPerPacket_, std::string name_, float delay_, float ie_, float bpl_)
    : id(id_), wideband(wideband_), clock(clock_), bytesPerFrame(bytesPerFrame_), frameMs(frameMs_),
      framesPerPacket(framesPerPacket_), delay(delay_), ie(ie_), bpl(bpl_),
      payloadBytes(static_cast<uint16_t>(bytesPerFrame_ * framesPerPacket_)),
      packetMs(static_cast<uint16_t>(frameMs_ * framesPerPacket_)), name(std::move(name_)) {}

// PCMU over its 20 ms packet time gives 80 * 2 * 8 / 20 = 64.
float RtpHeader::Codec::bitsPerPacketOver(float x) const {
    return static_cast<float>(bytesPerFrame * framesPerPacket * 8) / x;
}

RtpHeader::CodecException::CodecException(int id) : RtpException("unsupported codec enum: " + std::to_string(id)) {}

// The reference points into the table, which is not changed once built; RtpHeader relies on this
// when it keeps the row's address.
const RtpHeader::Codec& RtpHeader::getCodec(int id) {
    const auto& table = codecTable();
    auto it = table.find(id);
    if (it == table.end())
        throw CodecException(id);
    return it->second;
}

std::string codecDisplayName(const RtpHeader::Codec& codec) {
    switch (codec.id) {
    case 0:
        return "G.711 @ 64 Kbps";
    case 1:
        return "G.722.1 @ 24 Kbps";
    case 2:
        return "G.722.1 @ 32 Kbps";
    case 3:
        return "G.726 @ 32 Kbps";
    case 4:
        return "G.723.1 @ 6.4 Kbps";
    case 5:
        return "G.729a @ 8 Kbps";
    case 6:
        return "RTAudio @ 45 Kbps (WB)";
    case 7:
        return "RTAudio @ 27.8 Kbps";
    case 8:
        return "SILK @ 36 Kbps (WB)";
    case 9:
        return "G.722 @ 64 Kbps";
    case 127:
        return "minimum codec";
    default:
        return "unknown codec";
    }
}

} // namespace net
} // namespace ravlet
} // namespace vx
