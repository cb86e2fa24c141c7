#include "applications/PathMtuCommandLine.h"

#include "PathMtuProbeTask.h"
#include "net/RtpHeader.h"
#include "utils/ProgramOptions.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include <utility>
#include <vector>

namespace po = boost::program_options;

namespace vx::ravlet {

namespace {

// A count of paths: a negative number is no count, and does not convert.
struct PathCount {
    int value = 1;
};

void validate(boost::any& stored, const std::vector<std::string>& values, PathCount*, int) {
    po::validators::check_first_occurrence(stored);
    const std::string& text = po::validators::get_single_string(values);
    try {
        const int count = boost::lexical_cast<int>(text);
        if (count >= 0) {
            stored = PathCount{count};
            return;
        }
    } catch (const boost::bad_lexical_cast&) {
    }
    throw po::invalid_option_value(text);
}

// "--step-mode" given alone means true; a value follows only after "=".
// Without this the option would take the next word, the target, as its value.
std::pair<std::string, std::string> stepModeAlone(const std::string& token) {
    if (token == "--step-mode") {
        return {"step-mode", "true"};
    }
    return {};
}

// The visible options, storing into `opt`.
po::options_description describeOptions(PathMtuCommandLine::Options& opt) {
    po::options_description visible("Options");
    auto add = visible.add_options();
    add("help,h", "produce this help message");
    add("verbose,v", utils::accumulator(&opt.verbosity), "verbosity level: -v, -vv, or -vvv");
    add("source-port", po::value<int64_t>(&opt.sourcePort)->default_value(0),
        "the source probe port, 0=random (in TCP or RTP mode)");
    add("port,p", po::value<int64_t>(&opt.port)->default_value(80), "the destination probe port (in every mode)");
    add("wait-time,w", po::value<int>(&opt.waitTimeMs)->default_value(1000),
        "how long to wait for each probe reply (in ms)");
    add("max-mtu,m", po::value<int>(&opt.maxMtu)->default_value(9000),
        "the maximum possible MTU of the first output interface");
    add("paths,P",
        po::value<PathCount>()->default_value(PathCount{opt.paths}, "1")->notifier([&opt](const PathCount& count) {
            opt.paths = count.value;
        }),
        "# of paths to trace (in parallel)");
    add("interface,i", po::value<std::string>(&opt.interfaceName),
        "interface (use in conjunction with --source-ip option)");
    add("source-ip,s", po::value<std::string>(&opt.sourceIp),
        "source IP address (use in conjunction with --interface option)");
    add("step-mode", po::value<bool>(&opt.stepMode)->implicit_value(true),
        "allow using step mode if falling back to ICMP fails");
    add("dscp", po::value<int>(&opt.dscp)->default_value(0), "DSCP value (decimal), 0=best effort");
    add("mode,M", po::value<std::string>(&opt.mode)->default_value("tcp"), "mode: tcp, icmp, rtp, or sip");
    add("codec", po::value<int>(&opt.codec)->default_value(0),
        "audio codec (0: G711; 1: G722 (24-bit); 2: G722 (32-bit); 3: G726; 4: G723; 5: G729a)");
    add("sip-from", po::value<std::string>(&opt.sipFrom),
        "URI of the From field in SIP header, e.g., sip:test@sip.example.net:123");
    add("sip-to", po::value<std::string>(&opt.sipTo),
        "URI of the To field in SIP header, e.g., sip:test@sip.example.net:123");
    add("asymmetric-interfaces,a", po::bool_switch(&opt.asymmetricInterfaces),
        "Support separate ingress/egress interfaces");
    return visible;
}

// A check of the parsed values: when `ok` is false the program prints
// `refusal` and exits with 1. The first failing check speaks.
struct Check {
    bool ok;
    std::string refusal;
};

// Empty for a codec of the RTP codec table, else why it is none. The whole
// value is looked up: its low 8 bits alone could name another codec.
std::string codecRefusal(int codec) {
    try {
        net::RtpHeader::getCodec(codec);
        return "";
    } catch (const net::RtpHeader::CodecException& e) {
        return e.what();
    }
}

} // namespace

PathMtuCommandLine::Parsed PathMtuCommandLine::parse(const std::string& program, int argc, const char* const argv[]) {
    Parsed parsed;
    Options& opt = parsed.options;
    const po::options_description visible = describeOptions(opt);
    po::variables_map vm;
    parsed.refusal = parseCommandLine(program, argc, argv, visible, opt.target, vm, stepModeAlone);
    if (parsed.refusal) {
        return parsed;
    }
    opt.interfaceGiven = vm.count("interface") != 0;

    const std::string badCodec = codecRefusal(opt.codec);
    const Check checks[] = {
        {opt.port >= 1 && opt.port <= 65535, "port must be between 1 and 65535"},
        {opt.sourcePort >= 0, "source-port must be between 0 and 65535"},
        {opt.sourcePort <= 65535 && (opt.sourcePort == 0 || opt.paths <= 0 || opt.sourcePort + opt.paths - 1 <= 65535),
         "source-port plus the number of paths must stay below 65536"},
        {opt.waitTimeMs >= 1, "wait-time must be at least 1"},
        {opt.paths <= MAX_PATHS, "paths must be at most " + std::to_string(MAX_PATHS)},
        {opt.dscp >= 0 && opt.dscp <= 63, "dscp must be between 0 and 63"},
        {badCodec.empty(), badCodec},
    };
    for (const Check& check : checks) {
        if (!check.ok) {
            parsed.refusal = refuseWith(check.refusal);
            return parsed;
        }
    }
    if (opt.interfaceGiven) {
        parsed.refusal = checkInterfaceName(opt.interfaceName);
    }
    if (!parsed.refusal) {
        parsed.refusal = checkTargetZone(opt.target);
    }
    return parsed;
}

std::optional<Refusal> PathMtuCommandLine::checkForTarget(const Options& options, const std::string& address) {
    // No packet of the family is smaller: a search below it cannot end. Any
    // larger maximum is taken: the path-MTU task tries no size above the
    // largest probe it can send.
    const bool ipv6 = address.find(':') != std::string::npos;
    const std::string family = ipv6 ? "IPv6" : "IPv4";
    const int minimum = ipv6 ? PathMtuProbeTask::MIN_MTU_IPV6 : PathMtuProbeTask::MIN_MTU_IPV4;
    if (options.maxMtu < minimum) {
        return refuseWith("max-mtu must be at least " + std::to_string(minimum) + " for an " + family + " target");
    }
    return std::nullopt;
}

unsigned long PathMtuCommandLine::openFilesNeeded(int paths) {
    return OPEN_FILES_BASE + OPEN_FILES_PER_PATH * static_cast<unsigned long>(paths > 0 ? paths : 0);
}

std::optional<Refusal> PathMtuCommandLine::checkMode(const Options& options) {
    if (options.paths < 1) {
        return std::nullopt;
    }
    for (const char* mode : {"tcp", "icmp", "rtp", "sip"}) {
        if (options.mode == mode) {
            return std::nullopt;
        }
    }
    return refuseWith("mode must be either tcp, icmp, rtp, or sip");
}

std::string PathMtuCommandLine::sipUri(const std::string& given, const std::string& target) {
    if (!given.empty()) {
        return given;
    }
    // A bare IPv6 literal would read as a host and a port.
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(target, error);
    return "sip:vx-agent@" + (error ? target : "[" + target + "]");
}

std::string PathMtuCommandLine::usage(const std::string& program) {
    Options unused;
    return usageText(program, describeOptions(unused));
}

std::shared_ptr<ConnectionCheckGate> PathMtuCommandLine::checkGate(const Options& options) {
    if (options.mode != "rtp" && options.mode != "sip") {
        return nullptr;
    }
    return std::make_shared<ConnectionCheckGate>(ConnectionCheckGate::FIRST, ConnectionCheckGate::MOST_PER_ROUND,
                                                 ConnectionCheckGate::round(), checkTimeout());
}

} // namespace vx::ravlet
