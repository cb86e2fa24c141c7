#pragma once
// Bookkeeping of a TCP stream's sequence space for crafted segments sent over
// an established connection: which sequence numbers were sent, which the peer
// acknowledged (cumulatively or selectively), which sent segments have been
// matched to an acknowledgement, and which acknowledgements are still waiting
// for one. A sent segment is matched by the received segment that newly
// covers exactly its sequence range.
//
// All arithmetic is modulo 2^32. A range [begin, end) whose end is 0 reaches
// the top of the sequence space; a range whose end is neither 0 nor above its
// begin wraps around, and is kept as its two parts [begin, 0) and [0, end).
//
// A TcpSequenceSpace belongs to one task and is used from that task's strand
// only; it takes no locks.

#include "net/packet/Packet.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {

class TcpSequenceSpace {
public:
    using PacketPtr = net::packet::PacketPtr;

    /// A set of 32-bit sequence numbers as a list of ranges [begin, end),
    /// an end of 0 standing for 2^32. The ranges are kept sorted by begin,
    /// disjoint, not touching, not empty and not wrapping, so a range ending
    /// at 0 is always the last one; [0, 0) alone is the whole space.
    class Space {
    public:
        using Range = std::pair<uint32_t, uint32_t>;

        Space() = default;
        /// The space holding [begin, end) (see `add`).
        Space(uint32_t begin, uint32_t end) { add(begin, end); }

        /// Adds [begin, end). A range whose end is neither 0 nor above its
        /// begin wraps and is added as [begin, 0) and [0, end); [b, b) with
        /// b != 0 is empty and changes nothing; [0, 0) makes the space whole.
        void add(uint32_t begin, uint32_t end);
        void add(const Range& range) { add(range.first, range.second); }
        void add(const Space& other);
        /// Removes every number of `other`; a range may shrink, vanish or split.
        void subtract(const Space& other);
        /// True when [begin, end) lies within one range of this space; a
        /// wrapping range when each of its two parts does. An empty range
        /// lies inside any space.
        bool contains(uint32_t begin, uint32_t end) const;
        bool contains(const Range& range) const { return contains(range.first, range.second); }

        const std::vector<Range>& getRanges() const { return ranges_; }
        std::vector<Range>::const_iterator begin() const { return ranges_.begin(); }
        std::vector<Range>::const_iterator end() const { return ranges_.end(); }
        bool empty() const { return ranges_.empty(); }
        /// How many sequence numbers the space holds (2^32 when whole).
        uint64_t size() const;

        /// Smaller size first; equal sizes compare their ranges in order,
        /// each by begin and then by end as stored (so an end of 0 sorts
        /// before any other end), and a space that runs out of ranges first
        /// comes first.
        bool operator<(const Space& other) const;
        bool operator==(const Space& other) const { return ranges_ == other.ranges_; }
        bool operator!=(const Space& other) const { return ranges_ != other.ranges_; }

    private:
        std::vector<Range> ranges_;
    };

    /// Base of the errors about received segments; carries the offending space.
    class Exception : public std::runtime_error {
    public:
        Exception(const std::string& what, Space&& space) : std::runtime_error(what), space_(std::move(space)) {}
        ~Exception() override = default;
        const char* what() const noexcept override { return std::runtime_error::what(); }

        const Space& getSpace() const { return space_; }

    private:
        Space space_;
    };

    /// The acknowledgement number covers numbers that were never sent.
    class AckException : public Exception {
    public:
        explicit AckException(Space&& space) : Exception("illegal ack number", std::move(space)) {}
    };

    /// None of the SACK blocks lies inside the sent space.
    class SAckException : public Exception {
    public:
        explicit SAckException(Space&& space)
            : Exception("could not find any valid s-acked space inside packet", std::move(space)) {}
    };

    /// `base` is the first sequence number after the handshake, where
    /// cumulative acknowledgement starts.
    explicit TcpSequenceSpace(uint32_t base) : base_(base) {}

    const Space& getTotalSpace() const { return total_; }
    const Space& getAckedSpace() const { return acked_; }

    /// The union of the option's blocks, each (left, right) taken as
    /// [left, right); empty for a null option.
    static Space sackOptionSpace(const net::packet::TcpOptionSack* option);

    /// [seq, seq + n) for a segment with sequence number seq and n payload
    /// bytes, [seq, seq + 1) for one without payload; empty without TCP.
    Space computePacketSpace(const PacketPtr& packet) const;

    /// Records a sent segment. False when a segment with the same space is
    /// recorded and not matched yet (a retransmission): it is not recorded again.
    bool addSentPacket(const PacketPtr& packet);

    /// The sent segment that `received` newly acknowledges, or null; a
    /// received segment that matches nothing is kept for `getLateMatches`.
    /// Throws AckException for an acknowledgement number that covers numbers
    /// not sent (or lies behind the base), SAckException for a SACK option
    /// none of whose blocks lies in the sent space; the state is then unchanged.
    PacketPtr matchReceivedPacket(const PacketPtr& received);

    /// (sent, received) pairs of kept received segments that, with what was
    /// matched since, now identify a sent segment; those are no longer kept.
    std::vector<std::pair<PacketPtr, PacketPtr>> getLateMatches();

    /// Unmatched sent segments with numbers not acknowledged yet.
    std::vector<PacketPtr> getUnackedPackets() const;

    friend std::ostream& operator<<(std::ostream& os, const TcpSequenceSpace& space);

private:
    bool restrictToTotalSpace(Space& space) const;
    Space computeAckedSpace(const PacketPtr& received) const;
    Space computeSAckedSpace(const PacketPtr& received) const;
    PacketPtr takeSentPacket(const Space& space);
    PacketPtr matchSpace(const Space& space);

    uint32_t base_;
    Space total_;
    Space acked_;
    Space matched_;
    std::map<Space, PacketPtr> sentPackets_;
    std::map<Space, PacketPtr> unmatchedSent_;
    std::map<Space, PacketPtr> unmatchedReceived_;
};

std::ostream& operator<<(std::ostream& os, const TcpSequenceSpace::Space& space);
std::ostream& operator<<(std::ostream& os, const TcpSequenceSpace& space);

} // namespace utils
} // namespace ravlet
} // namespace vx
