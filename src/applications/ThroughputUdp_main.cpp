// vx-udprate: sends one paced stream of numbered UDP datagrams towards a
// target and reports, with -v, what it sent in the task's "Task is done (" line.

#include "ThroughputUdpProbeTask.h"
#include "applications/ProgramSupport.h"
#include "applications/ResultOutput.h"
#include "applications/StopSignals.h"
#include "applications/ThroughputUdpCommandLine.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "utils/Logging.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace ravlet = vx::ravlet;
using ravlet::ThroughputUdpCommandLine;

namespace {

int refuse(const ravlet::Refusal& refusal) {
    std::cout << refusal.output << std::flush;
    return refusal.exitCode;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard output keeps its number.
    ravlet::ResultOutput::holdClosedStandardDescriptors();
    // Before any thread exists: SIGINT, SIGTERM, SIGHUP and a closed output
    // end the stream as its normal end does, then the process by the signal.
    std::optional<ravlet::StopSignals> stopSignals;
    try {
        stopSignals.emplace();
    } catch (const std::exception& e) {
        // A thread the system refuses (a limit of tasks) among them.
        std::cout << "Error creating task: " << e.what() << std::endl;
        return 1;
    }
    ravlet::StopSignals& stop = *stopSignals;
    const char* program = argc > 0 ? argv[0] : "vx-udprate";
    const ThroughputUdpCommandLine::Parsed parsed = ThroughputUdpCommandLine::parse(program, argc, argv);
    if (parsed.refusal) {
        return refuse(*parsed.refusal);
    }
    const ThroughputUdpCommandLine::Options& settings = parsed.options;
    const std::string destination = ravlet::resolveProbeTarget(program, settings.target);
    if (destination.empty()) {
        return 1;
    }
    if (const auto refusal = ThroughputUdpCommandLine::checkForDestination(settings, destination)) {
        return refuse(*refusal);
    }
    if (!settings.sourceIp.empty()) {
        if (const auto refusal = ravlet::checkSourceAddress(settings.interfaceName, settings.sourceIp, destination)) {
            return refuse(*refusal);
        }
    }

    const log4cxx::LoggerPtr logger = ravlet::utils::configureLogging(settings.verbose);

    auto executor = std::make_shared<ravlet::prober::ProbeTaskExecutor>(logger, 2, 1, settings.asymmetric);
    ravlet::prober::ProbeTaskExecutor::setStandaloneMode(true);
    try {
        // A thread the system refuses (a limit of tasks): nothing is left running.
        executor->start();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "Error creating task: " << e.what());
        return 1;
    }
    stop.onStop([weak = std::weak_ptr<ravlet::prober::ProbeTaskExecutor>(executor)] {
        if (const auto engine = weak.lock()) {
            engine->finishAllTasks();
        }
    });

    std::shared_ptr<ravlet::net::Connection> connection;
    try {
        ravlet::net::ConnectionParameters params(std::string(), 0, settings.interfaceName,
                                                 settings.interfaceName.empty() ? nullptr
                                                                                : executor->getRouteFactory());
        params.destination = destination;
        params.destinationPort = static_cast<uint16_t>(settings.port);
        params.sourcePort = static_cast<uint16_t>(settings.sourcePort);
        if (!settings.sourceIp.empty()) {
            params.sourceAddress = settings.sourceIp;
            params.resolveSource = false;
        }
        params.agentId = settings.agentId;
        params.round = static_cast<int>(std::time(nullptr));
        params.setLayer4Protocol(ravlet::net::Layer4Protocol::UDP);
        if (settings.dscp != 0) {
            params.dscp = static_cast<int32_t>(settings.dscp);
        }
        connection = executor->createConnection(params);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "Error creating connection: " << e.what());
        return 1;
    }

    std::shared_ptr<ravlet::ThroughputUdpProbeTask> task;
    try {
        task = std::make_shared<ravlet::ThroughputUdpProbeTask>(logger, connection, settings.payloadSize,
                                                                settings.rateKbps,
                                                                boost::posix_time::seconds(settings.durationSeconds));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "Error creating task: " << e.what());
        return 1;
    }
    executor->addProbeTask(task);
    if (stop.received() != 0) {
        // The signal's stop of all tasks may have come before the addition.
        executor->finishAllTasks();
    }
    executor->waitForProbeTask(task);
    executor->stop();
    if (stop.received() != 0) {
        // Stopped: no shortfall to tell; the stream's socket goes, then the process.
        task.reset();
        connection.reset();
        executor.reset();
        stop.endBySignal();
    }
    // The outcome leaves the exit status alone, but a stream that fell short
    // says why at any verbosity.
    const auto result = std::dynamic_pointer_cast<ravlet::ThroughputUdpProbeTask::Results>(task->getResults());
    if (result) {
        if (const auto line = ThroughputUdpCommandLine::shortfall(result->getStatus(), result->statusText(),
                                                                  result->packets, task->getPacketCount())) {
            std::cerr << *line << std::endl;
        }
    }
    // With -v the summary is a console log line: one that could not be
    // written is a lost result.
    if (const auto failure = ravlet::ResultOutput().failure()) {
        std::cerr << *failure << std::endl;
        return 1;
    }
    return 0;
}
