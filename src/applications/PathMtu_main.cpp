// vx-pathsize: measures the path MTU towards one target over one or more
// paths in parallel and prints one block per path.

#include "ConnectionTask.h"
#include "PathMtuProbeTask.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "utils/Logging.h"
#include "utils/ProgramOptions.h"
#include "utils/ProgramSupport.h"
#include "utils/TimeUtils.h"

#include <boost/program_options.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace po = boost::program_options;

using vx::ravlet::ConnectionTask;
using vx::ravlet::PathMtuProbeTask;
using vx::ravlet::net::Connection;
using vx::ravlet::net::ConnectionParameters;
using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::Layer5Protocol;
using vx::ravlet::prober::ProbeTaskExecutor;
using vx::ravlet::prober::ProbeTaskPtr;
using vx::ravlet::prober::ProbeTaskResult;

namespace {

struct Options {
    int verbosity = 0;
    uint32_t sourcePort = 0;
    uint32_t port = 80;
    int waitTimeMs = 1000;
    int maxMtu = 9000;
    int paths = 1;
    std::string interfaceName;
    std::string sourceIp;
    bool stepMode = false;
    int dscp = 0;
    std::string mode = "tcp";
    int codec = 0;
    std::string sipFrom;
    std::string sipTo;
    bool asymmetricInterfaces = false;
    std::string target;
};

// "--step-mode" given alone means true; a value follows only after "=".
// Without this the option would take the next word, the target, as its value.
std::pair<std::string, std::string> stepModeAlone(const std::string& token) {
    if (token == "--step-mode") {
        return {"step-mode", "true"};
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "vx-pathsize";
    Options opt;

    po::options_description visible("Options");
    visible.add_options()("help,h", "produce this help message")(
        "verbose,v", vx::ravlet::utils::accumulator(&opt.verbosity),
        "verbosity level: -v, -vv, or -vvv")("source-port", po::value<uint32_t>(&opt.sourcePort)->default_value(0),
                                             "the source probe port, 0=random (in TCP or RTP mode)")(
        "port,p", po::value<uint32_t>(&opt.port)->default_value(80), "the destination probe port (in TCP mode)")(
        "wait-time,w", po::value<int>(&opt.waitTimeMs)->default_value(1000),
        "how long to wait for each probe reply (in ms)")("max-mtu,m", po::value<int>(&opt.maxMtu)->default_value(9000),
                                                         "the maximum possible MTU of the first output interface")(
        "paths,P", po::value<int>(&opt.paths)->default_value(1),
        "# of paths to trace (in parallel)")("interface,i", po::value<std::string>(&opt.interfaceName),
                                             "interface (use in conjunction with --source-ip option)")(
        "source-ip,s", po::value<std::string>(&opt.sourceIp),
        "source IP address (use in conjunction with --interface option)")(
        "step-mode", po::value<bool>(&opt.stepMode)->implicit_value(true),
        "allow using step mode if falling back to ICMP fails")("dscp", po::value<int>(&opt.dscp)->default_value(0),
                                                               "DSCP value (decimal), 0=best effort")(
        "mode,M", po::value<std::string>(&opt.mode)->default_value("tcp"), "mode: tcp, icmp, rtp, or sip")(
        "codec", po::value<int>(&opt.codec)->default_value(0),
        "audio codec (0: G711; 1: G722 (24-bit); 2: G722 (32-bit); 3: G726; 4: G723; 5: G729a)")(
        "sip-from", po::value<std::string>(&opt.sipFrom),
        "URI of the From field in SIP header, e.g., sip:test@sip.example.net:123")(
        "sip-to", po::value<std::string>(&opt.sipTo),
        "URI of the To field in SIP header, e.g., sip:test@sip.example.net:123")(
        "asymmetric-interfaces,a", po::bool_switch(&opt.asymmetricInterfaces),
        "Support separate ingress/egress interfaces");
    po::variables_map vm;
    if (!vx::ravlet::utils::parseCommandLine(argc, argv, program, visible, opt.target, vm, stepModeAlone)) {
        return 1;
    }
    if (opt.port < 1 || opt.port > 65535) {
        std::cout << "port must be between 1 and 65535" << std::endl;
        return 1;
    }
    if (opt.sourcePort > 65535 ||
        (opt.sourcePort != 0 && opt.paths > 0 && opt.sourcePort + uint64_t(opt.paths) - 1 > 65535)) {
        std::cout << "source-port plus the number of paths must stay below 65536" << std::endl;
        return 1;
    }
    const std::string targetAddress = vx::ravlet::utils::resolveProbeTarget(program, opt.target);
    if (targetAddress.empty()) {
        return 1;
    }

    const log4cxx::LoggerPtr logger = vx::ravlet::utils::configureLogging(opt.verbosity);
    auto executor = std::make_shared<ProbeTaskExecutor>(logger, opt.paths, 1, opt.asymmetricInterfaces);
    ProbeTaskExecutor::setStandaloneMode(true);
    executor->start();

    std::vector<ProbeTaskPtr> connectionTasks;
    std::vector<ProbeTaskPtr> mtuTasks;
    std::vector<uint16_t> sourcePorts;
    for (int i = 0; i < opt.paths; ++i) {
        const bool bound = vm.count("interface") != 0;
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
        } else if (opt.mode == "sip") {
            params.setLayer5Protocol(Layer5Protocol::SIP);
            params.sipFrom = !opt.sipFrom.empty() ? opt.sipFrom : "sip:vx-agent@" + opt.target;
            params.sipTo = !opt.sipTo.empty() ? opt.sipTo : "sip:vx-agent@" + opt.target;
        } else {
            std::cout << "mode must be either tcp, icmp, rtp, or sip" << std::endl;
            return 1;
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
