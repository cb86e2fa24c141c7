// The command line of vx-udprate: parsed in-process (values, refusals, usage),
// and run as a subprocess (usage text, refusals and their exit codes).
// Nothing here sends a datagram.

#include "applications/ThroughputUdpCommandLine.h"
#include "prober/ProbeTaskResult.h"
#include "support/ChildProcess.h"
#include "support/CommandLine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vx::ravlet::Refusal;
using vx::test::joined;
using CommandLine = vx::ravlet::ThroughputUdpCommandLine;
using Options = CommandLine::Options;

// ---------------------------------------------------------------------------
// In-process

const char* const NAME = "vx-udprate";

// NAME has to be the same name that Refusals gives to usage(), because the rows without a line
// compare the refusal's output with usage(NAME) character by character.
CommandLine::Parsed parse(const std::vector<std::string>& args) {
    return vx::test::parseCommandLine(CommandLine::parse, NAME, args);
}

// The first refusal of the command line, in the order main checks it; the
// target must be an address literal here, standing for its resolution.
std::optional<Refusal> refusalOf(const std::vector<std::string>& args) {
    const auto parsed = parse(args);
    // A refusal from parsing ends the sequence here, so the two checks below only see options that
    // parsed.
    if (parsed.refusal) {
        return parsed.refusal;
    }
    if (const auto refusal = CommandLine::checkForDestination(parsed.options, parsed.options.target)) {
        return refusal;
    }
    // The ownership and family of a source address are checked last and only when one was given.
    // The interface name is there too by then, since -s without -i is already refused with the
    // usage text.
    if (!parsed.options.sourceIp.empty()) {
        return vx::ravlet::checkSourceAddress(parsed.options.interfaceName, parsed.options.sourceIp,
                                              parsed.options.target);
    }
    // Reaching this point means that parsing, the destination check and, where it applies, the
    // source check all accepted the command line.
    return std::nullopt;
}

// Every checked value, so that a row shows each one that differs.
std::string describe(const Options& o) {
    std::ostringstream text;
    // A field missing from this text is not compared by Values, so a new option has to be added
    // here as well as to the expectations.
    text << "verbose=" << o.verbose << " sourcePort=" << o.sourcePort << " port=" << o.port << " dscp=" << o.dscp
         << " agentId=" << o.agentId << " payloadSize=" << o.payloadSize << " durationSeconds=" << o.durationSeconds
         << " rateKbps=" << o.rateKbps << " asymmetric=" << o.asymmetric << " interfaceName=" << o.interfaceName
         << " sourceIp=" << o.sourceIp << " target=" << o.target;
    return text.str();
}

// Each row states only what differs from the defaults: the loop builds the default options, lets
// the row's function change them and compares both sides as text from describe(). In the second
// row -vv counts two and -v one more, which gives verbose 3.
TEST(ThroughputUdpCommandLineParse, Values) {
    const struct {
        std::vector<std::string> args;
        std::function<void(Options&)> expect; // applied to the defaults
    } cases[] = {
        {{"198.18.2.2"}, [](Options&) {}},
        {{"-vv", "-v", "198.18.2.2"}, [](Options& o) { o.verbose = 3; }},
        {{"-p", "7", "--source-port", "1234", "--dscp", "63", "198.18.2.2"},
         [](Options& o) {
             // Three different numbers in one row show that each option lands in its own field. 63
             // is also the highest DSCP that is taken; Refusals has 64.
             o.port = 7;
             o.sourcePort = 1234;
             o.dscp = 63;
         }},
        {{"--agent-id", "-9223372036854775808", "198.18.2.2"}, [](Options& o) { o.agentId = INT64_MIN; }},
        {{"--agent-id", "4294967296", "--payload-size", "49", "198.18.2.2"},
         [](Options& o) {
             // 4294967296 is 2^32, the first agent id that no longer fits in 32 unsigned bits.
             // From there on the smallest payload is 49 instead of 33, so this row sits exactly on
             // that limit; Refusals has the same id with 48.
             o.agentId = 4294967296;
             o.payloadSize = 49;
         }},
        {{"--payload-size", "33", "198.18.2.2"}, [](Options& o) { o.payloadSize = 33; }},
        {{"--payload-size", "65507", "198.18.2.2"}, [](Options& o) { o.payloadSize = 65507; }},
        {{"--payload-size", "65527", "2001:db8::2"},
         [](Options& o) {
             // IPv6 allows 20 bytes more than IPv4. The 65535 bytes of an IPv4 packet include its
             // 20-byte header and the 8 bytes of UDP, leaving 65507, whereas the IPv6 length field
             // does not count the IPv6 header, leaving 65527.
             o.payloadSize = 65527;
             o.target = "2001:db8::2";
         }},
        // Unpaced: no duration is needed.
        {{"-r", "0", "-d", "0", "198.18.2.2"},
         [](Options& o) {
             // The same -d 0 is refused at the default rate of 10240, so it is the rate of 0 that
             // makes this row valid.
             o.rateKbps = 0;
             o.durationSeconds = 0;
         }},
        {{"-r", "281479271743", "-d", "65535", "198.18.2.2"},
         [](Options& o) {
             // Both values are the largest ones taken, and they are taken together. One more on
             // either side, 281479271744 or 65536, is refused in the tests below.
             o.rateKbps = 281479271743;
             o.durationSeconds = 65535;
         }},
        {{"-i", "lo", "-s", "2001:db8::1", "-a", "198.18.2.2"},
         [](Options& o) {
             // This source is of another family than the target, which refusalOf() would refuse.
             // It passes here because this test stops after checkForDestination() and never calls
             // checkSourceAddress().
             o.interfaceName = "lo";
             o.sourceIp = "2001:db8::1";
             o.asymmetric = true;
         }},
        {{"fe80::1%lo"}, [](Options& o) { o.target = "fe80::1%lo"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Options expected;
        // The defaults of the command line are written out as numbers, so a change to one of them
        // fails here. The fields not set, such as sourcePort, dscp and agentId, are expected to
        // keep what a fresh Options holds.
        expected.port = 5000;
        expected.payloadSize = 1400;
        expected.durationSeconds = 10;
        expected.rateKbps = 10240;
        expected.target = "198.18.2.2";
        c.expect(expected);
        const auto parsed = parse(c.args);
        // The message after << is evaluated only when the assertion fails, that is, when there is
        // a refusal to dereference. The same holds for the other checks of this form.
        ASSERT_FALSE(parsed.refusal) << parsed.refusal->output;
        // The target string is passed as its own resolved address, so the rows can only use
        // address literals, not host names.
        EXPECT_FALSE(CommandLine::checkForDestination(parsed.options, parsed.options.target));
        EXPECT_EQ(describe(expected), describe(parsed.options));
    }
}

TEST(ThroughputUdpCommandLineParse, SourceAddressOwnedByTheInterface) {
    EXPECT_FALSE(refusalOf({"-i", "lo", "-s", "127.0.0.1", "127.0.0.1"}));
    // An alias-style name, lo:1, has to be accepted for an address of lo. The target does not need
    // to be reachable through lo: it only has to be of the same family as the source.
    EXPECT_FALSE(refusalOf({"-i", "lo:1", "-s", "127.0.0.1", "198.18.2.2"}));
}

TEST(ThroughputUdpCommandLineParse, Refusals) {
    const std::string usage = CommandLine::usage(NAME);
    // Two wordings for --payload-size show which limit was hit. -1 and 65528 are outside what
    // either family allows and give "bytes, up to 65527"; 65508 is below that limit but too large
    // for an IPv4 target, so it gives the range for that target, "33..65507 bytes".
    const struct {
        std::vector<std::string> args;
        const char* line; // without its newline; nullptr: the usage text
        // It is 1 in every row, also for -h and --help: asking for help is handled as a refusal
        // whose output is the usage text.
        int exitCode;
    } cases[] = {
        {{}, nullptr, 1},
        {{"-v", "-r", "100"}, nullptr, 1},
        {{"-h"}, nullptr, 1},
        {{"--help", "198.18.2.2"}, nullptr, 1},
        {{"-i", "eth0", "198.18.2.2"}, nullptr, 1},
        {{"-s", "198.18.1.2", "198.18.2.2"}, nullptr, 1},
        {{"198.18.2.2", "198.18.2.3"}, nullptr, 1},
        {{"-r", "10", "--rate", "20", "198.18.2.2"}, "an argument was specified multiple times", 1},
        {{"--bogus", "198.18.2.2"}, "unrecognised option '--bogus'", 1},
        {{"198.18.2.2", "-r"}, "the required argument for option '--rate' is missing", 1},
        // A repeated -v is a count, not a repetition: the next check speaks.
        {{"-v", "-v", "-p", "0", "198.18.2.2"}, "invalid value for --port: '0' (1..65535)", 1},
        {{"-p", "70000", "198.18.2.2"}, "invalid value for --port: '70000' (1..65535)", 1},
        {{"--source-port", "65536", "198.18.2.2"}, "invalid value for --source-port: '65536' (0..65535)", 1},
        {{"-r", "abc", "198.18.2.2"}, "invalid value for --rate: 'abc' (kbit/s, 0 for unpaced)", 1},
        {{"-r", "-5", "198.18.2.2"}, "invalid value for --rate: '-5' (kbit/s, 0 for unpaced)", 1},
        {{"-r", "99999999999999999999", "198.18.2.2"},
         "invalid value for --rate: '99999999999999999999' (kbit/s, 0 for unpaced)",
         1},
        {{"-r", "281479271744", "198.18.2.2"}, "invalid value for --rate: '281479271744' (kbit/s, 0 for unpaced)", 1},
        {{"-d", "1.5", "198.18.2.2"}, "invalid value for --stream-duration: '1.5' (seconds, 0..65535)", 1},
        {{"-d", "-1", "198.18.2.2"}, "invalid value for --stream-duration: '-1' (seconds, 0..65535)", 1},
        {{"--dscp", "64", "198.18.2.2"}, "invalid value for --dscp: '64' (0..63)", 1},
        {{"--dscp", "-1", "198.18.2.2"}, "invalid value for --dscp: '-1' (0..63)", 1},
        {{"--agent-id", "x1", "198.18.2.2"}, "invalid value for --agent-id: 'x1' (a 64-bit integer)", 1},
        {{"--agent-id", "9223372036854775808", "198.18.2.2"},
         "invalid value for --agent-id: '9223372036854775808' (a 64-bit integer)",
         1},
        {{"--payload-size", "-1", "198.18.2.2"}, "invalid value for --payload-size: '-1' (bytes, up to 65527)", 1},
        {{"-d", "0", "198.18.2.2"}, "the stream duration must be at least 1 second at a rate above 0", 1},
        {{"-i", "lo", "-s", "not-an-address", "198.18.2.2"}, "invalid source address not-an-address", 1},
        {{"--payload-size", "32", "198.18.2.2"}, "invalid value for --payload-size: '32' (33..65507 bytes)", 1},
        {{"--payload-size", "65508", "198.18.2.2"}, "invalid value for --payload-size: '65508' (33..65507 bytes)", 1},
        {{"--payload-size", "65528", "2001:db8::2"},
         "invalid value for --payload-size: '65528' (bytes, up to 65527)",
         1},
        {{"--payload-size", "32", "2001:db8::2"}, "invalid value for --payload-size: '32' (33..65527 bytes)", 1},
        {{"--payload-size", "48", "--agent-id", "4294967296", "198.18.2.2"},
         "invalid value for --payload-size: '48' (49..65507 bytes)",
         1},
        // No such interface, named; a zone names an interface too.
        {{"-i", "vx-no-such-if", "-s", "198.18.1.2", "198.18.2.2"}, "unknown interface vx-no-such-if", 1},
        {{"fe80::1%vx-no-such-if"}, "unknown interface vx-no-such-if", 1},
        {{"fe80::1%4294967295"}, "unknown interface 4294967295", 1},
        // A source the interface does not own, or of the other family than the target.
        {{"-i", "lo", "-s", "198.18.1.2", "198.18.2.2"},
         "source address 198.18.1.2 is not an address of interface lo",
         1},
        {{"-i", "lo", "-s", "2001:db8::2", "2001:db8::1"},
         "source address 2001:db8::2 is not an address of interface lo",
         1},
        {{"-i", "lo", "-s", "::1", "198.18.2.2"}, "source address ::1 is not of the target's family", 1},
        {{"-i", "lo", "-s", "127.0.0.1", "2001:db8::2"}, "source address 127.0.0.1 is not of the target's family", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto refusal = refusalOf(c.args);
        // This has to be an ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(refusal);
        // The newline is added only to the one-line messages; the usage text brings its own line
        // ends and is compared whole.
        EXPECT_EQ(c.line ? std::string(c.line) + "\n" : usage, refusal->output);
        EXPECT_EQ(c.exitCode, refusal->exitCode);
    }
}

// Each numeric option at the edges of its range: the last value in is
// taken, the first one out is refused with one line and exit code 1.
TEST(ThroughputUdpCommandLineParse, NumericOptionEdges) {
    // -4294967215 is chosen because it would wrap to a valid port in 32 bits: adding 4294967296
    // gives 81. The row shows that the value is refused by its real size. The agent id rows sit on
    // both sides of 2^32: 4294967295 still goes with a payload of 33, while the largest id is
    // given the 49 it needs.
    const struct {
        std::vector<std::string> args;
        const char* line; // without its newline; nullptr: taken
    } cases[] = {
        {{"--source-port", "0", "198.18.2.2"}, nullptr},
        {{"--source-port", "65535", "198.18.2.2"}, nullptr},
        {{"--source-port", "-1", "198.18.2.2"}, "invalid value for --source-port: '-1' (0..65535)"},
        {{"-p", "1", "198.18.2.2"}, nullptr},
        {{"-p", "65535", "198.18.2.2"}, nullptr},
        {{"-p", "-1", "198.18.2.2"}, "invalid value for --port: '-1' (1..65535)"},
        {{"-p", "65536", "198.18.2.2"}, "invalid value for --port: '65536' (1..65535)"},
        {{"-p", "-4294967215", "198.18.2.2"}, "invalid value for --port: '-4294967215' (1..65535)"},
        {{"--dscp", "0", "198.18.2.2"}, nullptr},
        {{"--dscp", "63", "198.18.2.2"}, nullptr},
        {{"--agent-id", "9223372036854775807", "--payload-size", "49", "198.18.2.2"}, nullptr},
        {{"--agent-id", "-9223372036854775809", "198.18.2.2"},
         "invalid value for --agent-id: '-9223372036854775809' (a 64-bit integer)"},
        {{"--agent-id", "4294967295", "--payload-size", "33", "198.18.2.2"}, nullptr},
        {{"--payload-size", "65527", "198.18.2.2"}, "invalid value for --payload-size: '65527' (33..65507 bytes)"},
        {{"-d", "1", "198.18.2.2"}, nullptr},
        {{"-d", "65535", "198.18.2.2"}, nullptr},
        {{"-d", "65536", "198.18.2.2"}, "invalid value for --stream-duration: '65536' (seconds, 0..65535)"},
        {{"-r", "0", "198.18.2.2"}, nullptr},
        {{"-r", "1", "198.18.2.2"}, nullptr},
        {{"-r", "-1", "198.18.2.2"}, "invalid value for --rate: '-1' (kbit/s, 0 for unpaced)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto refusal = refusalOf(c.args);
        // A row without a line must pass every check in refusalOf(), not just the parsing. It ends
        // here, since there is no refusal to look into.
        if (c.line == nullptr) {
            EXPECT_FALSE(refusal) << refusal->output;
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(std::string(c.line) + "\n", refusal->output);
        EXPECT_EQ(1, refusal->exitCode);
    }
}

// ---------------------------------------------------------------------------
// As a program

const std::string PROGRAM = std::string(VX_BINARY_DIR) + "/src/vx-udprate";

// An exitCode of -1 means that the command could not be started or did not exit normally. The
// tests expect 1, so neither case can pass for a refusal.
struct ProgramRun {
    int exitCode = -1;
    std::string output;
};

// Single quotes make the shell take the word literally, including spaces, % and $. An empty word
// becomes '' and so remains an argument of its own.
std::string quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting opened again: a'b becomes 'a'\''b'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

ProgramRun runWith(const std::vector<std::string>& args, const std::string& prefix = std::string()) {
    // The prefix goes in unquoted, so that the shell splits it into a command and its options. It
    // must end with a space, or it would run into the first word of the program's command.
    std::string command = prefix;
    for (const auto& word : vx::test::programCommand(PROGRAM)) {
        command += quote(word) + " ";
    }
    for (const auto& a : args) {
        command += quote(a) + " ";
    }
    // popen() reads only standard output, so standard error is joined to it; the tests therefore
    // see both as one text and cannot tell which stream a line came from.
    command += " 2>&1 </dev/null";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> chunk;
    size_t n;
    // The output is read to its end before pclose(). Closing the pipe earlier could end a program
    // that is still writing with SIGPIPE and change its exit status.
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        run.output.append(chunk.data(), n);
    }
    const int status = pclose(pipe);
    // The status is that of the shell popen() started. A program killed by a signal shows up
    // either as -1 or as the shell's 128 plus the signal number, so it is not mistaken for exit
    // code 1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string usageText() {
    // The text is compared character by character, so the column padding counts, and so does the
    // space before the line break after "in conjunction with" in the --interface entry. PROGRAM
    // stands where the program prints the name it was started with.
    return "Usage:\n"
           "\n" +
           PROGRAM +
           " [options] <target-ip>\n"
           "\n"
           "Options:\n"
           "  -h [ --help ]                      produce this help message\n"
           "  -v [ --verbose ]                   verbosity level: -v, -vv, or -vvv\n"
           "  --source-port arg (=0)             the source probe port, 0=random\n"
           "  -p [ --port ] arg (=5000)          the destination probe port\n"
           "  -i [ --interface ] arg             interface (use in conjunction with \n"
           "                                     --source-ip option)\n"
           "  -s [ --source-ip ] arg             source IP address (use in conjunction with\n"
           "                                     --interface option)\n"
           "  --dscp arg (=0)                    DSCP value (decimal), 0=best effort\n"
           "  --agent-id arg (=0)                the agent id to use\n"
           "  --payload-size arg (=1400)         payload size to use\n"
           "  -d [ --stream-duration ] arg (=10) duration in seconds\n"
           "  -r [ --rate ] arg (=10240)         rate in kbps\n"
           "  -a [ --asymmetric-interfaces ]     Support separate ingress/egress interfaces\n"
           "\n";
}

// A stream that ended short of its plan says why in one line; one that
// kept to it says nothing.
TEST(ThroughputUdpCommandLineParse, Shortfall) {
    using vx::ravlet::prober::ProbeTaskResult;
    const struct {
        int status;
        // For CUSTOM_MESSAGE this text is the reason at the end of the line. For
        // UNREACHABLE_TX_RATE it is not shown, and the line says "the rate could not be kept up"
        // instead.
        const char* text;
        uint64_t sent;
        // With 0 there is no planned count to compare with: a failed stream then reads "after 0
        // datagrams" without the "of", and a successful one that sent 5000 is not reported as
        // short.
        uint64_t planned;
        const char* line; // nullptr: nothing
    } cases[] = {
        {ProbeTaskResult::SUCCESS, "SUCCESS", 10, 10, nullptr},
        {ProbeTaskResult::SUCCESS, "SUCCESS", 5000, 0, nullptr},
        {ProbeTaskResult::CUSTOM_MESSAGE, "Failed writing to socket: Message too long", 1, 9,
         "The stream ended after 1 of 9 datagrams: Failed writing to socket: Message too long"},
        {ProbeTaskResult::CUSTOM_MESSAGE, "Failed writing to socket: Network is unreachable", 0, 0,
         "The stream ended after 0 datagrams: Failed writing to socket: Network is unreachable"},
        {ProbeTaskResult::UNREACHABLE_TX_RATE, "UNREACHABLE_TX_RATE", 700, 1000,
         "The stream ended after 700 of 1000 datagrams: the rate could not be kept up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto line = CommandLine::shortfall(c.status, c.text, c.sent, c.planned);
        if (c.line == nullptr) {
            EXPECT_FALSE(line) << *line;
        } else {
            ASSERT_TRUE(line);
            EXPECT_EQ(c.line, *line);
        }
    }
}

// This calls usage() directly and does not use the fixture, so it also runs when the program
// itself has not been built.
TEST(ThroughputUdpCommandLineParse, UsageText) { EXPECT_EQ(usageText(), CommandLine::usage(PROGRAM)); }

class ThroughputUdpCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so without the program these
        // tests are reported as skipped and not as failed.
        if (access(PROGRAM.c_str(), X_OK) != 0) {
            GTEST_SKIP() << PROGRAM << " is not built";
        }
    }
};

// These are the usage rows of Refusals, now through the real program. There is no branch for the
// user id: the usage text has to come before the capability check, for root and for others alike.
// Whether eth0 exists does not matter, as -i without -s is already incomplete.
TEST_F(ThroughputUdpCommandLine, UsageTextWhereverTheCommandLineIsIncomplete) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-v", "-r", "100"},
        {"-h"},
        {"--help", "198.18.2.2"},
        {"-i", "eth0", "198.18.2.2"},
        {"-s", "198.18.1.2", "198.18.2.2"},
        {"198.18.2.2", "198.18.2.3"},
    };
    for (const auto& args : cases) {
        std::string text;
        for (const auto& a : args) {
            text += a + " ";
        }
        SCOPED_TRACE(text);
        const ProgramRun run = runWith(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, usageText());
    }
}

TEST_F(ThroughputUdpCommandLine, RefusalsGiveOneLineAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
        /// Checked after the capability: without it, that refusal comes first.
        bool pastCapabilityCheck = false;
    };
    // The rows without the flag are refused from the words of the command line alone, which is why
    // a payload of 65528 has none while 65508 does: the latter depends on the target's family. The
    // last row needs a name lookup, and .invalid is a reserved domain that does not resolve.
    const std::vector<Case> cases = {
        {{"-r", "10", "--rate", "20", "198.18.2.2"}, "an argument was specified multiple times"},
        {{"--bogus", "198.18.2.2"}, "unrecognised option '--bogus'"},
        {{"198.18.2.2", "-r"}, "the required argument for option '--rate' is missing"},
        // A repeated -v is a count, not a repetition: the next check speaks.
        {{"-v", "-v", "-p", "0", "198.18.2.2"}, "invalid value for --port: '0' (1..65535)"},
        {{"-p", "70000", "198.18.2.2"}, "invalid value for --port: '70000' (1..65535)"},
        {{"--source-port", "65536", "198.18.2.2"}, "invalid value for --source-port: '65536' (0..65535)"},
        {{"-r", "abc", "198.18.2.2"}, "invalid value for --rate: 'abc' (kbit/s, 0 for unpaced)"},
        {{"-r", "-5", "198.18.2.2"}, "invalid value for --rate: '-5' (kbit/s, 0 for unpaced)"},
        {{"-r", "99999999999999999999", "198.18.2.2"},
         "invalid value for --rate: '99999999999999999999' (kbit/s, 0 for unpaced)"},
        {{"-d", "1.5", "198.18.2.2"}, "invalid value for --stream-duration: '1.5' (seconds, 0..65535)"},
        {{"-d", "-1", "198.18.2.2"}, "invalid value for --stream-duration: '-1' (seconds, 0..65535)"},
        {{"--dscp", "64", "198.18.2.2"}, "invalid value for --dscp: '64' (0..63)"},
        {{"--agent-id", "x1", "198.18.2.2"}, "invalid value for --agent-id: 'x1' (a 64-bit integer)"},
        {{"--payload-size", "-1", "198.18.2.2"}, "invalid value for --payload-size: '-1' (bytes, up to 65527)"},
        {{"-d", "0", "198.18.2.2"}, "the stream duration must be at least 1 second at a rate above 0"},
        {{"-i", "lo", "-s", "not-an-address", "198.18.2.2"}, "invalid source address not-an-address"},
        {{"--payload-size", "32", "198.18.2.2"}, "invalid value for --payload-size: '32' (33..65507 bytes)", true},
        {{"--payload-size", "65508", "198.18.2.2"},
         "invalid value for --payload-size: '65508' (33..65507 bytes)",
         true},
        {{"--payload-size", "65528", "2001:db8::2"}, "invalid value for --payload-size: '65528' (bytes, up to 65527)"},
        {{"--payload-size", "48", "--agent-id", "4294967296", "198.18.2.2"},
         "invalid value for --payload-size: '48' (49..65507 bytes)",
         true},
        {{"nonexistent.invalid"}, "invalid destination nonexistent.invalid", true},
    };
    // Being root is taken as having CAP_NET_RAW. The test runs either way and only changes what it
    // expects from the flagged rows.
    const bool capable = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ProgramRun run = runWith(c.args);
        EXPECT_EQ(run.exitCode, 1);
        // For example, --payload-size 32 gives the capability line to an ordinary user and
        // "33..65507 bytes" to root.
        if (c.pastCapabilityCheck && !capable) {
            EXPECT_EQ(run.output, PROGRAM + " must possess the CAP_NET_RAW capability\n");
        } else {
            EXPECT_EQ(run.output, c.line + "\n");
        }
    }
}

TEST_F(ThroughputUdpCommandLine, MissingRawNetworkCapabilityIsRefused) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to take the capability away";
    }
    // Both sets have to lose the capability: when root executes a program, its permitted
    // capabilities are made up from the inheritable and the bounding set together. The arguments
    // are valid, so the capability is the only thing left to refuse.
    const ProgramRun run =
        runWith({"-r", "10", "198.18.2.2"}, "/usr/bin/setpriv --inh-caps=-net_raw --bounding-set=-net_raw ");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, PROGRAM + " must possess the CAP_NET_RAW capability\n");
}

TEST_F(ThroughputUdpCommandLine, ConnectionFailureIsLoggedAtErrorAndExitsOne) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs CAP_NET_RAW to get past the capability check";
    }
    // The source port is held by a socket that shares it with nobody.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in the address is still 0, so the kernel picks a free one. No address or port reuse
    // option is set on the socket, which is what keeps others from binding the same port.
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // This overwrites the address with the one actually bound, which is the only way to learn the
    // port; it is in network byte order, hence ntohs() below.
    ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length));
    const std::string port = std::to_string(ntohs(address.sin_port));
    const ProgramRun run = runWith({"-i", "lo", "-s", "127.0.0.1", "--source-port", port, "-d", "1", "127.0.0.1"});
    ::close(holder);
    EXPECT_EQ(run.exitCode, 1);
    // rfind() with position 0 only matches at the start of the output. The reason after the prefix
    // is left open.
    EXPECT_EQ(run.output.rfind("Error creating connection: ", 0), 0u) << run.output;
    // The first newline has to be the last character, so there is exactly one line. Empty output
    // would satisfy this comparison, as both sides would be npos, but the check above has already
    // failed then.
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
}

// A source the interface does not own, and one of the other family than
// the target: refused before anything is set up, as vx-pathsize refuses them.
TEST_F(ThroughputUdpCommandLine, UnusableSourceAddressIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs CAP_NET_RAW to get past the capability check";
    }
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"-i", "lo", "-s", "198.18.255.1", "-d", "1", "127.0.0.1"},
         "source address 198.18.255.1 is not an address of interface lo"},
        {{"-i", "lo", "-s", "::1", "-d", "1", "127.0.0.1"}, "source address ::1 is not of the target's family"},
        {{"-i", "lo", "-s", "127.0.0.1", "-d", "1", "::1"}, "source address 127.0.0.1 is not of the target's family"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ProgramRun run = runWith(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, std::string(c.line) + "\n");
    }
}

// Unlike the source address test above, this one is not skipped for ordinary users: an unknown
// interface has to be reported before the capability check, whether it comes from -i or from the
// zone of the target.
TEST_F(ThroughputUdpCommandLine, UnknownInterfaceIsNamed) {
    // The element type is spelled out because a range-for cannot deduce it from nested braces
    // alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-i", "vx-no-such-if", "-s", "127.0.0.1", "-d", "1", "127.0.0.1"},
          std::vector<std::string>{"-d", "1", "fe80::1%vx-no-such-if"}}) {
        const ProgramRun run = runWith(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "unknown interface vx-no-such-if\n");
    }
}

} // namespace
