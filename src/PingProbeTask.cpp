/*
 * Measures round trips to a peer by sending `count` probes in a mode chosen from the connection's
 * protocols and the requested mode. After start, probes leave either as a burst followed by one
 * probe per counted reply or timer expiry, or as a prepared queue at a fixed rate.
 * handlePacketSent records each probe with the reply helper, and handlePacketArrived matches
 * captured packets to those records and updates the shared results. TCP SACK mode can switch to
 * SYN mode midway, which replaces the results and runs start again. Every ending goes through
 * wrapUp, which completes the statistics, puts back a borrowed TCP header and releases ports.
 */
#include "PingProbeTask.h"

#include "PingCaptureFilter.h"
#include "PingReplies.h"
#include "PingSourcePorts.h"
#include "PingTaskView.h"
#include "net/Connection.h"
#include "net/FragmentedReply.h"
#include "net/IcmpHeader.h"
#include "net/PacketAccess.h"
#include "net/RtpHeader.h"
#include "prober/IProbeTaskServices.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <deque>
#include <sstream>
#include <stdexcept>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using prober::ProbeMode;
using prober::ProbeTaskResult;

// How long SACK mode waits for a first recorded reply before it gives up or changes to SYN mode.
const time_duration SACK_CHECK_DELAY = boost::posix_time::seconds(1);
// Used when the hard deadline is a special value such as infinity, which cannot serve as a finite
// reply time.
const time_duration DEFAULT_REPLY_HORIZON = boost::posix_time::seconds(20);

std::string unsupportedMode(ProbeMode mode) { return "unsupported " + prober::probeModeName(mode) + " mode"; }

} // namespace

// ---------------------------------------------------------------------------
// Construction and settings

PingProbeTask::PingProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection, int count,
                             int intervalMs, int burst, int finalWaitMs, int closeWaitMs, int probePacketRate)
    : ProbeTask(logger, connection), count(count), requiredReplies(count), intervalMs(intervalMs),
      burst(std::min(count, burst)), finalWait(microseconds(int64_t(finalWaitMs) * 1000)),
      closeWait(microseconds(int64_t(closeWaitMs) * 1000)), probePacketRate(probePacketRate),
      // The rate sender never spaces its probes less than 1 ms apart.
      rateInterval(probePacketRate == 0 ? 0 : std::max(1, 1000 / std::max(1, probePacketRate))),
      sourcePorts(std::make_unique<PingSourcePorts>(makeView())), replies(std::make_unique<PingReplies>(makeView())) {
    // A negative rate must be refused here because the rest of the code tests only for zero and
    // non-zero to choose the sender.
    if (probePacketRate < 0) {
        throw std::invalid_argument("Ping probe rate must not be negative");
    }
    // The rate sender has no first burst to fall back on: with no probes it would hand the engine
    // an empty queue.
    if (probePacketRate > 0 && count < 1) {
        throw std::invalid_argument("Ping at a probe rate needs at least one probe");
    }
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Ping probe task probePacketRate=" << probePacketRate
                                                 << " interval=" << rateInterval << " count=" << count);
    // The mode must be settled before the results are made, since freshResults copies it into
    // them.
    mode = selectMode();
    probeMode_ = mode;
    replaceResults(freshResults(false));
}

// Defined here, where PingSourcePorts and PingReplies are complete types, as destroying the
// unique_ptr members requires.
PingProbeTask::~PingProbeTask() = default;

// Builds the callbacks through which the helpers reach the task. They read the members when
// called, so the helpers see a later mode or a replaced results object although they are
// constructed before the mode is selected.
PingTaskView PingProbeTask::makeView() {
    // The helpers call these only while the task exists: the task owns them.
    PingTaskView view;
    view.logger = [this]() -> const utils::logger_t& { return logger_; };
    view.connection = [this]() -> net::Connection& { return *connection_; };
    view.mode = [this] { return mode; };
    view.results = [this]() -> Results& { return *pingResults; };
    view.hasElapsed = [this](const time_duration& d) { return hasElapsed(d); };
    view.logSanityCheck = [this](const std::string& text) {
        // The sanity check is only logged, so a task without an engine skips it rather than
        // failing.
        if (const auto executor = tryEngine()) {
            executor->logSanityCheck(shared_from_this(), text);
        }
    };
    view.reopenSocket = [this] { engine()->reopenConnectionSocket(connection_, 0); };
    view.isSourcePortUsed = [this](uint16_t port) { return sourcePorts->isUsed(port); };
    // Matching a reply can therefore end the task or restart it in SYN mode from inside a helper's
    // call.
    view.sackConnectionReset = [this] { handleSackReset(); };
    return view;
}

// The layer 5 protocol decides first, so RTP, SIP and one-way TCP ignore the requested mode. Plain
// TCP follows the request, where TCP_DATA means the task may choose: SACK on an established
// connection, SYN otherwise.
ProbeMode PingProbeTask::selectMode() const {
    const net::Connection& connection = *connection_;
    switch (connection.getLayer5Protocol()) {
    case net::Layer5Protocol::RTP:
        return prober::RTP;
    case net::Layer5Protocol::ONEWAY_TCP:
        return prober::TCP_ONEWAY;
    case net::Layer5Protocol::SIP:
        return prober::SIP;
    default:
        break;
    }
    if (connection.getLayer4Protocol() == net::Layer4Protocol::TCP) {
        if (requestedMode == prober::TCP_DATA) {
            return connection.isEstablished() ? prober::TCP_SACK : prober::TCP_SYN;
        }
        if (requestedMode == prober::TCP_SYN || requestedMode == prober::TCP_SACK) {
            return requestedMode;
        }
        throw std::runtime_error("Unexpected ping mode " + std::to_string(static_cast<int>(requestedMode)));
    }
    if (connection.getLayer4Protocol() == net::Layer4Protocol::ICMP) {
        return prober::ICMP;
    }
    throw std::runtime_error("unsupported connection type: " + connection.toString(false));
}

// Mode, the base class's copy and the results' copy must change together, because reply handling,
// the engine's side and the report each read their own.
void PingProbeTask::setRequestedMode(ProbeMode requested) {
    requestedMode = requested;
    mode = selectMode();
    probeMode_ = mode;
    pingResults->mode = mode;
}

void PingProbeTask::setPacketSize(int size) {
    const net::Connection& connection = *connection_;
    int lowest = 0;
    if (connection.getLayer4Protocol() == net::Layer4Protocol::TCP) {
        lowest = 1;
    } else if (connection.getLayer4Protocol() != net::Layer4Protocol::ICMP) {
        throw std::runtime_error("Unsupported protocol on ping packet size");
    }
    const int mtu = connection.layer3_.isIpv6 ? connection.interface_.mtu6 : connection.interface_.mtu4;
    // Clamps to the MTU of the address family in use. With an MTU of 1500, a size of 2000 becomes
    // 1500; a size of 0 stays 0 for ICMP but becomes 1 for TCP.
    packetSize = std::max(lowest, std::min(size, mtu));
}

// Takes endpoints and mode as they are now, so callers that change the mode must do so first.
std::shared_ptr<PingProbeTask::Results> PingProbeTask::freshResults(bool permanent) const {
    return std::make_shared<Results>(connection_->getSourceEndpoint(), connection_->getDestinationEndpoint(), mode,
                                     permanent);
}

// results_ owns the object and pingResults is a typed raw pointer to the same one. Replacing
// results anywhere but here would leave that pointer dangling.
void PingProbeTask::replaceResults(std::shared_ptr<Results> fresh) {
    pingResults = fresh.get();
    results_ = std::move(fresh);
}

// Wall time is what send and capture times are compared with, in endTime and in the delay given to
// the reply observer.
time_duration PingProbeTask::wallNow() const { return engine()->wallClockNow(); }

// Monotonic time serves the TCP timestamps, which must not jump when the system clock is set.
time_duration PingProbeTask::monotonicNow() const { return engine()->monotonicNow(); }

// ---------------------------------------------------------------------------
// Start and probes

void PingProbeTask::refuse(const std::string& reason) {
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Ping not started: " << reason);
    // The reason goes into the results before finish, which completes that same object.
    pingResults->setError(reason);
    finish();
}

void PingProbeTask::start() {
    // The hard deadline and the reply horizon count from the first probe's
    // departure, not from here: before that probe can leave, the task may
    // wait for the engine (its ports, its capture's set-up behind those of
    // many other tasks), and that wait must not eat the time the peer has to
    // answer. The engine armed the deadline right before this call: it is
    // cancelled long before it could expire.
    cancelHardDeadline();
    net::Connection& connection = *connection_;
    // Checked before any header is touched, since the mode checks below and the packet builders
    // work on an open connection.
    if (!connection.isOpen()) {
        refuse("Connection not open.");
        return;
    }
    // Each mode probes through the header of its kind.
    bool usable = false;
    switch (mode) {
    case prober::TCP_SYN:
    case prober::TCP_SACK:
    case prober::TCP_ONEWAY:
        usable = connection.tcp() != nullptr;
        break;
    case prober::ICMP:
        usable = connection.icmp() != nullptr;
        break;
    case prober::RTP:
        usable = connection.udp() != nullptr && connection.rtpGenerator() != nullptr;
        break;
    case prober::SIP:
        usable = connection.udp() != nullptr && connection.sipGenerator() != nullptr;
        break;
    default:
        break;
    }
    if (!usable) {
        refuse(unsupportedMode(mode));
        return;
    }
    const auto executor = engine();
    startTime = executor->monotonicNow();
    endTime = wallNow() + replyHorizon();
    firstProbeLeft = false;
    switch (mode) {
    case prober::TCP_SYN:
        // SYN probes cannot use an established connection's state, so its header is saved and a
        // new socket opened. After a fallback from SACK this branch is skipped, because useSynMode
        // has already cleared the established flag.
        if (connection.isEstablished()) {
            useSynMode(false);
            executor->reopenConnectionSocket(connection_, 0);
        }
        sourcePorts->markUsed(connection_->getSourcePort());
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using SYN mode using random src ports.");
        break;
    case prober::TCP_SACK: {
        LOG4CXX_TRACE(logger_.logger,
                      logger_.prefix << "Using SACK mode with src port " << connection.getSourcePort() << ".");
        pingResults->mss = connection.getTcpMss();
        // Each SACK probe needs at least one byte of payload, as only sequence space that carries
        // data can be acknowledged.
        packetSize = std::max(packetSize, 1);
        const uint32_t base = connection.startPastUnsentByte();
        if (!connection.getTcpSackPermitted()) {
            LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Target doesn't support SACK mode.");
            // Only a request of TCP_DATA leaves the choice of mode to the task; an explicit SACK
            // request fails instead of silently measuring something else.
            if (requestedMode != prober::TCP_DATA) {
                pingResults->setError("Target doesn't support SACK mode");
                finish();
            } else {
                // This runs start again in SYN mode, so the outer call must return right after it
                // or a second set of probes would be sent.
                fallBackToSynMode(true);
            }
            return;
        }
        replies->startSequenceSpace(base);
        // Guards against a peer that never answers SACK probes. The timer is cancelled by the
        // first counted reply that does not end the task.
        sackCheckTimer = executor->scheduleTaskTimeout(shared_from_this(), SACK_CHECK_DELAY, SACK_CHECK_TIMER);
        break;
    }
    case prober::ICMP: {
        const net::IcmpHeader& icmp = *connection.icmp();
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using ICMP mode with ID " << icmp.id_ << " and SEQ: ["
                                                     << icmp.sequence_ << ", " << count + icmp.sequence_ << "].");
        break;
    }
    case prober::RTP: {
        connection.startRtpRequests();
        const int sequence = connection.rtpGenerator()->getSequence();
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using RTP mode with task_id " << connection.taskId_
                                                     << " and seq: [" << sequence << ", " << count + sequence << "].");
        break;
    }
    case prober::TCP_ONEWAY:
        connection.startOnewayClockOffsets();
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using TCP oneway mode.");
        break;
    case prober::SIP:
        // All ports are taken before the first probe, so the capture filter can list them from the
        // beginning.
        sourcePorts->takeSipPorts(count);
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Using SIP mode.");
        break;
    default:
        break;
    }
    // A rate of 0 selects sending paced by replies and timers; any other rate queues all probes
    // now.
    if (probePacketRate == 0) {
        sendFirstBurst();
    } else {
        scheduleRateSending();
    }
}

// Moves the connection on to the next probe and builds its packet. probesCreated must still be the
// index of this probe, counted from 0, so callers increase it only afterwards.
PingProbeTask::PacketPtr PingProbeTask::createProbePacket() {
    net::Connection& connection = *connection_;
    switch (mode) {
    case prober::TCP_SYN:
        // The first probe keeps the port the connection already has; each later one needs a new
        // port, so that its answer can be told from the others.
        if (probesCreated > 0) {
            sourcePorts->reopenUntilUnused();
        }
        // Microseconds since start, cut to the 32 bits of a TCP timestamp, so the value wraps
        // after about 71 minutes.
        connection_->setTcpTimestamp(static_cast<uint32_t>((monotonicNow() - startTime).total_microseconds()));
        sourcePorts->markUsed(connection_->getSourcePort());
        return connection_->buildPacket(0, net::zeroPayload);
    case prober::TCP_SACK:
        // One byte apart, so that every probe has sequence space of its own.
        connection.nextTcpSequence(1);
        return connection.buildPacket(static_cast<std::size_t>(packetSize), net::zeroPayload);
    case prober::ICMP:
        connection.nextEchoSequence();
        return connection.buildPacket(static_cast<std::size_t>(packetSize), net::zeroPayload);
    case prober::RTP:
        connection.nextRtpSequence(wallNow());
        return connection.buildPacket(0, net::zeroPayload);
    case prober::TCP_ONEWAY: {
        // Built before the offset moves on, so the first probe carries the starting offset set in
        // start.
        PacketPtr probe = connection.buildPacket(0, net::zeroPayload);
        connection.nextOnewayClockOffset();
        return probe;
    }
    case prober::SIP:
        if (probesCreated > 0) {
            // The index picks the port: probe 0 stays on the connection's present port, and probe
            // 1 moves to the port held for index 1.
            sourcePorts->moveToSipPortOf(probesCreated);
        }
        sourcePorts->markUsed(connection_->getSourcePort());
        connection_->nextSipTransaction();
        return connection_->buildPacket(0, net::zeroPayload);
    default:
        throw std::runtime_error(unsupportedMode(mode));
    }
}

// The loop tests the shared counter rather than one of its own. If a failed send releases another
// probe from within sendProbe, that probe counts towards the burst too.
void PingProbeTask::sendFirstBurst() {
    probesCreated = 0;
    while (probesCreated < burst && !isFinished()) {
        const PacketPtr probe = createProbePacket();
        // Counted before it leaves: a failed send may release the next probe at once.
        ++probesCreated;
        sendProbe(probe);
    }
    scheduleProbeTimer();
}

// All probes share one end time. With a horizon of 20 s, a probe sent 3 s after the first left
// gets a timeout of 17 s.
void PingProbeTask::sendProbe(const PacketPtr& packet) {
    if (isFinished()) {
        return;
    }
    const auto executor = engine();
    // The first probe has the whole horizon: it begins when that probe leaves.
    const time_duration timeout = firstProbeLeft ? endTime - executor->wallClockNow() : replyHorizon();
    executor->sendTaskPacket(shared_from_this(), packet, timeout, true, prober::BeforeSendHook());
}

// The hard deadline doubles as the reply time whenever it is finite.
time_duration PingProbeTask::replyHorizon() const {
    return hardDeadline_.is_special() ? DEFAULT_REPLY_HORIZON : hardDeadline_;
}

// Reached from a counted reply, a timer or a failed send. It does nothing at a fixed rate, where
// the queue already holds every probe, nor once the TCP socket is closing or all probes are made.
void PingProbeTask::sendNextProbe() {
    if (probePacketRate != 0 || closing || probesCreated >= count || isFinished()) {
        return;
    }
    const PacketPtr probe = createProbePacket();
    ++probesCreated;
    sendProbe(probe);
    scheduleProbeTimer();
}

void PingProbeTask::scheduleProbeTimer() {
    if (isFinished()) {
        return;
    }
    const auto executor = engine();
    // One probe timer at a time.
    cancelProbeTimer();
    // With every probe made, the timer changes from pacing to waiting for the last replies. SACK
    // mode gets a further stage, in which the socket is closed before the task ends.
    if (probesCreated >= count) {
        probeTimer = executor->scheduleTaskTimeout(shared_from_this(), finalWait,
                                                   mode == prober::TCP_SACK ? SACK_CLOSE_TIMER : END_TIMER);
        return;
    }
    // Once an average round trip is known, the pace follows it: 40 ms gives a delay of 60 ms.
    // Until then the configured interval applies.
    const time_duration delay = pingResults->rttAvg > 0
                                    ? milliseconds(static_cast<int64_t>(double(pingResults->rttAvg) * 1.5))
                                    : milliseconds(intervalMs);
    probeTimer = executor->scheduleTaskTimeout(shared_from_this(), delay, NEXT_PROBE_TIMER);
}

// Builds every probe up front and leaves the spacing to the engine. probesCreated therefore equals
// count from here on, and replies release nothing.
void PingProbeTask::scheduleRateSending() {
    const auto executor = engine();
    probesCreated = 0;
    std::deque<PacketPtr> queue;
    while (probesCreated < count) {
        queue.push_back(createProbePacket());
        ++probesCreated;
    }
    // Whole milliseconds from the constructor: 50 probes a second give 20 ms, 3 give 333 ms, and
    // 5000 would give 0 but are held at 1 ms.
    const time_duration interval = milliseconds(rateInterval);
    executor->schedulePeriodicPacketsByTask(shared_from_this(), queue, interval, true, prober::BeforeSendHook());
    // The final wait begins after the queue has had time to drain. For 100 probes 20 ms apart,
    // 2000 ms are added to it.
    const time_duration endWait =
        finalWait.is_special() ? finalWait : finalWait + milliseconds(int64_t(count) * rateInterval);
    probeTimer = executor->scheduleTaskTimeout(shared_from_this(), endWait, END_TIMER);
}

void PingProbeTask::cancelProbeTimer() {
    if (probeTimer) {
        probeTimer->cancel();
        probeTimer.reset();
    }
}

void PingProbeTask::cancelSackCheckTimer() {
    if (sackCheckTimer) {
        sackCheckTimer->cancel();
        sackCheckTimer.reset();
    }
}

// ---------------------------------------------------------------------------
// Timers and the SYN fallback

void PingProbeTask::handleTimeout(int timerId) {
    if (isFinished()) {
        return;
    }
    switch (timerId) {
    case END_TIMER: {
        // Only one-way TCP reports silence as NO_RESPONSE. The other modes end with SUCCESS even
        // without replies, and the loss shows in the sent and received counts.
        const bool silent = mode == prober::TCP_ONEWAY && pingResults->received == 0 && requiredReplies != 0;
        pingResults->setStatus(silent ? ProbeTaskResult::NO_RESPONSE : ProbeTaskResult::SUCCESS);
        finish();
        return;
    }
    case SACK_CLOSE_TIMER: {
        // Replies still on their way are counted from now on, not timed.
        connection_->closeTcpSocket();
        replies->setLateRepliesOnly();
        // Stops sendNextProbe, since a late reply must not put a new probe on the closed socket.
        closing = true;
        probeTimer = engine()->scheduleTaskTimeout(shared_from_this(), closeWait, END_TIMER);
        return;
    }
    case SACK_CHECK_TIMER:
        // The timer may fire after a change of mode or after a reply was recorded; in both cases
        // there is nothing left to decide.
        if (mode != prober::TCP_SACK || !pingResults->replies.empty()) {
            return;
        }
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Timeout occurred and no messages received from server.");
        if (requestedMode != prober::TCP_DATA) {
            pingResults->setStatus(ProbeTaskResult::SUCCESS);
            finish();
        } else {
            fallBackToSynMode(true);
        }
        return;
    default:
        sendNextProbe();
        return;
    }
}

// Resets everything gathered so far, so that SYN results do not mix with earlier ones. It neither
// changes the mode nor opens a socket; the callers do that.
void PingProbeTask::useSynMode(bool permanent) {
    replies->restart();
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Falling back to SYN mode (suggested as "
                                                 << (permanent ? "permanent" : "temporary") << ").");
    // The header is borrowed once only. A second pass would otherwise overwrite the saved header
    // and established flag with those of the SYN probes.
    if (!savedTcpHeader) {
        const net::Connection::LentTcpHeader lent = connection_->lendTcpHeader();
        savedTcpHeader = lent.header;
        savedEstablished = lent.established;
    }
    // Must follow the saving above, which records the flag's former value.
    connection_->setEstablished(false);
    cancelProbeTimer();
    cancelSackCheckTimer();
    // Cancelled and armed again so that the SYN attempt gets a full deadline instead of what SACK
    // mode left over.
    cancelHardDeadline();
    armHardDeadline();
    reportedErrors.clear();
    duplicates = 0;
    closing = false;
    replaceResults(freshResults(permanent));
}

// Restarts the whole task in SYN mode. The check on the mode makes a repeated call harmless, for
// instance when several events each ask for the fallback.
void PingProbeTask::fallBackToSynMode(bool permanent) {
    if (mode != prober::TCP_SACK) {
        return;
    }
    const auto executor = engine();
    // Changed before useSynMode, whose fresh results copy the mode.
    mode = prober::TCP_SYN;
    probeMode_ = mode;
    useSynMode(permanent);
    if (probePacketRate > 0) {
        // Only the rate sender has probes queued.
        executor->cancelPeriodicSending(shared_from_this(), milliseconds(rateInterval));
    }
    // Needed before start, which reopens the socket only for a connection still marked as
    // established.
    executor->reopenConnectionSocket(connection_, 0);
    start();
}

// A reset ends an explicit SACK ping with an error, while a TCP_DATA request goes on with SYN
// probes.
void PingProbeTask::handleSackReset() {
    if (requestedMode != prober::TCP_DATA) {
        *pingResults = *freshResults(false);
        pingResults->setError("Failed to calculate end to end metrics");
        resetMatchingState();
        finish();
    } else {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Got RST from server without SACK.");
        fallBackToSynMode(true);
    }
}

// Clearing the saved header makes a second call do nothing, and a task that never borrowed one is
// left alone.
void PingProbeTask::restoreTcpHeader() {
    if (savedTcpHeader) {
        connection_->restoreTcpHeader(net::Connection::LentTcpHeader{savedTcpHeader, savedEstablished});
        savedTcpHeader.reset();
    }
}

// ---------------------------------------------------------------------------
// Sends

void PingProbeTask::printError(const boost::system::error_code& error) {
    // insert reports false for a code already in the set, so each error value is logged once until
    // a fallback clears the set.
    if (!reportedErrors.insert(error.value()).second) {
        return;
    }
    LOG4CXX_WARN(logger_.logger, logger_.prefix << "Error: " << error.message() << ". Ignoring similar errors.");
}

// Called with the outcome of a send. A failed first probe starts the task's clock just as a
// successful one does, so the task still ends in time.
void PingProbeTask::handlePacketSent(const PacketPtr& packet, time_duration sendTime,
                                     const boost::system::error_code& error) {
    if (isFinished()) {
        return;
    }
    if (!firstProbeLeft) {
        // The task's time runs from here (see start).
        firstProbeLeft = true;
        endTime = sendTime + replyHorizon();
        if (hasStarted()) {
            armHardDeadline();
        }
    }
    if (error) {
        printError(error);
        // A packet too long for the socket ends the task, while other errors cost only the one
        // probe.
        if (error.value() == EMSGSIZE) {
            pingResults->setError(error.message());
            finish();
            return;
        }
    }
    // Packets that are not probes may start the clock above but must not raise the sent count,
    // which would look like loss.
    if (!replies->isProbePacket(packet)) {
        return;
    }
    ++pingResults->sent;
    replies->addProbe(packet, ProbeRecord{static_cast<uint16_t>(pingResults->sent), sendTime});
    if (error) {
        // Counted as sent and lost; the next probe need not wait.
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Error in handlePacketSent " << error.category().name() << ":"
                                                     << error.value());
        // The pending timer is dropped first, so that it cannot release a further probe on top of
        // the one released here.
        cancelProbeTimer();
        handleTimeout(NEXT_PROBE_TIMER);
    }
}

// ---------------------------------------------------------------------------
// Replies

bool PingProbeTask::handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                                        const time_duration& captureTime) {
    if (isFinished() || !replies->isProbePacket(sent)) {
        return false;
    }
    const pkt::IcmpLayer* icmp = received->getIcmpLayer();
    if (icmp != nullptr && net::isIcmpError(icmp) && net::icmpQuoteMatches(*sent, *received)) {
        // An ICMP error quoting the probe ends the ping at once. The results so far are dropped,
        // and the report holds only the error.
        auto fresh = freshResults(false);
        fresh->setError("ICMP " + prober::icmpDescription(icmp->getVersion() == 4, icmp->getType(), icmp->getCode()));
        replaceResults(fresh);
        finish();
        return true;
    }
    // The matching form may differ from the captured packet, which is kept for its size and TCP
    // options.
    const PacketPtr reply = net::replyForMatching(received, connection_->getLayer5Protocol());
    // Finished is tested again because matching can report a reset through the view, and that may
    // have ended the task.
    if (!replies->packetMatchesResponse(sent, reply) || isFinished()) {
        return false;
    }

    if (mode == prober::TCP_SACK) {
        const PingReplies::SackAnswer answer = replies->takeSackReply(received, captureTime);
        if (answer == PingReplies::SackAnswer::BAD_ACK) {
            return true;
        }
        if (answer == PingReplies::SackAnswer::UNUSABLE) {
            // Too few good replies so far mean that SACK does not work with this peer. Past the
            // threshold, an unusable answer is just counted as a duplicate.
            if (pingResults->received < sackFallbackThreshold) {
                if (requestedMode == prober::TCP_DATA) {
                    fallBackToSynMode(false);
                } else {
                    LOG4CXX_TRACE(logger_.logger,
                                  logger_.prefix << "Should fall back to SYN mode but sticking to SACK mode");
                }
            } else {
                handlePacketDuplicated(received, captureTime);
            }
            return true;
        }
        if (answer == PingReplies::SackAnswer::RECORDED) {
            const float handshakeRtt = static_cast<float>(connection_->rttMs_);
            // Compares the first burst with the handshake, whose round trip serves as the
            // yardstick. With a handshake of 100 ms, a minimum of 45 ms is below half and
            // distrusted. Handshakes of 10 ms or less are not judged, as small differences would
            // weigh too much.
            if (pingResults->replies.size() == static_cast<std::size_t>(burst) && handshakeRtt > 10 &&
                pingResults->rttMin < handshakeRtt / 2) {
                std::ostringstream text;
                text << "Latency in sack mode may be incorrect (syn mode: " << connection_->rttMs_
                     << " ms vs sack mode: " << pingResults->rttMin << " ms)";
                if (requestedMode == prober::TCP_DATA) {
                    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << text.str());
                    fallBackToSynMode(true);
                    return true;
                }
                LOG4CXX_DEBUG(logger_.logger, logger_.prefix << text.str() << ". Sticking to SACK mode");
            }
        }
    } else {
        replies->addMatchingResult(sent, reply, captureTime, received->getSize());
        // The smallest MSS among the SYN answers is kept, and -1 stands for none seen yet.
        uint16_t mss = 0;
        if (mode == prober::TCP_SYN && net::getMssOption(*received, mss) &&
            (pingResults->mss == -1 || pingResults->mss > mss)) {
            pingResults->mss = mss;
        }
    }

    ++pingResults->received;
    if (replyObserver && !pingResults->replies.empty()) {
        // The wait as captured: a reply's round trip leaves out the time an
        // RTP peer says it held the probe, which the reply took all the same.
        const time_duration waited = replies->latestWait();
        // Reply times are kept in milliseconds, so 12.5 becomes 12500 microseconds.
        const auto rtt =
            waited.is_special()
                ? boost::posix_time::microseconds(static_cast<int64_t>(pingResults->replies.back().rtt * 1000))
                : waited;
        // The second argument is how long the reply took from capture to this point.
        replyObserver(rtt, wallNow() - captureTime);
    }
    // Tested before another probe is released, so the final reply ends the task without waiting
    // for the timer. A requirement of 0 never matches here, as at least one reply has been
    // counted, and the task runs until its timers end it.
    if (pingResults->received == requiredReplies) {
        pingResults->setStatus(ProbeTaskResult::SUCCESS);
        finish();
        return true;
    }
    // Each counted reply releases the next probe.
    sendNextProbe();
    cancelSackCheckTimer();
    return true;
}

void PingProbeTask::handlePacketDuplicated(const PacketPtr&, const time_duration&) { ++duplicates; }

// ---------------------------------------------------------------------------
// The end

void PingProbeTask::resetMatchingState() {
    replies->clear();
    duplicates = 0;
}

// Turns the running sums into final figures in place. It must run once per set of results, because
// a second pass would take the finished deviations for sums.
void PingProbeTask::setResults() {
    Results& r = *pingResults;
    int64_t ackEstimate = 0;
    // SACK mode can learn more from the acknowledged range than from single replies. Ten probes of
    // 100 bytes, one byte apart, cover 109 bytes, and 109 - 100 + 1 gives 10. The larger of this
    // estimate and the counted replies is used.
    if (mode == prober::TCP_SACK && replies->hasSequenceSpace()) {
        replies->recordLateMatches();
        // The probes the acknowledged space covers: one byte apart, packetSize bytes long.
        ackEstimate = replies->acknowledgedBytes() - packetSize + 1;
    }
    // Duplicates stay out of `received`: counted in, they would hide loss.
    r.received = static_cast<int>(std::max<int64_t>(ackEstimate, r.received));
    // Replies held by the helper have no part in the divisor; the check below also avoids dividing
    // by zero when nothing was received.
    const int n = r.received - static_cast<int>(replies->heldReplies());
    if (n > 0) {
        r.rttStddev = std::sqrt(r.rttStddev / static_cast<float>(n));
        float deviations = 0;
        for (const auto& reply : r.replies) {
            deviations += std::fabs(r.rttAvg - reply.rtt);
        }
        r.rttMdev = (r.rttMdev + deviations) / static_cast<float>(n);
    }
    uint32_t captured = 0;
    uint32_t dropped = 0;
    // Part of the task's end: without an engine there are no statistics.
    const auto executor = tryEngine();
    // With 90 packets captured and 10 dropped the ratio is 0.1; with no packets at all it is set
    // to 0 instead of dividing by zero.
    if (executor && executor->getPcapStats(shared_from_this(), captured, dropped)) {
        const uint64_t total = uint64_t(captured) + dropped;
        r.dropRatio = total == 0 ? 0 : static_cast<float>(dropped) / static_cast<float>(total);
    }
    // -1 marks a minimum that was never set, and is reported as 0.
    if (r.rttMin == -1) {
        r.rttMin = 0;
    }
    // Sorted before the kind is chosen, because SIP takes the kind of the last reply in this
    // order.
    std::stable_sort(r.replies.begin(), r.replies.end());
    if (connection_->getLayer5Protocol() == net::Layer5Protocol::SIP) {
        if (!r.replies.empty()) {
            r.replyKind = r.replies.back().kind;
        }
    } else {
        std::array<int, 5> kinds{};
        for (const auto& reply : r.replies) {
            if (reply.kind >= 0 && reply.kind < 5) {
                ++kinds[static_cast<std::size_t>(reply.kind)];
            }
        }
        // The most frequent kind wins. max_element returns the first maximum, so a tie goes to the
        // lower number, and no replies at all give 0.
        r.replyKind = static_cast<int>(std::max_element(kinds.begin(), kinds.end()) - kinds.begin());
    }
}

void PingProbeTask::finish() {
    finishTask([this] { wrapUp(); });
}

// The order matters: timers go first so that none fires into a finished task, and the statistics
// are computed before the header and ports are given up.
void PingProbeTask::wrapUp() {
    cancelProbeTimer();
    cancelSackCheckTimer();
    setResults();
    restoreTcpHeader();
    // The SIP probes' ports go, but for the connection's own (the last
    // probe's), which its header keeps.
    sourcePorts->release();
}

// Sets the error inside the callback, so it is written only if finishTask runs it. The reason is
// captured by reference and must be used before this call returns.
void PingProbeTask::abort(const std::string& reason) {
    finishTask([this, &reason] {
        pingResults->setError(reason);
        wrapUp();
    });
}

// The text depends on the current mode, so it changes after a fallback to SYN. Modes other than
// SIP pass no ports, and RTP then filters on the connection's own source port.
std::string PingProbeTask::getCaptureFilter() {
    // The ports of all SIP probes: the filter stays the same from the first
    // probe to the last, and one capture serves them all.
    return PingCaptureFilter::text(*connection_, mode,
                                   mode == prober::SIP ? sourcePorts->sipPorts() : std::vector<uint16_t>());
}

} // namespace vx::ravlet
