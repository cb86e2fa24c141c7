#pragma once
// One probe connection: everything known about one path towards one target
// (outgoing interface, link-layer addresses, the IP parameters of every crafted
// packet, the layer-4 header state, an optional layer-5 payload generator, the
// measurement's identifiers, the outcome of the set-up) and the two raw
// sockets on which crafted probes leave (the kernel's, unless its creator
// hands it others). Connections are shared between the tasks, their results
// and the executor through std::shared_ptr; they have no lock: they are
// configured on the creating thread before being shared and afterwards only
// touched from the strand of the task that owns them.

#include "asio/Endpoint.h"
#include "net/ConnectionParameters.h"
#include "net/IRawSockets.h"
#include "net/Interface.h"
#include "net/IpHeaderFields.h"
#include "net/Layer.h"
#include "net/packet/Packet.h"
#include "utils/Ids.h"

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace vx {
namespace ravlet {
namespace asio {
class ISocket;
} // namespace asio

namespace net {

class TcpHeader;
class UdpHeader;
class IcmpHeader;
class RtpHeader;
class SipHeader;
class ConnectionOnewayTcp;

/// The largest payload a probe carries, and the zero-filled buffer that
/// callers sending padding rather than data pass as the payload.
constexpr std::size_t MAX_PAYLOAD_SIZE = 9216;
extern const u_char zeroPayload[MAX_PAYLOAD_SIZE];

/// Whether the capability is in the process's effective set; false when the
/// capability state cannot be read.
bool hasCapability(int capability);

class Connection {
public:
    struct Layer2Addresses {
        MacAddress sourceMac;
        /// The connection task stores the destination link-layer address of a captured frame here.
        MacAddress destinationMac;
    };

    struct Layer3Parameters {
        Layer3Parameters();

        boost::asio::ip::address sourceAddress;
        boost::asio::ip::address destinationAddress;
        int32_t dscp;
        bool isIpv6;
        /// IPv4 identification, IPv6 flow label of the next probe.
        uint16_t ipId;
        uint8_t ttl;
        /// TTL (hop limit) of the reply that tested the connection; 0 when none was seen.
        uint8_t replyTtl;
    };

    Connection(AgentId agentId, TaskId taskId, int round);
    /// The same, with the raw sockets its crafted packets leave through
    /// instead of the kernel's (null: the kernel's). They open with
    /// openRawSockets, as the kernel's do.
    Connection(AgentId agentId, TaskId taskId, int round, IRawSocketsPtr rawSockets);
    /// Sends the closing segments of a TCP connection (see the .cpp), closes
    /// the sockets; never throws.
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Layer set-up; each setter replaces the previous object of its layer.
    void setTcp(uint16_t srcPort, uint16_t dstPort, bool tls);
    void setTcp(uint16_t srcPort) { setTcp(srcPort, 0, false); }
    void setUdp(uint16_t srcPort, uint16_t dstPort);
    void setUdp(uint16_t srcPort) { setUdp(srcPort, 0); }
    void setIcmp();
    void setOnewayTcp();
    /// Throws RtpHeader::CodecException for an unknown codec.
    void setRtp(uint8_t codec);
    void setSip(const std::string& localHost, uint16_t localPort, bool udp, const std::string& from,
                const std::string& to, int tls);
    /// SIP OPTIONS from the connection's own end: its source address and
    /// the source port of its TCP or UDP layer, whose kind is the transport.
    /// Throws std::runtime_error without a TCP or UDP layer.
    void setSip(const std::string& from, const std::string& to, int tls);
    void setDscp(int dscp);
    void setRtpClockOffset(const boost::posix_time::time_duration& offset);

    // Set-up by connection creation, from its parameters.
    /// The layer-4 header of params.layer4 (ports, TLS); nothing for NONE.
    /// Throws std::runtime_error "Unknown layer 4 protocol" for another value.
    void setLayer4(const ConnectionParameters& params);
    /// The layer-5 generator of params.layer5 (codec; SIP as setSip(from,
    /// to, tls)); nothing for NONE. Throws std::runtime_error "Unknown layer
    /// 5 protocol" for another value.
    void setLayer5(const ConnectionParameters& params);
    /// TCP and UDP: the header keeps the connection's kernel socket.
    bool usesKernelSocket() const;
    /// Gives the TCP or UDP header its kernel socket; nothing for other kinds.
    void attachSocket(const std::shared_ptr<asio::ISocket>& socket);
    /// Source port of the TCP or UDP header: the port its kernel socket is bound to.
    void setSourcePort(uint16_t port);
    /// For a new kernel socket: a fresh TCP header (new initial sequence
    /// number, no TLS) or UDP header from `sourcePort` to the same
    /// destination port. Other kinds keep their header.
    void restartLayer4(uint16_t sourcePort);
    /// The RTP sequence starts over at 0 (a new source port).
    void restartRtpSequence();

    // Typed views of the layer state: the header of the connection's layer-4
    // kind and the generator of its layer-5 kind, or null when the
    // connection is of another kind. A task that behaves per kind asks for
    // the view it needs (`if (auto* tcp = connection.tcp())`); the counters
    // that move between probes move through the named operations below.
    TcpHeader* tcp();
    const TcpHeader* tcp() const;
    UdpHeader* udp();
    const UdpHeader* udp() const;
    IcmpHeader* icmp();
    const IcmpHeader* icmp() const;
    RtpHeader* rtpGenerator();
    const RtpHeader* rtpGenerator() const;
    SipHeader* sipGenerator();
    const SipHeader* sipGenerator() const;
    ConnectionOnewayTcp* onewayGenerator();
    const ConnectionOnewayTcp* onewayGenerator() const;

    Layer4Protocol getLayer4Protocol() const { return layer4Protocol_; }
    Layer5Protocol getLayer5Protocol() const { return layer5Protocol_; }
    /// The probes carry RTP, one-way TCP or SIP.
    bool hasLayer5() const { return layer5Protocol_ != Layer5Protocol::NONE; }
    /// "none", "tcp", "icmp" or "udp", followed by "_oneway", "_sip" or "_rtp"
    /// for a layer 5.
    std::string getKindName() const;

    // Handshake of a TCP connection whose kernel socket connects while a
    // capture watches; crafted segments then continue the kernel's
    // connection. Nothing happens on other kinds.
    /// Forgets the sequence state until the handshake is seen: sequence,
    /// initial sequence, acknowledgement and next sequence numbers all 0,
    /// the peer's window unknown.
    void resetHandshake();
    /// The kernel's SYN (each retransmission again): its sequence number
    /// becomes the initial and the current one.
    void takeSyn(uint32_t sequence);
    /// The peer's SYN-ACK: acknowledges its sequence number and keeps its
    /// SACK permission and, when it announced one, its MSS.
    void takeSynAck(uint32_t sequence, bool sackPermitted, boost::optional<uint16_t> mss);
    /// The window the peer's SYN-ACK advertised, and the shift of its later
    /// windows (its window scale option; 0 without one, at most 14).
    void takePeerWindow(uint16_t handshakeWindow, int shift);
    /// The IP identification of the captured request that opened the
    /// connection: crafted TCP segments continue after the kernel's SYN;
    /// other kinds sent the request themselves and keep its number.
    void takeRequestIpId(uint32_t id);
    /// Duration of the TLS handshake on the kernel socket.
    void setTlsHandshakeMs(float ms);
    /// Established TCP only: crafted segments start one byte past the
    /// kernel's data (initial sequence + 1). True when it moved.
    bool startPastHandshake();
    /// Acknowledges a segment of the peer: acknowledgement = sequence + 1.
    void acknowledge(uint32_t sequence);
    /// Acknowledges the peer's data up to `sequence` + `length` (the
    /// sequence number of a segment of `length` bytes): acknowledgement =
    /// sequence + length.
    void acknowledgeData(uint32_t sequence, uint32_t length);
    /// The TCP time-stamp value of the next segments.
    void setTcpTimestamp(uint32_t value);
    /// Closes the kernel socket of the TCP header and lets the header go of
    /// it; false when there was none open.
    bool closeTcpSocket();

    /// A TCP header with its kernel socket and the established flag, taken
    /// out of the connection while a socket-less header stands in.
    struct LentTcpHeader {
        std::shared_ptr<Layer4> header;
        bool established = false;
        explicit operator bool() const { return header != nullptr; }
    };
    /// Only while the TCP header holds an open kernel socket: takes that
    /// header out and puts in one without socket (source port 0, the same
    /// destination port, the current sequence number as initial one, the
    /// same acknowledgement number). Empty otherwise, nothing changed.
    LentTcpHeader lendTcpHeader();
    /// Puts a lent header back, with the established flag it left with.
    void restoreTcpHeader(const LentTcpHeader& lent);

    // Probe series.
    /// Echo identifier and sequence number of the ICMP probes.
    void setEchoIds(uint16_t identifier, uint16_t sequence);
    /// RTP probes from now on are requests carrying the connection's agent
    /// and task identifiers.
    void startRtpRequests();

    // Ping series: each probe differs from the last in one counter of its
    // kind only; the IP identification stays.
    /// The echo sequence number + 1; the identifier stays, so that every
    /// reply of the series carries it.
    void nextEchoSequence();
    /// The RTP sequence number + 1, the time stamp from `now` (wall clock),
    /// with the clock offset when there is one.
    void nextRtpSequence(const boost::posix_time::time_duration& now);
    /// The SIP request becomes a transaction of its own: CSeq + 1, the
    /// current source port as its local port, a new Via branch and Call-ID.
    void nextSipTransaction();
    /// TCP probes whose data starts two bytes past the handshake: the byte
    /// after it is never sent, so the peer keeps acknowledging it and reports
    /// what else it got in SACK blocks. The sequence number moves to the
    /// initial one + 1 unless it moved already; the first probe (after
    /// nextTcpSequence) carries initial + 2. Returns initial + 1.
    uint32_t startPastUnsentByte();
    /// The TCP sequence number + `bytes`.
    void nextTcpSequence(uint32_t bytes);
    /// One-way probes from now on are clock-offset requests counted from 0,
    /// two bytes past the handshake (see startPastUnsentByte).
    void startOnewayClockOffsets();
    /// After a one-way clock-offset request was built: the sequence number
    /// moves past its header and one unsent byte, the count + 1 (mod 256).
    void nextOnewayClockOffset();
    /// The clock offset of the RTP or one-way generator.
    void setLayer5ClockOffset(const boost::posix_time::time_duration& offset);
    /// Bytes of the one-way header the probes carry (39 with 64-bit
    /// identifiers, else 30).
    std::size_t onewayHeaderSize() const;
    /// Moves the per-probe state on so that the next probe differs from the
    /// last: advanceProbeHeaders, then advanceLayer5.
    void advanceToNextProbe();
    /// The header part of advanceToNextProbe: the IP identification (+1)
    /// and the ICMP sequence number (+1). The ICMP identifier stays the
    /// connection's own: capture filters select it.
    void advanceProbeHeaders();
    /// The payload part of advanceToNextProbe: the RTP sequence number (+1)
    /// with a fresh time stamp and the connection's DSCP, the one-way message
    /// type back to clock offset, the SIP CSeq (+1).
    void advanceLayer5();
    /// TCP: the next segment starts one sequence number later, leaving a gap
    /// behind the last one. Nothing on other kinds.
    void skipTcpSequence();
    /// TCP: the next segments carry the IP identification as their window and
    /// a time-stamp value of the microseconds since `start` (a monotonic
    /// time point), so that segments of one port differ past the sequence
    /// number. Nothing on other kinds.
    void stampTcpSegments(const boost::posix_time::time_duration& start);
    /// TCP: later segments carry no time-stamp option. Nothing on other kinds.
    void clearTcpTimestamp();
    /// Bytes in front of the payload of the next probe: IP header, layer-4
    /// header (with the MSS option of a SYN) and layer-5 bytes. Throws
    /// std::runtime_error "unsupported connection type: ..." without layer 4.
    std::size_t probeHeaderSize() const;
    /// The next probe continues the IP identification of `other` (a
    /// connection this one takes over from).
    void continueIpIdOf(const Connection& other);
    /// Whether `reply`, the payload of a captured datagram, answers `probe`,
    /// the payload of one of this connection's probes, by the layer-5
    /// kind: the RTP echo of the probe, a SIP response to the request.
    /// False without layer 5 and for payloads that do not parse.
    bool isLayer5Reply(const packet::RawLayer& probe, const packet::RawLayer& reply) const;

    /// The kernel socket of the TCP or UDP header; empty otherwise.
    std::shared_ptr<asio::ISocket> getSocket() const;
    /// Cancels the pending operations of the kernel socket, if there is one.
    void cancelSocket();

    /// TCP or UDP ports; 0 for other kinds.
    uint16_t getSourcePort() const;
    uint16_t getDestinationPort() const;
    /// The TCP header's fields; 0 or false when layer 4 is not TCP.
    uint32_t getTcpSeq() const;
    uint32_t getTcpAck() const;
    uint32_t getTcpIsn() const;
    int getTcpMss() const;
    bool getTcpSackPermitted() const;

    /// Agent or task identifier above 32 bits: version 2 probe headers.
    bool needs64BitIds() const;

    bool isOpen() const { return rawSockets_->isOpen(); }
    /// errno of the last failed raw-socket operation.
    int getLastError() const { return rawSockets_->getLastError(); }

    bool isEstablished() const { return established_; }
    void setEstablished(bool value);
    bool isReset() const { return reset_; }
    void setReset(bool value);

    bool getProxy() const { return proxy_ ? *proxy_ : false; }
    boost::optional<bool>& proxyFlag() { return proxy_; }
    void setProxy(bool proxy) { proxy_ = proxy; }
    void setProxy(const boost::optional<bool>& proxy) { proxy_ = proxy; }

    void setBindSource() { bindSource_ = true; }
    bool getBindSource() const { return bindSource_; }

    void addFlags(int bits) { connectionFlags_ = static_cast<uint8_t>(connectionFlags_ | bits); }
    int getFlags() const { return connectionFlags_; }

    /// Opens the raw socket of the destination's family, both when there is
    /// no destination; true when one opened. Throws
    /// InterfaceResolutionException when a socket cannot bind to the source
    /// address.
    bool openRawSockets();
    /// Closes both raw sockets and the TCP kernel socket; true when the raw
    /// sockets closed cleanly.
    bool close();

    /// One line: interface, layer 2 (verbose), layer-4 state, layer 5.
    std::string toString(bool verbose) const;

    asio::Endpoint getDestinationEndpoint() const;
    asio::Endpoint getSourceEndpoint() const;

    /// Capture-filter texts to put the connection's ends into: for TCP and
    /// UDP %1% is the source address, %2% the source port, %3% the
    /// destination address and %4% the destination port; for ICMP %1% is the
    /// source address, %2% the destination address and %3% the echo
    /// identifier (which an ICMP filter may leave out). Addresses go in
    /// without an IPv6 zone.
    struct CaptureFilterFormats {
        std::string tcp;
        std::string udp;
        std::string icmp;
    };
    /// The filter of the connection's layer-4 protocol with its ends put in;
    /// empty for any other protocol.
    std::string formatCaptureFilter(const CaptureFilterFormats& formats) const;

    /// The packet's IP source is this connection's destination.
    bool isFromDestination(const PacketPtr& packet) const;
    /// The packet's IP source is this connection's source (we sent it).
    bool isFromSource(const PacketPtr& packet) const;

    /// The connection's next probe, crafted, with min(payloadLength, 9216)
    /// bytes of `payload` behind the headers. Advances the TCP header's
    /// nextSeq_. Throws std::runtime_error for a layer 4 that cannot be built.
    PacketPtr buildPacket(std::size_t payloadLength, const u_char* payload);
    /// Sends a crafted packet on the raw socket of its family; false with
    /// getLastError() on failure.
    bool sendPacket(const PacketPtr& packet);

    // Fields that connection creation and the tasks read and write directly.
    /// Bind each raw socket to interface_ by name.
    bool bindToDevice_ = false;
    Interface interface_;
    Layer2Addresses layer2_;
    Layer3Parameters layer3_;
    AgentId agentId_;
    TaskId taskId_;
    int32_t round_;
    /// Round-trip time of the set-up (TCP handshake or ping average).
    uint32_t rttMs_ = 0;

private:
    // The unit test peeks at the kinds to prove an impossible one is refused.
    friend class ConnectionPeerForTest;

    void sendClosingSegments();

    /// The header of layer4Protocol_ and the generator of layer5Protocol_;
    /// only the setters change them.
    Layer4Protocol layer4Protocol_ = Layer4Protocol::NONE;
    std::shared_ptr<Layer4> layer4_;
    Layer5Protocol layer5Protocol_ = Layer5Protocol::NONE;
    std::shared_ptr<Layer5> layer5_;
    /// Never null.
    IRawSocketsPtr rawSockets_;
    bool established_ = false;
    /// Bit 0: the connection task found the connection usable.
    uint8_t connectionFlags_ = 0;
    /// A reset came from the peer.
    bool reset_ = false;
    boost::optional<bool> proxy_;
    /// Bind each raw socket to layer3_.sourceAddress.
    bool bindSource_ = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

/// Writes toString(false).
std::ostream& operator<<(std::ostream& out, const Connection& connection);

} // namespace net
} // namespace ravlet
} // namespace vx
