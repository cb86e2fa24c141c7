// Raw SIP text scanning: start detection, stream framing, status codes,
// header values and URI parts.

#include "net/SipHeader.h"
#include "net/SipText.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using vx::ravlet::net::SipHeader;
namespace net = vx::ravlet::net;

namespace {

int messageLength(const std::string& text) { return SipHeader::getMessageLength(text.data(), text.size()); }

int statusCode(const std::string& text) {
    return SipHeader::parseStatusCode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A header block padded to exactly headerLength bytes (blank line included).
std::string headerBlock(const std::string& lengthLine, std::size_t headerLength) {
    std::string head = "SIP/2.0 200 OK\r\n" + lengthLine + "\r\nX-Pad: ";
    const std::size_t fixed = head.size() + 4; // the pad line's CRLF and the blank line
    head += std::string(headerLength - fixed, 'p');
    head += "\r\n\r\n";
    return head;
}

} // namespace

TEST(SipText, StartDetection) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"BYE", true}, // shorter than 7 bytes: cannot tell
        {"", true},
        {"NOTIFY sip:a@b SIP/2.0", true},
        {"SIP/2.0 200 OK", true},
        {"OPTIONS sip:a@b SIP/2.0", true},
        {"INVITE sip:a@b SIP/2.0", true},
        {"ACK sip:a@b SIP/2.0", true},
        {"BYE sip:a@b SIP/2.0", true},
        {"REGISTER sip:a@b SIP/2.0", false}, // not among the start tokens
        {"CANCEL sip:a@b SIP/2.0", false},
        {"GET / HTTP/1.1", false},
        {"options sip:a@b SIP/2.0", false}, // the tokens are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, SipHeader::mayBeSipMessage(c.text, std::string(c.text).size()));
    }
}

TEST(SipText, FramingOfAStream) {
    const std::string head = headerBlock("Content-Length: 30", 120);
    ASSERT_EQ(120u, head.size());
    const std::string body(30, 'b');
    EXPECT_EQ(150, messageLength(head + body));
    EXPECT_EQ(150, messageLength(head + body + "OPTIONS next message")); // the next one is not counted
    EXPECT_EQ(0, messageLength(head + body.substr(0, 20)));              // incomplete
    EXPECT_EQ(0, messageLength(head.substr(0, 100)));                    // no end of headers yet

    const std::string compact = headerBlock("l: 30", 120);
    EXPECT_EQ(150, messageLength(compact + body));
    const std::string spaced = headerBlock("content-length :   30", 120);
    EXPECT_EQ(150, messageLength(spaced + body));
    EXPECT_EQ(120, messageLength(headerBlock("Content-Length: 0", 120)));
    EXPECT_EQ(0, messageLength(headerBlock("Content-Type: text/plain", 120) + body)); // no length at all
}

TEST(SipText, FramingRefusesUnusableLengths) {
    struct Case {
        const char* line;
        int expected;
    } cases[] = {
        {"Content-Length: -5", -1},
        {"Content-Length: 70000", -1},      // beyond 64 KiB
        {"Content-Length: 4294967326", -1}, // would wrap to 30 in 32 bits
        {"Content-Length: 99999999999999999999999", -1},
        {"Content-Length: abc", 0},     // no number: no length
        {"Content-Length: 30xyz", 150}, // trailing text ignored
        // Only a line that starts with the name frames the stream.
        {"Subject: Content-Length: 30", 0},
        {"X-Content-Length: 30", 0},
        {"Xl: 30", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.expected, messageLength(headerBlock(c.line, 120) + std::string(30, 'b')));
    }
    // A length in the body is not a header.
    EXPECT_EQ(0, messageLength("SIP/2.0 200 OK\r\nVia: x\r\n\r\nContent-Length: 3\r\n"));
}

TEST(SipText, StatusCode) {
    EXPECT_EQ(486, statusCode("SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 198.18.0.1\r\n\r\n"));
    EXPECT_EQ(180, statusCode("sip/2.0 180 Ringing\r\n\r\n"));
    EXPECT_EQ(0, statusCode("OPTIONS sip:bob@198.18.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 198.18.0.1:5060\r\n\r\n"));
    EXPECT_EQ(0, statusCode("SIP/2.0 99999999999 Huge\r\n\r\n")); // out of range
    EXPECT_EQ(0, statusCode(""));
}

TEST(SipText, UriParts) {
    const std::string text = "To: \"Alice\" <sip:alice@10.0.0.1:5070;transport=udp>, <sip:bob@10.0.0.2:5080>";
    EXPECT_EQ("alice", net::sipUriUser(text.data(), text.size()));
    EXPECT_EQ("10.0.0.1", net::sipUriHost(text.data(), text.size()));
    EXPECT_EQ(5070, net::sipUriPort(text.data(), text.size()));

    const std::string noPort = "sip:alice@10.0.0.1";
    EXPECT_EQ(-1, net::sipUriPort(noPort.data(), noPort.size()));
    EXPECT_EQ("10.0.0.1", net::sipUriHost(noPort.data(), noPort.size()));
    const std::string noUser = "SIP:example.org;lr";
    EXPECT_EQ("", net::sipUriUser(noUser.data(), noUser.size()));
    EXPECT_EQ("example.org", net::sipUriHost(noUser.data(), noUser.size()));
    const std::string hugePort = "sip:a@h:99999999999";
    EXPECT_EQ(-1, net::sipUriPort(hugePort.data(), hugePort.size()));
}

TEST(SipText, HeaderValuesAndParameters) {
    const std::string block = "SIP/2.0 200 OK\r\nContent-Length:   42\r\nSubject:\r\nFrom: <sip:a@b>;tag=abc123;x=y\r\n"
                              "v: SIP/2.0/UDP 198.18.0.1\r\n\r\n";
    EXPECT_EQ("42", net::sipHeaderValue(block.data(), block.size(), "Content-Length:", ""));
    EXPECT_EQ("42", net::sipHeaderValue(block.data(), block.size(), "content-length:", ""));
    EXPECT_EQ("SIP/2.0/UDP 198.18.0.1", net::sipHeaderValue(block.data(), block.size(), "Via:", "v:"));
    EXPECT_EQ("", net::sipHeaderValue(block.data(), block.size(), "Route:", ""));
    // An empty value does not run into the next line.
    EXPECT_EQ("", net::sipHeaderValue(block.data(), block.size(), "Subject:", ""));
    EXPECT_EQ("abc123", net::sipHeaderParameter(block.data(), block.size(), "tag="));
    EXPECT_EQ("", net::sipHeaderParameter(block.data(), block.size(), "branch="));
}

TEST(SipText, NamesAreMatchedLiterally) {
    const std::string block = "SIP/2.0 200 OK\r\nX-A.B: literal\r\nX-AxB: wrong\r\nP(q): paren\r\n\r\n";
    EXPECT_EQ("literal", net::sipHeaderValue(block.data(), block.size(), "X-A.B:", ""));
    EXPECT_EQ("paren", net::sipHeaderValue(block.data(), block.size(), "P(q):", ""));
    // Text that is not a valid pattern is still just a name.
    EXPECT_NO_THROW(net::sipHeaderValue(block.data(), block.size(), "Bad[(:", ""));
    EXPECT_EQ("", net::sipHeaderParameter(block.data(), block.size(), "*+?["));
}

TEST(SipText, NameAddrUri) {
    struct Case {
        const char* text;
        const char* uri;
    } cases[] = {
        {"\"Alice Smith\" <sip:alice@198.18.0.1:5060>;tag=1", "sip:alice@198.18.0.1:5060"},
        {"Alice <sip:alice@198.18.0.1>", "sip:alice@198.18.0.1"},
        {"<sip:bob@198.18.0.2>", "sip:bob@198.18.0.2"},
        {"sip:carol@198.18.0.3;tag=9", "sip:carol@198.18.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.uri, net::sipNameAddrUri(c.text, std::string(c.text).size()));
    }
}

TEST(SipText, FirstGroupThatTookPart) {
    const boost::regex re("(a+)|(b+)");
    const std::string text = "xxbbb";
    EXPECT_EQ("bbb", net::regexFirstGroup(text.data(), text.size(), re));
    EXPECT_EQ("", net::regexFirstGroup("xyz", 3, re));
}

// The header value, parameter and name-addr scans stand for regular
// expressions; they must find what those find, including where the match
// backtracks into the blanks and where POSIX prefers the longest alternative.
TEST(SipText, ScansFindWhatTheirPatternsFind) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
        const char* parameter;
    } cases[] = {
        {"Subject: \r\n", "Subject:", " ", ""},  // the blank itself is the value
        {"tag=\t;x\r\n", "tag=", ";x", "\t"},    // a tab is no parameter stop
        {"xtag=1 tag=2", "tag=", "2", "2"},      // the name starts at a word boundary
        {"TAG=  abc;d", "tag=", "abc;d", "abc"}, // case-insensitive
        {"-x:1", "-x:", "", ""},                 // a name starting with a non-word byte
        {"a-x:1", "-x:", "1", "1"},              // needs a word byte before it
        {"Via: a\r\nVia: b", "via:", "a", "a"},  // the first one wins
        {"\xe9tag=5", "tag=", "5", "5"},         // bytes above 127 are no word bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        EXPECT_EQ(c.value, net::sipHeaderValue(text.data(), text.size(), c.name, ""));
        EXPECT_EQ(c.parameter, net::sipHeaderParameter(text.data(), text.size(), c.name));
    }

    // Random texts from the characters that matter, against the patterns.
    const boost::regex::flag_type icase = boost::regex::perl | boost::regex::icase;
    struct Name {
        std::string name;
        boost::regex value;
        boost::regex parameter;
    };
    std::vector<Name> names;
    for (const auto& n : {std::pair<std::string, std::string>{"tag=", "tag="},
                          {"Via:", "Via:"},
                          {"l:", "l:"},
                          {"-x", "\\-x"},
                          {"a.b", "a\\.b"},
                          {"", ""}})
        names.push_back({n.first, boost::regex("\\b" + n.second + "[ \\t]*([^\r\n]+)", icase),
                         boost::regex("\\b" + n.second + "\\s*([^ ;>\r\n]+)", icase)});
    const boost::regex nameAddr("\"[^\";\r\n]*\" *<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?"
                                "|[^ \"<>;\r\n]+ +<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?"
                                "|<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?",
                                boost::regex::extended | boost::regex::icase);
    const std::string alphabet = " \t\r\n\v;<>\"=:_-.@\\+/(aAbBlxgtTV9\xe9";
    std::mt19937 random(1);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (std::size_t n = random() % 24; n > 0; --n)
            text.push_back(alphabet[random() % alphabet.size()]);
        SCOPED_TRACE(text);
        for (const Name& n : names) {
            ASSERT_EQ(net::regexFirstGroup(text.data(), text.size(), n.value),
                      net::sipHeaderValue(text.data(), text.size(), n.name, ""));
            ASSERT_EQ(net::regexFirstGroup(text.data(), text.size(), n.parameter),
                      net::sipHeaderParameter(text.data(), text.size(), n.name));
        }
        ASSERT_EQ(net::regexFirstGroup(text.data(), text.size(), nameAddr),
                  net::sipNameAddrUri(text.data(), text.size()));
    }
}

namespace {

std::string headersOfStart(const std::string& start) {
    const std::vector<uint8_t> headers =
        SipHeader::headersOfStart(reinterpret_cast<const uint8_t*>(start.data()), start.size());
    return std::string(headers.begin(), headers.end());
}

} // namespace

// The start of a message whose rest never came: the lines that came whole, up
// to the header block's end, split at CRLF only, without the headers that
// describe a body; a lone LF or CR stays inside its line.
TEST(SipText, HeadersOfAMessageStart) {
    const std::string status = "SIP/2.0 200 OK\r\n";
    struct Case {
        const char* name;
        std::string start;
        std::string headers;
    } cases[] = {
        {"empty", "", ""},
        {"no line end", "SIP/2.0 200 OK", ""},
        {"a lone CR or LF is no line end", "SIP/2.0 200 OK\n\r", ""},
        {"one line", status, status + "\r\n"},
        {"a bare line end", "\r\n", "\r\n\r\n"},
        {"a bare blank line", "\r\n\r\n", "\r\n\r\n"},
        {"cut in a line", status + "Via: a\r\nCSeq: 1 OPT", status + "Via: a\r\n\r\n"},
        {"cut in a line end", status + "Via: a\r", status + "\r\n"},
        {"cut after the blank line's CR", status + "Via: a\r\n\r", status + "Via: a\r\n\r\n"},
        {"the body and what looks like headers in it stay out", status + "Via: a\r\n\r\nVia: b\r\nl: 4\r\n\r\n",
         status + "Via: a\r\n\r\n"},
        {"content headers in every form and case go",
         status + "Content-Length: 5\r\nc :x\r\nl\t: 3\r\nCONTENT-type:a\r\nCall-ID: x\r\n\r\n12345",
         status + "Call-ID: x\r\n\r\n"},
        {"headers that only begin like them stay",
         status + "Contact: <sip:a@b>\r\nContent-Lengthy: 3\r\nl\r\nc x: 1\r\nLength: 2\r\n",
         status + "Contact: <sip:a@b>\r\nContent-Lengthy: 3\r\nl\r\nc x: 1\r\nLength: 2\r\n\r\n"},
        {"the first line stays whatever it says", "l: 3\r\nc: x\r\nVia: a\r\n", "l: 3\r\nVia: a\r\n\r\n"},
        {"LF-only line ends join lines", "SIP/2.0 200 OK\nl: 5\r\nl: 2\nVia: a\r\nX: y\n\r\n",
         "SIP/2.0 200 OK\nl: 5\r\nX: y\n\r\n\r\n"},
        {"a CR inside a line", status + "X: a\rb\r\nc:\r\r\n", status + "X: a\rb\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.headers, headersOfStart(c.start));
    }
    EXPECT_TRUE(SipHeader::headersOfStart(nullptr, 0).empty());

    // A first fragment of 9000 bytes in 3-byte lines, every other one a
    // content header to leave out.
    std::string crafted = status;
    std::string expected = status;
    for (int i = 0; crafted.size() + 7 <= 9000; ++i) {
        const std::string kept = std::string(1, static_cast<char>('A' + i % 26)) + "\r\n";
        crafted += kept + "c:\r\n";
        expected += kept;
    }
    EXPECT_EQ(expected + "\r\n", headersOfStart(crafted));
}

// Which lines are content headers: what the pattern
// (Content-Length|l|Content-Type|c)[ \t]*:.* matches, case-insensitively, on
// the whole line.
TEST(SipText, HeadersOfAMessageStartDropWhatThePatternMatches) {
    const boost::regex contentHeader("(?:Content-Length|l|Content-Type|c)[ \t]*:.*",
                                     boost::regex::perl | boost::regex::icase);
    const std::vector<std::string> pieces = {
        "l",  "L",  "c",  "C", "Content-Length", "content-type",      "CONTENT-", ":", " ",
        "\t", "\n", "\r", "x", "Via: a",         std::string(1, '\0')};
    std::mt19937 random(2);
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        for (std::size_t n = random() % 5; n > 0; --n)
            line += pieces[random() % pieces.size()];
        if (line.empty() || line.find("\r\n") != std::string::npos)
            continue; // the header block would end before it
        SCOPED_TRACE(line);
        const std::string start = "SIP/2.0 200 OK\r\n" + line + "\r\n";
        const bool dropped = boost::regex_match(line, contentHeader);
        ASSERT_EQ("SIP/2.0 200 OK\r\n" + (dropped ? std::string() : line + "\r\n") + "\r\n", headersOfStart(start));
    }
}
