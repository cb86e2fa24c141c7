/*
 * Finds the largest packet a path carries by sending probes of the current size, mtu, and lowering
 * it whenever a router reports a smaller limit. start sends the first probe of a mode; after that
 * the engine's callbacks for an arrived, expired or failed packet decide whether to send again,
 * change mode or end. Silence leads from the first connection to an ICMP one and then, where
 * allowed, to fixed steps downward. The handlers share mtu, stepMode, connection_ and the results,
 * so a mode change must update these before it calls start again. The endings pass through
 * finishTask, inside which wrapUp sets the status and puts the first connection back.
 */
#include "PathMtuProbeTask.h"

#include "PathReplyRules.h"
#include "net/Connection.h"
#include "net/PacketAccess.h"
#include "net/RouteFactory.h"
#include "prober/IProbeTaskServices.h"

#include <boost/system/system_error.hpp>
#include <log4cxx/level.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;
using boost::posix_time::microseconds;
using prober::ProbeTaskResult;

constexpr int STEP_SIZE = 100;
// Step mode gives up at the first timeout once this many probes are sent. From an unanswered 1500
// it tries 1400, 1300 and so on down to 500.
constexpr int STEP_PROBES = 10;

// Names the category as well as the number, since a number means little without it: EINVAL on
// Linux reads "system:22".
std::string errorText(const boost::system::error_code& error) {
    std::ostringstream text;
    text << error.category().name() << ":" << error.value();
    return text.str();
}

} // namespace

PathMtuProbeTask::Results::Results(const asio::Endpoint& source, const asio::Endpoint& destination, int maxMtu)
    : ProbeTaskResult(source, destination, 0, 0, 0, 0, 0, ""), pathMtu(maxMtu) {}

std::string PathMtuProbeTask::Results::summary() {
    std::string text = "Path MTU: " + std::to_string(pathMtu);
    if (stepModeMtu != -1) {
        text += " (step mode: " + std::to_string(stepModeMtu) + ")";
    }
    return text;
}

std::string PathMtuProbeTask::Results::report() {
    std::string text;
    // A finished step mode comes here too, because wrapUp clears pathMtu: an answer at 1300 reads
    // "Path MTU: incomplete (step mode: 1300)".
    if (pathMtu == -1) {
        text = "Path MTU: incomplete";
        if (stepModeMtu != -1) {
            text += " (step mode: " + std::to_string(stepModeMtu) + ")";
        }
        text += "\n";
    } else {
        text = "Path MTU: " + std::to_string(pathMtu) + "\n";
    }
    for (const auto& hop : hops) {
        text += hop.first + ": " + std::to_string(hop.second) + "\n";
    }
    return text;
}

PathMtuProbeTask::PathMtuProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection>& connection,
                                   int maxMtu, int waitTimeMs)
    : ProbeTask(logger, connection), maxMtu(maxMtu), mtu(maxMtu), waitTimeMs(waitTimeMs), mtuLimit(maxMtu) {
    // The result's path MTU starts at the maximum MTU.
    auto result =
        std::make_shared<Results>(connection->getSourceEndpoint(), connection->getDestinationEndpoint(), this->maxMtu);
    // A typed pointer to the object that results_ owns; it is valid only while results_ holds that
    // object.
    results = result.get();
    results_ = result;
}

// The filter follows the current connection_, so a capture has to be stopped with it before
// connection_ is replaced.
std::string PathMtuProbeTask::getCaptureFilter() { return PathReplyRules::buildCaptureFilter(*connection_); }

// The size is that of the whole packet: 1500 with 28 bytes of headers leaves a payload of 1472.
// The connection advances first, so that header size and packet both belong to the new probe.
PathMtuProbeTask::PacketPtr PathMtuProbeTask::createProbePacket(int size) {
    net::Connection& connection = *connection_;
    connection.advanceToNextProbe();
    const int headers = static_cast<int>(connection.probeHeaderSize());
    // Headers longer than the size: the probe comes out oversized and ends the task.
    const std::size_t payload = size >= headers ? static_cast<std::size_t>(size - headers) : net::MAX_PAYLOAD_SIZE;
    return connection.buildPacket(payload, net::zeroPayload);
}

// Checks the packet's real length against mtu before sending. A longer one ends the task without a
// figure, a shorter one lowers mtu to its own length, and an equal one goes out as it is.
void PathMtuProbeTask::sendProbePacket(const PacketPtr& probe) {
    const auto length = static_cast<long>(probe->getSize());
    if (length > mtu) {
        LOG4CXX_TRACE(logger_.logger,
                      logger_.prefix << "Probe larger than current MTU (" << length << " > " << mtu << "):");
        net::logPacket(logger_.logger, probe, log4cxx::Level::getTrace());
        markIncomplete();
        // The status is SUCCESS although no MTU was found; the -1 in the figures tells the
        // difference.
        finish(ProbeTaskResult::SUCCESS);
        return;
    }
    if (length < mtu) {
        // The size is above the largest probe the connection can build (its
        // payload is cut): the probe's own size is the one under test, and
        // the most its answer can show.
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Size " << mtu << " is above the largest probe; trying "
                                                     << length << " instead");
        mtu = static_cast<int>(length);
        if (results->pathMtu > mtu) {
            results->pathMtu = mtu;
        }
        if (stepMode) {
            results->stepModeMtu = mtu;
        }
    }
    const auto executor = engine();
    // Both fallbacks reset this count, so in step mode it covers the probes of that mode alone.
    ++sentPackets;
    // The wait is widened before the multiplication: 3000000 ms are 3000000000 microseconds, more
    // than a 32-bit int holds.
    executor->sendTaskPacket(shared_from_this(), probe, microseconds(int64_t(waitTimeMs) * 1000), true,
                             prober::BeforeSendHook());
}

// Sends the first probe of each mode. Both fallbacks call it again after switching connection_,
// and what it throws then is caught by guarded or by handlePacketExpired.
void PathMtuProbeTask::start() {
    net::Connection& connection = *connection_;
    if (!connection.isOpen()) {
        throw std::runtime_error("Connection not open.");
    }
    if (connection.layer3_.sourceAddress == connection.layer3_.destinationAddress) {
        // A probe to ourselves would be captured as its own answer.
        results->pathMtu = -1;
        finish(ProbeTaskResult::SUCCESS);
        return;
    }
    const int localMtu = connection.layer3_.isIpv6 ? connection.interface_.mtu6 : connection.interface_.mtu4;
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Local MTU: " << localMtu);
    // An interface that takes more than the largest probe limits nothing.
    const auto largestProbe = static_cast<long>(connection.probeHeaderSize() + net::MAX_PAYLOAD_SIZE);
    // The local interface counts as the first hop. With a limit of 9000 and an interface of 1500
    // probing starts at 1500; with a limit of 1400 it stays at 1400 and no hop is added. The check
    // for empty hops keeps a restart after a fallback from raising mtu above what a router has
    // already reported.
    if (!stepMode && localMtu > 0 && results->hops.empty() && mtuLimit >= localMtu && largestProbe >= localMtu) {
        mtu = localMtu;
        results->pathMtu = localMtu;
        results->hops.emplace_back(connection.layer3_.sourceAddress.to_string(), localMtu);
    }
    if (!sequenceStarted) {
        // Once only: start runs again after each fallback.
        sequenceStarted = connection.startPastHandshake();
    }
    connection.startRtpRequests();
    sendProbePacket(createProbePacket(mtu));
}

// Runs a step that may throw inside an engine callback and turns the exception into an
// INTERNAL_ERROR result, so that the task still ends with a report.
template <class Step> void PathMtuProbeTask::guarded(const char* what, Step step) {
    try {
        step();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << what << ": " << e.what());
        const std::string text = std::string(what) + ": " + e.what();
        // finishTask is called directly, not through finish, so that the figures, error text and
        // status change together. The lambda refers to the local text and must not outlive this
        // block.
        finishTask([this, &text] {
            markIncomplete();
            results->setError(text);
            wrapUp(ProbeTaskResult::INTERNAL_ERROR);
        });
    }
}

// Returns false when the packet settles nothing, which leaves the probe waiting for its answer or
// timeout, and true once the task has ended or moved on to a smaller probe.
bool PathMtuProbeTask::handlePacketArrived(const PacketPtr& sent, const PacketPtr& received,
                                           const boost::posix_time::time_duration&) {
    if (isFinished()) {
        return false;
    }
    bool fromDestination = false;
    if (!PathReplyRules::isResponse(*connection_, sent, received, fromDestination)) {
        return false;
    }
    const std::string from = net::getPacketSourceIp(*received);
    // Null for an answer that is not ICMP, such as a TCP reply; it skips the report handling and
    // is judged at the end by its sender.
    const pkt::IcmpLayer* icmp = received->getIcmpLayer();
    bool mtuReport = false;
    if (icmp != nullptr) {
        if (icmp->getVersion() == 4) {
            mtuReport = icmp->getType() == pkt::Icmpv4Layer::DESTINATION_UNREACHABLE &&
                        icmp->getCode() == pkt::Icmpv4Layer::FRAGMENTATION_NEEDED;
            // A redirect says nothing about the size. Without this return it would reach the end
            // of the method and finish the task while the real answer may still come.
            if (icmp->getType() == pkt::Icmpv4Layer::REDIRECT) {
                LOG4CXX_TRACE(logger_.logger,
                              logger_.prefix << "Received ICMP redirect from" << from << " during PMTUD");
                return false;
            }
        } else {
            mtuReport = icmp->getType() == pkt::Icmpv6Layer::PACKET_TOO_BIG;
            if (icmp->getType() == pkt::Icmpv6Layer::REDIRECT) {
                LOG4CXX_TRACE(logger_.logger,
                              logger_.prefix << "Received ICMP redirect from" << from << " during PMTUD");
                return false;
            }
        }
    }
    if (mtuReport) {
        // ICMPv4 carries the next hop's MTU in the low 16 bits of this word: 0x000005d4 gives
        // 1492.
        const int reported = static_cast<int>(icmp->getRestOfHeader() & 0xffff);
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Received ICMP Destination Unreachable (Fragmentation "
                                                        "Needed) from "
                                                     << from << " for packet size " << mtu << " (suggested mtu is "
                                                     << reported << ").");
        // Accepted reports therefore strictly lower mtu, and with the minimum below a chain of
        // them must end: at 1500 a report of 1492 is taken, a second 1492 is not.
        if (reported >= mtu) {
            // Not a limit for this size: the probe waits on for its answer.
            LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Suggested MTU is not smaller than sent MTU. Ignoring it");
            return false;
        }
        const int minimum = icmp->getVersion() == 4 ? MIN_MTU_IPV4 : MIN_MTU_IPV6;
        if (reported < minimum) {
            // No link is that small: such a report (0 from old routers) is
            // no MTU, and the probe waits on as for any other non-limit.
            LOG4CXX_DEBUG(logger_.logger,
                          logger_.prefix << "Suggested MTU is below the smallest MTU (" << minimum << "). Ignoring it");
            return false;
        }
        results->hops.emplace_back(from, reported);
        mtu = reported;
        results->pathMtu = reported;
        if (stepMode) {
            results->stepModeMtu = reported;
        }
        // The reported size stands as the result here, without a further probe to confirm it.
        if (fromDestination) {
            LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Ending task due to Destination Unreachable "
                                                            "(Fragementation Needed) from final destination");
            finish(ProbeTaskResult::SUCCESS);
            return true;
        }
        guarded("Failed sending probe", [this, reported]() { sendProbePacket(createProbePacket(reported)); });
        return true;
    }
    // An answer from the destination shows that a probe of mtu bytes got through, so the figures
    // stand. From anywhere else, such as a router's other ICMP error, it proves nothing about the
    // size.
    if (!fromDestination) {
        markIncomplete();
    }
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Ending task due to unhandled packet type from " << from);
    finish(ProbeTaskResult::SUCCESS);
    return true;
}

// Silence moves the task one mode on: from another protocol to ICMP, from ICMP to step mode if
// allowed, and from there down by steps until the probes are used up.
void PathMtuProbeTask::handlePacketExpired(const PacketPtr&, boost::posix_time::time_duration) {
    if (isFinished()) {
        return;
    }
    // This must be tested before the protocol: step mode may be back on the first connection,
    // which would otherwise fall back to ICMP again.
    if (stepMode) {
        if (sentPackets < STEP_PROBES) {
            stepDown();
            guarded("Failed sending probe", [this]() { sendProbePacket(createProbePacket(mtu)); });
        } else {
            markIncomplete();
            finish(ProbeTaskResult::SUCCESS);
        }
        return;
    }
    if (connection_->icmp() == nullptr) {
        try {
            fallbackToIcmpMode();
        } catch (const net::ResolutionException& e) {
            // The task ended while the fallback was running, so its result is no longer changed
            // here and the exception goes on to the caller.
            if (isFinished()) {
                throw;
            }
            LOG4CXX_DEBUG(logger_.logger,
                          logger_.prefix << "Failed to fall back to ICMP mode due to resolution problem: " << e.what());
            // A failed resolution counts as an ordinary end without a figure, while the other
            // failures below also leave an error text.
            markIncomplete();
            finish(ProbeTaskResult::SUCCESS);
        } catch (const std::exception& e) {
            if (isFinished()) {
                throw;
            }
            LOG4CXX_WARN(logger_.logger, logger_.prefix << "Failed to fall back to ICMP mode: " << e.what());
            markIncomplete();
            results->setError(std::string("Failed to fall back to ICMP mode: ") + e.what());
            finish(ProbeTaskResult::INTERNAL_ERROR);
        }
        return;
    }
    if (stepModeAllowed) {
        guarded("Failed to fall back to step mode", [this]() { fallbackToStepMode(); });
    } else {
        markIncomplete();
        finish(ProbeTaskResult::SUCCESS);
    }
}

void PathMtuProbeTask::handlePacketSent(const PacketPtr& probe, boost::posix_time::time_duration,
                                        const boost::system::error_code& error) {
    if (!error || isFinished()) {
        return;
    }
    const int code = error.value();
    if (code == ETIMEDOUT) {
        // The engine's word for a send that took long: the probe left and is
        // in flight, so its answer or its own time-out decides. With many
        // paths at once a send is often slow without anything being wrong.
        return;
    }
    if (code == EHOSTUNREACH || code == ENETUNREACH) {
        markIncomplete();
        finish(ProbeTaskResult::INTERNAL_ERROR);
        return;
    }
    // Here the system refused a SYN that carries data, which ICMP probes do not need. The test has
    // to precede the general EPERM case below, which ends the task.
    if (code == EPERM && connection_->tcp() != nullptr && !connection_->isEstablished()) {
        LOG4CXX_INFO(logger_.logger, logger_.prefix << "Operation not permitted while sending TCP SYN + data");
        guarded("Failed to fall back to ICMP mode", [this]() { fallbackToIcmpMode(); });
        return;
    }
    if (code == EINVAL || code == EMSGSIZE || code == EPERM) {
        LOG4CXX_WARN(logger_.logger, logger_.prefix << "Failed sending packet " << errorText(error));
        net::logPacket(logger_.logger, probe, log4cxx::Level::getWarn());
        markIncomplete();
        finish(ProbeTaskResult::INTERNAL_ERROR);
        return;
    }
    // Unknown send errors end this path's measurement, not the process.
    LOG4CXX_WARN(logger_.logger,
                 logger_.prefix << "Error while sending packet: " << errorText(error) << " - " << error.message());
    net::logPacket(logger_.logger, probe, log4cxx::Level::getWarn());
    markIncomplete();
    results->setError("mtu send error: " + error.message());
    finish(ProbeTaskResult::INTERNAL_ERROR);
}

// Opens an ICMP connection between the same addresses and restarts on it. The hops and mtu found
// so far are kept, so probing does not begin anew from the maximum.
void PathMtuProbeTask::fallbackToIcmpMode() {
    LOG4CXX_DEBUG(logger_.logger,
                  logger_.prefix << "Falling back to ICMP mode after sending " << sentPackets << " packets.");
    const auto executor = engine();
    // Kept for step mode and wrapUp, which switch back to it. If creating the fallback throws, it
    // still equals connection_ and restoring it changes nothing.
    initialConnection = connection_;
    const net::Connection& current = *connection_;
    net::ConnectionParameters params(current.layer3_.destinationAddress.to_string(), 0, current.interface_.name,
                                     executor->getRouteFactory());
    // Source address, interface and bind setting are carried over, so that the ICMP probes leave
    // the host as the earlier ones did.
    params.sourceAddress = current.layer3_.sourceAddress.to_string();
    params.setLayer4Protocol(net::Layer4Protocol::ICMP);
    params.resolveSource = false;
    params.bindSource = current.getBindSource();
    auto fallback = executor->createConnection(params);
    if (!fallback) {
        throw std::runtime_error("no ICMP connection");
    }
    fallback->continueIpIdOf(*initialConnection);
    // The first connection's capture could only see answers to probes given
    // up on: it goes back to the pool, where the fallback's capture finds it.
    executor->stopPacketCapture(shared_from_this(), getCaptureFilter());
    connection_ = fallback;
    sentPackets = 0;
    results->icmpFallback = true;
    // wrapUp restores connection_ but not these, so the result names the endpoints that were
    // probed last.
    results->source_ = fallback->getSourceEndpoint();
    results->target_ = fallback->getDestinationEndpoint();
    start();
}

void PathMtuProbeTask::fallbackToStepMode() {
    LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Falling back to step mode.");
    // Empty when the task began with ICMP; step mode then stays on that connection.
    if (initialConnection) {
        connection_ = initialConnection;
    }
    sentPackets = 0;
    // Set before start, which then skips the local MTU, and before the next timeout, which then
    // takes a step instead of another fallback.
    stepMode = true;
    results->source_ = connection_->getSourceEndpoint();
    results->target_ = connection_->getDestinationEndpoint();
    // The current size has already gone unanswered, so the first probe is one step smaller: 1400
    // after 1500.
    stepDown();
    start();
}

// There is no floor here. Once the size drops below the headers, createProbePacket builds an
// oversized probe and sendProbePacket ends the task.
void PathMtuProbeTask::stepDown() {
    mtu -= STEP_SIZE;
    results->stepModeMtu = mtu;
}

// The hops stay, so the report still lists the limits learned before the failure.
void PathMtuProbeTask::markIncomplete() {
    results->pathMtu = -1;
    results->stepModeMtu = -1;
}

// Callers settle the figures first; wrapUp adds the status and clears pathMtu only for step mode.
void PathMtuProbeTask::finish(int status) {
    finishTask([this, status] { wrapUp(status); });
}

void PathMtuProbeTask::wrapUp(int status) {
    results->setStatus(static_cast<ProbeTaskResult::Status>(status));
    // Steps find the limit only to within STEP_SIZE: silence at 1400 and an answer at 1300 leave
    // it anywhere from 1300 to 1399. The size is therefore given as stepModeMtu alone.
    if (stepMode) {
        results->pathMtu = -1;
    }
    if (initialConnection) {
        connection_ = initialConnection;
    }
}

void PathMtuProbeTask::abort(const std::string& reason) {
    finishTask([this, &reason] {
        // Nothing was measured: never report the starting size as the path MTU.
        markIncomplete();
        results->setError(reason);
        wrapUp(ProbeTaskResult::CUSTOM_MESSAGE);
    });
}

} // namespace vx::ravlet
