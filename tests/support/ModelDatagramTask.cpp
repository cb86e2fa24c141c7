#include "support/ModelDatagramTask.h"

#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"

#include <cerrno>
#include <stdexcept>

namespace vx::ravlet {

namespace {

namespace pkt = net::packet;
using prober::ProbeTaskResult;

// The answer's direction only: from the destination's port to the probe's
// source port. %1% source address, %2% source port, %3% destination address,
// %4% destination port (net::Connection::formatCaptureFilter).
const char* const ANSWER_V4 = "ip src %3% and udp src port %4% and ip dst %1% and udp dst port %2%";
const char* const ANSWER_V6 = "ip6 src %3% and udp src port %4% and ip6 dst %1% and udp dst port %2%";

} // namespace

ModelDatagramTask::Results::Results(const asio::Endpoint& source, const asio::Endpoint& target)
    : ProbeTaskResult(source, target, 0, 0, 0, 0, 0, "") {}

void ModelDatagramTask::Results::validate() {
    if (roundTrip.is_special()) {
        throw std::runtime_error("no round trip measured");
    }
    if (roundTrip.is_negative()) {
        throw std::runtime_error("negative round trip: " + std::to_string(roundTrip.total_microseconds()) + " us");
    }
}

std::string ModelDatagramTask::Results::summary() {
    return "Round trip: " +
           (roundTrip.is_special() ? std::string("none") : std::to_string(roundTrip.total_microseconds()) + " us");
}

std::string ModelDatagramTask::Results::report() { return summary() + "\n"; }

ModelDatagramTask::ModelDatagramTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection,
                                     const time_duration& wait)
    : ProbeTask(logger, std::move(connection)), wait_(wait) {
    if (!connection_ || connection_->udp() == nullptr) {
        throw std::invalid_argument("model: the connection is not UDP");
    }
    // The owner reads the result once the task is done, however it ended.
    result_ = std::make_shared<Results>(connection_->getSourceEndpoint(), connection_->getDestinationEndpoint());
    results_ = result_;
}

std::string ModelDatagramTask::getCaptureFilter() {
    return connection_->formatCaptureFilter(connection_->layer3_.isIpv6
                                                ? net::Connection::CaptureFilterFormats{"", ANSWER_V6, ""}
                                                : net::Connection::CaptureFilterFormats{"", ANSWER_V4, ""});
}

void ModelDatagramTask::start() {
    const PacketPtr probe = connection_->buildPacket(PAYLOAD_SIZE, net::zeroPayload);
    // The first attempt is made inside this call, and its handlePacketSent
    // too: the task may have ended by the time it returns.
    engine()->sendTaskPacket(shared_from_this(), probe, wait_, true, prober::BeforeSendHook());
}

void ModelDatagramTask::handlePacketSent(const PacketPtr&, time_duration sendTime,
                                         const boost::system::error_code& error) {
    // ETIMEDOUT is the engine's word for a send that took 100 ms or more:
    // the probe left and is in flight all the same.
    if (!error || error.value() == ETIMEDOUT) {
        sendTime_ = sendTime;
        return;
    }
    // Refused, after the engine's retries of EAGAIN and EPERM: nothing is in
    // flight, so nothing can answer.
    finish(ProbeTaskResult::CUSTOM_MESSAGE, "send failed: " + error.message());
}

bool ModelDatagramTask::handlePacketArrived(const PacketPtr& probe, const PacketPtr& received,
                                            const time_duration& captureTime) {
    if (!isAnswer(probe, received)) {
        return false; // our own probe, or another port's datagram: the probe waits on
    }
    // Both stamps are the wall clock's: the capture's own and the send's.
    finishTask([this, captureTime] {
        result_->roundTrip = captureTime - sendTime_;
        result_->setStatus(ProbeTaskResult::SUCCESS);
    });
    return true;
}

void ModelDatagramTask::handlePacketExpired(const PacketPtr&, time_duration) { finish(ProbeTaskResult::TIMEOUT); }

void ModelDatagramTask::abort(const std::string& reason) { finish(ProbeTaskResult::CUSTOM_MESSAGE, reason); }

bool ModelDatagramTask::isAnswer(const PacketPtr& probe, const PacketPtr& received) const {
    const pkt::IpLayer* sentIp = probe->getIpLayer();
    const auto* sentUdp = probe->getLayer<pkt::UdpLayer>();
    const pkt::IpLayer* ip = received->getIpLayer();
    const auto* udp = received->getLayer<pkt::UdpLayer>();
    // The capture shows what passes its filter, in both directions: our own
    // probe is told from the answer by its ends.
    return sentIp != nullptr && sentUdp != nullptr && ip != nullptr && udp != nullptr &&
           ip->getSourceIp() == sentIp->getDestinationIp() && ip->getDestinationIp() == sentIp->getSourceIp() &&
           udp->getSourcePort() == sentUdp->getDestinationPort() &&
           udp->getDestinationPort() == sentUdp->getSourcePort();
}

void ModelDatagramTask::finish(ProbeTaskResult::Status status, const std::string& error) {
    // The result step runs once, for whichever end comes first; later ends
    // (a second abort, the engine's stop) return at once.
    finishTask([this, status, error] {
        if (status == ProbeTaskResult::CUSTOM_MESSAGE) {
            result_->setError(error);
        } else {
            result_->setStatus(status);
        }
    });
}

} // namespace vx::ravlet
