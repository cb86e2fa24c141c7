#include "PingSourcePorts.h"

#include "net/Connection.h"

#include <exception>

namespace vx::ravlet {

namespace {

constexpr int REOPEN_ATTEMPTS = 10;

} // namespace

void PingSourcePorts::reopenUntilUnused() {
    for (int attempt = 0; attempt < REOPEN_ATTEMPTS; ++attempt) {
        view_.reopenSocket();
        if (!isUsed(view_.connection().getSourcePort())) {
            return;
        }
    }
}

void PingSourcePorts::takeSipPorts(int count) {
    net::Connection& connection = view_.connection();
    sipPorts_.assign(1, connection.getSourcePort());
    sipSockets_.assign(1, connection.getSocket());
    markUsed(sipPorts_.front());
    // Every probe's port is bound before the first probe leaves and stays
    // bound until the task ends: one capture with a filter of all of them
    // serves the whole series (a capture per probe costs each path several
    // activations, which many paths at once wait for in turn), and a late
    // answer to an earlier probe still finds its port open.
    try {
        for (int i = 1; i < count; ++i) {
            reopenUntilUnused();
            sipPorts_.push_back(connection.getSourcePort());
            sipSockets_.push_back(connection.getSocket());
            markUsed(sipPorts_.back());
        }
    } catch (const std::exception& e) {
        // Out of sockets: the ports taken so far take turns.
        const utils::logger_t& logger = view_.logger();
        LOG4CXX_DEBUG(logger.logger,
                      logger.prefix << "SIP probes share " << sipPorts_.size() << " source ports: " << e.what());
    }
    connection.setSourcePort(sipPorts_.front());
    connection.attachSocket(sipSockets_.front());
}

void PingSourcePorts::moveToSipPortOf(int probe) {
    if (sipPorts_.empty()) {
        reopenUntilUnused();
        return;
    }
    const std::size_t next = static_cast<std::size_t>(probe) % sipPorts_.size();
    net::Connection& connection = view_.connection();
    connection.setSourcePort(sipPorts_[next]);
    connection.attachSocket(sipSockets_[next]);
}

} // namespace vx::ravlet
