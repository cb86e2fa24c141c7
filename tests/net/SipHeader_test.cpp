// The SIP message model and the OPTIONS probe: the request as built, how it
// advances between probes, and which answers are recognised as its own.

#include "net/SipHeader.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <osipparser2/osip_parser.h>

#include <cstring>
#include <sstream>
#include <string>

using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::OsipMessagePointer;
using vx::ravlet::net::SipHeader;
namespace net = vx::ravlet::net;

namespace {

const char* const TOKEN_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The form of each random part: exactly ten letters or digits. Branch, Call-ID and From tag are
// all checked against it.
bool isToken(const std::string& text) {
    return text.size() == 10 && text.find_first_not_of(TOKEN_CHARS) == std::string::npos;
}

// Throws SipHeader::Exception when the text is not a SIP message, so a test that gets a header
// back knows it was parsed.
SipHeader parse(const std::string& text, Layer4Protocol transport = Layer4Protocol::UDP) {
    return SipHeader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "", 0, transport);
}

// Throws as well when the reply can't be parsed. A false result therefore means a readable message
// that belongs to some other request.
bool answers(const SipHeader& probe, const std::string& reply) {
    return probe.matchesResponse(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
}

// Returns the first matching line without its CR, or the empty text when there is none, which the
// tests also use to prove that a header is absent. The match is case-sensitive. The prefix must
// hold at least one character, because line.back() needs a line that isn't empty.
std::string lineStartingWith(const std::string& message, const std::string& prefix) {
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    return std::string();
}

// The one probe most tests start from. Its CSeq is still 0, so a test that needs it as sent calls
// incrementCSeq() first.
SipHeader aliceToBob(Layer4Protocol transport = Layer4Protocol::UDP, int tls = 0) {
    return SipHeader::createOptionsRequest("10.0.0.5", 5060, transport, "sip:alice@10.0.0.5", "sip:bob@192.0.2.7", tls);
}

} // namespace

TEST(SipOptionsRequest, BuiltByteForByte) {
    const SipHeader request = aliceToBob();
    const std::string branch = request.getViaBranch();
    const std::string tag = request.getFromTag();
    const std::string callId = request.getCallId();

    // 7 characters of the fixed prefix that RFC 3261 demands of a branch, followed by a token of
    // 10.
    ASSERT_EQ(17u, branch.size());
    EXPECT_EQ(0u, branch.find("z9hG4bK"));
    EXPECT_TRUE(isToken(branch.substr(7))) << branch;
    EXPECT_TRUE(isToken(tag)) << tag;
    ASSERT_EQ(19u, callId.size());
    EXPECT_TRUE(isToken(callId.substr(0, 10))) << callId;
    EXPECT_EQ("@10.0.0.5", callId.substr(10));

    // The drawn tokens are put into otherwise fixed text, so this pins the order and spelling of
    // all headers too. The To carries no tag, because only the answering side adds one.
    const std::string expected = "OPTIONS sip:bob@192.0.2.7 SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=" +
                                 branch +
                                 ";rport\r\n"
                                 "From: <sip:alice@10.0.0.5>;tag=" +
                                 tag +
                                 "\r\n"
                                 "To: <sip:bob@192.0.2.7>\r\n"
                                 "Call-ID: " +
                                 callId +
                                 "\r\n"
                                 "CSeq: 0 OPTIONS\r\n"
                                 "Contact: <sip:alice@10.0.0.5:5060>\r\n"
                                 "User-Agent: Vextorin Test Call\r\n"
                                 "Allow: INVITE, ACK, CANCEL, BYE\r\n"
                                 "Supported: outbound, path\r\n"
                                 "Max-Forwards: 70\r\n"
                                 "Content-Length: 0\r\n"
                                 "\r\n";
    EXPECT_EQ(expected, request.toString());
    // The size has to be that of the serialised text, as a caller may use it as the payload
    // length.
    EXPECT_EQ(expected.size(), request.getSize());
    EXPECT_EQ(1, request.getMethodIndex());
    EXPECT_EQ("OPTIONS", request.getMethod());
    EXPECT_EQ(0, request.getCSeq());

    // Every probe draws its own tokens.
    const SipHeader other = aliceToBob();
    EXPECT_NE(branch, other.getViaBranch());
    EXPECT_NE(callId, other.getCallId());
    EXPECT_NE(tag, other.getFromTag());
}

TEST(SipOptionsRequest, TransportChoosesViaAndContact) {
    // The TLS flag alone puts TLS into the Via, whatever the transport. The Contact gets a
    // transport parameter only over TCP, "tls" or "tcp" depending on the flag, which is why the
    // last row has TLS in the Via and a plain Contact.
    struct Case {
        Layer4Protocol transport;
        int tls;
        const char* via;
        const char* contact;
    } cases[] = {
        {Layer4Protocol::UDP, 0, "Via: SIP/2.0/UDP 10.0.0.5:5060;", "Contact: <sip:alice@10.0.0.5:5060>"},
        {Layer4Protocol::TCP, 1, "Via: SIP/2.0/TLS 10.0.0.5:5060;", "Contact: <sip:alice@10.0.0.5:5060;transport=tls>"},
        {Layer4Protocol::TCP, 0, "Via: SIP/2.0/TCP 10.0.0.5:5060;", "Contact: <sip:alice@10.0.0.5:5060;transport=tcp>"},
        {Layer4Protocol::UDP, 1, "Via: SIP/2.0/TLS 10.0.0.5:5060;", "Contact: <sip:alice@10.0.0.5:5060>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.via);
        const std::string text = aliceToBob(c.transport, c.tls).toString();
        // Only the start is compared, since a random branch follows.
        EXPECT_EQ(0u, lineStartingWith(text, "Via:").find(c.via)) << text;
        EXPECT_EQ(c.contact, lineStartingWith(text, "Contact:"));
    }
}

TEST(SipOptionsRequest, RequestUriFollowsTo) {
    // The Request-URI keeps user, host and port of the To address. Display name, angle brackets
    // and URI parameters are dropped, so the third row loses both "Bob" and ";transport=udp". A
    // missing user is accepted, and an IPv6 host keeps its square brackets, without which its port
    // couldn't be told apart.
    struct Case {
        const char* to;
        const char* requestLine;
    } cases[] = {
        {"sip:bob@192.0.2.7:5070", "OPTIONS sip:bob@192.0.2.7:5070 SIP/2.0"},
        {"<sip:192.0.2.7>", "OPTIONS sip:192.0.2.7 SIP/2.0"},
        {"\"Bob\" <sip:bob@192.0.2.7;transport=udp>", "OPTIONS sip:bob@192.0.2.7 SIP/2.0"},
        {"sip:bob@[2001:db8::7]:5070", "OPTIONS sip:bob@[2001:db8::7]:5070 SIP/2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        const SipHeader request =
            SipHeader::createOptionsRequest("10.0.0.5", 5060, Layer4Protocol::UDP, "sip:alice@10.0.0.5", c.to, 0);
        EXPECT_EQ(c.requestLine, lineStartingWith(request.toString(), "OPTIONS"));
    }
}

TEST(SipOptionsRequest, UnparsableUrisAreRefused) {
    try {
        // The closing angle bracket is missing. The message has to repeat the address as it was
        // given, so that a user can find it in their settings.
        SipHeader::createOptionsRequest("10.0.0.5", 5060, Layer4Protocol::UDP, "sip:alice@10.0.0.5", "<sip:bob@", 0);
        // FAIL() records the failure and returns from the test. It doesn't throw, so the catch
        // below can't hide it.
        FAIL() << "no exception";
    } catch (const SipHeader::ParseException& e) {
        EXPECT_STREQ("Invalid To-URI: <sip:bob@", e.what());
    }
    try {
        // The quote of the display name is never closed. The To address is valid, so the refusal
        // can only be about the From address.
        SipHeader::createOptionsRequest("10.0.0.5", 5060, Layer4Protocol::UDP, "\"Alice <sip:a@b>", "sip:bob@192.0.2.7",
                                        0);
        FAIL() << "no exception";
    } catch (const SipHeader::ParseException& e) {
        EXPECT_STREQ("Invalid From-URI: \"Alice <sip:a@b>", e.what());
    }
}

TEST(SipOptionsRequest, AdvancesPerProbe) {
    SipHeader request = aliceToBob();
    const std::string tag = request.getFromTag();
    // Kept to show at the end that moving the source port leaves the Contact as it was.
    const std::string contact = lineStartingWith(request.toString(), "Contact:");

    // A sending task increments the CSeq before every send.
    for (int probe = 1; probe <= 3; ++probe) {
        // Counts up from 0, so the first probe sent carries CSeq 1. toString() is called after
        // every step to catch a text that wasn't rebuilt.
        request.incrementCSeq();
        EXPECT_EQ("CSeq: " + std::to_string(probe) + " OPTIONS", lineStartingWith(request.toString(), "CSeq:"));
    }
    EXPECT_EQ(3, request.getCSeq());

    // A task that gives every probe its own transaction also moves the source
    // port, the branch and the Call-ID; the serialisation follows each change
    // although the previous text was cached by oSIP.
    const std::string oldBranch = request.getViaBranch();
    const std::string oldCallId = request.getCallId();
    request.incrementCSeq();
    const std::string before = request.toString();
    // This only stores the port. The Via keeps 5060 until generateBranch() writes it anew, so the
    // port has to be set before the branch is generated.
    request.setLocalPort(40000);
    EXPECT_EQ(before, request.toString()) << "the port alone changes nothing until the Via is rebuilt";
    request.generateBranch();
    request.generateCallId();
    const std::string after = request.toString();
    EXPECT_NE(oldBranch, request.getViaBranch());
    EXPECT_NE(oldCallId, request.getCallId());
    // New port and new branch arrive together, because one call rebuilds the whole Via.
    EXPECT_EQ("Via: SIP/2.0/UDP 10.0.0.5:40000;branch=" + request.getViaBranch() + ";rport",
              lineStartingWith(after, "Via:"));
    EXPECT_EQ("Call-ID: " + request.getCallId(), lineStartingWith(after, "Call-ID:"));
    // Three steps in the loop and one after it. Neither the branch nor the Call-ID touches the
    // number.
    EXPECT_EQ("CSeq: 4 OPTIONS", lineStartingWith(after, "CSeq:"));
    EXPECT_EQ(contact, lineStartingWith(after, "Contact:")); // keeps the port it was built with
    // The From tag stays the same across transactions, unlike branch and Call-ID.
    EXPECT_EQ(tag, request.getFromTag());
    EXPECT_NE(std::string::npos, after.find(";tag=" + tag));
    EXPECT_EQ(after.size(), request.getSize());
}

// An answer to the probe as a server writes it: our Via, From, To (with the
// server's tag), Call-ID and CSeq copied, headers of its own added.
std::string answerTo(const SipHeader& probe, int status = 200) {
    const std::string text = probe.toString();
    std::string answer = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
    // The received parameter is appended to our Via, as servers do, so matching must not compare
    // that header as a whole. The same goes for the tag added to the To below.
    answer += lineStartingWith(text, "Via:") + ";received=198.18.0.1\r\n";
    answer += lineStartingWith(text, "From:") + "\r\n";
    answer += lineStartingWith(text, "To:") + ";tag=server1\r\n";
    answer += lineStartingWith(text, "Call-ID:") + "\r\n";
    answer += lineStartingWith(text, "CSeq:") + "\r\n";
    answer += "Server: test\r\nContent-Length: 0\r\n\r\n";
    return answer;
}

TEST(SipOptionsRequest, RecognisesItsAnswer) {
    SipHeader live = aliceToBob();
    live.incrementCSeq();
    // The reference is the probe as sent, parsed back from its payload.
    const SipHeader sent = parse(live.toString());
    const std::string good = answerTo(sent);
    ASSERT_TRUE(answers(sent, good)) << good;

    const std::string branch = sent.getViaBranch();
    const std::string callId = sent.getCallId();
    // A parsed header leaves getFromTag() empty, so the tag comes from the request it was built
    // from. With an empty tag the mutation below would look for "tag=" alone and no longer replace
    // the whole value.
    const std::string tag = sent.getFromTag().empty() ? live.getFromTag() : sent.getFromTag();
    // Each row changes one thing in a good answer. The status and the CSeq method don't matter,
    // while the CSeq number, Call-ID, From tag, and the From and To addresses must agree. Of
    // several Vias the first one that has a branch decides: one without is passed over, but a
    // foreign branch in front makes the answer someone else's.
    struct Case {
        const char* name;
        std::string reply;
        bool matches;
    } cases[] = {
        {"status 486", answerTo(sent, 486), true},
        {"status 100", answerTo(sent, 100), true},
        {"another CSeq number", boost::replace_first_copy(good, "CSeq: 1 ", "CSeq: 2 "), false},
        {"another CSeq method", boost::replace_first_copy(good, "CSeq: 1 OPTIONS", "CSeq: 1 INVITE"), true},
        {"another branch", boost::replace_first_copy(good, branch, "z9hG4bKxxxxxxxxxx"), false},
        {"another Call-ID", boost::replace_first_copy(good, callId, "other@10.0.0.5"), false},
        {"Call-ID without host", boost::replace_first_copy(good, callId, callId.substr(0, 10)), false},
        {"another From tag", boost::replace_first_copy(good, "tag=" + tag, "tag=zzzzzzzzzz"), false},
        {"another From user", boost::replace_first_copy(good, "<sip:alice@", "<sip:mallory@"), false},
        {"another To user", boost::replace_first_copy(good, "<sip:bob@", "<sip:eve@"), false},
        {"another To host", boost::replace_first_copy(good, "To: <sip:bob@192.0.2.7>", "To: <sip:bob@192.0.2.8>"),
         false},
        {"no To", boost::replace_first_copy(good, "To: <sip:bob@192.0.2.7>;tag=server1\r\n", ""), false},
        {"no Call-ID", boost::replace_first_copy(good, "Call-ID: " + callId + "\r\n", ""), false},
        {"first Via without branch",
         boost::replace_first_copy(good, "Via: ", "Via: SIP/2.0/UDP 198.18.0.9:5060\r\nVia: "), true},
        {"another Via with a branch first",
         boost::replace_first_copy(good, "Via: ", "Via: SIP/2.0/UDP 198.18.0.9:5060;branch=z9hG4bKproxy\r\nVia: "),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // replace_first_copy returns its input unchanged when the search text isn't found. A row
        // that expects a match would then pass without having tested anything.
        ASSERT_NE(good, c.reply) << "the mutation did not apply";
        EXPECT_EQ(c.matches, answers(sent, c.reply)) << c.reply;
    }
}

// A large answer that came in fragments: only the first one is there. What
// of it came whole is still the answer, wherever the cut fell, as long as
// the headers that tie it to the request came.
TEST(SipOptionsRequest, StartOfAnAnswerCutShort) {
    SipHeader live = aliceToBob();
    live.incrementCSeq();
    const SipHeader sent = parse(live.toString());
    // 309 bytes of filler, wide enough for a cut to fall well inside a single header line.
    const std::string pad = "X-Pad: " + std::string(300, 'p') + "\r\n";
    std::string whole = answerTo(sent, 200);
    // Placed after the CSeq, so the headers that tie the answer to the request all come before the
    // padding.
    whole.insert(whole.find("Server: "), pad);
    const std::string body = "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\n";
    // Done before the body is appended, with its real length of 36 bytes, so that the uncut
    // message is consistent.
    boost::replace_first(whole, "Content-Length: 0",
                         "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()));
    whole += body;
    // Makes sure the uncut message matches. Otherwise the cut ones would prove nothing.
    ASSERT_TRUE(answers(sent, whole)) << whole;
    // The second argument counts from the start of the found text, not from its end.
    // "Content-Length: " with 10 leaves "Content-Le", and 0 cuts right in front of the text. It
    // refers to the finished message, so it must come after the body is added.
    const auto cutAfter = [&whole](const std::string& text, std::size_t more) {
        return whole.substr(0, whole.find(text) + more);
    };
    // The last two rows are cut before the CSeq line is complete, and without that line the answer
    // can't be tied to the request. The others keep every header that is needed, even when the cut
    // falls within a later header or within the final line end.
    const struct {
        const char* name;
        std::string start;
        bool answers;
    } cases[] = {
        {"whole", whole, true},
        {"in the body", cutAfter("o=- 1", 0), true},
        {"right after the header block", cutAfter("\r\n\r\n", 4), true},
        {"in the last line end", cutAfter("\r\n\r\n", 3), true},
        {"in Content-Length", cutAfter("Content-Length: ", 10), true},
        {"in the padding", cutAfter("X-Pad: ", 100), true},
        {"right after CSeq", cutAfter("X-Pad: ", 0), true},
        {"in CSeq", cutAfter("CSeq: ", 3), false},
        {"in the status line", whole.substr(0, 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the start of a message into a header block that the ordinary matching can parse.
        // Callers pass its result on instead of the raw fragment.
        const std::vector<uint8_t> headers =
            SipHeader::headersOfStart(reinterpret_cast<const uint8_t*>(c.start.data()), c.start.size());
        const std::string text(headers.begin(), headers.end());
        // Too short a start may fail either way: the parser throws, or the match says no. Which of
        // the two happens is left open, and only a positive answer is wrong.
        if (!c.answers) {
            bool answered = false;
            try {
                answered = answers(sent, text);
            } catch (const SipHeader::Exception&) {
            }
            EXPECT_FALSE(answered) << text;
            continue;
        }
        EXPECT_EQ(std::string::npos, text.find("v=0")) << text; // no body, not even a part of one
        // The first empty line is also the last thing in the text, so the block is closed exactly
        // once, even where the cut had removed its end.
        EXPECT_EQ(text.size() - 4, text.find("\r\n\r\n")) << text;
        EXPECT_TRUE(answers(sent, text)) << text;
        EXPECT_EQ(200, SipHeader::parseStatusCode(headers.data(), headers.size()));
    }
    // A null pointer is accepted together with length 0 and gives an empty result.
    EXPECT_TRUE(SipHeader::headersOfStart(nullptr, 0).empty());
}

TEST(SipOptionsRequest, AnswerThatIsNotSip) {
    const SipHeader sent = parse(aliceToBob().toString());
    // The length is given because the text contains a null byte, at which a plain literal would
    // end after one character. The 20 bytes include the literal's own terminator.
    const std::string garbage("\x80\x00\x01\x02 not sip at all", 20);
    try {
        answers(sent, garbage);
        FAIL() << "no exception";
    } catch (const SipHeader::Exception& e) {
        EXPECT_STREQ("Not a valid SIP message", e.what());
    }
    // An empty datagram throws too instead of counting as no match, so whoever feeds in received
    // data has to be ready for the exception.
    EXPECT_THROW(answers(sent, ""), SipHeader::Exception);
}

TEST(SipOptionsRequest, StatusOfAnAnswer) {
    const SipHeader sent = parse(aliceToBob().toString());
    const std::string reply = answerTo(sent, 404);
    // The status can be read from the raw bytes without building a header first. Both ways have to
    // agree.
    EXPECT_EQ(404, SipHeader::parseStatusCode(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    EXPECT_EQ(404, parse(reply).getStatusCode());
    EXPECT_EQ("Whatever", parse(reply).getReasonPhrase());
}

TEST(SipOptionsRequest, UserAgentIdentity) {
    SipHeader request = aliceToBob();
    // Replaces the default User-Agent text with three numbers, by which a probe can be recognised
    // later.
    request.setUserAgentIds(12, 34, 5);
    EXPECT_EQ("User-Agent: Vextorin 12,34,5", lineStartingWith(request.toString(), "User-Agent:"));

    // Covers the limits of all three types. 2147483648 is one more than a signed 32-bit number can
    // hold, so the third value must be treated as unsigned all the way.
    struct Case {
        int64_t first;
        int64_t second;
        uint32_t third;
    } cases[] = {{12, 34, 5}, {0, 0, 0}, {INT64_MAX, INT64_MIN, UINT32_MAX}, {-1, 7, 2147483648u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // Called again on the same request, so each call has to replace the previous header.
        // Otherwise the numbers of an earlier row would be read back.
        request.setUserAgentIds(c.first, c.second, c.third);
        // What was written is read back from the wire form too.
        const SipHeader onWire = parse(request.toString());
        // 99 occurs in no row, so a getter that returned true without storing anything would be
        // noticed.
        int64_t first = 99, second = 99;
        uint32_t third = 99;
        ASSERT_TRUE(onWire.getUserAgentIds(first, second, third));
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.second, second);
        EXPECT_EQ(c.third, third);
    }

    // Parsing is strict: no blank after a comma, no sign on the third number, no value beyond the
    // type (4294967296 is one too many for 32 bits), the exact case of the name, and all three
    // numbers present.
    const char* refused[] = {"Vextorin 12, 34,5",       "Vextorin 1,2,-3",
                             "Vextorin 1,2,4294967296", "Vextorin 99999999999999999999,1,1",
                             "vextorin 1,2,3",          "Vextorin 1,2"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        int64_t first = 0, second = 0;
        uint32_t third = 0;
        EXPECT_FALSE(net::parseUserAgentIds(text, std::strlen(text), first, second, third));
    }
    int64_t first = 0, second = 0;
    uint32_t third = 0;
    // A header made from address, port and transport alone has no User-Agent, and that is reported
    // as false, not as an exception.
    SipHeader noAgent("10.0.0.5", 5060, Layer4Protocol::UDP);
    EXPECT_FALSE(noAgent.getUserAgentIds(first, second, third));
}

TEST(SipMessage, ParsedAnswerCachesTheTransaction) {
    const std::string reply = "SIP/2.0 200 OK\r\n"
                              "Via: SIP/2.0/UDP 198.18.0.9:5060\r\n"
                              "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKabcdefghij;rport=5060\r\n"
                              "From: <sip:alice@10.0.0.5>;tag=fromtag\r\n"
                              "To: <sip:bob@192.0.2.7>;tag=totag\r\n"
                              "Call-ID: 0123456789@10.0.0.5\r\n"
                              "CSeq: 7 OPTIONS\r\n"
                              "Content-Length: 0\r\n\r\n";
    const SipHeader header = parse(reply);
    EXPECT_EQ(1, header.getMethodIndex()); // a response takes the CSeq method
    EXPECT_EQ("OPTIONS", header.getMethod());
    EXPECT_EQ(7, header.getCSeq());
    // The first Via has no branch, so the value comes from the second. This is the same rule that
    // matchesResponse follows.
    EXPECT_EQ("z9hG4bKabcdefghij", header.getViaBranch());
    EXPECT_EQ("0123456789@10.0.0.5", header.getCallId());
    // Parsing doesn't fill this in although the From does carry a tag. It holds only what was set
    // when a request was built, so don't use it to compare received messages.
    EXPECT_EQ("", header.getFromTag());
    EXPECT_EQ(0, header.getTls());
    EXPECT_EQ("alice", header.getFromUser());
    EXPECT_EQ("10.0.0.5", header.getFromHost());
    EXPECT_EQ("bob", header.getToUser());
    EXPECT_EQ(200, header.getStatusCode());
    // A parsed message is written back as it came.
    EXPECT_EQ(reply, header.toString());
}

TEST(SipMessage, Construction) {
    // The pointer class reports a failed parse through isValid(), while SipHeader throws, so a
    // header that exists always had a message to work on.
    EXPECT_FALSE(OsipMessagePointer(std::string("definitely not SIP")).isValid());
    try {
        parse("definitely not SIP");
        FAIL() << "no exception";
    } catch (const SipHeader::Exception& e) {
        EXPECT_STREQ("Not a valid SIP message", e.what());
    }
    try {
        // An empty pointer is refused by a different check than unparsable bytes, which is why the
        // two messages differ in their first letter.
        SipHeader(OsipMessagePointer(), "", 0, Layer4Protocol::UDP);
        FAIL() << "no exception";
    } catch (const SipHeader::Exception& e) {
        EXPECT_STREQ("not a valid SIP message", e.what());
    }
}

TEST(SipMessage, PointerParseAndClone) {
    const std::string text = "OPTIONS sip:bob@192.0.2.7 SIP/2.0\r\nCall-ID: one@h\r\nCSeq: 1 OPTIONS\r\n\r\n";
    OsipMessagePointer pointer(text);
    ASSERT_TRUE(pointer.isValid());
    osip_message* held = pointer.get();
    // The result has to be looked at: after a failure the pointer stays valid and still holds the
    // earlier message.
    EXPECT_FALSE(pointer.parse("garbage", 7));
    EXPECT_FALSE(pointer.parse("", 0));
    EXPECT_EQ(held, pointer.get()); // a failed parse keeps what was held

    // A clone is deep; copies of the pointer share.
    const OsipMessagePointer copy = pointer;
    const OsipMessagePointer clone = pointer.clone();
    ASSERT_TRUE(clone.isValid());
    EXPECT_NE(held, clone.get());
    // Works on the message it was given, not on a copy. The new Call-ID is therefore visible
    // through the other pointer, and only the clone keeps "one@h".
    SipHeader edited(pointer, "", 0, Layer4Protocol::UDP);
    edited.setCallId("two@h");
    EXPECT_EQ("two@h", SipHeader(copy, "", 0, Layer4Protocol::UDP).getCallId());
    EXPECT_EQ("one@h", SipHeader(clone, "", 0, Layer4Protocol::UDP).getCallId());
    // Cloning an empty pointer gives another empty one instead of failing.
    EXPECT_FALSE(OsipMessagePointer().clone().isValid());
    pointer.reset(nullptr);
    EXPECT_FALSE(pointer.isValid());
}

TEST(SipMessage, MethodTable) {
    // Index 0 stands for the empty method and -1 for an unknown one. Case is ignored but blanks
    // aren't trimmed, so "OPTIONS " is unknown. Other tests use these numbers directly, for
    // example setMethod(6) for BYE, so the order of the table must not change.
    struct Case {
        const char* method;
        int index;
    } cases[] = {{"", 0},       {"OPTIONS", 1}, {"options", 1}, {"INVITE", 2},  {"REGISTER", 3},
                 {"CANCEL", 4}, {"ACK", 5},     {"bye", 6},     {"NOTIFY", -1}, {"OPTIONS ", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.index, SipHeader::findMethodIndex(c.method));
    }
    EXPECT_EQ("REGISTER", SipHeader::methodName(3));
    // 7 is one past the last entry. The -1 that findMethodIndex returns is refused as well, so its
    // result can't be passed on unchecked.
    EXPECT_THROW(SipHeader::methodName(7), SipHeader::Exception);
    EXPECT_THROW(SipHeader::methodName(-1), SipHeader::Exception);
}

TEST(SipMessage, SetMethod) {
    SipHeader request = aliceToBob();
    const std::string before = request.toString();
    // 1 is the method the request already has, so nothing may change.
    request.setMethod(1);
    EXPECT_EQ(before, request.toString());
    // A REGISTER is addressed to the domain, so the user is dropped from the Request-URI. The
    // method in the CSeq has to follow, while its number stays.
    request.setMethod(3);
    const std::string registerText = request.toString();
    EXPECT_EQ("REGISTER sip:192.0.2.7 SIP/2.0", lineStartingWith(registerText, "REGISTER"));
    EXPECT_EQ("CSeq: 0 REGISTER", lineStartingWith(registerText, "CSeq:"));
    // The user is back, so the Request-URI is made anew for each method and not edited from the
    // shortened REGISTER form.
    request.setMethod(2);
    EXPECT_EQ("INVITE sip:bob@192.0.2.7 SIP/2.0", lineStartingWith(request.toString(), "INVITE"));
}

TEST(SipMessage, ViaAndContactAreSingle) {
    SipHeader request = aliceToBob();
    request.setVia("z9hG4bKfirst");
    // Both setters replace what is there. If they appended, the first branch would still be found
    // by getViaBranch(), and the parsed text would have two Vias.
    request.setVia("z9hG4bKsecond");
    request.setContact("carol", "198.18.0.1", 5070, Layer4Protocol::UDP, 0);
    request.setContact("dave", "198.18.0.2", 5080, Layer4Protocol::UDP, 60);
    // Checked on the parsed text, so that leftovers which only appear when the message is written
    // out are found too.
    const SipHeader onWire = parse(request.toString());
    EXPECT_EQ("z9hG4bKsecond", onWire.getViaBranch());
    EXPECT_EQ(1, osip_list_size(&onWire.getMessage().get()->vias));
    ASSERT_EQ(1u, onWire.getContacts().size());
    EXPECT_EQ("<sip:dave@198.18.0.2:5080>;expires=60", onWire.getContact());

    // Changes the port inside the existing Contact and keeps user, host and parameters.
    request.setContactPort(6000);
    request.setContactExpires(30);
    EXPECT_EQ("<sip:dave@198.18.0.2:6000>;expires=60;expires=30", request.getContact());
    // Afterwards the getter returns the empty text, and the header is gone from the serialised
    // message as well.
    request.clearContacts();
    EXPECT_EQ("", request.getContact());
    EXPECT_EQ("", lineStartingWith(request.toString(), "Contact:"));
    EXPECT_NO_THROW(request.setContactPort(1)); // nothing to change
}

TEST(SipMessage, FailedSettersKeepThePreviousHeader) {
    SipHeader request = aliceToBob();
    const std::string before = request.toString();
    const std::string callId = request.getCallId();
    const std::string tag = request.getFromTag();
    // The new tag is valid but the address isn't. The check on getFromTag() at the end shows that
    // the tag isn't stored ahead of the failure.
    EXPECT_THROW(request.setFrom("<sip:x@", "newtag"), SipHeader::ParseException);
    EXPECT_THROW(request.setTo("<sip:y@"), SipHeader::ParseException);
    try {
        // An empty Call-ID is refused, and the message ends after the colon because it repeats the
        // given text.
        request.setCallId("");
        FAIL() << "no exception";
    } catch (const SipHeader::ParseException& e) {
        EXPECT_STREQ("Invalid Call-ID: ", e.what());
    }
    // The text and the cached values are checked separately, since a failed setter could leave one
    // of them changed and the other not.
    EXPECT_EQ(before, request.toString());
    EXPECT_EQ(callId, request.getCallId());
    EXPECT_EQ(tag, request.getFromTag());
}

TEST(SipMessage, PrintShowsLengthAndText) {
    const SipHeader request = aliceToBob();
    const std::string text = request.toString();
    std::ostringstream out;
    request.print(out);
    // The number is the length of the message itself, without the surrounding frame.
    EXPECT_EQ("< SIP (" + std::to_string(text.size()) + " bytes) \n" + text + ">\n", out.str());

    // The same on standard output, for a packet dump by hand.
    testing::internal::CaptureStdout();
    request.print();
    EXPECT_EQ(out.str(), testing::internal::GetCapturedStdout());
}

TEST(SipMessage, ResponseBuiltFromARequestAnswersIt) {
    const SipHeader request = parse(aliceToBob().toString());
    // Starts without headers or start line, so version, status and the copied headers all have to
    // be set one by one.
    SipHeader response("198.18.0.2", 5060, Layer4Protocol::UDP);
    response.setVersion("SIP/2.0");
    response.setStatus(200, "OK");
    // These five headers are what an answer is recognised by. With any of them left out, the match
    // further down would fail.
    response.copyVias(request);
    response.copyFromHeader(request);
    response.copyToHeader(request);
    response.copyCallId(request);
    response.copyCSeq(request);
    // Has to come after copyToHeader(), because the tag is added to an existing To. The request's
    // own To has none.
    response.setToTag("answer");
    const std::string text = response.toString();
    EXPECT_EQ("SIP/2.0 200 OK", lineStartingWith(text, "SIP/2.0"));
    // The start line is that of a response, although everything else was taken from a request.
    EXPECT_EQ("", lineStartingWith(text, "OPTIONS"));
    EXPECT_TRUE(answers(request, text)) << text;

    // The reverse direction: a request addressed to whoever sent that answer.
    SipHeader reply("198.18.0.2", 5060, Layer4Protocol::UDP);
    reply.setVersion("SIP/2.0");
    reply.setMethod(6);
    // Takes the From of the given message as the new To and Request-URI, which is why a request
    // can be passed here too. Alice sent it, so the BYE is addressed to her.
    reply.setToFromResponse(request);
    EXPECT_EQ("BYE sip:alice@10.0.0.5 SIP/2.0", lineStartingWith(reply.toString(), "BYE"));
    SipHeader anonymous("198.18.0.2", 5060, Layer4Protocol::UDP);
    try {
        // The From has no user part. That is refused, as the new address is built from user and
        // host.
        reply.setToFromResponse(parse("SIP/2.0 200 OK\r\nFrom: <sip:10.0.0.5>\r\n\r\n"));
        FAIL() << "no exception";
    } catch (const SipHeader::Exception& e) {
        EXPECT_STREQ("Username not present in SIP response message", e.what());
    }
    EXPECT_THROW(anonymous.setToTag("x"), SipHeader::Exception); // no To to tag
}

TEST(SipMessage, HeaderInt) {
    const SipHeader header = parse("SIP/2.0 200 OK\r\nExpires: 3600\r\nMax-Forwards: 0\r\nX-Odd: abc\r\n\r\n");
    int value = -7;
    // The name is found regardless of case.
    EXPECT_TRUE(header.getHeaderInt("expires", value));
    EXPECT_EQ(3600, value);
    // False doesn't mean the header is missing: a value of 0 is stored and still reported as
    // false. Only the variable tells the two apart, as a missing header leaves it at -7 below.
    EXPECT_FALSE(header.getHeaderInt("max-forwards", value));
    EXPECT_EQ(0, value);
    // Set back to a value no header has, so that an untouched variable can be recognised.
    value = -7;
    EXPECT_FALSE(header.getHeaderInt("x-missing", value));
    EXPECT_EQ(-7, value);
    // Text that isn't a number gives false as well.
    EXPECT_FALSE(header.getHeaderInt("x-odd", value));
}

TEST(SipOptionsRequest, CarriedAsARawLayer) {
    SipHeader live = aliceToBob();
    live.incrementCSeq();
    // The layer holds exactly the bytes of toString(), so it has to be made after incrementCSeq()
    // to carry the number that is sent.
    const vx::ravlet::net::packet::RawLayer payload = live.toRawLayer();
    const std::string text = live.toString();
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), payload.getPayload());
    // Rebuilds the reference from the payload, as is done for a probe already sent. The overloads
    // that take a layer must then give the same results as those that take bytes.
    const SipHeader sent(payload, "", 0, Layer4Protocol::UDP);
    const std::string reply = answerTo(sent, 200);
    EXPECT_TRUE(sent.matchesResponse(vx::ravlet::net::packet::RawLayer(reply)));
    EXPECT_EQ(200, SipHeader::parseStatusCode(vx::ravlet::net::packet::RawLayer(reply)));
    // An empty layer is refused just like empty bytes.
    EXPECT_THROW(SipHeader(vx::ravlet::net::packet::RawLayer(), "", 0, Layer4Protocol::UDP), SipHeader::Exception);
}
