#include "net/TcpHeader.h"

#include "net/packet/TcpLayer.h"
#include "utils/TimeUtils.h"

#include <ostream>

namespace vx {
namespace ravlet {
namespace net {

TcpHeader::TcpHeader(uint16_t srcPort, uint16_t dstPort, uint32_t isn, uint32_t ack)
    : srcPort_(srcPort), dstPort_(dstPort), seq_(isn), isn_(isn), ack_(ack), nextSeq_(isn + 1) {}

void TcpHeader::updateTimestamp(const boost::posix_time::time_duration& start) {
    // Special values follow the time library's arithmetic before the cut: a
    // not-a-date-time start ends up as 0xFFFFFFFE.
    const boost::posix_time::time_duration elapsed = utils::monotonicNow() - start;
    tsVal_ = static_cast<uint32_t>(elapsed.total_microseconds());
}

void TcpHeader::printFlags(std::ostream& out) const { out << packet::tcpFlagsToString(flags_); }

} // namespace net
} // namespace ravlet
} // namespace vx
