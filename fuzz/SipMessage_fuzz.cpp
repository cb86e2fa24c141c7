// Reads arbitrary bytes as a captured SIP payload and takes them through
// everything a reply or a stream goes through: start detection, framing,
// status code, parsing, matching against a probe, printing, SDP and the text
// scanners. Only SipHeader::Exception may come out of parsing.
#include "net/SipHeader.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::SipHeader;
namespace net = vx::ravlet::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string probeText = [] {
        SipHeader probe = SipHeader::createOptionsRequest("198.18.0.1", 5060, Layer4Protocol::UDP,
                                                          "sip:alice@198.18.0.1", "sip:bob@198.18.0.2", 0);
        probe.incrementCSeq();
        return probe.toString();
    }();
    static const SipHeader sent(reinterpret_cast<const uint8_t*>(probeText.data()), probeText.size(), "", 0,
                                Layer4Protocol::UDP);

    const char* text = reinterpret_cast<const char*>(data);
    (void)SipHeader::mayBeSipMessage(text, size);
    const int length = SipHeader::getMessageLength(text, size);
    if (length > static_cast<int>(size))
        __builtin_trap();
    (void)SipHeader::parseStatusCode(data, size);
    (void)net::sipHeaderValue(text, size, "Content-Length:", "l:");
    (void)net::sipHeaderParameter(text, size, "tag=");
    (void)net::sipNameAddrUri(text, size);
    (void)net::sipUriUser(text, size);
    (void)net::sipUriHost(text, size);
    (void)net::sipUriPort(text, size);
    try {
        (void)sent.matchesResponse(data, size);
        const SipHeader parsed(data, size, "", 0, Layer4Protocol::UDP);
        std::ostringstream out;
        parsed.print(out);
        (void)parsed.getContacts();
        int64_t first = 0, second = 0;
        uint32_t third = 0;
        (void)parsed.getUserAgentIds(first, second, third);
        std::string address;
        int port = 0;
        (void)parsed.getSdpConnection(address, port);
    } catch (const SipHeader::Exception&) {
    }
    return 0;
}
