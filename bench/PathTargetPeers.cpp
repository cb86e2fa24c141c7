// The target's side of every vx-pathsize mode for the path-size benchmark,
// answering at once from one thread, as a compiled agent does:
//   - TCP port 80 takes every connection and holds it (the oldest half are
//     closed past 20000);
//   - UDP 5004 answers each RTP probe request (type 1) with its echo (type 2);
//   - UDP 5060 answers SIP OPTIONS with 200 and any other request with 404.
// Datagrams are taken and answered in batches (recvmmsg, sendmmsg). Stand-alone
// (the C++ library only), so that the benchmark script builds it by itself:
//
//   c++ -O2 -std=c++17 -o peers bench/PathTargetPeers.cpp && ./peers
//
// It runs until it is killed. The RTP echo follows the probe's wire format:
//   bytes 0-11 the RTP header, 12-13 a checksum over bytes 14 to the end of
//   the extension (32, version 2: 56), 14-15 the sequence, 16 version and
//   type, 17 DSCP, 18-19 IP identification (0 for a datagram with DF set),
//   20-23 the round, 24-31 the departure of the echo and the arrival of the
//   probe in codec clock ticks since the round.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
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

int udpSocket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int size = 16 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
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

// Takes every datagram waiting on `fd` and answers, a batch at a time.
template <class Answer> void serveDatagrams(int fd, Answer answer) {
    static std::vector<uint8_t> in(BATCH * DATAGRAM);
    static std::vector<uint8_t> out(BATCH * 2048);
    mmsghdr received[BATCH];
    iovec inVectors[BATCH];
    sockaddr_storage peers[BATCH];
    mmsghdr sent[BATCH];
    iovec outVectors[BATCH];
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
            uint8_t* reply = out.data() + answers * 2048;
            const std::size_t length = answer(in.data() + i * DATAGRAM, received[i].msg_len, arrival, reply, 2048);
            if (length == 0) {
                continue;
            }
            outVectors[answers] = {reply, length};
            sent[answers] = {};
            sent[answers].msg_hdr.msg_iov = &outVectors[answers];
            sent[answers].msg_hdr.msg_iovlen = 1;
            sent[answers].msg_hdr.msg_name = &peers[i];
            sent[answers].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
            ++answers;
        }
        for (int done = 0; done < answers;) {
            const int m = sendmmsg(fd, sent + done, static_cast<unsigned>(answers - done), 0);
            if (m <= 0) {
                break; // a full queue drops the rest, as a loaded agent would
            }
            done += m;
        }
    }
}

} // namespace

int main() {
    const int tcp = tcpListener(80);
    const int rtp = udpSocket(5004);
    const int sip = udpSocket(5060);
    const int poller = epoll_create1(0);
    for (const int fd : {tcp, rtp, sip}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    std::deque<int> held;
    for (;;) {
        epoll_event events[3];
        const int n = epoll_wait(poller, events, 3, -1);
        if (n < 0 && errno != EINTR) {
            std::perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == tcp) {
                for (int c; (c = accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    held.push_back(c);
                    if (held.size() > HELD_MAX) {
                        for (std::size_t k = 0; k < HELD_MAX / 2; ++k) {
                            close(held.front());
                            held.pop_front();
                        }
                    }
                }
            } else if (fd == rtp) {
                serveDatagrams(rtp, [](const uint8_t* p, std::size_t size, int64_t arrival, uint8_t* reply,
                                       std::size_t) { return rtpEcho(p, size, arrival, reply); });
            } else {
                serveDatagrams(sip, [](const uint8_t* p, std::size_t size, int64_t, uint8_t* reply, std::size_t room) {
                    return sipAnswer(p, size, reply, room);
                });
            }
        }
    }
}
