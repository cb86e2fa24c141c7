#pragma once
// Probe sending on a task's raw sockets: the send with its back-off retries
// on a busy socket, the in-flight record of a probe sent with capture, and
// the reply time-out that each such probe owns.
//
// The first attempt of a send runs in the caller's thread (the task's strand
// when a task handler sends); retries, delayed sends and reply time-outs run
// on the task's strand and end quietly once the task is finished.

#include "asio/Asio.h"
#include "prober/EngineStats.h"
#include "prober/IEngineClock.h"
#include "prober/ProbeTask.h"
#include "prober/RawSender.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <functional>
#include <memory>

namespace vx::ravlet::prober {

class CaptureDispatch;

/// What every task handler of the engine is bound with: keeps the task and
/// the timer that drives the handler alive until it has run.
struct asio_lifetime_t {
    ProbeTaskPtr task;
    asio::IDeadlineTimerPtr timer;
    BeforeSendHook beforeSend;
};

class ProbeSender {
public:
    /// A new deadline timer on the engine's event loop.
    using TimerMaker = std::function<asio::IDeadlineTimerPtr()>;

    /// Waits before each send retry on EAGAIN or EPERM, by retry number.
    static const std::array<boost::posix_time::time_duration, 10> SEND_BACKOFF;

    /// `makeTimer` gives the retry, delay and reply timers, `clock` the send
    /// times and durations, `captures` the capture handles and the in-flight
    /// records; `clock`, `captures` and `stats` must outlive this.
    /// `rawSender` puts each attempt on the wire.
    ProbeSender(TimerMaker makeTimer, CaptureDispatch& captures, EngineStats& stats, IEngineClock& clock,
                IRawSenderPtr rawSender);
    ProbeSender(const ProbeSender&) = delete;
    ProbeSender& operator=(const ProbeSender&) = delete;

    void sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet,
                        const boost::posix_time::time_duration& timeout, bool capture,
                        const BeforeSendHook& beforeSend);
    void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                             const boost::posix_time::time_duration& delay, const BeforeSendHook& beforeSend);
    void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                             const boost::posix_time::time_duration& delay,
                             const boost::posix_time::time_duration& timeout, const BeforeSendHook& beforeSend);

    /// One send attempt, with retries on a busy socket.
    void executePacketSending(const asio_lifetime_t& binding, PacketEntry& entry, bool capture,
                              const boost::system::error_code& error);
    /// The next attempt to send `entry` runs when the binding's timer expires.
    void armSendAttempt(const asio_lifetime_t& binding, const PacketEntry& entry, bool capture);
    /// Appends the in-flight record with a reply timer of its own and arms
    /// the reply time-out on it.
    void recordPendingPacket(const ProbeTaskPtr& task, const PacketEntry& entry);
    void executePacketTimeout(const asio_lifetime_t& binding, const PacketPtr& packet,
                              const boost::system::error_code& error);
    void callPacketSent(const ProbeTaskPtr& task, const PacketPtr& packet,
                        const boost::posix_time::time_duration& sendTime, int errorNumber);

private:
    void scheduleDelayedSend(const ProbeTaskPtr& task, const PacketEntry& entry, bool capture,
                             const BeforeSendHook& beforeSend);

    const TimerMaker makeTimer_;
    CaptureDispatch& captures_;
    EngineStats& stats_;
    IEngineClock& clock_;
    const IRawSenderPtr rawSender_;
};

using ProbeSenderPtr = std::shared_ptr<ProbeSender>;

} // namespace vx::ravlet::prober
