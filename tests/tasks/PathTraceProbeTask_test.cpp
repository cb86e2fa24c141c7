// The path-trace task: whole traces driven by the synchronous fake engine
// with crafted replies, the probe time-out, the hop texts and the result's
// checks. Its capture filter and reply test are PathReplyRules_test's.

#include "PathTraceProbeTask.h"

#include "support/FakeEngine.h"
#include "support/LogCapture.h"
#include "support/PingTestSupport.h"
#include "support/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>

namespace vx::ravlet {
namespace {

using net::Layer4Protocol;
using test::labConnection;
namespace pkt = net::packet;

using boost::posix_time::milliseconds;
using prober::ProbeTaskResult;
using vx::test::FakeEngine;
using vx::test::LogScope;
using Entry = PathTraceProbeTask::TraceEntry;

// Also the wait per probe when the connection gives no distance estimate, so in those scenarios a
// wait of this length turns the probe in flight into a star and sends the next one.
constexpr int MAX_TIMEOUT_MS = 400;

// Routers 1 to 4 of the crafted paths; 0 is the target.
const char* const ROUTERS_V4[] = {test::TARGET_V4, "198.18.1.1", "198.18.2.2", "198.18.3.2", "198.18.4.2"};
// Same indices as the IPv4 table, so that one host number in a scenario serves both address
// families.
const char* const ROUTERS_V6[] = {test::TARGET_V6, "2001:db8:a::1", "2001:db8:b::2", "2001:db8:c::2", "2001:db8:d::2"};
// Outside the range of the router tables, so it has to be tested for before a host number is
// passed to hostAddress().
constexpr int STAR = -1;

const char* hostAddress(bool ipv6, int host) { return ipv6 ? ROUTERS_V6[host] : ROUTERS_V4[host]; }

// A connection from the test source to the test target with its raw sockets
// open (start() checks them).
std::shared_ptr<net::Connection> openConnection(Layer4Protocol kind, bool ipv6) {
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A failed open
    // is recorded and the connection is still returned.
    auto connection = labConnection(kind, ipv6);
    EXPECT_TRUE(connection->openRawSockets());
    return connection;
}

// What happens next in a scenario.
enum class Act {
    // Becomes ICMP type 11 code 0 for IPv4 and ICMPv6 type 3 code 0. The reply stands for the hop
    // of the probe it quotes: an answer to probe 3 is entry 3.
    TIME_EXCEEDED,    ///< `host` reports the TTL of probe `probe` ran out
    ANSWER,           ///< the target answers probe `probe` (echo reply, port unreachable, SYN-ACK)
    HOST_UNREACHABLE, ///< `host` cannot deliver probe `probe`
    REDIRECT,         ///< `host` redirects probe `probe`
    // WAIT and NOT_DONE deliver no packet. The test loop handles them itself, before it would call
    // reply().
    WAIT,             ///< the clock moves `ms` on
    NOT_DONE,         ///< the task is still running
};

// An aggregate filled by position, so the order of the fields matters to the helpers below and to
// the rows that write a Step with braces.
struct Step {
    Act act;
    int host = 0;      ///< responder: 0 the target, 1 to 4 a router
    int probe = 0;     ///< 1-based send; 0 the latest
    // Tells how far an unreachable message came from: hop = sent TTL - quoted TTL + 1. Probe 5
    // quoted with TTL 3 gives hop 3, probe 3 quoted with TTL 2 gives hop 2. Time-exceeded steps
    // leave it at 0 and still count for the hop of their probe.
    int quotedTtl = 0; ///< TTL of the quoted probe; 0 keeps the sent one
    int ms = 0;
};

Step timeExceeded(int host, int probe = 0) { return {Act::TIME_EXCEEDED, host, probe}; }
// An ICMP trace is answered by an echo reply, which quotes nothing, so `quotedTtl` has an effect
// for UDP and none for ICMP.
Step answer(int probe = 0, int quotedTtl = 0) { return {Act::ANSWER, 0, probe, quotedTtl}; }
Step wait(int ms) { return {Act::WAIT, 0, 0, 0, ms}; }

struct Scenario {
    const char* name;
    Layer4Protocol kind;
    // Goes through hopsFromTtl(): 61 means the target is 64 - 61 + 1 = 4 hops away, 62 means 3.
    // With an estimate the probe time-out follows the latency; with 0 it is the maximum.
    uint8_t replyTtl = 0; ///< of the connection's test; 0 makes no distance estimate
    // Round trip of the connection; the task takes half of it as the latency. 200 gives 100 ms and
    // so a probe time-out of 150 ms.
    uint32_t rttMs = 0;
    // This many stars in a row end the trace. Rows that need a late answer after stars must stay
    // below it: the port-unreachable row has two stars pending with a limit of 3.
    int maxStars = 3;
    int maxRepeats = 3;
    // Counted from the start of the trace. With 1000, probe 2 becomes a star at 400 ms and probe 3
    // at 800 ms; probe 4 is in flight when the deadline comes and leaves no entry, hence four
    // sends for three hops.
    int deadlineMs = 0; ///< 0: none
    std::vector<Step> steps;
    std::vector<int> hops; ///< responder of each entry; STAR for a star
    // Can be larger than the number of hops, since probes past the final entry may already be out:
    // the port-unreachable row sends five and keeps three.
    std::size_t sends = 0;
    /// Further checks of the entries (ipv6 given).
    std::function<void(const std::vector<Entry>&, bool)> more;
};

// One scenario per row, laid out by hand.
// clang-format off
const Scenario kScenarios[] = {
    {"three_hops_then_the_destination", Layer4Protocol::ICMP, 0, 0, 3, 3, 0,
     {timeExceeded(1), timeExceeded(2), timeExceeded(3), answer()}, {1, 2, 3, 0}, 4,
     [](const std::vector<Entry>& entries, bool ipv6) {
         // Echo reply: ICMPv6 type 129, ICMPv4 type 0.
         EXPECT_EQ(ipv6 ? 129 : 0, entries[3].icmp.type);
         EXPECT_EQ(3, entries[2].hop);
     }},
    // The second router cannot deliver the third probe: the probe had TTL 2
    // left, so its answer replaces the star of hop 2, and the trace ends.
    {"host_unreachable_replaces_a_star", Layer4Protocol::UDP, 0, 0, 3, 3, 0,
     {timeExceeded(1), wait(MAX_TIMEOUT_MS), {Act::HOST_UNREACHABLE, 2, 3, 2}}, {1, 2}, 3,
     [](const std::vector<Entry>& entries, bool ipv6) {
         EXPECT_EQ(2, entries[1].hop);
         // The reply quoted TTL 2, but the entry has been moved back to the hop where the TTL
         // would have been 1, and its quoted TTL is adjusted with it.
         EXPECT_EQ(1, entries[1].quotedTtl);
         // ICMPv6 type 1 code 3 is address unreachable, the counterpart of ICMPv4 type 3 code 1,
         // host unreachable.
         EXPECT_EQ(ipv6 ? 1 : 3, entries[1].icmp.type);
         EXPECT_EQ(ipv6 ? 3 : 1, entries[1].icmp.code);
     }},
    // The target's port unreachable for probe 5 quotes TTL 3: it is hop 3,
    // and the star of hop 4 goes.
    {"port_unreachable_strips_trailing_stars", Layer4Protocol::UDP, 0, 0, 3, 3, 0,
     {timeExceeded(1), timeExceeded(2), wait(MAX_TIMEOUT_MS), wait(MAX_TIMEOUT_MS), answer(5, 3)}, {1, 2, 0}, 5,
     [](const std::vector<Entry>& entries, bool) { EXPECT_EQ(1, entries[2].quotedTtl); }},
    // Result latency 100 ms: an answer of the target after 10 ms (less than
    // 0.7 of half the round trip of 200 ms) is held back until the probe's
    // time-out of 150 ms, then recorded with its own latency, and no star.
    {"forward_duplicate_held_until_the_time_out", Layer4Protocol::ICMP, 61, 200, 3, 3, 0,
     {timeExceeded(1), timeExceeded(2), timeExceeded(3), wait(10), answer(), {Act::NOT_DONE}, wait(140)},
     {1, 2, 3, 0}, 4, [](const std::vector<Entry>& entries, bool) { EXPECT_EQ(10, entries[3].latency); }},
    {"deadline_with_a_trailing_star", Layer4Protocol::ICMP, 0, 0, 10, 3, 1000,
     {timeExceeded(1), wait(999), {Act::NOT_DONE}, wait(1)}, {1, STAR, STAR}, 4, nullptr},
    // Distance 3 from reply TTL 62: beyond it router 2 may answer twice.
    {"repeating_responder_beyond_the_distance", Layer4Protocol::ICMP, 62, 0, 3, 2, 0,
     {timeExceeded(1), timeExceeded(2), timeExceeded(2), timeExceeded(2), timeExceeded(2)}, {1, 2, 2, 2, 2}, 5,
     nullptr},
    {"redirect_marks_its_hop", Layer4Protocol::ICMP, 0, 0, 3, 3, 0,
     {timeExceeded(1), {Act::REDIRECT, 1}, timeExceeded(2), answer()}, {1, 2, 0}, 3,
     [](const std::vector<Entry>& entries, bool ipv6) {
         // The redirect quotes probe 2 but comes from router 1, so it overwrites the type of
         // router 1's entry, which was time exceeded before. It adds no entry and triggers no
         // send: probe 2 stays in flight until router 2 answers, and three sends suffice.
         EXPECT_EQ(ipv6 ? 137 : 5, entries[0].icmp.type);
         EXPECT_EQ(ipv6 ? 0 : 1, entries[0].icmp.code);
         EXPECT_EQ(ipv6 ? 3 : 11, entries[1].icmp.type);
     }},
    // UDP probes without a payload are alike past the IP header: the late
    // answer to probe 1 and router 2's answer to probe 2 are told apart by
    // the quoted IP identification, not by the order of the probes in flight.
    {"late_udp_reply_goes_to_its_own_hop", Layer4Protocol::UDP, 0, 0, 3, 3, 0,
     {wait(MAX_TIMEOUT_MS), timeExceeded(1, 1), timeExceeded(2, 2), answer(3, 1)}, {1, 2, 0}, 3, nullptr},
};
// clang-format on

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// Runs one scenario in one address family. The test plays the steps against the fake engine's
// clock, and the replies are built from the probes the engine recorded, so identifiers, sequence
// numbers and quotes match what the task really sent.
class TraceScenario : public ::testing::TestWithParam<std::tuple<Scenario, bool>> {
protected:
    const Scenario& scenario = std::get<0>(GetParam());
    bool ipv6 = std::get<1>(GetParam());
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    // Must name the logger that is handed to the task, or the log text shown on a failure would
    // lack the task's messages.
    LogScope log{"vx.test.trace"};

    pkt::PacketPtr probe(int index) const {
        // Index 0 takes the last send, which requires that a probe has gone out; the test asserts
        // this before its first step. Other indices count from 1, and at() throws if a scenario
        // names a probe that was not sent yet.
        const auto& sends = engine->sends();
        return index == 0 ? sends.back().packet : sends.at(static_cast<std::size_t>(index - 1)).packet;
    }

    // The probe as a router or the target quotes it.
    static pkt::Packet quoted(const pkt::PacketPtr& probe, int ttl) {
        // Changed by value, because the probe itself stays in the engine's list of sends and a
        // later step may quote it again.
        pkt::Packet copy = *probe;
        if (ttl != 0) {
            net::setIpTtl(copy.getIpLayer(), ttl);
            // Rebuilds the packet after the header change, so that the quote is taken from a
            // packet crafted with the new TTL.
            copy.craft();
        }
        return copy;
    }

    // Turns a step into the packet that comes back. Time exceeded, host unreachable and redirect
    // quote the probe; the target's answer depends on which protocol the connection uses.
    pkt::PacketPtr reply(const Step& step, const net::Connection& connection) const {
        const pkt::PacketPtr sent = probe(step.probe);
        const char* from = hostAddress(ipv6, step.host);
        const pkt::Packet quote = quoted(sent, step.quotedTtl);
        switch (step.act) {
        case Act::TIME_EXCEEDED:
            return test::icmpQuoting(ipv6, from, ipv6 ? 3 : 11, 0, 0, quote);
        case Act::HOST_UNREACHABLE:
            return test::icmpQuoting(ipv6, from, ipv6 ? 1 : 3, ipv6 ? 3 : 1, 0, quote);
        case Act::REDIRECT:
            return test::icmpQuoting(ipv6, from, ipv6 ? 137 : 5, ipv6 ? 0 : 1, 0, quote);
        case Act::ANSWER:
            if (connection.icmp() != nullptr) {
                // An echo reply is matched by identifier and sequence number, so both are copied
                // from the probe.
                const pkt::IcmpLayer* echo = sent->getIcmpLayer();
                return test::echoReply(ipv6, from, echo->getIdentifier(), echo->getSequenceNumber());
            }
            if (connection.udp() != nullptr) {
                // Port unreachable, type 3 code 3 or ICMPv6 type 1 code 4: the sign that a UDP
                // probe reached the host itself.
                return test::icmpQuoting(ipv6, from, ipv6 ? 1 : 3, ipv6 ? 4 : 3, 0, quote);
            }
            // The SYN takes up one sequence number, so the acknowledgement is the probe's number
            // plus 1.
            return test::tcpReply(ipv6, pkt::TcpLayer::SYN | pkt::TcpLayer::ACK, 7000,
                                  sent->getLayer<pkt::TcpLayer>()->getSequenceNumber() + 1);
        default:
            return nullptr;
        }
    }
};

TEST_P(TraceScenario, EndsWithTheExpectedHops) {
    auto connection = openConnection(scenario.kind, ipv6);
    // Stands in for the results of a connection test. Both values are set before the task is
    // created, so the task has them from its first probe on.
    connection->layer3_.replyTtl = scenario.replyTtl;
    connection->rttMs_ = scenario.rttMs;
    auto task =
        std::make_shared<PathTraceProbeTask>(log4cxx::Logger::getLogger("vx.test.trace"), connection, MAX_TIMEOUT_MS,
                                             scenario.maxStars, scenario.maxRepeats, true, false);
    if (scenario.deadlineMs > 0) {
        task->setHardDeadline(milliseconds(scenario.deadlineMs));
    }
    engine->addProbeTask(task);
    // Everything up to the first send happens inside this call. Exactly one probe may be out
    // afterwards, because the steps count probes from there.
    engine->runReady();
    ASSERT_EQ(1u, engine->sends().size());

    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        // Checked before each step, so a trace that ends too soon fails at the step that follows
        // instead of with a confusing hop list at the end.
        ASSERT_FALSE(engine->isDone(task)) << "ended early";
        if (step.act == Act::WAIT) {
            engine->advance(milliseconds(step.ms));
        } else if (step.act == Act::NOT_DONE) {
            EXPECT_FALSE(engine->isDone(task));
        } else {
            engine->deliver(task, reply(step, *connection));
        }
    }
    // The last step has to be the one that ends the trace; a scenario that stops short of that
    // fails here.
    ASSERT_TRUE(engine->isDone(task)) << log.log->all();
    const auto& result = task->getTraceResults();
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result.getStatus()) << result.statusText();
    std::vector<std::string> expected;
    for (int host : scenario.hops) {
        expected.push_back(host == STAR ? "*" : hostAddress(ipv6, host));
    }
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < result.entries.size(); ++i) {
        addresses.push_back(result.entries[i].address);
        // Hops are numbered from 1 without gaps, also after stars were replaced or removed.
        EXPECT_EQ(i + 1, result.entries[i].hop);
    }
    EXPECT_EQ(expected, addresses) << log.log->all();
    EXPECT_EQ(scenario.sends, engine->sends().size());
    // The probe timer went with the end, and the connection has its TTL back.
    EXPECT_EQ(0u, engine->pendingTimerCount());
    EXPECT_EQ(64, connection->layer3_.ttl);
    // The further checks index the entries directly. The comparison above does not stop the test,
    // so a list of the wrong length must not get through to them.
    if (scenario.more && result.entries.size() == scenario.hops.size()) {
        scenario.more(result.entries, ipv6);
    }
}

// Runs each row once for IPv4 and once for IPv6. The names become part of the test names, where
// GoogleTest accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Traces, TraceScenario, ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_IPv6" : "_IPv4");
                         });

// Probes one hop at a time; each test starts a task on its own engine.
class TraceTest : public ::testing::TestWithParam<bool> {
protected:
    bool ipv6 = GetParam();
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    LogScope log{"vx.test.trace"};

    // Returns with the first probe sent, or with the task already ended if it could not start. The
    // clock has not moved, so tests can count their waits from zero.
    std::shared_ptr<PathTraceProbeTask> startTask(std::shared_ptr<net::Connection> connection,
                                                  int maxTimeoutMs = MAX_TIMEOUT_MS, int maxStars = 3) {
        auto task = std::make_shared<PathTraceProbeTask>(log4cxx::Logger::getLogger("vx.test.trace"), connection,
                                                         maxTimeoutMs, maxStars, 3, true, false);
        engine->addProbeTask(task);
        engine->runReady();
        return task;
    }
};

// The time-out is 1.5 times the latency, at least 100 ms and at most the task's maximum. A round
// trip of 1600 ms gives 800 ms latency and 1200 ms; 80 ms would give 60 and is raised to 100; 3200
// ms would give 2400 and is cut to 2000. For RTP it is longer, but under the same cap: 2400 ms
// would give 1800 without RTP and reaches 2000 with it.
TEST_P(TraceTest, ProbeTimeOutFollowsTheLatencyEstimate) {
    const struct {
        const char* name;
        uint8_t replyTtl; ///< 0: no distance estimate
        uint32_t rttMs;   ///< the result's latency is half of it
        bool rtp;
        int expectedMs;
    } cases[] = {
        {"minimum", 61, 80, false, 100},         {"one_and_a_half_latency", 61, 1600, false, 1200},
        {"capped", 61, 3200, false, 2000},       {"no_estimate", 0, 80, false, 2000},
        {"rtp_waits_longer", 61, 80, true, 600}, {"rtp_capped", 61, 2400, true, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case, so that the send count and pending timers of the previous case
        // do not leak into this one.
        engine = FakeEngine::create();
        auto connection = openConnection(Layer4Protocol::UDP, ipv6);
        if (c.rtp) {
            connection->setRtp(0);
        }
        connection->layer3_.replyTtl = c.replyTtl;
        connection->rttMs_ = c.rttMs;
        // The limit of 100 stars keeps the trace going after the first time-out; the second send
        // is what the test measures.
        auto task = startTask(connection, 2000, 100);
        ASSERT_EQ(1u, engine->sends().size());
        // One millisecond before the time-out nothing may happen, and at the time-out the next
        // probe must go out. Together the two checks pin the exact value.
        engine->advance(milliseconds(c.expectedMs - 1));
        EXPECT_EQ(1u, engine->sends().size());
        engine->advance(milliseconds(1));
        ASSERT_EQ(2u, engine->sends().size());
        task->abort("done");
        // The first probe timed out and is a star. The second was still in flight at the abort and
        // leaves no entry.
        EXPECT_EQ(std::vector<Entry>{Entry(1)}, task->getTraceResults().entries);
    }
}

TEST_P(TraceTest, TwoLabelMplsReply) {
    auto connection = openConnection(Layer4Protocol::UDP, ipv6);
    auto task = startTask(connection);
    const pkt::PacketPtr reply = test::captured(test::timeExceededWithLabels(ipv6, *engine->sends().back().packet));
    EXPECT_TRUE(engine->deliver(task, reply));
    // Entries gathered before an abort stay readable, which lets the test stop after a single hop.
    task->abort("enough");
    const auto& entries = task->getTraceResults().entries;
    ASSERT_EQ(1u, entries.size());
    // Fields in the order label, experimental bits, bottom of stack, TTL. The bottom-of-stack bit
    // is set on the last label of the stack.
    const std::vector<PathTraceProbeTask::MplsLabel> labels = {{16001, 0, 0, 1}, {16002, 5, 1, 1}};
    EXPECT_EQ(labels, entries[0].icmp.mplsLabels);
    std::ostringstream line;
    line << entries[0];
    const std::string router = ipv6 ? test::ROUTER_V6 : test::ROUTER_V4;
    EXPECT_EQ("1 " + router + " (0 ms), q-ttl=1, q-dscp=0, respType=0, icmp=(type " + (ipv6 ? "3" : "11") +
                  ", code 0), r-ttl=64 <MPLS:L=16001,E=0,S=0,T=1/MPLS:L=16002,E=5,S=1,T=1>",
              line.str());
}

// Failures end the task with a status, never the process.
TEST_P(TraceTest, FailuresEndTheTask) {
    const struct {
        const char* name;
        // A factory rather than a connection, so that each one is made when its case runs and not
        // while the table is built.
        std::function<std::shared_ptr<net::Connection>()> connection;
        // Null where the failure must already come from the start of the task.
        std::function<void(FakeEngine&)> afterStart;
        ProbeTaskResult::Status status;
        const char* message; ///< beginning of the status text
    } cases[] = {
        {"not_open", [this] { return labConnection(Layer4Protocol::ICMP, ipv6); }, nullptr,
         ProbeTaskResult::CUSTOM_MESSAGE, "Connection not open."},
        {"one_way_tcp",
         [this] {
             auto c = openConnection(Layer4Protocol::TCP, ipv6);
             if (c) {
                 c->setOnewayTcp();
             }
             return c;
         },
         nullptr, ProbeTaskResult::CUSTOM_MESSAGE, "unsupported connection type: "},
        {"capture_failure_on_a_later_probe", [this] { return openConnection(Layer4Protocol::ICMP, ipv6); },
         [](FakeEngine& e) {
             // Armed after the first probe has left. Advancing by the full time-out makes that
             // probe a star, and the failure hits the start of the second one.
             e.failNextCapture("capture gone");
             e.advance(milliseconds(MAX_TIMEOUT_MS));
         },
         ProbeTaskResult::CUSTOM_MESSAGE, "capture gone"},
        {"send_error", [this] { return openConnection(Layer4Protocol::ICMP, ipv6); },
         [](FakeEngine& e) {
             e.failNextSends(EPERM);
             e.advance(milliseconds(MAX_TIMEOUT_MS));
         },
         ProbeTaskResult::INTERNAL_ERROR, "INTERNAL_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        auto connection = c.connection();
        if (std::string(c.name) != "not_open") {
        }
        auto task = startTask(connection);
        // An empty std::function throws when called.
        if (c.afterStart) {
            c.afterStart(*engine);
        }
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(c.status, task->getResults()->getStatus());
        // Position 0 means the text begins with the message; what follows, such as the
        // connection's description, is left open.
        EXPECT_EQ(0u, task->getResults()->statusText().find(c.message)) << task->getResults()->statusText();
        // The probes use their own TTLs, so the connection must have its 64 back after a failure
        // as well.
        EXPECT_EQ(64, connection->layer3_.ttl);
    }
    // The log spans the whole loop: the send error must be logged once, and no other case may log
    // it.
    EXPECT_EQ(1, log.log->count("Error: Operation not permitted. Ignoring similar errors in this mode."));
}

// A routing loop with generous limits: the 8-bit TTL would wrap to 0.
TEST_P(TraceTest, StopsAtHop255) {
    auto connection = openConnection(Layer4Protocol::ICMP, ipv6);
    auto task = startTask(connection, MAX_TIMEOUT_MS, 1000);
    // Without answers probe n times out at n * 400 ms, so the 255th and last one does so exactly
    // at the end of this advance. The star limit of 1000 is out of reach and cannot be what ends
    // the trace.
    engine->advance(milliseconds(255 * MAX_TIMEOUT_MS));
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus());
    EXPECT_EQ(255u, engine->sends().size());
    ASSERT_EQ(255u, task->getTraceResults().entries.size());
    EXPECT_EQ(Entry(255), task->getTraceResults().entries.back());
    EXPECT_EQ(64, connection->layer3_.ttl);
}

TEST_P(TraceTest, AnswerWithoutACaptureTimeHasLatencyZero) {
    auto connection = openConnection(Layer4Protocol::ICMP, ipv6);
    auto task = startTask(connection);
    // With a capture time the latency would be 30 ms, so the 0 expected below cannot come about by
    // chance.
    engine->advance(milliseconds(30));
    const pkt::PacketPtr reply =
        test::icmpQuoting(ipv6, hostAddress(ipv6, 1), ipv6 ? 3 : 11, 0, 0, *engine->sends().back().packet);
    EXPECT_TRUE(engine->deliver(task, reply, boost::posix_time::not_a_date_time));
    task->abort("enough");
    ASSERT_EQ(1u, task->getTraceResults().entries.size());
    EXPECT_EQ(0, task->getTraceResults().entries[0].latency);
    EXPECT_EQ(1, log.log->count("Latency estimate without a send or capture time: 0 ms"));
}

INSTANTIATE_TEST_SUITE_P(Families, TraceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(TraceHops, FromReplyTtl) {
    const struct {
        int ttl;
        int hops;
    } cases[] = {{255, 1}, {129, 127}, {128, 1}, {65, 64}, {64, 1}, {52, 13}, {33, 32}, {32, 1}, {1, 32}, {0, 33}};
    // The sender's initial TTL is taken to be the smallest of 32, 64, 128 and 255 that is not
    // below the received one, and the hops are initial - received + 1. So 52 gives 64 - 52 + 1 =
    // 13, while 65 is already counted from 128 and gives 64. The pairs sit on both sides of each
    // boundary.
    for (const auto& c : cases) {
        EXPECT_EQ(c.hops, PathTraceProbeTask::hopsFromTtl(static_cast<uint8_t>(c.ttl))) << c.ttl;
    }
}

Entry answered(uint8_t hop, const std::string& address, int latency, int quotedDscp, int responseType, bool ipv4,
               uint8_t type, uint8_t code) {
    // The quoted TTL is fixed at 1 and the reply's TTL at 253, which appear as q-ttl and r-ttl in
    // the expected lines.
    Entry entry(hop, address, latency, 1, 253, quotedDscp, responseType);
    // Decides how the type is read: type 3 is destination unreachable in ICMPv4 but time exceeded
    // in ICMPv6.
    entry.icmp.ipv4 = ipv4;
    entry.icmp.type = type;
    entry.icmp.code = code;
    return entry;
}

TEST(TraceTexts, HopLines) {
    Entry labelled = answered(3, "192.0.2.1", 12, 0, 0, true, 11, 0);
    labelled.icmp.mplsLabels.emplace_back(16001, 0, 1, 1);
    Entry synAck = answered(4, "192.0.2.9", 7, 255, 1, false, 0, 0);
    // Labels are set on purpose here: a response of type 1 prints no ICMP part, and its labels
    // must not show up either.
    synAck.icmp.mplsLabels.emplace_back(16001, 0, 1, 1);
    // A quoted DSCP of 255 means there is none, and it suppresses q-ttl together with q-dscp. An
    // entry without an answer prints as its hop number and a star.
    const struct {
        const char* name;
        Entry entry;
        const char* line;
    } cases[] = {
        {"one_label", labelled,
         "3 192.0.2.1 (12 ms), q-ttl=1, q-dscp=0, respType=0, icmp=(type 11, code 0), r-ttl=253 "
         "<MPLS:L=16001,E=0,S=1,T=1>"},
        {"star", Entry(7), "7 *"},
        {"syn_ack_has_no_icmp_part", synAck, "4 192.0.2.9 (7 ms), respType=1, r-ttl=253"},
        {"rst", answered(4, "192.0.2.9", 7, 255, 2, true, 0, 0), "4 192.0.2.9 (7 ms), respType=2, r-ttl=253"},
        {"unreachable_is_named", answered(2, "192.0.2.5", 3, 255, 0, true, 3, 1),
         "2 192.0.2.5 (3 ms), respType=0, icmp=destination unreachable (type 3, code 1), r-ttl=253"},
        {"icmpv6_time_exceeded", answered(2, "2001:db8::5", 3, 46, 0, false, 3, 0),
         "2 2001:db8::5 (3 ms), q-ttl=1, q-dscp=46, respType=0, icmp=(type 3, code 0), r-ttl=253"},
        {"icmpv6_redirect", answered(2, "2001:db8::5", 3, 255, 0, false, 137, 0),
         "2 2001:db8::5 (3 ms), respType=0, icmp=(type 137, code 0), r-ttl=253"},
        {"icmpv6_port_unreachable", answered(2, "2001:db8::5", 3, 255, 0, false, 1, 4),
         "2 2001:db8::5 (3 ms), respType=0, icmp=destination unreachable (type 1, code 4), r-ttl=253"},
    };
    for (const auto& c : cases) {
        std::ostringstream line;
        line << c.entry;
        EXPECT_EQ(c.line, line.str()) << c.name;
    }
}

TEST(TraceTexts, SummaryAndReport) {
    PathTraceProbeTask::Results result(asio::Endpoint("198.18.0.2", 0, 1, 2), asio::Endpoint("198.19.0.2", 0, 1, 2));
    // The latency is -1 until it is set. With no entries the text is the bracketed part alone,
    // with its leading space.
    EXPECT_EQ(" (latency=-1)", result.summary());
    EXPECT_EQ(" (latency=-1)\n", result.report());
    result.entries.push_back(answered(1, "10.0.0.1", 20, 255, 0, true, 11, 0));
    result.entries.push_back(Entry(2));
    result.latency = 20;
    EXPECT_EQ("10.0.0.1; * (latency=20)", result.summary());
    // The MSS appears in the text once it has been set; until then the brackets hold the latency
    // alone.
    result.mss = 1460;
    EXPECT_EQ("10.0.0.1; * (latency=20; mss=1460)", result.summary());
    // The report puts each hop on its own line and appends the bracketed part to the last one.
    EXPECT_EQ("1 10.0.0.1 (20 ms), respType=0, icmp=(type 11, code 0), r-ttl=253\n2 * (latency=20; mss=1460)\n",
              result.report());
}

// Negative latencies are refused once some hop has answered. A star's own latency is not judged,
// and a result of stars alone or with no entries passes even with a negative total.
TEST(TraceResults, Validate) {
    const struct {
        const char* name;
        std::vector<Entry> entries;
        int latency;
        const char* error; ///< null: accepted
    } cases[] = {
        {"plausible", {answered(1, "10.0.0.1", 5, 255, 0, true, 11, 0)}, 5, nullptr},
        {"negative_hop_latency",
         {answered(1, "10.0.0.1", 5, 255, 0, true, 11, 0), Entry(2), answered(3, "10.0.0.3", -1, 255, 0, true, 11, 0)},
         5,
         "negative latency -1 at hop 10.0.0.3"},
        {"negative_result_latency", {answered(1, "10.0.0.1", 5, 255, 0, true, 11, 0)}, -1, "negative latency -1"},
        {"stars_only", {Entry(1), Entry(2)}, -1, nullptr},
        {"empty", {}, -7, nullptr},
    };
    for (const auto& c : cases) {
        PathTraceProbeTask::Results result{asio::Endpoint(), asio::Endpoint()};
        result.entries = c.entries;
        result.latency = c.latency;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(result.validate()) << c.name;
            continue;
        }
        try {
            result.validate();
            // Reached when validate() accepts a bad result. It records the failure without
            // throwing, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.error, e.what()) << c.name;
        }
    }
}

} // namespace
} // namespace vx::ravlet
