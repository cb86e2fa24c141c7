// Interoperability of the SIP OPTIONS probe: a real SIP server in a network
// namespace answers our request and our matcher recognises its answer; an
// independent dissector (tshark) reads our request as well-formed SIP.
// Needs root for the namespaces; skips with the reason otherwise.

#include "lab/Lab.h"
#include "lab/NamespacePair.h"
#include "net/SipHeader.h"
#include "support/SipServer.h"

#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <tins/tins.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using vx::lab::NamespacePair;
using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::SipHeader;
using vx::test::SipServer;
using vx::test::TempDir;

namespace {

const char* const CLIENT_ADDRESS = NamespacePair::CLIENT_ADDRESS;
const char* const SERVER_ADDRESS = NamespacePair::SERVER_ADDRESS;
const uint16_t SERVER_PORT = 5060;
const char* const TSHARK = "/usr/bin/tshark";

// Runs a command through the shell; its output and exit status. Standard
// error goes into the output too unless dropped.
int shell(const std::string& command, std::string* output = nullptr, bool withErrors = true) {
    const vx::lab::CommandResult result =
        vx::lab::runProgram({"sh", "-c", command + (withErrors ? "" : " 2>/dev/null")});
    if (output != nullptr)
        *output = result.output;
    return result.status;
}

sockaddr_in serverAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(SERVER_PORT);
    inet_pton(AF_INET, SERVER_ADDRESS, &address.sin_addr);
    return address;
}

// The Via branch parameter of a request, as its text carries it: the
// server's answer repeats it.
std::string viaBranch(const std::string& request) {
    const std::size_t start = request.find("branch=");
    if (start == std::string::npos)
        return std::string();
    return request.substr(start, request.find_first_of(";\r\n", start) - start);
}

// Sends the probe (again, while the server starts) until its answer comes:
// at most 30 tries of 200 ms. A busy server answers every copy of a probe
// sent again: an answer without this probe's branch is an earlier probe's,
// and is passed over.
std::string exchange(int fd, const std::string& probe) {
    const sockaddr_in to = serverAddress();
    const std::string branch = viaBranch(probe);
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
            return std::string();
        pollfd wait{fd, POLLIN, 0};
        while (poll(&wait, 1, 200) == 1) {
            char buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            const std::string answer(buffer, static_cast<std::size_t>(n));
            if (answer.find(branch) != std::string::npos)
                return answer;
        }
    }
    return std::string();
}

const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

} // namespace

TEST(SipLab, RealServerAnswersOurOptionsProbe) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create network namespaces";
    if (!SipServer::unavailableReason().empty())
        GTEST_SKIP() << SipServer::unavailableReason();
    NamespacePair lab;
    if (!lab.error().empty())
        GTEST_SKIP() << "cannot create network namespaces: " << lab.error();
    ASSERT_TRUE(lab.linksRun()) << "the veth pair never ran";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());

    const int fd = lab.clientUdpSocket();
    ASSERT_GE(fd, 0) << "no socket in the client namespace";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, CLIENT_ADDRESS, &local.sin_addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    socklen_t length = sizeof(local);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length));
    const uint16_t localPort = ntohs(local.sin_port);

    SipServer server(lab.server(), dir.path(), SERVER_ADDRESS, SERVER_PORT);
    ASSERT_TRUE(server.started());

    SipHeader live = SipHeader::createOptionsRequest(CLIENT_ADDRESS, localPort, Layer4Protocol::UDP,
                                                     "sip:alice@198.18.0.1", "sip:bob@198.18.0.2", 0);
    live.incrementCSeq();
    const std::string firstProbe = live.toString();
    const std::string firstAnswer = exchange(fd, firstProbe);
    ASSERT_FALSE(firstAnswer.empty()) << "no answer from the SIP server; its log:\n" << server.log();

    // The reference is the probe as sent, parsed back from its bytes.
    const SipHeader firstSent(bytes(firstProbe), firstProbe.size(), "", 0, Layer4Protocol::UDP);
    EXPECT_TRUE(firstSent.matchesResponse(bytes(firstAnswer), firstAnswer.size())) << firstAnswer;
    EXPECT_EQ(200, SipHeader::parseStatusCode(bytes(firstAnswer), firstAnswer.size())) << firstAnswer;

    // The next probe is a transaction of its own: its answer is not the first one's.
    live.incrementCSeq();
    live.generateBranch();
    live.generateCallId();
    const std::string secondProbe = live.toString();
    const std::string secondAnswer = exchange(fd, secondProbe);
    ASSERT_FALSE(secondAnswer.empty()) << server.log();
    const SipHeader secondSent(bytes(secondProbe), secondProbe.size(), "", 0, Layer4Protocol::UDP);
    EXPECT_TRUE(secondSent.matchesResponse(bytes(secondAnswer), secondAnswer.size())) << secondAnswer;
    EXPECT_FALSE(firstSent.matchesResponse(bytes(secondAnswer), secondAnswer.size()));
    EXPECT_FALSE(secondSent.matchesResponse(bytes(firstAnswer), firstAnswer.size()));

    // A request the server refuses still answers its own probe, with the refusal's status.
    SipHeader other = SipHeader::createOptionsRequest(CLIENT_ADDRESS, localPort, Layer4Protocol::UDP,
                                                      "sip:alice@198.18.0.1", "sip:bob@198.18.0.2", 0);
    other.setMethod(6); // BYE
    other.incrementCSeq();
    const std::string bye = other.toString();
    const std::string refusal = exchange(fd, bye);
    ASSERT_FALSE(refusal.empty()) << server.log();
    EXPECT_EQ(404, SipHeader::parseStatusCode(bytes(refusal), refusal.size())) << refusal;
    EXPECT_TRUE(
        SipHeader(bytes(bye), bye.size(), "", 0, Layer4Protocol::UDP).matchesResponse(bytes(refusal), refusal.size()));
    close(fd);
    server.stop();
}

namespace {

// One frame of our request written to a capture file, as a sniffer would see it.
void writeCapture(const std::string& path, const std::vector<uint8_t>& frame) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    ASSERT_NE(nullptr, dead);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(nullptr, dumper) << pcap_geterr(dead);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000;
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// Numbers of the frames tshark marks as malformed or with any expert note.
std::string framesWithMarks(const std::string& capture) {
    std::string frames;
    const int status =
        shell(std::string(TSHARK) + " -n -r " + capture + " -Y '_ws.malformed || _ws.expert' -T fields -e frame.number",
              &frames, false);
    return status == 0 ? frames : "tshark failed";
}

} // namespace

TEST(SipLab, DissectorReadsOurRequestAsWellFormedSip) {
    if (access(TSHARK, X_OK) != 0)
        GTEST_SKIP() << TSHARK << " is not installed (scripts/install-deps installs it)";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());

    struct Case {
        const char* name;
        bool ipv6;
        const char* local;
        const char* remote;
        const char* from;
        const char* to;
    } cases[] = {
        {"ipv4", false, "198.18.0.1", "198.18.0.2", "sip:alice@198.18.0.1", "sip:bob@198.18.0.2"},
        {"ipv6", true, "2001:db8::1", "2001:db8::2", "\"Alice\" <sip:alice@[2001:db8::1]>",
         "sip:bob@[2001:db8::2]:5060"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SipHeader request = SipHeader::createOptionsRequest(c.local, 5060, Layer4Protocol::UDP, c.from, c.to, 0);
        request.incrementCSeq();
        request.setUserAgentIds(12, 34, 5);
        const std::vector<uint8_t> payload = request.toBytes();

        Tins::EthernetII frame;
        if (c.ipv6)
            frame = Tins::EthernetII() / Tins::IPv6(c.remote, c.local) / Tins::UDP(5060, 5060) /
                    Tins::RawPDU(payload.data(), static_cast<uint32_t>(payload.size()));
        else
            frame = Tins::EthernetII() / Tins::IP(c.remote, c.local) / Tins::UDP(5060, 5060) /
                    Tins::RawPDU(payload.data(), static_cast<uint32_t>(payload.size()));
        const std::string capture = (dir.path() / (std::string(c.name) + ".pcap")).string();
        writeCapture(capture, frame.serialize());

        std::string decoded;
        ASSERT_EQ(0, shell(std::string(TSHARK) + " -n -r " + capture + " -V", &decoded)) << decoded;
        EXPECT_NE(std::string::npos, decoded.find("Session Initiation Protocol (OPTIONS)")) << decoded;
        EXPECT_NE(std::string::npos, decoded.find("Request-Line: OPTIONS sip:bob@")) << decoded;
        EXPECT_NE(std::string::npos, decoded.find("Call-ID: " + request.getCallId())) << decoded;
        EXPECT_NE(std::string::npos, decoded.find("Sequence Number: 1")) << decoded;
        EXPECT_NE(std::string::npos, decoded.find("Method: OPTIONS")) << decoded;
        EXPECT_EQ(std::string::npos, decoded.find("Malformed")) << decoded;
        EXPECT_EQ(std::string::npos, decoded.find("Expert Info (Warning")) << decoded;
        EXPECT_EQ(std::string::npos, decoded.find("Expert Info (Error")) << decoded;

        EXPECT_EQ("", framesWithMarks(capture));
    }

    // The check above is not vacuous: a header without its colon is marked.
    const std::string good = SipHeader::createOptionsRequest("198.18.0.1", 5060, Layer4Protocol::UDP,
                                                             "sip:alice@198.18.0.1", "sip:bob@198.18.0.2", 0)
                                 .toString();
    std::string broken = good;
    broken.replace(broken.find("Max-Forwards:"), 13, "Max-Forwards");
    const std::vector<uint8_t> payload(broken.begin(), broken.end());
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IP("198.18.0.2", "198.18.0.1") / Tins::UDP(5060, 5060) /
                             Tins::RawPDU(payload.data(), static_cast<uint32_t>(payload.size()));
    const std::string capture = (dir.path() / "broken.pcap").string();
    writeCapture(capture, frame.serialize());
    EXPECT_EQ("1\n", framesWithMarks(capture));
}
