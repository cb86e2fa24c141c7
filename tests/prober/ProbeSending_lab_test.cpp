// Real probes from the lab's client: ICMP echo and TCP SYN probes leave the
// raw socket of a created connection, their replies come back through the
// capture and each is handed to the probe it answers, exactly once; a probe
// towards a silent target expires after its time-out.
#include "prober/ProbeTaskExecutor.h"

#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/IcmpHeader.h"
#include "net/TcpHeader.h"
#include "net/packet/IcmpLayer.h"
#include "net/packet/TcpLayer.h"
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using net::Layer4Protocol;
using net::packet::IcmpLayer;
using net::packet::Icmpv4Layer;
using net::packet::Icmpv6Layer;
using net::packet::TcpLayer;

// The number of probes LabTask sends and the sum at which checkDone ends it. Both use this
// constant, so a change here keeps them in step.
constexpr int PROBES = 3;
constexpr int SAFETY_TIMER = 7;

// Tries the ICMPv4 layer first, then ICMPv6, and yields null when the packet has neither.
// answers() takes that null as the sign to compare TCP fields instead.
const IcmpLayer* icmpOf(const PacketPtr& packet) {
    if (const auto* v4 = packet->getLayer<Icmpv4Layer>()) {
        return v4;
    }
    return packet->getLayer<Icmpv6Layer>();
}

// Does `reply` answer `probe`: an echo reply with the probe's identifier and
// sequence number, or a TCP segment back to the probe's port acknowledging its SYN.
bool answers(const PacketPtr& probe, const PacketPtr& reply) {
    const IcmpLayer* sent = icmpOf(probe);
    const IcmpLayer* got = icmpOf(reply);
    if (sent != nullptr && got != nullptr) {
        const int echoReply = got->getVersion() == 4 ? 0 : 129;
        // An echo request carries the same identifier and sequence number as its reply, so the
        // type (0 for ICMPv4, 129 for ICMPv6) is what tells the two apart.
        return got->getType() == echoReply && got->getIdentifier() == sent->getIdentifier() &&
               got->getSequenceNumber() == sent->getSequenceNumber();
    }
    // Reached when either packet lacks an ICMP layer. The reply's ports must mirror the probe's,
    // and since a SYN takes up one sequence number, a SYN with 5000 is answered by acknowledgement
    // 5001.
    const auto* syn = probe->getLayer<TcpLayer>();
    const auto* tcp = reply->getLayer<TcpLayer>();
    return syn != nullptr && tcp != nullptr && tcp->getDestinationPort() == syn->getSourcePort() &&
           tcp->getSourcePort() == syn->getDestinationPort() &&
           tcp->getAcknowledgementNumber() == syn->getSequenceNumber() + 1;
}

// Sends its probes in start() and then only reacts: a reply or an expiry is recorded against the
// probe's pointer and checkDone looks whether the probes are accounted for. probeTarget reads the
// public containers once the executor has stopped.
class LabTask : public test::TestTask {
public:
    LabTask(std::shared_ptr<net::Connection> connection, std::string filter, time_duration timeout)
        : TestTask("LabTask", std::move(filter)), timeout_(timeout) {
        connection_ = std::move(connection);
    }

    void start() override {
        const auto self = shared_from_this();
        const auto executor = std::static_pointer_cast<ProbeTaskExecutor>(engine());
        // Ends the task should neither a reply nor an expiry ever come.
        executor->scheduleTaskTimeout(self, boost::posix_time::seconds(30), SAFETY_TIMER);
        for (int i = 0; i < PROBES; ++i) {
            if (auto icmp = connection_->icmp()) {
                // Raised before the packet is built, so that consecutive probes differ in the one
                // ICMP field that answers() can tell them apart by. The cast keeps 16 bits: 65535
                // is followed by 0.
                icmp->sequence_ = static_cast<uint16_t>(icmp->sequence_ + 1);
            }
            // Distinct SYNs draw distinct resets (identical ones would be duplicates).
            if (auto tcp = connection_->tcp()) {
                tcp->seq_ += 1000;
            }
            const PacketPtr probe = connection_->buildPacket(0, nullptr);
            probes.push_back(probe);
            // The true sends with capture, which keeps the probe in flight so that replies are
            // offered to it until one matches or timeout_ has passed.
            executor->sendTaskPacket(self, probe, timeout_, true, BeforeSendHook());
        }
    }
    // Returning false leaves the probe waiting and the reply open to the next probe in flight;
    // returning true takes the reply for this one.
    bool handlePacketArrived(const PacketPtr& probe, const PacketPtr& reply, const time_duration&) override {
        if (!answers(probe, reply)) {
            return false;
        }
        // A first match creates the entry at 0 and makes it 1. A second would make it 2, which
        // probeTarget reports as matchedTwice.
        ++matches[probe];
        checkDone();
        return true;
    }
    void handlePacketExpired(const PacketPtr& probe, time_duration) override {
        expiredProbes.push_back(probe);
        checkDone();
    }
    // Ending here leaves the missing probes out of both containers, so the test fails on its
    // counts instead of waiting forever.
    void handleTimeout(int timerId) override {
        if (timerId == SAFETY_TIMER && !isFinished()) {
            finish();
        }
    }

    std::vector<PacketPtr> probes;
    std::map<PacketPtr, int> matches;
    std::vector<PacketPtr> expiredProbes;

private:
    void checkDone() {
        // The map's size counts distinct probes, so a repeated match does not raise the sum. Two
        // matched probes and one expired give 2 + 1 = 3 and end the task.
        if (static_cast<int>(matches.size() + expiredProbes.size()) == PROBES && !isFinished()) {
            finish();
        }
    }
    time_duration timeout_;
};

// Plain counts that outlive the task and its executor. matched counts probes rather than replies,
// and matchedTwice is a subset of it.
struct Outcome {
    int sent = 0;
    int sendErrors = 0;
    int matched = 0;
    int matchedTwice = 0;
    int expired = 0;
};

struct Case {
    const char* name;
    Layer4Protocol layer4;
    bool ipv6;
};

// Runs one executor from start to stop inside the lab's client and leaves the assertions to the
// caller. The timeout has to stay below the task's 30-second safety timer, or the task ends before
// its expiries are recorded.
Outcome probeTarget(const lab::Lab& lab, const Case& c, time_duration timeout) {
    const auto target = c.ipv6 ? lab.target().ipv6() : lab.target().ipv4();
    return lab.runIn(lab.client(), [&] {
        ProbeTaskExecutor::setStandaloneMode(true);
        auto executor =
            std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 1, 1, false);
        executor->start();
        net::ConnectionParameters params(target.to_string(), 8080, "", nullptr);
        params.setLayer4Protocol(c.layer4);
        const auto connection = executor->createConnection(params);
        // Limits the capture to packets coming from the target. Other ICMPv6 messages from it,
        // such as neighbour discovery, pass this filter too and are turned down by answers().
        std::string filter = c.layer4 == Layer4Protocol::TCP ? "tcp and src port 8080" : (c.ipv6 ? "icmp6" : "icmp");
        filter += " and src host " + target.to_string();
        auto task = std::make_shared<LabTask>(connection, filter, timeout);
        int errors = 0;
        task->onSent = [&errors](test::TestTask&, const PacketPtr&, const boost::system::error_code& error) {
            errors += error ? 1 : 0;
        };
        executor->addProbeTask(task);
        executor->waitForProbeTask(task);
        // The counts are taken after the stop, when no handler can still be changing the task's
        // containers or the errors counter.
        executor->stop();
        Outcome out;
        out.sent = task->sent;
        out.sendErrors = errors;
        out.expired = static_cast<int>(task->expiredProbes.size());
        for (const auto& probe : task->probes) {
            const auto found = task->matches.find(probe);
            out.matched += found != task->matches.end() ? 1 : 0;
            out.matchedTwice += found != task->matches.end() && found->second > 1 ? 1 : 0;
        }
        return out;
    });
}

class ProbeSendingLab : public lab::LabSuite, public ::testing::WithParamInterface<Case> {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }
};

TEST_P(ProbeSendingLab, EachReplyReachesTheProbeItAnswersOnce) {
    // The reply wait ends with the reply: it may be generous enough for a busy machine.
    const Outcome out = probeTarget(lab(), GetParam(), boost::posix_time::seconds(10));
    EXPECT_EQ(out.sent, PROBES);
    EXPECT_EQ(out.sendErrors, 0);
    EXPECT_EQ(out.matched, PROBES);
    EXPECT_EQ(out.matchedTwice, 0);
    EXPECT_EQ(out.expired, 0);
}

// The case name becomes the last part of the test's name, so it must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ProbeSendingLab,
                         ::testing::Values(Case{"Icmp4", Layer4Protocol::ICMP, false},
                                           Case{"Icmp6", Layer4Protocol::ICMP, true},
                                           Case{"TcpSyn4", Layer4Protocol::TCP, false},
                                           Case{"TcpSyn6", Layer4Protocol::TCP, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class SilentTargetLab : public lab::LabSuite {
protected:
    static void SetUpTestSuite() {
        lab::LabOptions options;
        options.silentTarget = true;
        options.warmUp = false;
        buildLab(options);
    }
};

TEST_F(SilentTargetLab, UnansweredProbesExpire) {
    for (const bool ipv6 : {false, true}) {
        // Here the expiries end the task: three of them reach the sum in checkDone after about 300
        // ms, long before the safety timer.
        const Outcome out = probeTarget(lab(), Case{"silent", Layer4Protocol::ICMP, ipv6}, milliseconds(300));
        EXPECT_EQ(out.sent, PROBES);
        EXPECT_EQ(out.matched, 0);
        EXPECT_EQ(out.expired, PROBES);
    }
}

} // namespace
} // namespace vx::ravlet::prober
