/*
 * Turns a command line into either a target and options to probe with, or a Refusal holding the
 * text and exit code to end with. Parsing fills the strings that the checks then compare with what
 * the kernel reports about interfaces, addresses and limits; an empty optional means go on.
 * checkSourceAddress can compare families only when its target is an address literal, which is
 * what resolveProbeTarget makes of a host name. Unlike the checks, resolveProbeTarget prints its
 * reason itself and signals failure by an empty string.
 */
#include "applications/ProgramSupport.h"

#include "net/Connection.h"
#include "net/PacketAccess.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

namespace po = boost::program_options;

namespace vx::ravlet {

namespace {

constexpr int CAP_NET_RAW_NUMBER = 13;

} // namespace

std::string usageText(const std::string& program, const po::options_description& visible) {
    std::ostringstream text;
    text << "Usage:\n\n" << program << " [options] <target-ip>\n\n" << visible << "\n";
    return text.str();
}

Refusal refuseWith(const std::string& line) { return Refusal{line + "\n", 1}; }

std::optional<Refusal>
parseCommandLine(const std::string& program, int argc, const char* const argv[], const po::options_description& visible,
                 std::string& target, po::variables_map& vm,
                 const boost::function<std::pair<std::string, std::string>(const std::string&)>& extraParser) {
    // Known to the parser but kept out of `visible`, so the usage text does not list it as an
    // option.
    po::options_description hidden;
    hidden.add_options()("target-ip", po::value<std::string>(&target), "the address to be probed");
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    positional.add("target-ip", 1);

    try {
        // With argc 0 or 1 both iterators are argv and the list is empty; argv + 1 would lie past
        // the end when argc is 0.
        const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
        po::command_line_parser parser(args);
        parser.options(all).positional(positional);
        if (extraParser) {
            parser.extra_parser(extraParser);
        }
        po::store(parser.run(), vm);
        // `target` is assigned here, not by store, so a parse that throws earlier leaves it as it
        // was.
        po::notify(vm);
    } catch (const po::too_many_positional_options_error&) {
        // This exception and multiple_occurrences derive from po::error, so their handlers must
        // stay above the general one; otherwise a second target would give a one-line message
        // instead of the usage text.
        return Refusal{usageText(program, visible), 1};
    } catch (const po::multiple_occurrences&) {
        return refuseWith("an argument was specified multiple times");
    } catch (const po::error& e) {
        // An unknown option, a value that does not convert, or a missing value.
        return refuseWith(e.what());
    }

    // The map counts a name as 0 or 1, so the inequality holds when exactly one of the pair is
    // present. An option declared with a default value would count as present.
    if (vm.count("help") || vm.count("interface") != vm.count("source-ip") || !vm.count("target-ip")) {
        return Refusal{usageText(program, visible), 1};
    }
    return std::nullopt;
}

std::optional<Refusal> checkInterfaceName(const std::string& name) {
    // An alias (eth0:1) names its interface (eth0).
    const std::string device = name.substr(0, name.find(':'));
    if (device.empty() || if_nametoindex(device.c_str()) == 0) {
        return refuseWith("unknown interface " + name);
    }
    return std::nullopt;
}

std::optional<Refusal> checkTargetZone(const std::string& target) {
    const std::size_t percent = target.find('%');
    // Without a colon the text is no IPv6 literal, so a '%' in it is no zone.
    if (percent == std::string::npos || target.find(':') == std::string::npos) {
        return std::nullopt;
    }
    const std::string zone = target.substr(percent + 1);
    // A target ending in '%' has an empty zone, skips both lookups and is refused at the end.
    if (!zone.empty() && if_nametoindex(zone.c_str()) != 0) {
        return std::nullopt;
    }
    // The address parser reads a zone that names no interface as an index.
    if (!zone.empty() && zone.size() <= 10 && zone.find_first_not_of("0123456789") == std::string::npos) {
        char name[IF_NAMESIZE];
        // UINT32_MAX, 4294967295, has ten digits. Where unsigned long has 64 bits, a larger value
        // such as 9999999999 still converts and is then turned away by the range test, before the
        // cast could wrap it onto another index.
        const unsigned long index = std::stoul(zone);
        if (index != 0 && index <= UINT32_MAX && if_indextoname(static_cast<unsigned>(index), name) != nullptr) {
            return std::nullopt;
        }
    }
    return refuseWith("unknown interface " + zone);
}

std::optional<Refusal> checkSourceAddress(const std::string& interfaceName, const std::string& sourceIp,
                                          const std::string& target) {
    boost::system::error_code error;
    const boost::asio::ip::address source = boost::asio::ip::make_address(sourceIp, error);
    if (error) {
        return refuseWith("invalid source address " + sourceIp);
    }
    // A target that does not parse sets `error`, which skips the family test rather than refusing.
    const boost::asio::ip::address destination = boost::asio::ip::make_address(target, error);
    if (!error && destination.is_v6() != source.is_v6()) {
        return refuseWith("source address " + sourceIp + " is not of the target's family");
    }
    // An alias (eth0:1) names its interface (eth0); the addresses of an
    // alias are listed under its label.
    const auto device = [](const std::string& name) { return name.substr(0, name.find(':')); };
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt; // nothing to tell by: the connection's set-up will
    }
    bool owned = false;
    for (const ifaddrs* entry = list; entry != nullptr && !owned; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // An entry may carry no address at all. Both names lose their alias suffix, so eth0 also
        // matches an address listed under eth0:1, and the reverse.
        if (address == nullptr || entry->ifa_name == nullptr || device(entry->ifa_name) != device(interfaceName)) {
            continue;
        }
        if (address->sa_family == AF_INET && source.is_v4()) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            owned = ntohl(v4->sin_addr.s_addr) == source.to_v4().to_uint();
        } else if (address->sa_family == AF_INET6 && source.is_v6()) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            const auto bytes = source.to_v6().to_bytes();
            owned = std::memcmp(v6->sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0;
        }
    }
    freeifaddrs(list);
    if (!owned) {
        return refuseWith("source address " + sourceIp + " is not an address of interface " + interfaceName);
    }
    return std::nullopt;
}

std::optional<Refusal> reserveOpenFiles(unsigned long needed, const std::string& what) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
        return std::nullopt;
    }
    // Copying keeps rlim_max, so setting the soft limit does not lower the hard one.
    rlimit raised = limit;
    raised.rlim_cur = needed;
    if ((limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // The limit named is the one that stands in the way: needing 5000 under a hard limit of
        // 4096 reports 4096. With no hard limit, setrlimit itself failed and the soft limit stays
        // in force.
        const rlim_t most = limit.rlim_max != RLIM_INFINITY ? limit.rlim_max : limit.rlim_cur;
        return refuseWith(what + " need " + std::to_string(needed) + " open files, but the limit is " +
                          std::to_string(most));
    }
    return std::nullopt;
}

std::string resolveProbeTarget(const char* program, const std::string& target) {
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

} // namespace vx::ravlet
