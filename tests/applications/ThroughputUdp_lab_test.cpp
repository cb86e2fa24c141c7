// vx-udprate run as root in the client of a namespace lab whose router's link
// towards the target has MTU 1400: what it says when a stream fails, and a
// link-local target with its zone.

#include "lab/Lab.h"
#include "support/Eventually.h"
#include "support/PidsCgroup.h"
#include "support/RunningProgram.h"
#include "support/SignalDuringLookup.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace {

const std::string PROGRAM = std::string(VX_BINARY_DIR) + "/src/vx-udprate";

class ThroughputUdpProgramLab : public vx::lab::LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(vx::lab::LabOptions()); }
};

// Datagrams above the path MTU cannot pass with don't-fragment: once the
// router's report is in, the sends fail. Without -v the program still says
// why, on standard error, and its exit status stays 0; with -v the engine's
// counters at the end agree with what it says.
TEST_F(ThroughputUdpProgramLab, StreamAboveThePathMtuSaysWhyWithoutVerbose) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto& target = lab().target().linkTo("router");
        const std::string command =
            PROGRAM + " -p 5001 --payload-size 1450 -r 2000 -d 2 " + (ipv6 ? target.ipv6 : target.ipv4).to_string();
        // First, before the client knows the path's MTU: datagrams leave
        // until the router's report is in.
        const auto verbose = lab().run(lab().client(), command + " -v 2>&1", 30);
        EXPECT_EQ(0, verbose.status) << verbose.output;
        std::smatch ended;
        std::smatch stats;
        ASSERT_TRUE(std::regex_search(verbose.output, ended, std::regex(R"(The stream ended after (\d+) of \d+)")))
            << verbose.output;
        ASSERT_TRUE(std::regex_search(verbose.output, stats,
                                      std::regex(R"(Stats: packets \(sent/recv/errors\): (\d+)/\d+/(\d+); )"
                                                 R"(bytes \(sent/recv\): (\d+)/)")))
            << verbose.output;
        EXPECT_EQ(ended[1], stats[1]);
        EXPECT_LE(1, std::stoi(stats[2]));
        EXPECT_EQ(std::stoull(stats[1]) * (1450 + (ipv6 ? 48 : 28)), std::stoull(stats[3]));
        const auto errors = lab().run(lab().client(), command + " 2>&1 >/dev/null", 30);
        EXPECT_EQ(0, errors.status) << errors.output;
        EXPECT_TRUE(std::regex_match(
            errors.output,
            std::regex(R"(The stream ended after \d+ of \d+ datagrams: Failed writing to socket: Message too long\n)")))
            << errors.output;
        const auto output = lab().run(lab().client(), command + " 2>/dev/null", 30);
        EXPECT_EQ(0, output.status);
        EXPECT_EQ("", output.output);
    }
}

// A link-local target is reached through the interface its zone names.
TEST_F(ThroughputUdpProgramLab, LinkLocalTargetGoesOutThroughItsZone) {
    const std::string ifname = lab().client().linkTo("router").ifname;
    const auto shown =
        lab().run(lab().router(), "ip -6 -o addr show dev " + lab().router().linkTo("client").ifname + " scope link");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown.output, m, std::regex(R"(inet6 (fe80::[0-9a-f:]+)/)"))) << shown.output;
    const std::string target = m[1].str() + "%" + ifname;
    const auto run =
        lab().run(lab().client(), PROGRAM + " -vv -p 5001 --payload-size 200 -r 100 -d 1 " + target + " 2>&1", 30);
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Task started: Interface: " + ifname + "; ")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(" > " + target + ":5001 (UDP)")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("The stream ended")) << run.output;
}

// A stream that keeps to its plan says nothing without -v.
TEST_F(ThroughputUdpProgramLab, StreamWithinThePathMtuSaysNothing) {
    const std::string command =
        PROGRAM + " -p 5001 --payload-size 1000 -r 400 -d 1 " + lab().target().linkTo("router").ipv4.to_string();
    const auto run = lab().run(lab().client(), command, 30);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.output);
}

// A stream stopped by SIGINT or SIGTERM, whatever its pacing: it ends at
// once as a stream ends, its figures in its "Task is done (" line say it was
// stopped, no shortfall is told, and the process ends by the signal.
TEST_F(ThroughputUdpProgramLab, AStoppedStreamEndsAtOnceByTheSignal) {
    const struct {
        const char* pacing;
        const char* rate;
        int signal;
    } cases[] = {{"timers", "400", SIGINT},
                 {"busy wait", "2000000", SIGTERM},
                 {"unpaced", "0", SIGINT},
                 {"timers, a closed terminal", "400", SIGHUP}};
    constexpr uint16_t PORT = 5002;
    // The target's receiving socket, so that the datagrams show the stream runs.
    const int receiver = lab().runIn(lab().target(), [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_LE(0, receiver);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address));
    const auto arrived = [receiver] {
        char datagram[2048];
        return recv(receiver, datagram, sizeof datagram, MSG_DONTWAIT) > 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pacing);
        while (arrived()) {
        }
        vx::test::RunningProgram program(lab().client().netns,
                                         {PROGRAM, "-v", "-p", std::to_string(PORT), "--payload-size", "1000", "-r",
                                          c.rate, "-d", "60", lab().target().linkTo("router").ipv4.to_string()});
        ASSERT_TRUE(vx::test::eventually(arrived, std::chrono::seconds(60))) << program.output();
        program.signal(c.signal);
        // Far less than the stream's minute.
        ASSERT_TRUE(program.waitForEnd(std::chrono::seconds(30))) << program.output();
        EXPECT_TRUE(WIFSIGNALED(program.status()) && WTERMSIG(program.status()) == c.signal)
            << "wait status " << program.status() << "\n"
            << program.output();
        const std::string output = program.output();
        EXPECT_TRUE(std::regex_search(output, std::regex(R"(Task is done \(\d+ ms\): Task stopped\n)"))) << output;
        EXPECT_EQ(std::string::npos, output.find("The stream ended")) << output;
        // What was sent of what the stream was to send: an unpaced one plans
        // its minute, no count.
        const std::regex sent(R"(Stream ended after (\d+) pkts @ [^;]*; (?:(\d+) ms|N/A); (\d+) )");
        std::smatch said;
        ASSERT_TRUE(std::regex_search(output, said, sent)) << output;
        EXPECT_EQ(said[1], said[3]) << output;
        const std::string rest = said.suffix().str();
        if (std::string(c.rate) == "0") {
            const std::string ran = said[2].matched ? said[2].str() : "0";
            EXPECT_EQ(0u, rest.find("datagrams sent in " + ran + " of 60000 planned ms\n")) << output;
        } else {
            EXPECT_TRUE(std::regex_search(rest, std::regex(R"(^of (\d+) planned datagrams sent\n)"))) << output;
        }
    }
    close(receiver);
}

// A reader of the output that goes away (`| head -1`): the next line the
// program writes fails (at the latest its summary), and the stream ends as
// at a signal, by SIGPIPE, with nothing more said.
TEST_F(ThroughputUdpProgramLab, AReaderThatGoesAwayEndsTheStreamBySigpipe) {
    vx::test::RunningProgram program(lab().client().netns,
                                     {PROGRAM, "-v", "-p", "5003", "--payload-size", "1000", "-r", "400", "-d", "3",
                                      lab().target().linkTo("router").ipv4.to_string()},
                                     1);
    ASSERT_TRUE(program.waitForEnd(std::chrono::seconds(30))) << program.output();
    EXPECT_TRUE(WIFSIGNALED(program.status()) && WTERMSIG(program.status()) == SIGPIPE)
        << "wait status " << program.status() << "\n"
        << program.output();
    EXPECT_EQ("ProbeTaskExecutor started with 2 threads.\n", program.output());
}

// With -v the results are the console log's lines, written on the engine's
// threads: when they cannot be written, the program says so on standard
// error, with the reason, and exits with 1. Without -v it writes nothing to
// standard output, and nothing is lost.
TEST_F(ThroughputUdpProgramLab, ResultsThatCannotBeWrittenAreAFailure) {
    const std::string command =
        PROGRAM + " -p 5001 --payload-size 1000 -r 400 -d 1 " + lab().target().linkTo("router").ipv4.to_string();
    const struct {
        const char* output;
        const char* reason;
    } cases[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto verbose = lab().run(lab().client(), command + " -v 2>&1 " + c.output, 30);
        EXPECT_EQ(1, verbose.status) << verbose.output;
        EXPECT_EQ("Error writing to standard output: " + std::string(c.reason) + "\n", verbose.output);
        const auto quiet = lab().run(lab().client(), command + " 2>&1 " + c.output, 30);
        EXPECT_EQ(0, quiet.status) << quiet.output;
        EXPECT_EQ("", quiet.output);
    }
}

// A name lookup that never returns (a name server that never answers):
// there is nothing to clean yet, and SIGINT ends the program at once, by
// SIGINT, not after the clean-up limit of 10 s.
TEST_F(ThroughputUdpProgramLab, ASignalDuringANameLookupEndsTheProgramAtOnce) {
    vx::test::expectSigintEndsTheLookupAtOnce(lab(), PROGRAM);
}

// A thread the system will not start (a container's limit of tasks, a
// service's TasksMax) is an error of the set-up, not an abort: one line that
// says why and exit status 1, also with -v, where the engine says it started
// only once its loop threads run. The program runs in a pids control group
// of its own, whose limit counts its process and each of its threads: the
// signal watcher's thread is refused at 1, the engine's own at 2, its first
// and second loop thread at 3 and 4. A run the system lets start says so
// first.
TEST_F(ThroughputUdpProgramLab, AThreadTheSystemWillNotStartIsAnErrorNotAnAbort) {
    const std::string unavailable = vx::test::PidsCgroup::unavailableReason();
    if (!unavailable.empty()) {
        GTEST_SKIP() << "no pids control group: " << unavailable;
    }
    const std::string error = "Error creating task: Resource temporarily unavailable\n";
    for (const long limit : {1, 2, 3, 4}) {
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE("at most " + std::to_string(limit) + " tasks" + (verbose ? ", -v" : ""));
            const vx::test::PidsCgroup group(limit);
            // Into the group first: `ip netns exec` mounts a /sys of the
            // namespace's own, without the control groups.
            const auto run = vx::lab::runProgram(
                {"sh", "-c",
                 group.enterAndExec("ip netns exec " + lab().client().netns + " " + PROGRAM + (verbose ? " -v" : "") +
                                    " -p 5004 --payload-size 200 -r 100 -d 1 " +
                                    lab().target().linkTo("router").ipv4.to_string() + " 2>&1")},
                30);
            EXPECT_EQ(1, run.status) << run.output;
            EXPECT_EQ(error, run.output);
        }
    }
    const auto started = lab().run(lab().client(),
                                   PROGRAM + " -v -p 5004 --payload-size 200 -r 100 -d 1 " +
                                       lab().target().linkTo("router").ipv4.to_string() + " 2>&1",
                                   30);
    EXPECT_EQ(0, started.status) << started.output;
    EXPECT_EQ(0u, started.output.find("ProbeTaskExecutor started with 2 threads.\n")) << started.output;
}

} // namespace
