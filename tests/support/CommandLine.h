#pragma once
// Command lines for the tests that parse a program's options in-process.

#include <string>
#include <vector>

namespace vx::test {

/// What `parse(program, argc, argv)` makes of `args`, handed over as main
/// gets them: argv holds the program name, then each argument.
template <typename Parse>
auto parseCommandLine(Parse parse, const char* program, const std::vector<std::string>& args) {
    std::vector<const char*> argv = {program};
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    return parse(program, static_cast<int>(argv.size()), argv.data());
}

/// The arguments, each followed by a space, for a test's trace.
inline std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        text += arg + " ";
    }
    return text;
}

} // namespace vx::test
