/*
 * Gives the engine tests a task and a result whose behaviour is injected and whose calls are
 * counted. A handler bumps its counter first, then runs the hook set for it, so a hook that reads
 * the counter finds its own call included. Expiry, capture expiry and duplicates have no hook and
 * leave just counts and the last timeout. The ways to end the task go through the base's
 * finishTask, which gets a closure where a reason or status has to be written to the result.
 */
#pragma once
// Helpers of the engine tests: a configurable task with its result (and the
// log collector of tests/support).

#include "prober/IProbeTaskServices.h"
#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::ravlet::prober::test {

using vx::test::LogLines;
using vx::test::LogScope;

class TestResult : public ProbeTaskResult {
public:
    // Both addresses come from ranges reserved for documentation and benchmarks, so the result
    // names no real host.
    TestResult()
        : ProbeTaskResult(asio::Endpoint("192.0.2.1", 4000, 1, 3), asio::Endpoint("198.18.0.2", 5000, 1, 3), 11, 22, 1,
                          0, 0, "") {}
    void validate() override {
        if (validator) {
            validator();
        }
    }
    std::string summary() override { return "summary of the test"; }
    std::string report() override { return "report of the test"; }

    // Empty by default, which makes validate do nothing; what it throws passes through validate to
    // the caller.
    std::function<void()> validator;
};

// A task whose behaviour each test sets through hooks. Counters are atomic so
// that threaded tests can read them after the task is done.
class TestTask : public ProbeTask {
public:
    // The result is made here as a TestResult, which the cast in result() relies on.
    explicit TestTask(std::string type = "TestTask", std::string filter = "udp",
                      const log4cxx::LoggerPtr& logger = log4cxx::Logger::getLogger("vx.test.task"))
        : ProbeTask(logger, nullptr), type_(std::move(type)), filter_(std::move(filter)) {
        results_ = std::make_shared<TestResult>();
    }

    // Hooks; empty ones do nothing (arrived/captured: false).
    std::function<void(TestTask&)> onStart;
    // Runs before the base's own timeout handling, which follows even when the hook has ended the
    // task.
    std::function<void(TestTask&, int)> onTimeout;
    // Its return value becomes the handler's answer on whether the packet was accepted; onCaptured
    // works alike.
    std::function<bool(TestTask&, const PacketPtr&, const PacketPtr&)> onArrived;
    std::function<bool(TestTask&, const PacketPtr&)> onCaptured;
    std::function<void(TestTask&, const PacketPtr&, const boost::system::error_code&)> onSent;

    void start() override {
        ++starts;
        if (onStart) {
            onStart(*this);
        }
    }
    void handlePacketSent(const PacketPtr& packet, boost::posix_time::time_duration sendTime,
                          const boost::system::error_code& error) override {
        ++sent;
        // Stored before the hook runs: onSent is not given the send time and can read it here.
        lastSendTime = sendTime;
        if (onSent) {
            onSent(*this, packet, error);
        }
    }
    bool handlePacketArrived(const PacketPtr& probe, const PacketPtr& received,
                             const boost::posix_time::time_duration&) override {
        ++arrived;
        return onArrived ? onArrived(*this, probe, received) : false;
    }
    void handlePacketExpired(const PacketPtr&, boost::posix_time::time_duration timeout) override {
        ++expired;
        lastExpiredTimeout = timeout;
    }
    bool handlePacketCaptured(const PacketPtr& packet, boost::posix_time::time_duration) override {
        ++captured;
        return onCaptured ? onCaptured(*this, packet) : false;
    }
    void handleCaptureExpired() override { ++captureExpired; }
    void handlePacketDuplicated(const PacketPtr&, const boost::posix_time::time_duration&) override { ++duplicated; }
    void handleTimeout(int timerId) override {
        ++timeouts;
        if (onTimeout) {
            onTimeout(*this, timerId);
        }
        ProbeTask::handleTimeout(timerId);
    }
    std::string getCaptureFilter() override { return filter_; }
    std::string getType() const override { return type_; }
    void abort(const std::string& reason) override {
        // The reason is captured by copy, so the closure does not depend on the caller's string.
        // The check on results_ covers a task whose result was dropped.
        finishTask([this, reason] {
            abortReason = reason;
            if (results_) {
                results_->setError(reason);
            }
        });
    }

    /// Ends the task through the base's way out, as the measurement tasks do.
    void finish() { finishTask(); }
    /// Ends the task with this status.
    void finishWith(ProbeTaskResult::Status status) {
        finishTask([this, status] {
            if (results_) {
                results_->status_ = status;
            }
        });
    }
    /// The task's engine, for a test's hooks; throws EngineGone once it is gone.
    IProbeTaskServices& services() { return *engine(); }
    // The cast is unchecked and dereferences results_, so it must not be called after dropResult.
    TestResult& result() { return static_cast<TestResult&>(*results_); }
    void dropResult() { results_.reset(); }
    // getCaptureFilter reads the filter afresh, so a change counts from the next time the filter
    // is asked for.
    void setFilter(const std::string& filter) { filter_ = filter; }
    void setMode(ProbeMode mode) { probeMode_ = mode; }
    void setCheckDuplicates(bool on) { checkDuplicates_ = on; }
    void setConnection(std::shared_ptr<net::Connection> connection) { connection_ = std::move(connection); }

    std::atomic<int> starts{0};
    std::atomic<int> sent{0};
    std::atomic<int> arrived{0};
    std::atomic<int> expired{0};
    std::atomic<int> captured{0};
    std::atomic<int> captureExpired{0};
    std::atomic<int> duplicated{0};
    std::atomic<int> timeouts{0};
    // Not atomic, unlike the counters: read these and abortReason when no handler can be running.
    boost::posix_time::time_duration lastSendTime;
    boost::posix_time::time_duration lastExpiredTimeout;
    std::string abortReason;

private:
    std::string type_;
    std::string filter_;
};

using TestTaskPtr = std::shared_ptr<TestTask>;

} // namespace vx::ravlet::prober::test
