// SDP audio offers as the body of a SIP message, and the media address and
// port of a received SDP body.

#include "net/SipHeader.h"

#include "net/RtpHeader.h"
#include "utils/TimeUtils.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <boost/algorithm/string/predicate.hpp>

#include <cstdlib>
#include <memory>

namespace vx {
namespace ravlet {
namespace net {

namespace {

// Written as the Content-Type of an offer and compared with in hasSdpBody, so both sides must keep
// using the same text.
const char* const SDP_CONTENT_TYPE = "application/sdp";
const char* const OFFER_ALLOW = "INVITE, ACK, CANCEL, BYE";
const char* const OFFER_SUPPORTED = "100rel,replaces";
const char* const OFFER_ALLOW_EVENTS = "conference,talk,hold";
const char* const OFFER_SESSION_NAME = "Vextorin";

using SdpPtr = std::unique_ptr<sdp_message_t, void (*)(sdp_message_t*)>;

// Handing the tree to SdpPtr at once means that an exception from any later checkOsipResult still
// frees it.
SdpPtr newSdp() {
    sdp_message_t* sdp = nullptr;
    checkOsipResult("sdp_message_init", sdp_message_init(&sdp));
    return SdpPtr(sdp, &sdp_message_free);
}

// Completes the overload set for 64-bit session ids, which the int version would narrow. The net::
// qualifier is needed because this function hides the outer overloads inside the unnamed
// namespace.
char* osipCopy(uint64_t value) { return net::osipCopy(std::to_string(value)); }

// Adapter for osip_list_special_free, which passes list elements as void pointers.
void freeBody(void* body) { osip_body_free(static_cast<osip_body_t*>(body)); }

// The session-level address, else the first media-level one, else empty.
std::string connectionAddress(sdp_message_t* sdp) {
    if (sdp->c_connection != nullptr && sdp->c_connection->c_addr != nullptr)
        return sdp->c_connection->c_addr;
    osip_list_iterator_t mediaIt;
    for (auto* media = static_cast<sdp_media_t*>(osip_list_get_first(&sdp->m_medias, &mediaIt)); media != nullptr;
         media = static_cast<sdp_media_t*>(osip_list_get_next(&mediaIt))) {
        osip_list_iterator_t connectionIt;
        for (auto* connection =
                 static_cast<sdp_connection_t*>(osip_list_get_first(&media->c_connections, &connectionIt));
             connection != nullptr; connection = static_cast<sdp_connection_t*>(osip_list_get_next(&connectionIt)))
            if (connection->c_addr != nullptr)
                return connection->c_addr;
    }
    return std::string();
}

} // namespace

void SipHeader::setSdpOffer(const std::string& address, int mediaPort, uint8_t codecId) {
    // Seconds since the epoch as an unsigned 64-bit number: no year-2038 wrap.
    const auto now = static_cast<uint64_t>(utils::wallClockNow().total_seconds());
    // "-" is SDP's mark for no user name, and start and stop times of 0 describe a session without
    // time limits.
    setSdpOffer("-", now, 0, "IN", "IP4", address, OFFER_SESSION_NAME, 0, 0, mediaPort, codecId);
}

void SipHeader::setSdpOffer(const std::string& username, uint64_t sessionId, int version, const std::string& netType,
                            const std::string& addrType, const std::string& address, const std::string& sessionName,
                            int startTime, int stopTime, int mediaPort, uint8_t codecId) {
    osip_message* message = requireMessage();
    // osip_message_set_body appends to the body list, so old bodies go first and the offer ends up
    // as the only one.
    clearBody();
    setHeader("Allow", OFFER_ALLOW);
    setHeader("Supported", OFFER_SUPPORTED);
    setHeader("Allow-Events", OFFER_ALLOW_EVENTS);

    SdpPtr sdp = newSdp();
    // The single version argument fills both the v= line and the version field of the o= line. The
    // SDP setters take ownership of their strings, so each argument needs its own osipCopy, even
    // where a value such as netType is used twice.
    checkOsipResult("sdp_message_v_version_set", sdp_message_v_version_set(sdp.get(), osipCopy(version)));
    checkOsipResult("osip_message_o_origin_set",
                    sdp_message_o_origin_set(sdp.get(), osipCopy(username), osipCopy(sessionId), osipCopy(version),
                                             osipCopy(netType), osipCopy(addrType), osipCopy(address)));
    checkOsipResult("sdp_message_s_name_set", sdp_message_s_name_set(sdp.get(), osipCopy(sessionName)));
    // Media index -1 puts the c= line at session level, where connectionAddress looks first. The
    // two nulls leave out the multicast TTL and address count.
    checkOsipResult("sdp_message_c_connection_add",
                    sdp_message_c_connection_add(sdp.get(), -1, osipCopy(netType), osipCopy(addrType),
                                                 osipCopy(address), nullptr, nullptr));
    checkOsipResult("sdp_message_t_time_descr_add",
                    sdp_message_t_time_descr_add(sdp.get(), osipCopy(startTime), osipCopy(stopTime)));
    addSdpAudioMedia(sdp.get(), mediaPort, codecId);

    char* text = nullptr;
    checkOsipResult("sdp_message_to_str", sdp_message_to_str(sdp.get(), &text));
    sdp.reset();
    // The body is copied from text, so rc is kept and text is freed before the check; throwing
    // first would leak it.
    const int rc = osip_message_set_body(message, text, std::strlen(text));
    osip_free(text);
    checkOsipResult("osip_message_set_body", rc);
    // oSIP refuses a second Content-Type, so any old one goes first.
    if (message->content_type != nullptr) {
        osip_content_type_free(message->content_type);
        message->content_type = nullptr;
    }
    // Comes before the last call that can throw, so the replaced body is already marked as changed
    // if setting the type fails.
    markChanged();
    checkOsipResult("osip_message_set_content_type", osip_message_set_content_type(message, SDP_CONTENT_TYPE));
}

// Appends one media section with a single payload type. With port 40000, codecId 8 and a codec
// entry named PCMA with clock 8000, it yields "m=audio 40000 RTP/AVP 8", "a=rtpmap:8 PCMA/8000"
// and "a=sendrecv".
void SipHeader::addSdpAudioMedia(sdp_message_t* sdp, int port, uint8_t codecId) {
    const RtpHeader::Codec& codec = RtpHeader::getCodec(codecId); // before anything is added
    checkOsipResult("sdp_message_m_media_add",
                    sdp_message_m_media_add(sdp, osipCopy("audio"), osipCopy(port), nullptr, osipCopy("RTP/AVP")));
    // New media go to the end of the list, so the last index is the one just added: size 1 gives
    // index 0. The payload and attributes below must use it, since -1 would mean session level.
    const int media = osip_list_size(&sdp->m_medias) - 1;
    // The uint8_t promotes to int, so osipCopy writes decimal digits and not a raw character.
    checkOsipResult("sdp_message_m_payload_add", sdp_message_m_payload_add(sdp, media, osipCopy(codecId)));
    const std::string rtpmap = std::to_string(codecId) + " " + codec.name + "/" + std::to_string(codec.clock);
    checkOsipResult("sdp_message_a_attribute_add",
                    sdp_message_a_attribute_add(sdp, media, osipCopy("rtpmap"), osipCopy(rtpmap)));
    // A null value makes this a bare flag attribute, without a colon.
    checkOsipResult("sdp_message_a_attribute_add",
                    sdp_message_a_attribute_add(sdp, media, osipCopy("sendrecv"), nullptr));
}

// Judges by the Content-Type alone and doesn't look at the body. A missing message or header gives
// false, not an exception.
bool SipHeader::hasSdpBody() const {
    osip_message* message = message_.get();
    if (message == nullptr || message->content_type == nullptr)
        return false;
    char* text = nullptr;
    if (osip_content_type_to_str(message->content_type, &text) != OSIP_SUCCESS || text == nullptr) {
        osip_free(text);
        return false;
    }
    // The whole header text is compared, ignoring case, so "Application/SDP" matches but a value
    // with parameters after the type does not.
    const bool sdp = boost::algorithm::iequals(text, SDP_CONTENT_TYPE);
    osip_free(text);
    return sdp;
}

// Tries the bodies in order and stops at the first with both an address and a usable port. Both
// outputs may be overwritten even when the result is false, so callers should read them only after
// true.
bool SipHeader::getSdpConnection(std::string& address, int& port) const {
    if (!hasSdpBody())
        return false;
    // Can't be null here, because hasSdpBody has already returned false for a missing message.
    osip_message* message = message_.get();
    osip_list_iterator_t it;
    for (auto* body = static_cast<osip_body_t*>(osip_list_get_first(&message->bodies, &it)); body != nullptr;
         body = static_cast<osip_body_t*>(osip_list_get_next(&it))) {
        // Each body gets a fresh tree, so nothing parsed from a rejected body carries over to the
        // next.
        SdpPtr sdp = newSdp();
        if (body->body == nullptr)
            continue;
        // The body is counted by length, while the parser expects zero-terminated text; the string
        // supplies the terminator.
        const std::string text(body->body, body->length);
        if (sdp_message_parse(sdp.get(), text.c_str()) != OSIP_SUCCESS)
            continue;
        address = connectionAddress(sdp.get());
        if (address.empty())
            continue;
        // Index 0 asks for the port of the first media line; a body without media gives null and
        // is skipped.
        const char* mediaPort = sdp_message_m_port_get(sdp.get(), 0);
        if (mediaPort == nullptr)
            continue;
        const long value = std::strtol(mediaPort, nullptr, 10);
        // Text that isn't a number, 0 (a declined stream) and values such as 70000 all become 0,
        // which sends the loop on to the next body.
        port = value > 0 && value <= 65535 ? static_cast<int>(value) : 0;
        if (port > 0)
            return true;
    }
    return false;
}

void SipHeader::clearBody() {
    osip_message* message = requireMessage();
    // Frees each body and also empties the list, leaving it ready for a new one.
    osip_list_special_free(&message->bodies, &freeBody);
    if (message->content_type != nullptr) {
        osip_content_type_free(message->content_type);
        // Must be reset after the free, since hasSdpBody and setSdpOffer test this pointer; once
        // null, hasSdpBody reports false.
        message->content_type = nullptr;
    }
    markChanged();
}

} // namespace net
} // namespace ravlet
} // namespace vx
