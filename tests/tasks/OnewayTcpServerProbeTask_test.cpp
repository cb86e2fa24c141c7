#include "OnewayTcpServerProbeTask.h"

#include "OnewayTcpServerSegments.h"
#include "net/Connection.h"
#include "net/OnewayTcpHeader.h"
#include "net/PacketAccess.h"
#include "support/FakeEngine.h"
#include "support/LogCapture.h"
#include "support/OnewayPinger.h"
#include "support/PacketFixtures.h"
#include "support/StubSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using vx::ravlet::ONEWAY_PING;
using vx::ravlet::ONEWAY_THROUGHPUT;
using vx::ravlet::OnewayMergedServerResults;
using vx::ravlet::OnewayTcpServerProbeTask;
using vx::ravlet::OnewayTcpServerSegments;
using vx::ravlet::prober::ProbeTaskResult;
using vx::test::FakeEngine;
using vx::test::OnewayPinger;
using MessageType = OnewayPinger::MessageType;

namespace asio = vx::ravlet::asio;
namespace net = vx::ravlet::net;
namespace pkt = vx::ravlet::net::packet;

constexpr uint16_t LISTEN_PORT = 5000;
const char* const LOGGER = "vx.test.OnewayServer";

pkt::PacketPtr captured(const pkt::Packet& packet) {
    const auto bytes = packet.getBytes();
    return pkt::dissectIp(bytes.data(), bytes.size());
}

int64_t us(const time_duration& t) { return t.total_microseconds(); }
int64_t ms(const time_duration& t) { return t.total_microseconds() / 1000; }

// An accepted stream: records closes; its peer address can be made unreadable.
class StreamSocket : public vx::test::StubSocket {
public:
    bool isTcp() override { return true; }
    bool isOpen() override { return !closed; }
    void close() override { closed = true; }
    Endpoint getTcpRemoteEndpoint() const override {
        if (peerGone) {
            throw boost::system::system_error(boost::system::error_code(ENOTCONN, boost::system::system_category()),
                                              "remote_endpoint");
        }
        return Endpoint(vx::test::SOURCE_V4, 40200, asio::IPV4, 1);
    }
    time_duration getUnreadDataAge() override { return unreadAge; }
    uint64_t discardUnread() override { return std::exchange(unreadBytes, 0); }
    void setReceiveLowWatermark(int bytes) override { watermarks.push_back(bytes); }
    bool closed = false;
    bool peerGone = false;
    /// What the kernel would say of data waiting unread: since when, how much.
    time_duration unreadAge{0, 0, 0};
    uint64_t unreadBytes = 0;
    /// Every low watermark set, in order.
    std::vector<int> watermarks;
};

// One server task on the fake engine, listening on port 5000 of the
// unspecified address, with client 7/9 registered for the given types, and a
// pinger of that client sending from the test source to the test target.
class Server {
public:
    explicit Server(bool ipv6, std::set<vx::ravlet::ServerType> types = {ONEWAY_PING}, bool v2 = false) : ipv6_(ipv6) {
        auto connection = std::make_shared<net::Connection>(0, 0, 0);
        connection->layer3_.isIpv6 = ipv6;
        connection->layer3_.sourceAddress = boost::asio::ip::make_address(ipv6 ? "::" : "0.0.0.0");
        connection->layer3_.destinationAddress = connection->layer3_.sourceAddress;
        connection->setTcp(LISTEN_PORT);
        task = std::make_shared<OnewayTcpServerProbeTask>(log4cxx::Logger::getLogger(LOGGER), connection, nullptr);
        for (const auto type : types) {
            task->acceptClient(7, 9, type);
        }
        engine->addProbeTask(task);
        engine->runReady();
        options.source = ipv6 ? vx::test::SOURCE_V6 : vx::test::SOURCE_V4;
        options.destination = ipv6 ? vx::test::TARGET_V6 : vx::test::TARGET_V4;
        options.destinationPort = LISTEN_PORT;
        options.v2 = v2;
        options.taskId = 7;
        options.agentId = 9;
        options.round = 3;
        options.dscp = 46;
    }

    OnewayPinger pinger() const { return OnewayPinger(options); }

    /// Ping `sequence`, sent 10 ms ago and captured now.
    void ping(uint8_t sequence) {
        engine->deliver(task, captured(pinger().craftPing(sequence, us(engine->now() - milliseconds(10)))));
    }
    void clockOffsetRequest(uint8_t count = 0) {
        engine->deliver(task, captured(pinger().craft(MessageType::CLOCK_OFFSET, count, 0)));
    }

    /// An accepted stream; its buffer is the one the first read was asked into.
    std::shared_ptr<StreamSocket> accept() {
        auto socket = std::make_shared<StreamSocket>();
        task->handleSocketTcpAccept(boost::system::error_code(), socket);
        return socket;
    }
    /// The buffer of the latest read asked for `socket`, and that read's size.
    std::shared_ptr<asio::SocketBuffer> readBuffer(const std::shared_ptr<StreamSocket>& socket, size_t* size = nullptr,
                                                   int* reads = nullptr) const {
        const auto asked = engine->readsOf(socket);
        if (size && asked.count > 0) {
            *size = asked.size;
        }
        if (reads) {
            *reads = asked.count;
        }
        return asked.buffer;
    }
    /// The stream brings `bytes`: the engine's reads complete with as much as
    /// each one's buffer has room for (a discard: as much as it takes), as
    /// the kernel's would.
    void receive(const std::shared_ptr<StreamSocket>& socket, const std::vector<uint8_t>& bytes) {
        engine->deliverStream(task, socket, bytes);
    }
    /// The stream's pending read fails with `error`.
    void fail(const std::shared_ptr<StreamSocket>& socket, const boost::system::error_code& error) {
        const auto asked = engine->readsOf(socket);
        ASSERT_GT(asked.count, 0);
        if (asked.discard) {
            engine->completeSocketDiscard(socket, 0, error);
        } else {
            task->handleSocketRead(error, asked.buffer);
            engine->runReady();
        }
    }
    /// The first 39 bytes of a stream: a header of `type` announcing `count`, padded.
    std::vector<uint8_t> header(MessageType type, uint8_t count, vx::ravlet::TaskId taskId = 7) const {
        net::OnewayTcpHeader h(options.v2);
        h.setType(type);
        h.setSequence(count);
        h.setTaskId(taskId);
        h.setAgentId(9);
        h.setRound(options.round);
        std::vector<uint8_t> bytes(h.data(), h.data() + h.size());
        bytes.resize(net::OnewayTcpHeader::SIZE_V2, 0xab);
        return bytes;
    }

    std::vector<std::shared_ptr<OnewayMergedServerResults>> results() {
        std::vector<std::shared_ptr<OnewayMergedServerResults>> out;
        for (const auto& r : task->takeResults(ONEWAY_PING, 7)) {
            out.push_back(std::dynamic_pointer_cast<OnewayMergedServerResults>(r));
        }
        return out;
    }

    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    std::shared_ptr<OnewayTcpServerProbeTask> task;
    OnewayPinger::Options options;
    bool ipv6_;
};

// ---------------------------------------------------------------------------
// The capture filter

TEST(OnewayServerFilter, TextByteForByte) {
    const std::string test =
        "((tcp[(tcp[12] & 0xf0) >> 2] >= 1 and tcp[(tcp[12] & 0xf0) >> 2] <= 3) or (ip6[40 + ((ip6[52] & 0xf0) >> "
        "2)] >= 1 and ip6[40 + ((ip6[52] & 0xf0) >> 2)] <= 3) or (tcp[(tcp[12] & 0xf0) >> 2] == 4 and tcp[1 + "
        "((tcp[12] & 0xf0) >> 2)] != 3) or (ip6[40 + ((ip6[52] & 0xf0) >> 2)] == 4 and ip6[41 + ((ip6[52] & 0xf0) "
        ">> 2)] != 3))";
    EXPECT_EQ(OnewayTcpServerProbeTask::buildCaptureFilter(5000), "(tcp dst port 5000 and " + test + ")");
    EXPECT_EQ(OnewayTcpServerProbeTask::buildCaptureFilter(5000, 6000),
              "((tcp dst port 5000 or tcp dst port 6000) and " + test + ")");
    Server server(false);
    EXPECT_EQ(server.task->getCaptureFilter(), OnewayTcpServerProbeTask::buildCaptureFilter(5000));
    EXPECT_TRUE(server.engine->isCapturing(server.task));
}

struct FilterCase {
    const char* name;
    bool ipv6;
    bool v2;
    uint8_t typeByte; ///< written raw into the header's type byte
    uint16_t port;
    bool withOptions; ///< TCP options push the payload back
    bool pass;
};

const FilterCase kFilterCases[] = {
    {"v1_throughput", false, false, 0, 5000, false, false},
    {"v1_clock_offset", false, false, 1, 5000, false, true},
    {"v1_reply", false, false, 2, 5000, false, true},
    {"v1_ping", false, false, 3, 5000, false, true},
    {"v1_ping_options", false, false, 3, 5000, true, true},
    {"v1_unknown_5", false, false, 5, 5000, false, false},
    {"v1_ping_other_port", false, false, 3, 5001, false, false},
    {"v2_clock_offset", false, true, 0, 5000, false, true},
    {"v2_reply", false, true, 1, 5000, false, true},
    {"v2_ping", false, true, 2, 5000, false, true},
    {"v2_throughput", false, true, 3, 5000, false, false},
    {"v2_ping_options", false, true, 2, 5000, true, true},
    {"v6_v1_throughput", true, false, 0, 5000, false, false},
    {"v6_v1_clock_offset", true, false, 1, 5000, false, true},
    {"v6_v1_ping", true, false, 3, 5000, false, true},
    {"v6_v1_ping_options", true, false, 3, 5000, true, true},
    {"v6_v2_ping", true, true, 2, 5000, false, true},
    {"v6_v2_throughput", true, true, 3, 5000, false, false},
    {"v6_v2_ping_other_port", true, true, 2, 5001, false, false},
};

class OnewayServerFilterMeaning : public ::testing::TestWithParam<FilterCase> {};

TEST_P(OnewayServerFilterMeaning, PassesOneWayMessagesButStreams) {
    const FilterCase& c = GetParam();
    pkt::Packet packet = vx::test::ipHeader(c.ipv6);
    pkt::TcpLayer tcp;
    tcp.setSourcePort(40100);
    tcp.setDestinationPort(c.port);
    tcp.setFlags(pkt::TcpLayer::ACK | pkt::TcpLayer::PSH);
    packet.push(tcp);
    if (c.withOptions) {
        packet.push(pkt::TcpOptionTimestamp(1, 2));
        packet.push(pkt::TcpOptionNop());
        packet.push(pkt::TcpOptionNop());
    }
    net::OnewayTcpHeader header(c.v2);
    std::vector<uint8_t> payload(header.data(), header.data() + header.size());
    payload[c.v2 ? 1 : 0] = c.typeByte;
    payload.resize(payload.size() + 16, 0);
    packet.push(pkt::RawLayer(payload));
    packet.craft();
    const auto bytes = packet.getBytes();

    pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
    ASSERT_NE(dead, nullptr);
    bpf_program program{};
    const std::string filter = OnewayTcpServerProbeTask::buildCaptureFilter(5000);
    ASSERT_EQ(pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
    pcap_pkthdr header2{};
    header2.caplen = header2.len = static_cast<bpf_u_int32>(bytes.size());
    EXPECT_EQ(pcap_offline_filter(&program, &header2, bytes.data()) != 0, c.pass);
    pcap_freecode(&program);
    pcap_close(dead);
}

INSTANTIATE_TEST_SUITE_P(Frames, OnewayServerFilterMeaning, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Clock-offset replies

struct ReplyCase {
    const char* name;
    bool ipv6;
    bool v2;
    uint8_t count;
    uint32_t seq;
    uint32_t ack;
    uint32_t replySeq;
    uint32_t replyAck;
};

const ReplyCase kReplyCases[] = {
    {"v2_count3", false, true, 3, 1000, 5000, 5121, 879},                 // 3 x 40 + 5001, 999 - 120
    {"v1_count3", false, false, 3, 1000, 5000, 5094, 906},                // 3 x 31 + 5001, 999 - 93
    {"v2_wraps", false, true, 0, 0, 0xffffffff, 0, 0xffffffff},           // ack 0 - 1, seq 2^32 - 1 + 1
    {"v1_count255_wraps", false, false, 255, 100, 10, 7916, 4294959490u}, // 255 x 31 = 7905
    {"v6_v2_count3", true, true, 3, 1000, 5000, 5121, 879},
    {"v6_v1_count3", true, false, 3, 1000, 5000, 5094, 906},
};

class OnewayClockOffsetReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(OnewayClockOffsetReply, AnswersWithArrivalAndSendTime) {
    const ReplyCase& c = GetParam();
    Server server(c.ipv6, {ONEWAY_PING}, c.v2);
    server.options.tcpSequence = c.seq;
    server.options.tcpAcknowledgement = c.ack;
    const time_duration arrival = server.engine->now() - milliseconds(3);
    server.engine->deliver(server.task, captured(server.pinger().craft(MessageType::CLOCK_OFFSET, c.count, 0)),
                           arrival);

    ASSERT_EQ(server.engine->sends().size(), 1u);
    const auto& send = server.engine->sends()[0];
    EXPECT_FALSE(send.capture);
    EXPECT_TRUE(send.timeout.is_not_a_date_time());
    const auto reply = captured(*send.packet); // through bytes: lengths and checksums as sent
    const auto* ip = reply->getIpLayer();
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->getSourceIp(), server.options.destination);
    EXPECT_EQ(ip->getDestinationIp(), server.options.source);
    EXPECT_EQ(net::getIpTtl(ip), 64);
    const auto* tcp = reply->getLayer<pkt::TcpLayer>();
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->getSourcePort(), LISTEN_PORT);
    EXPECT_EQ(tcp->getDestinationPort(), 40100);
    EXPECT_EQ(tcp->getSequenceNumber(), c.replySeq);
    EXPECT_EQ(tcp->getAcknowledgementNumber(), c.replyAck);
    EXPECT_EQ(tcp->getFlags(), pkt::TcpLayer::ACK | pkt::TcpLayer::PSH);
    const auto* raw = reply->getLayer<pkt::RawLayer>();
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->getSize(), c.v2 ? 39u : 30u);
    const net::OnewayTcpHeader header(raw->getPayload().data(), raw->getSize());
    EXPECT_EQ(header.isV2(), c.v2);
    EXPECT_EQ(header.getType(), MessageType::CLOCK_OFFSET_REPLY);
    EXPECT_EQ(header.getTs1(), us(arrival));
    EXPECT_EQ(header.getTs2(), us(send.sendTime));
    EXPECT_EQ(header.getSequence(), 0);
    EXPECT_EQ(header.getTaskId(), 0);
    EXPECT_EQ(header.getAgentId(), 0);
    EXPECT_EQ(header.getRound(), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, OnewayClockOffsetReply, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OnewayClockOffsetReply, SendTimeIsStampedAtTheSendAndTheChecksumFollows) {
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2" : "v1");
        Server server(false, {ONEWAY_PING}, v2);
        const auto request = captured(server.pinger().craft(MessageType::CLOCK_OFFSET, 1, 0));
        const auto reply = OnewayTcpServerSegments::buildClockOffsetReply(
            *request->getIpLayer(), *request->getLayer<pkt::TcpLayer>(),
            net::OnewayTcpHeader(request->getLayer<pkt::RawLayer>()->getPayload().data(),
                                 request->getLayer<pkt::RawLayer>()->getSize()),
            seconds(100), seconds(200));
        vx::ravlet::prober::PacketEntry entry;
        entry.packet = reply;
        const time_duration sent = seconds(1700000000) + milliseconds(1234);
        OnewayTcpServerSegments::stampSendTime(entry, sent);
        const auto bytes = entry.packet->getBytes();
        const auto seen = pkt::dissectIp(bytes.data(), bytes.size());
        const auto& payload = seen->getLayer<pkt::RawLayer>()->getPayload();
        int64_t stamp = 0;
        std::memcpy(&stamp, payload.data() + (v2 ? 31 : 22), sizeof stamp);
        EXPECT_EQ(stamp, us(sent));
        EXPECT_EQ(net::OnewayTcpHeader(payload.data(), payload.size()).getTs1(), us(seconds(100)));
        // Crafting again changes nothing: lengths and checksum cover the new stamp already.
        pkt::Packet again = *seen;
        again.craft();
        EXPECT_EQ(again.getBytes(), bytes);
    }
}

TEST(OnewayClockOffsetExchange, FirstRequestOpensTheExchangeOnce) {
    Server server(false);
    vx::test::LogScope log(LOGGER);
    server.clockOffsetRequest(0);
    server.clockOffsetRequest(1);
    EXPECT_EQ(log.log->count("Task/Client 7/9: scheduling timeout +20000ms"), 1) << log.log->all();
    EXPECT_EQ(log.log->count("Task/Client 7/9: sending response to 198.18.0.2:40100"), 2) << log.log->all();
    EXPECT_EQ(server.engine->sends().size(), 2u);
    ASSERT_EQ(server.task->getClockOffsetExchangesForTest().size(), 1u);
    EXPECT_EQ(server.task->getClockOffsetExchangesForTest().begin()->second.firstRequestMs,
              static_cast<uint64_t>(ms(server.engine->now())));
}

TEST(OnewayClockOffsetExchange, PrunedByTheAgeOfTheFirstRequestNeverTheNewOne) {
    Server server(false);
    server.task->acceptClient(8, 9, ONEWAY_PING);
    const auto request = [&](int32_t round, vx::ravlet::TaskId taskId, time_duration at) {
        auto options = server.options;
        options.round = round;
        options.taskId = taskId;
        server.engine->deliver(server.task, captured(OnewayPinger(options).craft(MessageType::CLOCK_OFFSET, 0, 0)), at);
    };
    const auto rounds = [&] {
        std::set<uint32_t> out;
        for (const auto& e : server.task->getClockOffsetExchangesForTest()) {
            out.insert(std::get<0>(e.first));
        }
        return out;
    };
    request(1000, 7, server.engine->now());
    // Another client writes a round far ahead: nobody else's exchange goes.
    request(4000000000u, 8, server.engine->now());
    EXPECT_EQ(rounds(), (std::set<uint32_t>{1000, 4000000000u}));
    server.engine->advance(seconds(300));
    request(1300, 7, server.engine->now());
    EXPECT_EQ(rounds().size(), 3u);
    server.engine->advance(seconds(301));
    // The first two are 601 s old now.
    request(1601, 7, server.engine->now());
    EXPECT_EQ(rounds(), (std::set<uint32_t>{1300, 1601}));
    // A request whose capture time is older than the limit is kept all the same.
    request(1700, 7, server.engine->now() - seconds(700));
    EXPECT_EQ(rounds(), (std::set<uint32_t>{1300, 1601, 1700}));
}

// A client that opens exchange after exchange (a new round in every request)
// costs a few steps per request, however many it opened before; it keeps its
// 16 newest, their timers with them, and yields one no-ping result per
// window, not one per round.
TEST(OnewayClockOffsetExchange, NewRoundsInEveryRequestAreBoundedPerClient) {
    struct Case {
        int clients;
        int roundsPerClient;
    };
    for (const Case c : {Case{1, 10}, Case{1, 3000}, Case{3, 1000}}) {
        SCOPED_TRACE(std::to_string(c.clients) + " clients x " + std::to_string(c.roundsPerClient) + " rounds");
        Server server(false);
        for (int client = 1; client < c.clients; ++client) {
            server.task->acceptClient(7 + client, 9, ONEWAY_PING);
        }
        const size_t timersBefore = server.engine->pendingTimerCount();
        const size_t bound = OnewayTcpServerProbeTask::CLOCK_OFFSET_EXCHANGES_PER_CLIENT;
        size_t largest = 0;
        for (int round = 0; round < c.roundsPerClient; ++round) {
            for (int client = 0; client < c.clients; ++client) {
                auto options = server.options;
                options.taskId = 7 + client;
                options.round = 1000 + round;
                server.engine->deliver(server.task,
                                       captured(OnewayPinger(options).craft(MessageType::CLOCK_OFFSET, 0, 0)));
            }
            server.engine->advance(milliseconds(1));
            largest = std::max(largest, server.task->getClockOffsetExchangesForTest().size());
        }
        const size_t requests = static_cast<size_t>(c.clients * c.roundsPerClient);
        EXPECT_EQ(server.engine->sends().size(), requests); // every request answered
        EXPECT_LE(largest, bound * static_cast<size_t>(c.clients));
        EXPECT_LE(server.task->getExchangePruneStepsForTest(), 2 * requests);
        EXPECT_LE(server.engine->pendingTimerCount(), timersBefore + bound * static_cast<size_t>(c.clients));
        // The newest of each client are the ones kept.
        std::set<uint32_t> rounds;
        for (const auto& e : server.task->getClockOffsetExchangesForTest()) {
            rounds.insert(std::get<0>(e.first));
        }
        EXPECT_EQ(*rounds.rbegin(), static_cast<uint32_t>(1000 + c.roundsPerClient - 1));
        EXPECT_EQ(rounds.size(), std::min<size_t>(bound, static_cast<size_t>(c.roundsPerClient)));

        server.engine->advance(seconds(21));
        for (int client = 0; client < c.clients; ++client) {
            EXPECT_EQ(server.task->takeResults(ONEWAY_PING, 7 + client).size(), 1u) << client;
        }
        server.engine->advance(seconds(60));
        for (int client = 0; client < c.clients; ++client) {
            EXPECT_TRUE(server.task->takeResults(ONEWAY_PING, 7 + client).empty()) << client;
        }
    }
}

// ---------------------------------------------------------------------------
// Ping streams

TEST(OnewayPingStream, FiftyPingsGiveOneResultFiveSecondsAfterTheLast) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        Server server(ipv6);
        for (int i = 0; i < 50; ++i) {
            server.ping(static_cast<uint8_t>(i));
            server.engine->advance(milliseconds(20));
        }
        const time_duration last = server.engine->now() - milliseconds(20);
        server.engine->advance(seconds(5) - milliseconds(21));
        EXPECT_TRUE(server.results().empty());
        server.engine->advance(milliseconds(2));
        const auto results = server.results();
        ASSERT_EQ(results.size(), 1u);
        const auto& r = *results[0];
        EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
        ASSERT_TRUE(r.ping);
        EXPECT_FALSE(r.throughput);
        EXPECT_EQ(r.ping->expected, 50u);
        EXPECT_EQ(r.ping->received, 50u);
        EXPECT_EQ(r.ping->lost, 0u);
        EXPECT_EQ(r.ping->outOfOrder, 0u);
        EXPECT_FLOAT_EQ(r.ping->delay, 10);
        EXPECT_FLOAT_EQ(r.ping->jitter, 0);
        EXPECT_EQ(r.ping->dscp, 46);
        // Header, address block: 30 + 16 payload bytes.
        EXPECT_EQ(r.ping->mss, 46);
        EXPECT_EQ(r.time, ms(last));
        EXPECT_EQ(r.roundStart, 3000);
        EXPECT_EQ(r.round_, 3);
        EXPECT_EQ(r.source_.getAddress(), server.options.source);
        EXPECT_EQ(r.source_.getPort(), 40100);
        EXPECT_EQ(r.target_.getAddress(), server.options.destination);
        EXPECT_EQ(r.target_.getPort(), LISTEN_PORT);
        EXPECT_EQ(r.target_.getIpVersion(), ipv6 ? asio::IPV6 : asio::IPV4);
    }
}

TEST(OnewayPingStream, ARepeatedPingIsRefusedAndStillKeepsTheStreamAlive) {
    Server server(false);
    vx::test::LogScope log(LOGGER, log4cxx::Level::getWarn());
    server.ping(7);
    server.engine->advance(seconds(4));
    server.ping(7);
    EXPECT_EQ(log.log->count("Task/Client 7/9: wrong packet: unexpected TCP sequence number 7"), 1) << log.log->all();
    server.engine->advance(seconds(4));
    EXPECT_TRUE(server.results().empty());
    server.engine->advance(seconds(2));
    const auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->ping->received, 1u);
}

TEST(OnewayPingStream, NoPingsAfterAClockOffsetRequestGiveThePlaceholderAtTwentySeconds) {
    Server server(false);
    const time_duration first = server.engine->now();
    server.clockOffsetRequest();
    server.engine->advance(seconds(20) - milliseconds(1));
    EXPECT_TRUE(server.results().empty());
    server.engine->advance(milliseconds(1));
    auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    const auto& r = *results[0];
    ASSERT_TRUE(r.ping);
    EXPECT_EQ(r.ping->expected, 50u);
    EXPECT_EQ(r.ping->received, 0u);
    EXPECT_EQ(r.ping->lost, 50u);
    EXPECT_FLOAT_EQ(r.ping->delay, -1);
    EXPECT_FLOAT_EQ(r.ping->jitter, -1);
    EXPECT_EQ(r.ping->dscp, 255);
    EXPECT_EQ(r.roundStart, ms(first));
    EXPECT_EQ(r.time, ms(server.engine->now()));
    // Its delay of -1 fails the engine's sanity check.
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SANITY_CHECK_FAILED);

    // A stream of the key that starts later still gives its own result.
    server.ping(0);
    server.engine->advance(seconds(6));
    results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->ping->received, 1u);
    EXPECT_EQ(results[0]->roundStart, ms(first));
}

TEST(OnewayPingStream, TheExchangeTimerEndsAStreamAndItsOwnTimerEndsNoLaterStream) {
    Server server(false);
    server.clockOffsetRequest();
    server.engine->advance(milliseconds(15500));
    uint8_t sequence = 0;
    // Pings at 15.5 .. 19.5 s; the exchange's timer at 20 s ends that stream.
    for (int i = 0; i < 5; ++i) {
        server.ping(sequence++);
        server.engine->advance(seconds(1));
    }
    // Pings at 20.5 .. 27.5 s make a new stream, which the old stream's
    // timer (due at 24.5 s) must not cut.
    for (int i = 0; i < 8; ++i) {
        server.ping(sequence++);
        server.engine->advance(seconds(1));
    }
    server.engine->advance(seconds(10));
    std::vector<uint32_t> received;
    for (const auto& r : server.results()) {
        received.push_back(r->ping->received);
    }
    EXPECT_EQ(received, (std::vector<uint32_t>{5, 8}));
}

// Pings are counted from the capture: when the capture dropped packets while
// a stream with missing pings ran, the result does not pass the missing ones
// off as network loss.
TEST(OnewayPingStream, CaptureDropsDuringAStreamWithLossAreReported) {
    struct Case {
        const char* name;
        bool stats; ///< the capture's counters can be read
        uint32_t dropsDuring;
        bool allPings;
        ProbeTaskResult::Status status;
        const char* message; ///< of a CUSTOM_MESSAGE
    };
    const Case cases[] = {
        {"no_drops_with_loss", true, 0, false, ProbeTaskResult::SUCCESS, ""},
        {"drops_without_loss", true, 7, true, ProbeTaskResult::SUCCESS, ""},
        {"drops_with_loss", true, 7, false, ProbeTaskResult::CUSTOM_MESSAGE,
         "Capture dropped 7 packets during the ping stream: its lost pings may not have been lost on the network"},
        {"no_counters", false, 7, false, ProbeTaskResult::SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(false);
        if (c.stats) {
            server.engine->setPcapStats(1000, 3);
        }
        for (int i = 0; i < 50; ++i) {
            if (c.allPings || i < 10 || i >= 30) {
                server.ping(static_cast<uint8_t>(i));
            }
            server.engine->advance(milliseconds(10));
        }
        if (c.stats) {
            server.engine->setPcapStats(2000, 3 + c.dropsDuring);
        }
        server.engine->advance(seconds(6));
        const auto results = server.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]->ping->lost, c.allPings ? 0u : 20u);
        EXPECT_EQ(results[0]->getStatus(), c.status) << results[0]->statusText();
        if (c.status == ProbeTaskResult::CUSTOM_MESSAGE) {
            EXPECT_EQ(results[0]->getMessage(), c.message);
        }
    }
}

// Pings of ever new rounds: a client keeps its 4 newest streams; an older
// one ends at once, with a result that says it was cut short, never SUCCESS.
TEST(OnewayPingStream, AClientKeepsItsFourNewestStreamsAndAnEndedOneSaysWhy) {
    for (const bool throughputClient : {false, true}) {
        SCOPED_TRACE(throughputClient ? "registered for throughput too" : "registered for pings");
        Server server(false, throughputClient ? std::set<vx::ravlet::ServerType>{ONEWAY_PING, ONEWAY_THROUGHPUT}
                                              : std::set<vx::ravlet::ServerType>{ONEWAY_PING});
        for (int round = 0; round < 6; ++round) {
            server.options.round = 100 + round;
            server.ping(0);
            server.ping(1);
            EXPECT_LE(server.task->getPingStreamCountForTest(), OnewayTcpServerProbeTask::PING_STREAMS_PER_CLIENT);
        }
        // The ended ones at once, and on their own: no throughput result waits for them.
        const auto ended = server.results();
        ASSERT_EQ(ended.size(), 2u);
        for (size_t i = 0; i < ended.size(); ++i) {
            EXPECT_EQ(ended[i]->round_, static_cast<int32_t>(100 + i));
            EXPECT_EQ(ended[i]->getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
            EXPECT_EQ(ended[i]->getMessage(), OnewayTcpServerProbeTask::ENDED_FOR_NEWER_PING_STREAM);
            EXPECT_EQ(ended[i]->ping->received, 2u);
            EXPECT_FALSE(ended[i]->throughput);
        }
        server.engine->advance(seconds(66));
        std::set<int32_t> rounds;
        for (const auto& r : server.results()) {
            rounds.insert(r->round_);
            EXPECT_EQ(r->ping->received, 2u);
            EXPECT_EQ(r->getStatus(), ProbeTaskResult::SUCCESS) << r->statusText();
        }
        EXPECT_EQ(rounds, (std::set<int32_t>{102, 103, 104, 105}));
        EXPECT_EQ(server.task->getPingStreamCountForTest(), 0u);
    }
}

// The host's removal of a client makes the server ignore its later pings, so
// a stream left to its quiet time would count them as lost: the removal ends
// the client's ping streams with the pings they hold, at once and on their
// own, cut short unless they held every expected ping. Another client's
// stream runs on.
TEST(OnewayPingStream, RemovingAClientEndsItsPingStreamsWithThePingsTheyHeld) {
    struct Case {
        const char* name;
        std::set<vx::ravlet::ServerType> registered;
        vx::ravlet::ServerType removed;
        int pingsBefore; ///< of 50; the rest come after the removal
        bool endedAtRemoval;
        ProbeTaskResult::Status status;
        uint32_t received;
        const char* message; ///< of a CUSTOM_MESSAGE
    };
    const Case cases[] = {
        {"mid-stream",
         {ONEWAY_PING},
         ONEWAY_PING,
         20,
         true,
         ProbeTaskResult::CUSTOM_MESSAGE,
         20,
         OnewayTcpServerProbeTask::PING_STREAM_ENDED_BY_REMOVAL},
        {"every ping held", {ONEWAY_PING}, ONEWAY_PING, 50, true, ProbeTaskResult::SUCCESS, 50, nullptr},
        {"throughput left",
         {ONEWAY_PING, ONEWAY_THROUGHPUT},
         ONEWAY_PING,
         20,
         true,
         ProbeTaskResult::CUSTOM_MESSAGE,
         20,
         OnewayTcpServerProbeTask::PING_STREAM_ENDED_BY_REMOVAL},
        {"pings still accepted",
         {ONEWAY_PING, ONEWAY_THROUGHPUT},
         ONEWAY_THROUGHPUT,
         20,
         false,
         ProbeTaskResult::SUCCESS,
         50,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(false, c.registered);
        server.task->acceptClient(8, 9, ONEWAY_PING);
        const auto pingOther = [&server](uint8_t sequence) {
            server.options.taskId = 8;
            server.ping(sequence);
            server.options.taskId = 7;
        };
        time_duration lastBefore;
        for (int i = 0; i < c.pingsBefore; ++i) {
            lastBefore = server.engine->now();
            server.ping(static_cast<uint8_t>(i));
            pingOther(static_cast<uint8_t>(i));
            server.engine->advance(milliseconds(20));
        }
        server.task->refuseClient(7, 9, c.removed);
        EXPECT_TRUE(server.results().empty()); // on the task's strand, not in the caller's thread
        server.engine->runReady();
        const auto atRemoval = server.results();
        if (c.endedAtRemoval) {
            ASSERT_EQ(atRemoval.size(), 1u);
            const auto& r = *atRemoval[0];
            EXPECT_EQ(r.getStatus(), c.status) << r.statusText();
            if (c.message) {
                EXPECT_EQ(r.getMessage(), c.message);
            }
            ASSERT_TRUE(r.ping);
            EXPECT_EQ(r.ping->received, c.received);
            EXPECT_EQ(r.time, ms(lastBefore));
            EXPECT_FALSE(r.throughput);
        } else {
            EXPECT_TRUE(atRemoval.empty());
        }
        for (int i = c.pingsBefore; i < 50; ++i) {
            server.ping(static_cast<uint8_t>(i));
            pingOther(static_cast<uint8_t>(i));
            server.engine->advance(milliseconds(20));
        }
        server.engine->advance(seconds(66));
        const auto later = server.results();
        if (c.endedAtRemoval) {
            // Its ignored pings make no second result, lost or not.
            EXPECT_TRUE(later.empty());
        } else {
            ASSERT_EQ(later.size(), 1u);
            EXPECT_EQ(later[0]->getStatus(), c.status) << later[0]->statusText();
            EXPECT_EQ(later[0]->ping->received, c.received);
        }
        const auto other = server.task->takeResults(ONEWAY_PING, 8);
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0]->getStatus(), ProbeTaskResult::SUCCESS) << other[0]->statusText();
        EXPECT_EQ(server.task->getPingStreamCountForTest(), 0u);
    }
}

TEST(OnewayPingStream, UnregisteredClientsAreIgnored) {
    Server server(false);
    server.options.taskId = 8;
    vx::test::LogScope log(LOGGER);
    server.clockOffsetRequest();
    server.ping(0);
    server.engine->advance(seconds(30));
    EXPECT_TRUE(server.engine->sends().empty());
    EXPECT_TRUE(server.task->takeResults(ONEWAY_PING, 8).empty());
    EXPECT_EQ(server.task->storedResultCount(), 0u);
    EXPECT_FALSE(log.log->contains("Task/Client 8/9")) << log.log->all();
    // Registered only for throughput: pings and requests are still not for it.
    server.task->acceptClient(8, 9, ONEWAY_THROUGHPUT);
    server.clockOffsetRequest();
    EXPECT_TRUE(server.engine->sends().empty());
}

// The servers of a port's two families capture with one filter, which
// passes both families: a segment to the listen port is handled by the
// server of its own family alone. Another port the capture names (the
// rendezvous connection's) is the task's own, whatever the family.
TEST(OnewayPingStream, ASegmentToTheListenPortIsHandledByTheServerOfItsFamilyOnly) {
    constexpr uint16_t RENDEZVOUS_PORT = 6000;
    struct Case {
        const char* name;
        bool serverIpv6;
        bool segmentIpv6;
        uint16_t port;
        bool handled;
    };
    for (const Case c :
         {Case{"IPv4 server, IPv4 segment", false, false, LISTEN_PORT, true},
          Case{"IPv4 server, IPv6 segment", false, true, LISTEN_PORT, false},
          Case{"IPv6 server, IPv6 segment", true, true, LISTEN_PORT, true},
          Case{"IPv6 server, IPv4 segment", true, false, LISTEN_PORT, false},
          Case{"IPv4 server, IPv6 segment to the rendezvous port", false, true, RENDEZVOUS_PORT, true},
          Case{"IPv6 server, IPv4 segment to the rendezvous port", true, false, RENDEZVOUS_PORT, true}}) {
        SCOPED_TRACE(c.name);
        Server server(c.serverIpv6);
        server.options.source = c.segmentIpv6 ? vx::test::SOURCE_V6 : vx::test::SOURCE_V4;
        server.options.destination = c.segmentIpv6 ? vx::test::TARGET_V6 : vx::test::TARGET_V4;
        server.options.destinationPort = c.port;
        server.clockOffsetRequest();
        server.ping(0);
        EXPECT_EQ(server.engine->sends().size(), c.handled ? 1u : 0u);
        EXPECT_EQ(server.task->getPingStreamCountForTest(), c.handled ? 1u : 0u);
        EXPECT_EQ(server.task->getClockOffsetExchangesForTest().size(), c.handled ? 1u : 0u);
    }
}

TEST(OnewayPingStream, ShortAndUnknownMessagesAreReported) {
    Server server(false, {ONEWAY_PING}, true);
    vx::test::LogScope log(LOGGER, log4cxx::Level::getWarn());
    server.engine->deliver(server.task, captured(server.pinger().craft(MessageType::CLOCK_OFFSET_REPLY, 0, 0)));
    EXPECT_TRUE(log.log->contains("Received unknown packet v2 type: 1")) << log.log->all();
    pkt::Packet shortOne = server.pinger().craft(MessageType::PING, 0, 0);
    auto& payload = static_cast<pkt::RawLayer*>(shortOne.findLayer(pkt::RawLayer::PROTOCOL_ID))->getPayload();
    payload.resize(20);
    shortOne.craft();
    server.engine->deliver(server.task, captured(shortOne));
    EXPECT_TRUE(log.log->contains("Received less data than TCP message header")) << log.log->all();
    EXPECT_TRUE(server.engine->sends().empty());
}

// What a peer can make the server warn of at its own rate is bounded in all,
// whatever it spreads its segments over (addresses, clients, rounds): per
// kind the first at once as it is, then one line at the interval's end with
// the count and the heaviest cause.
TEST(OnewayPingStream, WarningsAPeerCanCauseAreBoundedInAll) {
    struct Row {
        const char* name;
        const char* logger;
        const char* first; ///< the first warning's text
        const char* counted;
        int warnings; ///< what `send` makes the server warn of
        std::string heaviest;
        std::function<void(Server&, int)> send;
    };
    const auto shortSegment = [](Server& server, int i) {
        // From many addresses, one of them every other time.
        server.options.source = i % 2 == 0 ? "198.18.0.200" : "198.18.1." + std::to_string(1 + i % 200);
        pkt::Packet segment = server.pinger().craft(MessageType::PING, 0, 0);
        static_cast<pkt::RawLayer*>(segment.findLayer(pkt::RawLayer::PROTOCOL_ID))->getPayload().resize(20);
        segment.craft();
        server.engine->deliver(server.task, captured(segment));
    };
    const auto unknownType = [](Server& server, int i) {
        // Mostly client 7, the others now and then.
        server.options.taskId = i % 2 == 0 ? 7 : 8 + (i / 2) % 2;
        server.engine->deliver(server.task, captured(server.pinger().craft(MessageType::CLOCK_OFFSET_REPLY, 0, 0)));
    };
    // Rounds of two pings stamped 1.5 s before their arrival; the fifth open
    // stream ends the oldest, the last four end 5 s after their pings.
    const auto lateRound = [](Server& server, int i) {
        server.options.round = 100 + static_cast<uint32_t>(i);
        const int64_t stamp = us(server.engine->now() - milliseconds(1500));
        for (uint8_t sequence : {0, 1}) {
            server.engine->deliver(server.task, captured(server.pinger().craftPing(sequence, stamp)));
        }
    };
    // Connections of a registered client whose version-1 header has a type of no message.
    const auto unknownStream = [](Server& server, int) {
        std::vector<uint8_t> header(net::OnewayTcpHeader::SIZE_V2, 0);
        header[0] = 9;
        header[2] = 9; // agent, from byte 2
        header[6] = 7; // task, from byte 6
        server.receive(server.accept(), header);
    };
    const Row rows[] = {
        {"streams of an unknown type", "vx.ravlet.ConnectionOnewayTcp",
         "Error converting unknown oneway TCP message type 9 to its v2 counterpart", "streams of unknown type", 1000,
         "Task/Client 7/9", unknownStream},
        {"short segments", LOGGER, "Received less data than TCP message header", "short segments ignored", 1000,
         "198.18.0.200", shortSegment},
        {"unknown types", LOGGER, "Received unknown packet v2 type: 1", "segments of unknown type ignored", 1000,
         "Task/Client 7/9", unknownType},
        {"repeated pings", LOGGER, "Task/Client 7/9: wrong packet: unexpected TCP sequence number 7", "pings refused",
         1000, "Task/Client 7/9", [](Server& server, int) { server.ping(7); }},
        {"ping streams with implausible delays", "vx.sanity", "Invalid oneway ping data: [(",
         "implausible ping streams", 200, "Task/Client 7/9", lateRound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server(false, {ONEWAY_PING}, true);
        server.task->acceptClient(8, 9, ONEWAY_PING);
        server.task->acceptClient(9, 9, ONEWAY_PING);
        vx::test::LogScope log(row.logger, log4cxx::Level::getWarn());
        // The repeated ping's first copy is no warning.
        const int sends = row.warnings + (std::string(row.counted) == "pings refused" ? 1 : 0);
        for (int i = 0; i < sends; ++i) {
            row.send(server, i);
        }
        EXPECT_EQ(log.log->count("WARN "), 1) << log.log->all();
        EXPECT_EQ(log.log->count(row.first), 1) << log.log->all();
        server.engine->advance(OnewayTcpServerProbeTask::PEER_WARNING_INTERVAL);
        EXPECT_EQ(log.log->count("WARN "), 2) << log.log->all();
        EXPECT_EQ(log.log->count(" (" + std::to_string(row.warnings - 1) + " " + row.counted +
                                 " since the last such line; most caused by " + row.heaviest + ")"),
                  1)
            << log.log->all();
    }
}

// ---------------------------------------------------------------------------
// Throughput streams

struct ThroughputCase {
    const char* name;
    bool v2;
    uint8_t seconds;
    int64_t reportedAfterMs;
};

const ThroughputCase kThroughputCases[] = {
    {"v2_10s", true, 10, 10250},
    {"v1_10s", false, 10, 10250},
    {"v2_0s", true, 0, 250},
    {"v1_255s", false, 255, 255250},
};

class OnewayThroughputStream : public ::testing::TestWithParam<ThroughputCase> {};

TEST_P(OnewayThroughputStream, CountsEveryByteUntilTheDurationAndMargin) {
    const ThroughputCase& c = GetParam();
    Server server(false, {ONEWAY_PING}, c.v2);
    vx::test::LogScope log(LOGGER);
    const auto socket = server.accept();
    size_t size = 0;
    const auto first = server.readBuffer(socket, &size);
    ASSERT_TRUE(first);
    EXPECT_EQ(size, 39u);
    // Nothing but a header's worth until the stream proves to be a counted one.
    EXPECT_EQ(first->capacity(), 39u);

    const time_duration start = server.engine->now();
    server.receive(socket, server.header(MessageType::THROUGHPUT, c.seconds));
    EXPECT_TRUE(log.log->contains("Scheduling throughput timeout +" + std::to_string(c.reportedAfterMs) + "ms"))
        << log.log->all();
    // The data behind the header is counted, not read into anything.
    int reads = 0;
    EXPECT_FALSE(server.readBuffer(socket, &size, &reads));
    EXPECT_EQ(size, OnewayTcpServerProbeTask::STREAM_READ_SIZE);
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(server.engine->readsOf(socket).discard);

    uint64_t total = 39;
    const int64_t chunkGapMs = std::min<int64_t>(100, c.reportedAfterMs / 4);
    for (const size_t chunk : {size_t(1000), size_t(131072), size_t(1)}) {
        server.engine->advance(milliseconds(chunkGapMs));
        server.receive(socket, std::vector<uint8_t>(chunk, 0x11));
        total += chunk;
    }
    // A header's worth of storage, all its life.
    EXPECT_EQ(first->capacity(), 39u);
    EXPECT_EQ(first->size(), 0u);
    const time_duration lastData = server.engine->now();
    server.engine->advance(start + milliseconds(c.reportedAfterMs - 1) - server.engine->now());
    EXPECT_TRUE(server.results().empty());
    EXPECT_FALSE(socket->closed);
    server.engine->advance(milliseconds(1));
    const auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    const auto& r = *results[0];
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
    EXPECT_FALSE(r.ping);
    ASSERT_TRUE(r.throughput);
    EXPECT_EQ(r.throughput->bytesRx, total);
    EXPECT_EQ(r.throughput->bytesTx, total);
    EXPECT_EQ(r.throughput->expected, 0u);
    EXPECT_EQ(r.throughput->lost, 0u);
    EXPECT_EQ(r.throughput->duration, static_cast<uint64_t>(ms(lastData - start)));
    EXPECT_EQ(r.time, ms(lastData));
    EXPECT_EQ(r.round_, 3);
    EXPECT_TRUE(socket->closed);
}

INSTANTIATE_TEST_SUITE_P(Headers, OnewayThroughputStream, ::testing::ValuesIn(kThroughputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OnewayStream, AStreamOfAnotherTypeIsReadButNotCountedAndClosedAfterEightSeconds) {
    Server server(false);
    const auto socket = server.accept();
    const auto buffer = server.readBuffer(socket);
    server.receive(socket, server.header(MessageType::PING, 0));
    // Later data is taken and dropped, however much comes.
    for (int i = 0; i < 3; ++i) {
        server.receive(socket, std::vector<uint8_t>(OnewayTcpServerProbeTask::STREAM_READ_SIZE, 0x22));
    }
    EXPECT_EQ(buffer->capacity(), 39u);
    int reads = 0;
    size_t size = 1;
    server.readBuffer(socket, &size, &reads);
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(size, OnewayTcpServerProbeTask::STREAM_READ_SIZE);
    server.engine->advance(seconds(8) - milliseconds(1));
    EXPECT_FALSE(socket->closed);
    server.engine->advance(milliseconds(1));
    EXPECT_TRUE(socket->closed);
    server.engine->advance(seconds(30));
    EXPECT_TRUE(server.results().empty());
}

TEST(OnewayStream, UnregisteredClientsAreClosedAtOnce) {
    Server server(false);
    const auto socket = server.accept();
    server.receive(socket, server.header(MessageType::THROUGHPUT, 2, 8));
    EXPECT_TRUE(socket->closed);
    int reads = 0;
    server.readBuffer(socket, nullptr, &reads);
    EXPECT_EQ(reads, 1);
    server.engine->advance(seconds(30));
    EXPECT_TRUE(server.task->takeResults(ONEWAY_PING, 8).empty());
    // Nothing of it is stored, under any identifiers.
    EXPECT_EQ(server.task->storedResultCount(), 0u);
}

TEST(OnewayStream, AStreamWithoutItsHeaderIsClosedAfterTwentySeconds) {
    Server server(false);
    const auto silent = server.accept();
    const auto talking = server.accept();
    server.receive(talking, server.header(MessageType::THROUGHPUT, 60));
    server.engine->advance(seconds(20) - milliseconds(1));
    EXPECT_FALSE(silent->closed);
    server.engine->advance(milliseconds(1));
    EXPECT_TRUE(silent->closed);
    EXPECT_FALSE(talking->closed);
    // An unreadable peer address: the socket is dropped, nothing is read.
    auto gone = std::make_shared<StreamSocket>();
    gone->peerGone = true;
    server.task->handleSocketTcpAccept(boost::system::error_code(), gone);
    int reads = 0;
    server.readBuffer(gone, nullptr, &reads);
    EXPECT_EQ(reads, 0);
}

TEST(OnewayStream, ReadErrorsEndTheStream) {
    Server server(false);
    vx::test::LogScope log(LOGGER);
    const auto socket = server.accept();
    server.task->handleSocketRead(boost::asio::error::eof, server.readBuffer(socket));
    EXPECT_TRUE(log.log->contains("Error reading from socket: End of file")) << log.log->all();
    int reads = 0;
    server.readBuffer(socket, nullptr, &reads);
    EXPECT_EQ(reads, 1);
}

// ---------------------------------------------------------------------------
// Streams that end early, strangers' streams, and what a stream holds

// However a stream ends, nothing of it stays: its socket is closed, its
// storage freed, its timers cancelled. A throughput stream reports what it
// counted when its peer goes; a stream with nothing behind its header
// measured nothing.
struct EndCase {
    const char* name;
    bool header;      ///< an accepted THROUGHPUT header came first
    size_t dataBytes; ///< behind it, 1 s later
    bool peerCloses;  ///< the read then fails with end of file (else: reset)
    bool reported;
    ProbeTaskResult::Status status;
};

const EndCase kEndCases[] = {
    {"closed_before_its_header", false, 0, true, false, ProbeTaskResult::UNDEFINED},
    {"header_then_close", true, 0, true, true, ProbeTaskResult::NO_DATA},
    {"data_then_close", true, 5000, true, true, ProbeTaskResult::SUCCESS},
    {"data_then_reset", true, 5000, false, true, ProbeTaskResult::SUCCESS},
};

class OnewayStreamEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(OnewayStreamEnd, ClosesAtOnceAndReportsWhatArrived) {
    const EndCase& c = GetParam();
    Server server(false, {ONEWAY_THROUGHPUT});
    const size_t timersBefore = server.engine->pendingTimerCount();
    const time_duration accepted = server.engine->now();
    const auto socket = server.accept();
    const auto buffer = server.readBuffer(socket);
    if (c.header) {
        // Announces 255 s: nothing may wait for them.
        server.receive(socket, server.header(MessageType::THROUGHPUT, 255));
    }
    if (c.dataBytes > 0) {
        server.engine->advance(seconds(1));
        server.receive(socket, std::vector<uint8_t>(c.dataBytes, 0x33));
    }
    const time_duration lastData = server.engine->now();
    server.engine->advance(milliseconds(500));
    server.fail(socket, c.peerCloses ? boost::system::error_code(boost::asio::error::eof)
                                     : boost::system::error_code(boost::asio::error::connection_reset));

    EXPECT_TRUE(socket->closed);
    EXPECT_EQ(buffer->capacity(), 0u);
    EXPECT_EQ(server.task->getOpenStreamCount(), 0u);
    EXPECT_EQ(server.engine->pendingTimerCount(), timersBefore);
    const auto results = server.results();
    ASSERT_EQ(results.size(), c.reported ? 1u : 0u);
    if (c.reported) {
        const auto& r = *results[0];
        EXPECT_EQ(r.getStatus(), c.status) << r.statusText();
        ASSERT_TRUE(r.throughput);
        EXPECT_EQ(r.throughput->bytesRx, 39 + c.dataBytes);
        // From the accept to the last data, not to the end of the connection.
        EXPECT_EQ(r.throughput->duration, static_cast<uint64_t>(ms(lastData - accepted)));
    }
    server.engine->advance(seconds(300));
    EXPECT_TRUE(server.results().empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, OnewayStreamEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OnewayStream, AStreamHoldsAHeadersWorthWhateverItBrings) {
    Server server(false, {ONEWAY_THROUGHPUT});
    const auto socket = server.accept();
    const auto reader = server.readBuffer(socket);
    server.receive(socket, server.header(MessageType::THROUGHPUT, 255));
    EXPECT_EQ(reader->capacity(), 39u);
    server.engine->advance(seconds(100));
    server.receive(socket, std::vector<uint8_t>(10, 0x44));
    server.receive(socket, std::vector<uint8_t>(3 * OnewayTcpServerProbeTask::STREAM_READ_SIZE, 0x44));
    EXPECT_EQ(reader->capacity(), 39u);
    EXPECT_EQ(server.engine->readsOf(socket).count, 6);
}

// A fast stream is read once about a millisecond's worth of it is in (a
// power of two from 64 KiB to 1 MiB), a slow one at every segment; the rate
// is taken over 10 ms or more.
TEST(OnewayStream, TheLowWatermarkFollowsTheStreamsRate) {
    struct Phase {
        size_t bytesPerMs;
        std::vector<int> watermarksAfter; ///< every watermark set so far
    };
    const std::vector<Phase> phases = {
        {10000, {}},                         // 80 Mbit/s: every segment
        {100000, {65536}},                   // 0.8 Gbit/s
        {300000, {65536, 262144}},           // 2.4 Gbit/s
        {300000, {65536, 262144}},           // steady: set once
        {4000000, {65536, 262144, 1048576}}, // 32 Gbit/s: the cap
        {1000, {65536, 262144, 1048576, 1}}, // slow again: every segment
    };
    Server server(false, {ONEWAY_THROUGHPUT});
    const auto socket = server.accept();
    server.receive(socket, server.header(MessageType::THROUGHPUT, 60));
    uint64_t total = 39;
    for (const Phase& phase : phases) {
        for (int i = 0; i < 10; ++i) {
            server.engine->advance(milliseconds(1));
            server.receive(socket, std::vector<uint8_t>(phase.bytesPerMs, 0x12));
            total += phase.bytesPerMs;
        }
        EXPECT_EQ(socket->watermarks, phase.watermarksAfter) << phase.bytesPerMs;
    }
    server.engine->advance(seconds(61));
    const auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->throughput->bytesRx, total);
}

// When a stream's time is up, what came in and was not read yet counts, up
// to the newest byte: the kernel says when that came. Bytes the watermark
// held back did not wait for a late server; more than that did.
TEST(OnewayStream, UnreadDataAtTheEndIsCountedAndOnlyWhatTheWatermarkDidNotHoldIsLateness) {
    struct Case {
        const char* name;
        bool fast; ///< 4 MB a millisecond for 10 ms first: a watermark of 1 MiB
        uint64_t unread;
        bool late;
    };
    for (const Case c : {Case{"slow_stream", false, 300000, true}, Case{"held_by_the_watermark", true, 300000, false},
                         Case{"beyond_the_watermark", true, 3000000, true}}) {
        SCOPED_TRACE(c.name);
        Server server(false, {ONEWAY_THROUGHPUT});
        const time_duration accepted = server.engine->now();
        const auto socket = server.accept();
        server.receive(socket, server.header(MessageType::THROUGHPUT, 0));
        uint64_t total = 39;
        if (c.fast) {
            for (int i = 0; i < 10; ++i) {
                server.engine->advance(milliseconds(1));
                server.receive(socket, std::vector<uint8_t>(4000000, 0x13));
                total += 4000000;
            }
            EXPECT_EQ(socket->watermarks, std::vector<int>{1048576});
        }
        // The stream's end, 250 ms after its header; the newest unread byte came 200 ms ago.
        server.engine->advance(accepted + milliseconds(250) - milliseconds(1) - server.engine->now());
        socket->unreadBytes = c.unread;
        socket->unreadAge = milliseconds(200);
        server.engine->advance(milliseconds(1));
        const auto results = server.results();
        ASSERT_EQ(results.size(), 1u);
        const auto& r = *results[0];
        EXPECT_EQ(r.throughput->bytesRx, total + c.unread);
        EXPECT_EQ(socket->unreadBytes, 0u);
        EXPECT_EQ(r.time, ms(accepted + milliseconds(50)));
        // Lateness counts as time the bytes may have taken (from 200 ms before the accept).
        EXPECT_EQ(r.throughput->duration, c.late ? 250u : 50u);
        if (c.late) {
            EXPECT_EQ(r.getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
            EXPECT_EQ(r.getMessage(), "Server could not keep up: the stream's data waited 200 ms to be read, longer "
                                      "than the 50 ms it was read over");
        } else {
            EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS) << r.statusText();
        }
    }
}

TEST(OnewayStream, AClientHoldsAtMostFourStreamsAndTheOldestEnds) {
    Server server(false, {ONEWAY_THROUGHPUT});
    server.task->acceptClient(8, 9, ONEWAY_THROUGHPUT);
    std::vector<std::shared_ptr<StreamSocket>> mine;
    for (int i = 0; i < 6; ++i) {
        mine.push_back(server.accept());
        server.receive(mine.back(), server.header(MessageType::THROUGHPUT, 60));
        server.engine->advance(milliseconds(10));
        server.receive(mine.back(), std::vector<uint8_t>(100 + i, 0x55));
        server.engine->advance(milliseconds(10));
    }
    const auto other = server.accept();
    server.receive(other, server.header(MessageType::THROUGHPUT, 60, 8));
    // Waiting for their headers: not theirs yet, never ended for them.
    const auto silent = server.accept();

    ASSERT_EQ(OnewayTcpServerProbeTask::STREAMS_PER_CLIENT, 4u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(mine[i]->closed, i < 2) << i;
    }
    EXPECT_FALSE(other->closed);
    EXPECT_FALSE(silent->closed);
    EXPECT_EQ(server.task->getOpenStreamCount(), 6u);
    // The ended ones report what they counted, and that they were cut short:
    // never SUCCESS.
    const auto results = server.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->throughput->bytesRx, 139u);
    EXPECT_EQ(results[1]->throughput->bytesRx, 140u);
    for (const auto& r : results) {
        EXPECT_EQ(r->getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
        EXPECT_EQ(r->getMessage(), OnewayTcpServerProbeTask::ENDED_FOR_NEWER_STREAM);
    }
    // One that brought nothing behind its header has no figures, and says why as well.
    const auto bare = server.accept();
    server.receive(bare, server.header(MessageType::THROUGHPUT, 60));
    server.engine->advance(milliseconds(10));
    for (int i = 0; i < 4; ++i) {
        mine.push_back(server.accept());
        server.receive(mine.back(), server.header(MessageType::THROUGHPUT, 60));
        server.engine->advance(milliseconds(10));
        server.receive(mine.back(), std::vector<uint8_t>(10, 0x55));
    }
    EXPECT_TRUE(bare->closed);
    const auto cut = server.results();
    ASSERT_EQ(cut.size(), 5u);
    EXPECT_EQ(cut.back()->getStatus(), ProbeTaskResult::NO_DATA);
    EXPECT_EQ(cut.back()->getMessage(), OnewayTcpServerProbeTask::ENDED_FOR_NEWER_STREAM);
    // Streams that run their time are measurements as before.
    server.engine->advance(seconds(61));
    const auto ran = server.results();
    ASSERT_EQ(ran.size(), 4u);
    for (const auto& r : ran) {
        EXPECT_EQ(r->getStatus(), ProbeTaskResult::SUCCESS) << r->statusText();
    }
}

// A stream whose data waited for the server (its accept came late): its time
// runs from when the data may have come in, and when the data waited longer
// than the stream took, the result says the server could not keep up.
TEST(OnewayStream, DataThatWaitedForTheServerIsReportedAsTheServersLateness) {
    struct Case {
        int64_t waitedMs;
        bool late;
    };
    for (const Case c : {Case{0, false}, Case{40, false}, Case{3000, true}}) {
        SCOPED_TRACE(c.waitedMs);
        Server server(false, {ONEWAY_THROUGHPUT});
        auto socket = std::make_shared<StreamSocket>();
        socket->unreadAge = milliseconds(c.waitedMs);
        const time_duration accepted = server.engine->now();
        server.task->handleSocketTcpAccept(boost::system::error_code(), socket);
        socket->unreadAge = time_duration(0, 0, 0);
        server.receive(socket, server.header(MessageType::THROUGHPUT, 2));
        server.engine->advance(milliseconds(100));
        server.receive(socket, std::vector<uint8_t>(70000, 0x66));
        const time_duration lastData = server.engine->now();
        server.engine->advance(seconds(3));
        const auto results = server.results();
        ASSERT_EQ(results.size(), 1u);
        const auto& r = *results[0];
        EXPECT_EQ(r.throughput->duration, static_cast<uint64_t>(ms(lastData - accepted) + c.waitedMs));
        if (c.late) {
            EXPECT_EQ(r.getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
            EXPECT_EQ(r.getMessage(), "Server could not keep up: the stream's data waited 3000 ms to be read, longer "
                                      "than the 100 ms it was read over");
        } else {
            EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS) << r.statusText();
        }
    }
}

// The host removes a client while its stream runs: the stream closes and
// reports what it counted until then. Removed before its announced time it
// was cut short and says so; removed within the margin after that time it
// had run its course.
TEST(OnewayStream, RemovingAClientEndsItsStreamsAndReportsThem) {
    struct Case {
        const char* name;
        uint8_t announcedSeconds;
        time_duration removedAfter; // the stream's first data
        ProbeTaskResult::Status status;
        const char* message; ///< of a CUSTOM_MESSAGE
    };
    const Case cases[] = {
        {"mid-way", 60, seconds(1), ProbeTaskResult::CUSTOM_MESSAGE, OnewayTcpServerProbeTask::ENDED_BY_REMOVAL},
        {"within the margin", 1, milliseconds(1100), ProbeTaskResult::SUCCESS, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(false, {ONEWAY_THROUGHPUT});
        server.task->acceptClient(8, 9, ONEWAY_THROUGHPUT);
        const auto mine = server.accept();
        server.receive(mine, server.header(MessageType::THROUGHPUT, c.announcedSeconds));
        server.engine->advance(c.removedAfter);
        server.receive(mine, std::vector<uint8_t>(2000, 0x77));
        const auto other = server.accept();
        server.receive(other, server.header(MessageType::THROUGHPUT, 60, 8));

        server.task->refuseClient(7, 9, ONEWAY_THROUGHPUT);
        EXPECT_FALSE(mine->closed); // on the task's strand, not in the caller's thread
        server.engine->runReady();
        EXPECT_TRUE(mine->closed);
        EXPECT_FALSE(other->closed);
        const auto results = server.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]->throughput->bytesRx, 2039u);
        EXPECT_EQ(results[0]->throughput->duration, static_cast<uint64_t>(c.removedAfter.total_milliseconds()));
        EXPECT_EQ(results[0]->getStatus(), c.status) << results[0]->statusText();
        if (c.message) {
            EXPECT_EQ(results[0]->getMessage(), c.message);
        }

        // The shutdown closes whatever is left, without reports.
        server.task->shutdownServer();
        EXPECT_TRUE(other->closed);
        EXPECT_EQ(server.task->getOpenStreamCount(), 0u);
        EXPECT_TRUE(server.task->takeResults(ONEWAY_PING, 8).empty());
    }
}

// ---------------------------------------------------------------------------
// Merged results

TEST(OnewayMerge, PingThenThroughputWithinTheWindowGiveOneResult) {
    Server server(false, {ONEWAY_PING, ONEWAY_THROUGHPUT});
    for (int i = 0; i < 10; ++i) {
        server.ping(static_cast<uint8_t>(i));
    }
    server.engine->advance(seconds(30)); // the ping result waits
    EXPECT_TRUE(server.results().empty());
    const auto socket = server.accept();
    server.receive(socket, server.header(MessageType::THROUGHPUT, 2));
    server.engine->advance(seconds(1));
    server.receive(socket, std::vector<uint8_t>(1000, 1));
    const time_duration lastData = server.engine->now();
    server.engine->advance(seconds(2));
    const auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    const auto& r = *results[0];
    ASSERT_TRUE(r.ping);
    ASSERT_TRUE(r.throughput);
    EXPECT_EQ(r.ping->received, 10u);
    EXPECT_EQ(r.throughput->bytesRx, 1039u);
    EXPECT_EQ(r.time, ms(lastData));
    EXPECT_EQ(r.roundStart, 3000);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
    server.engine->advance(seconds(120));
    EXPECT_TRUE(server.results().empty());
}

TEST(OnewayMerge, APingResultWaitsSixtySecondsThenGoesAlone) {
    Server server(false, {ONEWAY_PING, ONEWAY_THROUGHPUT});
    server.ping(0);
    server.engine->advance(seconds(5)); // submitted now
    server.engine->advance(seconds(60) - milliseconds(1));
    EXPECT_TRUE(server.results().empty());
    server.engine->advance(milliseconds(1));
    const auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]->ping);
    EXPECT_FALSE(results[0]->throughput);
}

TEST(OnewayMerge, AReplacedPingResultIsHandedOverAndTheNewOneKeepsItsWindow) {
    Server server(false, {ONEWAY_PING, ONEWAY_THROUGHPUT});
    server.ping(0);
    server.engine->advance(seconds(5)); // first result pending
    server.engine->advance(seconds(10));
    server.ping(0);
    server.ping(1);
    server.engine->advance(seconds(5)); // second result replaces the first
    auto results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->ping->received, 1u);
    // The first result's window ends: the second is not its business.
    server.engine->advance(seconds(50));
    EXPECT_TRUE(server.results().empty());
    // A throughput stream still finds the second one.
    const auto socket = server.accept();
    server.receive(socket, server.header(MessageType::THROUGHPUT, 0));
    server.engine->advance(seconds(1));
    results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->ping->received, 2u);
    EXPECT_TRUE(results[0]->throughput);
}

TEST(OnewayMerge, ThePlaceholderIsNeverMergedWithThroughput) {
    Server server(false, {ONEWAY_PING, ONEWAY_THROUGHPUT});
    server.clockOffsetRequest();
    server.engine->advance(seconds(21));
    const auto socket = server.accept();
    server.receive(socket, server.header(MessageType::THROUGHPUT, 1));
    server.engine->advance(milliseconds(100));
    server.receive(socket, std::vector<uint8_t>(500, 1));
    server.engine->advance(seconds(2));
    const auto results = server.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0]->ping);
    EXPECT_FALSE(results[0]->throughput);
    EXPECT_EQ(results[0]->getStatus(), ProbeTaskResult::SANITY_CHECK_FAILED);
    EXPECT_FALSE(results[1]->ping);
    ASSERT_TRUE(results[1]->throughput);
    EXPECT_EQ(results[1]->throughput->bytesRx, 539u);
    EXPECT_EQ(results[1]->getStatus(), ProbeTaskResult::SUCCESS);
}

// ---------------------------------------------------------------------------
// Timer handlers

// Each handler of the server's own timers (exchange, ping stream and merge
// window, armed by its parts and by the task itself) counts from its arming
// until it has run: while it waits, and once cancelled until its turn comes.
// None is left over once all have run.
TEST(OnewayServerTimers, EachHandlerCountsUntilItHasRun) {
    struct Case {
        const char* name;
        std::set<vx::ravlet::ServerType> types;
        std::function<void(Server&)> arm;
        size_t waiting;
    };
    const Case cases[] = {
        {"exchange", {ONEWAY_PING}, [](Server& s) { s.clockOffsetRequest(); }, 1},
        {"ping stream, rearmed", {ONEWAY_PING}, [](Server& s) { s.ping(0), s.ping(1); }, 1},
        {"exchange and ping stream", {ONEWAY_PING}, [](Server& s) { s.clockOffsetRequest(), s.ping(0); }, 2},
        {"merge window",
         {ONEWAY_PING, ONEWAY_THROUGHPUT},
         [](Server& s) {
             s.ping(0);
             s.engine->advance(seconds(5)); // the ping result waits for its throughput result
         },
         1},
        {"exchanges beyond the client's bound",
         {ONEWAY_PING},
         [](Server& s) {
             for (size_t i = 0; i <= OnewayTcpServerProbeTask::CLOCK_OFFSET_EXCHANGES_PER_CLIENT; ++i) {
                 auto options = s.options;
                 options.round = 1000 + static_cast<uint32_t>(i);
                 s.engine->deliver(s.task, captured(OnewayPinger(options).craft(MessageType::CLOCK_OFFSET, 0, 0)));
             }
         },
         OnewayTcpServerProbeTask::CLOCK_OFFSET_EXCHANGES_PER_CLIENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(false, c.types);
        EXPECT_EQ(server.task->getPendingTimerHandlers(), 0u);
        c.arm(server);
        server.engine->runReady(); // cancelled handlers take their turn
        EXPECT_EQ(server.task->getPendingTimerHandlers(), c.waiting);
        server.engine->advance(seconds(61));
        EXPECT_EQ(server.task->getPendingTimerHandlers(), 0u);
    }
}

// The server's end takes back every timer it waits on (a merge window, an
// exchange, a ping stream, a stream's limits): no wait of the engine holds
// the ended server until the latest of them would have fired.
TEST(OnewayServerTimers, ItsEndLeavesNoTimerBehind) {
    struct Case {
        const char* name;
        std::function<void(Server&)> arm;
    };
    const Case cases[] = {
        {"merge window",
         [](Server& s) {
             s.ping(0);
             s.engine->advance(seconds(5)); // the ping result waits for its throughput result
         }},
        {"exchange", [](Server& s) { s.clockOffsetRequest(); }},
        {"ping stream", [](Server& s) { s.ping(0); }},
        {"all at once, and a stream",
         [](Server& s) {
             s.ping(0);
             s.engine->advance(seconds(5));
             s.clockOffsetRequest();
             s.options.round = 4;
             s.ping(0);
             s.accept();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(false, {ONEWAY_PING, ONEWAY_THROUGHPUT});
        c.arm(server);
        server.engine->runReady();
        ASSERT_GE(server.task->getPendingTimerHandlers(), 1u);
        server.engine->endTask(server.task);
        server.engine->runReady();
        ASSERT_TRUE(server.task->isFinished());
        EXPECT_EQ(server.engine->pendingTimerCount(), 0u);
        EXPECT_EQ(server.task->getPendingTimerHandlers(), 0u);
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Through the engine's registry

TEST(OnewayServerRegistry, TheFactoryMakesOneServerForBothTypesAndItsResultsComeOut) {
    const auto engine = FakeEngine::create();
    engine->connectionFactory = [](const net::ConnectionParameters& p) {
        auto connection = std::make_shared<net::Connection>(0, 0, 0);
        connection->layer3_.sourceAddress = boost::asio::ip::make_address("0.0.0.0");
        connection->layer3_.destinationAddress = connection->layer3_.sourceAddress;
        connection->setTcp(p.sourcePort);
        return connection;
    };
    engine->serverTaskFactory = OnewayTcpServerProbeTask::makeServerTask;
    const auto logger = log4cxx::Logger::getLogger(LOGGER);
    vx::ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters params;
    params.taskId = 7;
    params.agentId = 9;
    params.listenPort = LISTEN_PORT;
    for (const int32_t type : {ONEWAY_PING, ONEWAY_THROUGHPUT}) {
        params.serverType = type;
        engine->addServerProbeTask(params, logger);
    }
    engine->runReady();
    std::shared_ptr<OnewayTcpServerProbeTask> task;
    engine->serverTasks().getServerProbeTask(params, [&task](vx::ravlet::prober::ServerTask& t) {
        task = std::dynamic_pointer_cast<OnewayTcpServerProbeTask>(t.shared_from_this());
    });
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getType(), "ow_tcp_srv");
    EXPECT_TRUE(engine->isCapturing(task));
    EXPECT_EQ(task->getCaptureFilter(), OnewayTcpServerProbeTask::buildCaptureFilter(LISTEN_PORT));

    // Registered for throughput as well: the ping result waits for its stream, which never comes.
    OnewayPinger::Options options;
    options.source = vx::test::SOURCE_V4;
    options.destination = vx::test::TARGET_V4;
    options.destinationPort = LISTEN_PORT;
    options.taskId = 7;
    options.agentId = 9;
    engine->deliver(task, captured(OnewayPinger(options).craftPing(0, us(engine->now()))));
    engine->advance(seconds(64));
    params.serverType = ONEWAY_PING;
    EXPECT_TRUE(engine->getServerProbeTaskResults(params).empty());
    engine->advance(seconds(2));
    const auto results = engine->getServerProbeTaskResults(params);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->serverType, ONEWAY_PING);
    params.serverType = ONEWAY_THROUGHPUT;
    EXPECT_TRUE(engine->getServerProbeTaskResults(params).empty());

    // The last removal ends the task.
    for (const int32_t type : {ONEWAY_PING, ONEWAY_THROUGHPUT}) {
        params.serverType = type;
        engine->removeServerProbeTask(params, seconds(0));
    }
    engine->runReady();
    EXPECT_TRUE(task->isFinished());
}

} // namespace
