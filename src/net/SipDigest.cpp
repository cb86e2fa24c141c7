// Digest answers (RFC 2617, MD5 and MD5-sess) to SIP authentication challenges.

#include "net/SipHeader.h"

#include <log4cxx/logger.h>
#include <osipparser2/osip_md5.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <openssl/rand.h>

#include <boost/algorithm/string.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {

namespace {

// MD5 yields 16 bytes, and two hexadecimal digits for each make 32 characters. HashHex adds one
// for the terminator, so a buffer passed as HashHex must hold 33 characters.
const std::size_t HASH_HEX_LENGTH = 32;
const std::size_t CNONCE_BYTES = 16;

using HashHex = char[HASH_HEX_LENGTH + 1];

// A new oSIP-allocated copy of text between double quotes; null stays null.
char* quote(const char* text) {
    // The result must come from osip_malloc because the authorization header that receives it
    // releases its fields with oSIP's own allocator.
    if (text == nullptr)
        return nullptr;
    const std::size_t length = std::strlen(text);
    // Three extra bytes hold the two quotes and the terminator: a text of 3 characters needs 6
    // bytes, with the closing quote at index 4 and the terminator at index 5.
    auto* quoted = static_cast<char*>(osip_malloc(length + 3));
    if (quoted == nullptr)
        return nullptr;
    quoted[0] = '"';
    std::memcpy(quoted + 1, text, length);
    quoted[length + 1] = '"';
    quoted[length + 2] = '\0';
    return quoted;
}

// Writes the high half of each byte first, so 0xaf becomes "af". The caller must provide 2 * count
// + 1 characters, since a terminator follows the digits.
void toHex(const unsigned char* bytes, std::size_t count, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

// MD5 over the parts joined by colons, as 32 lower-case hexadecimal digits.
void hashJoined(std::initializer_list<const char*> parts, HashHex out) {
    osip_MD5_CTX context;
    osip_MD5Init(&context);
    bool first = true;
    for (const char* part : parts) {
        // The colon goes before each part except the first, so no trailing colon enters the hash.
        if (!first)
            osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(":")), 1);
        first = false;
        // A null part hashes like an empty one but keeps its colon: "a", null, "b" is hashed as
        // "a::b".
        if (part != nullptr)
            osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(part)),
                           static_cast<unsigned int>(std::strlen(part)));
    }
    unsigned char digest[16];
    osip_MD5Final(digest, &context);
    toHex(digest, sizeof(digest), out);
}

// Takes the length from the string rather than from a terminator, so zero bytes inside a message
// body are hashed too. hashJoined would stop at the first one.
void hashBytes(const std::string& bytes, HashHex out) {
    osip_MD5_CTX context;
    osip_MD5Init(&context);
    osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                   static_cast<unsigned int>(bytes.size()));
    unsigned char digest[16];
    osip_MD5Final(digest, &context);
    toHex(digest, sizeof(digest), out);
}

// Strips one pair of surrounding quotes, and null becomes an empty string. The size check keeps a
// lone quote character from being taken for both the opening and the closing one.
std::string unquoted(const char* text) {
    if (text == nullptr)
        return std::string();
    std::string value(text);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// Ignores case and surrounding quotes, because servers may send a token such as MD5 in either
// form. Null compares as an empty string and so matches none of the tokens used here.
bool equalsToken(const char* text, const char* token) { return boost::algorithm::iequals(unquoted(text), token); }

// The bodies of a request in oSIP's text form, one after the other.
std::string bodyText(osip_list_t* bodies) {
    std::string result;
    if (bodies == nullptr)
        return result;
    osip_list_iterator_t it;
    for (auto* body = static_cast<osip_body_t*>(osip_list_get_first(bodies, &it)); body != nullptr;
         body = static_cast<osip_body_t*>(osip_list_get_next(&it))) {
        // Reset for each body, so that the osip_free below never sees the previous buffer again
        // when a conversion fails. A body that fails to convert adds nothing to the result.
        char* buffer = nullptr;
        std::size_t length = 0;
        if (osip_body_to_str(body, &buffer, &length) == OSIP_SUCCESS && buffer != nullptr)
            result.append(buffer, length);
        osip_free(buffer);
    }
    return result;
}

// A fresh client nonce for every request, so that no two answers repeat one.
std::string randomClientNonce() {
    unsigned char bytes[CNONCE_BYTES];
    // RAND_bytes reports success only with 1. Any other result must stop here, because the array
    // would otherwise be used with unset contents.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        throw SipHeader::Exception("RAND_bytes failed: no client nonce for the digest answer");
    char hex[2 * CNONCE_BYTES + 1];
    toHex(bytes, sizeof(bytes), hex);
    return hex;
}

// The nonce count is sent and hashed as exactly eight hexadecimal digits, hence nine characters
// with the terminator: 1 gives "00000001" and 10 gives "0000000a".
std::string nonceCountText(uint32_t count) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", count);
    return text;
}

// Adapts the typed free function to the void pointer signature that osip_list_special_free
// expects. It serves both authorization lists, whose elements have the same oSIP type.
void freeAuthorization(void* header) { osip_authorization_free(static_cast<osip_authorization_t*>(header)); }

} // namespace

// Answers the first challenge in challengeResponse that createAuthorizationHeader_ can handle and
// appends the result to this request. Returns false, with the request unchanged, when no challenge
// is usable. Existing answers stay in the list, so a caller that wants to replace them calls
// clearAuthorizations first.
bool SipHeader::addAuthorization(const utils::logger_t& logger, const SipHeader& challengeResponse,
                                 const std::string& username, const std::string& password) {
    osip_message* request = requireMessage();
    osip_message* answer = challengeResponse.requireMessage();
    if (request->req_uri == nullptr)
        throw Exception("SIP request has no Request-URI");
    char* uriBuffer = nullptr;
    checkOsipResult("osip_uri_to_str", osip_uri_to_str(request->req_uri, &uriBuffer));
    // Copied so that the oSIP buffer can be released at once. The same text goes into the hash and
    // into the header's uri field, and the two must agree for the server to reach the same digest.
    const std::string uri(uriBuffer);
    osip_free(uriBuffer);
    const std::string method = getMethod();

    // Pairs a list of challenges with the request list that takes its answers, so that one loop
    // serves both servers and proxies.
    struct Source {
        osip_list_t* challenges;
        osip_list_t* authorizations;
    };
    // Server challenges come first. Proxy challenges are tried only if none of those could be
    // answered.
    const Source sources[] = {{&answer->www_authenticates, &request->authorizations},
                              {&answer->proxy_authenticates, &request->proxy_authorizations}};
    for (const Source& source : sources) {
        osip_list_iterator_t it;
        for (auto* challenge = static_cast<osip_www_authenticate_t*>(osip_list_get_first(source.challenges, &it));
             challenge != nullptr; challenge = static_cast<osip_www_authenticate_t*>(osip_list_get_next(&it))) {
            // Counts are kept by the nonce without quotes. A nonce not seen before starts at 1,
            // and its next successful use sends 2, or "00000002".
            const std::string serverNonce = unquoted(challenge->nonce);
            const auto known = nonceCounts_.find(serverNonce);
            const uint32_t count = (known == nonceCounts_.end() ? 0 : known->second) + 1;
            const std::string cnonce = randomClientNonce();
            const std::string nc = nonceCountText(count);
            osip_authorization_t* header =
                createAuthorizationHeader_(logger, challenge, uri.c_str(), username.c_str(), password.c_str(),
                                           method.c_str(), cnonce.c_str(), nc.c_str(), &request->bodies);
            // An unsupported or incomplete challenge is not an error, as a later one in the list
            // may still be usable.
            if (header == nullptr)
                continue;
            const int rc = osip_list_add(source.authorizations, header, -1);
            if (rc < 0) {
                // The list takes ownership only when the add succeeds, so on failure the header
                // has to be freed here before throwing.
                osip_authorization_free(header);
                throw Exception(std::string("osip_list_add failed: ") + osip_strerror(rc));
            }
            // Stored only once the header is in the request, so that a rejected challenge uses up
            // no count.
            nonceCounts_[serverNonce] = count;
            markChanged();
            return true;
        }
    }
    return false;
}

// Checks the challenge, computes the digest and only then allocates the header. Returns null for a
// challenge it cannot answer and throws if oSIP cannot create the header. The caller owns the
// result.
osip_authorization_t* SipHeader::createAuthorizationHeader_(const utils::logger_t& logger,
                                                            osip_www_authenticate_t* challenge, const char* uri,
                                                            const char* username, const char* password,
                                                            const char* method, const char* cnonce,
                                                            const char* nonceCount, osip_list_t* bodies) {
    if (challenge == nullptr || challenge->auth_type == nullptr || challenge->realm == nullptr ||
        challenge->nonce == nullptr) {
        LOG4CXX_TRACE(logger.logger, logger.prefix << "Invalid WWW-Authenticate header");
        return nullptr;
    }
    if (!boost::algorithm::iequals(challenge->auth_type, "Digest")) {
        LOG4CXX_TRACE(logger.logger, logger.prefix << "Authentication method not supported: Digest only.");
        return nullptr;
    }
    const char* algorithm = nullptr;
    // A challenge that names no algorithm means MD5, and the answer then states MD5 explicitly.
    if (challenge->algorithm == nullptr || equalsToken(challenge->algorithm, "MD5")) {
        algorithm = "MD5";
    } else if (equalsToken(challenge->algorithm, "MD5-sess")) {
        algorithm = "MD5-sess";
    } else {
        LOG4CXX_TRACE(logger.logger,
                      logger.prefix << "Algorithm not supported: MD5 or MD5-sess only. Found " << challenge->algorithm);
        return nullptr;
    }
    // Stays empty when the server offers no qop, which selects the shorter digest form and leaves
    // qop, nc and cnonce out of the header.
    std::string qop;
    if (challenge->qop_options != nullptr && challenge->qop_options[0] != '\0')
        qop = chooseQop(challenge->qop_options);

    // The digest is taken over the bare values, while the header below repeats realm and nonce
    // exactly as they came, quotes included.
    const std::string realm = unquoted(challenge->realm);
    const std::string nonce = unquoted(challenge->nonce);
    HashHex response;
    if (!computeMD5Response(logger, response, algorithm, username, realm.c_str(), password, nonce.c_str(), cnonce,
                            nonceCount, qop, method, uri, bodies))
        return nullptr;

    osip_authorization_t* header = nullptr;
    checkOsipResult("osip_authorization_init", osip_authorization_init(&header));
    // Each setter stores the pointer it is given, so every value must be a separate oSIP
    // allocation and must not be freed here.
    osip_authorization_set_auth_type(header, osip_strdup(challenge->auth_type));
    osip_authorization_set_username(header, quote(username));
    osip_authorization_set_realm(header, osip_strdup(challenge->realm));
    osip_authorization_set_nonce(header, osip_strdup(challenge->nonce));
    osip_authorization_set_uri(header, quote(uri));
    osip_authorization_set_algorithm(header, osip_strdup(algorithm));
    if (challenge->opaque != nullptr)
        osip_authorization_set_opaque(header, osip_strdup(challenge->opaque));
    if (!qop.empty()) {
        osip_authorization_set_message_qop(header, osipCopy(qop));
        osip_authorization_set_nonce_count(header, osip_strdup(nonceCount));
        osip_authorization_set_cnonce(header, quote(cnonce));
    }
    osip_authorization_set_response(header, quote(response));
    return header;
}

// Combines HA1 (who is asking) and HA2 (what is asked) into the final digest. The response buffer
// must hold 33 characters and is written only on success.
bool SipHeader::computeMD5Response(const utils::logger_t& logger, char* response, const char* algorithm,
                                   const char* username, const char* realm, const char* password, const char* nonce,
                                   const char* cnonce, const char* nonceCount, const std::string& qop,
                                   const char* method, const char* uri, osip_list_t* bodies) {
    HashHex ha1;
    if (algorithm == nullptr || algorithm[0] == '\0' || equalsToken(algorithm, "MD5")) {
        hashJoined({username, realm, password}, ha1);
    } else if (equalsToken(algorithm, "MD5-sess")) {
        HashHex inner;
        hashJoined({username, realm, password}, inner);
        // The session variant hashes the hexadecimal text of the first hash, not its raw bytes,
        // together with both nonces.
        hashJoined({inner, nonce, cnonce}, ha1);
    } else {
        LOG4CXX_TRACE(logger.logger, logger.prefix << "Computing HA1: Algorithm not supported: MD5 or MD5-sess only.");
        return false;
    }

    const bool noQop = qop.empty();
    const bool auth = !noQop && equalsToken(qop.c_str(), "auth");
    const bool authInt = !noQop && equalsToken(qop.c_str(), "auth-int");
    HashHex ha2;
    if (noQop || auth) {
        hashJoined({method, uri}, ha2);
    } else if (authInt) {
        // With auth-int the digest also covers the message body. Without any body this is the hash
        // of an empty string.
        HashHex entity;
        hashBytes(bodyText(bodies), entity);
        hashJoined({method, uri, entity}, ha2);
    } else {
        LOG4CXX_TRACE(logger.logger,
                      logger.prefix << "Computing HA2: QOP not supported: empty, auth or auth-int only.");
        return false;
    }

    HashHex result;
    if (auth || authInt) {
        // The order of the parts is fixed by the scheme, and the count and client nonce must be
        // the same texts that go into the header.
        hashJoined({ha1, nonce, nonceCount, cnonce, qop.c_str(), ha2}, result);
    } else if (noQop) {
        hashJoined({ha1, nonce, ha2}, result);
    } else {
        LOG4CXX_TRACE(logger.logger,
                      logger.prefix << "Computing Digest: QOP not supported: empty, auth or auth-int only.");
        return false;
    }
    std::memcpy(response, result, HASH_HEX_LENGTH + 1);
    return true;
}

// Picks from a comma-separated list and prefers auth, whatever the order: "auth-int, auth" gives
// "auth". Trimming matters because a blank after the comma would otherwise spoil the comparison.
// The result is empty if neither is offered.
std::string SipHeader::chooseQop(const char* qopOptions) {
    std::string options = unquoted(qopOptions);
    std::vector<std::string> tokens;
    boost::algorithm::split(tokens, options, boost::algorithm::is_any_of(","));
    bool hasAuth = false;
    bool hasAuthInt = false;
    for (std::string& token : tokens) {
        boost::algorithm::trim(token);
        hasAuth = hasAuth || boost::algorithm::iequals(token, "auth");
        hasAuthInt = hasAuthInt || boost::algorithm::iequals(token, "auth-int");
    }
    if (hasAuth)
        return "auth";
    if (hasAuthInt)
        return "auth-int";
    return std::string();
}

// Removes both server and proxy answers. nonceCounts_ is kept, so a later answer to the same nonce
// carries on with the next count.
void SipHeader::clearAuthorizations() {
    osip_message* message = requireMessage();
    osip_list_special_free(&message->authorizations, &freeAuthorization);
    osip_list_special_free(&message->proxy_authorizations, &freeAuthorization);
    markChanged();
}

} // namespace net
} // namespace ravlet
} // namespace vx
