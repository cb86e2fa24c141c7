#pragma once
// Path-MTU measurement on one probe connection: probes whose IP total length
// is the size under test leave with the don't-fragment bit; each hop that
// reports "fragmentation needed" (ICMPv6: packet too big) lowers the size and
// is recorded; the destination's answer ends the search. A silent path falls
// back to ICMP echo probes on a second connection and then, when allowed, to
// a step mode that lowers the size by 100 bytes per unanswered probe. A size
// above the largest probe the connection can build is never tried: the
// search goes on from that probe's size, and reports no more than it.

#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"

#include <log4cxx/logger.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class PathMtuProbeTask : public prober::ProbeTask {
public:
    using PacketPtr = prober::PacketPtr;

    /// The smallest MTU of each family: every link carries packets this size.
    static constexpr int MIN_MTU_IPV4 = 68;
    static constexpr int MIN_MTU_IPV6 = 1280;

    class Results : public prober::ProbeTaskResult {
    public:
        Results(const asio::Endpoint& source, const asio::Endpoint& destination, int maxMtu);

        /// Accepts every result.
        void validate() override {}
        /// "Path MTU: <n>" and, after a step mode, " (step mode: <n>)"; no line end.
        std::string summary() override;
        /// The MTU line ("incomplete" when none was measured), then one
        /// "<address>: <mtu>" line per limiting point.
        std::string report() override;

        /// The path MTU found; -1: incomplete.
        int pathMtu;
        /// Size of the last step-mode probe; -1: no step mode.
        int stepModeMtu = -1;
        /// Address text and MTU of every point that limited the size, in order of discovery.
        std::vector<std::pair<std::string, int>> hops;
        bool icmpFallback = false;
    };

    PathMtuProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection, int maxMtu,
                     int waitTimeMs);

    /// Lets the task step down by 100 bytes per silent probe once the ICMP fallback failed too.
    void allowStepMode() { stepModeAllowed = true; }

    void start() override;
    void handlePacketSent(const PacketPtr& probe, boost::posix_time::time_duration sendTime,
                          const boost::system::error_code& error) override;
    bool handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                             const boost::posix_time::time_duration& captureTime) override;
    void handlePacketExpired(const PacketPtr& probe, boost::posix_time::time_duration timeout) override;
    void handlePacketDuplicated(const PacketPtr&, const boost::posix_time::time_duration&) override {}
    std::string getCaptureFilter() override;
    std::string getType() const override { return "mtu"; }
    void abort(const std::string& reason) override;

    const Results& getMtuResults() const { return *results; }

private:
    PacketPtr createProbePacket(int size);
    void sendProbePacket(const PacketPtr& probe);
    void fallbackToIcmpMode();
    void fallbackToStepMode();
    void stepDown();
    void markIncomplete();
    /// Ends the task (finishTask) with this status, with wrapUp as its last step.
    void finish(int status);
    /// The status set; a step-mode path MTU taken back (-1); the first
    /// connection back in place of a fall-back's.
    void wrapUp(int status);
    /// Runs `step`; an exception from it ends the task incomplete with
    /// INTERNAL_ERROR and the exception's text instead of leaving the handler.
    template <class Step> void guarded(const char* what, Step step);

    int maxMtu;
    int mtu;
    int waitTimeMs;
    Results* results;
    int mtuLimit;
    std::shared_ptr<net::Connection> initialConnection;
    int sentPackets = 0;
    bool stepModeAllowed = false;
    bool stepMode = false;
    /// The TCP sequence start was moved past the handshake's already.
    bool sequenceStarted = false;
};

} // namespace vx::ravlet
