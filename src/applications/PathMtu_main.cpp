// vx-pathsize: measures the path MTU towards one target over one or more
// paths in parallel and prints one block per path.

#include "ConnectionTask.h"
#include "PathMtuProbeTask.h"
#include "applications/PathMtuCommandLine.h"
#include "applications/ProgramSupport.h"
#include "applications/ResultOutput.h"
#include "applications/StopSignals.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using vx::ravlet::ConnectionTask;
using vx::ravlet::PathMtuCommandLine;
using vx::ravlet::PathMtuProbeTask;
using vx::ravlet::Refusal;
using vx::ravlet::net::Connection;
using vx::ravlet::net::ConnectionParameters;
using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::Layer5Protocol;
using vx::ravlet::prober::ProbeTaskExecutor;
using vx::ravlet::prober::ProbeTaskPtr;
using vx::ravlet::prober::ProbeTaskResult;

namespace {

int refuse(const Refusal& refusal) {
    std::cout << refusal.output << std::flush;
    return refusal.exitCode;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard output keeps its number.
    vx::ravlet::ResultOutput::holdClosedStandardDescriptors();
    // Before any thread exists: SIGINT, SIGTERM, SIGHUP and a closed output
    // end the run as a normal end does, then the process by the signal.
    std::optional<vx::ravlet::StopSignals> stopSignals;
    try {
        stopSignals.emplace();
    } catch (const std::exception& e) {
        // A thread the system refuses (a limit of tasks) among them.
        std::cout << "Error creating task: " << e.what() << std::endl;
        return 1;
    }
    vx::ravlet::StopSignals& stop = *stopSignals;
    const char* program = argc > 0 ? argv[0] : "vx-pathsize";
    const PathMtuCommandLine::Parsed parsed = PathMtuCommandLine::parse(program, argc, argv);
    if (parsed.refusal) {
        return refuse(*parsed.refusal);
    }
    const PathMtuCommandLine::Options& opt = parsed.options;
    const std::string targetAddress = vx::ravlet::resolveProbeTarget(program, opt.target);
    if (targetAddress.empty()) {
        return 1;
    }
    if (const auto refusal = PathMtuCommandLine::checkForTarget(opt, targetAddress)) {
        return refuse(*refusal);
    }
    if (opt.interfaceGiven) {
        if (const auto refusal = vx::ravlet::checkSourceAddress(opt.interfaceName, opt.sourceIp, targetAddress)) {
            return refuse(*refusal);
        }
    }
    if (const auto refusal = vx::ravlet::reserveOpenFiles(PathMtuCommandLine::openFilesNeeded(opt.paths),
                                                          std::to_string(opt.paths) + " paths")) {
        return refuse(*refusal);
    }

    const log4cxx::LoggerPtr logger = vx::ravlet::utils::configureLogging(opt.verbosity);
    auto executor = std::make_shared<ProbeTaskExecutor>(logger, opt.paths, 1, opt.asymmetricInterfaces);
    ProbeTaskExecutor::setStandaloneMode(true);
    try {
        // A thread the system refuses (a limit of tasks): nothing is left running.
        executor->start();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "Error creating task: " << e.what());
        return 1;
    }
    stop.onStop([weak = std::weak_ptr<ProbeTaskExecutor>(executor)] {
        if (const auto engine = weak.lock()) {
            engine->finishAllTasks();
        }
    });

    if (const auto refusal = PathMtuCommandLine::checkMode(opt)) {
        return refuse(*refusal);
    }

    const auto checkGate = PathMtuCommandLine::checkGate(opt);
    std::vector<ProbeTaskPtr> connectionTasks;
    std::vector<ProbeTaskPtr> mtuTasks;
    std::vector<uint16_t> sourcePorts;
    vx::ravlet::ResultOutput output;
    // The tasks end as at a normal end (what they measured is not printed),
    // and every connection goes with its closing segments. A task added
    // after the signal's own stop of all tasks is ended here too.
    const auto endEarly = [&] {
        executor->finishAllTasks();
        executor->stop();
        connectionTasks.clear();
        mtuTasks.clear();
        executor.reset();
    };
    // After a signal, or a write whose reader went away: the process then
    // ends by the signal.
    const auto endInterrupted = [&] {
        endEarly();
        stop.endBySignal();
        return 1;
    };
    // After a write of the results that failed: nothing more can be told.
    const auto endUnwritten = [&] {
        endEarly();
        stop.endBySignal();
        std::cerr << output.failure().value_or("Error writing to standard output") << std::endl;
        return 1;
    };
    for (int i = 0; i < opt.paths; ++i) {
        const uint16_t sourcePort = opt.sourcePort != 0 ? static_cast<uint16_t>(opt.sourcePort + i) : 0;
        std::shared_ptr<Connection> connection;
        try {
            // Naming the interface looks it up: that may fail too.
            const bool bound = opt.interfaceGiven;
            ConnectionParameters params(targetAddress, static_cast<uint16_t>(opt.port), bound ? opt.interfaceName : "",
                                        bound ? executor->getRouteFactory() : nullptr);
            if (bound) {
                params.sourceAddress = opt.sourceIp;
                params.resolveSource = false;
                params.bindSource = true;
            }
            params.sourcePort = sourcePort;
            if (opt.mode == "tcp") {
                params.setLayer4Protocol(Layer4Protocol::TCP);
            } else if (opt.mode == "icmp") {
                params.setLayer4Protocol(Layer4Protocol::ICMP);
            } else if (opt.mode == "rtp") {
                params.setLayer5Protocol(Layer5Protocol::RTP);
                params.round = static_cast<int32_t>(vx::ravlet::utils::wallClockNow().total_seconds());
                params.codec = static_cast<uint8_t>(opt.codec);
            } else { // "sip": checkMode lets no other mode through
                params.setLayer5Protocol(Layer5Protocol::SIP);
                params.sipFrom = PathMtuCommandLine::sipUri(opt.sipFrom, opt.target);
                params.sipTo = PathMtuCommandLine::sipUri(opt.sipTo, opt.target);
            }
            if (opt.dscp != 0) {
                params.dscp = opt.dscp;
            }
            connection = executor->createConnection(params);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "Error creating connection: " << e.what());
            return 1;
        }
        if (i == 0) {
            // Every path opens a capture at about the same moment: its
            // connection task's (TCP, ICMP), or, once the checks have ended,
            // its path-MTU task's. RTP and SIP checks open theirs (their
            // pings') a window at a time.
            executor->reserveCaptures(connection, static_cast<std::size_t>(opt.paths));
        }
        auto task = std::make_shared<ConnectionTask>(logger, connection, PathMtuCommandLine::checkTimeout());
        task->setCheckGate(checkGate, static_cast<uint64_t>(i));
        executor->addProbeTask(task);
        connectionTasks.push_back(task);
        sourcePorts.push_back(sourcePort);
        if (stop.received() != 0) {
            return endInterrupted();
        }
    }

    for (int i = 0; i < opt.paths; ++i) {
        const ProbeTaskPtr& connectionTask = connectionTasks[i];
        executor->waitForProbeTask(connectionTask);
        if (stop.received() != 0) {
            return endInterrupted();
        }
        auto result = std::dynamic_pointer_cast<ConnectionTask::Results>(connectionTask->getResults());
        std::shared_ptr<Connection> connection = result ? result->connection : connectionTask->getConnection();
        if (!result || result->getStatus() != ProbeTaskResult::SUCCESS || !connection || !connection->isEstablished()) {
            const bool written = output.write("Could not connect to " + opt.target + ": " +
                                              (result ? result->statusText() : std::string("no result")) + "\n");
            if (stop.received() != 0) {
                return endInterrupted();
            }
            if (!written) {
                return endUnwritten();
            }
        }
        auto mtuTask = std::make_shared<PathMtuProbeTask>(logger, connection, opt.maxMtu, opt.waitTimeMs);
        if (opt.stepMode) {
            mtuTask->allowStepMode();
        }
        mtuTasks.push_back(mtuTask);
        // Paced checks: the paths are measured once every check has ended,
        // since their probes and the answers to them would hold back the
        // answers of the checks still under way.
        if (!checkGate) {
            executor->addProbeTask(mtuTask);
            if (stop.received() != 0) {
                return endInterrupted();
            }
        }
    }
    if (checkGate) {
        for (const auto& mtuTask : mtuTasks) {
            executor->addProbeTask(mtuTask);
            if (stop.received() != 0) {
                return endInterrupted();
            }
        }
    }

    for (int j = 0; j < opt.paths; ++j) {
        executor->waitForProbeTask(mtuTasks[j]);
        if (stop.received() != 0) {
            return endInterrupted();
        }
        const std::shared_ptr<Connection>& connection = mtuTasks[j]->getConnection();
        std::ostringstream block;
        block << "Path MTU ";
        if (opt.paths > 1) {
            block << "#" << j + 1 << " ";
        }
        block << "from " << connection->layer3_.sourceAddress.to_string();
        if (sourcePorts[j] != 0) {
            block << ":" << sourcePorts[j];
        }
        block << " to " << targetAddress << ":" << opt.port;
        if (opt.paths > 1) {
            block << " (trying " << opt.paths << " different paths)";
        }
        block << "\n";
        if (opt.paths > 1) {
            block << "[" << j + 1 << "] ";
        }
        block << mtuTasks[j]->getResults()->report();
        // One write: the console log of tasks still running never splits a block.
        const bool written = output.write(block.str());
        if (stop.received() != 0) {
            return endInterrupted();
        }
        if (!written) {
            return endUnwritten();
        }
    }

    executor->stop();
    if (stop.received() != 0) {
        return endInterrupted();
    }
    // The console log's lines too.
    if (const auto failure = output.failure()) {
        std::cerr << *failure << std::endl;
        return 1;
    }
    return 0;
}
