// The engine's count of the datagrams tasks send on their kernel UDP sockets:
// batches on a real socket on loopback, what the socket refuses, a full send
// queue, and asynchronous sends.

#include "prober/CountedDatagramSender.h"

#include "asio/AsioFactory.h"
#include "support/Loopback.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using Family = vx::test::LoopbackFamily;
using Receiver = vx::test::LoopbackReceiver;

class CountedDatagramSenderTest : public ::testing::TestWithParam<Family> {
protected:
    asio::AsioFactory factory_;
    asio::IIoServicePtr loop_ = factory_.createIoService();
};

// What the socket took counts with the UDP and IP headers; a datagram it
// refuses (too large for UDP) is an error, passed on as it was.
TEST_P(CountedDatagramSenderTest, CountsWhatTheSocketTookWithItsHeaders) {
    const Family& family = GetParam();
    const std::size_t overhead = family.ipv4 ? 28 : 48;
    Receiver receiver(family);
    const auto socket = factory_.createSocket(loop_, boost::asio::ip::make_address(family.loopback), 0, false,
                                              family.ipv4, false, false, std::string());
    ASSERT_TRUE(socket->open());
    const asio::Endpoint destination(family.loopback, receiver.port(), family.ipv4 ? asio::IPV4 : asio::IPV6, 3);
    EXPECT_EQ(overhead, datagramOverhead(destination));
    auto stats = std::make_shared<EngineStats>();
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "unconnected");
        stats->reset();
        std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(70000, 0));
        std::vector<uint8_t*> pointers = {buffers[0].data(), buffers[1].data(), buffers[2].data()};
        {
            CountedDatagramSender sender(factory_.createDatagramSender(socket, destination, 4, connected), stats,
                                         datagramOverhead(destination));
            ASSERT_TRUE(sender.isDirect());
            EXPECT_EQ(4u, sender.batchLimit());
            std::size_t sent = 0;
            while (sent < 3) {
                sent += sender.sendBatch(pointers.data() + sent, 100, 3 - sent);
            }
            const std::size_t sizes[] = {40, 1200};
            int error = -1;
            std::size_t tried = 0;
            while (tried < 2) {
                tried += sender.trySendBatch(pointers.data() + tried, sizes + tried, 2 - tried, error);
                ASSERT_TRUE(error == 0 || error == EAGAIN) << std::strerror(error);
            }
            EXPECT_EQ(0u, stats->errors.load());

            try {
                sender.sendBatch(pointers.data(), 70000, 1);
                ADD_FAILURE() << "a datagram above 64 KiB was sent";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(EMSGSIZE, e.code().value());
            }
            const std::size_t tooLarge[] = {70000};
            EXPECT_EQ(0u, sender.trySendBatch(pointers.data(), tooLarge, 1, error));
            EXPECT_EQ(EMSGSIZE, error);
        }
        EXPECT_EQ(5u, stats->packetsSent.load());
        EXPECT_EQ(3 * (100 + overhead) + (40 + overhead) + (1200 + overhead), stats->bytesSent.load());
        EXPECT_EQ(2u, stats->errors.load());
        EXPECT_EQ(0u, stats->packetsReceived.load());
        EXPECT_EQ((std::vector<std::size_t>{100, 100, 100, 40, 1200}), receiver.drainSizes());
    }
}

INSTANTIATE_TEST_SUITE_P(Families, CountedDatagramSenderTest, ::testing::ValuesIn(vx::test::LOOPBACK_FAMILIES));

// A sender that answers as scripted: how many it takes and with what error.
class ScriptedSender : public asio::IDatagramSender {
public:
    std::size_t takes = 0;
    int error = 0;
    bool isDirect() const override { return true; }
    std::size_t batchLimit() const override { return 8; }
    std::size_t sendBatch(uint8_t* const*, std::size_t, std::size_t count) override { return std::min(takes, count); }
    std::size_t trySendBatch(uint8_t* const*, const std::size_t*, std::size_t count, int& reported) override {
        reported = error;
        return error != 0 ? 0 : std::min(takes, count);
    }
};

// A full send queue (the datagrams wait and go later) and a batch the socket
// took in part are no errors; what it took counts, the rest does not.
TEST(CountedDatagramSender, FullQueueAndPartBatchesCountWhatLeft) {
    const auto scripted = std::make_shared<ScriptedSender>();
    const auto stats = std::make_shared<EngineStats>();
    CountedDatagramSender sender(scripted, stats, 28);
    uint8_t byte = 0;
    uint8_t* buffers[] = {&byte, &byte, &byte, &byte};
    const std::size_t sizes[] = {10, 20, 30, 40};
    int error = -1;
    scripted->error = EAGAIN;
    EXPECT_EQ(0u, sender.trySendBatch(buffers, sizes, 4, error));
    EXPECT_EQ(EAGAIN, error);
    scripted->error = 0;
    scripted->takes = 2;
    EXPECT_EQ(2u, sender.trySendBatch(buffers, sizes, 4, error));
    EXPECT_EQ(2u, sender.sendBatch(buffers, 50, 4));
    EXPECT_EQ(4u, stats->packetsSent.load());
    EXPECT_EQ((10 + 28) + (20 + 28) + 2u * (50 + 28), stats->bytesSent.load());
    EXPECT_EQ(0u, stats->errors.load());
}

// An asynchronous send counts when it completes; one cancelled before it
// left went nowhere.
TEST(CountedDatagramSender, AsynchronousSendsCountAsTheyComplete) {
    EngineStats stats;
    countDatagramSent(stats, boost::system::error_code(), 100, 48);
    countDatagramSent(stats, boost::system::error_code(EMSGSIZE, boost::system::system_category()), 0, 48);
    countDatagramSent(stats, boost::asio::error::operation_aborted, 0, 48);
    EXPECT_EQ(1u, stats.packetsSent.load());
    EXPECT_EQ(148u, stats.bytesSent.load());
    EXPECT_EQ(1u, stats.errors.load());
}

} // namespace
} // namespace vx::ravlet::prober
