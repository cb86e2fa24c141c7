// Parses arbitrary bytes as an RTP probe and exercises everything a captured
// payload goes through: strip, checksum, accessors, printing, re-encoding and
// reply matching.
#include "net/RtpHeader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

using vx::ravlet::net::RtpHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const RtpHeader request(1, 1, 5, 7, 1, 2, 3);
    (void)request.matchesResponse(data, size);
    try {
        RtpHeader parsed(data, size);
        std::ostringstream out;
        parsed.print(out);
        (void)parsed.getAgentIdString();
        (void)parsed.getTaskIdString();
        (void)parsed.getTs2Time();
        const auto bytes = parsed.toBytes();
        if (bytes.size() != parsed.getPacketSize() || bytes.size() > RtpHeader::BUFFER_SIZE)
            __builtin_trap();
        // What we write must read back with the same SSRC and extension
        // fields (every probe is at least 32 bytes long).
        const RtpHeader again(bytes.data(), bytes.size());
        if (again.getChecksum() != parsed.getChecksum() || std::memcmp(again.data() + 8, parsed.data() + 8, 24) != 0)
            __builtin_trap();
    } catch (const RtpHeader::RtpException&) {
    }
    return 0;
}
