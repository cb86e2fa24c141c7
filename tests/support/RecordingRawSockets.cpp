/*
 * Stands in for raw sockets without touching the network: opens, closes and sent packets go into a
 * Record that a test can share. The record's openError and sendError, when not zero, make open()
 * and send() fail with that error. recordingConnection() builds a Connection on top of such
 * sockets.
 */
#include "support/RecordingRawSockets.h"

#include <cerrno>
#include <utility>

namespace vx::test {

namespace pkt = ravlet::net::packet;

RecordingRawSockets::RecordingRawSockets(std::shared_ptr<Record> record) : record_(std::move(record)) {}

bool RecordingRawSockets::open(const boost::asio::ip::address& destination, const Binding& binding) {
    // Closes first, so reopening counts as a close too, and a failed open leaves both families
    // shut. The attempt is recorded before openError is looked at, so failed opens count in opens.
    close();
    ++record_->opens;
    record_->destination = destination;
    record_->binding = binding;
    if (record_->openError != 0) {
        lastError_ = record_->openError;
        return false;
    }
    if (destination.is_unspecified()) {
        open4_ = open6_ = true;
    } else {
        (destination.is_v6() ? open6_ : open4_) = true;
    }
    return true;
}

bool RecordingRawSockets::close() {
    if (isOpen()) {
        ++record_->closes;
    }
    open4_ = open6_ = false;
    return true;
}

bool RecordingRawSockets::send(const pkt::Packet& packet, const boost::asio::ip::address& destination) {
    const pkt::IpLayer* ip = packet.getIpLayer();
    if (ip == nullptr) {
        lastError_ = EDESTADDRREQ;
        return false;
    }
    // The family comes from the packet's IP header, not from the destination argument. This
    // refusal leaves lastError_ as it was.
    if (!(ip->getVersion() == 6 ? open6_ : open4_)) {
        return false;
    }
    if (record_->sendError != 0) {
        lastError_ = record_->sendError;
        return false;
    }
    // Grows in step with sentTo, so the same index gives a packet and its destination.
    record_->sent.push_back(packet);
    record_->sentTo.push_back(destination);
    return true;
}

std::shared_ptr<ravlet::net::Connection> recordingConnection(ravlet::AgentId agentId, ravlet::TaskId taskId, int round,
                                                             std::shared_ptr<RecordingRawSockets::Record> record) {
    auto sockets =
        record ? std::make_unique<RecordingRawSockets>(std::move(record)) : std::make_unique<RecordingRawSockets>();
    return std::make_shared<ravlet::net::Connection>(agentId, taskId, round, std::move(sockets));
}

} // namespace vx::test
