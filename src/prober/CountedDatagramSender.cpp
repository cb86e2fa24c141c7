/*
 * Wraps a datagram sender so that what the socket took is added to the shared engine statistics,
 * with header bytes included. Batches pass straight to the wrapped sender and are counted from its
 * result; asynchronous sends are counted by a free function from their completion.
 */
#include "prober/CountedDatagramSender.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <utility>

namespace vx::ravlet::prober {

namespace {

// Fixed header sizes, without IPv4 options or IPv6 extension headers.
constexpr std::size_t UDP_HEADER = 8;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;

void countSent(EngineStats& stats, std::size_t datagrams, uint64_t bytes) {
    stats.packetsSent += static_cast<uint32_t>(datagrams);
    stats.bytesSent += bytes;
}

} // namespace

std::size_t datagramOverhead(const asio::Endpoint& destination) {
    return UDP_HEADER + (destination.getIpVersion() == asio::IPV6 ? IPV6_HEADER : IPV4_HEADER);
}

void countDatagramSent(EngineStats& stats, const boost::system::error_code& error, std::size_t bytes,
                       std::size_t overhead) {
    // Tested before the general error check, because an aborted send also carries a set error code
    // and would be counted as a failure.
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        ++stats.errors;
        return;
    }
    countSent(stats, 1, static_cast<uint64_t>(bytes) + overhead);
}

CountedDatagramSender::CountedDatagramSender(asio::IDatagramSenderPtr sender, std::shared_ptr<EngineStats> stats,
                                             std::size_t overhead)
    : sender_(std::move(sender)), stats_(std::move(stats)), overhead_(overhead) {}

std::size_t CountedDatagramSender::sendBatch(uint8_t* const* buffers, std::size_t size, std::size_t count) {
    std::size_t sent = 0;
    try {
        sent = sender_->sendBatch(buffers, size, count);
    } catch (const boost::system::system_error&) {
        ++stats_->errors;
        throw;
    }
    // All datagrams here share one size: 10 of 172 bytes with an overhead of 28 add 10 * 200 =
    // 2000 bytes.
    countSent(*stats_, sent, static_cast<uint64_t>(sent) * (size + overhead_));
    return sent;
}

std::size_t CountedDatagramSender::trySendBatch(uint8_t* const* buffers, const std::size_t* sizes, std::size_t count,
                                                int& error) {
    const std::size_t sent = sender_->trySendBatch(buffers, sizes, count, error);
    // The error is looked at when nothing was sent. EAGAIN means a full queue and is not counted.
    if (sent == 0) {
        if (error != EAGAIN) {
            ++stats_->errors;
        }
        return 0;
    }
    uint64_t bytes = 0;
    // Adds up the sizes of the datagrams taken, which are the first `sent` ones. With sizes 100,
    // 200, 300, an overhead of 28 and two sent, that is 128 + 228 = 356 bytes.
    for (std::size_t i = 0; i < sent; ++i) {
        bytes += sizes[i] + overhead_;
    }
    countSent(*stats_, sent, bytes);
    return sent;
}

} // namespace vx::ravlet::prober
