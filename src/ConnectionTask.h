#pragma once
// Opens one probe connection and proves that it works before crafted probes
// are sent on it. TCP: the kernel connects the connection's own socket while
// the capture watches the handshake, whose sequence numbers, MSS and SACK
// permission are copied into the connection so that crafted segments continue
// the kernel's connection, which stays open when the task ends. ICMP: one
// echo request and its reply, both seen through the capture. RTP, SIP and
// one-way TCP (after its handshake): a ping sub-task, whose replies prove the
// connection and give its round-trip time and the target's clock offset. RTP
// and SIP open no capture beside the ping's: a path holds one at a time.

#include "ConnectionCheckGate.h"
#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class ConnectionTask : public prober::ProbeTask {
public:
    using PacketPtr = prober::PacketPtr;

    class Results : public prober::ProbeTaskResult {
    public:
        explicit Results(const std::shared_ptr<net::Connection>& connection);

        void validate() override {}
        /// The connection's verbose description; "no connection" without one.
        std::string summary() override;
        /// The connection's short description; "no connection" without one.
        std::string report() override;

        std::shared_ptr<net::Connection> connection;
    };

    ConnectionTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection,
                   const boost::posix_time::time_duration& timeout);
    ~ConnectionTask() override;

    /// Settings of the ping exchange of modes that test the connection with pings.
    void setPingParameters(int count, int requiredReplies, int intervalMs, int burst);
    void setPingParameters(int count, int requiredReplies) {
        setPingParameters(count, requiredReplies, 100, requiredReplies);
    }

    /// Checks the connection only once `gate` lets it (before the task is
    /// added): the task starts, then waits for its turn without sending
    /// anything or arming its time-out. Among the checks that wait, the
    /// lowest `turn` begins first (vx-pathsize: the path's number). A check
    /// whose answers the gate finds lost or held back by our own traffic
    /// waits for its turn once more and checks again. Without a gate it
    /// checks at once.
    void setCheckGate(std::shared_ptr<ConnectionCheckGate> gate, uint64_t turn = 0) {
        checkGate = std::move(gate);
        checkTurn = turn;
    }

    /// Nothing is outstanding: no capture (for RTP and SIP, which have none
    /// of their own, the ping's), ping, connect or handshake.
    bool isIdle() const { return !awaitingCapture && !pingPending && !connectPending && !handshakePending; }
    /// The connection carries RTP, one-way TCP or SIP.
    bool hasLayer5() const;

    void start() override;
    void handlePacketSent(const PacketPtr&, boost::posix_time::time_duration,
                          const boost::system::error_code&) override {}
    bool handlePacketArrived(const PacketPtr&, const PacketPtr&, const boost::posix_time::time_duration&) override {
        return true;
    }
    void handlePacketExpired(const PacketPtr&, boost::posix_time::time_duration) override {}
    bool handlePacketCaptured(const PacketPtr& packet, boost::posix_time::time_duration captureTime) override;
    std::string getCaptureFilter() override;
    std::string getType() const override;
    void abort(const std::string& reason) override;
    /// The hard deadline ends the task with the base's step; a gated task
    /// gives its place back there too.
    void handleTimeout(int timerId) override;

    /// Completion of the kernel TCP connect.
    virtual void handleConnect(std::shared_ptr<prober::ProbeTask> self, const boost::system::error_code& error);
    /// Completion of the TLS client handshake.
    virtual void handleHandshake(std::shared_ptr<prober::ProbeTask> self, const boost::system::error_code& error);

    const Results& getConnectionResults() const { return *results; }

private:
    /// The check itself, once the gate (if any) lets it begin.
    void beginCheck();
    /// Gives the task's place in the gate back, or its turn there.
    void leaveCheckGate();
    /// The gate asked this waiting task to keep its time: pump it then.
    bool wakeCheckGate(const boost::posix_time::time_duration& after);
    bool processTcp(bool isResponse, const PacketPtr& packet);
    bool processIcmp(bool isResponse, const PacketPtr& packet);
    bool isFirstEchoCapture(bool isResponse, const char* kind) const;
    void setStatus(prober::ProbeTaskResult::Status status, bool usePingOutcome);
    /// Marks an established one-way connection usable and pings through it.
    void startOnewayPing();
    void startPingTask();
    void handlePingDone(std::shared_ptr<ConnectionTask> self, std::shared_ptr<prober::ProbeTask> ping);
    /// What the gate calls when the check's turn comes, and to keep its time.
    ConnectionCheckGate::Begin gateBegin();
    ConnectionCheckGate::Wake gateWake();
    /// With a gate, a check that got too few answers: true when the gate
    /// has it wait for its turn once more (once per task).
    bool checkAgain();
    void startTimer();
    /// Lets the time-out go: one already due, whose handler waits on the
    /// strand, then does nothing when it runs.
    void stopTimer();
    void handleTaskTimer();
    /// Ends the task (finishTask), with wrapUp as its last step.
    void finish();
    /// The connection line at TRACE; the time-out and the socket's pending
    /// operations let go.
    void wrapUp();

    Results* results;
    std::shared_ptr<ConnectionCheckGate> checkGate;
    uint64_t checkTurn = 0;
    bool inCheckGate = false;
    /// With a gate: whether the check began, and what its ping saw.
    bool checkBegun = false;
    /// The check has waited for its turn a second time.
    bool checkedAgain = false;
    ConnectionCheckGate::Outcome checkOutcome;
    /// With a gate, while the task waits: the time it keeps for the gate.
    asio::IDeadlineTimerPtr gateWakeTimer;
    boost::posix_time::time_duration requestTime = boost::posix_time::not_a_date_time;
    boost::posix_time::time_duration responseTime = boost::posix_time::not_a_date_time;
    boost::posix_time::time_duration timeout;
    asio::IDeadlineTimerPtr timer;
    /// Moves on at each stop of the time-out: what was armed before it is stale.
    uint64_t timersArmed = 0;
    bool awaitingCapture = false;
    bool connectPending = false;
    bool pingPending = false;
    bool handshakePending = false;
    int pingCount = 5;
    int requiredReplies = 3;
    int pingIntervalMs = 100;
    int pingBurst = 3;
    /// Local and remote port of the exchange the capture watches (TCP, UDP).
    std::pair<uint16_t, uint16_t> capturedPorts;
    PacketPtr requestPacket;
    bool pingOk = false;
    /// The engine's monotonic time when the TLS connection's connect completed.
    boost::posix_time::time_duration handshakeStart = boost::posix_time::not_a_date_time;
};

} // namespace vx::ravlet
