#pragma once
// vx-pathsize's command line: its options, the checks made on their values
// and the usage text. It prints nothing itself: a refusal carries the text
// and exit code for main, so every case can be tested in-process.

#include "ConnectionCheckGate.h"
#include "applications/ProgramSupport.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vx::ravlet {

class PathMtuCommandLine {
public:
    /// The most paths one run measures. Each path has an event-loop thread of
    /// its own, and up to 10 open files (a raw socket, the kernel sockets of
    /// its probes, of which a SIP ping holds one per probe, five, and two
    /// captures each read through a second descriptor; the raw socket of an
    /// ICMP fallback comes later, when the ping's are gone), and up to two
    /// capture rings of 256 KiB: at 1000 paths, 1000 threads, about 10000
    /// open files and up to 500 MiB of rings.
    static constexpr int MAX_PATHS = 1000;
    /// What a run keeps open besides its paths (standard streams, the event
    /// loop, route queries), and what each path may add.
    static constexpr unsigned long OPEN_FILES_BASE = 64;
    static constexpr unsigned long OPEN_FILES_PER_PATH = 10;

    /// The values of the options, as given or by default.
    struct Options {
        int verbosity = 0;
        /// Wide enough that a negative port reads as one, not as its wrap.
        int64_t sourcePort = 0;
        int64_t port = 80;
        int waitTimeMs = 1000;
        int maxMtu = 9000;
        int paths = 1;
        /// Set together with sourceIp (the parser refuses one alone).
        bool interfaceGiven = false;
        std::string interfaceName;
        std::string sourceIp;
        bool stepMode = false;
        int dscp = 0;
        std::string mode = "tcp";
        int codec = 0;
        std::string sipFrom;
        std::string sipTo;
        bool asymmetricInterfaces = false;
        /// The target as typed.
        std::string target;
    };

    /// The options, or why the program stops before it probes.
    struct Parsed {
        Options options;
        std::optional<Refusal> refusal;
    };

    /// Parses and checks the arguments after argv[0]; `program` names the
    /// program in the usage text.
    static Parsed parse(const std::string& program, int argc, const char* const argv[]);

    /// Refuses a mode no path can probe in. Only paths are checked, so with
    /// no path to measure any mode passes.
    static std::optional<Refusal> checkMode(const Options& options);

    /// The checks that need the resolved target `address`: the largest size
    /// must not be below the smallest MTU of the target's family.
    static std::optional<Refusal> checkForTarget(const Options& options, const std::string& address);

    /// Open files a run of `paths` paths may need at once.
    static unsigned long openFilesNeeded(int paths);

    static std::string usage(const std::string& program);

    /// The SIP URI of a path's From or To: the one given, else
    /// "sip:vx-agent@" and the target as typed, an IPv6 literal in brackets.
    /// Each path's connection check ends after this.
    static boost::posix_time::time_duration checkTimeout() { return boost::posix_time::seconds(1); }
    /// The pace of the run's connection checks; none where they all start at
    /// once. RTP and SIP checks are paced: their pings are answered by a
    /// peer of the target's, one after another, and each answer crosses
    /// every capture of the path's link, so that all at once the answers of
    /// a target that answers every probe would reach many checks after their
    /// time-outs. TCP and ICMP checks are answered by the target's kernel.
    static std::shared_ptr<ConnectionCheckGate> checkGate(const Options& options);
    static std::string sipUri(const std::string& given, const std::string& target);
};

} // namespace vx::ravlet
