#pragma once
// Raw sockets for probe connections in tests: they open without privilege
// and record what the connection sends instead of sending it.

#include "net/Connection.h"
#include "net/IRawSockets.h"
#include "net/packet/Packet.h"
#include "utils/Ids.h"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <vector>

namespace vx::test {

/// Behaves as the kernel's raw sockets do, short of the wire: open() opens
/// the socket of the destination's family (both for an unspecified
/// destination) and closes the open ones first; a packet goes out only on
/// the open socket of its IP family; a packet without IP layer fails with
/// EDESTADDRREQ. Nothing checks the binding: a source address is always
/// usable.
class RecordingRawSockets : public ravlet::net::IRawSockets {
public:
    /// What the connection asked of its sockets. The test keeps it; the
    /// connection owns the sockets.
    struct Record {
        int opens = 0;
        int closes = 0;
        /// The destination and binding of the latest open.
        boost::asio::ip::address destination;
        Binding binding;
        /// Every packet that went out, as it went out (a copy).
        std::vector<ravlet::net::packet::Packet> sent;
        /// The address the connection named as its own with each send.
        std::vector<boost::asio::ip::address> sentTo;
        /// errno values: the next opens (openError) or sends (sendError)
        /// fail with it while it is not 0.
        int openError = 0;
        int sendError = 0;
    };

    explicit RecordingRawSockets(std::shared_ptr<Record> record = std::make_shared<Record>());

    bool open(const boost::asio::ip::address& destination, const Binding& binding) override;
    bool close() override;
    bool isOpen() const override { return open4_ || open6_; }
    int getLastError() const override { return lastError_; }
    bool send(const ravlet::net::packet::Packet& packet, const boost::asio::ip::address& destination) override;

    const std::shared_ptr<Record>& record() const { return record_; }

private:
    std::shared_ptr<Record> record_;
    bool open4_ = false;
    bool open6_ = false;
    int lastError_ = 0;
};

/// A connection whose raw sockets record (closed until openRawSockets());
/// `record`, when given, is where they record.
std::shared_ptr<ravlet::net::Connection>
recordingConnection(ravlet::AgentId agentId = 0, ravlet::TaskId taskId = 0, int round = 0,
                    std::shared_ptr<RecordingRawSockets::Record> record = nullptr);

} // namespace vx::test
