#pragma once
// The command-line handling the two probe programs share: one target address
// as the positional argument, the "--help", "--interface" and "--source-ip"
// rules, and the checks made before any probing starts.

#include <boost/function.hpp>
#include <boost/program_options.hpp>

#include <string>
#include <utility>

namespace vx {
namespace ravlet {
namespace utils {

/// Writes "Usage:" with `program` and the `visible` options to stdout.
void printUsage(const char* program, const boost::program_options::options_description& visible);

/// Parses the command line against `visible` (which must hold "help",
/// "interface" and "source-ip") plus the positional "target-ip", stored into
/// `target`. `extraParser`, when set, reads tokens before the options do.
/// Returns false after writing the reason to stdout (an error, or the usage
/// for help, for only one of interface and source-ip, or for no single
/// target); the program then exits with 1.
bool parseCommandLine(int argc, char** argv, const char* program,
                      const boost::program_options::options_description& visible, std::string& target,
                      boost::program_options::variables_map& vm,
                      const boost::function<std::pair<std::string, std::string>(const std::string&)>& extraParser = {});

/// Checks that the process may open raw sockets and resolves `target`.
/// Returns the address, or an empty string after writing why to stdout.
std::string resolveProbeTarget(const char* program, const std::string& target);

} // namespace utils
} // namespace ravlet
} // namespace vx
