#pragma once
// What the two probe programs share around their command lines: one target
// address as the positional argument, the "--help", "--interface" and
// "--source-ip" rules, the usage text, and the checks made before any
// probing starts. Nothing here writes: each step returns what the program
// prints, so the command lines can be tested in-process.

#include <boost/function.hpp>
#include <boost/program_options.hpp>

#include <optional>
#include <string>
#include <utility>

namespace vx::ravlet {

/// Why a program stops before it probes: the text it writes to standard
/// output (the usage text, or one line with its newline) and its exit code.
struct Refusal {
    std::string output;
    int exitCode = 1;
};

/// "Usage:" with `program` and the `visible` options, as the programs print it.
std::string usageText(const std::string& program, const boost::program_options::options_description& visible);

/// A refusal of one line: `line` and a newline, exit code 1.
Refusal refuseWith(const std::string& line);

/// Parses the arguments after argv[0] against `visible` (which must hold "help", "interface" and
/// "source-ip") plus the positional "target-ip", stored into `target`, and
/// notifies `vm`. `extraParser`, when set, reads tokens before the options
/// do. The refusal, if any: a parser error, or the usage text for help, for
/// only one of interface and source-ip, or for no single target, with
/// `program` as the program's name.
std::optional<Refusal>
parseCommandLine(const std::string& program, int argc, const char* const argv[],
                 const boost::program_options::options_description& visible, std::string& target,
                 boost::program_options::variables_map& vm,
                 const boost::function<std::pair<std::string, std::string>(const std::string&)>& extraParser = {});

/// Refuses an interface name (or alias, "eth0:1") that names no interface
/// of this host: "unknown interface <name>".
std::optional<Refusal> checkInterfaceName(const std::string& name);

/// Refuses an IPv6 target whose zone ("fe80::1%eth0") names no interface of
/// this host, by name or by index, as an unknown interface.
std::optional<Refusal> checkTargetZone(const std::string& target);

/// Refuses a source address (`--source-ip`) that a probe cannot leave from:
/// one that is no address ("invalid source address <text>"), one of another
/// family than the resolved `target` ("source address <text> is not of the
/// target's family"), or one that the interface `interfaceName` (or the
/// interface of an alias, "eth0:1") does not own ("source address <text> is
/// not an address of interface <name>").
std::optional<Refusal> checkSourceAddress(const std::string& interfaceName, const std::string& sourceIp,
                                          const std::string& target);

/// Raises the soft limit of open files to `needed` when it is lower; refuses
/// when the hard limit does not allow it, naming `what` needs them.
std::optional<Refusal> reserveOpenFiles(unsigned long needed, const std::string& what);

/// Checks that the process may open raw sockets and resolves `target`.
/// Returns the address, or an empty string after writing why to stdout.
std::string resolveProbeTarget(const char* program, const std::string& target);

} // namespace vx::ravlet
