#pragma once
// State of a TCP connection's next crafted segment.

#include "net/Layer.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace vx {
namespace ravlet {
namespace asio {
class ISocket;
} // namespace asio

namespace net {

/// Per-connection TCP state, read by the packet builder and advanced by the
/// tasks between probes. Owned by one connection.
class TcpHeader : public Layer4 {
public:
    TcpHeader(uint16_t srcPort, uint16_t dstPort, uint32_t isn, uint32_t ack);
    ~TcpHeader() override = default;

    /// tsVal_ = microseconds on the monotonic clock since `start` (a monotonic
    /// time point), cut to 32 bits.
    void updateTimestamp(const boost::posix_time::time_duration& start);
    /// One letter per set flag: F S R P A U E C.
    void printFlags(std::ostream& out) const;

    /// The kernel TCP socket of the connection, when one exists.
    std::shared_ptr<asio::ISocket> socket_;
    uint16_t srcPort_;
    uint16_t dstPort_;
    uint8_t flags_ = 2; // SYN
    uint16_t window_ = 5840;
    /// Sequence number of the next segment.
    uint32_t seq_;
    uint32_t isn_;
    /// Acknowledgement number, sent when ACK is set.
    uint32_t ack_;
    /// Sequence number after the last built segment.
    uint32_t nextSeq_;
    /// Maximum segment size for the MSS option; -1 for none.
    int32_t mss_ = -1;
    /// Time-stamp option value, when one is to be sent.
    boost::optional<uint32_t> tsVal_;
    /// The peer's SYN-ACK allowed SACK.
    bool sackPermitted_ = false;
    /// The window of the peer's SYN-ACK (a handshake's window is never
    /// scaled), once the handshake was seen.
    boost::optional<uint16_t> peerHandshakeWindow_;
    /// The shift of the peer's later windows: its SYN-ACK's window scale
    /// option, 0 without one.
    uint8_t peerWindowShift_ = 0;
    /// The largest shift a window scale option may ask for (RFC 7323).
    static constexpr uint8_t MAX_WINDOW_SHIFT = 14;
    /// NOP options appended to every segment.
    uint32_t nopCount_ = 0;
    /// The kernel socket runs TLS.
    bool tls_ = false;
    /// Duration of the TLS handshake.
    float handshakeMs_ = 0;
};

using TcpHeaderPtr = std::shared_ptr<TcpHeader>;

} // namespace net
} // namespace ravlet
} // namespace vx
