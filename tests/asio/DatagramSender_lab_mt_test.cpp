// A host thread closes the socket of an unpaced stream whose send queue a
// slow link keeps full (a token bucket of 200 kbit/s on the client's link,
// with room for more than the queue): the sender waits for room outside the
// socket's lock, so that the close returns while the stream would still be
// sending, not once the link has carried half the queue (which a blocking
// send waits for), and the sender's next send fails with EBADF.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "lab/Lab.h"
#include "support/Eventually.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::asio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t PORT = 9000;
constexpr std::size_t BATCH = 8;
constexpr std::size_t SIZE = 1000;
// The socket's send queue (the kernel doubles it): the link needs about 40 s
// to carry half of it, which a blocking send waits for before it returns.
constexpr int SEND_BUFFER = 2 * 1024 * 1024;
// A queue this close to its limit has no room for a batch.
constexpr int FULL_BUT = 16 * 1024;
// How long the stream would send: shorter than a blocking send's wait, and
// long enough beside it for a close that only waits for a send under way.
constexpr std::chrono::seconds STREAM(30);

long long msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class DatagramSenderLab : public vx::lab::LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(vx::lab::LabOptions()); }
};

const struct CloseRow {
    const char* name;
    bool connected;
} CLOSE_ROWS[] = {{"connected", true}, {"unconnected", false}};

TEST_F(DatagramSenderLab, AHostsCloseReturnsWhileTheLinkHoldsTheQueueAndEndsTheStream) {
    // The target takes the datagrams on a bound port (and drops what its
    // queue has no room for), so that no port-unreachable answer comes back.
    const int receiver = lab().runIn(lab().target(), [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(receiver, 0) << std::strerror(errno);
    struct CloseReceiver {
        int fd;
        ~CloseReceiver() { ::close(fd); }
    } closeReceiver{receiver};
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(PORT);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0) << std::strerror(errno);

    const std::string device = lab().client().link().ifname;
    for (const auto& row : CLOSE_ROWS) {
        SCOPED_TRACE(row.name);
        // A bucket of its own for each row: what the last one left queued goes with it.
        const auto added =
            lab().run(lab().client(), "tc qdisc add dev " + device + " root tbf rate 200kbit burst 1600 limit 16mb");
        ASSERT_TRUE(added.ok()) << added.output;
        struct RemoveQdisc {
            const vx::lab::Lab& lab;
            std::string device;
            ~RemoveQdisc() { lab.run(lab.client(), "tc qdisc del dev " + device + " root"); }
        } removeQdisc{lab(), device};

        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        ISocketPtr socket;
        {
            const vx::lab::Lab::Inside inside(lab(), lab().client());
            socket = factory.createSocket(loop, lab().client().ipv4(), 0, false, true, false, false, std::string());
            socket->open();
        }
        int queueLimit = 0;
        ASSERT_TRUE(socket->useNativeHandle([&](int fd) {
            socklen_t length = sizeof queueLimit;
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &SEND_BUFFER, sizeof SEND_BUFFER) != 0 ||
                ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &queueLimit, &length) != 0) {
                queueLimit = 0;
            }
        }));
        ASSERT_GE(queueLimit, SEND_BUFFER) << std::strerror(errno);
        // Read before the stream starts: a blocked send may hold the lock
        // that getNativeHandle takes. This thread closes the socket, so the
        // number is the socket's until then.
        const int fd = socket->getNativeHandle();
        auto sender = factory.createDatagramSender(socket, Endpoint(lab().target().ipv4().to_string(), PORT, IPV4, 3),
                                                   BATCH, row.connected);
        ASSERT_TRUE(sender->isDirect());

        const Clock::time_point streamEnd = Clock::now() + STREAM;
        std::atomic<int> error{0};
        std::atomic<bool> ended{false};
        Clock::time_point endedAt;
        std::thread sending([&] {
            std::vector<uint8_t> bytes(BATCH * SIZE, 0x5a);
            uint8_t* buffers[BATCH];
            for (std::size_t i = 0; i < BATCH; ++i) {
                buffers[i] = bytes.data() + i * SIZE;
            }
            try {
                while (Clock::now() < streamEnd) {
                    sender->sendBatch(buffers, SIZE, BATCH);
                }
            } catch (const boost::system::system_error& e) {
                error = e.code().value();
            }
            endedAt = Clock::now();
            ended = true;
        });
        struct Join {
            std::thread& thread;
            ~Join() { thread.join(); }
        } join{sending};

        // Full but for a few datagrams: from here each send waits for the
        // link (the queue takes one more while it is below its limit).
        const auto queued = [fd] {
            int bytes = 0;
            return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
        };
        ASSERT_TRUE(vx::test::eventually([&] { return ended.load() || queued() >= queueLimit - FULL_BUT; },
                                         std::chrono::seconds(30)))
            << "queued " << queued() << " of " << queueLimit;
        ASSERT_FALSE(ended.load()) << "the stream ended early: " << std::strerror(error.load());

        const Clock::time_point closing = Clock::now();
        socket->close();
        const Clock::time_point closed = Clock::now();
        RecordProperty(std::string(row.name) + "_close_ms", static_cast<int>(msBetween(closing, closed)));
        EXPECT_LT(msBetween(closing, closed), msBetween(closing, streamEnd))
            << "the close returned after the stream would have ended";
        EXPECT_TRUE(vx::test::eventually([&] { return ended.load(); }, std::chrono::minutes(2)));
        if (ended.load()) {
            EXPECT_EQ(error.load(), EBADF) << std::strerror(error.load());
            EXPECT_LT(msBetween(closing, endedAt), msBetween(closing, streamEnd))
                << "the sender went on after the stream would have ended";
        }
    }
}

} // namespace
} // namespace vx::ravlet::asio
