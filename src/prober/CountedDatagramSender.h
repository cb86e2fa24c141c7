#pragma once
// The engine's count of the datagrams a task sends on its kernel UDP socket:
// a datagram sender that counts what it sends, and the count of one
// asynchronous send. A datagram the socket took counts as a packet sent, its
// size on the wire (payload, UDP and IP headers) as bytes sent; a send that
// took none counts as an error. A full send queue is no error: the datagrams
// wait and go later.

#include "asio/Asio.h"
#include "asio/Endpoint.h"
#include "prober/EngineStats.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vx::ravlet::prober {

/// UDP and IP header bytes of a datagram to `destination`: 28 (IPv4) or 48 (IPv6).
std::size_t datagramOverhead(const asio::Endpoint& destination);

/// Counts one completed asynchronous send of `bytes` payload bytes; a
/// cancelled one went nowhere and counts as nothing.
void countDatagramSent(EngineStats& stats, const boost::system::error_code& error, std::size_t bytes,
                       std::size_t overhead);

class CountedDatagramSender : public asio::IDatagramSender {
public:
    CountedDatagramSender(asio::IDatagramSenderPtr sender, std::shared_ptr<EngineStats> stats, std::size_t overhead);

    bool isDirect() const override { return sender_->isDirect(); }
    std::size_t batchLimit() const override { return sender_->batchLimit(); }
    std::size_t sendBatch(uint8_t* const* buffers, std::size_t size, std::size_t count) override;
    std::size_t trySendBatch(uint8_t* const* buffers, const std::size_t* sizes, std::size_t count, int& error) override;

private:
    const asio::IDatagramSenderPtr sender_;
    const std::shared_ptr<EngineStats> stats_;
    const std::size_t overhead_;
};

} // namespace vx::ravlet::prober
