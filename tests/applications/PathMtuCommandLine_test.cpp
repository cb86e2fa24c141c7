// vx-pathsize's command line: parsed in-process (values, refusals, usage), and
// run as a program (usage, refusals and exit codes). Nothing here sends a
// probe: every case ends before a connection is made.

#include "applications/PathMtuCommandLine.h"
#include "support/ChildProcess.h"
#include "support/CommandLine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vx::ravlet::PathMtuCommandLine;
using vx::ravlet::Refusal;
using vx::test::joined;
using Options = PathMtuCommandLine::Options;

// ---------------------------------------------------------------------------
// In-process

const char* const NAME = "vx-pathsize";

// Fixes the program name to NAME, so a test that expects the usage text must build it with
// usage(NAME) too.
PathMtuCommandLine::Parsed parse(const std::vector<std::string>& args) {
    return vx::test::parseCommandLine(PathMtuCommandLine::parse, NAME, args);
}

// The first refusal of the command line, in the order main checks it; the
// target must be an address literal here, standing for its resolution.
std::optional<Refusal> refusalOf(const std::vector<std::string>& args) {
    // The checks run from the words themselves to the meaning of their values: parsing, target,
    // source address, mode. The first refusal wins, so a row that breaks two rules must expect the
    // message of the earlier check.
    const auto parsed = parse(args);
    if (parsed.refusal) {
        return parsed.refusal;
    }
    // The target as typed is passed as the resolved address too. A host name would therefore not
    // do here; names are covered by the tests that run the program.
    if (const auto refusal = PathMtuCommandLine::checkForTarget(parsed.options, parsed.options.target)) {
        return refusal;
    }
    // Without an interface there is no owner to check the source address against, so the step is
    // skipped.
    if (parsed.options.interfaceGiven) {
        if (const auto refusal = vx::ravlet::checkSourceAddress(parsed.options.interfaceName, parsed.options.sourceIp,
                                                                parsed.options.target)) {
            return refusal;
        }
    }
    return PathMtuCommandLine::checkMode(parsed.options);
}

// Every field, so that a row shows each value that differs.
std::string describe(const Options& o) {
    // Comparing texts needs no equality operator on Options, and a failure prints both sides in
    // full. A field added to Options has to be added here as well, or the Values test will not
    // notice a wrong value in it.
    std::ostringstream text;
    text << "verbosity=" << o.verbosity << " sourcePort=" << o.sourcePort << " port=" << o.port
         << " waitTimeMs=" << o.waitTimeMs << " maxMtu=" << o.maxMtu << " paths=" << o.paths
         << " interfaceGiven=" << o.interfaceGiven << " interfaceName=" << o.interfaceName << " sourceIp=" << o.sourceIp
         << " stepMode=" << o.stepMode << " dscp=" << o.dscp << " mode=" << o.mode << " codec=" << o.codec
         << " sipFrom=" << o.sipFrom << " sipTo=" << o.sipTo << " asymmetricInterfaces=" << o.asymmetricInterfaces
         << " target=" << o.target;
    return text.str();
}

// Each row starts from default Options, applies its lambda and must then match the parsed result
// in every described field. An option that changes a field it should leave alone therefore fails
// the row just as a wrong value does.
TEST(PathMtuCommandLineParse, Values) {
    const struct {
        std::vector<std::string> args;
        std::function<void(Options&)> expect; // applied to the defaults
    } cases[] = {
        {{"198.18.0.1"}, [](Options&) {}},
        {{"-vvv", "198.18.0.1"}, [](Options& o) { o.verbosity = 3; }},
        {{"-v", "-v", "--verbose", "198.18.0.1"}, [](Options& o) { o.verbosity = 3; }},
        {{"-p", "443", "-w", "250", "-m", "1500", "-P", "4", "target.example"},
         [](Options& o) {
             o.port = 443;
             o.waitTimeMs = 250;
             o.maxMtu = 1500;
             o.paths = 4;
             o.target = "target.example";
         }},
        {{"--source-port", "40000", "-P", "3", "198.18.0.1"},
         [](Options& o) {
             o.sourcePort = 40000;
             o.paths = 3;
         }},
        {{"--source-port", "65534", "-P", "2", "198.18.0.1"},
         [](Options& o) {
             // The highest start for two paths: 65534 + 2 - 1 = 65535 still fits in a port number.
             // Starting at 65535 with two paths is a row of the Refusals test.
             o.sourcePort = 65534;
             o.paths = 2;
         }},
        {{"-i", "lo", "-s", "198.18.0.2", "198.18.0.1"},
         [](Options& o) {
             // The interface need not own this source here, because only parse and checkMode run
             // in this test. The same words are refused in the Refusals test, where refusalOf also
             // checks the source address.
             o.interfaceGiven = true;
             o.interfaceName = "lo";
             o.sourceIp = "198.18.0.2";
         }},
        {{"-i", "lo:1", "-s", "198.18.0.2", "198.18.0.1"},
         [](Options& o) {
             // The interface name keeps its ":1" label as typed; parsing does not cut it down to
             // "lo".
             o.interfaceGiven = true;
             o.interfaceName = "lo:1";
             o.sourceIp = "198.18.0.2";
         }},
        {{"-P", "1000", "--dscp", "63", "-m", "68", "198.18.0.1"},
         [](Options& o) {
             // Three edges in one row: 1000 paths and DSCP 63 are the highest values taken, and 68
             // is the lowest maximum for an IPv4 target.
             o.paths = 1000;
             o.dscp = 63;
             o.maxMtu = 68;
         }},
        {{"-m", "1280", "2001:db8::1"},
         [](Options& o) {
             // 1280 is the lowest maximum for an IPv6 target; one less is refused in the Refusals
             // test.
             o.maxMtu = 1280;
             o.target = "2001:db8::1";
         }},
        // A zone names an interface, by name or by index.
        {{"fe80::1%lo"}, [](Options& o) { o.target = "fe80::1%lo"; }},
        {{"fe80::1%1"}, [](Options& o) { o.target = "fe80::1%1"; }},
        {{"--step-mode", "198.18.0.1"}, [](Options& o) { o.stepMode = true; }},
        {{"198.18.0.1", "--step-mode"}, [](Options& o) { o.stepMode = true; }},
        {{"--step-mode=false", "198.18.0.1"}, [](Options&) {}},
        {{"--step-mode=yes", "198.18.0.1"}, [](Options& o) { o.stepMode = true; }},
        {{"--dscp", "46", "-a", "198.18.0.1"},
         [](Options& o) {
             o.dscp = 46;
             o.asymmetricInterfaces = true;
         }},
        {{"-M", "rtp", "--codec", "5", "2001:db8::1"},
         [](Options& o) {
             o.mode = "rtp";
             o.codec = 5;
             o.target = "2001:db8::1";
         }},
        {{"-M", "sip", "--sip-from", "sip:a@198.18.0.2", "--sip-to", "sip:b@198.18.0.1", "198.18.0.1"},
         [](Options& o) {
             o.mode = "sip";
             o.sipFrom = "sip:a@198.18.0.2";
             o.sipTo = "sip:b@198.18.0.1";
         }},
        // No path to measure: the mode is never looked at.
        {{"-P", "0", "-M", "carrier-pigeon", "198.18.0.1"},
         [](Options& o) {
             // With the default of one path the same mode is refused, so it is the zero that makes
             // checkMode accept this row.
             o.paths = 0;
             o.mode = "carrier-pigeon";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Options expected;
        // The target most rows use. It is set before the row's lambda runs, so a row with another
        // target simply overwrites it.
        expected.target = "198.18.0.1";
        c.expect(expected);
        const auto parsed = parse(c.args);
        // The streamed text is evaluated only when the assertion fails, which means a refusal
        // exists and may be dereferenced. A failure leaves the whole test, so later rows do not
        // run.
        ASSERT_FALSE(parsed.refusal) << parsed.refusal->output;
        // Parsing and the mode check are separate calls: parse alone accepts an unknown mode, so a
        // row is not proven valid until this one passes too.
        EXPECT_FALSE(PathMtuCommandLine::checkMode(parsed.options));
        EXPECT_EQ(describe(expected), describe(parsed.options));
    }
}

// Goes through refusalOf rather than parse alone, because several rows are refused only later: by
// the target's family, the source address or the mode. The whole output is compared, so an extra
// line or a missing newline fails the row.
TEST(PathMtuCommandLineParse, Refusals) {
    // Built once with the same name that parse uses, since the text contains the program's name.
    const std::string usage = PathMtuCommandLine::usage(NAME);
    const struct {
        std::vector<std::string> args;
        const char* output; // nullptr: the usage text
        int exitCode;
    } cases[] = {
        {{"-h", "198.18.0.1"}, nullptr, 1},
        {{"--help"}, nullptr, 1},
        {{}, nullptr, 1},
        {{"-v"}, nullptr, 1},
        {{"198.18.0.1", "198.18.0.2"}, nullptr, 1},
        {{"-i", "veth0", "198.18.0.1"}, nullptr, 1},
        {{"--source-ip", "198.18.0.2", "198.18.0.1"}, nullptr, 1},
        {{"-p", "80", "-p", "81", "198.18.0.1"}, "an argument was specified multiple times\n", 1},
        {{"--step-mode", "--step-mode", "198.18.0.1"}, "an argument was specified multiple times\n", 1},
        {{"--bogus", "198.18.0.1"}, "unrecognised option '--bogus'\n", 1},
        {{"-w", "soon", "198.18.0.1"}, "the argument ('soon') for option '--wait-time' is invalid\n", 1},
        {{"198.18.0.1", "-m"}, "the required argument for option '--max-mtu' is missing\n", 1},
        {{"-p", "0", "198.18.0.1"}, "port must be between 1 and 65535\n", 1},
        {{"-p", "65536", "198.18.0.1"}, "port must be between 1 and 65535\n", 1},
        {{"--source-port", "65536", "198.18.0.1"}, "source-port plus the number of paths must stay below 65536\n", 1},
        {{"--source-port", "65535", "-P", "2", "198.18.0.1"},
         "source-port plus the number of paths must stay below 65536\n",
         1},
        {{"-M", "carrier-pigeon", "198.18.0.1"}, "mode must be either tcp, icmp, rtp, or sip\n", 1},
        {{"-M", "TCP", "198.18.0.1"}, "mode must be either tcp, icmp, rtp, or sip\n", 1},
        // No such interface: named, not a crash.
        {{"-i", "vx-no-such-if", "-s", "198.18.0.2", "198.18.0.1"}, "unknown interface vx-no-such-if\n", 1},
        {{"-i", "vx-no-such-if:1", "-s", "198.18.0.2", "198.18.0.1"}, "unknown interface vx-no-such-if:1\n", 1},
        {{"fe80::1%vx-no-such-if"}, "unknown interface vx-no-such-if\n", 1},
        {{"fe80::1%4294967295"}, "unknown interface 4294967295\n", 1},
        {{"fe80::1%"}, "unknown interface \n", 1},
        // A path count the program can serve; a negative one is no count.
        {{"-P", "1001", "198.18.0.1"}, "paths must be at most 1000\n", 1},
        {{"-P", "100000", "198.18.0.1"}, "paths must be at most 1000\n", 1},
        {{"-P", "-3", "--source-port", "65535", "198.18.0.1"},
         "the argument ('-3') for option '--paths' is invalid\n",
         1},
        {{"-P", "many", "198.18.0.1"}, "the argument ('many') for option '--paths' is invalid\n", 1},
        {{"--dscp", "64", "198.18.0.1"}, "dscp must be between 0 and 63\n", 1},
        {{"--dscp", "1000", "198.18.0.1"}, "dscp must be between 0 and 63\n", 1},
        {{"--dscp", "-1", "198.18.0.1"}, "dscp must be between 0 and 63\n", 1},
        // A maximum below the family's smallest MTU.
        {{"-m", "67", "198.18.0.1"}, "max-mtu must be at least 68 for an IPv4 target\n", 1},
        {{"-m", "40", "198.18.0.1"}, "max-mtu must be at least 68 for an IPv4 target\n", 1},
        {{"-m", "0", "198.18.0.1"}, "max-mtu must be at least 68 for an IPv4 target\n", 1},
        {{"-m", "-1500", "198.18.0.1"}, "max-mtu must be at least 68 for an IPv4 target\n", 1},
        {{"-m", "1279", "2001:db8::1"}, "max-mtu must be at least 1280 for an IPv6 target\n", 1},
        // A source the interface does not own, or of the other family than the target.
        {{"-i", "lo", "-s", "198.18.0.2", "198.18.0.1"},
         "source address 198.18.0.2 is not an address of interface lo\n",
         1},
        {{"-i", "lo:1", "-s", "198.18.0.2", "198.18.0.1"},
         "source address 198.18.0.2 is not an address of interface lo:1\n",
         1},
        {{"-i", "lo", "-s", "2001:db8::2", "2001:db8::1"},
         "source address 2001:db8::2 is not an address of interface lo\n",
         1},
        {{"-i", "lo", "-s", "::1", "198.18.0.1"}, "source address ::1 is not of the target's family\n", 1},
        {{"-i", "lo", "-s", "127.0.0.1", "2001:db8::1"}, "source address 127.0.0.1 is not of the target's family\n", 1},
        {{"-i", "lo", "-s", "not-an-address", "198.18.0.1"}, "invalid source address not-an-address\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto refusal = refusalOf(c.args);
        // Stops the test when the command line was accepted, as the next two checks dereference
        // the refusal.
        ASSERT_TRUE(refusal);
        // The null pointer has to be tested before a string is made of it: constructing
        // std::string from null is undefined.
        EXPECT_EQ(c.output ? std::string(c.output) : usage, refusal->output);
        EXPECT_EQ(c.exitCode, refusal->exitCode);
    }
}

// Each numeric option at the edges of its range: the last value in is
// taken, the first one out is refused with one line and exit code 1. A
// negative number for a port is out of range, not its wrap-around (which
// would have probed port 81 for -4294967215).
TEST(PathMtuCommandLineParse, NumericOptionEdges) {
    // The huge numbers are chosen by what 32 bits would keep of them. 4294967377 is 2^32 + 81 and
    // -4294967215 is 81 - 2^32, so both would pass as port 81; -4294967295 would pass as source
    // port 1. Rows like these fail if a value is narrowed before its range is checked.
    const struct {
        std::vector<std::string> args;
        // The wording shows which step refused. 2147483648 is one more than a 32-bit int holds, so
        // it is reported as an invalid argument, while 0 and -5 are read as numbers and then fail
        // the range check with "wait-time must be at least 1".
        const char* line; // without its newline; nullptr: taken
    } cases[] = {
        {{"-p", "1", "198.18.0.1"}, nullptr},
        {{"-p", "65535", "198.18.0.1"}, nullptr},
        {{"-p", "-1", "198.18.0.1"}, "port must be between 1 and 65535"},
        {{"-p", "-4294967215", "198.18.0.1"}, "port must be between 1 and 65535"},
        {{"-p", "4294967377", "198.18.0.1"}, "port must be between 1 and 65535"},
        {{"--source-port", "0", "198.18.0.1"}, nullptr},
        {{"--source-port", "65535", "198.18.0.1"}, nullptr},
        {{"--source-port", "-1", "198.18.0.1"}, "source-port must be between 0 and 65535"},
        {{"--source-port", "-4294967295", "198.18.0.1"}, "source-port must be between 0 and 65535"},
        {{"-w", "1", "198.18.0.1"}, nullptr},
        {{"-w", "2147483647", "198.18.0.1"}, nullptr},
        {{"-w", "0", "198.18.0.1"}, "wait-time must be at least 1"},
        {{"-w", "-5", "198.18.0.1"}, "wait-time must be at least 1"},
        {{"-w", "2147483648", "198.18.0.1"}, "the argument ('2147483648') for option '--wait-time' is invalid"},
        {{"-m", "68", "198.18.0.1"}, nullptr},
        {{"-m", "9244", "198.18.0.1"}, nullptr},
        // Above the largest probe: the search starts at the interface's MTU,
        // or at that probe's size.
        {{"-m", "9245", "198.18.0.1"}, nullptr},
        {{"-m", "65535", "198.18.0.1"}, nullptr},
        {{"-m", "2147483647", "198.18.0.1"}, nullptr},
        {{"-m", "1280", "2001:db8::1"}, nullptr},
        {{"-m", "9264", "2001:db8::1"}, nullptr},
        {{"-m", "9265", "2001:db8::1"}, nullptr},
        {{"-m", "65535", "2001:db8::1"}, nullptr},
        {{"-P", "0", "198.18.0.1"}, nullptr},
        {{"-P", "1000", "-M", "icmp", "198.18.0.1"}, nullptr},
        {{"-P", "-1", "198.18.0.1"}, "the argument ('-1') for option '--paths' is invalid"},
        {{"--dscp", "0", "198.18.0.1"}, nullptr},
        {{"--dscp", "63", "198.18.0.1"}, nullptr},
        {{"--dscp", "-1", "198.18.0.1"}, "dscp must be between 0 and 63"},
        {{"--dscp", "64", "198.18.0.1"}, "dscp must be between 0 and 63"},
        // Every codec of the table, also those the usage text leaves out.
        {{"--codec", "0", "-M", "rtp", "198.18.0.1"}, nullptr},
        {{"--codec", "5", "-M", "rtp", "198.18.0.1"}, nullptr},
        {{"--codec", "6", "-M", "rtp", "198.18.0.1"}, nullptr},
        {{"--codec", "9", "-M", "rtp", "198.18.0.1"}, nullptr},
        {{"--codec", "127", "-M", "rtp", "2001:db8::1"}, nullptr},
        {{"--codec", "-1", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: -1"},
        {{"--codec", "10", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: 10"},
        {{"--codec", "126", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: 126"},
        {{"--codec", "128", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: 128"},
        // Their low 8 bits would name codecs 0 and 9.
        {{"--codec", "256", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: 256"},
        {{"--codec", "-247", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: -247"},
        // Refused in every mode, also where no codec is used; a codec of the
        // table is taken there too.
        {{"--codec", "10", "198.18.0.1"}, "unsupported codec enum: 10"},
        {{"--codec", "9", "-M", "sip", "198.18.0.1"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto refusal = refusalOf(c.args);
        // An accepted row has no text or exit code to compare, so it ends here. The streamed
        // refusal is read only when the expectation fails, that is, when there is one.
        if (c.line == nullptr) {
            EXPECT_FALSE(refusal) << refusal->output;
            continue;
        }
        ASSERT_TRUE(refusal);
        // The newline is added here, so the table also demands that each of its refusals is
        // exactly one line.
        EXPECT_EQ(std::string(c.line) + "\n", refusal->output);
        EXPECT_EQ(1, refusal->exitCode);
    }
}

// The counterpart of the source rows in the Refusals test. It relies on the host's loopback
// interface carrying 127.0.0.1.
TEST(PathMtuCommandLineParse, SourceAddressOwnedByTheInterface) {
    EXPECT_FALSE(refusalOf({"-i", "lo", "-s", "127.0.0.1", "127.0.0.1"}));
    // A label after the colon still finds the addresses of lo. The target lies outside the
    // loopback network: only its family has to match the source's, not its reachability.
    EXPECT_FALSE(refusalOf({"-i", "lo:1", "-s", "127.0.0.1", "198.18.0.1"}));
}

TEST(PathMtuCommandLineParse, UsageNamesTheProgramAsInvoked) {
    const std::string usage = PathMtuCommandLine::usage("/opt/bin/vx-pathsize");
    // rfind with position 0 can match only at the start, which makes this a prefix test. The path
    // must appear as given, not shortened to its last part.
    EXPECT_EQ(0u, usage.rfind("Usage:\n\n/opt/bin/vx-pathsize [options] <target-ip>\n\nOptions:\n", 0)) << usage;
    EXPECT_EQ("\n\n", usage.substr(usage.size() - 2));
    // The target is a positional argument; it belongs in the first usage line and must not be
    // listed among the options as one that takes a value.
    EXPECT_EQ(std::string::npos, usage.find("target-ip arg"));
}

// ---------------------------------------------------------------------------
// As a program

using vx::test::ChildResult;
using vx::test::runInChild;

// VX_BINARY_DIR comes from the build, so vx-pathsize has to be built there before these tests run.
// Messages of the program that begin with its own name are compared against this same path.
const std::string PROGRAM = std::string(VX_BINARY_DIR) + "/src/vx-pathsize";

// Runs `command` (argv[0] first) with its standard output captured.
ChildResult run(const std::vector<std::string>& command) {
    return runInChild([&command]() {
        vx::test::execProgram(command);
        // Reached only if execProgram returns, which means that the program did not replace the
        // child. 127 is the shell's code for a command not found and differs from the 0 and 1 the
        // tests expect.
        return 127;
    });
}

ChildResult pathsize(std::vector<std::string> args) {
    // May be more than one word, so the whole sequence goes in front of the arguments. Tests that
    // put another tool before the program build their command from the same call.
    const auto program = vx::test::programCommand(PROGRAM);
    args.insert(args.begin(), program.begin(), program.end());
    return run(args);
}

// Checks only the head and the blank line at the end; the option list between them is left to
// HelpPrintsEveryOption.
bool isUsage(const std::string& output) {
    const std::string head = "Usage:\n\n" + PROGRAM + " [options] <target-ip>\n\nOptions:\n";
    // The comparison with the head clamps to the output's length, so short output simply differs.
    // The size test comes before size() - 2, which would wrap on fewer than two characters and
    // make compare throw.
    return output.compare(0, head.size(), head) == 0 && output.size() > 2 &&
           output.compare(output.size() - 2, 2, "\n\n") == 0;
}

// An empty `given` asks for the default URI, built from the target. A URI that was given comes
// back unchanged even when it names another host, as the last row shows with its own user, address
// and port.
TEST(PathMtuCommandLine, DefaultSipUriNamesTheTargetAsTyped) {
    const struct {
        const char* given;
        const char* target;
        const char* uri;
    } cases[] = {
        {"", "198.18.2.2", "sip:vx-agent@198.18.2.2"},
        // An IPv6 literal in brackets: bare, its last group would read as a port.
        {"", "2001:db8::2", "sip:vx-agent@[2001:db8::2]"},
        {"", "sip.example.net", "sip:vx-agent@sip.example.net"},
        {"sip:bob@[2001:db8::9]:5070", "2001:db8::2", "sip:bob@[2001:db8::9]:5070"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.uri, PathMtuCommandLine::sipUri(c.given, c.target)) << c.target;
    }
}

TEST(PathMtuCommandLine, HelpPrintsEveryOption) {
    for (const char* help : {"-h", "--help"}) {
        // The target makes the command line complete, so the help option alone must be what stops
        // the run.
        const ChildResult result = pathsize({help, "198.18.0.1"});
        EXPECT_EQ(1, result.exitCode);
        EXPECT_TRUE(isUsage(result.output)) << result.output;
        // Looked up one by one as fragments, so the column layout may change freely. The parts in
        // brackets pin the defaults: changing a default, say port 80, has to be followed here.
        for (const char* text : {"-h [ --help ]",
                                 "produce this help message",
                                 "-v [ --verbose ]",
                                 "verbosity level: -v, -vv, or -vvv",
                                 "--source-port arg (=0)",
                                 "-p [ --port ] arg (=80)",
                                 "the destination probe port (in every mode)",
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

// Repeats a selection of the in-process rows to show that the program prints the refusal's text
// and exits with 1. The test does not use the privileged fixture, so these refusals must come out
// the same for a user without CAP_NET_RAW. Refusals for a low maximum, an unowned source or an
// unknown mode are run under PathMtuPrivileged below.
TEST(PathMtuCommandLine, Refusals) {
    const struct {
        std::vector<std::string> args;
        // The last row's codec, 265, is 256 + 9: cut to 8 bits it would name codec 9, which the
        // table accepts.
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
        {{"-i", "vx-no-such-if", "-s", "198.18.0.2", "198.18.0.1"}, "unknown interface vx-no-such-if\n"},
        {{"fe80::1%vx-no-such-if"}, "unknown interface vx-no-such-if\n"},
        {{"-P", "100000", "198.18.0.1"}, "paths must be at most 1000\n"},
        {{"-P", "-3", "198.18.0.1"}, "the argument ('-3') for option '--paths' is invalid\n"},
        {{"--dscp", "64", "198.18.0.1"}, "dscp must be between 0 and 63\n"},
        {{"-w", "-5", "198.18.0.1"}, "wait-time must be at least 1\n"},
        {{"--codec", "10", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: 10\n"},
        {{"--codec", "265", "-M", "rtp", "198.18.0.1"}, "unsupported codec enum: 265\n"},
    };
    for (const auto& c : cases) {
        const ChildResult result = pathsize(c.args);
        // Joined only to label a failure with its row.
        std::string args;
        for (const auto& a : c.args) {
            args += a + " ";
        }
        EXPECT_EQ(1, result.exitCode) << args;
        if (c.output) {
            // The right-hand side is a std::string, so the contents are compared and not the
            // pointers.
            EXPECT_EQ(c.output, result.output) << args;
        } else {
            EXPECT_TRUE(isUsage(result.output)) << args << "\n" << result.output;
        }
    }
}

// The command line is valid, so the lacking capability is the only ground for refusal. Exact
// output also shows that nothing else was printed, in spite of the two -v.
TEST(PathMtuCommandLine, WithoutRawNetworkCapability) {
    std::vector<std::string> command = vx::test::programCommand(PROGRAM);
    command.insert(command.end(), {"-v", "-v", "198.18.0.1"});
    // Root would gain the capability again on exec, from the inheritable or the bounding set, so
    // setpriv takes it out of both before it starts the program. Another user is expected not to
    // have it in the first place.
    if (geteuid() == 0) {
        // Goes in front of the finished command because setpriv runs the words that follow its own
        // options.
        command.insert(command.begin(), {"/usr/bin/setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw"});
    }
    const ChildResult result = run(command);
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ(PROGRAM + " must possess the CAP_NET_RAW capability\n", result.output);
}

// Holds the tests that must get past the capability check. Skipping in SetUp keeps the test body
// from running, so an ordinary user sees these tests as skipped and not as failed.
class PathMtuPrivileged : public ::testing::Test {
protected:
    void SetUp() override {
        // The effective user id stands for the capability here; the capability sets themselves are
        // not read.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs CAP_NET_RAW";
        }
    }
};

TEST_F(PathMtuPrivileged, UnresolvableTarget) {
    // A network namespace of its own: the name lookup cannot leave the host.
    std::vector<std::string> command = {"/usr/bin/unshare", "--net"};
    // The program's words follow unshare's own, so that it is the program that runs inside the new
    // namespace.
    for (const auto& word : vx::test::programCommand(PROGRAM)) {
        command.push_back(word);
    }
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails whatever
    // the host's resolver is set up to do.
    command.push_back("no-such-host.invalid");
    const ChildResult result = run(command);
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ("invalid destination no-such-host.invalid\n", result.output);
}

TEST_F(PathMtuPrivileged, NoPathsRunsNothing) {
    // Zero paths must end in success although the mode is unknown. With -vvv the program may print
    // other things, so the test looks for two texts that must be absent instead of demanding empty
    // output.
    const ChildResult result = pathsize({"-vvv", "-P", "0", "-M", "carrier-pigeon", "127.0.0.1"});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(std::string::npos, result.output.find("Path MTU")) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("mode must be")) << result.output;
}

// Refusals that need the resolved target: the maximum below the family's
// smallest MTU, also for a target that was a name.
TEST_F(PathMtuPrivileged, MaximumBelowTheSmallestMtuIsRefused) {
    // The localhost row proves that the check uses the resolved address: the name itself has no
    // family. It expects the IPv4 limit, so localhost has to resolve to an IPv4 address on the
    // test host.
    const struct {
        std::vector<std::string> args;
        const char* output;
    } cases[] = {
        {{"-m", "40", "127.0.0.1"}, "max-mtu must be at least 68 for an IPv4 target\n"},
        {{"-m", "0", "localhost"}, "max-mtu must be at least 68 for an IPv4 target\n"},
        {{"-m", "1279", "::1"}, "max-mtu must be at least 1280 for an IPv6 target\n"},
    };
    for (const auto& c : cases) {
        const ChildResult result = pathsize(c.args);
        // args[1] is the maximum given, which tells the rows apart in a failure message.
        EXPECT_EQ(1, result.exitCode) << c.args[1];
        EXPECT_EQ(c.output, result.output);
    }
}

// Paths need open files: the program raises its own limit, and refuses a
// count that the hard limit cannot hold.
TEST_F(PathMtuPrivileged, PathsNeedOpenFiles) {
    // `limit` is prlimit's soft:hard pair. The limits are set by prlimit for the program it
    // starts, so the test process keeps its own.
    const auto prlimit = [](const std::string& limit, std::vector<std::string> args) {
        std::vector<std::string> command = {"/usr/bin/prlimit", "--nofile=" + limit};
        for (const auto& word : vx::test::programCommand(PROGRAM)) {
            command.push_back(word);
        }
        command.insert(command.end(), args.begin(), args.end());
        return run(command);
    };
    // Asked of the program's own code, so the test follows when the need per path changes. It has
    // to stay above 64 for 20 paths, or the first run below would not be refused.
    const unsigned long needed = PathMtuCommandLine::openFilesNeeded(20);
    // Soft and hard limit are both 64, so the program has no room to raise its own limit and must
    // name the number it needs.
    const ChildResult refused = prlimit("64:64", {"-P", "20", "-M", "icmp", "127.0.0.1"});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_EQ("20 paths need " + std::to_string(needed) + " open files, but the limit is 64\n", refused.output);
    // Past the limit, the run goes on to its connections (none to a host's
    // own address: that refusal is the next step's).
    const ChildResult raised = prlimit("64:" + std::to_string(needed), {"-P", "20", "-M", "icmp", "127.0.0.1"});
    // The soft limit was 64 again but the hard one exactly what 20 paths need, so getting as far
    // as a connection error proves that the program raised its soft limit. Only the start of the
    // output is compared, as the rest of the error is not this test's concern.
    EXPECT_EQ(0u, raised.output.rfind("Error creating connection: ", 0)) << raised.output;
}

// A source the interface does not own, and one of the other family than
// the target: refused before anything is set up, as vx-udprate refuses them.
TEST_F(PathMtuPrivileged, UnusableSourceAddressIsRefused) {
    const struct {
        std::vector<std::string> args;
        const char* output;
    } cases[] = {
        {{"-i", "lo", "-s", "198.18.255.1", "-M", "icmp", "127.0.0.1"},
         "source address 198.18.255.1 is not an address of interface lo\n"},
        {{"-i", "lo", "-s", "::1", "-M", "sip", "127.0.0.1"}, "source address ::1 is not of the target's family\n"},
        {{"-i", "lo", "-s", "127.0.0.1", "::1"}, "source address 127.0.0.1 is not of the target's family\n"},
    };
    for (const auto& c : cases) {
        // Labels a failure by the expected message, which is different in each row.
        SCOPED_TRACE(c.output);
        const ChildResult result = pathsize(c.args);
        EXPECT_EQ(1, result.exitCode);
        EXPECT_EQ(c.output, result.output);
    }
}

TEST_F(PathMtuPrivileged, StepModeAloneLeavesTheTargetAlone) {
    // The option's value is optional, so the bare form and both spelled-out values are tried. The
    // target follows the bare form directly and must not be taken for its value.
    for (const char* stepMode : {"--step-mode", "--step-mode=false", "--step-mode=yes"}) {
        // Zero paths keep the run from probing, so the exit code and the output depend on the
        // command line alone.
        const ChildResult result = pathsize({"-P", "0", stepMode, "127.0.0.1"});
        EXPECT_EQ(0, result.exitCode) << stepMode << ": " << result.output;
        // Without -v a run with nothing to measure must be silent, which is stricter than the
        // check in NoPathsRunsNothing.
        EXPECT_EQ("", result.output);
    }
}

TEST_F(PathMtuPrivileged, UnknownModeIsRefused) {
    // One path is the default, so the mode matters here, unlike in NoPathsRunsNothing. In
    // refusalOf's order the mode comes last, so the target has to pass its own check before this
    // message can appear.
    const ChildResult result = pathsize({"-M", "carrier-pigeon", "127.0.0.1"});
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ("mode must be either tcp, icmp, rtp, or sip\n", result.output);
}

} // namespace
