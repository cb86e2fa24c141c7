#pragma once
// vx-udprate's command line: its options, the checks made on their values
// and the usage text. It prints nothing itself: a refusal carries the text
// and exit code for main, so every case can be tested in-process.

#include "applications/ProgramSupport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vx::ravlet {

class ThroughputUdpCommandLine {
public:
    /// The checked values of the options, as given or by default.
    struct Options {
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
        /// The target as typed.
        std::string target;
        /// "--payload-size" as typed, for the refusal that needs the target.
        std::string payloadText;
    };

    /// The options, or why the program stops before it probes.
    struct Parsed {
        Options options;
        std::optional<Refusal> refusal;
    };

    /// Parses and checks the arguments after argv[0]; `program` names the
    /// program in the usage text.
    static Parsed parse(const std::string& program, int argc, const char* const argv[]);

    /// The checks that need the resolved `destination` address: the payload
    /// must hold the probe header and fit one datagram of its family.
    static std::optional<Refusal> checkForDestination(const Options& options, const std::string& destination);

    /// The line that tells why a stream ended short of its plan, or nothing
    /// when it did not: `status` and `statusText` are the result's, `sent`
    /// the datagrams that went out, `planned` those of the plan (0 when the
    /// stream is unpaced and has none).
    static std::optional<std::string> shortfall(int status, const std::string& statusText, uint64_t sent,
                                                uint64_t planned);

    static std::string usage(const std::string& program);
};

} // namespace vx::ravlet
