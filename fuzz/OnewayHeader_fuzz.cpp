// Parses arbitrary bytes as a one-way TCP message header.
#include "net/OnewayTcpHeader.h"

#include <log4cxx/logger.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using vx::ravlet::net::OnewayTcpHeader;

// Input too short for a header ends in BufferTooSmall, which is swallowed; any other exception
// escapes and stops the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Unknown type codes log a warning each; keep the run quiet.
    static const bool quiet = [] {
        log4cxx::Logger::getLogger("vx.ravlet.ConnectionOnewayTcp")->setLevel(log4cxx::Level::getOff());
        return true;
    }();
    (void)quiet;
    try {
        const OnewayTcpHeader h(data, size);
        // The size test must come first: it keeps memcmp within the input, which may run on past
        // the header.
        if (h.size() > size || std::memcmp(h.data(), data, h.size()) != 0)
            __builtin_trap();
        OnewayTcpHeader copy(h.isV2());
        copy.setType(h.getType());
        copy.setSequence(h.getSequence());
        copy.setAgentId(h.getAgentId());
        copy.setTaskId(h.getTaskId());
        copy.setRound(h.getRound());
        copy.setTs1(h.getTs1());
        copy.setTs2(h.getTs2());
        // Compared only after every setter ran, so a later one that overwrites the agent id shows.
        if (copy.getAgentId() != h.getAgentId() || copy.getTs2() != h.getTs2())
            __builtin_trap();
    } catch (const OnewayTcpHeader::BufferTooSmall&) {
    }
    // Rejected input returns 0 too, so libFuzzer may keep it in the corpus.
    return 0;
}
