#pragma once
// The codec table behind RTP probes: RtpHeader::getCodec(id) gives a row,
// codecDisplayName its display text.

#include "net/RtpHeader.h"

#include <string>

namespace vx {
namespace ravlet {
namespace net {

/// Display name of a codec row ("G.729a @ 8 Kbps"; "unknown codec" for other ids).
std::string codecDisplayName(const RtpHeader::Codec& codec);

} // namespace net
} // namespace ravlet
} // namespace vx
