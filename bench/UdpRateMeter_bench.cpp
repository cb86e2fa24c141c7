// Receiver-side meter for UDP rate benchmarks (scripts/bench-udprate): captures
// the UDP datagrams to one port on one interface and reports, the same way for
// every sending tool, what arrived and how evenly.
//
//   UdpRateMeter_bench IFACE PORT TARGET_PPS EXPECTED [--sink] [--limit SECONDS] [--capture-stamps]
//
// It stops one second after the last datagram (once one arrived) or at the
// limit, then prints one line of key=value pairs: received datagrams, expected,
// capture drops, the rate over the active span (first to last arrival), the
// inter-arrival p50 and p99 in microseconds, and the fewest and most datagrams
// of a full 100 ms window as a percentage of the target. With --sink it also
// binds the port and drains it, so that the sender meets a listener.
//
// Arrival times are stamped where a datagram enters the receiving interface
// (the kernel's software receive stamp, taken before receive steering hands
// the datagram to another CPU), so that they show the sender's timing and not
// how soon the receiving CPU woke up. --capture-stamps stamps them when the
// capture sees them instead.

#include <pcap/pcap.h>

#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Capture {
    std::vector<int64_t> arrivals; // nanoseconds
};

void onPacket(u_char* user, const pcap_pkthdr* header, const u_char*) {
    auto* capture = reinterpret_cast<Capture*>(user);
    capture->arrivals.push_back(static_cast<int64_t>(header->ts.tv_sec) * 1000000000LL + header->ts.tv_usec);
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int openSink(int port) {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const int buffer = 64 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s IFACE PORT TARGET_PPS EXPECTED [--sink] [--limit SECONDS] [--capture-stamps]\n",
                     argv[0]);
        return 2;
    }
    const std::string iface = argv[1];
    const int port = std::atoi(argv[2]);
    const double targetPps = std::atof(argv[3]);
    const long long expected = std::atoll(argv[4]);
    bool sink = false;
    bool captureStamps = false;
    double limitSeconds = 30;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sink") == 0) {
            sink = true;
        } else if (std::strcmp(argv[i], "--capture-stamps") == 0) {
            captureStamps = true;
        } else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            limitSeconds = std::atof(argv[++i]);
        }
    }

    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_create(iface.c_str(), error);
    if (pcap == nullptr) {
        std::fprintf(stderr, "meter: %s\n", error);
        return 1;
    }
    pcap_set_snaplen(pcap, 96);
    pcap_set_buffer_size(pcap, 256 * 1024 * 1024);
    pcap_set_immediate_mode(pcap, 1);
    pcap_set_tstamp_precision(pcap, PCAP_TSTAMP_PRECISION_NANO);
    if (pcap_activate(pcap) < 0) {
        std::fprintf(stderr, "meter: %s\n", pcap_geterr(pcap));
        return 1;
    }
    bpf_program filter;
    const std::string text = "udp dst port " + std::to_string(port);
    if (pcap_compile(pcap, &filter, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 || pcap_setfilter(pcap, &filter) != 0) {
        std::fprintf(stderr, "meter: %s\n", pcap_geterr(pcap));
        return 1;
    }
    pcap_setnonblock(pcap, 1, error);
    // Interface-entry stamps: a socket asking for receive stamps makes the
    // kernel stamp every datagram as it enters an interface, and the capture
    // then reports that stamp instead of its own.
    int stampFd = -1;
    if (!captureStamps) {
        const int on = 1;
        const int software = SOF_TIMESTAMPING_SOFTWARE;
        stampFd = socket(AF_INET, SOCK_DGRAM, 0);
        if (stampFd < 0 || setsockopt(stampFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            setsockopt(pcap_get_selectable_fd(pcap), SOL_PACKET, PACKET_TIMESTAMP, &software, sizeof software) != 0) {
            std::fprintf(stderr, "meter: cannot use interface-entry stamps: %s\n", std::strerror(errno));
            return 1;
        }
    }
    const int sinkFd = sink ? openSink(port) : -1;
    if (sink && sinkFd < 0) {
        std::fprintf(stderr, "meter: cannot bind port %d\n", port);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    Capture capture;
    capture.arrivals.reserve(8 * 1000 * 1000);
    std::vector<char> drain(65536);
    const int64_t started = nowNs();
    int64_t lastSeen = started;
    std::size_t seen = 0;
    for (;;) {
        pollfd fds[2] = {{pcap_get_selectable_fd(pcap), POLLIN, 0}, {sinkFd, POLLIN, 0}};
        poll(fds, sinkFd >= 0 ? 2 : 1, 20);
        while (pcap_dispatch(pcap, -1, onPacket, reinterpret_cast<u_char*>(&capture)) > 0) {
        }
        if (sinkFd >= 0) {
            while (recv(sinkFd, drain.data(), drain.size(), MSG_DONTWAIT) >= 0) {
            }
        }
        const int64_t now = nowNs();
        if (capture.arrivals.size() != seen) {
            seen = capture.arrivals.size();
            lastSeen = now;
        }
        if (now - started > static_cast<int64_t>(limitSeconds * 1e9) || (seen > 0 && now - lastSeen > 1000000000LL)) {
            break;
        }
    }
    pcap_stat stats{};
    pcap_stats(pcap, &stats);

    if (stampFd >= 0) {
        close(stampFd);
    }
    auto& a = capture.arrivals;
    std::sort(a.begin(), a.end());
    const std::size_t n = a.size();
    double spanS = 0, ratePps = 0, p50 = 0, p99 = 0, windowMin = 0, windowMax = 0;
    if (n >= 2) {
        spanS = static_cast<double>(a.back() - a.front()) / 1e9;
        ratePps = static_cast<double>(n - 1) / spanS;
        std::vector<int64_t> gaps(n - 1);
        for (std::size_t i = 1; i < n; ++i) {
            gaps[i - 1] = a[i] - a[i - 1];
        }
        std::sort(gaps.begin(), gaps.end());
        p50 = static_cast<double>(gaps[gaps.size() / 2]) / 1000.0;
        p99 = static_cast<double>(gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)]) / 1000.0;
        // Full 100 ms windows from the first arrival on.
        const int64_t window = 100000000LL;
        const std::size_t windows = static_cast<std::size_t>((a.back() - a.front()) / window);
        if (windows > 0 && targetPps > 0) {
            std::vector<long long> counts(windows, 0);
            for (int64_t t : a) {
                const std::size_t w = static_cast<std::size_t>((t - a.front()) / window);
                if (w < windows) {
                    ++counts[w];
                }
            }
            const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
            windowMin = static_cast<double>(*lo) / (targetPps / 10) * 100;
            windowMax = static_cast<double>(*hi) / (targetPps / 10) * 100;
        }
    }
    std::printf("received=%zu expected=%lld capture_drops=%u span_s=%.4f rate_pps=%.1f p50_us=%.1f p99_us=%.1f "
                "win_min_pct=%.1f win_max_pct=%.1f\n",
                n, expected, stats.ps_drop + stats.ps_ifdrop, spanS, ratePps, p50, p99, windowMin, windowMax);
    pcap_close(pcap);
    if (sinkFd >= 0) {
        close(sinkFd);
    }
    return 0;
}
