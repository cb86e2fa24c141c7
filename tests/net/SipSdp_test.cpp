// SDP audio offers in a SIP message and the media address of an answer.

#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "utils/TimeUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::RtpHeader;
using vx::ravlet::net::SipHeader;

namespace {

// Builds an OPTIONS request and then switches its method, giving each offer test a header that has
// no SDP body until setSdpOffer adds one.
SipHeader invite() {
    SipHeader header = SipHeader::createOptionsRequest("198.18.0.1", 5060, Layer4Protocol::UDP, "sip:alice@198.18.0.1",
                                                       "sip:bob@198.18.0.2", 0);
    // RoundTrip expects this same index from getMethodIndex after the message has been written out
    // and parsed again.
    header.setMethod(2);
    return header;
}

SipHeader parse(const std::string& text) {
    return SipHeader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "", 0, Layer4Protocol::UDP);
}

// Splits at LF and drops one trailing CR, so "v=0\r\ns=x\r\n" gives "v=0" and "s=x". The final
// line end adds no empty element, which lets the tests count and index body lines exactly.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line.empty() || line.back() != '\r' ? line : line.substr(0, line.size() - 1));
    return result;
}

// Counts lines that begin with the prefix, in headers and body alike and case-sensitively. The
// colon in a prefix matters: "Allow:" does not count an "Allow-Events:" line.
int count(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines(text))
        n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// Returns what follows the first blank line of the serialized message; the 4 skips the CRLF pair.
// The text must contain that blank line.
std::string body(const SipHeader& header) {
    const std::string text = header.toString();
    return text.substr(text.find("\r\n\r\n") + 4);
}

// Content-Length is computed from the SDP text, so the declared length fits whatever body a test
// passes, malformed ones included.
SipHeader withBody(const std::string& contentType, const std::string& sdp) {
    return parse("INVITE sip:bob@198.18.0.2 SIP/2.0\r\nCall-ID: x@y\r\nCSeq: 1 INVITE\r\n"
                 "Content-Type: " +
                 contentType + "\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
}

} // namespace

TEST(SipSdpOffer, WrittenLineByLine) {
    SipHeader header = invite();
    // The session id is the wall clock's seconds, which the bounds read as
    // the offer does: std::time reads a coarser clock, one that may still
    // show the second before.
    const auto before = static_cast<uint64_t>(vx::ravlet::utils::wallClockNow().total_seconds());
    header.setSdpOffer("192.0.2.10", 4000, 0);
    const auto after = static_cast<uint64_t>(vx::ravlet::utils::wallClockNow().total_seconds());

    const std::vector<std::string> sdp = lines(body(header));
    // This has to stop the test on a mismatch, because the checks below index up to sdp[7].
    ASSERT_EQ(8u, sdp.size()) << body(header);
    EXPECT_EQ("v=0", sdp[0]);
    // The session id varies from run to run, so the origin line is split at blanks and only that
    // field is checked as a range. "o=-" stays one token because no blank follows the equals sign.
    std::istringstream origin(sdp[1]);
    std::string user, version, net, type, address;
    uint64_t session = 0;
    origin >> user >> session >> version >> net >> type >> address;
    EXPECT_EQ("o=-", user);
    // Two bounds are needed because the second may change during the call: with before at 1000 and
    // after at 1001, either id is right.
    EXPECT_GE(session, before);
    EXPECT_LE(session, after);
    EXPECT_EQ("0 IN IP4 192.0.2.10", version + " " + net + " " + type + " " + address);
    EXPECT_EQ("s=Vextorin", sdp[2]);
    EXPECT_EQ("c=IN IP4 192.0.2.10", sdp[3]);
    EXPECT_EQ("t=0 0", sdp[4]);
    EXPECT_EQ("m=audio 4000 RTP/AVP 0", sdp[5]);
    EXPECT_EQ("a=rtpmap:0 PCMU/8000", sdp[6]);
    EXPECT_EQ("a=sendrecv", sdp[7]);

    const std::string text = header.toString();
    EXPECT_EQ(1, count(text, "Content-Type: application/sdp"));
    EXPECT_EQ(1, count(text, "Supported: 100rel,replaces"));
    EXPECT_EQ(1, count(text, "Allow: INVITE, ACK, CANCEL, BYE"));
    EXPECT_EQ(1, count(text, "Allow-Events: conference,talk,hold"));
    EXPECT_EQ(1, count(text, "Content-Length:"));
    // The 15 is the length of "Content-Length:"; stoul then skips the blank and stops at the CR.
    EXPECT_EQ(body(header).size(), std::stoul(text.substr(text.find("Content-Length:") + 15)));
    EXPECT_TRUE(header.hasSdpBody());
}

TEST(SipSdpOffer, SessionIdIsUnsigned64Bit) {
    SipHeader header = invite();
    // A time past 2038 and the largest id both stay positive decimal numbers.
    header.setSdpOffer("-", 4102444800ULL, 0, "IN", "IP4", "198.18.0.1", "Vextorin", 0, 0, 4000, 0);
    // Read as a signed 32-bit number, this id would come out as -192522496.
    EXPECT_EQ("o=- 4102444800 0 IN IP4 198.18.0.1", lines(body(header))[1]);
    header.setSdpOffer("-", UINT64_MAX, 3, "IN", "IP4", "198.18.0.1", "Vextorin", 0, 0, 4000, 0);
    // The third argument shows up twice, in the v= line and as the version field of the o= line.
    EXPECT_EQ("v=3", lines(body(header))[0]);
    EXPECT_EQ("o=- 18446744073709551615 3 IN IP4 198.18.0.1", lines(body(header))[1]);
}

TEST(SipSdpOffer, Codecs) {
    struct Case {
        uint8_t codec;
        const char* rtpmap;
    } cases[] = {{0, "a=rtpmap:0 PCMU/8000"},
                 {9, "a=rtpmap:9 G722/8000"},
                 {127, "a=rtpmap:127 CUSTOM/1000"},
                 {1, "a=rtpmap:1 G7221/7000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        SipHeader header = invite();
        header.setSdpOffer("192.0.2.10", 4000, c.codec);
        EXPECT_EQ(c.rtpmap, lines(body(header))[6]);
        // to_string promotes the uint8_t to int, so codec 9 is compared as the digit "9" and not
        // as a tab character.
        EXPECT_EQ("m=audio 4000 RTP/AVP " + std::to_string(c.codec), lines(body(header))[5]);
    }
    SipHeader header = invite();
    try {
        header.setSdpOffer("192.0.2.10", 4000, 10);
        FAIL() << "no exception";
    } catch (const RtpHeader::CodecException& e) {
        EXPECT_STREQ("unsupported codec enum: 10", e.what());
    }
}

TEST(SipSdpOffer, RoundTrip) {
    SipHeader header = invite();
    header.setSdpOffer("192.0.2.10", 4000, 0);
    header.setSdpOffer("192.0.2.11", 4002, 9); // a second offer replaces the first
    const std::string text = header.toString();
    // Each count must stay at one after two offers; a setter that appended its headers would give
    // two.
    EXPECT_EQ(1, count(text, "Content-Type:"));
    EXPECT_EQ(1, count(text, "Allow:"));
    EXPECT_EQ(1, count(text, "Supported:"));
    EXPECT_EQ(1, count(text, "Allow-Events:"));
    EXPECT_EQ(1, count(text, "v=0"));

    // The offer read back from its wire form, by oSIP's parser.
    const SipHeader received = parse(text);
    ASSERT_TRUE(received.hasSdpBody());
    std::string address;
    int port = 0;
    ASSERT_TRUE(received.getSdpConnection(address, port));
    EXPECT_EQ("192.0.2.11", address);
    EXPECT_EQ(4002, port);
    EXPECT_EQ(body(header), body(received));
    EXPECT_EQ(2, received.getMethodIndex());

    // Clearing the body removes Content-Type but keeps Content-Length, now written as 0.
    header.clearBody();
    EXPECT_FALSE(header.hasSdpBody());
    EXPECT_EQ(0, count(header.toString(), "Content-Type:"));
    EXPECT_EQ(1, count(header.toString(), "Content-Length: 0"));
    EXPECT_EQ("", body(header));
}

TEST(SipSdpOffer, ConnectionOfReceivedBodies) {
    std::string address = "unchanged";
    int port = -1;
    EXPECT_FALSE(withBody("text/plain", "v=0\r\nc=IN IP4 192.0.2.10\r\nm=audio 4000 RTP/AVP 0\r\n")
                     .getSdpConnection(address, port));
    EXPECT_EQ("unchanged", address); // not even parsed
    // The media type is matched regardless of case, and a lone version line is enough to count as
    // an SDP body.
    EXPECT_TRUE(withBody("APPLICATION/SDP", "v=0\r\n").hasSdpBody());

    const std::string mediaOnly = "v=0\r\no=- 1 0 IN IP4 192.0.2.1\r\ns=x\r\nt=0 0\r\n"
                                  "m=audio 5000 RTP/AVP 0\r\nc=IN IP4 192.0.2.20\r\n"
                                  "m=audio 5002 RTP/AVP 0\r\nc=IN IP4 192.0.2.21\r\n";
    ASSERT_TRUE(withBody("application/sdp", mediaOnly).getSdpConnection(address, port));
    EXPECT_EQ("192.0.2.20", address);
    EXPECT_EQ(5000, port);

    const std::string portZero = "v=0\r\no=- 1 0 IN IP4 192.0.2.1\r\ns=x\r\nc=IN IP4 192.0.2.30\r\nt=0 0\r\n"
                                 "m=audio 0 RTP/AVP 0\r\n";
    // A zero port makes the call return false, yet both outputs are still overwritten, the port
    // going from 5000 to 0. Callers must therefore go by the return value, not by a filled-in
    // address.
    EXPECT_FALSE(withBody("application/sdp", portZero).getSdpConnection(address, port));
    EXPECT_EQ("192.0.2.30", address);
    EXPECT_EQ(0, port);

    // The content type alone does not make a connection: a body that does not parse as SDP also
    // yields false.
    EXPECT_FALSE(withBody("application/sdp", "this is not sdp").getSdpConnection(address, port));
    EXPECT_FALSE(invite().hasSdpBody());
}
