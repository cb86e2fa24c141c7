/*
 * Holds the state of one network path to a target and turns it into crafted packets that leave
 * through raw sockets. Setters put one header object in layer 4 and at most one generator in layer
 * 5; typed views return them, or null for another kind, so operations meant for one kind do
 * nothing on the rest. Addresses, interface and layer 4 have to be set before the steps that
 * derive values from them, such as the MSS or the SIP request. Between probes small operations
 * move the counters, then buildPacket crafts from that state and sendPacket sends. Destruction
 * ends a TCP connection and closes its sockets.
 */
#include "net/Connection.h"

#include "asio/Asio.h"
#include "net/ConnectionOnewayTcp.h"
#include "net/IcmpHeader.h"
#include "net/OnewayTcpHeader.h"
#include "net/ProbePacketBuilder.h"
#include "net/RawSockets.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "net/TcpHeader.h"
#include "net/UdpHeader.h"
#include "utils/TimeUtils.h"
#include "utils/Utils.h"

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include <sys/capability.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vx {
namespace ravlet {
namespace net {

// A const array at namespace scope would be local to this source; the extern declaration in the
// header is what makes it visible to other callers.
const u_char zeroPayload[MAX_PAYLOAD_SIZE] = {};

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("vx.ravlet.Connection");

/// How far the ICMP identifier and sequence number must stay from wrapping
/// around, so that the probes that count them up or down never wrap.
constexpr unsigned ICMP_WRAP_MARGIN = 200;

/// The layer object as the header of the wanted kind; null when the
/// connection is of another kind (or holds no object of that type).
template <class Header, class Base, class Kind>
Header* layerAs(const std::shared_ptr<Base>& layer, Kind kind, Kind wanted) {
    // The kind is compared first, so an object is handed out only while the protocol field agrees
    // with it. The cast then gives null for an empty pointer or an object of another type, and
    // callers need just one null check.
    return kind == wanted ? dynamic_cast<Header*>(layer.get()) : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Process capabilities

bool hasCapability(int capability) {
    // libcap allocates this state, so every path after the null check has to reach cap_free.
    cap_t caps = cap_get_proc();
    if (caps == nullptr) {
        return false;
    }
    cap_flag_value_t value = CAP_CLEAR;
    // Both parts must hold: the query succeeded and the flag is set. An invalid capability number
    // makes the query fail and so counts as not held.
    const bool set =
        cap_get_flag(caps, static_cast<cap_value_t>(capability), CAP_EFFECTIVE, &value) == 0 && value == CAP_SET;
    cap_free(caps);
    return set;
}

// ---------------------------------------------------------------------------
// Connection

Connection::Layer3Parameters::Layer3Parameters()
    : sourceAddress(boost::asio::ip::address_v4()), destinationAddress(boost::asio::ip::address_v4()), dscp(0),
      isIpv6(false), ipId(static_cast<uint16_t>(utils::randomUnit() * 65535)), ttl(64), replyTtl(0) {}

Connection::Connection(AgentId agentId, TaskId taskId, int round) : Connection(agentId, taskId, round, nullptr) {}

// A null argument is replaced by the kernel's sockets here, which is why isOpen, close and
// sendPacket can use rawSockets_ without a null check.
Connection::Connection(AgentId agentId, TaskId taskId, int round, IRawSocketsPtr rawSockets)
    : interface_("any"), agentId_(agentId), taskId_(taskId), round_(round),
      rawSockets_(rawSockets ? std::move(rawSockets) : std::make_unique<RawSockets>()) {}

// Layer 5 goes first, so the closing segments are built with no generator in place. Sending and
// closing have separate try blocks: a failed send must not keep the sockets open, and an exception
// leaving a destructor would end the process.
Connection::~Connection() {
    layer5_.reset();
    layer5Protocol_ = Layer5Protocol::NONE;
    try {
        sendClosingSegments();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger, "Closing segments not sent: " << e.what());
    } catch (...) {
        LOG4CXX_DEBUG(logger, "Closing segments not sent");
    }
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger, "Closing the connection failed: " << e.what());
    } catch (...) {
        LOG4CXX_DEBUG(logger, "Closing the connection failed");
    }
    // The TCP header has to live until here, because sendClosingSegments takes its numbers from it
    // and close() finds the kernel socket through it.
    layer4_.reset();
}

void Connection::sendClosingSegments() {
    TcpHeader* h = tcp();
    if (h == nullptr || h->srcPort_ == 0) {
        return;
    }
    h->window_ = 0;
    // Continues behind the last segment that was built, whatever the current sequence number was
    // moved to since.
    h->seq_ = h->nextSeq_;
    // A connection that never had a destination (a listening one) has nobody
    // to send a closing segment to.
    const bool hasPeer = !layer3_.destinationAddress.is_unspecified();

    if (h->socket_ && h->socket_->isOpen()) {
        h->socket_->close(); // the kernel ends its own connection
    } else if (established_ && isOpen() && hasPeer) {
        h->flags_ = packet::TcpLayer::FIN;
        sendPacket(buildPacket(0, zeroPayload));
        // This also sets the header's flags back to SYN, so the RST flag below can only be written
        // after it.
        setEstablished(false);
        // A FIN takes up one sequence number: with the FIN at 1000, the RST goes out at 1001.
        h->seq_ += 1;
    }
    // Not an else branch: the RST also follows the FIN above or the closed kernel socket, provided
    // the raw sockets are open and there is a peer.
    if (isOpen() && hasPeer) {
        h->flags_ = packet::TcpLayer::RST;
        sendPacket(buildPacket(0, zeroPayload));
        setEstablished(false);
    }
}

// The pointers returned by these views belong to the connection. A setter that replaces the layer
// may free the object, so ask for the view again after setTcp, setUdp, setIcmp or lendTcpHeader.
TcpHeader* Connection::tcp() { return layerAs<TcpHeader>(layer4_, layer4Protocol_, Layer4Protocol::TCP); }
const TcpHeader* Connection::tcp() const { return layerAs<TcpHeader>(layer4_, layer4Protocol_, Layer4Protocol::TCP); }
UdpHeader* Connection::udp() { return layerAs<UdpHeader>(layer4_, layer4Protocol_, Layer4Protocol::UDP); }
const UdpHeader* Connection::udp() const { return layerAs<UdpHeader>(layer4_, layer4Protocol_, Layer4Protocol::UDP); }
IcmpHeader* Connection::icmp() { return layerAs<IcmpHeader>(layer4_, layer4Protocol_, Layer4Protocol::ICMP); }
const IcmpHeader* Connection::icmp() const {
    return layerAs<IcmpHeader>(layer4_, layer4Protocol_, Layer4Protocol::ICMP);
}
RtpHeader* Connection::rtpGenerator() { return layerAs<RtpHeader>(layer5_, layer5Protocol_, Layer5Protocol::RTP); }
const RtpHeader* Connection::rtpGenerator() const {
    return layerAs<RtpHeader>(layer5_, layer5Protocol_, Layer5Protocol::RTP);
}
SipHeader* Connection::sipGenerator() { return layerAs<SipHeader>(layer5_, layer5Protocol_, Layer5Protocol::SIP); }
const SipHeader* Connection::sipGenerator() const {
    return layerAs<SipHeader>(layer5_, layer5Protocol_, Layer5Protocol::SIP);
}
ConnectionOnewayTcp* Connection::onewayGenerator() {
    return layerAs<ConnectionOnewayTcp>(layer5_, layer5Protocol_, Layer5Protocol::ONEWAY_TCP);
}
const ConnectionOnewayTcp* Connection::onewayGenerator() const {
    return layerAs<ConnectionOnewayTcp>(layer5_, layer5Protocol_, Layer5Protocol::ONEWAY_TCP);
}

std::string Connection::getKindName() const {
    std::string name;
    switch (layer4Protocol_) {
    case Layer4Protocol::NONE:
        name = "none";
        break;
    case Layer4Protocol::TCP:
        name = "tcp";
        break;
    case Layer4Protocol::ICMP:
        name = "icmp";
        break;
    case Layer4Protocol::UDP:
        name = "udp";
        break;
    default:
        throw std::runtime_error("Unsupported layer 4 protocol.");
    }
    switch (layer5Protocol_) {
    case Layer5Protocol::ONEWAY_TCP:
        return name + "_oneway";
    case Layer5Protocol::SIP:
        return name + "_sip";
    case Layer5Protocol::RTP:
        return name + "_rtp";
    // Covers NONE as well, so a plain connection is just "tcp" while UDP with RTP gives "udp_rtp".
    default:
        return name;
    }
}

// Reads the address family and the interface's MTU, so both must be in place before the call. The
// new header holds no kernel socket until attachSocket gives it one.
void Connection::setTcp(uint16_t srcPort, uint16_t dstPort, bool tls) {
    const auto isn = static_cast<uint32_t>(utils::randomUnit() * 4294967295.0);
    auto header = std::make_shared<TcpHeader>(srcPort, dstPort, isn, 0);
    header->tls_ = tls;
    // The MTU less the IP and TCP headers without options: 40 + 20 bytes for IPv6, 20 + 20 for
    // IPv4. An MTU of 1500 gives 1440 and 1460.
    header->mss_ = layer3_.isIpv6 ? interface_.mtu6 - 60 : interface_.mtu4 - 40;
    layer4Protocol_ = Layer4Protocol::TCP;
    layer4_ = header;
}

void Connection::setUdp(uint16_t srcPort, uint16_t dstPort) {
    layer4Protocol_ = Layer4Protocol::UDP;
    layer4_ = std::make_shared<UdpHeader>(srcPort, dstPort);
}

void Connection::setIcmp() {
    uint16_t id = static_cast<uint16_t>(utils::randomUnit() * 65535);
    uint16_t seq = static_cast<uint16_t>(utils::randomUnit() * 65535);
    // Both numbers are drawn again until the sequence number is at most 65335 and the identifier
    // at least 200. A sequence number of 65335 passes (65335 + 200 = 65535), 65336 does not. This
    // leaves 200 steps up for the one and 200 down for the other.
    while (seq + ICMP_WRAP_MARGIN > 65535 || id < ICMP_WRAP_MARGIN) {
        LOG4CXX_TRACE(logger, "Generating new seq/id because they wrap around");
        id = static_cast<uint16_t>(utils::randomUnit() * 65535);
        seq = static_cast<uint16_t>(utils::randomUnit() * 65535);
    }
    layer4Protocol_ = Layer4Protocol::ICMP;
    layer4_ = std::make_shared<IcmpHeader>(id, seq);
}

void Connection::setOnewayTcp() {
    layer5Protocol_ = Layer5Protocol::ONEWAY_TCP;
    layer5_ = std::make_shared<ConnectionOnewayTcp>();
}

// The generator is complete before the layer fields change, so an unknown codec throws and leaves
// the previous layer 5 in place. Identifiers above 32 bits select version 2 of the header.
void Connection::setRtp(uint8_t codec) {
    auto rtp = std::make_shared<RtpHeader>(needs64BitIds() ? 2 : 1, 1, codec, 0, agentId_, taskId_,
                                           static_cast<uint32_t>(round_));
    // Later changes of the DSCP reach the generator through setDscp and advanceLayer5; the IP
    // identification is handed over by this class only here.
    rtp->setDscp(layer3_.dscp);
    rtp->setIpId(layer3_.ipId);
    layer5Protocol_ = Layer5Protocol::RTP;
    layer5_ = rtp;
}

// The parameter udp hides the method udp() in this overload. The request is built before the layer
// fields change.
void Connection::setSip(const std::string& localHost, uint16_t localPort, bool udp, const std::string& from,
                        const std::string& to, int tls) {
    auto sip = std::make_shared<SipHeader>(SipHeader::createOptionsRequest(
        localHost, localPort, udp ? Layer4Protocol::UDP : Layer4Protocol::TCP, from, to, tls));
    layer5Protocol_ = Layer5Protocol::SIP;
    layer5_ = sip;
}

// Takes address and port as they are now, so layer 4 and the source address must be set first. A
// later change of port reaches the request through nextSipTransaction.
void Connection::setSip(const std::string& from, const std::string& to, int tls) {
    if (tcp() == nullptr && udp() == nullptr) {
        throw std::runtime_error("SIP needs a TCP or UDP connection");
    }
    setSip(layer3_.sourceAddress.to_string(), getSourcePort(), udp() != nullptr, from, to, tls);
}

// NONE leaves an existing layer-4 header as it is; it does not clear it.
void Connection::setLayer4(const ConnectionParameters& params) {
    switch (params.layer4) {
    case Layer4Protocol::NONE:
        break;
    case Layer4Protocol::TCP:
        setTcp(params.sourcePort, params.destinationPort, params.tls);
        break;
    case Layer4Protocol::ICMP:
        setIcmp();
        break;
    case Layer4Protocol::UDP:
        setUdp(params.sourcePort, params.destinationPort);
        break;
    default:
        throw std::runtime_error("Unknown layer 4 protocol");
    }
}

// Call it after setLayer4: the SIP case reads the transport and the source port from the layer-4
// header and throws without one. NONE keeps an existing generator.
void Connection::setLayer5(const ConnectionParameters& params) {
    switch (params.layer5) {
    case Layer5Protocol::NONE:
        break;
    case Layer5Protocol::RTP:
        setRtp(params.codec);
        break;
    case Layer5Protocol::ONEWAY_TCP:
        setOnewayTcp();
        break;
    case Layer5Protocol::SIP:
        setSip(params.sipFrom, params.sipTo, params.sipTls);
        break;
    default:
        throw std::runtime_error("Unknown layer 5 protocol");
    }
}

bool Connection::usesKernelSocket() const { return tcp() != nullptr || udp() != nullptr; }

// A socket the header held before is only let go of here; nothing cancels or closes it explicitly.
void Connection::attachSocket(const std::shared_ptr<asio::ISocket>& socket) {
    if (TcpHeader* h = tcp()) {
        h->socket_ = socket;
    } else if (UdpHeader* h = udp()) {
        h->socket_ = socket;
    }
}

void Connection::setSourcePort(uint16_t port) {
    if (TcpHeader* h = tcp()) {
        h->srcPort_ = port;
    } else if (UdpHeader* h = udp()) {
        h->srcPort_ = port;
    }
}

// The destination port is passed by value, so it is read from the old header before the setter
// replaces that header. The new one has no socket, so attachSocket has to follow.
void Connection::restartLayer4(uint16_t sourcePort) {
    if (const TcpHeader* h = tcp()) {
        setTcp(sourcePort, h->dstPort_, false);
    } else if (const UdpHeader* h = udp()) {
        setUdp(sourcePort, h->dstPort_);
    }
}

void Connection::restartRtpSequence() {
    if (RtpHeader* rtp = rtpGenerator()) {
        rtp->setSequence(0);
    }
}

// The value is kept twice, for the crafted IP header and in the RTP generator. Writing
// layer3_.dscp directly leaves the generator behind until advanceLayer5 runs.
void Connection::setDscp(int dscp) {
    layer3_.dscp = dscp;
    if (auto rtp = rtpGenerator()) {
        rtp->setDscp(dscp);
    }
}

void Connection::setRtpClockOffset(const boost::posix_time::time_duration& offset) {
    if (auto rtp = rtpGenerator()) {
        rtp->setClockOffset(offset);
    }
}

// Returns shared ownership, so the socket stays alive for the caller even when the header drops it
// meanwhile, as closeTcpSocket does.
std::shared_ptr<asio::ISocket> Connection::getSocket() const {
    if (auto h = tcp()) {
        return h->socket_;
    }
    if (auto h = udp()) {
        return h->socket_;
    }
    return nullptr;
}

void Connection::cancelSocket() {
    if (auto socket = getSocket()) {
        socket->cancel();
    }
}

uint16_t Connection::getSourcePort() const {
    if (auto h = tcp()) {
        return h->srcPort_;
    }
    if (auto h = udp()) {
        return h->srcPort_;
    }
    return 0;
}

uint16_t Connection::getDestinationPort() const {
    if (auto h = tcp()) {
        return h->dstPort_;
    }
    if (auto h = udp()) {
        return h->dstPort_;
    }
    return 0;
}

// Zero is also a possible sequence number, and the value after resetHandshake, so it does not
// prove that layer 4 is something else.
uint32_t Connection::getTcpSeq() const {
    auto h = tcp();
    return h ? h->seq_ : 0;
}

uint32_t Connection::getTcpAck() const {
    auto h = tcp();
    return h ? h->ack_ : 0;
}

uint32_t Connection::getTcpIsn() const {
    auto h = tcp();
    return h ? h->isn_ : 0;
}

int Connection::getTcpMss() const {
    auto h = tcp();
    return h ? h->mss_ : 0;
}

bool Connection::getTcpSackPermitted() const {
    auto h = tcp();
    return h ? h->sackPermitted_ : false;
}

// One large identifier is enough. 4294967295 still fits in 32 bits; 4294967296 needs the longer
// form.
bool Connection::needs64BitIds() const {
    const int64_t limit = 4294967295LL;
    return static_cast<int64_t>(agentId_) > limit || static_cast<int64_t>(taskId_) > limit;
}

// A reset is final for this method: once reset_ is set, neither value changes anything. Together
// with setReset, which refuses on an established connection, this keeps the two flags from both
// being true.
void Connection::setEstablished(bool value) {
    if (reset_) {
        if (value) {
            LOG4CXX_WARN(logger, "Trying to set connection to 'established' even though it was previously reset");
        }
        return;
    }
    established_ = value;
    if (auto h = tcp()) {
        // Overwrites all flags of the header. Established segments carry ACK and PSH, others SYN,
        // and probeHeaderSize reads this to decide whether the MSS option counts.
        h->flags_ = value ? (packet::TcpLayer::ACK | packet::TcpLayer::PSH) : packet::TcpLayer::SYN;
    }
}

// Ignored for both values while established. After close() has cleared that flag, a reset can be
// recorded again.
void Connection::setReset(bool value) {
    if (established_) {
        LOG4CXX_WARN(logger, "Received reset packet after connection was previously established");
        return;
    }
    reset_ = value;
}

// ---------------------------------------------------------------------------
// Moves of the layer state between probes

void Connection::resetHandshake() {
    // The MSS, the SACK permission, the time stamp and the ports are left alone; only what the
    // handshake numbers and the peer's window is forgotten.
    if (TcpHeader* h = tcp()) {
        h->seq_ = 0;
        h->isn_ = 0;
        h->ack_ = 0;
        h->nextSeq_ = 0;
        h->peerHandshakeWindow_ = boost::none;
        h->peerWindowShift_ = 0;
    }
}

// The SYN itself takes one sequence number: a SYN at 1000 makes 1001 the next one. A
// retransmission carries the same number, so taking it again changes nothing.
void Connection::takeSyn(uint32_t sequence) {
    if (TcpHeader* h = tcp()) {
        h->seq_ = sequence;
        h->isn_ = sequence;
        h->nextSeq_ = sequence + 1;
    }
}

void Connection::takeSynAck(uint32_t sequence, bool sackPermitted, boost::optional<uint16_t> mss) {
    if (TcpHeader* h = tcp()) {
        acknowledge(sequence);
        h->sackPermitted_ = sackPermitted;
        // Without an announced MSS the header keeps the one it had, which setTcp derived from the
        // interface.
        if (mss) {
            h->mss_ = *mss;
        }
    }
}

void Connection::takePeerWindow(uint16_t handshakeWindow, int shift) {
    if (TcpHeader* h = tcp()) {
        h->peerHandshakeWindow_ = handshakeWindow;
        // Clamped before the narrowing cast: 20 becomes 14 and -1 becomes 0, whereas a bare cast
        // would turn 257 into a plausible 1.
        h->peerWindowShift_ = static_cast<uint8_t>(std::clamp(shift, 0, int(TcpHeader::MAX_WINDOW_SHIFT)));
    }
}

// The result is cut to 16 bits, so for TCP a request numbered 65535 is continued with 0.
void Connection::takeRequestIpId(uint32_t id) {
    // The kernel numbered its SYN; our first crafted segment is its next datagram.
    layer3_.ipId = static_cast<uint16_t>(tcp() != nullptr ? id + 1 : id);
}

void Connection::setTlsHandshakeMs(float ms) {
    if (TcpHeader* h = tcp()) {
        h->handshakeMs_ = ms;
    }
}

// Moves the initial sequence number itself, so a second call moves it again. With an initial
// number of 1000 both numbers become 1001; as they are equal, startPastUnsentByte and
// startOnewayClockOffsets still treat the sequence as not yet moved.
bool Connection::startPastHandshake() {
    TcpHeader* h = tcp();
    if (h == nullptr || !established_) {
        return false;
    }
    ++h->isn_;
    h->seq_ = h->isn_;
    return true;
}

// The one added stands for the SYN of a SYN-ACK, which takes a sequence number without carrying
// data. Segments with data go through acknowledgeData.
void Connection::acknowledge(uint32_t sequence) {
    if (TcpHeader* h = tcp()) {
        h->ack_ = sequence + 1;
    }
}

// Wraps modulo 2^32 as TCP numbers do: 4294967290 with a length of 10 gives 4.
void Connection::acknowledgeData(uint32_t sequence, uint32_t length) {
    if (TcpHeader* h = tcp()) {
        h->ack_ = sequence + length;
    }
}

void Connection::setTcpTimestamp(uint32_t value) {
    if (TcpHeader* h = tcp()) {
        h->tsVal_ = value;
    }
}

// Leaves the header and the established flag in place, unlike close(), so crafted segments can
// continue the connection.
bool Connection::closeTcpSocket() {
    TcpHeader* h = tcp();
    if (h == nullptr || !h->socket_ || !h->socket_->isOpen()) {
        return false;
    }
    std::shared_ptr<asio::ISocket> socket;
    // The header gives the socket up before it is closed, so it no longer refers to it even if
    // close() throws.
    socket.swap(h->socket_);
    socket->close();
    return true;
}

// While the header is out, getSocket, closeTcpSocket and close() find no kernel socket, so they
// cannot end the kernel's connection. The returned struct shares ownership and keeps header and
// socket alive; the caller has to give it back through restoreTcpHeader.
Connection::LentTcpHeader Connection::lendTcpHeader() {
    TcpHeader* h = tcp();
    if (h == nullptr || !h->socket_ || !h->socket_->isOpen()) {
        return LentTcpHeader();
    }
    LentTcpHeader lent{layer4_, established_};
    // Only the destination port and the two numbers are passed on, with the flags copied below.
    // The MSS, SACK permission and time stamp of the lent header are not carried over.
    auto standIn = std::make_shared<TcpHeader>(0, h->dstPort_, h->seq_, h->ack_);
    // Still what the connection's established flag says.
    standIn->flags_ = h->flags_;
    layer4_ = standIn;
    return lent;
}

void Connection::restoreTcpHeader(const LentTcpHeader& lent) {
    if (!lent) {
        return;
    }
    // The protocol is set again because a setter may have put another kind in place during the
    // loan; without it tcp() would return null for the restored header.
    layer4Protocol_ = Layer4Protocol::TCP;
    layer4_ = lent.header;
    // Must come after the header is back, since it writes the flags through tcp().
    setEstablished(lent.established);
}

// Takes the numbers as given; the distance from wrapping that setIcmp ensures is not checked here.
void Connection::setEchoIds(uint16_t identifier, uint16_t sequence) {
    if (IcmpHeader* h = icmp()) {
        h->id_ = identifier;
        h->sequence_ = sequence;
    }
}

void Connection::startRtpRequests() {
    if (RtpHeader* rtp = rtpGenerator()) {
        rtp->setType(1);
        rtp->setAgentId(agentId_);
        rtp->setTaskId(taskId_);
    }
}

void Connection::nextEchoSequence() {
    if (IcmpHeader* h = icmp()) {
        ++h->sequence_;
    }
}

void Connection::nextRtpSequence(const boost::posix_time::time_duration& now) {
    if (RtpHeader* rtp = rtpGenerator()) {
        // The cast makes the wrap explicit: 65535 is followed by 0.
        rtp->setSequence(static_cast<uint16_t>(rtp->getSequence() + 1));
        rtp->setTimestamp(now, true);
    }
}

void Connection::nextSipTransaction() {
    if (SipHeader* sip = sipGenerator()) {
        sip->incrementCSeq();
        // The port may have changed since the request was made, through setSourcePort or
        // restartLayer4.
        sip->setLocalPort(getSourcePort());
        sip->generateBranch();
        sip->generateCallId();
    }
}

// With an initial number of 1000 the sequence moves to 1001 and 1001 is returned;
// nextTcpSequence(1) then puts the first data at 1002. Once the sequence has moved on, it stays,
// and the same 1001 is returned. Zero for other kinds.
uint32_t Connection::startPastUnsentByte() {
    TcpHeader* h = tcp();
    if (h == nullptr) {
        return 0;
    }
    if (h->seq_ == h->isn_) {
        h->seq_ = h->isn_ + 1;
    }
    return h->isn_ + 1;
}

void Connection::nextTcpSequence(uint32_t bytes) {
    if (TcpHeader* h = tcp()) {
        h->seq_ += bytes;
    }
}

void Connection::startOnewayClockOffsets() {
    if (TcpHeader* h = tcp(); h != nullptr && h->seq_ == h->isn_) {
        // Goes two bytes on at once, because the first request is built before
        // nextOnewayClockOffset moves anything: 1000 becomes 1002.
        h->seq_ = h->isn_ + 2;
    }
    if (ConnectionOnewayTcp* oneway = onewayGenerator()) {
        oneway->messageType_ = ConnectionOnewayTcp::message_type_v2_t::CLOCK_OFFSET;
        oneway->sequence_ = 0;
    }
}

void Connection::nextOnewayClockOffset() {
    // The extra byte leaves a gap between requests. With a 30-byte header, a request at 1002
    // covers 1002 to 1031, byte 1032 is never sent and the next request starts at 1033.
    nextTcpSequence(static_cast<uint32_t>(onewayHeaderSize() + 1));
    if (ConnectionOnewayTcp* oneway = onewayGenerator()) {
        oneway->messageType_ = ConnectionOnewayTcp::message_type_v2_t::CLOCK_OFFSET;
        ++oneway->sequence_;
    }
}

// A connection has one generator at most, so at most one of the two steps takes effect.
void Connection::setLayer5ClockOffset(const boost::posix_time::time_duration& offset) {
    setRtpClockOffset(offset);
    if (ConnectionOnewayTcp* oneway = onewayGenerator()) {
        oneway->clockOffset_ = offset;
    }
}

std::size_t Connection::onewayHeaderSize() const { return OnewayTcpHeader::headerSize(needs64BitIds()); }

// For TCP this leaves the sequence number alone; callers move it with nextTcpSequence or
// skipTcpSequence.
void Connection::advanceToNextProbe() {
    advanceProbeHeaders();
    advanceLayer5();
}

void Connection::advanceProbeHeaders() {
    // Moves for every kind of connection and wraps from 65535 to 0.
    ++layer3_.ipId;
    if (IcmpHeader* h = icmp()) {
        // The identifier stays the connection's own (a capture selects it);
        // the sequence number tells the probes apart.
        ++h->sequence_;
    }
}

void Connection::skipTcpSequence() {
    if (TcpHeader* h = tcp()) {
        ++h->seq_;
    }
}

void Connection::stampTcpSegments(const boost::posix_time::time_duration& start) {
    if (TcpHeader* h = tcp()) {
        h->updateTimestamp(start);
        // Takes the identification as it is now, so it has to be called again after
        // advanceProbeHeaders for the window to follow.
        h->window_ = layer3_.ipId;
    }
}

void Connection::clearTcpTimestamp() {
    if (TcpHeader* h = tcp()) {
        h->tsVal_.reset();
    }
}

void Connection::advanceLayer5() {
    if (RtpHeader* rtp = rtpGenerator()) {
        rtp->setSequence(static_cast<uint16_t>(rtp->getSequence() + 1));
        rtp->setTimestamp(utils::wallClockNow(), true);
        rtp->setDscp(layer3_.dscp);
    } else if (ConnectionOnewayTcp* oneway = onewayGenerator()) {
        // Only the message type is set back; the one-way count moves in nextOnewayClockOffset.
        oneway->messageType_ = ConnectionOnewayTcp::message_type_v2_t::CLOCK_OFFSET;
    } else if (SipHeader* sip = sipGenerator()) {
        sip->incrementCSeq();
    }
}

// Derived from the current state, so a TCP result changes once the connection is established: over
// IPv6 a SYN with an MSS takes 40 + 24 = 64 bytes, an established segment 40 + 20 = 60.
std::size_t Connection::probeHeaderSize() const {
    // The family comes from the source address, not from isIpv6, so that address must be set
    // first.
    std::size_t size = layer3_.sourceAddress.is_v6() ? 40 : 20;
    if (icmp() != nullptr || udp() != nullptr) {
        size += 8;
    } else if (const TcpHeader* h = tcp()) {
        // A SYN carries the MSS option.
        size += h->flags_ == packet::TcpLayer::SYN && h->mss_ > 0 ? 24 : 20;
    } else {
        throw std::runtime_error("unsupported connection type: " + toString(false));
    }
    if (const RtpHeader* rtp = rtpGenerator()) {
        size += rtp->getPacketSize();
    } else if (onewayGenerator() != nullptr) {
        size += OnewayTcpHeader::headerSize(needs64BitIds());
    } else if (const SipHeader* sip = sipGenerator()) {
        size += sip->getSize();
    }
    return size;
}

void Connection::continueIpIdOf(const Connection& other) { layer3_.ipId = other.layer3_.ipId; }

// The probe's own bytes are parsed again and compared with the reply, so an earlier probe can be
// matched after the generator has moved on. One-way TCP has no match here and gives false.
bool Connection::isLayer5Reply(const packet::RawLayer& probe, const packet::RawLayer& reply) const {
    try {
        if (rtpGenerator() != nullptr) {
            return RtpHeader(probe).matchesResponse(reply);
        }
        if (sipGenerator() != nullptr) {
            return SipHeader(probe, "", 0, layer4Protocol_).matchesResponse(reply);
        }
    } catch (const std::exception&) {
        // A payload that does not parse answers nothing.
    }
    return false;
}

// ---------------------------------------------------------------------------
// Raw sockets

bool Connection::openRawSockets() {
    // Fields left unset mean no such binding. bindSource_ and bindToDevice_ therefore have to be
    // set before opening; changing them later does nothing to open sockets.
    IRawSockets::Binding binding;
    if (bindSource_) {
        binding.source = layer3_.sourceAddress;
    }
    if (bindToDevice_) {
        binding.device = interface_.name;
    }
    return rawSockets_->open(layer3_.destinationAddress, binding);
}

// Sends no closing segments; those go out only from the destructor, while the raw sockets are
// still open. The result speaks for the raw sockets alone.
bool Connection::close() {
    const bool closed = rawSockets_->close();
    if (TcpHeader* h = tcp()) {
        if (h->socket_) {
            std::shared_ptr<asio::ISocket> socket;
            // Taken out of the header first, as in closeTcpSocket, so a second close() finds no
            // socket to close again.
            socket.swap(h->socket_);
            socket->close();
        }
    }
    // Set directly rather than through setEstablished, so the header keeps its flags and a warning
    // or early return for a reset connection does not come into play.
    established_ = false;
    return closed;
}

// ---------------------------------------------------------------------------
// Text and endpoints

std::string Connection::toString(bool verbose) const {
    std::ostringstream out;
    out << "Interface: " << interface_.name;
    if (verbose) {
        out << "; Layer 2: " << layer2_.sourceMac << " > " << layer2_.destinationMac;
    }
    out << "; Layer 4: ";
    const std::string source = layer3_.sourceAddress.to_string();
    const std::string destination = layer3_.destinationAddress.to_string();
    switch (layer4Protocol_) {
    case Layer4Protocol::NONE:
        // The bracket opened in each case stays open; the layer-5 suffix may follow and the shared
        // line near the end closes it.
        out << "(no connection";
        break;
    case Layer4Protocol::TCP: {
        const auto h = tcp();
        if (!h) {
            out << "(no connection";
            break;
        }
        out << source << ":" << h->srcPort_ << " > " << destination << ":" << h->dstPort_ << " (TCP";
        if (verbose) {
            out << " seq: " << h->seq_ << "; ack: " << h->ack_ << "; flags: ";
            h->printFlags(out);
            out << "; win: " << h->window_ << "; mss: " << h->mss_ << "; handshake: " << (established_ ? "yes" : "no");
            if (established_) {
                out << "; rtt: " << rttMs_ << "ms";
            }
        }
        break;
    }
    case Layer4Protocol::ICMP: {
        const auto h = icmp();
        if (!h) {
            out << "(no connection";
            break;
        }
        out << source << " > " << destination << " (ICMP id: " << h->id_ << ", seq: " << h->sequence_;
        break;
    }
    case Layer4Protocol::UDP: {
        const auto h = udp();
        if (!h) {
            out << "(no connection";
            break;
        }
        out << source << ":" << h->srcPort_ << " > " << destination << ":" << h->dstPort_ << " (UDP";
        break;
    }
    default:
        throw std::runtime_error("Unsupported layer 4 protocol.");
    }
    // One-way TCP gets no suffix in this text, although getKindName names it.
    if (layer5Protocol_ == Layer5Protocol::RTP) {
        out << "/RTP";
    } else if (layer5Protocol_ == Layer5Protocol::SIP) {
        out << "/SIP";
    }
    out << ")";
    // Printed only when the proxy state is both known and true; unknown and false look the same.
    if (proxy_ && *proxy_) {
        out << " (proxy)";
    }
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Connection& connection) { return out << connection.toString(false); }

// The number of the Layer4Protocol enumerator goes into the endpoint as its protocol, so
// renumbering that enum changes these endpoints. Other kinds than TCP and UDP get port 0.
asio::Endpoint Connection::getDestinationEndpoint() const {
    return asio::Endpoint(layer3_.destinationAddress.to_string(), getDestinationPort(),
                          layer3_.isIpv6 ? asio::IPV6 : asio::IPV4, static_cast<int>(layer4Protocol_));
}

asio::Endpoint Connection::getSourceEndpoint() const {
    return asio::Endpoint(layer3_.sourceAddress.to_string(), getSourcePort(), layer3_.isIpv6 ? asio::IPV6 : asio::IPV4,
                          static_cast<int>(layer4Protocol_));
}

std::string Connection::formatCaptureFilter(const CaptureFilterFormats& formats) const {
    // A filter expression has no place for a zone: "fe80::1%eth0" does not parse.
    const std::string source = unscopedText(layer3_.sourceAddress);
    const std::string destination = unscopedText(layer3_.destinationAddress);
    switch (layer4Protocol_) {
    case Layer4Protocol::TCP:
        // Boost throws when the arguments do not fit the placeholders, so a TCP or UDP text has to
        // go up to %4% and no further.
        return (boost::format(formats.tcp) % source % getSourcePort() % destination % getDestinationPort()).str();
    case Layer4Protocol::UDP:
        return (boost::format(formats.udp) % source % getSourcePort() % destination % getDestinationPort()).str();
    case Layer4Protocol::ICMP: {
        const auto header = icmp();
        if (!header) {
            return std::string();
        }
        // A filter may leave the identifier out (a ping's filter also takes
        // the ICMP errors about its probes, which do not carry it).
        boost::format filter(formats.icmp);
        // Lifts only the complaint about surplus arguments, so a text that stops at %2% works. A
        // malformed text or one asking for %4% still throws.
        filter.exceptions(boost::io::all_error_bits & ~boost::io::too_many_args_bit);
        return (filter % source % destination % header->id_).str();
    }
    default:
        return std::string();
    }
}

// Compares the addresses as text, so the zone has to go from ours: an IP header carries none and
// "fe80::1%eth0" would never match. A null packet or one without an IP layer is from nobody.
bool Connection::isFromDestination(const PacketPtr& packet) const {
    const packet::IpLayer* ip = packet ? packet->getIpLayer() : nullptr;
    return ip != nullptr && ip->getSourceIp() == unscopedText(layer3_.destinationAddress);
}

bool Connection::isFromSource(const PacketPtr& packet) const {
    const packet::IpLayer* ip = packet ? packet->getIpLayer() : nullptr;
    return ip != nullptr && ip->getSourceIp() == unscopedText(layer3_.sourceAddress);
}

// ---------------------------------------------------------------------------
// Probe building and sending

PacketPtr Connection::buildPacket(std::size_t payloadLength, const u_char* payload) {
    // The builder works on this connection itself, not on a copy, which is how the TCP header's
    // next sequence number moves on with each build.
    return ProbePacketBuilder(*this).build(payloadLength, payload);
}

// A null packet gives false without reaching the sockets, so getLastError() then does not describe
// this call.
bool Connection::sendPacket(const PacketPtr& packet) {
    return packet && rawSockets_->send(*packet, layer3_.destinationAddress);
}

} // namespace net
} // namespace ravlet
} // namespace vx
