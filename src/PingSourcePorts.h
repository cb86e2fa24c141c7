#pragma once
// The source ports of a ping task's probes. SYN probes each leave from a
// fresh port (the connection's socket reopened until its port is one not
// used before); SIP probes each have a port of their own, all bound when
// the task starts and kept until it ends, so that one capture filter serves
// the whole series and a late answer still finds its port open.
//
// Owned by the task; sees it through a PingTaskView. Runs on its strand
// only, as does everything of the ping task: its state takes no lock.

#include "PingTaskView.h"
#include "asio/Asio.h"

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vx::ravlet {

class PingSourcePorts {
public:
    explicit PingSourcePorts(PingTaskView view) : view_(std::move(view)) {}
    PingSourcePorts(const PingSourcePorts&) = delete;
    PingSourcePorts& operator=(const PingSourcePorts&) = delete;

    /// A probe left (or will leave) from the port.
    void markUsed(uint16_t port) { used_.insert(port); }
    bool isUsed(uint16_t port) const { return used_.count(port) != 0; }
    /// Reopens the connection's socket (at most 10 times) until its source
    /// port is one not used; the last one stays after that.
    void reopenUntilUnused();
    /// SIP: takes a source port of its own for each of `count` probes at
    /// once and keeps them all open until release(); the first probe's port
    /// becomes the connection's.
    void takeSipPorts(int count);
    /// SIP: the connection's source port (and its socket) becomes that of
    /// probe `probe` (0-based); without ports taken, a fresh one.
    void moveToSipPortOf(int probe);
    /// SIP: the ports of all probes, in the order they leave; empty before takeSipPorts.
    const std::vector<uint16_t>& sipPorts() const { return sipPorts_; }
    /// The SIP probes' sockets go, but for the connection's own, which its header keeps.
    void release() { sipSockets_.clear(); }

private:
    const PingTaskView view_;
    // On the strand only.
    std::unordered_set<uint16_t> used_;
    std::vector<uint16_t> sipPorts_;
    /// The kernel socket that holds each of sipPorts_.
    std::vector<asio::ISocketPtr> sipSockets_;
};

} // namespace vx::ravlet
