// The one-way TCP server under what a hostile network does to it, on the real
// engine in process in the lab's target (registered through the engine's
// registry, standalone mode): floods of connections from the lab's client
// that send a header and close, or stay idle; a registration removed while
// its client streams; a server too busy to read in time; and the engine
// stopped with a registration and a stream still open, or with warnings that
// its peers caused held back. Everything goes from
// the lab's client to the target's addresses; floods are bounded in count,
// and every wait is for a positive signal within a bound.

#include "OnewayMergedServerResults.h"
#include "OnewayTcpServerProbeTask.h"

#include "lab/Lab.h"
#include "net/OnewayTcpHeader.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/OnewayServerInLab.h"
#include "support/OnewayThroughputClient.h"
#include "support/ProcessUsage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet {
namespace {

using prober::ProbeTaskResult;
using Params = test::OnewayServerInLab::Params;
using Results = std::vector<std::shared_ptr<OnewayMergedServerResults>>;

constexpr uint16_t PORT = 5003;
constexpr AgentId AGENT = 9;
constexpr TaskId MEASURED = 7;  // registered for throughput
constexpr TaskId NEIGHBOUR = 6; // registered too, so that the server outlives MEASURED's removal
constexpr int FLOOD = 3000;     // connections per flood
constexpr int32_t FLOOD_ROUND = 9999;

Params params(int32_t type, TaskId taskId) { return test::OnewayServerInLab::registration(type, taskId, AGENT, PORT); }

using test::openDescriptors;
using test::residentKib;

// Connects to server:PORT from the calling thread's namespace; -1 when the
// connect fails within 5 s.
int connectTo(const std::string& server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How many of the connections the server has closed: each reads as ready
// (end of file or reset), since the server sends nothing.
size_t closedByPeer(const std::vector<int>& fds) {
    std::vector<pollfd> polls;
    for (const int fd : fds) {
        polls.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
    }
    if (::poll(polls.data(), polls.size(), 0) < 0) {
        return 0;
    }
    return static_cast<size_t>(
        std::count_if(polls.begin(), polls.end(), [](const pollfd& p) { return p.revents != 0; }));
}

std::vector<uint8_t> throughputHeader(TaskId taskId, int32_t round, uint8_t seconds) {
    net::OnewayTcpHeader header(true);
    header.setType(net::ConnectionOnewayTcp::message_type_v2_t::THROUGHPUT);
    header.setDuration(seconds);
    header.setTaskId(taskId);
    header.setAgentId(AGENT);
    header.setRound(round);
    return std::vector<uint8_t>(header.data(), header.data() + header.size());
}

// Both clients registered for both server types; the engine serves them before each test.
std::vector<Params> registrations() {
    std::vector<Params> all;
    for (const TaskId taskId : {MEASURED, NEIGHBOUR}) {
        all.push_back(params(ONEWAY_THROUGHPUT, taskId));
        all.push_back(params(ONEWAY_PING, taskId));
    }
    return all;
}

class OnewayServerHostileLab : public test::OnewayServerInLab {
protected:
    OnewayServerHostileLab()
        : OnewayServerInLab("vx.test.onewayServerHostile", registrations(), params(ONEWAY_PING, MEASURED)) {}

    std::shared_ptr<OnewayTcpServerProbeTask> task() const { return serverTask(params(ONEWAY_PING, MEASURED)); }

    bool listening() const { return OnewayServerInLab::listening(PORT); }

    std::string serverAddress() const { return lab().target().ipv4().to_string(); }

    // Every result of the client's so far.
    Results results(TaskId taskId) const {
        Results out;
        for (const auto& r : engine->getServerProbeTaskResults(params(ONEWAY_PING, taskId))) {
            out.push_back(std::dynamic_pointer_cast<OnewayMergedServerResults>(r));
        }
        return out;
    }

    // The result of the client's round, once it came (else null).
    std::shared_ptr<OnewayMergedServerResults> resultOfRound(TaskId taskId, int32_t round,
                                                             std::chrono::seconds limit = std::chrono::seconds(40)) {
        std::shared_ptr<OnewayMergedServerResults> found;
        test::eventually(
            [&] {
                for (const auto& r : results(taskId)) {
                    if (r->round_ == round) {
                        found = r;
                    }
                }
                return static_cast<bool>(found);
            },
            limit, std::chrono::milliseconds(50));
        return found;
    }

    test::OnewayThroughputClient::Options streamOptions(TaskId taskId, int32_t round, uint8_t announce,
                                                        std::chrono::milliseconds writeFor) const {
        test::OnewayThroughputClient::Options options;
        options.server = serverAddress();
        options.port = PORT;
        options.v2 = true;
        options.taskId = taskId;
        options.agentId = AGENT;
        options.round = round;
        options.durationSeconds = announce;
        options.writeFor = writeFor;
        return options;
    }
};

// Thousands of connections that send a header announcing 255 s and close, then
// thousands that connect and stay idle until their peer closes them: neither
// leaves a descriptor (nor, beyond what the allocator keeps, memory) behind
// once its peers are gone, and a registered client's stream that follows is
// counted exactly.
TEST_F(OnewayServerHostileLab, FloodsLeaveNothingBehindAndAStreamAfterThemIsMeasuredExactly) {
    const std::string server = serverAddress();
    const long baseline = openDescriptors();
    const long rssBefore = residentKib();

    // Connect, send a registered client's header, close: FLOOD times.
    const int sent = lab().runIn(lab().client(), [server] {
        const auto header = throughputHeader(MEASURED, FLOOD_ROUND, 255);
        int count = 0;
        for (int i = 0; i < FLOOD; ++i) {
            const int fd = connectTo(server);
            if (fd < 0) {
                continue;
            }
            count += ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size());
            ::close(fd);
        }
        return count;
    });
    EXPECT_GT(sent, FLOOD * 9 / 10);
    // Each of them measured nothing, and said so: its result is fetched here,
    // or was dropped by the server's bound on what one client holds unfetched
    // (the flood's results come faster than a loaded machine lets this fetch).
    size_t floodResults = 0;
    const auto made = [&] { return floodResults + task()->droppedResultCount(); };
    ASSERT_TRUE(test::eventuallyWhileProgressing(
        [&] {
            for (const auto& r : results(MEASURED)) {
                EXPECT_EQ(r->round_, FLOOD_ROUND);
                EXPECT_EQ(r->getStatus(), ProbeTaskResult::NO_DATA) << r->statusText();
                ++floodResults;
            }
            return made() == static_cast<size_t>(sent);
        },
        made, std::chrono::seconds(30)))
        << floodResults << " fetched and " << task()->droppedResultCount() << " dropped of " << sent;
    EXPECT_TRUE(test::eventually([&] { return task()->getOpenStreamCount() == 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(test::eventually([&] { return openDescriptors() <= baseline + 2; }, std::chrono::seconds(30)))
        << openDescriptors() << " descriptors open, " << baseline << " before";

    // Connect and stay idle: FLOOD connections held until the server has them all, then closed.
    auto idle = lab().runIn(lab().client(), [server] {
        std::vector<int> fds;
        for (int i = 0; i < FLOOD; ++i) {
            const int fd = connectTo(server);
            if (fd >= 0) {
                fds.push_back(fd);
            }
        }
        return fds;
    });
    EXPECT_GT(idle.size(), static_cast<size_t>(FLOOD * 9 / 10));
    // The server has taken every one: each is open there, or the server
    // already ended it for sending nothing in time (a loaded machine's
    // accepts take long enough for that), and its client saw it close.
    const auto taken = [&] { return task()->getOpenStreamCount() + closedByPeer(idle); };
    EXPECT_TRUE(
        test::eventuallyWhileProgressing([&] { return taken() == idle.size(); }, taken, std::chrono::seconds(30)))
        << task()->getOpenStreamCount() << " open and " << closedByPeer(idle) << " ended of " << idle.size();
    for (const int fd : idle) {
        ::close(fd);
    }
    const auto open = [&] { return task()->getOpenStreamCount(); };
    EXPECT_TRUE(test::eventuallyWhileProgressing([&] { return open() == 0; }, open, std::chrono::seconds(30)))
        << open() << " streams open";
    EXPECT_TRUE(test::eventually([&] { return openDescriptors() <= baseline + 2; }, std::chrono::seconds(30)))
        << openDescriptors() << " descriptors open, " << baseline << " before";
#if !defined(__SANITIZE_ADDRESS__)
    // Not under AddressSanitizer, whose quarantine keeps what was freed.
    EXPECT_LT(residentKib() - rssBefore, 64 * 1024) << "KiB resident before: " << rssBefore;
#else
    (void)rssBefore;
#endif

    // A registered client's stream now: every byte it wrote, over the time it took.
    const auto options = streamOptions(MEASURED, 300, 2, std::chrono::milliseconds(1500));
    const auto written = lab().runIn(lab().client(), [options] {
        test::OnewayThroughputClient client(options);
        const uint64_t bytes = client.run();
        client.waitForClose(std::chrono::seconds(30));
        return bytes;
    });
    const auto r = resultOfRound(MEASURED, 300);
    ASSERT_TRUE(r);
    EXPECT_TRUE(test::measuredOrServerLate(*r));
    ASSERT_TRUE(r->throughput);
    EXPECT_EQ(r->throughput->bytesRx, written);
    // The client wrote for 1.5 s after its connect.
    EXPECT_GE(r->throughput->duration, 1400u);
}

// The host removes a registration while its client streams: the client sees
// its stream close at once (it does not stay blocked in its sends), and the
// host gets what the stream counted until then, cut short and saying so.
TEST_F(OnewayServerHostileLab, RemovingARegistrationClosesItsStreamAndReportsIt) {
    const auto options = streamOptions(MEASURED, 400, 60, std::chrono::seconds(60));
    struct Outcome {
        uint64_t written = 0;
        std::chrono::steady_clock::duration took{};
    };
    auto streaming = lab().asyncIn(lab().client(), [options] {
        const auto start = std::chrono::steady_clock::now();
        test::OnewayThroughputClient client(options);
        Outcome outcome;
        outcome.written = client.run();
        outcome.took = std::chrono::steady_clock::now() - start;
        return outcome;
    });
    ASSERT_TRUE(
        test::eventually([&] { return task()->getClientStreamCount(MEASURED, AGENT) == 1; }, std::chrono::seconds(30)));
    // Data behind the header has reached the server's kernel: what the stream
    // counted at its removal has more than the header, read by then or not.
    ASSERT_TRUE(test::eventually([&] { return bytesReceivedOn(PORT) > 39; }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(20)));
    engine->removeServerProbeTask(params(ONEWAY_THROUGHPUT, MEASURED), boost::posix_time::seconds(0));
    engine->removeServerProbeTask(params(ONEWAY_PING, MEASURED), boost::posix_time::seconds(0));
    ASSERT_EQ(streaming.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Outcome outcome = streaming.get();
    EXPECT_LT(outcome.took, std::chrono::seconds(60));
    EXPECT_GT(outcome.written, 39u);
    // The server task goes on for its other client; the removed one's result is there.
    const auto r = resultOfRound(MEASURED, 400);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->throughput);
    EXPECT_GT(r->throughput->bytesRx, 39u);
    EXPECT_LE(r->throughput->bytesRx, outcome.written);
    EXPECT_GT(r->throughput->duration, 0u);
    EXPECT_LT(r->throughput->duration, 60000u);
    EXPECT_EQ(r->getStatus(), ProbeTaskResult::CUSTOM_MESSAGE) << r->statusText();
    EXPECT_EQ(r->getMessage(), OnewayTcpServerProbeTask::ENDED_BY_REMOVAL);
    EXPECT_EQ(task()->getOpenStreamCount(), 0u);
}

// A server whose strand is busy while a client connects, sends and leaves:
// the data waits in the kernel. Its time then runs from when it may have come
// in, and the result says that the server could not keep up.
TEST_F(OnewayServerHostileLab, AServerThatCouldNotKeepUpSaysSo) {
    const auto server = task();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!done) {
                done = true;
                promise.set_value();
            }
        }
        ~Release() { now(); }
    } holdUntil{release};
    std::atomic<bool> holding{false};
    engine->postToTaskStrand(server, [released, &holding] {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(test::eventually([&] { return holding.load(); }));

    // Fits the socket buffers: the client is done before the server reads anything.
    const auto options = streamOptions(MEASURED, 500, 1, std::chrono::milliseconds(0));
    const auto written = lab().runIn(lab().client(), [options] {
        test::OnewayThroughputClient client(options);
        const std::vector<uint8_t> data(65536, 0x5a);
        uint64_t bytes = client.run();
        bytes += client.write(data.data(), data.size());
        return bytes;
    });
    // The data waits a while on its own: a busy machine only makes that longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    holdUntil.now();

    const auto r = resultOfRound(MEASURED, 500);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->throughput);
    EXPECT_EQ(r->throughput->bytesRx, written);
    EXPECT_GE(r->throughput->duration, 400u);
    EXPECT_EQ(r->getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
    EXPECT_EQ(r->getMessage().rfind("Server could not keep up: the stream's data waited ", 0), 0u) << r->getMessage();
}

// The owner stops the engine while a registration and a client's stream are
// still there: the server ends first, the client sees its stream close, and
// stop returns.
TEST_F(OnewayServerHostileLab, StopWithARegistrationAndAnOpenStreamReturns) {
    const auto options = streamOptions(MEASURED, 600, 60, std::chrono::seconds(60));
    auto streaming = lab().asyncIn(lab().client(), [options] {
        test::OnewayThroughputClient client(options);
        return client.run();
    });
    ASSERT_TRUE(
        test::eventually([&] { return task()->getClientStreamCount(MEASURED, AGENT) == 1; }, std::chrono::seconds(30)));
    const auto server = task();
    engine->stop();
    engine.reset();
    EXPECT_TRUE(server->isFinished());
    EXPECT_EQ(server->getOpenStreamCount(), 0u);
    ASSERT_EQ(streaming.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GT(streaming.get(), 39u);
    EXPECT_FALSE(listening());
}

// Warnings a peer caused and that are still held back when the owner stops
// the engine are told by the time stop returns, not when the engine goes: an
// owner that keeps its engine to fetch the last results, or ends its process
// at once, has them all.
TEST_F(OnewayServerHostileLab, StopTellsTheWarningsHeldBack) {
    test::LogScope log("vx.ravlet.ConnectionOnewayTcp", log4cxx::Level::getWarn());
    const std::string server = serverAddress();
    constexpr int STREAMS = 3;
    // Streams of the registered client whose version-1 header has a type of
    // no message; each one's end, which the server's close shows, comes after
    // its warning.
    const int ended = lab().runIn(lab().client(), [server] {
        int count = 0;
        for (int i = 0; i < STREAMS; ++i) {
            const int fd = connectTo(server);
            if (fd < 0) {
                continue;
            }
            std::vector<uint8_t> header(net::OnewayTcpHeader::SIZE_V2, 0);
            header[0] = 9;
            header[2] = AGENT;    // agent, from byte 2
            header[6] = MEASURED; // task, from byte 6
            timeval limit{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            char byte = 0;
            if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size()) &&
                ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &byte, 1, 0) == 0) {
                ++count;
            }
            ::close(fd);
        }
        return count;
    });
    ASSERT_EQ(ended, STREAMS);
    const std::string text = "WARN Error converting unknown oneway TCP message type 9 to its v2 counterpart";
    const auto told = [&] {
        static const std::regex counted(" \\(([0-9]+) streams of unknown type since the last such line; most caused "
                                        "by Task/Client 7/9\\)");
        int count = 0;
        for (const auto& line : log.log->lines()) {
            const std::string suffix = line.rfind(text, 0) == 0 ? line.substr(text.size()) : std::string();
            std::smatch match;
            if (line == text) {
                ++count;
            } else if (std::regex_match(suffix, match, counted)) {
                count += std::stoi(match[1].str());
            } else {
                ADD_FAILURE() << line;
            }
        }
        return count;
    };
    engine->stop();
    EXPECT_EQ(told(), STREAMS) << log.log->all();
    // Told once: not again when the engine goes.
    const size_t lines = log.log->lines().size();
    engine.reset();
    EXPECT_EQ(log.log->lines().size(), lines);
}

} // namespace
} // namespace vx::ravlet
