// The target's side of every vx-pathsize mode for the path-size benchmark,
// answering from one thread, as a compiled agent does:
//   - TCP port 80 takes every connection and holds it (the oldest half are
//     closed past 20000);
//   - UDP 5004 answers each RTP probe request (type 1) with its echo (type 2);
//   - UDP 5060 answers SIP OPTIONS with 200 and any other request with 404.
// By default it answers every probe at once, taking and answering datagrams
// in batches (recvmmsg, sendmmsg). Its options (see --help) make it a harder
// peer for the RTP and SIP modes: answers held back for a while, answers for
// some paths only or for a path's first probes only, and a slow peer that
// reads one datagram at a time. A path is a source port (every path of a run
// shares the client's address); in SIP, where each probe of a path leaves
// from a port of its own, the port its Contact names (its first probe's).
// Stand-alone (the C++ library only), so that
// the benchmark script builds it by itself:
//
//   c++ -O2 -std=c++17 -o peers bench/PathTargetPeers.cpp && ./peers --help
//
// It runs until SIGTERM or SIGINT, and then writes its counts (--report). The
// RTP echo follows the probe's wire format:
//   bytes 0-11 the RTP header, 12-13 a checksum over bytes 14 to the end of
//   the extension (32, version 2: 56), 14-15 the sequence, 16 version and
//   type, 17 DSCP, 18-19 IP identification (0 for a datagram with DF set),
//   20-23 the round, 24-31 the departure of the echo and the arrival of the
//   probe in codec clock ticks since the round. A held answer is built when
//   it is sent: its departure is the moment it leaves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <string>
#include <vector>
namespace {

constexpr int BATCH = 64;
constexpr std::size_t DATAGRAM = 65536;
constexpr std::size_t HELD_MAX = 20000;

struct Codec {
    int clock;
    int payload;
};

// Clock rate and payload bytes by codec id; a clock of 0: no such codec.
Codec codecOf(int id) {
    switch (id) {
    case 0:
        return {8000, 160};
    case 1:
        return {7000, 60};
    case 2:
        return {7000, 80};
    case 3:
        return {8000, 80};
    case 4:
        return {8000, 24};
    case 5:
        return {8000, 20};
    case 6:
        return {16000, 112};
    case 7:
        return {8000, 70};
    case 8:
        return {16000, 90};
    case 9:
        return {8000, 160};
    case 127:
        return {1000, 44};
    default:
        return {0, 0};
    }
}

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint16_t checksum(const uint8_t* b, std::size_t end, int codec) {
    uint32_t total = 0;
    std::size_t i = 14;
    for (; i + 1 < end; i += 2) {
        total += static_cast<uint32_t>(b[i] | b[i + 1] << 8);
    }
    if ((end - 14) % 2 != 0) {
        total += b[end - 1];
    }
    while (total >> 16) {
        total = (total & 0xffff) + (total >> 16);
    }
    return static_cast<uint16_t>((~total & 0xffff) - static_cast<uint32_t>(codec));
}

uint32_t ticks(int clock, uint32_t round, int64_t micros) {
    const int64_t value = (micros / 1000000 - static_cast<int64_t>(round)) * clock + micros % 1000000 * clock / 1000000;
    return value > -(int64_t(1) << 31) && value < (int64_t(1) << 31) ? static_cast<uint32_t>(value) : 0x7fffffffu;
}

void put32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

// The echo of an RTP probe request into `reply`; its length, or 0 for no request.
std::size_t rtpEcho(const uint8_t* p, std::size_t size, int64_t arrival, uint8_t* reply) {
    if (size < 32 || p[0] != 0x80) {
        return 0;
    }
    const int codec = p[1] & 0x7f;
    const int version = p[16] >> 4;
    const int kind = p[16] & 0x0f;
    const std::size_t end = version == 1 ? 32 : 56;
    const Codec c = codecOf(codec);
    if (c.clock == 0 || kind != 1 || size < end || (p[12] << 8 | p[13]) != checksum(p, end, codec)) {
        return 0;
    }
    const uint32_t round = static_cast<uint32_t>(p[20]) << 24 | p[21] << 16 | p[22] << 8 | p[23];
    const uint32_t departure = ticks(c.clock, round, nowMicros());
    std::memset(reply, 0, 172);
    std::memcpy(reply, p, 12);
    put32(reply + 4, departure);
    reply[14] = p[2];
    reply[15] = p[3];
    reply[16] = static_cast<uint8_t>(version << 4 | 2);
    std::memcpy(reply + 20, p + 20, 4);
    put32(reply + 24, departure);
    put32(reply + 28, ticks(c.clock, round, arrival));
    const uint16_t sum = checksum(reply, end, codec);
    reply[12] = static_cast<uint8_t>(sum >> 8);
    reply[13] = static_cast<uint8_t>(sum);
    return static_cast<std::size_t>(c.payload) + 12;
}

std::string lower(std::string s) {
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return s;
}

// The answer to a SIP request into `reply`; its length, or 0 for no request.
std::size_t sipAnswer(const uint8_t* p, std::size_t size, uint8_t* reply, std::size_t room) {
    const std::string text(reinterpret_cast<const char*>(p), size);
    const std::string head = text.substr(0, text.find("\r\n\r\n"));
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= head.size();) {
        const std::size_t next = head.find("\r\n", at);
        lines.push_back(head.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) {
            break;
        }
        at = next + 2;
    }
    const std::string& first = lines.front();
    const std::size_t a = first.find(' ');
    const std::size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
    if (b == std::string::npos || first.find(' ', b + 1) != std::string::npos || first.compare(b + 1, 4, "SIP/") != 0) {
        return 0;
    }
    std::string out = first.compare(0, a, "OPTIONS") == 0 ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 404 Not Found\r\n";
    static const char* const KEPT[] = {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq"};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        std::string name = lower(line.substr(0, line.find(':')));
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        bool kept = false;
        for (const char* k : KEPT) {
            kept = kept || name == k;
        }
        if (!kept) {
            continue;
        }
        if ((name == "to" || name == "t") && line.find(";tag=") == std::string::npos) {
            line += ";tag=b3nch";
        }
        out += line + "\r\n";
    }
    out += "Content-Length: 0\r\n\r\n";
    if (out.size() > room) {
        return 0;
    }
    std::memcpy(reply, out.data(), out.size());
    return out.size();
}

// Probes shorter than this are a connection check's: the path-size probes
// that reach the target are as long as its path lets through (the bench's
// smallest link is 1300 bytes).
constexpr std::size_t CHECK_PROBE_BYTES = 1000;
// A path is a check's answered when at least this many of its probes were.
constexpr uint64_t CHECK_ANSWERS_NEEDED = 3;
constexpr std::size_t HELD_ANSWERS_MAX = 200000;
constexpr int PORTS = 65536;

const char* const USAGE = "usage: peers [--delay MS | --delay MIN-MAX] [--seed N] [--only first|10%|50%]\n"
                          "             [--per-path N] [--first N] [--slow US] [--report FILE] [--help]\n"
                          "\n"
                          "The target's peers of the path-size benchmark: TCP 80 (held), UDP 5004 (RTP\n"
                          "echo), UDP 5060 (SIP). By default every RTP probe request and SIP request (a\n"
                          "probe) is answered at once. A path is a source port (in SIP, where each\n"
                          "probe of a path leaves from a port of its own, the port its Contact names:\n"
                          "its first probe's). The options apply to RTP and SIP alike and combine:\n"
                          "  --delay MS       answer each probe MS ms after it came (0 to 60000)\n"
                          "  --delay MIN-MAX  answer each probe after its own delay, drawn uniformly\n"
                          "                   from MIN to MAX ms (microsecond steps) by a generator\n"
                          "                   seeded with --seed: the same seed, the same delays\n"
                          "  --seed N         the seed of --delay MIN-MAX (default 1)\n"
                          "  --only first     answer only the path seen first\n"
                          "  --only 10%       answer every tenth path in the order first seen: the\n"
                          "                   1st, 11th, 21st... (of N paths, N/10 rounded up)\n"
                          "  --only 50%       answer every second path: the 1st, 3rd... (N/2 rounded up)\n"
                          "  --per-path N     answer only the first N probes of each path\n"
                          "  --first N        answer only the first N probes of the run, then nothing\n"
                          "  --slow US        a slow peer: one datagram per read (recvfrom), the\n"
                          "                   system's default receive buffer (not raised), one send per\n"
                          "                   answer, and US microseconds of busy work per answer\n"
                          "                   (1 to 100000)\n"
                          "  --report FILE    on SIGTERM or SIGINT, write the run's counts to FILE\n"
                          "  --help           this text\n"
                          "\n"
                          "The report (one count a line): probes, others (datagrams that are no probe),\n"
                          "answers (sent), dropped (a full send queue, or past the bound of held\n"
                          "answers), unsent (still held at the end), paths (the paths seen), chosen\n"
                          "(paths that --only answers), answered3 (paths with at least 3 answered probes\n"
                          "under 1000 bytes: their connection check's; the path-size probes are\n"
                          "longer), then 'path PORT ORDER PROBES ANSWERS CHECK_ANSWERS' for each path\n"
                          "in the order first seen. It runs until SIGTERM or SIGINT, then exits 0.\n";

enum class Only { ALL, FIRST, TENTH, HALF };
enum class Protocol { RTP, SIP };

struct Options {
    long delayMin = 0;
    long delayMax = 0;
    uint64_t seed = 1;
    Only only = Only::ALL;
    long perPath = -1; // -1: every probe
    long first = -1;
    long slowMicros = 0; // 0: the fast peer
    std::string report;
};

bool parseNumber(const std::string& text, long low, long high, long& out) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = std::strtol(text.c_str(), nullptr, 10);
    return out >= low && out <= high;
}

// The options into `o`; an exit status when the program ends here.
int parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        static const char* const NAMES[] = {"--delay", "--seed", "--only",  "--per-path",
                                            "--first", "--slow", "--report"};
        bool known = false;
        for (const char* n : NAMES) {
            known = known || name == n;
        }
        if (!known || i + 1 >= argc) {
            std::fprintf(stderr, "peers: %s: %s\n\n%s", name.c_str(), known ? "its value is missing" : "unknown option",
                         USAGE);
            return 2;
        }
        const std::string value = argv[++i];
        bool good = true;
        long number = 0;
        if (name == "--delay") {
            const std::size_t dash = value.find('-');
            if (dash == std::string::npos) {
                good = parseNumber(value, 0, 60000, o.delayMin);
                o.delayMax = o.delayMin;
            } else {
                good = parseNumber(value.substr(0, dash), 0, 60000, o.delayMin) &&
                       parseNumber(value.substr(dash + 1), 0, 60000, o.delayMax) && o.delayMin <= o.delayMax;
            }
        } else if (name == "--seed") {
            good = parseNumber(value, 0, 999999999999999999L, number);
            o.seed = static_cast<uint64_t>(number);
        } else if (name == "--only") {
            good = value == "first" || value == "10%" || value == "50%";
            o.only = value == "first" ? Only::FIRST : value == "10%" ? Only::TENTH : Only::HALF;
        } else if (name == "--per-path") {
            good = parseNumber(value, 0, 1000000000L, o.perPath);
        } else if (name == "--first") {
            good = parseNumber(value, 0, 1000000000000L, o.first);
        } else if (name == "--slow") {
            good = parseNumber(value, 1, 100000, o.slowMicros);
        } else {
            good = !value.empty();
            o.report = value;
        }
        if (!good) {
            std::fprintf(stderr, "peers: %s %s: not a valid value\n\n%s", name.c_str(), value.c_str(), USAGE);
            return 2;
        }
    }
    return -1;
}

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A generator of its own (splitmix64), so that a seed draws the same delays
// with any C++ library.
uint64_t nextRandom(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint16_t portOf(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
    }
    if (from.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
    }
    return 0;
}

// The port of the path a probe is of: its source port, or in SIP the port of
// the URI in its Contact header where it has one.
uint16_t pathOf(Protocol protocol, const uint8_t* p, std::size_t size, const sockaddr_storage& from) {
    const uint16_t source = portOf(from);
    if (protocol != Protocol::SIP) {
        return source;
    }
    const std::string text(reinterpret_cast<const char*>(p), size);
    const std::string head = lower(text.substr(0, text.find("\r\n\r\n")));
    std::size_t at = head.find("\r\ncontact:");
    std::size_t name = 10;
    if (at == std::string::npos) {
        at = head.find("\r\nm:");
        name = 4;
    }
    if (at == std::string::npos) {
        return source;
    }
    const std::size_t end = head.find("\r\n", at + 2);
    std::string uri = head.substr(at + name, end == std::string::npos ? std::string::npos : end - at - name);
    const std::size_t open = uri.find('<');
    if (open != std::string::npos) {
        uri = uri.substr(open + 1, uri.find('>', open) - open - 1);
    }
    uri = uri.substr(0, uri.find(';'));
    const std::size_t host = uri.find('@') != std::string::npos ? uri.find('@') + 1 : uri.find(':') + 1;
    const std::size_t bracket = uri.find(']', host);
    const std::size_t colon = uri.find(':', bracket == std::string::npos ? host : bracket);
    long port = 0;
    if (colon == std::string::npos || !parseNumber(uri.substr(colon + 1), 1, 65535, port)) {
        return source;
    }
    return static_cast<uint16_t>(port);
}

std::size_t answerOf(Protocol protocol, const uint8_t* p, std::size_t size, int64_t arrival, uint8_t* reply,
                     std::size_t room) {
    return protocol == Protocol::RTP ? rtpEcho(p, size, arrival, reply) : sipAnswer(p, size, reply, room);
}

// Which probes are answered, and what was answered: per path (source port)
// and for the run.
class Answers {
public:
    explicit Answers(const Options& options) : options_(options), paths_(PORTS) {}

    /// Counts a probe of `port`: true when it gets an answer.
    bool admit(uint16_t port) {
        Path& path = paths_[port];
        if (path.order == 0) {
            path.order = static_cast<uint32_t>(order_.size() + 1);
            order_.push_back(port);
            chosenPaths_ += chosen(path.order) ? 1 : 0;
        }
        ++path.probes;
        ++probes_;
        return chosen(path.order) && (options_.perPath < 0 || path.probes <= static_cast<uint64_t>(options_.perPath)) &&
               (options_.first < 0 || probes_ <= static_cast<uint64_t>(options_.first));
    }
    /// An answer to a probe of `port`, `size` bytes long, has been sent.
    void answered(uint16_t port, std::size_t size) {
        ++answers_;
        ++paths_[port].answers;
        paths_[port].checkAnswers += size < CHECK_PROBE_BYTES ? 1 : 0;
    }
    void other() { ++others_; }
    void dropped(uint64_t count) { dropped_ += count; }

    /// Writes the counts to `file` whole (a new file renamed over it).
    void report(const std::string& file, std::size_t unsent) const {
        const std::string partial = file + ".partial";
        FILE* out = std::fopen(partial.c_str(), "w");
        if (out == nullptr) {
            std::perror(partial.c_str());
            return;
        }
        uint64_t answered3 = 0;
        for (const uint16_t port : order_) {
            answered3 += paths_[port].checkAnswers >= CHECK_ANSWERS_NEEDED ? 1 : 0;
        }
        std::fprintf(out, "probes %llu\nothers %llu\nanswers %llu\ndropped %llu\nunsent %zu\n",
                     static_cast<unsigned long long>(probes_), static_cast<unsigned long long>(others_),
                     static_cast<unsigned long long>(answers_), static_cast<unsigned long long>(dropped_), unsent);
        std::fprintf(out, "paths %zu\nchosen %llu\nanswered3 %llu\n", order_.size(),
                     static_cast<unsigned long long>(chosenPaths_), static_cast<unsigned long long>(answered3));
        for (const uint16_t port : order_) {
            const Path& path = paths_[port];
            std::fprintf(out, "path %u %u %llu %llu %llu\n", static_cast<unsigned>(port), path.order,
                         static_cast<unsigned long long>(path.probes), static_cast<unsigned long long>(path.answers),
                         static_cast<unsigned long long>(path.checkAnswers));
        }
        const bool written = std::fflush(out) == 0;
        if (std::fclose(out) != 0 || !written || std::rename(partial.c_str(), file.c_str()) != 0) {
            std::perror(file.c_str());
        }
    }

private:
    struct Path {
        uint32_t order = 0; // 0: not seen yet
        uint64_t probes = 0;
        uint64_t answers = 0;
        uint64_t checkAnswers = 0;
    };

    bool chosen(uint32_t order) const {
        switch (options_.only) {
        case Only::FIRST:
            return order == 1;
        case Only::TENTH:
            return (order - 1) % 10 == 0;
        case Only::HALF:
            return (order - 1) % 2 == 0;
        default:
            return true;
        }
    }

    const Options& options_;
    std::vector<Path> paths_;
    std::vector<uint16_t> order_;
    uint64_t probes_ = 0;
    uint64_t others_ = 0;
    uint64_t answers_ = 0;
    uint64_t dropped_ = 0;
    uint64_t chosenPaths_ = 0;
};

// Answers held back until they are due (--delay), built when they are sent.
class HeldAnswers {
public:
    HeldAnswers(const Options& options, Answers& answers)
        : options_(options), answers_(answers), random_(options.seed),
          timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK)) {
        if (timer_ < 0) {
            std::perror("timerfd_create");
            _exit(1);
        }
    }

    int timer() const { return timer_; }
    std::size_t size() const { return held_.size(); }

    /// Holds the answer to `request` of path `path`, which came at `arrival` (wall clock).
    void hold(Protocol protocol, int fd, const sockaddr_storage& peer, socklen_t peerLength, uint16_t path,
              int64_t arrival, const uint8_t* request, std::size_t size) {
        if (held_.size() >= HELD_ANSWERS_MAX) {
            answers_.dropped(1);
            return;
        }
        int64_t delay = options_.delayMin * 1000;
        if (options_.delayMax > options_.delayMin) {
            const auto span = static_cast<uint64_t>(options_.delayMax - options_.delayMin) * 1000 + 1;
            delay += static_cast<int64_t>(nextRandom(random_) % span);
        }
        Held entry{monotonicMicros() + delay,
                   sequence_++,
                   protocol,
                   fd,
                   peer,
                   peerLength,
                   path,
                   arrival,
                   std::vector<uint8_t>(request, request + size)};
        const bool earliest = held_.empty() || entry.due < held_.top().due;
        held_.push(std::move(entry));
        if (earliest) {
            arm();
        }
    }

    /// Sends every answer that is due, then waits for the next one.
    void sendDue() {
        uint64_t expirations = 0;
        while (read(timer_, &expirations, sizeof expirations) > 0) {
        }
        static std::vector<uint8_t> reply(2048);
        const int64_t now = monotonicMicros();
        while (!held_.empty() && held_.top().due <= now) {
            const Held& entry = held_.top();
            const std::size_t length = answerOf(entry.protocol, entry.request.data(), entry.request.size(),
                                                entry.arrival, reply.data(), reply.size());
            if (length != 0 && sendto(entry.fd, reply.data(), length, 0, reinterpret_cast<const sockaddr*>(&entry.peer),
                                      entry.peerLength) == static_cast<ssize_t>(length)) {
                answers_.answered(entry.path, entry.request.size());
            } else {
                answers_.dropped(1);
            }
            held_.pop();
        }
        if (!held_.empty()) {
            arm();
        }
    }

private:
    struct Held {
        int64_t due; // monotonic microseconds
        uint64_t sequence;
        Protocol protocol;
        int fd;
        sockaddr_storage peer;
        socklen_t peerLength;
        uint16_t path;
        int64_t arrival;
        std::vector<uint8_t> request;
    };
    struct Later {
        bool operator()(const Held& a, const Held& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    void arm() {
        const int64_t due = std::max<int64_t>(held_.top().due, 1);
        itimerspec when{};
        when.it_value.tv_sec = due / 1000000;
        when.it_value.tv_nsec = due % 1000000 * 1000;
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    const Options& options_;
    Answers& answers_;
    uint64_t random_;
    uint64_t sequence_ = 0;
    const int timer_;
    std::priority_queue<Held, std::vector<Held>, Later> held_;
};

volatile std::sig_atomic_t stopped = 0;

void handleStop(int) { stopped = 1; }

void spin(long micros) {
    const int64_t until = monotonicMicros() + micros;
    while (monotonicMicros() < until) {
    }
}

int udpSocket(uint16_t port, bool largeBuffer) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int size = 16 << 20;
    if (largeBuffer && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        _exit(1);
    }
    return fd;
}

int tcpListener(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
        std::perror("listen");
        _exit(1);
    }
    return fd;
}

class DatagramPeer {
public:
    DatagramPeer(const Options& options, Answers& answers, HeldAnswers& held)
        : options_(options), answers_(answers), held_(held), delayed_(options.delayMax > 0) {}

    void serve(int fd, Protocol protocol) {
        if (options_.slowMicros > 0) {
            serveSlowly(fd, protocol);
        } else {
            serveBatches(fd, protocol);
        }
    }

private:
    // Takes every datagram waiting on `fd` and answers, a batch at a time.
    void serveBatches(int fd, Protocol protocol) {
        static std::vector<uint8_t> in(BATCH * DATAGRAM);
        static std::vector<uint8_t> out(BATCH * 2048);
        mmsghdr received[BATCH];
        iovec inVectors[BATCH];
        sockaddr_storage peers[BATCH];
        mmsghdr sent[BATCH];
        iovec outVectors[BATCH];
        uint16_t ports[BATCH];
        std::size_t sizes[BATCH];
        for (;;) {
            for (int i = 0; i < BATCH; ++i) {
                inVectors[i] = {in.data() + i * DATAGRAM, DATAGRAM};
                received[i] = {};
                received[i].msg_hdr.msg_iov = &inVectors[i];
                received[i].msg_hdr.msg_iovlen = 1;
                received[i].msg_hdr.msg_name = &peers[i];
                received[i].msg_hdr.msg_namelen = sizeof peers[i];
            }
            const int n = recvmmsg(fd, received, BATCH, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                return;
            }
            const int64_t arrival = nowMicros();
            int answers = 0;
            for (int i = 0; i < n; ++i) {
                const uint8_t* request = in.data() + i * DATAGRAM;
                const std::size_t size = received[i].msg_len;
                uint8_t* reply = out.data() + answers * 2048;
                const std::size_t length = answerOf(protocol, request, size, arrival, reply, 2048);
                if (length == 0) {
                    answers_.other();
                    continue;
                }
                const uint16_t port = pathOf(protocol, request, size, peers[i]);
                if (!answers_.admit(port)) {
                    continue;
                }
                if (delayed_) {
                    held_.hold(protocol, fd, peers[i], received[i].msg_hdr.msg_namelen, port, arrival, request, size);
                    continue;
                }
                outVectors[answers] = {reply, length};
                sent[answers] = {};
                sent[answers].msg_hdr.msg_iov = &outVectors[answers];
                sent[answers].msg_hdr.msg_iovlen = 1;
                sent[answers].msg_hdr.msg_name = &peers[i];
                sent[answers].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
                ports[answers] = port;
                sizes[answers] = size;
                ++answers;
            }
            int done = 0;
            while (done < answers) {
                const int m = sendmmsg(fd, sent + done, static_cast<unsigned>(answers - done), 0);
                if (m <= 0) {
                    break; // a full queue drops the rest, as a loaded agent would
                }
                done += m;
            }
            for (int k = 0; k < done; ++k) {
                answers_.answered(ports[k], sizes[k]);
            }
            answers_.dropped(static_cast<uint64_t>(answers - done));
            if (delayed_) {
                held_.sendDue(); // a long stream of probes holds no answer past its time
            }
        }
    }

    // One datagram per read and one send per answer, with its busy work; a
    // batch at a time, so that held answers leave on time.
    void serveSlowly(int fd, Protocol protocol) {
        static std::vector<uint8_t> in(DATAGRAM);
        static std::vector<uint8_t> reply(2048);
        for (int i = 0; i < BATCH; ++i) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t got =
                recvfrom(fd, in.data(), in.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (got < 0) {
                return;
            }
            const int64_t arrival = nowMicros();
            const auto size = static_cast<std::size_t>(got);
            const std::size_t length = answerOf(protocol, in.data(), size, arrival, reply.data(), reply.size());
            if (length == 0) {
                answers_.other();
                continue;
            }
            const uint16_t port = pathOf(protocol, in.data(), size, peer);
            if (!answers_.admit(port)) {
                continue;
            }
            spin(options_.slowMicros);
            if (delayed_) {
                held_.hold(protocol, fd, peer, peerLength, port, arrival, in.data(), size);
            } else if (sendto(fd, reply.data(), length, 0, reinterpret_cast<const sockaddr*>(&peer), peerLength) ==
                       static_cast<ssize_t>(length)) {
                answers_.answered(port, size);
            } else {
                answers_.dropped(1);
            }
        }
    }

    const Options& options_;
    Answers& answers_;
    HeldAnswers& held_;
    const bool delayed_;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parseOptions(argc, argv, options); status >= 0) {
        return status;
    }
    struct sigaction stop {};
    stop.sa_handler = handleStop; // no SA_RESTART: the wait below ends at once
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    Answers answers(options);
    HeldAnswers held(options, answers);
    DatagramPeer datagrams(options, answers, held);
    const int tcp = tcpListener(80);
    const int rtp = udpSocket(5004, options.slowMicros == 0);
    const int sip = udpSocket(5060, options.slowMicros == 0);
    const int poller = epoll_create1(0);
    for (const int fd : {tcp, rtp, sip, held.timer()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    std::deque<int> connections;
    while (stopped == 0) {
        epoll_event events[4];
        const int n = epoll_wait(poller, events, 4, -1);
        if (n < 0 && errno != EINTR) {
            std::perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n && stopped == 0; ++i) {
            const int fd = events[i].data.fd;
            if (fd == tcp) {
                for (int c; (c = accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    connections.push_back(c);
                    if (connections.size() > HELD_MAX) {
                        for (std::size_t k = 0; k < HELD_MAX / 2; ++k) {
                            close(connections.front());
                            connections.pop_front();
                        }
                    }
                }
            } else if (fd == held.timer()) {
                held.sendDue();
            } else {
                datagrams.serve(fd, fd == rtp ? Protocol::RTP : Protocol::SIP);
            }
        }
    }
    if (!options.report.empty()) {
        answers.report(options.report, held.size());
    }
    return 0;
}
