#pragma once
// A minimal server task for the tests of the server task base and of the
// engine's server-task registry: it listens on its connection's socket (when
// the connection has one), closes every connection it accepts, optionally
// captures with a filter of its own, and counts the hooks the registry calls.
// A capture failure at its start aborts it and ends it, as a real server does.

#include "ServerProbeTask.h"
#include "ServerProbeTaskResult.h"
#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"

#include <atomic>
#include <memory>
#include <string>

namespace vx::test {

/// A server result with fixed texts.
class StubServerResult : public ravlet::ServerProbeTaskResult {
public:
    StubServerResult(ravlet::TaskId taskId, ravlet::AgentId agentId, ravlet::ServerType type)
        : ServerProbeTaskResult(ravlet::asio::Endpoint("198.18.0.1", 6000, 1, 1),
                                ravlet::asio::Endpoint("198.18.0.2", 40000, 1, 1), taskId, agentId, 1, type) {}
    /// Throws when asked to.
    void validate() override {
        if (implausible) {
            throw std::runtime_error("wrong metrics: stub");
        }
    }
    std::string summary() override { return "stub summary"; }
    std::string report() override { return "stub report"; }

    bool implausible = false;
};

class StubServerTask : public ravlet::ServerProbeTask {
public:
    StubServerTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<ravlet::net::Connection> connection,
                   std::string captureFilter = std::string())
        : ServerProbeTask(logger, std::move(connection)), captureFilter_(std::move(captureFilter)) {}

    void start() override {
        const auto engine = this->engine();
        if (!captureFilter_.empty()) {
            engine->startPacketCapture(shared_from_this());
        }
        if (const auto socket = connection_ ? connection_->getSocket() : nullptr) {
            engine->startTcpAccept(shared_from_this(), socket);
        }
        ++starts;
    }
    void handlePacketSent(const ravlet::prober::PacketPtr&, boost::posix_time::time_duration,
                          const boost::system::error_code&) override {}
    bool handlePacketArrived(const ravlet::prober::PacketPtr&, const ravlet::prober::PacketPtr&,
                             const boost::posix_time::time_duration&) override {
        return false;
    }
    void handlePacketExpired(const ravlet::prober::PacketPtr&, boost::posix_time::time_duration) override {}
    bool handlePacketCaptured(const ravlet::prober::PacketPtr&, boost::posix_time::time_duration) override {
        ++captured;
        return false;
    }
    void handleSocketTcpAccept(const boost::system::error_code& error,
                               std::shared_ptr<ravlet::asio::ISocket> socket) override {
        if (!error && socket) {
            ++accepted;
            socket->close();
        }
    }
    std::string getCaptureFilter() override { return captureFilter_; }
    std::string getType() const override { return "StubServer"; }
    /// Shuts the server down (the base) and ends the task, once, as the
    /// one-way server does.
    void abort(const std::string& reason) override {
        finishTask([this, &reason] {
            ServerProbeTask::abort(reason);
            abortReason = reason;
        });
    }
    void shutdownServer() override { ++shutdowns; }
    void setAcceptedAgentIds(const std::set<ravlet::AgentId>& agentIds) override {
        acceptedAgentIds = agentIds;
        ++agentNotifications;
    }

    std::atomic<int> starts{0};
    std::atomic<int> accepted{0};
    std::atomic<int> captured{0};
    std::atomic<int> shutdowns{0};
    int agentNotifications = 0;
    std::set<ravlet::AgentId> acceptedAgentIds;
    std::string abortReason;

private:
    const std::string captureFilter_;
};

} // namespace vx::test
