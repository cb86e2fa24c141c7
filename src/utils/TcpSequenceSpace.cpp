/*
 * Keeps sets of sequence numbers as sorted range lists and uses them to pair acknowledgements with
 * sent segments. Sent segments enter total_ and wait in unmatchedSent_ under their exact space.
 * What a received segment acknowledges is checked against total_, joined into acked_, reduced by
 * matched_ and looked up in unmatchedSent_; a hit moves that space to matched_, a miss parks the
 * segment in unmatchedReceived_, which getLateMatches tries again. A segment has to be recorded
 * before its acknowledgement is handed in, or the acknowledgement can be rejected by exception.
 */
#include "utils/TcpSequenceSpace.h"

#include "utils/PacketUtils.h"

#include <algorithm>
#include <ostream>

namespace vx {
namespace ravlet {
namespace utils {

namespace {

using Range = TcpSequenceSpace::Space::Range;
using net::packet::TcpLayer;
using net::packet::TcpOptionSack;

constexpr uint64_t SPACE_SIZE = uint64_t(1) << 32;

// The end of a stored (non-wrapping) range on a 64-bit line: 0 becomes 2^32.
uint64_t endOf(const Range& range) { return range.second == 0 ? SPACE_SIZE : range.second; }

// Back from the 64-bit line to a stored range.
Range toRange(uint64_t begin, uint64_t end) { return Range(static_cast<uint32_t>(begin), static_cast<uint32_t>(end)); }

} // namespace

// ---------------------------------------------------------------------------
// Space

void TcpSequenceSpace::Space::add(uint32_t begin, uint32_t end) {
    if (begin == end) {
        if (end == 0)
            ranges_.assign(1, Range(0, 0));
        return;
    }
    if (end != 0 && end < begin) {
        add(begin, 0);
        add(0, end);
        return;
    }
    // On 64 bits an end of 2^32 compares above every begin. Adding [5, 10) to {[1, 5), [12, 20)}
    // finds [1, 5) touching, lowers b to 1, stops at 12 and stores {[1, 10), [12, 20)}.
    uint64_t b = begin;
    uint64_t e = end == 0 ? SPACE_SIZE : end;
    // Ranges ending before b, then those that overlap or touch [b, e), which
    // merge with it, then those beginning after e.
    auto first = std::find_if(ranges_.begin(), ranges_.end(), [b](const Range& r) { return endOf(r) >= b; });
    auto last = first;
    while (last != ranges_.end() && last->first <= e) {
        b = std::min<uint64_t>(b, last->first);
        e = std::max(e, endOf(*last));
        ++last;
    }
    first = ranges_.erase(first, last);
    ranges_.insert(first, toRange(b, e));
}

void TcpSequenceSpace::Space::add(const Space& other) {
    for (const auto& range : other.ranges_)
        add(range);
}

// Both lists are sorted, so one forward pass does. A cut reaching past its range stays current for
// the next: {[0, 10), [11, 20)} minus {[3, 5), [8, 12)} yields [0, 3) and [5, 8), then [12, 20),
// because [8, 12) trims the second range as well.
void TcpSequenceSpace::Space::subtract(const Space& other) {
    if (empty() || other.empty())
        return;
    std::vector<Range> result;
    auto cut = other.ranges_.begin();
    for (const auto& range : ranges_) {
        uint64_t b = range.first;
        const uint64_t e = endOf(range);
        // Cuts wholly before this range cannot touch later ones either.
        while (cut != other.ranges_.end() && endOf(*cut) <= b)
            ++cut;
        for (auto c = cut; c != other.ranges_.end() && c->first < e; ++c) {
            if (c->first > b)
                result.push_back(toRange(b, c->first));
            b = std::max(b, endOf(*c));
            if (b >= e)
                break;
        }
        if (b < e)
            result.push_back(toRange(b, e));
    }
    ranges_.swap(result);
}

bool TcpSequenceSpace::Space::contains(uint32_t begin, uint32_t end) const {
    if (begin == end && end != 0)
        return true;
    if (end != 0 && end < begin)
        return contains(begin, 0) && contains(0, end);
    const uint64_t e = end == 0 ? SPACE_SIZE : end;
    // Looking for one covering range is enough: stored ranges never touch, so numbers spread over
    // two of them have a gap between.
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [begin, e](const Range& r) { return r.first <= begin && e <= endOf(r); });
}

uint64_t TcpSequenceSpace::Space::size() const {
    uint64_t total = 0;
    for (const auto& range : ranges_)
        total += endOf(range) - range.first;
    return total;
}

// The key order of the maps. Two spaces are equivalent only when their range lists are equal,
// which makes the lookup in takeSentPacket an exact match.
bool TcpSequenceSpace::Space::operator<(const Space& other) const {
    const uint64_t mine = size();
    const uint64_t theirs = other.size();
    if (mine != theirs)
        return mine < theirs;
    return std::lexicographical_compare(ranges_.begin(), ranges_.end(), other.ranges_.begin(), other.ranges_.end());
}

std::ostream& operator<<(std::ostream& os, const TcpSequenceSpace::Space& space) {
    os << '{';
    const char* separator = "";
    for (const auto& range : space) {
        os << separator << '[' << range.first << ',' << range.second << '[';
        separator = ", ";
    }
    return os << '}';
}

// ---------------------------------------------------------------------------
// TcpSequenceSpace

TcpSequenceSpace::Space TcpSequenceSpace::sackOptionSpace(const TcpOptionSack* option) {
    Space space;
    if (option)
        for (const auto& block : option->getBlocks())
            space.add(block.first, block.second);
    return space;
}

TcpSequenceSpace::Space TcpSequenceSpace::computePacketSpace(const PacketPtr& packet) const {
    const TcpLayer* tcp = packet ? packet->getLayer<TcpLayer>() : nullptr;
    if (!tcp)
        return Space();
    // A segment without payload still takes one number, so that its space is not empty and can be
    // matched. The sum wraps modulo 2^32: sequence 0xFFFFFFFE with 4 bytes ends at 2 and is stored
    // as [0, 2) and [0xFFFFFFFE, 0).
    const uint32_t length = std::max<uint32_t>(uint32_t(payloadLength(*packet)), 1);
    return Space(tcp->getSequenceNumber(), tcp->getSequenceNumber() + length);
}

// Drops whole ranges rather than trimming them: with only [100, 200) sent, a claimed [150, 250)
// goes entirely. Returns true when something was dropped.
bool TcpSequenceSpace::restrictToTotalSpace(Space& space) const {
    const auto& ranges = space.getRanges();
    std::vector<bool> keep(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        keep[i] = total_.contains(ranges[i]);
    // A range running across 2^32 is stored as [x, 0) and [0, y); it is one
    // range all the same and lies inside the sent space whole or not at all.
    if (ranges.size() >= 2 && ranges.front().first == 0 && ranges.back().second == 0) {
        const bool both = keep.front() && keep.back();
        keep.front() = both;
        keep.back() = both;
    }
    Space removed;
    for (size_t i = 0; i < ranges.size(); ++i)
        if (!keep[i])
            removed.add(ranges[i]);
    if (removed.empty())
        return false;
    space.subtract(removed);
    return true;
}

TcpSequenceSpace::Space TcpSequenceSpace::computeAckedSpace(const PacketPtr& received) const {
    const TcpLayer* tcp = received ? received->getLayer<TcpLayer>() : nullptr;
    // The equality test also matters for a base of 0, where Space(0, 0) would mean the whole space
    // instead of nothing.
    if (!tcp || tcp->getAcknowledgementNumber() == base_)
        return Space();
    // Starts at the base each time, not at the last acknowledgement, so the sent segments have to
    // cover the base onwards without a gap. A number behind the base wraps: base 1000 with
    // acknowledgement 900 claims nearly the whole space.
    Space space(base_, tcp->getAcknowledgementNumber());
    Space claimed = space;
    restrictToTotalSpace(space);
    if (space.empty())
        throw AckException(std::move(claimed));
    return space;
}

TcpSequenceSpace::Space TcpSequenceSpace::computeSAckedSpace(const PacketPtr& received) const {
    const TcpOptionSack* option = received ? received->getLayer<TcpOptionSack>() : nullptr;
    if (!option)
        return Space();
    Space space = sackOptionSpace(option);
    Space claimed = space;
    restrictToTotalSpace(space);
    if (space.empty())
        throw SAckException(std::move(claimed));
    return space;
}

bool TcpSequenceSpace::addSentPacket(const PacketPtr& packet) {
    Space space = computePacketSpace(packet);
    total_.add(space);
    if (!unmatchedSent_.emplace(space, packet).second)
        return false;
    sentPackets_.emplace(std::move(space), packet);
    return true;
}

TcpSequenceSpace::PacketPtr TcpSequenceSpace::takeSentPacket(const Space& space) {
    // Nothing newly covered acknowledges nothing, not even a recorded
    // segment that occupies no sequence numbers (one without TCP).
    if (space.empty())
        return nullptr;
    auto it = unmatchedSent_.find(space);
    if (it == unmatchedSent_.end())
        return nullptr;
    matched_.add(space);
    PacketPtr packet = it->second;
    unmatchedSent_.erase(it);
    return packet;
}

// Tries an exact lookup first, then one with each waiting segment's space set aside. With [100,
// 120) waiting and [120, 130) sent, an acknowledgement of [100, 130) fits no segment as it stands,
// but without the waiting part it finds [120, 130).
TcpSequenceSpace::PacketPtr TcpSequenceSpace::matchSpace(const Space& space) {
    Space rest = space;
    rest.subtract(matched_);
    if (PacketPtr packet = takeSentPacket(rest))
        return packet;
    for (const auto& entry : unmatchedReceived_) {
        Space candidate = rest;
        candidate.subtract(entry.first);
        if (PacketPtr packet = takeSentPacket(candidate))
            return packet;
    }
    return nullptr;
}

TcpSequenceSpace::PacketPtr TcpSequenceSpace::matchReceivedPacket(const PacketPtr& received) {
    // Both computations may throw, so they come before the first change to a member.
    Space acked = computeAckedSpace(received);
    acked.add(computeSAckedSpace(received));
    acked_.add(acked);
    PacketPtr sent = matchSpace(acked);
    if (!sent)
        unmatchedReceived_.emplace(std::move(acked), received);
    return sent;
}

std::vector<std::pair<TcpSequenceSpace::PacketPtr, TcpSequenceSpace::PacketPtr>> TcpSequenceSpace::getLateMatches() {
    std::vector<std::pair<PacketPtr, PacketPtr>> matches;
    for (auto it = unmatchedReceived_.begin(); it != unmatchedReceived_.end();) {
        // Suppose [100, 120) waits while [100, 110) and [110, 120) were sent separately: once the
        // first is matched, the remainder identifies the second. Setting aside the entry's own
        // space leaves an empty candidate, which takeSentPacket turns down. An entry passed over
        // is not retried until the next call, even if a later match would help it.
        if (PacketPtr sent = matchSpace(it->first)) {
            matches.emplace_back(sent, it->second);
            it = unmatchedReceived_.erase(it);
        } else {
            ++it;
        }
    }
    return matches;
}

// One acknowledgement spanning two segments may match neither, yet acked_ covers both and they are
// left out here. The result follows the map order, smaller spaces first, not sequence order.
std::vector<TcpSequenceSpace::PacketPtr> TcpSequenceSpace::getUnackedPackets() const {
    std::vector<PacketPtr> packets;
    for (const auto& entry : unmatchedSent_) {
        const auto& ranges = entry.first.getRanges();
        if (std::any_of(ranges.begin(), ranges.end(), [this](const Range& r) { return !acked_.contains(r); }))
            packets.push_back(entry.second);
    }
    return packets;
}

std::ostream& operator<<(std::ostream& os, const TcpSequenceSpace& space) {
    os << "  total space: (" << space.total_.size() << ") " << space.total_ << '\n';
    os << "  acked space: (" << space.acked_.size() << ") " << space.acked_ << '\n';
    os << "matched space: (" << space.matched_.size() << ") " << space.matched_ << '\n';
    os << "     unacked pkts (sn): " << space.sentPackets_.size() << '\n';
    os << " unmatched pkts (sn/rc): " << space.unmatchedSent_.size() << '/' << space.unmatchedReceived_.size() << '\n';
    return os;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
