// vx-pathsize's command line run as a program: usage, refusals and exit codes.
// Nothing here sends a probe: every case ends before a connection is made.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using vx::test::ChildResult;
using vx::test::runInChild;

const std::string PROGRAM = std::string(VX_BINARY_DIR) + "/src/vx-pathsize";

// Runs `command` (argv[0] first) with its standard output captured.
ChildResult run(const std::vector<std::string>& command) {
    return runInChild([&command]() {
        vx::test::execProgram(command);
        return 127;
    });
}

ChildResult pathsize(std::vector<std::string> args) {
    const auto program = vx::test::programCommand(PROGRAM);
    args.insert(args.begin(), program.begin(), program.end());
    return run(args);
}

bool isUsage(const std::string& output) {
    const std::string head = "Usage:\n\n" + PROGRAM + " [options] <target-ip>\n\nOptions:\n";
    return output.compare(0, head.size(), head) == 0 && output.size() > 2 &&
           output.compare(output.size() - 2, 2, "\n\n") == 0;
}

TEST(PathMtuCommandLine, HelpPrintsEveryOption) {
    for (const char* help : {"-h", "--help"}) {
        const ChildResult result = pathsize({help, "198.18.0.1"});
        EXPECT_EQ(1, result.exitCode);
        EXPECT_TRUE(isUsage(result.output)) << result.output;
        for (const char* text : {"-h [ --help ]",
                                 "produce this help message",
                                 "-v [ --verbose ]",
                                 "verbosity level: -v, -vv, or -vvv",
                                 "--source-port arg (=0)",
                                 "-p [ --port ] arg (=80)",
                                 "the destination probe port (in TCP mode)",
                                 "-w [ --wait-time ] arg (=1000)",
                                 "-m [ --max-mtu ] arg (=9000)",
                                 "-P [ --paths ] arg (=1)",
                                 "# of paths to trace (in parallel)",
                                 "-i [ --interface ] arg",
                                 "-s [ --source-ip ] arg",
                                 "--step-mode [=arg(=1)]",
                                 "--dscp arg (=0)",
                                 "DSCP value (decimal), 0=best effort",
                                 "-M [ --mode ] arg (=tcp)",
                                 "mode: tcp, icmp, rtp, or sip",
                                 "--codec arg (=0)",
                                 "--sip-from arg",
                                 "--sip-to arg",
                                 "-a [ --asymmetric-interfaces ]",
                                 "Support separate ingress/egress interfaces"}) {
            EXPECT_NE(std::string::npos, result.output.find(text)) << text;
        }
        EXPECT_EQ(std::string::npos, result.output.find("target-ip arg"));
    }
}

TEST(PathMtuCommandLine, Refusals) {
    const struct {
        std::vector<std::string> args;
        const char* output; // nullptr: the usage text
    } cases[] = {
        {{"-p", "80", "-p", "81", "198.18.0.1"}, "an argument was specified multiple times\n"},
        {{"--step-mode", "--step-mode", "198.18.0.1"}, "an argument was specified multiple times\n"},
        {{"198.18.0.1", "198.18.0.2"}, nullptr},
        {{"--bogus", "198.18.0.1"}, "unrecognised option '--bogus'\n"},
        {{}, nullptr},
        {{"-v"}, nullptr},
        {{"-i", "veth0", "198.18.0.1"}, nullptr},
        {{"--source-ip", "198.18.0.2", "198.18.0.1"}, nullptr},
        {{"-w", "soon", "198.18.0.1"}, "the argument ('soon') for option '--wait-time' is invalid\n"},
        {{"198.18.0.1", "-m"}, "the required argument for option '--max-mtu' is missing\n"},
        {{"-p", "0", "198.18.0.1"}, "port must be between 1 and 65535\n"},
        {{"-p", "65536", "198.18.0.1"}, "port must be between 1 and 65535\n"},
        {{"--source-port", "65536", "198.18.0.1"}, "source-port plus the number of paths must stay below 65536\n"},
        {{"--source-port", "65535", "-P", "2", "198.18.0.1"},
         "source-port plus the number of paths must stay below 65536\n"},
    };
    for (const auto& c : cases) {
        const ChildResult result = pathsize(c.args);
        std::string args;
        for (const auto& a : c.args) {
            args += a + " ";
        }
        EXPECT_EQ(1, result.exitCode) << args;
        if (c.output) {
            EXPECT_EQ(c.output, result.output) << args;
        } else {
            EXPECT_TRUE(isUsage(result.output)) << args << "\n" << result.output;
        }
    }
}

TEST(PathMtuCommandLine, WithoutRawNetworkCapability) {
    std::vector<std::string> command = vx::test::programCommand(PROGRAM);
    command.insert(command.end(), {"-v", "-v", "198.18.0.1"});
    if (geteuid() == 0) {
        command.insert(command.begin(), {"/usr/bin/setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw"});
    }
    const ChildResult result = run(command);
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ(PROGRAM + " must possess the CAP_NET_RAW capability\n", result.output);
}

class PathMtuPrivileged : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs CAP_NET_RAW";
        }
    }
};

TEST_F(PathMtuPrivileged, UnresolvableTarget) {
    // A network namespace of its own: the name lookup cannot leave the host.
    std::vector<std::string> command = {"/usr/bin/unshare", "--net"};
    for (const auto& word : vx::test::programCommand(PROGRAM)) {
        command.push_back(word);
    }
    command.push_back("no-such-host.invalid");
    const ChildResult result = run(command);
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ("invalid destination no-such-host.invalid\n", result.output);
}

TEST_F(PathMtuPrivileged, NoPathsRunsNothing) {
    for (const char* paths : {"0", "-3"}) {
        const ChildResult result = pathsize({"-vvv", "-P", paths, "-M", "carrier-pigeon", "127.0.0.1"});
        EXPECT_EQ(0, result.exitCode) << paths;
        EXPECT_EQ(std::string::npos, result.output.find("Path MTU")) << result.output;
        EXPECT_EQ(std::string::npos, result.output.find("mode must be")) << result.output;
    }
}

TEST_F(PathMtuPrivileged, StepModeAloneLeavesTheTargetAlone) {
    for (const char* stepMode : {"--step-mode", "--step-mode=false", "--step-mode=yes"}) {
        const ChildResult result = pathsize({"-P", "0", stepMode, "127.0.0.1"});
        EXPECT_EQ(0, result.exitCode) << stepMode << ": " << result.output;
        EXPECT_EQ("", result.output);
    }
}

TEST_F(PathMtuPrivileged, UnknownModeIsRefused) {
    const ChildResult result = pathsize({"-M", "carrier-pigeon", "127.0.0.1"});
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ("mode must be either tcp, icmp, rtp, or sip\n", result.output);
}

} // namespace
