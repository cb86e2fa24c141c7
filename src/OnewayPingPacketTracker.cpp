/*
 * Collects the send and arrival times of one-way pings per stream and turns them into loss, delay,
 * jitter and reordering figures. For each ping the caller first obtains the stream's record, which
 * also counts the DSCP value, and then offers the times to addPacket, which may refuse them. The
 * pings are kept in a map sorted by sequence number, so generateStreamStats gets everything from
 * one walk over neighbours. It leaves the record unchanged; erasing it is a separate call.
 */
#include "OnewayPingPacketTracker.h"

#include <log4cxx/logger.h>

#include <sstream>

namespace vx::ravlet {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("vx.ravlet");
const log4cxx::LoggerPtr sanityLogger = log4cxx::Logger::getLogger("vx.sanity");

static_assert(boost::posix_time::time_duration::ticks_per_second() == 1000000, "stamps are microsecond tick counts");

// Whole milliseconds since the epoch; a time that is not set gives its tick
// count divided by 1000 as well, which is what the dump shows for it.
int64_t wholeMilliseconds(const boost::posix_time::time_duration& time) { return time.total_milliseconds(); }

} // namespace

// lastSeen holds no time until getOrCreateTaskInstance sets it right after making the record.
OnewayPingPacketTracker::TaskInstanceInformation::TaskInstanceInformation(const std::string& sourceAddress,
                                                                          const std::string& destinationAddress,
                                                                          uint16_t sourcePort, uint16_t ipTotalLength)
    : sourceAddress(sourceAddress), destinationAddress(destinationAddress), sourcePort(sourcePort),
      ipTotalLength(ipTotalLength), lastSeen(boost::posix_time::not_a_date_time) {}

OnewayPingPacketTracker::OnewayPingPacketTracker(uint32_t expectedPackets, bool ignoreTailLoss)
    : expectedPackets_(expectedPackets), ignoreTailLoss_(ignoreTailLoss) {}

std::pair<bool, OnewayPingPacketTracker::TaskInstanceInformation*> OnewayPingPacketTracker::getOrCreateTaskInstance(
    const StreamKey& key, const std::string& destinationAddress, const std::string& sourceAddress, uint16_t sourcePort,
    uint16_t ipTotalLength, uint8_t dscp, const time_duration& arrivalTime) {
    // try_emplace builds a record only for a new key, which is why a stream keeps the addresses of
    // its first ping. The record takes the source address first while this method takes the
    // destination first; both are strings, so the compiler would not notice a swap.
    auto [entry, created] = streams_.try_emplace(key, sourceAddress, destinationAddress, sourcePort, ipTotalLength);
    TaskInstanceInformation& stream = entry->second;
    // Counted before addPacket decides, so duplicates and pings beyond the limit also weigh in the
    // DSCP choice.
    ++stream.dscpCounts[dscp];
    stream.lastSeen = arrivalTime;
    return {created, &stream};
}

bool OnewayPingPacketTracker::addPacket(TaskInstanceInformation& stream, uint32_t sequence,
                                        const time_duration& sendTime, const time_duration& arrivalTime) {
    // The cap keeps the loss figure from going negative: there are never more stored pings than
    // expected ones. With 0 expected packets every ping is refused.
    if (stream.packets.size() >= expectedPackets_) {
        return false;
    }
    // emplace leaves an existing entry alone, so the first arrival of a sequence number counts and
    // a later duplicate changes nothing.
    return stream.packets.emplace(sequence, PacketTimes{sendTime, arrivalTime}).second;
}

// Unlike getOrCreateTaskInstance, this makes no record and touches neither lastSeen nor the DSCP
// counts.
OnewayPingPacketTracker::TaskInstanceInformation* OnewayPingPacketTracker::findTaskInstance(const StreamKey& key) {
    const auto found = streams_.find(key);
    return found == streams_.end() ? nullptr : &found->second;
}

void OnewayPingPacketTracker::eraseTaskInstances(const StreamKey& key) { streams_.erase(key); }

OnewayPingPacketTracker::StreamStats OnewayPingPacketTracker::generateStreamStats(const TaskInstanceInformation& stream,
                                                                                  uint32_t seqStep,
                                                                                  const ComplaintSink& complain) const {
    uint64_t delaySum = 0;
    uint64_t delayCount = 0;
    uint64_t jitterSum = 0;
    uint64_t jitterCount = 0;
    uint64_t outOfOrder = 0;

    struct Previous {
        int64_t sequence;
        uint64_t arrival;
        bool valid;
        uint64_t delay;
    };
    bool first = true;
    Previous previous{};
    for (const auto& [sequence, times] : stream.packets) {
        const uint64_t arrival = static_cast<uint64_t>(wholeMilliseconds(times.arrivalTime));
        bool valid = false;
        uint64_t delay = 0;
        // A ping without a stamp gives no delay or jitter, but it still counts as received and
        // takes part in the reordering test.
        if (!times.sendTime.is_special()) {
            const uint64_t sent = static_cast<uint64_t>(wholeMilliseconds(times.sendTime));
            // A ping may arrive somewhat before its own stamp (the two clocks
            // differ); more than a second before it the stamp is not believed.
            const uint64_t floor = sent > 1000 ? sent - 1000 : 0;
            // Sent at 5000 ms, an arrival at 4200 is valid and one at 3900 is not. The floor stops
            // at 0 because the unsigned subtraction would wrap for a stamp below 1000.
            valid = arrival >= floor;
            if (valid) {
                // An arrival before the stamp, within the tolerated second, counts as a delay of 0
                // instead of wrapping to a huge number.
                delay = arrival - std::min(arrival, sent);
                delaySum += delay;
                ++delayCount;
            }
        }
        if (!first) {
            // The walk is in sequence order, so an arrival earlier than its predecessor's means
            // overtaking: pings 1, 2, 3 arriving at 10, 30, 20 ms count one. Equal milliseconds do
            // not count.
            if (arrival < previous.arrival) {
                ++outOfOrder;
            }
            const uint32_t next = static_cast<uint32_t>(previous.sequence) + seqStep;
            // Only direct neighbours with valid delays form a jitter pair. With a step of 1,
            // sequences 7 and 9 give none when 8 is lost. Delays of 20, 25 and 22 ms in a row give
            // 5 and 3, a jitter of 4.
            if (static_cast<uint32_t>(sequence) == next && valid && previous.valid) {
                // Delays are unsigned and can lie further apart than 32 bits hold
                // (a stamp far in the past): take the distance without narrowing.
                jitterSum += delay > previous.delay ? delay - previous.delay : previous.delay - delay;
                ++jitterCount;
            }
        }
        // Stored for an invalid ping too, so that ping drops out of the pairs on both its sides.
        previous = Previous{sequence, arrival, valid, delay};
        first = false;
    }

    StreamStats stats;
    stats.expected = static_cast<int32_t>(ignoreTailLoss_ ? expectedPacketsIgnoringTailLoss(stream.packets)
                                                          : static_cast<size_t>(expectedPackets_));
    stats.lost = stats.expected - static_cast<int32_t>(stream.packets.size());
    stats.dscp = mostFrequentDscp(stream);
    // Expected, lost and DSCP are already set here: an empty stream reports all its pings lost,
    // with delay and jitter left at -1.
    if (stream.packets.empty()) {
        return stats;
    }
    if (delayCount != 0) {
        stats.delay = static_cast<float>(delaySum) / static_cast<float>(delayCount);
        // This only raises the complaint; the large mean stays in the statistics.
        if (stats.delay > 1000.0f) {
            const std::string text = "Invalid oneway ping data: " + packetsToString(stream.packets);
            if (complain) {
                complain(text);
            } else {
                LOG4CXX_WARN(sanityLogger, text);
            }
        }
    }
    if (jitterCount != 0) {
        stats.jitter = static_cast<float>(jitterSum) / static_cast<float>(jitterCount);
    }
    stats.outOfOrder = static_cast<int32_t>(outOfOrder);
    return stats;
}

size_t OnewayPingPacketTracker::expectedPacketsIgnoringTailLoss(const PacketTrackerMap& packets) const {
    // An empty map has no first or last entry to read, and an expected count of 0 would make the
    // window's end below wrap when the first sequence is 0.
    if (packets.empty() || expectedPackets_ == 0) {
        return expectedPackets_;
    }
    // Sequence numbers are unsigned 32-bit; the window that starts at the
    // first one received may reach past 2^32, so it is computed in 64 bits.
    const uint64_t first = static_cast<uint32_t>(packets.begin()->first);
    const uint64_t last = static_cast<uint32_t>(packets.rbegin()->first);
    const uint64_t lastExpected = first + expectedPackets_ - 1;
    if (last > lastExpected) {
        LOG4CXX_DEBUG(logger, "Last sequence number is greater than the expected");
        return expectedPackets_;
    }
    const uint64_t tail = lastExpected - last;
    // A tail of up to 4 pings still counts as lost, and at least 10 must remain after the cut.
    // With 20 expected and 100 the first received, a last one of 109 leaves a tail of 10 and
    // returns 10; 108 would leave only 9, so 20 is returned. What remains equals last - first + 1,
    // never less than the number of distinct pings stored.
    if (tail > 4 && expectedPackets_ - tail > 9) {
        LOG4CXX_DEBUG(logger, "Ignoring tail loss (" << tail << "/" << expectedPackets_ << ")");
        return static_cast<size_t>(expectedPackets_ - tail);
    }
    return expectedPackets_;
}

uint8_t OnewayPingPacketTracker::mostFrequentDscp(const TaskInstanceInformation& stream) const {
    uint8_t dscp = 0;
    uint64_t highest = 0;
    // Ascending DSCP order with a strict comparison: a tie keeps the lower value.
    for (const auto& [value, count] : stream.dscpCounts) {
        // Without any counts the result stays 0.
        if (count > highest) {
            highest = count;
            dscp = value;
        }
    }
    return dscp;
}

std::string OnewayPingPacketTracker::packetsToString(const PacketTrackerMap& packets) {
    std::ostringstream text;
    text << "[";
    for (const auto& [sequence, times] : packets) {
        (void)sequence;
        // Sequence numbers are left out, so a gap in the stream does not show in the text.
        text << "(" << wholeMilliseconds(times.sendTime) << "," << wholeMilliseconds(times.arrivalTime) << "),";
    }
    text << "]";
    return text.str();
}

} // namespace vx::ravlet
