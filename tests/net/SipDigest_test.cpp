// Digest answers to SIP challenges, checked against RFC 2617's worked example
// and against an independent MD5 (OpenSSL).

// log4cxx before oSIP: oSIP's headers define ACCEPT, a name log4cxx uses.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include "net/SipHeader.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <string>
#include <vector>

using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::SipHeader;
using vx::ravlet::utils::logger_t;

namespace {

// Each test hands log_ to the digest code and then asks logged() what was reported. Both members
// must name the same logger, because the capture is looked up by that name.
class SipDigest : public ::testing::Test {
protected:
    // Compares the complete message, prefix included, so a reworded or shortened log text makes
    // the test fail. The prefix here has to stay equal to the one given to log_.
    bool logged(const std::string& message) const {
        for (const std::string& m : capture_.messages())
            if (m == "[digest] " + message)
                return true;
        return false;
    }

    vx::test::LogCapture capture_{"vx.test.SipDigest"};
    // Declared after capture_, so the capture already exists when the logger is set up and
    // outlives it on teardown.
    logger_t log_{log4cxx::Logger::getLogger("vx.test.SipDigest"), "[digest] "};
};

// Returns the digest as 32 lower-case hex digits, the form in which digest values are fed into the
// next hash. The nested calls in the tests rely on that, since HA1 and HA2 enter the response as
// hex text, not as raw bytes.
std::string md5(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string result;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: a byte 0x6f becomes "6f".
        result.push_back(hex[digest[i] >> 4]);
        result.push_back(hex[digest[i] & 0x0f]);
    }
    return result;
}

// oSIP keeps the quotes of a quoted parameter in its field, while the digest is computed over the
// text between them. An absent field (null) counts as empty text.
std::string unquote(const char* text) {
    std::string value = text != nullptr ? text : "";
    // The size check keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

SipHeader parse(const std::string& text) {
    return SipHeader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "", 0, Layer4Protocol::UDP);
}

// The CSeq starts at 0 and is raised to 1 as before a first send. The To address also becomes the
// Request-URI, which the tests expect back as the digest's uri.
SipHeader request() {
    SipHeader header = SipHeader::createOptionsRequest("198.18.0.1", 5060, Layer4Protocol::UDP, "sip:alice@198.18.0.1",
                                                       "sip:bob@198.18.0.2", 0);
    header.incrementCSeq();
    return header;
}

// Each line passed in must bring its own CRLF, because Content-Length follows directly. An empty
// argument gives a 401 without any challenge. Tags and Call-ID are fixed and differ from those of
// request(), so these tests don't depend on the answer belonging to the request.
SipHeader challenge(const std::string& headers) {
    return parse("SIP/2.0 401 Unauthorized\r\n"
                 "Via: SIP/2.0/UDP 198.18.0.1:5060;branch=z9hG4bKabc\r\n"
                 "From: <sip:alice@198.18.0.1>;tag=a\r\nTo: <sip:bob@198.18.0.2>;tag=b\r\n"
                 "Call-ID: c@198.18.0.1\r\nCSeq: 1 OPTIONS\r\n" +
                 headers + "Content-Length: 0\r\n\r\n");
}

// The pointer belongs to the header's message, so fetch it again after clearAuthorizations(). A
// position past the end of the list gives null.
osip_authorization_t* authorization(const SipHeader& header, int pos = 0) {
    return static_cast<osip_authorization_t*>(osip_list_get(&header.getMessage().get()->authorizations, pos));
}

// What a server computes from the header it receives.
std::string expectedResponse(const osip_authorization_t* header, const std::string& password,
                             const std::string& method) {
    // User, realm, nonce and uri are read from the header that was added, not from the test's
    // inputs. A header that says something other than what was hashed therefore shows up as a
    // mismatch. Only plain MD5 is covered, not the session variant.
    const std::string ha1 = md5(unquote(header->username) + ":" + unquote(header->realm) + ":" + password);
    const std::string ha2 = md5(method + ":" + unquote(header->uri));
    // Without qop the older form applies, and neither the count nor the client nonce enters the
    // hash.
    if (header->message_qop == nullptr)
        return md5(ha1 + ":" + unquote(header->nonce) + ":" + ha2);
    // The count and the qop go in as they stand because they are sent without quotes. HA2 above
    // has no body hash, so this holds for qop "auth" but not for "auth-int".
    return md5(ha1 + ":" + unquote(header->nonce) + ":" + header->nonce_count + ":" + unquote(header->cnonce) + ":" +
               header->message_qop + ":" + ha2);
}

} // namespace

TEST_F(SipDigest, Rfc2617WorkedExample) {
    // 32 hex digits and the terminating null.
    char response[33] = {};
    ASSERT_TRUE(SipHeader::computeMD5Response(log_, response, "MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "auth",
                                              "GET", "/dir/index.html", nullptr));
    EXPECT_STREQ("6629fae49393a05397450978507c4ef1", response);

    // Without qop: H(HA1 ":" nonce ":" HA2).
    const std::string ha1 = md5("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string ha2 = md5("GET:/dir/index.html");
    // A null algorithm means MD5. The client nonce and count are passed all the same, to show that
    // an empty qop keeps them out of the hash.
    ASSERT_TRUE(SipHeader::computeMD5Response(log_, response, nullptr, "Mufasa", "testrealm@host.com", "Circle Of Life",
                                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "", "GET",
                                              "/dir/index.html", nullptr));
    EXPECT_EQ(md5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2), response);
}

TEST_F(SipDigest, SessionAlgorithmAndIntegrity) {
    char response[33] = {};
    const std::string ha1 = md5("u:r:p");
    // The session variant hashes HA1 once more together with the nonce and the client nonce.
    const std::string sessHa1 = md5(ha1 + ":n:cn");
    // The quotes and the odd case are deliberate: servers may send the algorithm either way, and
    // both must still select the session variant.
    ASSERT_TRUE(SipHeader::computeMD5Response(log_, response, "\"md5-SESS\"", "u", "r", "p", "n", "cn", "00000001",
                                              "auth", "OPTIONS", "sip:b@h", nullptr));
    EXPECT_EQ(md5(sessHa1 + ":n:00000001:cn:auth:" + md5("OPTIONS:sip:b@h")), response);

    // auth-int hashes the request's body into HA2 (no body: the empty text).
    SipHeader withBody = request();
    ASSERT_EQ(OSIP_SUCCESS, osip_message_set_body(withBody.getMessage().get(), "hello", 5));
    // With auth-int, HA2 becomes H(method ":" uri ":" H(body)), here with the hash of "hello" as
    // its last part.
    ASSERT_TRUE(SipHeader::computeMD5Response(log_, response, "MD5", "u", "r", "p", "n", "cn", "00000001", "auth-int",
                                              "OPTIONS", "sip:b@h", &withBody.getMessage().get()->bodies));
    EXPECT_EQ(md5(ha1 + ":n:00000001:cn:auth-int:" + md5("OPTIONS:sip:b@h:" + md5("hello"))), response);
    // A null body list still adds a third part to HA2, the hash of the empty text, instead of
    // falling back to the two-part form.
    ASSERT_TRUE(SipHeader::computeMD5Response(log_, response, "MD5", "u", "r", "p", "n", "cn", "00000001", "auth-int",
                                              "OPTIONS", "sip:b@h", nullptr));
    EXPECT_EQ(md5(ha1 + ":n:00000001:cn:auth-int:" + md5("OPTIONS:sip:b@h:" + md5(""))), response);
}

TEST_F(SipDigest, UnsupportedComputations) {
    char response[33] = {};
    EXPECT_FALSE(SipHeader::computeMD5Response(log_, response, "SHA-256", "u", "r", "p", "n", "cn", "00000001", "auth",
                                               "OPTIONS", "sip:b@h", nullptr));
    EXPECT_TRUE(logged("Computing HA1: Algorithm not supported: MD5 or MD5-sess only."));
    // The algorithm is valid this time, so the computation gets past HA1 and fails at HA2, which
    // has its own message.
    EXPECT_FALSE(SipHeader::computeMD5Response(log_, response, "MD5", "u", "r", "p", "n", "cn", "00000001", "auth-conf",
                                               "OPTIONS", "sip:b@h", nullptr));
    EXPECT_TRUE(logged("Computing HA2: QOP not supported: empty, auth or auth-int only."));
}

TEST_F(SipDigest, ChoosesQop) {
    // "auth" wins wherever it stands in the list, and "auth-int" is taken only when it is the sole
    // usable option. Quotes, blanks and case don't matter, and the result is lower case. A list
    // with nothing usable, even a lone quote or bare commas, gives the empty text, which
    // computeMD5Response takes as no qop.
    struct Case {
        const char* options;
        const char* qop;
    } cases[] = {
        {"auth-int,auth", "auth"},
        {"\"auth-int\"", "auth-int"},
        {"auth-int, auth", "auth"},
        {" auth-int ", "auth-int"},
        {"AUTH", "auth"},
        {"\"Auth-Int\"", "auth-int"},
        {"auth-conf", ""},
        {"", ""},
        {"\"", ""},
        {",,", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(c.qop, SipHeader::chooseQop(c.options));
    }
}

TEST_F(SipDigest, AnswersTheFirstUsableChallenge) {
    SipHeader req = request();
    const SipHeader answer =
        challenge("WWW-Authenticate: Digest realm=\"lab\", nonce=\"n0\", algorithm=SHA-256, qop=\"auth\"\r\n"
                  "WWW-Authenticate: Digest realm=\"lab\", nonce=\"n1\", opaque=\"op\", algorithm=MD5, "
                  "qop=\"auth-int, auth\"\r\n");
    // The SHA-256 challenge is logged and skipped, and the search goes on to the second one. Nonce
    // "n1" and the opaque value further down prove which one was answered.
    ASSERT_TRUE(req.addAuthorization(log_, answer, "alice", "secret"));
    EXPECT_TRUE(logged("Algorithm not supported: MD5 or MD5-sess only. Found SHA-256"));

    ASSERT_EQ(1, osip_list_size(&req.getMessage().get()->authorizations));
    EXPECT_EQ(0, osip_list_size(&req.getMessage().get()->proxy_authorizations));
    const osip_authorization_t* header = authorization(req);
    EXPECT_STREQ("Digest", header->auth_type);
    // The quotes are part of the stored value, while algorithm, qop and count are stored without
    // them.
    EXPECT_STREQ("\"alice\"", header->username);
    EXPECT_STREQ("\"lab\"", header->realm);
    EXPECT_STREQ("\"n1\"", header->nonce);
    EXPECT_STREQ("\"sip:bob@198.18.0.2\"", header->uri);
    EXPECT_STREQ("MD5", header->algorithm);
    EXPECT_STREQ("\"op\"", header->opaque);
    EXPECT_STREQ("auth", header->message_qop);
    // The count is eight digits wide and starts at 1 for a nonce not used before.
    EXPECT_STREQ("00000001", header->nonce_count);
    const std::string cnonce = unquote(header->cnonce);
    EXPECT_EQ(32u, cnonce.size());
    EXPECT_EQ(std::string::npos, cnonce.find_first_not_of("0123456789abcdef"));
    // The client nonce is new for each answer, so the response can't be a constant and is
    // recomputed from the header's own fields.
    EXPECT_EQ(expectedResponse(header, "secret", "OPTIONS"), unquote(header->response));

    // The header reaches the wire.
    const std::string text = req.toString();
    EXPECT_NE(std::string::npos, text.find("\r\nAuthorization: Digest username=\"alice\""));
    EXPECT_NE(std::string::npos, text.find("response=\"" + unquote(header->response) + "\""));
}

TEST_F(SipDigest, FreshClientNonceAndCountPerServerNonce) {
    SipHeader req = request();
    const SipHeader first = challenge("WWW-Authenticate: Digest realm=\"lab\", nonce=\"n1\", qop=\"auth\"\r\n");
    const SipHeader other = challenge("WWW-Authenticate: Digest realm=\"lab\", nonce=\"n2\", qop=\"auth\"\r\n");
    ASSERT_TRUE(req.addAuthorization(log_, first, "alice", "secret"));
    // Copied out before the header is cleared, for the comparison with the second client nonce.
    const std::string cnonce1 = unquote(authorization(req)->cnonce);
    // Without clearing, position 0 could still hold the earlier header, and authorization(req)
    // would read that one.
    req.clearAuthorizations();
    // Answering the same nonce again raises the count to 2, so the count outlives the header that
    // was cleared.
    ASSERT_TRUE(req.addAuthorization(log_, first, "alice", "secret"));
    EXPECT_STREQ("00000002", authorization(req)->nonce_count);
    EXPECT_NE(cnonce1, unquote(authorization(req)->cnonce));
    EXPECT_EQ(expectedResponse(authorization(req), "secret", "OPTIONS"), unquote(authorization(req)->response));
    req.clearAuthorizations();
    // A different server nonce starts again at 1.
    ASSERT_TRUE(req.addAuthorization(log_, other, "alice", "secret"));
    EXPECT_STREQ("00000001", authorization(req)->nonce_count);
    req.clearAuthorizations();
    // The search text is also part of "Proxy-Authorization", so this rules out both headers.
    EXPECT_EQ(std::string::npos, req.toString().find("Authorization"));
}

TEST_F(SipDigest, NoQopMeansNoCountAndNoClientNonce) {
    SipHeader req = request();
    // A qop that can't be used doesn't make the challenge unusable. It is answered as if no qop
    // had been offered, and a count or client nonce must not be sent then.
    ASSERT_TRUE(req.addAuthorization(
        log_, challenge("WWW-Authenticate: Digest realm=\"lab\", nonce=\"n1\", qop=\"auth-conf\"\r\n"), "alice",
        "secret"));
    const osip_authorization_t* header = authorization(req);
    EXPECT_EQ(nullptr, header->message_qop);
    EXPECT_EQ(nullptr, header->nonce_count);
    EXPECT_EQ(nullptr, header->cnonce);
    EXPECT_EQ(nullptr, header->opaque);
    EXPECT_EQ(expectedResponse(header, "secret", "OPTIONS"), unquote(header->response));
}

TEST_F(SipDigest, ProxyChallenges) {
    SipHeader proxyOnly = request();
    // The status is 401 here as well, so it is the kind of challenge header, not the status, that
    // decides which header is added.
    ASSERT_TRUE(proxyOnly.addAuthorization(
        log_, challenge("Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"p1\"\r\n"), "alice", "secret"));
    EXPECT_EQ(0, osip_list_size(&proxyOnly.getMessage().get()->authorizations));
    EXPECT_EQ(1, osip_list_size(&proxyOnly.getMessage().get()->proxy_authorizations));
    EXPECT_NE(std::string::npos, proxyOnly.toString().find("\r\nProxy-Authorization: Digest"));

    // The server's own challenge comes first; only one header is added.
    SipHeader both = request();
    // The proxy challenge stands first in the message and still loses, so position between the two
    // kinds doesn't count.
    ASSERT_TRUE(both.addAuthorization(log_,
                                      challenge("Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"p1\"\r\n"
                                                "WWW-Authenticate: Digest realm=\"lab\", nonce=\"n1\"\r\n"),
                                      "alice", "secret"));
    EXPECT_EQ(1, osip_list_size(&both.getMessage().get()->authorizations));
    EXPECT_EQ(0, osip_list_size(&both.getMessage().get()->proxy_authorizations));
}

TEST_F(SipDigest, UnusableChallengesLeaveTheRequestAlone) {
    SipHeader req = request();
    // Compared at the end, to show that a refused challenge adds nothing to the request.
    const std::string before = req.toString();
    EXPECT_FALSE(req.addAuthorization(log_, challenge(""), "alice", "secret"));
    EXPECT_FALSE(req.addAuthorization(log_, challenge("WWW-Authenticate: Basic realm=\"lab\"\r\n"), "alice", "secret"));
    EXPECT_TRUE(logged("Invalid WWW-Authenticate header")); // Basic carries no nonce
    // With a nonce the header passes the first check and is refused for its method instead, which
    // reaches the second message.
    EXPECT_FALSE(req.addAuthorization(log_, challenge("WWW-Authenticate: Basic realm=\"lab\", nonce=\"x\"\r\n"),
                                      "alice", "secret"));
    EXPECT_TRUE(logged("Authentication method not supported: Digest only."));
    EXPECT_EQ(before, req.toString());
    EXPECT_EQ(0, osip_list_size(&req.getMessage().get()->authorizations));

    // A request without Request-URI cannot be answered.
    SipHeader noUri("198.18.0.1", 5060, Layer4Protocol::UDP);
    // The same empty challenge merely returned false above, so the missing Request-URI is noticed
    // before any challenge is looked at.
    EXPECT_THROW(noUri.addAuthorization(log_, challenge(""), "alice", "secret"), SipHeader::Exception);
}
