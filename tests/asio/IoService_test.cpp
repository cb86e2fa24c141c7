// The event loop's end against what was made on it: each object may outlive
// the loop's owner and its end, whatever it was doing then; the end destroys
// what was pending, uncalled, at once; and after it nothing is taken. Under
// AddressSanitizer an object that touched a loop gone would fail here.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/IoService.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace vx::ravlet::asio {
namespace {

using Token = std::shared_ptr<int>;

bool isOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Starts an operation on a new object of the loop whose handler holds
// `token`; returns the object.
using Start = std::function<std::shared_ptr<void>(IAsioFactory&, const IIoServicePtr&, const Token&, bool& called)>;

struct PendingCase {
    const char* name;
    Start start;
};

void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.name; }

ISocketPtr openSocket(IAsioFactory& factory, const IIoServicePtr& loop, bool tcp) {
    auto socket = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, tcp, true, false, false,
                                       std::string());
    socket->open();
    return socket;
}

// A pipe whose read end a descriptor takes over; the write end is kept open
// by the returned object, so the wait stays pending.
struct WatchedPipe {
    WatchedPipe(IAsioFactory& factory, const IIoServicePtr& loop) : descriptor(factory.createStreamDescriptor(loop)) {
        int fds[2] = {-1, -1};
        if (::pipe(fds) == 0) {
            writeEnd = fds[1];
            descriptor->assign(fds[0]);
        }
    }
    ~WatchedPipe() { ::close(writeEnd); }
    IStreamDescriptorPtr descriptor;
    int writeEnd = -1;
};

const PendingCase PENDING[] = {
    {"timer_wait",
     [](IAsioFactory& factory, const IIoServicePtr& loop, const Token& token, bool& called) {
         auto timer = factory.createDeadlineTimer(loop);
         boost::posix_time::time_duration hour = boost::posix_time::hours(1);
         timer->expiresFromNow(hour);
         timer->asyncWait([token, &called](const boost::system::error_code&) { called = true; });
         return std::shared_ptr<void>(timer);
     }},
    {"descriptor_wait",
     [](IAsioFactory& factory, const IIoServicePtr& loop, const Token& token, bool& called) {
         auto pipe = std::make_shared<WatchedPipe>(factory, loop);
         pipe->descriptor->asyncWaitReadable(
             [token, &called](const boost::system::error_code&, size_t) { called = true; });
         return std::shared_ptr<void>(pipe);
     }},
    {"udp_receive",
     [](IAsioFactory& factory, const IIoServicePtr& loop, const Token& token, bool& called) {
         auto socket = openSocket(factory, loop, false);
         struct Receive {
             ISocketPtr socket;
             Endpoint sender;
             char buffer[64];
         };
         auto receive = std::make_shared<Receive>();
         receive->socket = socket;
         socket->asyncReceiveFrom(receive->sender, receive->buffer, sizeof receive->buffer,
                                  [token, &called](const boost::system::error_code&, size_t) { called = true; });
         return std::shared_ptr<void>(receive);
     }},
    {"tcp_connect",
     [](IAsioFactory& factory, const IIoServicePtr& loop, const Token& token, bool& called) {
         // To a listener of the kernel's that nobody accepts from.
         struct Connect {
             ~Connect() { ::close(listener); }
             int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             ISocketPtr socket;
         };
         auto connect = std::make_shared<Connect>();
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t length = sizeof address;
         EXPECT_EQ(::bind(connect->listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         EXPECT_EQ(::listen(connect->listener, 1), 0);
         EXPECT_EQ(::getsockname(connect->listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
         connect->socket = openSocket(factory, loop, true);
         connect->socket->asyncConnect(Endpoint("127.0.0.1", ntohs(address.sin_port), IPV4, 1),
                                       [token, &called](const boost::system::error_code&) { called = true; });
         return std::shared_ptr<void>(connect);
     }},
    {"strand_post",
     [](IAsioFactory& factory, const IIoServicePtr& loop, const Token& token, bool& called) {
         auto strand = factory.createStrand(loop);
         EXPECT_TRUE(loop->post(strand->wrapCallback([token, &called] { called = true; })));
         return std::shared_ptr<void>(strand);
     }},
    {"work_guard",
     [](IAsioFactory& factory, const IIoServicePtr& loop, const Token& token, bool& called) {
         auto work = factory.createWork(loop);
         EXPECT_TRUE(loop->post([token, &called] { called = true; }));
         return std::shared_ptr<void>(work);
     }},
};

class PendingAtTheEnd : public ::testing::TestWithParam<PendingCase> {};

// The owner lets go of the loop first, never having run it: what was pending
// is destroyed then, uncalled (not when the object goes, which keeps the
// loop's memory); the object goes after, safely.
TEST_P(PendingAtTheEnd, TheObjectOutlivesTheLoopAndItsPendingHandlerGoesWithTheLoop) {
    AsioFactory factory;
    IIoServicePtr loop = factory.createIoService();
    bool called = false;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> weakToken = token;
    auto object = GetParam().start(factory, loop, token, called);
    token.reset();
    ASSERT_FALSE(weakToken.expired());
    loop.reset();
    EXPECT_TRUE(weakToken.expired());
    object.reset();
    EXPECT_FALSE(called);
}

// The same with the end before the owner lets go (as the engine's stop does).
TEST_P(PendingAtTheEnd, ShutDownDestroysThePendingHandlerAtOnce) {
    AsioFactory factory;
    IIoServicePtr loop = factory.createIoService();
    bool called = false;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> weakToken = token;
    auto object = GetParam().start(factory, loop, token, called);
    token.reset();
    loop->shutDown();
    EXPECT_TRUE(weakToken.expired());
    object.reset();
    loop.reset();
    EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(Objects, PendingAtTheEnd, ::testing::ValuesIn(PENDING),
                         [](const ::testing::TestParamInfo<PendingCase>& info) {
                             return std::string(info.param.name);
                         });

// After the end nothing is taken: a post or a wait is refused and its
// handler let go at once, uncalled; nothing new is opened or watched (a
// descriptor handed over is closed). Objects made before it still close.
TEST(LoopEnd, AfterItNothingIsTakenAndHandlersGoAtOnce) {
    AsioFactory factory;
    IIoServicePtr loop = factory.createIoService();
    auto timer = factory.createDeadlineTimer(loop);
    auto udp = openSocket(factory, loop, false);
    auto unopened = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, false, true, false, false,
                                         std::string());
    auto listener = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, true, true, false, false,
                                         std::string());
    auto descriptor = factory.createStreamDescriptor(loop);
    loop->shutDown();

    bool called = false;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> weakToken = token;
    EXPECT_FALSE(loop->post([token, &called] { called = true; }));
    timer->asyncWait([token, &called](const boost::system::error_code&) { called = true; });
    Endpoint sender;
    char buffer[16];
    udp->asyncReceiveFrom(sender, buffer, sizeof buffer,
                          [token, &called](const boost::system::error_code&, size_t) { called = true; });
    token.reset();
    EXPECT_TRUE(weakToken.expired());

    EXPECT_THROW(unopened->open(), boost::system::system_error);
    EXPECT_THROW(listener->asyncAccept([](ISocketPtr, const boost::system::error_code&) {}),
                 boost::system::system_error);
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_THROW(descriptor->assign(fds[0]), boost::system::system_error);
    EXPECT_FALSE(isOpenFd(fds[0]));
    ::close(fds[1]);

    timer->cancel();
    udp->close();
    EXPECT_FALSE(udp->isOpen());
    loop.reset();
    timer.reset();
    udp.reset();
    EXPECT_FALSE(called);
}

} // namespace
} // namespace vx::ravlet::asio
