#pragma once
// SIP payload of a probe connection: one oSIP message plus the few values the
// probes read without walking it. A connection owns its request as its layer-5
// object; replies are parsed into short-lived SipHeaders for one comparison.

#include "net/Layer.h"
#include "net/OsipMessagePointer.h"
#include "net/SipText.h"
#include "net/packet/RawLayer.h"
#include "utils/Logging.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// oSIP types used by the interface; oSIP's own headers are left to the .cpp
// files (see OsipMessagePointer.h).
struct osip_from;
struct osip_authorization;
struct osip_www_authenticate;
struct osip_list;
struct sdp_message;
typedef struct osip_from osip_from_t;
typedef struct osip_authorization osip_authorization_t;
typedef struct osip_www_authenticate osip_www_authenticate_t;
typedef struct osip_list osip_list_t;
typedef struct sdp_message sdp_message_t;

namespace vx {
namespace ravlet {
namespace net {

class SipHeader : public Layer5 {
public:
    class Exception : public std::runtime_error {
    public:
        explicit Exception(const std::string& what) : std::runtime_error(what) {}
    };
    /// Text oSIP cannot parse as a From, To or Call-ID.
    class ParseException : public Exception {
    public:
        explicit ParseException(const std::string& what) : Exception(what) {}
    };

    using FromPtr = std::unique_ptr<osip_from_t, void (*)(osip_from_t*)>;

    /// A new empty message.
    SipHeader(const std::string& localHost, uint16_t localPort, Layer4Protocol transport);
    /// Shares message (no copy) and reads the cached values from it.
    SipHeader(const OsipMessagePointer& message, const std::string& localHost, uint16_t localPort,
              Layer4Protocol transport);
    /// Parses payload bytes (a captured UDP or TCP payload).
    SipHeader(const uint8_t* payload, std::size_t length, const std::string& localHost, uint16_t localPort,
              Layer4Protocol transport);
    SipHeader(const packet::RawLayer& payload, const std::string& localHost, uint16_t localPort,
              Layer4Protocol transport);

    SipHeader(SipHeader&&) = default;
    SipHeader& operator=(SipHeader&&) = default;
    // A copy would share the oSIP message behind the caches' back.
    SipHeader(const SipHeader&) = delete;
    SipHeader& operator=(const SipHeader&) = delete;
    ~SipHeader() override = default;

    // --- the OPTIONS probe ---------------------------------------------------

    /// The OPTIONS request every SIP probe carries.
    static SipHeader createOptionsRequest(const std::string& localHost, uint16_t localPort, Layer4Protocol transport,
                                          const std::string& from, const std::string& to, int tls);
    /// Whether the reply payload answers the probe this header describes.
    /// Throws Exception "Not a valid SIP message" when it is not SIP.
    bool matchesResponse(const uint8_t* reply, std::size_t length) const;
    bool matchesResponse(const packet::RawLayer& reply) const;
    /// Same Call-ID, first Via branch, From, To and CSeq number.
    bool matches(const SipHeader& other) const;

    void setUserAgentIds(int64_t first, int64_t second, uint32_t third);
    bool getUserAgentIds(int64_t& first, int64_t& second, uint32_t& third) const;

    // --- serialisation ---------------------------------------------------------

    std::string toString() const;
    std::size_t getSize() const;
    /// The serialised message as payload bytes (empty when there is no text).
    std::vector<uint8_t> toBytes() const;
    /// The probe's layer-5 bytes.
    packet::RawLayer toRawLayer() const;
    virtual void print(std::ostream& os) const;
    void print() const;

    // --- readers ---------------------------------------------------------------

    const OsipMessagePointer& getMessage() const { return message_; }
    int getMethodIndex() const { return methodIndex_; }
    int getCSeq() const { return cseq_; }
    int getTls() const { return tls_; }
    std::string getCallId() const { return callId_; }
    std::string getFromTag() const { return fromTag_; }
    std::string getViaBranch() const { return viaBranch_; }
    const std::string& getLocalHost() const { return localHost_; }
    uint16_t getLocalPort() const { return localPort_; }
    Layer4Protocol getTransport() const { return transport_; }
    uint64_t getUserData() const { return userData_; }

    std::string getMethod() const;
    int getStatusCode() const;
    std::string getReasonPhrase() const;
    std::string getFromUser() const;
    std::string getFromHost() const;
    std::string getToUser() const;
    std::string getContact() const;
    std::vector<std::string> getContacts() const;
    bool getHeaderInt(const std::string& name, int& value) const;
    bool hasSameCallId(const SipHeader& other) const { return callId_ == other.callId_; }

    // --- writers ---------------------------------------------------------------

    void setMessage(const OsipMessagePointer& message) { message_ = message; }
    void setVersion(const std::string& version);
    void setMethod(int index);
    void setStatus(int code, const std::string& reason);
    void setCSeq(int n);
    void incrementCSeq() { setCSeq(cseq_ + 1); }
    void setCallId(const std::string& id);
    void generateCallId();
    void setFrom(const std::string& uri, const std::string& tag);
    void setTo(const std::string& uri);
    void setToTag(const std::string& tag);
    void setToFromOwnFrom();
    void setToFromResponse(const SipHeader& response);
    void updateRequestUri();
    void setVia(const std::string& branch);
    void generateBranch();
    void setLocalPort(uint16_t port) { localPort_ = port; }
    void setContact(const std::string& user, const std::string& host, uint16_t port, Layer4Protocol transport,
                    int expires);
    void setContact(const std::string& user);
    void setContactPort(uint16_t port);
    void setContactExpires(int seconds);
    void clearContacts();
    void setHeader(const std::string& name, const std::string& value);
    void setMaxForwards(int n);
    void setExpires(int n);
    void setUserAgent(const std::string& text);
    void copyFromHeader(const SipHeader& other);
    void copyToHeader(const SipHeader& other);
    void copyCallId(const SipHeader& other);
    void copyCSeq(const SipHeader& other);
    void copyContacts(const SipHeader& other);
    void copyVias(const SipHeader& other);
    void setUserData(uint64_t value) { userData_ = value; }

    // --- SDP offer -------------------------------------------------------------

    /// An audio offer of one codec: session id = now in seconds, version 0.
    void setSdpOffer(const std::string& address, int mediaPort, uint8_t codecId);
    void setSdpOffer(const std::string& username, uint64_t sessionId, int version, const std::string& netType,
                     const std::string& addrType, const std::string& address, const std::string& sessionName,
                     int startTime, int stopTime, int mediaPort, uint8_t codecId);
    static void addSdpAudioMedia(sdp_message_t* sdp, int port, uint8_t codecId);
    bool hasSdpBody() const;
    bool getSdpConnection(std::string& address, int& port) const;
    void clearBody();

    // --- digest authentication ---------------------------------------------

    /// Answers the first usable challenge of challengeResponse with one
    /// Authorization (or Proxy-Authorization) header. False when none is usable.
    bool addAuthorization(const utils::logger_t& logger, const SipHeader& challengeResponse,
                          const std::string& username, const std::string& password);
    /// The caller owns the result; null when the challenge cannot be answered.
    static osip_authorization_t* createAuthorizationHeader_(const utils::logger_t& logger,
                                                            osip_www_authenticate_t* challenge, const char* uri,
                                                            const char* username, const char* password,
                                                            const char* method, const char* cnonce,
                                                            const char* nonceCount, osip_list_t* bodies);
    /// Writes 32 lower-case hexadecimal digits and a terminating zero.
    static bool computeMD5Response(const utils::logger_t& logger, char* response, const char* algorithm,
                                   const char* username, const char* realm, const char* password, const char* nonce,
                                   const char* cnonce, const char* nonceCount, const std::string& qop,
                                   const char* method, const char* uri, osip_list_t* bodies);
    /// "auth" when offered, else "auth-int" when offered, else empty.
    static std::string chooseQop(const char* qopOptions);
    void clearAuthorizations();

    // --- text operations -------------------------------------------------------

    static const std::string& methodName(int index);
    static int findMethodIndex(const std::string& method);
    /// True when the bytes may start a SIP message (or are too short to tell).
    static bool mayBeSipMessage(const char* data, std::size_t length);
    /// Length of the first whole message in a byte stream: 0 while incomplete
    /// or without Content-Length, -1 when its Content-Length is unusable
    /// (negative or above 64 KiB), so the stream cannot be framed.
    static int getMessageLength(const char* data, std::size_t length);
    /// The start of a message whose rest never came (the first fragment of
    /// a datagram): its header lines that came whole, closed as a header
    /// block. A body, or the part of one that came, is left out, and so is
    /// a header line cut in two.
    static std::vector<uint8_t> headersOfStart(const uint8_t* data, std::size_t length);
    /// Status code after the "SIP/" version token; 0 when there is none.
    static int parseStatusCode(const uint8_t* payload, std::size_t length);
    static int parseStatusCode(const packet::RawLayer& payload);
    static FromPtr parseFrom(const std::string& uri);

private:
    void readCachedValues();
    void markChanged();
    osip_message* requireMessage() const;

    OsipMessagePointer message_;
    std::string localHost_;
    uint16_t localPort_ = 0;
    int32_t methodIndex_ = 0;
    std::string callId_;
    std::string fromTag_;
    std::string viaBranch_;
    int32_t cseq_ = 0;
    Layer4Protocol transport_ = Layer4Protocol::NONE;
    int32_t tls_ = 0;
    uint64_t userData_ = 0;
    // Digest nonce counts, per server nonce, of the authorizations added here.
    std::map<std::string, uint32_t> nonceCounts_;
};

/// rc 0 returns; anything else throws SipHeader::Exception
/// "<function> failed: <oSIP's text for rc>".
void checkOsipResult(const std::string& function, int rc);

/// Copies made with oSIP's allocator, for setters that take ownership.
char* osipCopy(const std::string& text);
char* osipCopy(int value);

/// Reads "Vextorin <first>,<second>,<third>" (the User-Agent identity).
bool parseUserAgentIds(const char* text, std::size_t length, int64_t& first, int64_t& second, uint32_t& third);

} // namespace net
} // namespace ravlet
} // namespace vx
