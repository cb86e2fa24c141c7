#include "ConnectionTask.h"

#include "PingProbeTask.h"
#include "net/Connection.h"
#include "net/IcmpHeader.h"
#include "net/PacketAccess.h"
#include "net/TcpHeader.h"
#include "prober/IProbeTaskServices.h"

#include <stdexcept>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;
using prober::ProbeTaskResult;

// %1% local address, %2% local port, %3% remote address, %4% remote port. In
// TCP mode only the target's own ICMP is captured, not the routers'.
const char* const TCP_V4 =
    "(ip src %3% and ip dst %1% and icmp) or (ip src %1% and tcp src port %2% and ip dst %3% and tcp dst port %4%) "
    "or (ip src %3% and tcp src port %4% and ip dst %1% and tcp dst port %2%)";
const char* const TCP_V6 =
    "(ip6 src %3% and ip6 dst %1% and icmp6) or (ip6 src %1% and tcp src port %2% and ip6 dst %3% and tcp dst port "
    "%4%) or (ip6 src %3% and tcp src port %4% and ip6 dst %1% and tcp dst port %2%)";
// %1% local address, %2% remote address, %3% the echo identifier: each
// connection sees only its own echo request and reply.
const char* const ICMP_V4 = "(ip src %1% and ip dst %2% and icmp and icmp[4:2] == %3%) or (ip src %2% and ip dst %1% "
                            "and icmp and icmp[4:2] == %3%)";
const char* const ICMP_V6 = "(ip6 src %1% and ip6 dst %2% and icmp6 and icmp6[4:2] == %3%) or (ip6 src %2% and ip6 "
                            "dst %1% and icmp6 and icmp6[4:2] == %3%)";
const char* const UDP_V4 =
    "(ip src %1% and udp src port %2% and ip dst %3% and udp dst port %4%) or (ip src %3% and udp src port %4% and "
    "ip dst %1% and udp dst port %2%)";
const char* const UDP_V6 =
    "(ip6 src %1% and udp src port %2% and ip6 dst %3% and udp dst port %4%) or (ip6 src %3% and udp src port %4% "
    "and ip6 dst %1% and udp dst port %2%)";

const char* const UNSUPPORTED_LAYER4 = "ConnectionTask unsupported layer 4 protocol.";

// Waits of the ping sub-task after its last probe, and after closing a SACK
// connection, in ms.
constexpr int PING_FINAL_WAIT_MS = 1000;
constexpr int PING_CLOSE_WAIT_MS = 2000;

// Whether a packet between two ends with the same address goes from the
// connection's destination to its source, by the ports the capture was
// started with (`local`, `remote`).
bool isResponseOfLocalTarget(uint16_t local, uint16_t remote, const pkt::Packet& packet) {
    if (const auto* tcp = packet.getLayer<pkt::TcpLayer>()) {
        return tcp->getSourcePort() == remote && tcp->getDestinationPort() == local;
    }
    if (const auto* udp = packet.getLayer<pkt::UdpLayer>()) {
        return udp->getSourcePort() == remote && udp->getDestinationPort() == local;
    }
    if (const pkt::IcmpLayer* icmp = packet.getIcmpLayer()) {
        return icmp->getType() !=
               (icmp->getVersion() == 4 ? pkt::Icmpv4Layer::ECHO_REQUEST : pkt::Icmpv6Layer::ECHO_REQUEST);
    }
    return true;
}

} // namespace

ConnectionTask::Results::Results(const std::shared_ptr<net::Connection>& connection)
    : ProbeTaskResult(connection->getSourceEndpoint(), connection->getDestinationEndpoint(), 0, 0, 0, 0, 0, ""),
      connection(connection) {}

std::string ConnectionTask::Results::summary() { return connection ? connection->toString(true) : "no connection"; }

std::string ConnectionTask::Results::report() { return connection ? connection->toString(false) : "no connection"; }

ConnectionTask::ConnectionTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection,
                               const boost::posix_time::time_duration& timeout)
    : ProbeTask(logger, connection), timeout(timeout) {
    auto result = std::make_shared<Results>(connection);
    results = result.get();
    results_ = result;
    // The capture will show the kernel's handshake.
    connection->resetHandshake();
}

ConnectionTask::~ConnectionTask() {
    if (inCheckGate) {
        // Gone without its end (its engine went first): its place is freed.
        checkGate->leave(this);
    }
    stopTimer();
    requestPacket.reset();
}

void ConnectionTask::setPingParameters(int count, int replies, int intervalMs, int burst) {
    pingCount = count;
    requiredReplies = replies;
    pingIntervalMs = intervalMs;
    pingBurst = burst;
}

bool ConnectionTask::hasLayer5() const { return connection_->hasLayer5(); }

std::string ConnectionTask::getType() const { return connection_->getKindName(); }

std::string ConnectionTask::getCaptureFilter() {
    const net::Connection& connection = *connection_;
    const std::string filter = connection.formatCaptureFilter(
        connection.layer3_.sourceAddress.is_v6() ? net::Connection::CaptureFilterFormats{TCP_V6, UDP_V6, ICMP_V6}
                                                 : net::Connection::CaptureFilterFormats{TCP_V4, UDP_V4, ICMP_V4});
    if (filter.empty()) {
        throw std::runtime_error(UNSUPPORTED_LAYER4);
    }
    return filter;
}

void ConnectionTask::start() {
    net::Connection& connection = *connection_;
    if (connection.isEstablished()) {
        throw std::runtime_error("ConnectionTask running using already established connection: " +
                                 connection.toString(true));
    }
    if (checkGate) {
        inCheckGate = true;
        const bool now =
            checkGate->enter(this, checkTurn, gateBegin(), gateWake(), engine()->monotonicNow(), requiredReplies);
        if (!now) {
            return; // its turn comes when the pace lets it
        }
    }
    beginCheck();
}

ConnectionCheckGate::Begin ConnectionTask::gateBegin() {
    const prober::WeakTaskRef self(std::static_pointer_cast<ConnectionTask>(shared_from_this()));
    return [self] {
        return prober::postToTaskWeakly<ConnectionTask>(self, [](ConnectionTask& task) {
            if (task.gateWakeTimer) {
                task.gateWakeTimer->cancel();
                task.gateWakeTimer.reset();
            }
            // Its run begins now: what it waited is not its own time.
            task.restartClock();
            task.runStartStep([&task] { task.beginCheck(); });
        });
    };
}

ConnectionCheckGate::Wake ConnectionTask::gateWake() {
    const prober::WeakTaskRef self(std::static_pointer_cast<ConnectionTask>(shared_from_this()));
    return [self](const boost::posix_time::time_duration& after) {
        return prober::postToTaskWeakly<ConnectionTask>(self,
                                                        [after](ConnectionTask& task) { task.wakeCheckGate(after); });
    };
}

bool ConnectionTask::checkAgain() {
    if (!inCheckGate || !checkBegun || checkedAgain) {
        return false;
    }
    const auto executor = tryEngine();
    if (!executor) {
        return false;
    }
    checkedAgain = true;
    checkBegun = false;
    if (!checkGate->again(this, checkOutcome, checkTurn, gateBegin(), gateWake(), executor->monotonicNow())) {
        inCheckGate = false; // it has left the gate
        return false;
    }
    // It waits for its turn as it did at its start: nothing is sent, and no
    // time-out runs, until the gate lets it begin. The first go's time-out
    // falls due as its ping ends, and may have fired already.
    stopTimer();
    checkOutcome = ConnectionCheckGate::Outcome();
    return true;
}

bool ConnectionTask::wakeCheckGate(const boost::posix_time::time_duration& after) {
    if (isFinished() || !inCheckGate) {
        return false; // it left the gate: the gate has asked another
    }
    if (gateWakeTimer) {
        gateWakeTimer->cancel();
    }
    gateWakeTimer = scheduleCallbackWeakly<ConnectionTask>(after, [](ConnectionTask& task) {
        task.gateWakeTimer.reset();
        if (task.inCheckGate) {
            task.checkGate->pump(&task, task.engine()->monotonicNow());
        }
    });
    return true;
}

void ConnectionTask::beginCheck() {
    if (isFinished()) {
        return; // ended while it waited for its turn
    }
    net::Connection& connection = *connection_;
    checkBegun = checkGate != nullptr;
    awaitingCapture = true;
    pingOk = true;
    const auto executor = engine();
    if (connection.icmp() != nullptr) {
        // The echo pair is numbered after the task, before the capture opens:
        // its filter selects the identifier.
        const uint16_t id = executor->getTaskId(shared_from_this());
        connection.setEchoIds(id, static_cast<uint16_t>(id + 0x7fff));
    }
    // The ends of the exchange the capture watches, kept by the task: a
    // ping sub-task changes the connection's layer-4 header on its own strand.
    capturedPorts = {connection.getSourcePort(), connection.getDestinationPort()};
    // RTP and SIP: the ping's replies prove the connection, and the ping's
    // capture sees them. A capture of the task's own beside it would hold two
    // per path while every path pings at once.
    const bool provedByPing =
        connection.udp() != nullptr && (connection.rtpGenerator() != nullptr || connection.sipGenerator() != nullptr);
    if (!provedByPing) {
        executor->startPacketCapture(shared_from_this());
    }
    startTimer();

    if (connection.icmp() != nullptr) {
        // Sent here and now, not through a timer of the loop: with many paths
        // starting at once the loop's threads are busy, and a request held
        // back there would eat into the time-out.
        executor->sendTaskPacket(shared_from_this(), connection.buildPacket(0, net::zeroPayload),
                                 boost::posix_time::not_a_date_time, false, prober::BeforeSendHook());
    } else if (const net::TcpHeader* tcp = connection.tcp(); tcp != nullptr && tcp->socket_) {
        connectPending = true;
        auto self = shared_from_this();
        executor->startSocketConnect(
            self, tcp->socket_, connection.getDestinationEndpoint(),
            [this, self](const boost::system::error_code& error) { handleConnect(self, error); });
        if (tcp->tls_) {
            handshakePending = true;
            executor->startSocketHandshake(self, tcp->socket_, [this, self](const boost::system::error_code& error) {
                handleHandshake(self, error);
            });
        }
    } else if (connection.udp() != nullptr) {
        if (provedByPing) {
            startPingTask();
        }
        // UDP without a payload kind: nothing answers, the time-out ends the task.
    } else {
        throw std::runtime_error("ConnectionTask: unsupported connection: " + connection.toString(false));
    }
}

bool ConnectionTask::processIcmp(bool isResponse, const PacketPtr& packet) {
    const pkt::IcmpLayer* icmp = packet->getIcmpLayer();
    const net::IcmpHeader* header = connection_->icmp();
    if (icmp == nullptr || header == nullptr || icmp->getIdentifier() != header->id_ ||
        icmp->getSequenceNumber() != header->sequence_) {
        return false;
    }
    return isFirstEchoCapture(isResponse, "ICMP");
}

// Only the first echo request and the first echo response of a kind count.
bool ConnectionTask::isFirstEchoCapture(bool isResponse, const char* kind) const {
    if (!(isResponse ? responseTime : requestTime).is_not_a_date_time()) {
        return false;
    }
    LOG4CXX_TRACE(logger_.logger,
                  logger_.prefix << "Captured " << kind << (isResponse ? " Echo Response" : " Echo Request"));
    return true;
}

bool ConnectionTask::processTcp(bool isResponse, const PacketPtr& packet) {
    const auto* segment = packet->getLayer<pkt::TcpLayer>();
    if (segment == nullptr || connection_->tcp() == nullptr) {
        return false;
    }
    if (!isResponse) {
        if (segment->getFlags() != pkt::TcpLayer::SYN) {
            return false;
        }
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Captured TCP Request");
        connection_->takeSyn(segment->getSequenceNumber());
        return true;
    }
    if (!responseTime.is_not_a_date_time()) {
        return false;
    }
    // Once the SYN is seen, only what acknowledges it answers it, as the
    // kernel itself demands of a SYN-ACK or a reset: a segment of an earlier
    // connection on the same ports is in another sequence space.
    if (!requestTime.is_not_a_date_time() && (!segment->hasFlags(pkt::TcpLayer::ACK) ||
                                              segment->getAcknowledgementNumber() != connection_->getTcpIsn() + 1)) {
        return false;
    }
    if (segment->hasFlags(pkt::TcpLayer::SYN)) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Captured TCP Response");
        uint16_t mss = 0;
        boost::optional<uint16_t> announced;
        if (net::getMssOption(*packet, mss)) {
            announced = mss;
        }
        connection_->takeSynAck(segment->getSequenceNumber(),
                                packet->getLayer<pkt::TcpOptionSackPermitted>() != nullptr, announced);
        int shift = 0;
        net::getWindowScaleOption(*packet, shift);
        connection_->takePeerWindow(segment->getWindow(), shift);
        return true;
    }
    if (segment->hasFlags(pkt::TcpLayer::RST)) {
        connection_->setReset(true);
        return true;
    }
    return false;
}

bool ConnectionTask::handlePacketCaptured(const PacketPtr& packet, boost::posix_time::time_duration captureTime) {
    if (!awaitingCapture || isFinished()) {
        return true;
    }
    net::Connection& connection = *connection_;
    const pkt::IpLayer* ip = packet ? packet->getIpLayer() : nullptr;
    if (ip == nullptr) {
        return false;
    }
    bool isResponse = connection.isFromDestination(packet);
    if (isResponse && connection.layer3_.sourceAddress == connection.layer3_.destinationAddress) {
        // A local target: both directions carry the same address, so the
        // ports (or the echo type) tell the request from the response.
        isResponse = isResponseOfLocalTarget(capturedPorts.first, capturedPorts.second, *packet);
    }

    bool accepted = false;
    if (connection.icmp() != nullptr) {
        accepted = processIcmp(isResponse, packet);
    } else if (connection.tcp() != nullptr) {
        const pkt::IcmpLayer* icmp = packet->getIcmpLayer();
        if (icmp != nullptr) {
            if (net::isIcmpError(icmp) && requestPacket && net::icmpQuoteMatches(*requestPacket, *packet)) {
                checkOutcome.received = 1;
                results->setError("ICMP " +
                                  prober::icmpDescription(icmp->getVersion() == 4, icmp->getType(), icmp->getCode()));
                finish();
                return true;
            }
            return false;
        }
        accepted = processTcp(isResponse, packet);
    } else if (connection.udp() != nullptr) {
        // UDP without a payload kind: nothing answers (RTP and SIP capture
        // through their ping only).
        return false;
    } else {
        throw std::runtime_error(UNSUPPORTED_LAYER4);
    }
    if (!accepted) {
        return false;
    }

    if (isResponse) {
        checkOutcome.received = 1;
        if (!requestTime.is_not_a_date_time() && captureTime >= requestTime) {
            checkOutcome.shortest = captureTime - requestTime;
        }
        responseTime = captureTime;
        connection.layer3_.replyTtl = net::getIpTtl(ip);
    } else {
        const bool first = requestTime.is_not_a_date_time();
        requestPacket = packet;
        requestTime = captureTime;
        if (first) {
            startTimer();
            pkt::MacBytes mac{};
            if (net::getPacketDestinationMac(*packet, mac)) {
                connection.layer2_.destinationMac = net::MacAddress(mac.data());
            }
            connection.takeRequestIpId(net::getIpId(ip));
        }
    }
    if (requestTime.is_not_a_date_time() || responseTime.is_not_a_date_time()) {
        return false;
    }
    connection.rttMs_ =
        static_cast<uint32_t>(static_cast<int32_t>((responseTime - requestTime).total_microseconds() / 1000));

    if (connection.isReset()) {
        if (results->getStatus() == ProbeTaskResult::UNDEFINED || results->getStatus() == ProbeTaskResult::SUCCESS) {
            results->setStatus(ProbeTaskResult::CONNECTION_RESET);
            connection.setEstablished(false);
        }
        finish();
        return true;
    }
    awaitingCapture = false;
    if (connection.onewayGenerator() != nullptr) {
        // The handshake is seen; the connect completion may still be on its way.
        if (!connectPending) {
            startOnewayPing();
        }
        return true;
    }
    if (pingPending || connectPending || handshakePending) {
        return true;
    }
    setStatus(ProbeTaskResult::SUCCESS, true);
    finish();
    return true;
}

void ConnectionTask::handleConnect(std::shared_ptr<prober::ProbeTask>, const boost::system::error_code& error) {
    connectPending = false;
    if (isFinished()) {
        return;
    }
    if (error == boost::system::errc::operation_canceled && error.category() == boost::system::system_category()) {
        return;
    }
    if (error) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Connection failed: " << error.message());
        if (error.value() == ETIMEDOUT) {
            results->setStatus(ProbeTaskResult::TIMEOUT);
        } else if (error.value() == ECONNREFUSED) {
            checkOutcome.received = 1;
            results->setStatus(ProbeTaskResult::CONNECTION_RESET);
        } else {
            results->setError(error.message());
        }
        finish();
        return;
    }
    if (connection_->onewayGenerator() != nullptr) {
        if (!awaitingCapture) {
            startOnewayPing();
        }
    } else if (isIdle()) {
        setStatus(ProbeTaskResult::SUCCESS, true);
        finish();
    }
    const net::TcpHeader* tcp = connection_->tcp();
    if (tcp != nullptr && tcp->tls_) {
        handshakeStart = engine()->monotonicNow();
    }
}

void ConnectionTask::handleHandshake(std::shared_ptr<prober::ProbeTask>, const boost::system::error_code& error) {
    if (!handshakeStart.is_not_a_date_time()) {
        connection_->setTlsHandshakeMs(
            static_cast<float>((engine()->monotonicNow() - handshakeStart).total_microseconds()) / 1000);
    }
    handshakePending = false;
    if (isFinished()) {
        return;
    }
    if (error) {
        if (error.value() == ETIMEDOUT && error.category() == boost::system::system_category()) {
            LOG4CXX_TRACE(logger_.logger, logger_.prefix << "SSL Handshake timeout: " << error.message());
            results->setStatus(ProbeTaskResult::TIMEOUT);
        } else {
            LOG4CXX_TRACE(logger_.logger, logger_.prefix << "SSL Handshake failed: " << error.message());
            results->setError(error.message());
        }
        finish();
        return;
    }
    if (!isIdle()) {
        return;
    }
    setStatus(ProbeTaskResult::SUCCESS, true);
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Finished SSL Handshake");
    finish();
}

void ConnectionTask::setStatus(ProbeTaskResult::Status status, bool usePingOutcome) {
    const auto current = static_cast<uint32_t>(results->getStatus());
    if (current <= static_cast<uint32_t>(ProbeTaskResult::SUCCESS)) {
        results->setStatus(status);
        connection_->setEstablished(usePingOutcome ? pingOk : false);
    }
}

void ConnectionTask::startOnewayPing() {
    connection_->setEstablished(true);
    connection_->addFlags(1);
    startPingTask();
}

void ConnectionTask::startPingTask() {
    pingPending = true;
    pingOk = false;
    auto ping = std::make_shared<PingProbeTask>(logger_.logger, connection_, pingCount, pingIntervalMs, pingBurst,
                                                PING_FINAL_WAIT_MS, PING_CLOSE_WAIT_MS, 0);
    ping->setRequiredReplies(requiredReplies);
    // The ping ends when this task would time out.
    ping->setHardDeadline(timeout);
    startTimer();
    ping->setLogger(logger_);
    auto self = std::static_pointer_cast<ConnectionTask>(shared_from_this());
    if (checkGate) {
        // Each answer tells the gate at once how long our side held it: a
        // far target's checks end only after many others began.
        ping->setReplyObserver(
            [gate = checkGate, check = static_cast<const void*>(this),
             engine = std::weak_ptr<prober::IProbeTaskServices>(engine())](
                const boost::posix_time::time_duration& rtt, const boost::posix_time::time_duration& lag) {
                if (const auto services = engine.lock()) {
                    gate->observe(check, rtt, lag, services->monotonicNow());
                }
            });
    }
    // The completion comes back on this task's strand, like any other of its events.
    auto done = [self](prober::ProbeTaskPtr ping) { self->handlePingDone(self, ping); };
    if (checkGate) {
        // Its turn has come: the ping starts now, not once the other paths'
        // additions have paused.
        engine()->runSubTask(self, ping, std::move(done));
    } else {
        engine()->addSubTask(self, ping, std::move(done));
    }
}

void ConnectionTask::handlePingDone(std::shared_ptr<ConnectionTask>, std::shared_ptr<prober::ProbeTask> ping) {
    pingPending = false;
    if (isFinished()) {
        return;
    }
    net::Connection& connection = *connection_;
    const PingProbeTask::Results& outcome = static_cast<const PingProbeTask&>(*ping).getPingResults();
    // Its round trips reached the gate as they came (the ping's observer).
    checkOutcome.received = outcome.received;
    checkOutcome.required = requiredReplies;
    const bool clockNeeded = connection.rtpGenerator() != nullptr || connection.onewayGenerator() != nullptr;
    pingOk = false;
    if (outcome.getStatus() == ProbeTaskResult::SUCCESS && outcome.received > 0) {
        connection.setProxy(outcome.proxy);
        if (outcome.received >= requiredReplies) {
            pingOk = !clockNeeded || !outcome.clockOffset.is_special();
            if (pingOk && clockNeeded) {
                connection.rttMs_ = static_cast<uint32_t>(static_cast<int32_t>(outcome.rttMin));
                connection.setLayer5ClockOffset(outcome.clockOffset);
            }
        }
        connection.addFlags(1);
    }

    // The outcome of a ping that did not prove the connection is decided
    // here, at once, whatever the capture or the task timer saw: too few
    // replies (none included) is a time-out, replies without the peer's time
    // stamps a failed clock synchronisation, any other failure the ping's own
    // status and message.
    if (!pingOk) {
        const bool replied =
            outcome.getStatus() == ProbeTaskResult::SUCCESS || outcome.getStatus() == ProbeTaskResult::NO_RESPONSE;
        // Too few answers, by the ping's end or by its deadline (where it
        // had none, it has no outcome of its own): answers our own traffic
        // lost or held back are asked for once more, when the gate lets it.
        const bool tooFew =
            outcome.received < requiredReplies && (replied || outcome.getStatus() == ProbeTaskResult::TIMEOUT);
        if (tooFew && checkAgain()) {
            return;
        }
        if (replied && outcome.received < requiredReplies) {
            setStatus(ProbeTaskResult::TIMEOUT, true);
        } else if (outcome.getStatus() == ProbeTaskResult::SUCCESS) {
            setStatus(ProbeTaskResult::CLOCK_SYNC_FAILED, true);
        } else {
            setStatus(outcome.getStatus(), true);
            if (results->getStatus() == ProbeTaskResult::CUSTOM_MESSAGE) {
                results->setError(outcome.getMessage());
            }
        }
        finish();
        return;
    }
    // The ping proved the connection, whichever of its probes were answered.
    // RTP and SIP have no capture of their own: what the connection shows of
    // the exchange the ping measured.
    if (awaitingCapture) {
        awaitingCapture = false;
        if (!clockNeeded) {
            connection.rttMs_ = static_cast<uint32_t>(static_cast<int32_t>(outcome.rttMin));
        }
        if (connection.layer3_.replyTtl == 0 && !outcome.replies.empty()) {
            connection.layer3_.replyTtl = outcome.replies.front().ttl;
        }
    }
    if (isIdle()) {
        setStatus(ProbeTaskResult::SUCCESS, true);
        finish();
    }
}

void ConnectionTask::startTimer() {
    stopTimer();
    const uint64_t armed = timersArmed;
    timer = scheduleCallbackWeakly<ConnectionTask>(timeout, [armed](ConnectionTask& task) {
        if (armed == task.timersArmed) {
            task.handleTaskTimer();
        }
    });
}

void ConnectionTask::stopTimer() {
    // A cancel does not take back a time-out that has fired and waits on the
    // strand: the count tells it that it is stale.
    ++timersArmed;
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

void ConnectionTask::handleTaskTimer() {
    if (isFinished()) {
        return;
    }
    awaitingCapture = false;
    if (hasLayer5() && pingPending) {
        return;
    }
    const auto status = results->getStatus();
    if (status == ProbeTaskResult::UNDEFINED || status == ProbeTaskResult::SUCCESS) {
        results->setStatus(ProbeTaskResult::TIMEOUT);
        connection_->setEstablished(false);
    }
    finish();
}

void ConnectionTask::abort(const std::string& reason) {
    finishTask([this, &reason] {
        results->setError(reason);
        wrapUp();
    });
}

void ConnectionTask::leaveCheckGate() {
    if (!inCheckGate) {
        return;
    }
    inCheckGate = false;
    if (gateWakeTimer) {
        gateWakeTimer->cancel();
        gateWakeTimer.reset();
    }
    const auto executor = tryEngine();
    if (!checkBegun || !executor) {
        checkGate->leave(this);
        return;
    }
    checkGate->leave(this, checkOutcome, executor->monotonicNow());
}

void ConnectionTask::handleTimeout(int timerId) {
    ProbeTask::handleTimeout(timerId);
    if (timerId == HARD_DEADLINE_TIMER && isFinished()) {
        // The base's step ended it: what wrapUp would have given back.
        leaveCheckGate();
        stopTimer();
    }
}

void ConnectionTask::finish() {
    finishTask([this] { wrapUp(); });
}

void ConnectionTask::wrapUp() {
    LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Connection " << (connection_->isEstablished() ? "" : "not ")
                                                 << "established: " << connection_->toString(true));
    leaveCheckGate();
    stopTimer();
    // Cancel, not close: the kernel connection stays up for the probes that follow.
    connection_->cancelSocket();
}

} // namespace vx::ravlet
