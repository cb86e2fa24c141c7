/*
 * Exercises a Boost option that counts its occurrences into an int instead of taking a value. A
 * helper runs whole command lines through parse, store and notify, the last of which hands the
 * count to the caller's variable. The final test drives the semantic object by hand through the
 * same steps, to pin down its default, its counting and its failure on a wrong type.
 */
#include "utils/ProgramOptions.h"

#include <boost/program_options.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

namespace po = boost::program_options;

// Parses `args` (without the program name) as a program would and returns
// the count of "verbose,v".
int countVerbose(std::vector<std::string> args) {
    // Starts at -1 so that the 0 expected without options proves the default was written.
    int verbosity = -1;
    po::options_description options("Options");
    options.add_options()("verbose,v", accumulator(&verbosity), "more output")("port,p", po::value<int>(), "port");
    args.insert(args.begin(), "prog");
    // The pointers borrow from args, which must not change from here until parsing is done.
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    po::variables_map vm;
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), options), vm);
    po::notify(vm);
    return verbosity;
}

TEST(Accumulator, CountsOccurrences) {
    struct Case {
        std::vector<std::string> args;
        int expected;
    };
    // In "-vp 5" the flag takes no token, so p is read from the same group and gets the 5.
    const std::vector<Case> cases = {
        {{}, 0},
        {{"-v"}, 1},
        {{"-vv"}, 2},
        {{"-v", "-v"}, 2},
        {{"-vvv", "--verbose"}, 4},
        {{"-p", "5", "-v"}, 1},
        {{"-vp", "5"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(c.expected, countVerbose(c.args));
    }
}

TEST(Accumulator, RejectsValues) {
    EXPECT_THROW(countVerbose({"--verbose=3"}), po::error);
    EXPECT_THROW(countVerbose({"-v3"}), po::error);
}

TEST(Accumulator, UsageShowsNoValueName) {
    int verbosity = 0;
    po::options_description options("Options");
    options.add_options()("verbose,v", accumulator(&verbosity), "more output");
    std::ostringstream usage;
    usage << options;
    EXPECT_NE(std::string::npos, usage.str().find("-v [ --verbose ] ")) << usage.str();
    EXPECT_EQ(std::string::npos, usage.str().find("arg")) << usage.str();
}

TEST(AccumulatorType, Semantics) {
    int store = -1;
    std::unique_ptr<accumulator_type<int>> semantic(accumulator(&store));
    EXPECT_EQ("", semantic->name());
    EXPECT_EQ(0u, semantic->min_tokens());
    EXPECT_EQ(0u, semantic->max_tokens());
    EXPECT_FALSE(semantic->is_composing());
    EXPECT_FALSE(semantic->is_required());

    boost::any value;
    EXPECT_TRUE(semantic->apply_default(value));
    EXPECT_EQ(0, boost::any_cast<int>(value));
    semantic->parse(value, {}, false);
    semantic->parse(value, {}, false);
    EXPECT_EQ(2, boost::any_cast<int>(value));

    // With no default applied first, an empty value starts the count at 1.
    boost::any fresh;
    semantic->parse(fresh, {}, false);
    EXPECT_EQ(1, boost::any_cast<int>(fresh));

    semantic->notify(value);
    EXPECT_EQ(2, store);
    // The cast fails before the store is written, so the earlier 2 stays.
    EXPECT_THROW(semantic->notify(boost::any(std::string("x"))), boost::bad_any_cast);
    EXPECT_EQ(2, store);
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
