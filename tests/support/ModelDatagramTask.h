#pragma once
// The model task: one UDP datagram from the connection's source port to its
// destination, answered or timed out. Its result is the round trip of the
// answer. It is the example that "Writing a task" in prober/ProbeTask.h
// points at, written as a task class of src/ would be (namespace, members,
// result class), so that a new task starts as a copy of these two files and
// of tests/tasks/ModelDatagramTask_test.cpp. Only the tests use it.
//
// The probe goes out on the connection's raw socket with capture and a reply
// time-out; the capture's packets are offered to it until one is the answer
// (from the destination's port to the probe's source port) or the time-out
// ends the task. A send the socket refuses ends it at once.

#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vx::ravlet {

namespace net {
class Connection;
} // namespace net

class ModelDatagramTask : public prober::ProbeTask {
public:
    using PacketPtr = prober::PacketPtr;
    using time_duration = boost::posix_time::time_duration;

    /// Bytes of zeros the probe carries behind its UDP header.
    static constexpr std::size_t PAYLOAD_SIZE = 16;

    class Results : public prober::ProbeTaskResult {
    public:
        Results(const asio::Endpoint& source, const asio::Endpoint& target);

        /// A success needs a round trip that was measured and is not
        /// negative (a wall clock stepped back between the send and the
        /// capture gives a negative one).
        void validate() override;
        /// "Round trip: <microseconds> us", or "Round trip: none".
        std::string summary() override;
        /// The summary and a newline.
        std::string report() override;

        /// The answer's capture time minus the probe's send time; not-a-date-time: no answer.
        time_duration roundTrip = boost::posix_time::not_a_date_time;
    };

    /// `connection`: UDP, its raw sockets open; `wait`: how long the answer
    /// may take. Throws std::invalid_argument for a connection that is not UDP.
    ModelDatagramTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection,
                      const time_duration& wait);

    void start() override;
    void handlePacketSent(const PacketPtr& probe, time_duration sendTime,
                          const boost::system::error_code& error) override;
    bool handlePacketArrived(const PacketPtr& probe, const PacketPtr& received,
                             const time_duration& captureTime) override;
    void handlePacketExpired(const PacketPtr& probe, time_duration timeout) override;
    std::string getCaptureFilter() override;
    std::string getType() const override { return "model"; }
    void abort(const std::string& reason) override;

    const Results& getModelResults() const { return *result_; }

private:
    /// Whether `received` answers `probe`: its ends are the probe's, swapped.
    bool isAnswer(const PacketPtr& probe, const PacketPtr& received) const;
    /// Ends the task (finishTask) with `status`, or with `error` as its message.
    void finish(prober::ProbeTaskResult::Status status, const std::string& error = std::string());

    const time_duration wait_;
    /// The task's result (results_), as its own type.
    std::shared_ptr<Results> result_;
    /// The probe's send time (wall clock); set by handlePacketSent.
    time_duration sendTime_ = boost::posix_time::not_a_date_time;
};

} // namespace vx::ravlet
