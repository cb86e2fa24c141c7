// Reads arbitrary bytes as a rendezvous datagram (envelope or older layout).
#include "vx/model/natecho/UdpMessageEnvelope.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using vx::model::natecho::UdpMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Debug builds of the runtime log every nonce that is not UTF-8; keep the run quiet.
    static const bool quiet = [] {
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)quiet;

    const char* bytes = reinterpret_cast<const char*>(data);
    UdpMessage message;
    message.set_nonce("stale");
    message.add_flags(UdpMessage::RESPONSE);
    if (!vx::natecho::parseUdpMessage(bytes, size, message)) {
        return 0;
    }
    if (size >= 4 && vx::natecho::readEnvelopeVersion(bytes) != vx::natecho::UDP_ENVELOPE_VERSION &&
        (size != vx::natecho::UDP_OLD_LAYOUT_SIZE || message.nonce().size() != 20 || message.flags_size() > 1)) {
        __builtin_trap();
    }
    // What was read is written and read again unchanged.
    const std::vector<char> datagram = vx::natecho::serializeUdpMessage(message);
    UdpMessage again;
    if (!vx::natecho::parseUdpMessage(datagram.data(), datagram.size(), again) ||
        again.SerializeAsString() != message.SerializeAsString()) {
        __builtin_trap();
    }
    return 0;
}
