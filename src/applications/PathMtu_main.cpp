// vx-pathsize: measures the path MTU towards one target over one or more
// paths in parallel and prints one block per path.

#include "ConnectionTask.h"
#include "PathMtuProbeTask.h"
#include "applications/PathMtuCommandLine.h"
#include "applications/ProgramSupport.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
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

    const log4cxx::LoggerPtr logger = vx::ravlet::utils::configureLogging(opt.verbosity);
    auto executor = std::make_shared<ProbeTaskExecutor>(logger, opt.paths, 1, opt.asymmetricInterfaces);
    ProbeTaskExecutor::setStandaloneMode(true);
    executor->start();

    if (const auto refusal = PathMtuCommandLine::checkMode(opt)) {
        return refuse(*refusal);
    }

    std::vector<ProbeTaskPtr> connectionTasks;
    std::vector<ProbeTaskPtr> mtuTasks;
    std::vector<uint16_t> sourcePorts;
    for (int i = 0; i < opt.paths; ++i) {
        const bool bound = opt.interfaceGiven;
        ConnectionParameters params(targetAddress, static_cast<uint16_t>(opt.port), bound ? opt.interfaceName : "",
                                    bound ? executor->getRouteFactory() : nullptr);
        if (bound) {
            params.sourceAddress = opt.sourceIp;
            params.resolveSource = false;
            params.bindSource = true;
        }
        if (opt.sourcePort != 0) {
            params.sourcePort = static_cast<uint16_t>(opt.sourcePort + i);
        }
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
            params.sipFrom = !opt.sipFrom.empty() ? opt.sipFrom : "sip:vx-agent@" + opt.target;
            params.sipTo = !opt.sipTo.empty() ? opt.sipTo : "sip:vx-agent@" + opt.target;
        }
        if (opt.dscp != 0) {
            params.dscp = opt.dscp;
        }
        std::shared_ptr<Connection> connection;
        try {
            connection = executor->createConnection(params);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "Error creating connection: " << e.what());
            return 1;
        }
        auto task = std::make_shared<ConnectionTask>(logger, connection, boost::posix_time::seconds(1));
        executor->addProbeTask(task);
        connectionTasks.push_back(task);
        sourcePorts.push_back(params.sourcePort);
    }

    for (int i = 0; i < opt.paths; ++i) {
        const ProbeTaskPtr& connectionTask = connectionTasks[i];
        executor->waitForProbeTask(connectionTask);
        auto result = std::dynamic_pointer_cast<ConnectionTask::Results>(connectionTask->getResults());
        std::shared_ptr<Connection> connection = result ? result->connection : connectionTask->getConnection();
        if (!result || result->getStatus() != ProbeTaskResult::SUCCESS || !connection || !connection->isEstablished()) {
            std::cout << "Could not connect to " << opt.target << ": "
                      << (result ? result->statusText() : std::string("no result")) << std::endl;
        }
        auto mtuTask = std::make_shared<PathMtuProbeTask>(logger, connection, opt.maxMtu, opt.waitTimeMs);
        if (opt.stepMode) {
            mtuTask->allowStepMode();
        }
        executor->addProbeTask(mtuTask);
        mtuTasks.push_back(mtuTask);
    }

    for (int j = 0; j < opt.paths; ++j) {
        executor->waitForProbeTask(mtuTasks[j]);
        const std::shared_ptr<Connection>& connection = mtuTasks[j]->getConnection();
        std::ostringstream header;
        header << "Path MTU ";
        if (opt.paths > 1) {
            header << "#" << j + 1 << " ";
        }
        header << "from " << connection->layer3_.sourceAddress.to_string();
        if (sourcePorts[j] != 0) {
            header << ":" << sourcePorts[j];
        }
        header << " to " << targetAddress << ":" << opt.port;
        if (opt.paths > 1) {
            header << " (trying " << opt.paths << " different paths)";
        }
        std::cout << header.str() << std::endl;
        if (opt.paths > 1) {
            std::cout << "[" << j + 1 << "] ";
        }
        std::cout << mtuTasks[j]->getResults()->report() << std::flush;
    }

    executor->stop();
    return 0;
}
