#pragma once
// A synchronous stand-in for the probe engine, for task tests that need no
// privileges, no network and no threads.
//
// Everything runs on the test's thread, on a manual clock:
//   - added tasks are launched (bound to the engine) and start on the next
//     runReady(), as the engine's dispatch does without its delay: a task
//     ended while queued never starts;
//   - timers (task timers, hard deadlines, reply time-outs, delayed and
//     periodic sends) fire only inside advance(), in the order they are due,
//     with the clock set to their due time; a cancelled timer completes as
//     cancelled on the next runReady();
//   - sends, delayed, periodic and ring sends are the engine's own
//     (ProbeSender, PeriodicSender, RingSender) on these timers and this
//     clock, with their retry, slow-send and report rules; only the raw
//     send is the fake's: it records each send instead of sending it, and
//     refuses or slows it as failNextSends, refuseNextSend and slowNextSend
//     ask (else it leaves at once);
//   - a step that takes time (busyFor) moves the clock; the timers that fall
//     due meanwhile fire, and their handlers wait for the step to end;
//   - a send's back-off retries run inside runReady(), which moves the clock
//     on to each of them (1 to 512 microseconds apart) as the engine's loop
//     would; timers that fall due meanwhile fire in their order;
//   - a periodic schedule's first tick comes on the next runReady(); a
//     series registered for an interval that ticks joins its schedule;
//   - a ring send of a task without a transmit ring is reported as the
//     engine reports it (ENODEV);
//   - reopenConnectionSocket gives the connection a fresh header of its
//     kind, without socket, on local ports 50000, 50001, ... (port 0 asked);
//   - captures are injected: deliver() hands a packet to the engine's own
//     capture dispatch (CaptureDispatch: the duplicate filter, then matching
//     against the probes in flight of the latest capture set-up, or the
//     passive capture started by startPacketCapture); a task that captured
//     with several filters gets the packet on the set-up of a filter that
//     passes it, the latest one first, as the kernel would; a capture
//     set-up may be made to take time (stallNextCapture), during which the
//     clock moves and no timer fires, as on a strand busy with it;
//   - socket connects, handshakes and datagram sends go to the socket as
//     they are, and so do the sends of datagram senders (asioFactory);
//     reads, accepts and packet sends are recorded, and the test
//     completes them: acceptSocket() hands the task an accepted socket,
//     completeSocketRead() writes bytes into the buffer of the task's latest
//     read and hands it to handleSocketRead;
//   - server tasks go through the engine's own registry, whose tasks the
//     test's serverTaskFactory makes (over connections from connectionFactory);
//   - connections, whether the test's connectionFactory hands them out or
//     the test gives them to its tasks, take raw sockets that record
//     (recordingConnection in RecordingRawSockets.h, labConnection in
//     TaskTestSupport.h): they open without privilege, and what a connection
//     sends itself (its closing segments) stays off the wire.
// taskIsDone, the sanity check and the hard deadline behave as in the real
// engine (same result rules, same "calling taskIsDone twice." error).
//
//   auto engine = FakeEngine::create();
//   auto task = std::make_shared<MyTask>(...);
//   engine->addProbeTask(task);
//   engine->runReady();                       // start() ran
//   engine->deliver(task, reply);             // handlePacketArrived
//   engine->advance(seconds(2));              // time-outs fire
//   EXPECT_TRUE(engine->isDone(task));

#include "prober/CaptureDispatch.h"
#include "prober/EngineStats.h"
#include "prober/IProbeTaskServices.h"
#include "prober/PeriodicSender.h"
#include "prober/ProbeSender.h"
#include "prober/ProbeTask.h"
#include "prober/RawSender.h"
#include "prober/RingSender.h"
#include "prober/ServerTaskRegistry.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vx::test {

class FakeEngine : public vx::ravlet::prober::IProbeTaskServices, public std::enable_shared_from_this<FakeEngine> {
public:
    using ProbeTaskPtr = vx::ravlet::prober::ProbeTaskPtr;
    using PacketPtr = vx::ravlet::prober::PacketPtr;
    using BeforeSendHook = vx::ravlet::prober::BeforeSendHook;
    using TaskDoneCallback = vx::ravlet::prober::TaskDoneCallback;

    /// One send that reached the raw socket, however many attempts it took.
    struct Send {
        ProbeTaskPtr task;
        PacketPtr packet;       ///< as its latest attempt sent it (after the hook)
        time_duration sendTime; ///< the clock at its first attempt
        time_duration timeout;  ///< not-a-date-time: none
        bool capture = false;
        int error = 0; ///< the refusal of its latest attempt; 0 once it left (slowly or not)
    };

    /// One recorded call of a socket or connection service.
    struct ServiceCall {
        std::string name; ///< the operation's name, e.g. "startSocketRead" (or "postToTaskStrand")
        ProbeTaskPtr task;
        vx::ravlet::asio::ISocketPtr socket;
        std::size_t size = 0;
        std::shared_ptr<vx::ravlet::asio::SocketBuffer> buffer; ///< reads only
        vx::ravlet::asio::ReadHandler handler;                  ///< discards only
    };

    /// The clock starts at `wallStart` (wall clock) and, on the monotonic
    /// clock, at 1000 s; both move together.
    static std::shared_ptr<FakeEngine> create(time_duration wallStart = boost::posix_time::seconds(1700000000));
    ~FakeEngine() override;

    // --- Driving.
    /// Runs posted work (task starts, strand posts, cancelled timers, timers
    /// due now) and the sends' back-off retries until none is left.
    void runReady();
    /// Moves the clock by `d`, firing every timer that falls due on the way.
    void advance(time_duration d);
    /// The step that calls this (a task's handler, or the test standing for
    /// one) takes `d`, as a strand busy that long: the clock moves on, and the
    /// timers that fall due meanwhile have fired, so that a cancel no longer
    /// takes them back; their handlers run after the step, on the next
    /// runReady(), in the order they fell due.
    void busyFor(time_duration d);
    time_duration now() const { return now_; }
    /// Armed, not yet fired or cancelled timers.
    std::size_t pendingTimerCount() const { return timers_.size(); }

    // --- Tasks.
    bool isDone(const ProbeTaskPtr& task) const;
    bool isRunning(const ProbeTaskPtr& task) const;
    /// How often a completion callback was called for the task.
    int callbackCount(const ProbeTaskPtr& task) const;

    // --- Sends and captures.
    const std::vector<Send>& sends() const { return sends_; }
    /// The engine's counters of sends, send errors and captures.
    const vx::ravlet::prober::EngineStats& stats() const { return stats_; }
    /// The filter of every capture set up, in order.
    const std::vector<std::string>& captureFilters() const { return captureFilters_; }
    /// The task's open capture handles by filter text.
    std::map<std::string, vx::ravlet::prober::PcapHandlePtr> captureHandles(const ProbeTaskPtr& task) const;
    /// The next `count` sends end with `error` (an errno value) in the task's
    /// handlePacketSent: the raw socket refuses every attempt, so that EAGAIN
    /// and EPERM give up after the engine's back-off retries. ETIMEDOUT stands
    /// for a send that went out slowly: it takes 100 ms (slowNextSend).
    void failNextSends(int error, int count = 1);
    /// The next send's first `attempts` attempts are refused with `error`;
    /// the one after leaves.
    void refuseNextSend(int error, uint32_t attempts);
    /// The next send takes `d` once it leaves: the clock moves on meanwhile
    /// and no timer fires, as in a slow socket call.
    void slowNextSend(time_duration d);
    /// Offers a captured packet to the task; true when the task accepted it.
    bool deliver(const ProbeTaskPtr& task, const PacketPtr& packet);
    bool deliver(const ProbeTaskPtr& task, const PacketPtr& packet, time_duration captureTime);
    /// Probes of the task in flight, oldest first.
    std::vector<PacketPtr> inFlight(const ProbeTaskPtr& task) const;
    /// The next capture set-up (startPacketCapture or a send with capture) throws PcapException:
    /// through the engine's dispatch for a new filter, at once for a filter already captured on.
    void failNextCapture(const std::string& text) { captureFailure_ = text; }
    /// The next capture set-up takes `d`, as one that waited behind many
    /// others does: the clock moves on meanwhile, and timers that fall due
    /// then fire after the task's handler returns, in the order they are due.
    /// Asked again before that set-up, the set-up after it takes the next
    /// `d`, and so on (a zero lets a set-up through at once).
    void stallNextCapture(time_duration d) { captureStalls_.push_back(d); }
    /// What getPcapStats reports; unset: no statistics.
    void setPcapStats(uint32_t received, uint32_t dropped);
    bool isCapturing(const ProbeTaskPtr& task) const;

    // --- Sockets and connections.
    const std::vector<ServiceCall>& serviceCalls() const { return serviceCalls_; }
    /// The reads asked for on one socket, discards (startSocketDiscard)
    /// included: how many, and the latest one's buffer (null when none or
    /// when it is a discard) and size.
    struct SocketReads {
        int count = 0;
        std::shared_ptr<vx::ravlet::asio::SocketBuffer> buffer;
        std::size_t size = 0;
        bool discard = false; ///< the latest one is a discard
    };
    SocketReads readsOf(const vx::ravlet::asio::ISocketPtr& socket) const;
    /// Completes an accept of the task's: handleSocketTcpAccept with `socket`.
    void acceptSocket(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                      const boost::system::error_code& error = boost::system::error_code());
    /// Completes the task's latest socket read: `bytes` are written into its
    /// buffer, then handleSocketRead. Throws std::logic_error without a read.
    void completeSocketRead(const ProbeTaskPtr& task, const std::vector<uint8_t>& bytes,
                            const boost::system::error_code& error = boost::system::error_code());
    /// Completes the latest discard asked for on `socket`: its handler gets
    /// `bytes` and `error`, unless the task has finished (or the error is a
    /// cancellation), as the engine's gate does. Throws std::logic_error
    /// without one.
    void completeSocketDiscard(const vx::ravlet::asio::ISocketPtr& socket, std::size_t bytes,
                               const boost::system::error_code& error = boost::system::error_code());
    /// A stream brings `bytes` to the task's reads of `socket`: each read
    /// completes with as much as its buffer has room for (then
    /// handleSocketRead and runReady), each discard with as much as it takes,
    /// as the kernel's would. Throws std::logic_error when the task stops
    /// asking before all have arrived. A task that has finished (before or
    /// during the stream) hears nothing more, as the engine skips it.
    void deliverStream(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                       const std::vector<uint8_t>& bytes);
    /// Makes the connections createConnection returns; without one it throws.
    std::function<std::shared_ptr<vx::ravlet::net::Connection>(const vx::ravlet::net::ConnectionParameters&)>
        connectionFactory;
    /// Makes the server tasks of the registry; without one a new key throws.
    vx::ravlet::prober::ServerTaskRegistry::ServerTaskFactory serverTaskFactory;
    /// The registry behind the server-task operations.
    vx::ravlet::prober::ServerTaskRegistry& serverTasks();
    /// Makes the routes createRoute returns; without one it throws.
    std::function<std::shared_ptr<vx::ravlet::net::Route>(const boost::asio::ip::address&)> routeFactory;
    /// Makes the datagram senders of createDatagramSender: the I/O layer's
    /// own factory, whose senders send for real on a socket with a kernel
    /// socket underneath and through its sendTo on any other.
    vx::ravlet::asio::IAsioFactoryPtr asioFactory;

    // --- IProbeTaskExecutor.
    void addProbeTask(const ProbeTaskPtr& task) override;
    void addProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) override;
    void runProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) override;
    void runProbeTaskInline(const ProbeTaskPtr& task, TaskDoneCallback onDone) override;
    /// Runs the ready work; throws std::runtime_error when the task is still not done.
    void waitForProbeTask(const ProbeTaskPtr& task) override;
    void start() override {}
    /// Runs the ready work, then ends the loop as the engine's stop does:
    /// timers still armed are dropped uncalled, and later posts are refused.
    void stop() override;
    /// The next post from `poster` (another thread than the one driving the
    /// engine, which waits meanwhile) is queued, then, before the post
    /// returns true, the loop ends as it does when its owner lets the engine
    /// go: what is ready or armed is destroyed unrun, the engine lets go of
    /// its tasks, and later posts are refused (their tasks kept).
    void endWithNextPostFrom(std::thread::id poster) { endingPoster_ = poster; }
    /// As the engine's: ends every task it holds (endTask), queued or running.
    void finishAllTasks();
    /// As the engine's: the task base's end step on the task (on the next
    /// runReady(); for a task not launched yet, by its launch in place of
    /// its start), then `after`.
    void endTask(const ProbeTaskPtr& task, std::function<void()> after = std::function<void()>());
    void addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger) override;
    void notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params) override;
    void removeServerProbeTask(const ServerProbeTaskParameters& params, const time_duration& delay) override;
    ServerTaskResults getServerProbeTaskResults(const ServerProbeTaskParameters& params) override;
    std::shared_ptr<vx::ravlet::net::Connection>
    createConnection(const vx::ravlet::net::ConnectionParameters& params) override;
    std::shared_ptr<vx::ravlet::net::RouteFactory> getRouteFactory() override { return nullptr; }
    std::shared_ptr<vx::ravlet::net::Route> createRoute(const boost::asio::ip::address& destination) override;

    // --- IProbeTaskServices.
    void taskIsDone(ProbeTaskPtr task) override;
    uint16_t getTaskId(const ProbeTaskPtr& task) override;
    bool postToTaskStrand(const ProbeTaskPtr& task, boost::function<void()> fn) override;
    void addSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) override;
    /// As addSubTask: the fake engine has no dispatch delay.
    void runSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) override;
    time_duration wallClockNow() override { return now_; }
    time_duration monotonicNow() override { return now_ - wallStart_ + boost::posix_time::seconds(1000); }
    vx::ravlet::asio::IDeadlineTimerPtr scheduleTaskTimeout(const ProbeTaskPtr& task, const time_duration& delay,
                                                            int timerId) override;
    vx::ravlet::asio::IDeadlineTimerPtr scheduleTaskCallback(const ProbeTaskPtr& task, const time_duration& delay,
                                                             boost::function<void()> callback) override;
    vx::ravlet::asio::IDeadlineTimerPtr scheduleCaptureTimeout(const ProbeTaskPtr& task,
                                                               const time_duration& timeout) override;
    void sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& timeout, bool capture,
                        const BeforeSendHook& beforeSend) override;
    void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                             const BeforeSendHook& beforeSend) override;
    void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& delay,
                             const time_duration& timeout, const BeforeSendHook& beforeSend) override;
    void schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                 const time_duration& interval, const BeforeSendHook& beforeSend) override;
    void schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                       const time_duration& interval, bool capture,
                                       const BeforeSendHook& beforeSend) override;
    void cancelPeriodicSending(const ProbeTaskPtr& task, const time_duration& interval) override;
    void sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets, int batch,
                               const time_duration& interval, const BeforeSendHook& beforeSend) override;
    void startPacketCapture(const ProbeTaskPtr& task) override;
    bool stopPacketCapture(const ProbeTaskPtr& task, const std::string& filter) override;
    bool getPcapStats(const ProbeTaskPtr& task, uint32_t& received, uint32_t& dropped) override;
    void startTcpAccept(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& listener) override;
    void startSocketTcpRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                            const vx::ravlet::asio::ISocketPtr& socket,
                            const std::shared_ptr<vx::ravlet::asio::SocketBuffer>& buffer, std::size_t size) override;
    void startSocketRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                         const vx::ravlet::asio::ISocketPtr& socket,
                         const std::shared_ptr<vx::ravlet::asio::SocketBuffer>& buffer, std::size_t size) override;
    void startSocketDiscard(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket, std::size_t size,
                            vx::ravlet::asio::ReadHandler handler) override;
    void sendSocketPacket(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                          PacketPtr packet) override;
    void startSocketConnect(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                            const vx::ravlet::asio::Endpoint& destination,
                            vx::ravlet::asio::ConnectHandler handler) override;
    void startSocketHandshake(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                              vx::ravlet::asio::HandshakeHandler handler) override;
    void startSocketSendTo(const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                           const vx::ravlet::asio::Endpoint& destination, const void* data, std::size_t size,
                           vx::ravlet::asio::WriteHandler handler) override;
    std::shared_ptr<vx::ravlet::asio::SocketBuffer>
    createSocketBuffer(const std::weak_ptr<vx::ravlet::asio::ISocket>& socket, const vx::ravlet::asio::Endpoint& peer,
                       std::size_t size) override;
    vx::ravlet::asio::IDatagramSenderPtr createDatagramSender(const vx::ravlet::asio::ISocketPtr& socket,
                                                              const vx::ravlet::asio::Endpoint& destination,
                                                              std::size_t maxBatch, bool connected) override;
    void reopenConnectionSocket(std::shared_ptr<vx::ravlet::net::Connection>& connection, uint16_t localPort) override;
    void processSanityCheck(const ProbeTaskPtr& task,
                            const std::shared_ptr<vx::ravlet::prober::ProbeTaskResult>& result) override;
    void logSanityCheck(const ProbeTaskPtr& task, const std::string& text) override;

    // Used by the fake timers.
    struct ArmedTimer {
        time_duration due;
        uint64_t sequence;
        vx::ravlet::asio::WaitHandler handler;
        bool retry = false; ///< a send's back-off retry: runReady() runs the clock on to it
    };
    uint64_t armTimer(time_duration due, vx::ravlet::asio::WaitHandler handler, bool retry = false);
    /// Takes an armed timer back and queues its cancelled completion; false when it is not armed.
    bool cancelTimer(uint64_t sequence);

    // Used by the fake raw sender: one attempt of the send whose hook ran last.
    vx::ravlet::prober::RawSendResult rawSend(const PacketPtr& packet);

private:
    explicit FakeEngine(time_duration wallStart);

    // Whether a task ended is its own guard's to say (ProbeTask::isFinished).
    struct TaskState {
        uint16_t id = 0;
        int callbacks = 0;
        /// The latest capture set-up: a send with capture (true) or a passive capture (false).
        bool matchMode = true;
        bool capturing = false;
        /// The handle of that set-up: deliver() hands captures to its probes.
        vx::ravlet::prober::PcapHandlePtr captureHandle;
        /// What endTask asked to run after the engine's end of the task.
        std::vector<std::function<void()>> afterEnds;
    };

    /// What the raw socket does with the attempts of one send: refuses the
    /// first `refusals` with `error`, then lets it leave, taking `duration`.
    struct SendScript {
        int error = 0;
        uint32_t refusals = 0;
        time_duration duration = boost::posix_time::not_a_date_time;
    };
    /// One send through the engine's sender, across its attempts.
    struct SendInProgress {
        ProbeTaskPtr task;
        time_duration timeout;
        bool capture = false;
        SendScript script;
        uint32_t refused = 0;
        /// Its record in sends_ once an attempt reached the raw socket.
        std::size_t record = NO_RECORD;
    };
    static constexpr std::size_t NO_RECORD = static_cast<std::size_t>(-1);

    TaskState& state(const ProbeTaskPtr& task);
    /// Numbers the task and tags its log prefix, as the engine's add does.
    void enter(const ProbeTaskPtr& task);
    /// Binds the task to the engine, as the real engine's dispatch does, and
    /// runs its first step (inline: start() in place of startTask()).
    void launch(const ProbeTaskPtr& task, bool inlineStart);
    /// The engine's end of the task, then what endTask asked to follow it.
    void runEngineEnd(const ProbeTaskPtr& task);
    /// Throws the PcapException failNextCapture asked for, if any.
    void failCaptureIfAsked();
    /// What every capture set-up takes besides its handle: the time
    /// stallNextCapture asked for, and the record of its filter.
    void beginCaptureSetUp(const ProbeTaskPtr& task);
    /// Opens the task's capture for its filter; throws PcapException as the engine does.
    vx::ravlet::prober::PcapHandlePtr openCapture(const ProbeTaskPtr& task);
    void setUpCapture(const ProbeTaskPtr& task, bool matchMode);
    /// The hook the engine's sender runs before each attempt of the task's
    /// sends: `beforeSend`, with the fake's capture set-up before it and the
    /// send's script and record after it.
    BeforeSendHook trackSends(const ProbeTaskPtr& task, BeforeSendHook beforeSend);
    vx::ravlet::asio::IDeadlineTimerPtr makeTimer(time_duration delay, vx::ravlet::asio::WaitHandler handler);
    void record(const std::string& name, const ProbeTaskPtr& task, const vx::ravlet::asio::ISocketPtr& socket,
                std::size_t size, std::shared_ptr<vx::ravlet::asio::SocketBuffer> buffer = nullptr);

    time_duration wallStart_;
    time_duration now_;
    uint64_t nextSequence_ = 1;
    uint16_t nextTaskId_ = 0;
    std::map<uint64_t, ArmedTimer> timers_;
    std::deque<std::function<void()>> ready_;
    /// stop() has ended the loop; the tasks whose posts it refused since.
    bool loopEnded_ = false;
    std::unordered_set<ProbeTaskPtr> refusedTasks_;
    std::thread::id endingPoster_;
    std::unordered_map<ProbeTaskPtr, TaskState> tasks_;
    std::vector<Send> sends_;
    std::vector<std::string> captureFilters_;
    std::deque<SendScript> sendScripts_;
    /// The send whose next attempt the raw sender gets.
    std::shared_ptr<SendInProgress> attempt_;
    std::string captureFailure_;
    std::deque<time_duration> captureStalls_;
    bool hasPcapStats_ = false;
    uint32_t pcapReceived_ = 0;
    uint32_t pcapDropped_ = 0;
    std::vector<ServiceCall> serviceCalls_;
    /// Local port of the next socket reopened on port 0.
    uint16_t nextReopenPort_ = 50000;
    log4cxx::LoggerPtr sanityLogger_;
    vx::ravlet::prober::EngineStats stats_;
    vx::ravlet::prober::CaptureDispatch captures_;
    std::unique_ptr<vx::ravlet::prober::ProbeSender> sender_;
    std::unique_ptr<vx::ravlet::prober::PeriodicSender> periodic_;
    std::unique_ptr<vx::ravlet::prober::RingSender> ring_;
    std::unique_ptr<vx::ravlet::prober::ServerTaskRegistry> serverTasks_;
};

} // namespace vx::test
