/*
 * Resolves a destination to the interface and source address the kernel would use. createRoute()
 * first renews the interface table if it is stale, then gets an interface name and source from
 * queryRoute(), and finally looks that name up in the table for its MAC and MTUs. mutex_ guards
 * the table and its read time; refresh(), lookUp() and print() each take it themselves, so none of
 * them may be called with it held. The factory reports a missing route by exception, while
 * queryRoute() returns false. findInterfaceByAddress() uses no table and asks the system on each
 * call.
 */
#include "net/RouteFactory.h"

#include "utils/TimeUtils.h"

#include <boost/functional/hash.hpp>
#include <libmnl/libmnl.h>
#include <log4cxx/logmanager.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace vx {
namespace ravlet {
namespace net {

const boost::posix_time::time_duration RouteFactory::REFRESH_INTERVAL = boost::posix_time::seconds(300);

namespace {

// Frees the whole list at once. Entries and their names point into it, so the guard must outlive
// every use of them.
struct IfaddrsDeleter {
    void operator()(struct ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<struct ifaddrs, IfaddrsDeleter>;

/// The MTU of interface `name` as a socket of `family` sees it.
bool readMtu(int family, const char* name, int32_t& mtu) {
    // The socket carries no traffic; it only gives the ioctl a descriptor to work on.
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.ifr_name, name, IFNAMSIZ);
    const bool ok = ::ioctl(fd, SIOCGIFMTU, &request) == 0;
    ::close(fd);
    // On failure `mtu` keeps the caller's value.
    if (ok) {
        mtu = request.ifr_mtu;
    }
    return ok;
}

/// What the route query found.
struct RouteReply {
    // Needed beside the result of the netlink run, which can succeed without a usable route, for
    // instance when routeMessage() stops at another address family.
    bool found = false;
    std::string interfaceName;
    std::string sourceAddress;
};

// Called once per attribute to file it by type in the table of routeMessage(). Only the outgoing
// interface and the preferred source are kept, each after a check of its type.
int routeAttribute(const struct nlattr* attribute, void* data) {
    auto** table = static_cast<const struct nlattr**>(data);
    // Also guards the index below: the table has RTA_MAX + 1 slots, so a larger type would write
    // past its end.
    if (mnl_attr_type_valid(attribute, RTA_MAX) < 0) {
        return MNL_CB_OK; // newer than this program: skipped
    }
    const uint16_t type = mnl_attr_get_type(attribute);
    switch (type) {
    case RTA_OIF:
        if (mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) {
            return MNL_CB_ERROR;
        }
        break;
    case RTA_PREFSRC:
        if (mnl_attr_validate(attribute, MNL_TYPE_BINARY) < 0) {
            return MNL_CB_ERROR;
        }
        break;
    default:
        return MNL_CB_OK;
    }
    // This points into the receive buffer, so the table is valid only as long as that buffer is.
    table[type] = attribute;
    return MNL_CB_OK;
}

// Reads one route message into the RouteReply. MNL_CB_ERROR makes the whole run fail, while
// MNL_CB_STOP ends it without an error.
int routeMessage(const struct nlmsghdr* message, void* data) {
    auto* reply = static_cast<RouteReply*>(data);
    // The fixed part must be complete before its fields are read.
    if (mnl_nlmsg_get_payload_len(message) < sizeof(struct rtmsg)) {
        return MNL_CB_ERROR;
    }
    const auto* route = static_cast<const struct rtmsg*>(mnl_nlmsg_get_payload(message));
    // Zeroed so that a null slot means the attribute was absent.
    const struct nlattr* table[RTA_MAX + 1] = {};
    if (mnl_attr_parse(message, sizeof(struct rtmsg), routeAttribute, table) < 0) {
        return MNL_CB_ERROR;
    }
    if (route->rtm_type != RTN_UNICAST) {
        return MNL_CB_ERROR; // local, blackhole, unreachable, ...
    }
    const int family = route->rtm_family;
    if (family != AF_INET && family != AF_INET6) {
        return MNL_CB_STOP;
    }
    if (table[RTA_OIF] == nullptr || table[RTA_PREFSRC] == nullptr) {
        return MNL_CB_ERROR;
    }
    char name[IF_NAMESIZE];
    if (if_indextoname(mnl_attr_get_u32(table[RTA_OIF]), name) == nullptr) {
        return MNL_CB_ERROR;
    }
    const std::size_t addressSize = family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr);
    // inet_ntop() reads 4 or 16 bytes depending on the family alone, so a shorter attribute would
    // be read past its end.
    if (mnl_attr_get_payload_len(table[RTA_PREFSRC]) != addressSize) {
        return MNL_CB_ERROR;
    }
    char source[INET6_ADDRSTRLEN];
    if (inet_ntop(family, mnl_attr_get_payload(table[RTA_PREFSRC]), source, sizeof(source)) == nullptr) {
        return MNL_CB_ERROR;
    }
    // Written only after the last check, so a rejected message leaves the reply empty.
    reply->found = true;
    reply->interfaceName = name;
    reply->sourceAddress = source;
    return MNL_CB_STOP;
}

/// The interface index of an IPv6 zone: an interface name or a number.
unsigned int zoneIndex(const std::string& zone) {
    if (zone.empty()) {
        return 0;
    }
    // The name is tried first, so an interface whose name is all digits wins over the index of
    // that number.
    const unsigned int index = if_nametoindex(zone.c_str());
    if (index != 0) {
        return index;
    }
    // Ten digits are enough for the largest index, 4294967295. The digit test also turns away "-1"
    // and "+3", which strtoul() would accept.
    if (zone.size() > 10 || !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const unsigned long number = std::strtoul(zone.c_str(), nullptr, 10);
    return number <= 0xffffffffUL ? static_cast<unsigned int>(number) : 0;
}

} // namespace

// Equal addresses still hash alike without the scope. fe80::1 on two interfaces merely shares a
// hash value and is told apart by the comparison.
std::size_t AddressHash::operator()(const boost::asio::ip::address& address) const {
    if (address.is_v4()) {
        return address.to_v4().to_uint();
    }
    const auto bytes = address.to_v6().to_bytes();
    return boost::hash_range(bytes.begin(), bytes.end());
}

Route::Route(const Interface& interface, const boost::asio::ip::address& sourceAddress)
    : interface_(interface), sourceAddress_(sourceAddress) {}

std::ostream& operator<<(std::ostream& out, const Route& route) {
    const Interface interface = route.getInterface();
    const boost::asio::ip::address source = route.getSourceAddress();
    out << interface << " (" << interface.mac << ")";
    // The family of the source decides which of the two MTUs ends the line.
    if (source.is_v4()) {
        out << ", inet " << source.to_string() << ", mtu4 " << interface.mtu4;
    } else {
        out << ", inet6 " << source.to_string() << ", mtu6 " << interface.mtu6;
    }
    return out;
}

// A last refresh at zero makes the table count as stale, so no system call is needed here.
RouteFactory::RouteFactory()
    : logger_(log4cxx::Logger::getLogger("route")), lastRefresh_(boost::posix_time::seconds(0)) {}

// A failure to list the interfaces leaves the constructor as an exception. No lock is taken
// because no other thread can know the object yet.
RouteFactory::RouteFactory(const log4cxx::LoggerPtr& parent)
    : logger_(log4cxx::Logger::getLogger(parent ? parent->getName() + ".route" : std::string("route"))),
      lastRefresh_(boost::posix_time::seconds(0)), interfaces_(getLocalInterfaces()) {
    lastRefresh_ = utils::wallClockNow();
    logInterfaces(log4cxx::Level::getTrace());
}

// The route gets its own copy of the interface, so a later refresh does not change routes already
// handed out. Besides RouteException, the std::runtime_error of a failed table read passes through
// to the caller.
std::shared_ptr<Route> RouteFactory::createRoute(const boost::asio::ip::address& destination) {
    LOG4CXX_TRACE(logger_, "Selecting best interface to destination " << destination.to_string());
    refresh(false);
    const source_route_t source = fetchRouteTo(destination);
    const Interface interface = getInterface(source.interfaceName);
    auto route = std::make_shared<Route>(interface, source.sourceAddress);
    LOG4CXX_TRACE(logger_, "Selected " << *route << " to destination " << destination.to_string() << " (cached)");
    return route;
}

bool RouteFactory::refresh(bool force) {
    // Taken before waiting for the lock. A thread that waited while another one read the table
    // then finds lastRefresh_ recent and skips a second read.
    const boost::posix_time::time_duration now = utils::wallClockNow();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With a last read at second 1000, a call at 1299 returns here and one at 1300 reads
        // again. A special time value, such as not-a-date-time, also leads to a read.
        if (!force && !lastRefresh_.is_special() && now < lastRefresh_ + REFRESH_INTERVAL) {
            return false;
        }
        LOG4CXX_TRACE(logger_, "Updating list of interfaces.");
        InterfaceTable table = getLocalInterfaces(); // a failure keeps the old table and time
        interfaces_.swap(table);
        lastRefresh_ = now;
        // The old table goes with `table`, still under the lock.
    }
    // Has to stay outside the block above: print() locks the same non-recursive mutex and would
    // deadlock.
    logInterfaces(log4cxx::Level::getTrace());
    return true;
}

bool RouteFactory::lookUp(const std::string& name, Interface& interface) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = interfaces_.find(name);
    if (found == interfaces_.end()) {
        return false;
    }
    // Copied while the lock is held, since a refresh may swap the table as soon as it is released.
    interface = found->second;
    return true;
}

Interface RouteFactory::getInterface(const std::string& name) {
    Interface interface;
    if (lookUp(name, interface)) {
        return interface;
    }
    // It may have come up since the table was read.
    refresh(true);
    if (lookUp(name, interface)) {
        return interface;
    }
    LOG4CXX_WARN(logger_, "Cannot find interface " << name);
    throw RouteException();
}

RouteFactory::source_route_t RouteFactory::fetchRouteTo(const boost::asio::ip::address& destination) {
    // For a scoped IPv6 address the text includes the "%" zone, which queryRoute() takes apart
    // again.
    const std::string text = destination.to_string();
    std::string interfaceName;
    std::string sourceText;
    if (!queryRoute(text, interfaceName, sourceText)) {
        LOG4CXX_WARN(logger_, "Cannot find route for " << text);
        throw RouteException();
    }
    source_route_t route;
    route.interfaceName = interfaceName;
    route.sourceAddress = boost::asio::ip::make_address(sourceText);
    if (route.sourceAddress.is_v6()) {
        // A link-local source is only usable together with its interface.
        boost::asio::ip::address_v6 source = route.sourceAddress.to_v6();
        // The source text comes from inet_ntop(), which writes no zone, so the scope is added
        // here: fe80::1 leaving by interface 2 gets scope 2. If the interface has vanished
        // meanwhile, the index is 0 and the address stays unscoped.
        if (source.is_link_local() && source.scope_id() == 0) {
            source.scope_id(if_nametoindex(interfaceName.c_str()));
            route.sourceAddress = source;
        }
    }
    return route;
}

RouteFactory::InterfaceTable RouteFactory::getLocalInterfaces() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // errno is saved before building the message, as the string's allocation could change it.
        const int error = errno;
        throw std::runtime_error(std::string("Cannot get local interfaces information: ") + std::strerror(error));
    }
    const IfaddrsPtr guard(list);

    InterfaceTable table;
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address occur and must be skipped before the family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        // The system lists an interface once per address, so the same name comes up repeatedly.
        // The first entry creates the record and later ones add to it: the packet entry gives the
        // MAC, the IPv4 and IPv6 entries their MTU. A family with no entry keeps its default MTU.
        Interface& interface = table[entry->ifa_name];
        interface.name = entry->ifa_name;
        switch (entry->ifa_addr->sa_family) {
        case AF_PACKET:
            interface.mac = MacAddress(*reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr));
            break;
        case AF_INET:
            readMtu(AF_INET, entry->ifa_name, interface.mtu4);
            break;
        case AF_INET6:
            readMtu(AF_INET6, entry->ifa_name, interface.mtu6);
            break;
        default:
            break;
        }
    }
    return table;
}

std::ostream& RouteFactory::print(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out << "Interfaces:\n";
    // The table is a hash map, so the lines come in no particular order.
    for (const auto& entry : interfaces_) {
        out << '\t' << entry.second << "\n";
    }
    return out;
}

void RouteFactory::logInterfaces(const log4cxx::LevelPtr& level) const {
    // Tested first to spare the lock and the text when the level is off; forcedLog() below then
    // need not test again.
    if (!logger_->isEnabledFor(level)) {
        return;
    }
    std::ostringstream text;
    print(text);
    logger_->forcedLog(level, text.str());
}

bool queryRoute(const std::string& destination, std::string& interfaceName, std::string& sourceAddress) {
    // An IPv6 address may name the interface it is scoped to: "fe80::1%eth0".
    std::string address = destination;
    unsigned int scope = 0;
    const std::size_t percent = destination.find('%');
    if (percent != std::string::npos) {
        address = destination.substr(0, percent);
        scope = zoneIndex(destination.substr(percent + 1));
        if (scope == 0 || address.find(':') == std::string::npos) {
            return false;
        }
    }

    // Aligned because netlink headers are written and read in place. The one buffer holds the
    // request first and the reply afterwards.
    alignas(struct nlmsghdr) char buffer[8192];
    // A page of 4096 bytes gives 4096; a page of 65536 is held to the 8192 the buffer has.
    const std::size_t bufferSize =
        std::min<std::size_t>(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), sizeof(buffer));

    struct nlmsghdr* request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = RTM_GETROUTE;
    // Without the dump flag the kernel looks up one route and does not list the table.
    request->nlmsg_flags = NLM_F_REQUEST;
    // The run below is also given 0, for which libmnl skips the sequence check.
    request->nlmsg_seq = 0;
    auto* route = static_cast<struct rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(struct rtmsg)));
    if (address.find(':') != std::string::npos) {
        struct in6_addr destination6;
        if (inet_pton(AF_INET6, address.c_str(), &destination6) != 1) {
            return false;
        }
        route->rtm_family = AF_INET6;
        // All 128 bits count, as the query is for one host; the IPv4 branch uses 32 likewise.
        route->rtm_dst_len = 128;
        mnl_attr_put(request, RTA_DST, sizeof(destination6), &destination6);
        if (scope != 0) {
            // Ties the lookup to the zone's interface, since a link-local prefix exists on several
            // interfaces at once.
            mnl_attr_put_u32(request, RTA_OIF, scope);
        }
    } else {
        struct in_addr destination4;
        if (inet_pton(AF_INET, address.c_str(), &destination4) != 1) {
            return false;
        }
        route->rtm_family = AF_INET;
        route->rtm_dst_len = 32;
        mnl_attr_put(request, RTA_DST, sizeof(destination4), &destination4);
    }

    struct mnl_socket* socket = mnl_socket_open(NETLINK_ROUTE);
    if (socket == nullptr) {
        return false;
    }
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0 ||
        mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) {
        mnl_socket_close(socket);
        return false;
    }
    // The kernel chose this number at the bind; the run compares it with the one in the reply.
    const unsigned int portId = mnl_socket_get_portid(socket);

    RouteReply reply;
    bool ok = false;
    const ssize_t received = mnl_socket_recvfrom(socket, buffer, bufferSize);
    if (received > 0) {
        // A kernel error reply (no route) makes the run fail.
        ok = mnl_cb_run(buffer, static_cast<std::size_t>(received), 0, portId, routeMessage, &reply) >= 0;
    }
    mnl_socket_close(socket);

    if (!ok || !reply.found) {
        return false;
    }
    // The output arguments are touched only on success.
    interfaceName = reply.interfaceName;
    sourceAddress = reply.sourceAddress;
    return true;
}

Interface findInterfaceByAddress(const boost::asio::ip::address& address, std::string& error) {
    // Cleared so that an empty name with an empty `error` can be told from a failed system query.
    error.clear();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        const int code = errno;
        error = std::generic_category().message(code);
        return Interface();
    }
    const IfaddrsPtr guard(list);

    const struct ifaddrs* match = nullptr;
    // Ends at the first match. Unlike getLocalInterfaces(), it does not ask for a running
    // interface, so one that is down can match too.
    for (const struct ifaddrs* entry = list; entry != nullptr && match == nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto* local = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
            const auto bytes = address.to_v4().to_bytes();
            if (std::memcmp(&local->sin_addr, bytes.data(), bytes.size()) == 0) {
                match = entry;
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto* local = reinterpret_cast<const struct sockaddr_in6*>(entry->ifa_addr);
            const auto bytes = address.to_v6().to_bytes();
            // The scope has to agree as well: fe80::1 given without a scope does not match an
            // entry listed with scope 2.
            if (std::memcmp(&local->sin6_addr, bytes.data(), bytes.size()) == 0 &&
                local->sin6_scope_id == address.to_v6().scope_id()) {
                match = entry;
            }
        }
    }
    if (match == nullptr) {
        return Interface();
    }

    const int family = match->ifa_addr->sa_family;
    int32_t mtu = -1;
    if (!readMtu(family, match->ifa_name, mtu)) {
        return Interface();
    }
    // Only the name and the MTU of the matched family are filled in here.
    Interface interface(match->ifa_name);
    (family == AF_INET ? interface.mtu4 : interface.mtu6) = mtu;
    return interface;
}

} // namespace net
} // namespace ravlet
} // namespace vx
