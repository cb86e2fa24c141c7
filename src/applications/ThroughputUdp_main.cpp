// vx-udprate: sends one paced stream of numbered UDP datagrams towards a
// target and reports, with -v, what it sent in the task's "Task is done (" line.

#include "ThroughputUdpProbeHeader.h"
#include "ThroughputUdpProbeTask.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "utils/Logging.h"
#include "utils/ProgramOptions.h"
#include "utils/ProgramSupport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/program_options.hpp>
#include <log4cxx/logger.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

namespace po = boost::program_options;
namespace ravlet = vx::ravlet;

namespace {

// The largest UDP payload of one datagram.
constexpr int64_t MAX_PAYLOAD_IPV4 = 65507;
constexpr int64_t MAX_PAYLOAD_IPV6 = 65527;

// Strict conversions of option texts: the whole text must be a number in range.
bool toSigned(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

bool toUnsigned(const std::string& text, uint64_t high, uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value > high) {
        return false;
    }
    out = value;
    return true;
}

struct Settings {
    int verbose = 0;
    uint64_t sourcePort = 0;
    uint64_t port = 0;
    int64_t dscp = 0;
    int64_t agentId = 0;
    int64_t payloadSize = 0;
    int64_t durationSeconds = 0;
    uint64_t rateKbps = 0;
    bool asymmetric = false;
    std::string interfaceName;
    std::string sourceIp;
    std::string target;
};

} // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "vx-udprate";
    Settings settings;
    std::string sourcePortText, portText, dscpText, agentIdText, payloadText, durationText, rateText;

    po::options_description visible("Options", po::options_description::m_default_line_length,
                                    po::options_description::m_default_line_length / 2);
    visible.add_options()("help,h", "produce this help message")(
        "verbose,v", ravlet::utils::accumulator(&settings.verbose), "verbosity level: -v, -vv, or -vvv")(
        "source-port", po::value<std::string>(&sourcePortText)->default_value("0"), "the source probe port, 0=random")(
        "port,p", po::value<std::string>(&portText)->default_value("5000"),
        "the destination probe port")("interface,i", po::value<std::string>(&settings.interfaceName),
                                      "interface (use in conjunction with --source-ip option)")(
        "source-ip,s", po::value<std::string>(&settings.sourceIp),
        "source IP address (use in conjunction with --interface option)")(
        "dscp", po::value<std::string>(&dscpText)->default_value("0"), "DSCP value (decimal), 0=best effort")(
        "agent-id", po::value<std::string>(&agentIdText)->default_value("0"), "the agent id to use")(
        "payload-size", po::value<std::string>(&payloadText)->default_value("1400"), "payload size to use")(
        "stream-duration,d", po::value<std::string>(&durationText)->default_value("10"),
        "duration in seconds")("rate,r", po::value<std::string>(&rateText)->default_value("10240"), "rate in kbps")(
        "asymmetric-interfaces,a", po::bool_switch(&settings.asymmetric), "Support separate ingress/egress interfaces");
    po::variables_map vm;
    if (!ravlet::utils::parseCommandLine(argc, argv, program, visible, settings.target, vm)) {
        return 1;
    }

    struct Check {
        const char* option;
        const std::string& text;
        bool ok;
        const char* range;
    };
    const Check checks[] = {
        {"source-port", sourcePortText, toUnsigned(sourcePortText, 65535, settings.sourcePort), "0..65535"},
        {"port", portText, toUnsigned(portText, 65535, settings.port) && settings.port >= 1, "1..65535"},
        {"dscp", dscpText, toSigned(dscpText, 0, 63, settings.dscp), "0..63"},
        {"agent-id", agentIdText,
         toSigned(agentIdText, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                  settings.agentId),
         "a 64-bit integer"},
        {"payload-size", payloadText, toSigned(payloadText, 0, MAX_PAYLOAD_IPV6, settings.payloadSize),
         "bytes, up to 65527"},
        {"stream-duration", durationText, toSigned(durationText, 0, 65535, settings.durationSeconds),
         "seconds, 0..65535"},
        {"rate", rateText, toUnsigned(rateText, std::numeric_limits<uint64_t>::max() / 1000 / 65535, settings.rateKbps),
         "kbit/s, 0 for unpaced"},
    };
    for (const Check& check : checks) {
        if (!check.ok) {
            std::cout << "invalid value for --" << check.option << ": '" << check.text << "' (" << check.range << ")"
                      << std::endl;
            return 1;
        }
    }
    if (settings.rateKbps > 0 && settings.durationSeconds < 1) {
        std::cout << "the stream duration must be at least 1 second at a rate above 0" << std::endl;
        return 1;
    }
    if (vm.count("source-ip")) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(settings.sourceIp, ec);
        if (ec) {
            std::cout << "invalid source address " << settings.sourceIp << std::endl;
            return 1;
        }
    }

    const std::string destination = ravlet::utils::resolveProbeTarget(program, settings.target);
    if (destination.empty()) {
        return 1;
    }
    {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(destination, ec);
        const bool ipv6 = !ec && address.is_v6();
        const bool ids64 = settings.agentId > static_cast<int64_t>(UINT32_MAX);
        const int64_t low = static_cast<int64_t>(ravlet::ThroughputUdpProbeHeader::headerSize(ids64));
        const int64_t high = ipv6 ? MAX_PAYLOAD_IPV6 : MAX_PAYLOAD_IPV4;
        if (settings.payloadSize < low || settings.payloadSize > high) {
            std::cout << "invalid value for --payload-size: '" << payloadText << "' (" << low << ".." << high
                      << " bytes)" << std::endl;
            return 1;
        }
    }

    const log4cxx::LoggerPtr logger = ravlet::utils::configureLogging(settings.verbose);

    auto executor = std::make_shared<ravlet::prober::ProbeTaskExecutor>(logger, 2, 1, settings.asymmetric);
    ravlet::prober::ProbeTaskExecutor::setStandaloneMode(true);
    executor->start();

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
    executor->waitForProbeTask(task);
    executor->stop();
    return 0;
}
