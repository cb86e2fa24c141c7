/*
 * Turns the arguments of a UDP rate probe into checked numbers, or into a refusal carrying the
 * text to print. Numeric options are first taken as plain texts, so that a bad one can be quoted
 * as typed; parse converts them, then checks values against each other, then the interface name
 * and the target's zone, and the first refusal ends it. The payload size is judged twice: parse
 * allows the larger IPv6 limit, and checkForDestination, called once the target is resolved,
 * applies the limits of the actual address family and header. The functions keep no state between
 * calls.
 */
#include "applications/ThroughputUdpCommandLine.h"

#include "net/ThroughputUdpProbeHeader.h"
#include "prober/ProbeTaskResult.h"
#include "utils/ProgramOptions.h"

#include <boost/asio/ip/address.hpp>
#include <boost/program_options.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace po = boost::program_options;

namespace vx::ravlet {

namespace {

// The largest UDP payload of one datagram.
constexpr int64_t MAX_PAYLOAD_IPV4 = 65507;
// An IPv6 length field leaves out the IPv6 header, so only the 8-byte UDP header comes off 65535.
// IPv4 counts its own 20-byte header too, hence 65535 - 20 - 8 = 65507 above.
constexpr int64_t MAX_PAYLOAD_IPV6 = 65527;

// Strict conversions of option texts: the whole text must be a number in range.
bool toSigned(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    if (text.empty()) {
        return false;
    }
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // `end` still at the start means no digits were found, and a character left at `end` means
    // trailing text, as in "12x". Leading blanks and a sign pass, so "+5" is 5.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
        return false;
    }
    // Written only on success; a refused text leaves the caller's value as it was.
    out = value;
    return true;
}

bool toUnsigned(const std::string& text, uint64_t high, uint64_t& out) {
    // Digits only, because strtoull accepts a minus sign and wraps the result:
    // "-18446744073709551615" would come back as 1 and pass as a port.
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

// The option texts as typed; converted and checked after parsing.
struct Texts {
    std::string sourcePort, port, dscp, agentId, payload, duration, rate;
};

// Binds each option to a field of `settings` or `texts` by address, so both must outlive the
// returned description. Defaults are texts as well and go through the same conversions as typed
// values.
po::options_description describeOptions(ThroughputUdpCommandLine::Options& settings, Texts& texts) {
    po::options_description visible("Options", po::options_description::m_default_line_length,
                                    po::options_description::m_default_line_length / 2);
    auto add = visible.add_options();
    add("help,h", "produce this help message");
    add("verbose,v", utils::accumulator(&settings.verbose), "verbosity level: -v, -vv, or -vvv");
    add("source-port", po::value<std::string>(&texts.sourcePort)->default_value("0"),
        "the source probe port, 0=random");
    add("port,p", po::value<std::string>(&texts.port)->default_value("5000"), "the destination probe port");
    // No default here or for --source-ip, so that vm.count tells whether the option was given.
    add("interface,i", po::value<std::string>(&settings.interfaceName),
        "interface (use in conjunction with --source-ip option)");
    add("source-ip,s", po::value<std::string>(&settings.sourceIp),
        "source IP address (use in conjunction with --interface option)");
    add("dscp", po::value<std::string>(&texts.dscp)->default_value("0"), "DSCP value (decimal), 0=best effort");
    add("agent-id", po::value<std::string>(&texts.agentId)->default_value("0"), "the agent id to use");
    add("payload-size", po::value<std::string>(&texts.payload)->default_value("1400"), "payload size to use");
    add("stream-duration,d", po::value<std::string>(&texts.duration)->default_value("10"), "duration in seconds");
    add("rate,r", po::value<std::string>(&texts.rate)->default_value("10240"), "rate in kbps");
    add("asymmetric-interfaces,a", po::bool_switch(&settings.asymmetric), "Support separate ingress/egress interfaces");
    return visible;
}

// A check of one option's value: when `ok` is false the program prints
// "invalid value for --<option>: '<text>' (<range>)" and exits with 1.
struct ValueCheck {
    const char* option;
    // Refers to a string in parse's Texts, which outlives the array of checks.
    const std::string& text;
    bool ok;
    const char* range;
};

// A check of the values together: when `ok` is false the program prints
// `refusal` and exits with 1.
struct Check {
    bool ok;
    std::string refusal;
};

// The error_code overload reports a bad text without throwing; either address family is accepted.
bool isAddress(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

} // namespace

ThroughputUdpCommandLine::Parsed ThroughputUdpCommandLine::parse(const std::string& program, int argc,
                                                                 const char* const argv[]) {
    Parsed parsed;
    Options& settings = parsed.options;
    Texts texts;
    const po::options_description visible = describeOptions(settings, texts);
    po::variables_map vm;
    // Filling `texts` and `settings` happens in here through the bindings, so nothing below may
    // read them before the refusal is ruled out.
    parsed.refusal = parseCommandLine(program, argc, argv, visible, settings.target, vm);
    if (parsed.refusal) {
        return parsed;
    }
    settings.payloadText = texts.payload;

    // The first failing check speaks.
    const ValueCheck valueChecks[] = {
        {"source-port", texts.sourcePort, toUnsigned(texts.sourcePort, 65535, settings.sourcePort), "0..65535"},
        {"port", texts.port, toUnsigned(texts.port, 65535, settings.port) && settings.port >= 1, "1..65535"},
        {"dscp", texts.dscp, toSigned(texts.dscp, 0, 63, settings.dscp), "0..63"},
        {"agent-id", texts.agentId,
         toSigned(texts.agentId, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                  settings.agentId),
         "a 64-bit integer"},
        {"payload-size", texts.payload, toSigned(texts.payload, 0, MAX_PAYLOAD_IPV6, settings.payloadSize),
         "bytes, up to 65527"},
        {"stream-duration", texts.duration, toSigned(texts.duration, 0, 65535, settings.durationSeconds),
         "seconds, 0..65535"},
        {"rate", texts.rate,
         toUnsigned(texts.rate, std::numeric_limits<uint64_t>::max() / 1000 / 65535, settings.rateKbps),
         "kbit/s, 0 for unpaced"},
    };
    // Building the array has already run every conversion, in order, and filled `settings`; the
    // loop only looks for the first failure. The port's lower bound is tested after its
    // conversion, as && guarantees. The rate's limit, 281479271743, keeps rate * 1000 * 65535
    // seconds within 64 bits.
    for (const ValueCheck& check : valueChecks) {
        if (!check.ok) {
            parsed.refusal = refuseWith(std::string("invalid value for --") + check.option + ": '" + check.text +
                                        "' (" + check.range + ")");
            return parsed;
        }
    }
    // These read converted values, so they come after the loop above. A rate of 10240 with 0
    // seconds is refused, while rate 0 with 0 seconds passes. The source address is parsed only
    // when given, since its empty default is no address.
    const Check checks[] = {
        {settings.rateKbps == 0 || settings.durationSeconds >= 1,
         "the stream duration must be at least 1 second at a rate above 0"},
        {vm.count("source-ip") == 0 || isAddress(settings.sourceIp), "invalid source address " + settings.sourceIp},
    };
    for (const Check& check : checks) {
        if (!check.ok) {
            parsed.refusal = refuseWith(check.refusal);
            return parsed;
        }
    }
    if (vm.count("interface") != 0) {
        parsed.refusal = checkInterfaceName(settings.interfaceName);
    }
    // Keeps a refusal of the interface name from being overwritten by the zone check.
    if (!parsed.refusal) {
        parsed.refusal = checkTargetZone(settings.target);
    }
    return parsed;
}

// For example, 120 sent of 500 planned with UNREACHABLE_TX_RATE gives "The stream ended after 120
// of 500 datagrams: the rate could not be kept up". With nothing planned the " of 500" part is
// left out, and other statuses end with their own text.
std::optional<std::string> ThroughputUdpCommandLine::shortfall(int status, const std::string& statusText, uint64_t sent,
                                                               uint64_t planned) {
    if (status == prober::ProbeTaskResult::SUCCESS) {
        return std::nullopt;
    }
    std::ostringstream line;
    line << "The stream ended after " << sent;
    if (planned > 0) {
        line << " of " << planned;
    }
    line << " datagrams: "
         << (status == prober::ProbeTaskResult::UNREACHABLE_TX_RATE ? std::string("the rate could not be kept up")
                                                                    : statusText);
    return line.str();
}

std::optional<Refusal> ThroughputUdpCommandLine::checkForDestination(const Options& options,
                                                                     const std::string& destination) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(destination, ec);
    // A destination that does not parse counts as IPv4 and so gets the smaller limit.
    const bool ipv6 = !ec && address.is_v6();
    // An agent id above 4294967295 does not fit 32 bits, and the flag selects the header size that
    // sets the lower bound.
    const bool ids64 = options.agentId > static_cast<int64_t>(UINT32_MAX);
    const int64_t low = static_cast<int64_t>(net::ThroughputUdpProbeHeader::headerSize(ids64));
    const int64_t high = ipv6 ? MAX_PAYLOAD_IPV6 : MAX_PAYLOAD_IPV4;
    // A payload of 65510 bytes passes parse but is refused here for an IPv4 destination, whose
    // limit is 65507.
    if (options.payloadSize < low || options.payloadSize > high) {
        std::ostringstream line;
        line << "invalid value for --payload-size: '" << options.payloadText << "' (" << low << ".." << high
             << " bytes)";
        return refuseWith(line.str());
    }
    return std::nullopt;
}

std::string ThroughputUdpCommandLine::usage(const std::string& program) {
    // Throwaway targets: the description needs addresses to bind to, even though only its text is
    // wanted.
    Options unusedOptions;
    Texts unusedTexts;
    return usageText(program, describeOptions(unusedOptions, unusedTexts));
}

} // namespace vx::ravlet
