#pragma once
// Stands in for the agent at the far end of RTP probes: it answers each
// probe request (type 1) with its echo (type 2) and nothing else. Written
// from the probe's wire format alone, not from the system's own RTP code,
// so that the two check each other:
//
//   bytes 0-11   RTP header: 0x80, payload type = codec id, sequence,
//                time stamp, SSRC (all big-endian)
//   12-13        checksum: RFC 1071 over bytes 14 .. end of the extension
//                (32 for version 1, 56 for version 2) read as little-endian
//                words, minus the codec id, sent high byte first
//   14-15        sequence again; 16 version << 4 | type; 17 DSCP;
//   18-19        IP identification; 20-23 round (seconds since the epoch)
//   24-31        type 2: Ts (its departure), Ts2 (the request's arrival),
//                in codec clock ticks since the round
//
// The echo keeps the request's sequence number, round, SSRC and codec, and
// carries the DSCP the request arrived with and the IP identification of the
// echo's own IP header. The reflector crafts its echoes on a raw socket, so
// that it knows that identification (an IPv6 echo carries it in its flow
// label), or, as real echoers do, answers from its ordinary UDP socket: then
// the kernel chooses the identification (an IPv6 flow keeps one flow label,
// an IPv4 datagram with DF set carries 0, which the echo says), and on a
// virtual link every echo of a flow may carry the same partial checksum. It
// may add an offset to its clock: namespaces share one clock, so a clock
// offset can only be shown this way.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {

class RtpReflector {
public:
    struct Options {
        /// Added to the reflector's clock for every time stamp it writes.
        std::chrono::microseconds clockOffset{0};
        /// Requests echoed per sender (address and port); 0: all of them.
        int answersPerSender = 0;
        /// Echoes leave from the listening UDP socket instead of a raw one.
        bool ordinarySocket = false;
        /// With the ordinary socket: each echo is as long as its request
        /// (zeros behind the echo), as echoers that send the whole datagram
        /// back answer; the kernel sends one larger than the way back in
        /// fragments.
        bool wholeDatagram = false;
    };

    /// Listens on `address` (of the calling thread's network namespace),
    /// UDP `port`, and answers from a thread of its own until destroyed.
    /// Throws std::system_error.
    RtpReflector(const std::string& address, uint16_t port, Options options);
    RtpReflector(const std::string& address, uint16_t port) : RtpReflector(address, port, Options()) {}
    ~RtpReflector();
    RtpReflector(const RtpReflector&) = delete;
    RtpReflector& operator=(const RtpReflector&) = delete;

    /// Valid requests seen, echoes sent, datagrams that were no valid request.
    int requests() const { return requests_.load(); }
    int echoes() const { return echoes_.load(); }
    int rejected() const { return rejected_.load(); }

    // The wire format, also for tests that craft echoes themselves.
    /// RTP clock rate of a codec id; 0 for an id the probes do not use.
    static int clockRate(int codec);
    /// Ticks of a codec clock since `round` at `micros` (microseconds since
    /// the epoch); 0x7fffffff when they do not fit.
    static int32_t ticks(int codec, uint32_t round, int64_t micros);
    /// The checksum bytes 12-13 must hold, over a buffer of at least `end` bytes.
    static uint16_t checksum(const uint8_t* rtp, std::size_t end, int codec);
    /// The echo of a probe request, or empty when `probe` is none (too short,
    /// another type, a codec without clock, a wrong checksum). Times in
    /// microseconds since the epoch, the reflector's offset already added.
    static std::vector<uint8_t> echo(const uint8_t* probe, std::size_t size, int64_t arrival, int64_t departure,
                                     uint16_t ipId, uint8_t dscp);

private:
    void serve();
    void closeAll();
    void answer(const uint8_t* data, std::size_t size, const sockaddr_storage& sender, int64_t arrival, uint8_t dscp);

    Options options_;
    bool ipv6_ = false;
    sockaddr_storage local_{};
    int udp_ = -1;
    int raw_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t nextIpId_ = 0x4000;
    std::map<std::string, int> answered_;
    std::atomic<int> requests_{0};
    std::atomic<int> echoes_{0};
    std::atomic<int> rejected_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vx::test
