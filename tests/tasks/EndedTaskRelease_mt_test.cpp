// A task ended early, on the real engine with its worker threads, is let go
// as soon as its owner and the engine let go of it: none of the timers it
// armed for later (a stream's end at the latest, a hole request's wait)
// holds it until the timer's delay has passed. Loopback only: the UDP stream
// goes to a receiver of the test's, the rendezvous side is the in-process
// double, and the hole request's connects would come only after its wait.

#include "HolePunchProbeTask.h"
#include "ThroughputUdpProbeTask.h"

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/FakeRendezvous.h"
#include "support/Loopback.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vx::test {
namespace {

using boost::posix_time::seconds;
using ravlet::HolePunchProbeTask;
using ravlet::ThroughputUdpProbeTask;
using ravlet::prober::ProbeTaskExecutor;
using ravlet::prober::ProbeTaskPtr;

namespace asio = ravlet::asio;
namespace net = ravlet::net;
namespace natecho = ::vx::natecho;

const char* const LOGGER = "vx.test.EndedTaskRelease";

/// Far below every delay a row arms (60 s and more), far above a release on a loaded machine.
constexpr std::chrono::seconds RELEASE_LIMIT(20);

/// A UDP receiver on IPv4 loopback that is there, so that no send is
/// refused (nobody reads it), and the stream's socket, on an event loop of
/// its own as a host's would be.
class StreamEnds {
public:
    StreamEnds() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), address_(true) {
        if (fd_ >= 0 && ::bind(fd_, address_.get(), address_.length) == 0) {
            bound_ = address_.readBoundName(fd_);
        }
        io_ = factory_.createIoService();
        socket_ = factory_.createSocket(io_, boost::asio::ip::make_address("127.0.0.1"), 0, false, true, false, true,
                                        std::string());
        work_ = factory_.createWork(io_);
        loop_ = std::thread([io = io_] { io->run(); });
    }
    ~StreamEnds() {
        socket_->close();
        work_.reset();
        io_->stop();
        loop_.join();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StreamEnds(const StreamEnds&) = delete;
    StreamEnds& operator=(const StreamEnds&) = delete;
    bool bound() const { return bound_; }
    uint16_t port() const { return address_.port(); }
    const asio::ISocketPtr& socket() const { return socket_; }

private:
    int fd_;
    LoopbackAddress address_;
    bool bound_ = false;
    asio::AsioFactory factory_;
    asio::IIoServicePtr io_;
    asio::ISocketPtr socket_;
    asio::IWorkPtr work_;
    std::thread loop_;
};

struct Row {
    const char* name;
    /// Makes the task, adds it to the engine and arms a timer of its own far
    /// in the future; `keep` holds what the task needs while it runs.
    std::function<ProbeTaskPtr(ProbeTaskExecutor&, std::shared_ptr<void>& keep)> start;
    /// Ends the task early.
    std::function<void(ProbeTaskExecutor&, const ProbeTaskPtr&)> end;
};

ProbeTaskPtr startStream(ProbeTaskExecutor& engine, std::shared_ptr<void>& keep) {
    const auto loopback = std::make_shared<StreamEnds>();
    keep = loopback;
    EXPECT_TRUE(loopback->bound()) << std::strerror(errno);
    EXPECT_TRUE(loopback->socket()->open());
    auto connection = std::make_shared<net::Connection>(7, 0, 1700000000);
    connection->setUdp(loopback->socket()->getLocalPort(), loopback->port());
    connection->attachSocket(loopback->socket());
    connection->layer3_.sourceAddress = boost::asio::ip::make_address("127.0.0.1");
    connection->layer3_.destinationAddress = connection->layer3_.sourceAddress;
    // Timer-paced, for a minute: its end at the latest is a minute and 3 s away.
    auto task = std::make_shared<ThroughputUdpProbeTask>(log4cxx::Logger::getLogger(LOGGER), connection, 1000, 2000,
                                                         seconds(60));
    EXPECT_EQ(task->getTechnique(), ThroughputUdpProbeTask::Technique::TIMER);
    engine.addProbeTask(task);
    // Under way: datagrams have left.
    EXPECT_TRUE(eventually([&engine] { return engine.getStats().packetsSent.load() > 0; }));
    return task;
}

ProbeTaskPtr startHolePunch(ProbeTaskExecutor& engine, std::shared_ptr<void>& keep) {
    const auto connector = std::make_shared<FakeConnector>(42);
    keep = connector;
    auto task = std::make_shared<HolePunchProbeTask>(log4cxx::Logger::getLogger(LOGGER), connector, true, 5001, false);
    engine.addProbeTask(task);
    EXPECT_TRUE(eventually([&connector] { return connector->pendingConnects() == 1; }));
    const auto control = connector->acceptConnect({boost::asio::ip::make_address("127.0.0.1"), 40000},
                                                  {boost::asio::ip::make_address("127.0.0.1"), 7777});
    EXPECT_TRUE(eventually([&control] { return control->count("setHoleRequestHandler") == 1; }));
    // The requesting agent waited a minute: the task connects a minute and a half from now.
    EXPECT_TRUE(control->requestHole({"198.18.5.5", {5000}, 0, natecho::TCP, seconds(60)}, "t1"));
    EXPECT_TRUE(eventually([&control] { return control->holeRequestsAccepted().size() == 1; }));
    return task;
}

TEST(EndedTaskRelease, ATaskEndedEarlyIsLetGoAtOnce) {
    const Row rows[] = {
        {"a UDP stream, the engine's end of it (a signal)", startStream,
         [](ProbeTaskExecutor& engine, const ProbeTaskPtr& task) { engine.endTask(task); }},
        {"a hole-punch task with a TCP hole request waiting, its owner's stop", startHolePunch,
         [](ProbeTaskExecutor&, const ProbeTaskPtr& task) {
             std::static_pointer_cast<HolePunchProbeTask>(task)->stop();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto engine = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger(LOGGER), 2, 1, false);
        engine->start();
        std::shared_ptr<void> keep;
        ProbeTaskPtr task = row.start(*engine, keep);
        ASSERT_FALSE(task->isFinished());
        const std::weak_ptr<ravlet::prober::ProbeTask> weak = task;
        row.end(*engine, task);
        engine->waitForProbeTask(task);
        ASSERT_TRUE(task->isFinished());
        task.reset();
        EXPECT_TRUE(eventually([&weak] { return weak.expired(); }, RELEASE_LIMIT))
            << "the ended task is still held (" << weak.use_count() << " holders)";
        engine->stop();
    }
}

} // namespace
} // namespace vx::test
