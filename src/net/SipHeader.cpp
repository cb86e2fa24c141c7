/*
 * Builds, parses, edits and compares SIP messages held in an oSIP structure. The constructors that
 * take a message or raw bytes fill cached copies of the method index, CSeq number, Call-ID and Via
 * branch through readCachedValues, and matches compares those before it asks oSIP to compare From
 * and To. Setters hand oSIP-allocated values to the structure and call markChanged, so that
 * toString writes the text anew instead of returning the stored one. The Request-URI depends on
 * both To and the method, so changes to either go through updateRequestUri. Failures surface as
 * exceptions.
 */
#include "net/SipHeader.h"

#include "utils/Utils.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <boost/regex.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace vx {
namespace ravlet {
namespace net {

namespace {

// The position in this table is the method index used throughout the class, so the METHOD_
// constants below must follow any reordering. Index 0, the empty name, stands for a message
// without a method.
const std::vector<std::string> METHODS = {"", "OPTIONS", "INVITE", "REGISTER", "CANCEL", "ACK", "BYE"};
const int METHOD_OPTIONS = 1;
const int METHOD_REGISTER = 3;

const char* const SIP_VERSION = "SIP/2.0";
const char* const VIA_VERSION = "2.0";
const char* const VIA_RPORT = "rport";
// RFC 3261 requires this prefix on every branch, and it tells the receiver that the branch
// identifies the transaction uniquely.
const char* const BRANCH_PREFIX = "z9hG4bK";

const char* const OPTIONS_USER_AGENT = "Vextorin Test Call";
const char* const OPTIONS_ALLOW = "INVITE, ACK, CANCEL, BYE";
const char* const OPTIONS_SUPPORTED = "outbound, path";
const int OPTIONS_MAX_FORWARDS = 70;

const char TOKEN_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::size_t TOKEN_LENGTH = 10;

std::string randomToken() {
    // Leaves out the string's terminator, which gives 62 usable characters.
    const std::size_t alphabetSize = sizeof(TOKEN_ALPHABET) - 1;
    std::string token;
    token.reserve(TOKEN_LENGTH);
    for (std::size_t i = 0; i < TOKEN_LENGTH; ++i) {
        // Scales the random number to an index: 0.5 * 62 gives 31, the letter f. The clamp in the
        // next statement keeps a value of exactly 1.0, which would give 62, on the last character.
        auto index = static_cast<std::size_t>(utils::randomUnit() * alphabetSize);
        token.push_back(TOKEN_ALPHABET[index < alphabetSize ? index : alphabetSize - 1]);
    }
    return token;
}

// oSIP leaves absent fields null, and building a std::string from null is undefined, so optional
// fields are read through this helper.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Replaces an oSIP-owned string field; the setters of oSIP do not free the old value.
void replaceField(char*& field, const std::string& value) {
    // The old value is released first, as the field holds the only pointer to it. The new one
    // comes from oSIP's allocator, so oSIP can free it along with the message.
    osip_free(field);
    field = osipCopy(value);
}

// When this throws, the list has not taken the element and the caller still owns it. Callers
// therefore release their smart pointer only after it returns.
void appendToList(osip_list_t* list, void* element) {
    // osip_list_add returns the new size on success.
    const int rc = osip_list_add(list, element, -1);
    if (rc < 0)
        throw SipHeader::Exception(std::string("osip_list_add failed: ") + osip_strerror(rc));
}

// Adapters from oSIP's typed functions to the void pointer callbacks of its list functions. The
// From versions also serve contacts, because osip_contact_t is the same type as osip_from_t.
int cloneFrom(void* from, void** to) {
    return osip_from_clone(static_cast<const osip_from_t*>(from), reinterpret_cast<osip_from_t**>(to));
}
int cloneVia(void* via, void** to) {
    return osip_via_clone(static_cast<const osip_via_t*>(via), reinterpret_cast<osip_via_t**>(to));
}
void freeFrom(void* from) { osip_from_free(static_cast<osip_from_t*>(from)); }
void freeVia(void* via) { osip_via_free(static_cast<osip_via_t*>(via)); }

// Returns the first branch that has a value, skipping Via entries without one, or an empty string
// if there is none. In a reply the topmost Via is the one the requester added, which is what lets
// matches pair the two.
std::string firstViaBranch(osip_message* message) {
    osip_list_iterator_t it;
    for (auto* via = static_cast<osip_via_t*>(osip_list_get_first(&message->vias, &it)); via != nullptr;
         via = static_cast<osip_via_t*>(osip_list_get_next(&it))) {
        osip_generic_param_t* branch = nullptr;
        if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) == OSIP_SUCCESS && branch != nullptr &&
            branch->gvalue != nullptr)
            return branch->gvalue;
    }
    return std::string();
}

// Creates the CSeq on first use, so that setMethod and setCSeq can fill in their halves of it in
// either order.
osip_cseq_t* cseqOf(osip_message* message) {
    if (message->cseq == nullptr)
        checkOsipResult("osip_cseq_init", osip_cseq_init(&message->cseq));
    return message->cseq;
}

// The member pointer selects the URI field, so one function reads user or host from either From or
// To, which share a type in oSIP. A missing header or URI gives an empty string.
std::string uriPart(const osip_from_t* header, char* osip_uri_t::*part) {
    if (header == nullptr || header->url == nullptr)
        return std::string();
    return text(header->url->*part);
}

} // namespace

// ---------------------------------------------------------------------------
// Free helpers

void checkOsipResult(const std::string& function, int rc) {
    // Only for functions that return OSIP_SUCCESS when all went well. osip_list_add returns a size
    // instead and goes through appendToList.
    if (rc != OSIP_SUCCESS)
        throw SipHeader::Exception(function + " failed: " + osip_strerror(rc));
}

// Allocates with oSIP's allocator, so that the result can be handed to an oSIP structure that will
// free it. If it is not handed over, the caller must release it with osip_free.
char* osipCopy(const std::string& value) { return osip_strdup(value.c_str()); }

char* osipCopy(int value) { return osipCopy(std::to_string(value)); }

// Reads back the value that setUserAgentIds writes: after the prefix, "7,-3,42" gives 7, -3 and
// 42. On false the outputs may already be partly overwritten, so callers must not use them.
bool parseUserAgentIds(const char* data, std::size_t length, int64_t& first, int64_t& second, uint32_t& third) {
    // Task and agent identifiers are signed, so a sign is read back as written.
    static const boost::regex pattern("^Vextorin (-?[0-9]+),(-?[0-9]+),([0-9]+)$", boost::regex::perl);
    if (data == nullptr)
        return false;
    boost::cmatch match;
    if (!boost::regex_search(data, data + length, match, pattern))
        return false;
    try {
        first = std::stoll(match.str(1));
        second = std::stoll(match.str(2));
        // Parsed in a wider type so that a number beyond 32 bits can be recognised: 4294967295 is
        // accepted and 4294967296 is refused, where a plain cast would turn it into 0.
        const unsigned long long value = std::stoull(match.str(3));
        if (value > std::numeric_limits<uint32_t>::max())
            return false;
        third = static_cast<uint32_t>(value);
    } catch (const std::logic_error&) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Construction

SipHeader::SipHeader(const std::string& localHost, uint16_t localPort, Layer4Protocol transport)
    : message_(OsipMessagePointer::create()), localHost_(localHost), localPort_(localPort), transport_(transport) {}

SipHeader::SipHeader(const OsipMessagePointer& message, const std::string& localHost, uint16_t localPort,
                     Layer4Protocol transport)
    : message_(message), localHost_(localHost), localPort_(localPort), transport_(transport) {
    // Has to come before readCachedValues, which reads the message without a null check.
    if (!message_.isValid())
        throw Exception("not a valid SIP message");
    readCachedValues();
}

SipHeader::SipHeader(const uint8_t* payload, std::size_t length, const std::string& localHost, uint16_t localPort,
                     Layer4Protocol transport)
    : localHost_(localHost), localPort_(localPort), transport_(transport) {
    // Text that oSIP cannot parse ends in an exception, so no object exists for it.
    if (!message_.parse(reinterpret_cast<const char*>(payload), length))
        throw Exception("Not a valid SIP message");
    readCachedValues();
}

SipHeader::SipHeader(const packet::RawLayer& payload, const std::string& localHost, uint16_t localPort,
                     Layer4Protocol transport)
    : SipHeader(payload.getPayload().data(), payload.getPayload().size(), localHost, localPort, transport) {}

// Brings the cached fields in line with a message that was supplied from outside. The message must
// not be null. The From tag and the TLS flag are not derived from the message but reset, so
// createOptionsRequest sets the flag after construction.
void SipHeader::readCachedValues() {
    osip_message* message = message_.get();
    // A message without a method gives index 0, and an unknown method gives -1.
    methodIndex_ = findMethodIndex(getMethod());
    cseq_ = 0;
    if (message->cseq != nullptr && message->cseq->number != nullptr)
        cseq_ = static_cast<int32_t>(std::strtol(message->cseq->number, nullptr, 10));
    // oSIP splits a Call-ID at the @ sign. Joining the halves restores the form that setCallId
    // stores, so that the cached values of a request and its reply can be compared as plain
    // strings.
    callId_.clear();
    if (message->call_id != nullptr) {
        callId_ = text(message->call_id->number);
        if (message->call_id->host != nullptr) {
            if (!callId_.empty())
                callId_ += "@";
            callId_ += message->call_id->host;
        }
    }
    viaBranch_ = firstViaBranch(message);
    fromTag_.clear();
    tls_ = 0;
}

// Gives writers a message that is not null, or throws. Readers mostly check for null themselves
// and return an empty value instead.
osip_message* SipHeader::requireMessage() const {
    osip_message* message = message_.get();
    if (message == nullptr)
        throw Exception("Couldn't create a valid SIP message");
    return message;
}

// Tells oSIP that its stored text no longer fits the fields. Without this call, toString could
// return the message as it was before the change.
void SipHeader::markChanged() {
    if (message_.isValid())
        osip_message_force_update(message_.get());
}

// ---------------------------------------------------------------------------
// The OPTIONS probe

SipHeader SipHeader::createOptionsRequest(const std::string& localHost, uint16_t localPort, Layer4Protocol transport,
                                          const std::string& from, const std::string& to, int tls) {
    // Builds the request step by step, and part of the order matters: the TLS flag comes before
    // the Contact and Via that depend on it, and From comes before the Contact that takes its user
    // name. Invalid from or to texts end in a ParseException.
    const std::string fromTag = randomToken();
    SipHeader request(OsipMessagePointer::create(), localHost, localPort, transport);
    request.tls_ = tls;
    request.setVersion(SIP_VERSION);
    request.setMethod(METHOD_OPTIONS); // no To yet: the Request-URI follows with setTo
    request.setCSeq(0);
    request.generateCallId();
    request.setTo(to);
    request.setFrom(from, fromTag);
    request.setContact(request.getFromUser());
    request.generateBranch();
    request.setUserAgent(OPTIONS_USER_AGENT);
    request.setHeader("Allow", OPTIONS_ALLOW);
    request.setHeader("Supported", OPTIONS_SUPPORTED);
    request.setMaxForwards(OPTIONS_MAX_FORWARDS);
    return request;
}

// Throws, rather than returning false, when the reply is not a valid SIP message. The local host,
// port and transport only complete the temporary object and play no part in the comparison.
bool SipHeader::matchesResponse(const uint8_t* reply, std::size_t length) const {
    const SipHeader response(reply, length, localHost_, localPort_, transport_);
    return matches(response);
}

bool SipHeader::matchesResponse(const packet::RawLayer& reply) const {
    return matchesResponse(reply.getPayload().data(), reply.getPayload().size());
}

bool SipHeader::matches(const SipHeader& other) const {
    // The cheap cached values are compared first. All three must agree before the From and To
    // headers are looked at.
    if (callId_ != other.callId_ || viaBranch_ != other.viaBranch_ || cseq_ != other.cseq_)
        return false;
    osip_message* mine = message_.get();
    osip_message* theirs = other.message_.get();
    if (mine == nullptr || theirs == nullptr)
        return false;
    // oSIP's comparison of a missing header is a bad-parameter error, never equal.
    return osip_from_compare(mine->from, theirs->from) == OSIP_SUCCESS &&
           osip_from_compare(mine->to, theirs->to) == OSIP_SUCCESS;
}

void SipHeader::setUserAgentIds(int64_t first, int64_t second, uint32_t third) {
    setUserAgent("Vextorin " + std::to_string(first) + "," + std::to_string(second) + "," + std::to_string(third));
}

bool SipHeader::getUserAgentIds(int64_t& first, int64_t& second, uint32_t& third) const {
    osip_message* message = message_.get();
    if (message == nullptr)
        return false;
    osip_header_t* header = nullptr;
    // Index 0 asks for the first such header. The call returns a negative value when there is
    // none.
    if (osip_message_header_get_byname(message, "user-agent", 0, &header) < 0 || header == nullptr ||
        header->hvalue == nullptr)
        return false;
    return parseUserAgentIds(header->hvalue, std::strlen(header->hvalue), first, second, third);
}

// ---------------------------------------------------------------------------
// Serialisation

std::string SipHeader::toString() const {
    osip_message* message = message_.get();
    // A negative property is oSIP's error result and never describes a usable message.
    if (message == nullptr || osip_message_get__property(message) < 0)
        throw Exception("Couldn't create a valid SIP message");
    // Property 1 means that the stored text still matches the fields, so it can be returned
    // without serialising. The explicit length keeps any zero bytes in a body.
    if (osip_message_get__property(message) == 1 && message->message != nullptr)
        return std::string(message->message, message->message_length);
    char* buffer = nullptr;
    std::size_t length = 0;
    checkOsipResult("osip_message_to_str", osip_message_to_str(message, &buffer, &length));
    // Copied before the free below, because osip_message_to_str leaves its buffer to the caller.
    std::string result(buffer, length);
    osip_free(buffer);
    return result;
}

// Takes the length of the stored text if that is current, which saves a copy. Otherwise the
// message is serialised just to be measured, and that can throw as in toString.
std::size_t SipHeader::getSize() const {
    osip_message* message = message_.get();
    if (message != nullptr && osip_message_get__property(message) == 1 && message->message != nullptr)
        return message->message_length;
    return toString().size();
}

std::vector<uint8_t> SipHeader::toBytes() const {
    const std::string serialised = toString();
    return std::vector<uint8_t>(serialised.begin(), serialised.end());
}

packet::RawLayer SipHeader::toRawLayer() const { return packet::RawLayer(toBytes()); }

void SipHeader::print(std::ostream& os) const {
    const std::string serialised = toString();
    os << "< "
       << "SIP"
       << " (" << serialised.size() << " bytes) " << '\n'
       << serialised << ">" << '\n';
}

void SipHeader::print() const { print(std::cout); }

// ---------------------------------------------------------------------------
// Readers

std::string SipHeader::getMethod() const {
    osip_message* message = message_.get();
    if (message == nullptr)
        return std::string();
    if (message->sip_method != nullptr)
        return message->sip_method;
    // A response has no method of its own, so the one in its CSeq, which names the request being
    // answered, is returned.
    if (message->status_code != 0 && message->cseq != nullptr)
        return text(message->cseq->method);
    return std::string();
}

int SipHeader::getStatusCode() const {
    osip_message* message = message_.get();
    return message != nullptr ? osip_message_get_status_code(message) : 0;
}

std::string SipHeader::getReasonPhrase() const {
    osip_message* message = message_.get();
    return message != nullptr ? text(message->reason_phrase) : std::string();
}

std::string SipHeader::getFromUser() const {
    osip_message* message = message_.get();
    return message != nullptr ? uriPart(message->from, &osip_uri_t::username) : std::string();
}

std::string SipHeader::getFromHost() const {
    osip_message* message = message_.get();
    return message != nullptr ? uriPart(message->from, &osip_uri_t::host) : std::string();
}

std::string SipHeader::getToUser() const {
    osip_message* message = message_.get();
    return message != nullptr ? uriPart(message->to, &osip_uri_t::username) : std::string();
}

// Returns the first contact only, or an empty string if there is none. An empty result can thus
// also mean that there is no message.
std::string SipHeader::getContact() const {
    const std::vector<std::string> contacts = getContacts();
    return contacts.empty() ? std::string() : contacts.front();
}

std::vector<std::string> SipHeader::getContacts() const {
    std::vector<std::string> result;
    osip_message* message = message_.get();
    if (message == nullptr)
        return result;
    osip_list_iterator_t it;
    for (auto* contact = static_cast<osip_contact_t*>(osip_list_get_first(&message->contacts, &it)); contact != nullptr;
         contact = static_cast<osip_contact_t*>(osip_list_get_next(&it))) {
        // Starts as null for each contact, so a failed conversion leaves nothing stale to append
        // or free. Contacts that cannot be written are left out.
        char* buffer = nullptr;
        if (osip_contact_to_str(contact, &buffer) == OSIP_SUCCESS && buffer != nullptr)
            result.emplace_back(buffer);
        osip_free(buffer);
    }
    return result;
}

// Returns true only for a number above zero. For zero or a negative number value is still written,
// but the result is false. Text without leading digits reads as 0 and so is false too.
bool SipHeader::getHeaderInt(const std::string& name, int& value) const {
    osip_message* message = message_.get();
    if (message == nullptr)
        return false;
    osip_header_t* header = nullptr;
    if (osip_message_header_get_byname(message, name.c_str(), 0, &header) < 0 || header == nullptr ||
        header->hvalue == nullptr)
        return false;
    // Parsed as long so that the range check can refuse what does not fit an int before the cast.
    // Characters after the number are ignored.
    const long parsed = std::strtol(header->hvalue, nullptr, 10);
    if (parsed > std::numeric_limits<int>::max() || parsed < std::numeric_limits<int>::min())
        return false;
    value = static_cast<int>(parsed);
    return value > 0;
}

// ---------------------------------------------------------------------------
// Writers

void SipHeader::setVersion(const std::string& version) {
    osip_message* message = requireMessage();
    replaceField(message->sip_version, version);
    markChanged();
}

void SipHeader::setMethod(int index) {
    if (index == methodIndex_)
        return;
    // Looked up before anything is changed, so an index outside the table throws and leaves the
    // message as it was.
    const std::string& name = methodName(index);
    osip_message* message = requireMessage();
    // Has to be set before updateRequestUri, which reads it to decide whether the user name
    // belongs in the Request-URI.
    methodIndex_ = index;
    updateRequestUri();
    replaceField(message->sip_method, name);
    // The CSeq carries the method as well, and SIP requires both to be the same in a request.
    replaceField(cseqOf(message)->method, name);
    markChanged();
}

// Makes the message a response: besides setting code and reason it drops the method and the
// Request-URI, which belong to a request line. The pointers are set to null after the free so that
// oSIP does not release them again, and getMethod then falls back on the CSeq.
void SipHeader::setStatus(int code, const std::string& reason) {
    osip_message* message = requireMessage();
    osip_message_set_status_code(message, code);
    replaceField(message->reason_phrase, reason);
    osip_free(message->sip_method);
    message->sip_method = nullptr;
    if (message->req_uri != nullptr) {
        osip_uri_free(message->req_uri);
        message->req_uri = nullptr;
    }
    markChanged();
}

void SipHeader::setCSeq(int n) {
    osip_message* message = requireMessage();
    osip_cseq_t* cseq = cseqOf(message);
    // Cached next to the text field so that matches can compare numbers without parsing.
    cseq_ = n;
    replaceField(cseq->number, std::to_string(n));
    markChanged();
}

void SipHeader::setCallId(const std::string& id) {
    osip_message* message = requireMessage();
    osip_call_id_t* parsed = nullptr;
    checkOsipResult("osip_call_id_init", osip_call_id_init(&parsed));
    // The parsed object is not yet part of the message, so it has to be freed here before
    // throwing.
    if (osip_call_id_parse(parsed, id.c_str()) != OSIP_SUCCESS) {
        osip_call_id_free(parsed);
        throw ParseException("Invalid Call-ID: " + id);
    }
    // Swap only once the new value parsed, so a bad one leaves the old in place.
    if (message->call_id != nullptr)
        osip_call_id_free(message->call_id);
    message->call_id = parsed;
    callId_ = id;
    markChanged();
}

// Random token and local host joined with @, which keeps identifiers from different hosts apart.
void SipHeader::generateCallId() { setCallId(randomToken() + "@" + localHost_); }

SipHeader::FromPtr SipHeader::parseFrom(const std::string& uri) {
    osip_from_t* parsed = nullptr;
    checkOsipResult("osip_from_init", osip_from_init(&parsed));
    // From here the pointer frees the header on every way out, including the exception below. The
    // caller takes it over with release.
    FromPtr from(parsed, &osip_from_free);
    if (osip_from_parse(from.get(), uri.c_str()) != OSIP_SUCCESS)
        throw ParseException("Invalid From-URI: " + uri);
    return from;
}

void SipHeader::setFrom(const std::string& uri, const std::string& tag) {
    osip_message* message = requireMessage();
    // Parsing and tagging happen on a separate object, so when either fails the old From stays in
    // the message.
    FromPtr from = parseFrom(uri);
    checkOsipResult("osip_from_set_tag", osip_from_set_tag(from.get(), osipCopy(tag)));
    if (message->from != nullptr)
        osip_from_free(message->from);
    message->from = from.release();
    fromTag_ = tag;
    markChanged();
}

// Replaces the To header once the new one has parsed, then derives the Request-URI from it. A text
// that does not parse throws and leaves the old header in place.
void SipHeader::setTo(const std::string& uri) {
    osip_message* message = requireMessage();
    osip_to_t* parsed = nullptr;
    checkOsipResult("osip_to_init", osip_to_init(&parsed));
    if (osip_to_parse(parsed, uri.c_str()) != OSIP_SUCCESS) {
        osip_to_free(parsed);
        throw ParseException("Invalid To-URI: " + uri);
    }
    if (message->to != nullptr)
        osip_to_free(message->to);
    message->to = parsed;
    updateRequestUri();
    markChanged();
}

void SipHeader::setToTag(const std::string& tag) {
    osip_message* message = requireMessage();
    // There must be a header to carry the tag, so setTo or copyToHeader has to come first.
    if (message->to == nullptr)
        throw Exception("To header not present in SIP message");
    checkOsipResult("osip_to_set_tag", osip_to_set_tag(message->to, osipCopy(tag)));
    markChanged();
}

// Addresses the message to its own sender, as a REGISTER does when a user registers for itself.
// Only user and host are carried over, not port or tag, and setTo also renews the Request-URI.
void SipHeader::setToFromOwnFrom() {
    const std::string user = getFromUser();
    const std::string host = getFromHost();
    if (user.empty())
        throw Exception("Username not present in SIP message");
    if (host.empty())
        throw Exception("Host not present in SIP message");
    setTo("sip:" + user + "@" + host);
}

// Like setToFromOwnFrom, but takes user and host from the From header of another message. Both
// parts are checked before anything is changed.
void SipHeader::setToFromResponse(const SipHeader& response) {
    const std::string user = response.getFromUser();
    const std::string host = response.getFromHost();
    if (user.empty())
        throw Exception("Username not present in SIP response message");
    if (host.empty())
        throw Exception("Host not present in SIP response message");
    setTo("sip:" + user + "@" + host);
}

// Rebuilds the Request-URI from the user, host and port of To. Without a To header it does
// nothing, which lets setMethod run before setTo, as in createOptionsRequest.
void SipHeader::updateRequestUri() {
    osip_message* message = requireMessage();
    if (message->to == nullptr)
        return;
    osip_uri_t* uri = nullptr;
    checkOsipResult("osip_uri_init", osip_uri_init(&uri));
    // The scheme stays unset: oSIP writes its default.
    if (const osip_uri_t* toUri = message->to->url) {
        // A REGISTER is addressed to the domain, not to a user: with user 100 and host pbx in To,
        // an INVITE targets 100 at pbx but a REGISTER just pbx.
        if (toUri->username != nullptr && methodIndex_ != METHOD_REGISTER)
            uri->username = osip_strdup(toUri->username);
        if (toUri->host != nullptr)
            uri->host = osip_strdup(toUri->host);
        if (toUri->port != nullptr)
            uri->port = osip_strdup(toUri->port);
    }
    // The old URI is freed only now that its replacement is complete.
    if (message->req_uri != nullptr)
        osip_uri_free(message->req_uri);
    message->req_uri = uri;
    markChanged();
}

// Replaces all Via entries with a single one for this host. The new entry is built completely
// before the old ones are freed, so an error while building leaves the list untouched.
void SipHeader::setVia(const std::string& branch) {
    osip_message* message = requireMessage();
    osip_via_t* raw = nullptr;
    checkOsipResult("osip_via_init", osip_via_init(&raw));
    std::unique_ptr<osip_via_t, void (*)(osip_via_t*)> via(raw, &osip_via_free);
    osip_via_set_version(via.get(), osip_strdup(VIA_VERSION));
    // The TLS flag outranks the transport. With the flag at any value other than 1, anything but
    // UDP is written as TCP.
    const char* protocol = tls_ == 1 ? "TLS" : transport_ == Layer4Protocol::UDP ? "UDP" : "TCP";
    osip_via_set_protocol(via.get(), osip_strdup(protocol));
    osip_via_set_host(via.get(), osipCopy(localHost_));
    osip_via_set_port(via.get(), osipCopy(localPort_));
    checkOsipResult("osip_via_set_branch", osip_via_set_branch(via.get(), osipCopy(branch)));
    // Added without a value: an empty rport asks the receiver to fill in the source port it saw
    // and to reply there.
    checkOsipResult("osip_via_param_add", osip_via_param_add(via.get(), osip_strdup(VIA_RPORT), nullptr));

    osip_list_special_free(&message->vias, &freeVia);
    appendToList(&message->vias, via.get());
    // The list owns the entry by now. Without the release, the smart pointer would free it a
    // second time.
    via.release();
    viaBranch_ = branch;
    markChanged();
}

void SipHeader::generateBranch() { setVia(BRANCH_PREFIX + randomToken()); }

// Replaces all contacts with one. The transport parameter is written only for TCP, as "tls" or
// "tcp" depending on the TLS flag, and expires only when it is above zero.
void SipHeader::setContact(const std::string& user, const std::string& host, uint16_t port, Layer4Protocol transport,
                           int expires) {
    osip_message* message = requireMessage();
    osip_contact_t* rawContact = nullptr;
    checkOsipResult("osip_contact_init", osip_contact_init(&rawContact));
    std::unique_ptr<osip_contact_t, void (*)(osip_contact_t*)> contact(rawContact, &osip_contact_free);
    osip_uri_t* uri = nullptr;
    checkOsipResult("osip_uri_init", osip_uri_init(&uri));
    osip_contact_set_url(contact.get(), uri); // owned by the contact from here on
    osip_uri_set_username(uri, osipCopy(user));
    osip_uri_set_host(uri, osipCopy(host));
    osip_uri_set_port(uri, osipCopy(port));
    if (transport == Layer4Protocol::TCP)
        checkOsipResult("osip_uri_param_add", osip_uri_param_add(&uri->url_params, osip_strdup("transport"),
                                                                 osip_strdup(tls_ == 1 ? "tls" : "tcp")));
    if (expires > 0)
        checkOsipResult("osip_contact_param_add",
                        osip_contact_param_add(contact.get(), osip_strdup("expires"), osipCopy(expires)));

    // osip_contact_t is the same type as osip_from_t, so the From adapter frees contacts
    // correctly.
    osip_list_special_free(&message->contacts, &freeFrom);
    appendToList(&message->contacts, contact.get());
    contact.release();
    markChanged();
}

// Uses the local endpoint and passes 0, which leaves out the expires parameter.
void SipHeader::setContact(const std::string& user) { setContact(user, localHost_, localPort_, transport_, 0); }

// Changes only the first contact, and does nothing if there is none or it has no URI.
void SipHeader::setContactPort(uint16_t port) {
    osip_message* message = requireMessage();
    auto* contact = static_cast<osip_contact_t*>(osip_list_get(&message->contacts, 0));
    if (contact == nullptr || contact->url == nullptr)
        return;
    replaceField(contact->url->port, std::to_string(port));
    markChanged();
}

void SipHeader::setContactExpires(int seconds) {
    osip_message* message = requireMessage();
    auto* contact = static_cast<osip_contact_t*>(osip_list_get(&message->contacts, 0));
    if (contact == nullptr)
        return;
    checkOsipResult("osip_contact_param_add",
                    osip_contact_param_add(contact, osip_strdup("expires"), osipCopy(seconds)));
    markChanged();
}

void SipHeader::clearContacts() {
    osip_message* message = requireMessage();
    osip_list_special_free(&message->contacts, &freeFrom);
    markChanged();
}

// Replaces a header of that name, or adds it if the message has none, so repeated calls do not
// pile up copies.
void SipHeader::setHeader(const std::string& name, const std::string& value) {
    osip_message* message = requireMessage();
    checkOsipResult("osip_message_replace_header", osip_message_replace_header(message, name.c_str(), value.c_str()));
    markChanged();
}

void SipHeader::setMaxForwards(int n) { setHeader("Max-Forwards", std::to_string(n)); }

void SipHeader::setExpires(int n) { setHeader("Expires", std::to_string(n)); }

void SipHeader::setUserAgent(const std::string& value) { setHeader("User-Agent", value); }

// Clones first and frees afterwards: if the clone fails, the exception leaves our own From in
// place. The clone belongs to this message and is independent of the other one.
void SipHeader::copyFromHeader(const SipHeader& other) {
    osip_message* message = requireMessage();
    osip_from_t* copy = nullptr;
    checkOsipResult("osip_from_clone", osip_from_clone(other.requireMessage()->from, &copy));
    if (message->from != nullptr)
        osip_from_free(message->from);
    message->from = copy;
    markChanged();
}

void SipHeader::copyToHeader(const SipHeader& other) {
    osip_message* message = requireMessage();
    osip_to_t* copy = nullptr;
    checkOsipResult("osip_to_clone", osip_to_clone(other.requireMessage()->to, &copy));
    if (message->to != nullptr)
        osip_to_free(message->to);
    message->to = copy;
    // The Request-URI is derived from To, so it has to follow the copied header.
    updateRequestUri();
    markChanged();
}

// Takes over the Call-ID header of the other message. The old one is freed only after the clone
// has succeeded.
void SipHeader::copyCallId(const SipHeader& other) {
    osip_message* message = requireMessage();
    osip_call_id_t* copy = nullptr;
    checkOsipResult("osip_call_id_clone", osip_call_id_clone(other.requireMessage()->call_id, &copy));
    if (message->call_id != nullptr)
        osip_call_id_free(message->call_id);
    message->call_id = copy;
    markChanged();
}

void SipHeader::copyCSeq(const SipHeader& other) {
    osip_message* message = requireMessage();
    osip_cseq_t* copy = nullptr;
    if (osip_cseq_clone(other.requireMessage()->cseq, &copy) != OSIP_SUCCESS)
        return; // a reply without CSeq leaves ours as it is
    if (message->cseq != nullptr)
        osip_cseq_free(message->cseq);
    message->cseq = copy;
    markChanged();
}

// Our own contacts are dropped before the copy, so the other object must not use the same message.
// If cloning fails, the partial copy is removed and the list is left empty, without an exception.
void SipHeader::copyContacts(const SipHeader& other) {
    osip_message* message = requireMessage();
    osip_list_special_free(&message->contacts, &freeFrom);
    if (osip_list_clone(&other.requireMessage()->contacts, &message->contacts, &cloneFrom) != OSIP_SUCCESS)
        osip_list_special_free(&message->contacts, &freeFrom);
    markChanged();
}

// Copies all Via entries in their order, which a response needs in order to travel back along the
// path of its request. A failed clone leaves the list empty, as in copyContacts.
void SipHeader::copyVias(const SipHeader& other) {
    osip_message* message = requireMessage();
    osip_list_special_free(&message->vias, &freeVia);
    if (osip_list_clone(&other.requireMessage()->vias, &message->vias, &cloneVia) != OSIP_SUCCESS)
        osip_list_special_free(&message->vias, &freeVia);
    markChanged();
}

// ---------------------------------------------------------------------------
// Method table

const std::string& SipHeader::methodName(int index) {
    // The negative check comes first because the cast would turn -1, the result of findMethodIndex
    // for an unknown method, into a huge number.
    if (index < 0 || static_cast<std::size_t>(index) >= METHODS.size())
        throw Exception("unknown SIP method index: " + std::to_string(index));
    return METHODS[static_cast<std::size_t>(index)];
}

// Ignores case by comparing in upper case, so "invite" gives 2. An empty text gives 0 and an
// unknown method -1, which methodName refuses.
int SipHeader::findMethodIndex(const std::string& method) {
    const std::string upper = utils::toUpper(method);
    for (std::size_t i = 0; i < METHODS.size(); ++i)
        if (METHODS[i] == upper)
            return static_cast<int>(i);
    return -1;
}

} // namespace net
} // namespace ravlet
} // namespace vx
