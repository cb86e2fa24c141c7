#pragma once
// What the hole-punch task's helpers (its UDP server ports, hole requests and
// NAT checks) may ask of their task, by name. The task fills in the first
// group of operations; the second is built on them. Each helper holds the
// state of its own job and sees nothing else of the task.
//
// The task owns its helpers and their views, so these operations are called
// only while the task exists: on its strand, unless one says otherwise. A
// handler that the engine or the rendezvous client holds binds to its helper
// and holds the task weakly (prober::bindHelperWeakly and its kin, with
// task(); the client's, with its engine: prober::WeakTaskRef), so that it
// reaches nothing once the task is gone.

#include "HolePunchPendingReads.h"
#include "asio/Endpoint.h"
#include "prober/ProbeTask.h"
#include "utils/PeerWarnings.h"
#include "vx/model/natecho/Connector.h"

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx::ravlet {

namespace prober {
class IProbeTaskServices;
} // namespace prober

struct HolePunchTaskView {
    using PacketPtr = prober::PacketPtr;
    using time_duration = boost::posix_time::time_duration;

    /// Client ports of one hole request beyond this many are not punched.
    static constexpr std::size_t MAX_HOLE_REQUEST_PORTS = 16;
    /// Replies of the service to echoes and NAT-check datagrams are this long.
    static constexpr std::size_t UDP_REPLY_SIZE = 20;
    /// Time-out of a TCP hole-punch connection and of a TCP NAT-check connection.
    static const time_duration tcpHolePunchConnectTimeout;
    /// Wait for the replies to an echo batch and to NAT-check datagrams.
    static const time_duration udpEchoResponseTimeout;

    // --- Filled in by the task.
    /// The task, to name it to the engine and to bind handlers weakly; a
    /// helper never keeps it. Any thread.
    boost::function<prober::ProbeTaskPtr()> task;
    /// The engine, for the next step; throws prober::EngineGone once it is gone.
    boost::function<std::shared_ptr<prober::IProbeTaskServices>()> engine;
    /// Any thread: takes the task's state mutex. It guards the control
    /// connection and what a helper shares with callers outside the strand
    /// (marked beside those fields); it is not recursive.
    boost::function<std::unique_lock<std::mutex>()> lockState;
    /// State mutex held: the current control connection; empty while not connected.
    boost::function<std::shared_ptr<natecho::ControlConnection>()> control;
    /// State mutex held: number of the current control connection; answers
    /// and timers of an earlier one are stale.
    boost::function<unsigned()> connectionGeneration;
    /// State mutex held: the task is stopping or has no connect attempt left,
    /// so no connection will come.
    boost::function<bool()> noConnectionToCome;
    /// On the strand, or with the state mutex held: the address text of the
    /// service side of the current (or last) control connection.
    boost::function<std::string()> serviceAddress;
    /// Local port of the current (or last) control connection.
    boost::function<int()> controlSourcePort;
    /// State mutex held: the UDP server port is registered on the current connection.
    boost::function<bool(int port)> isUdpServerRegistered;
    /// This agent's id, which the datagrams to the service carry. Any thread.
    boost::function<natecho::AgentId()> agentId;
    /// The task's table of pending socket reads, which the task hands every
    /// completed read; helpers register their reads with it.
    HolePunchPendingReads* reads = nullptr;
    /// The task's warnings that a peer can cause at its own rate (a hole
    /// request relayed from another agent, what it leads to): bounded in
    /// all, each kind at most once per interval with its count. Any thread.
    utils::PeerWarnings* peerWarnings = nullptr;

    // --- Built on those.
    const utils::logger_t& logger() const;
    /// The task's own connection is IPv4: endpoints and connections are made in its family.
    bool isIpv4() const;
    /// A UDP connection (kernel socket, no raw sockets) bound to `sourcePort`
    /// (0: any); throws what the engine throws.
    std::shared_ptr<net::Connection> createUdpConnection(int sourcePort) const;
    /// One datagram on the socket; its outcome is not looked at.
    void sendDatagram(const std::shared_ptr<asio::ISocket>& socket, const asio::Endpoint& target,
                      const std::shared_ptr<std::vector<char>>& datagram) const;
    /// A crafted UDP datagram through the task connection's raw socket, sent
    /// at once; no route: a DEBUG line and nothing is sent.
    void sendMessageRaw(int sourcePort, const asio::Endpoint& target, const std::vector<char>& payload) const;
    /// A crafted IP and UDP packet from the route's source address; throws
    /// net::RouteException when there is no route.
    PacketPtr buildUdpPacket(const boost::asio::ip::address& destination, int sourcePort, int destinationPort,
                             const std::vector<char>& payload) const;
    /// Registers `handler` for the socket's next datagram (at most
    /// UDP_REPLY_SIZE bytes) and starts the read.
    void startDatagramRead(const std::shared_ptr<asio::ISocket>& socket, HolePunchPendingReads::Handler handler) const;
    /// Registers `handler` for the next `size` bytes of a TCP socket and starts the read.
    void startTcpRead(const std::shared_ptr<asio::ISocket>& socket, std::size_t size,
                      HolePunchPendingReads::Handler handler) const;
};

} // namespace vx::ravlet
