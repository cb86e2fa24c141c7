/*
 * Turns the command line into one resolved probe target. parseCommandLine fills the target and the
 * variables map and reports bad usage; resolveProbeTarget then checks the privilege and resolves
 * the name. Both write the reason for a failure to stdout, so a caller only has to stop on false
 * or an empty string.
 */
#include "utils/ProgramSupport.h"

#include "net/Connection.h"
#include "net/PacketAccess.h"

#include <iostream>

namespace po = boost::program_options;

namespace vx {
namespace ravlet {
namespace utils {

namespace {

constexpr int CAP_NET_RAW_NUMBER = 13;

} // namespace

void printUsage(const char* program, const po::options_description& visible) {
    std::cout << "Usage:\n\n" << program << " [options] <target-ip>\n\n" << visible << "\n";
}

bool parseCommandLine(int argc, char** argv, const char* program, const po::options_description& visible,
                      std::string& target, po::variables_map& vm,
                      const boost::function<std::pair<std::string, std::string>(const std::string&)>& extraParser) {
    // Kept apart from the visible options so that the usage text does not list the positional
    // target as an option.
    po::options_description hidden;
    hidden.add_options()("target-ip", po::value<std::string>(&target), "the address to be probed");
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    positional.add("target-ip", 1);

    try {
        po::command_line_parser parser(argc, argv);
        parser.options(all).positional(positional);
        if (extraParser) {
            parser.extra_parser(extraParser);
        }
        // store only fills the map; notify is what writes the value into target, and it runs any
        // notifiers of the visible options.
        po::store(parser.run(), vm);
        po::notify(vm);
    } catch (const po::too_many_positional_options_error&) {
        // The two specific handlers must stay ahead of po::error, their base class, which would
        // otherwise catch these cases first.
        printUsage(program, visible);
        return false;
    } catch (const po::multiple_occurrences&) {
        std::cout << "an argument was specified multiple times" << std::endl;
        return false;
    } catch (const po::error& e) {
        // An unknown option, a value that does not convert, or a missing value.
        std::cout << e.what() << std::endl;
        return false;
    }

    // Interface and source address go together: with only one given the counts are 1 and 0, and
    // the usage is shown.
    if (vm.count("help") || vm.count("interface") != vm.count("source-ip") || !vm.count("target-ip")) {
        printUsage(program, visible);
        return false;
    }
    return true;
}

std::string resolveProbeTarget(const char* program, const std::string& target) {
    // Checked before resolving, so a process without the capability is told so without a name
    // lookup.
    if (!net::hasCapability(CAP_NET_RAW_NUMBER)) {
        std::cout << program << " must possess the CAP_NET_RAW capability" << std::endl;
        return std::string();
    }
    const std::string address = net::resolveHost(target);
    if (address.empty()) {
        std::cout << "invalid destination " << target << std::endl;
    }
    return address;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
