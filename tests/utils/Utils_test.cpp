/*
 * Checks small byte, text, checksum, error and address helpers against fixed inputs with known
 * results, often as tables whose current row is named by SCOPED_TRACE. Strings that contain NUL
 * bytes are built with an explicit length, because a plain literal would be cut at the first NUL.
 * Random draws have no fixed result, so their range, spread and mean are sampled in this process.
 * Their seeding shows only in a program's first draw, so the test program is run twice as a child
 * and the draw it prints is parsed and compared.
 */
#include "utils/Utils.h"

#include "support/ChildProcess.h"

#include <boost/asio/error.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_real.hpp>
#include <boost/random/variate_generator.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

TEST(FindBytes, FirstOccurrence) {
    struct Case {
        std::string buffer;
        std::string needle;
        int expected;
    };
    // Expected values are offsets, with -1 for no match; an empty needle matches at 0, even in an
    // empty buffer. In the second row the match tried at offset 1 fails on the byte at offset 4,
    // which itself starts the real match, so a search that skips the bytes already compared would
    // miss it. "ababac" sets the same trap.
    const std::vector<Case> cases = {
        {"aab", "ab", 1},
        {"X\r\n\r\r\n\r\n", "\r\n\r\n", 4},
        {"abc", "", 0},
        {"", "", 0},
        {"", "x", -1},
        {"abc", "abcd", -1},
        {"abcabc", "abc", 0},
        {"xxabc", "abc", 2},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
        {"ababac", "abac", 2},
    };
    for (const auto& c : cases) {
        // PrintToString escapes NUL and control bytes, so the trace stays readable for binary
        // rows.
        SCOPED_TRACE(testing::PrintToString(c.buffer) + " / " + testing::PrintToString(c.needle));
        EXPECT_EQ(c.expected, findBytes(c.buffer.data(), c.buffer.size(), c.needle));
    }
    // Only `length` bytes are searched.
    const char text[] = "abcdef";
    EXPECT_EQ(-1, findBytes(text, 4, "ef"));
    EXPECT_EQ(-1, findBytes(nullptr, 0, "x"));
}

TEST(ToUpper, EveryByte) {
    EXPECT_EQ("OPTIONS SIP:X@Y 2.0\r\n", toUpper("options sip:x@Y 2.0\r\n"));
    // The byte above 0x7f stays as it is, and the NUL does not end the conversion: the letter
    // after it is still raised.
    EXPECT_EQ(std::string("\xe4\0A", 3), toUpper(std::string("\xe4\0a", 3)));
}

TEST(Printable, Classification) {
    struct Case {
        std::string data;
        bool printable;
    };
    // A NUL is accepted as the last byte but not in the middle, and empty data does not count as
    // printable. Whitespace controls such as tab, \v and \f pass, while escape, DEL and bytes
    // above 0x7f do not.
    const std::vector<Case> cases = {
        {"abc", true},
        {std::string("abc\0", 4), true},
        {std::string("ab\0c", 4), false},
        {std::string("\0", 1), true},
        {"", false},
        {"line\r\n\ttab\v\f", true},
        {"\x1b[31m", false},
        {"\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_EQ(c.printable, isPrintable(c.data.data(), c.data.size()));
    }
}

TEST(Printable, MakePrintableReplacesInPlace) {
    // The length 16 takes in the embedded NUL and what follows it. Escape, NUL and 0xff each
    // become one '?', so the size is unchanged, and CR LF is kept.
    std::string data("GET /\r\n\x1b[2J\0\xff ok", 16);
    makePrintable(&data[0], data.size());
    EXPECT_EQ("GET /\r\n?[2J?? ok", data);
    EXPECT_TRUE(isPrintable(data.data(), data.size()));

    // Only the given range changes.
    std::string partial("\x01\x02", 2);
    makePrintable(&partial[0], 1);
    EXPECT_EQ(std::string("?\x02", 2), partial);
}

TEST(HexDump, Format) {
    const uint8_t bytes[] = {0x01, 0xab, 0x00, 0xff, 0x7f};
    EXPECT_EQ("hex: { 01 ab }", hexDump(bytes, 2));
    EXPECT_EQ("hex: { 01 ab 00 ff 7f }", hexDump(bytes, sizeof(bytes)));
    EXPECT_EQ("hex: { }", hexDump(bytes, 0));
    EXPECT_EQ("hex: { }", hexDump(nullptr, 0));
}

uint16_t checksumOf(const std::vector<uint8_t>& bytes) {
    return internetChecksum(bytes.data(), bytes.data() + bytes.size());
}

TEST(InternetChecksum, KnownVectors) {
    // Expected values are for words read in little-endian order, with an odd last byte as the low
    // half: 0x6261 + 0x0063 = 0x62c4, whose complement is 0x9d3b.
    EXPECT_EQ(0x9d3b, checksumOf({'a', 'b', 'c'}));
    EXPECT_EQ(0xffff, checksumOf({}));
    EXPECT_EQ(0xfffe, checksumOf({0x01}));
    // Carries are folded back: 0xffff + 0x0001 wraps to 0x0001.
    EXPECT_EQ(0xfffe, checksumOf({0xff, 0xff, 0x01, 0x00}));
}

TEST(InternetChecksum, Ipv4Header) {
    // 192.168.0.1 -> 192.168.0.199, UDP, TTL 64, DF; checksum 0xb861 on the wire.
    std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    const uint16_t sum = checksumOf(header);
    // The checksum field was zero while summing. Copying the result in native byte order puts its
    // bytes in wire order, so no swap is needed.
    std::memcpy(&header[10], &sum, sizeof(sum));
    EXPECT_EQ(0xb8, header[10]);
    EXPECT_EQ(0x61, header[11]);
    // A header with its checksum in place sums to zero.
    EXPECT_EQ(0, checksumOf(header));
}

TEST(InternetChecksum, LongInputDoesNotOverflow) {
    // 2^17 words of 0xffff overflow a plain 32-bit sum without folding.
    const std::vector<uint8_t> ones(1 << 18, 0xff);
    // 2^17 * 0xffff is 0x1fffe0000, which needs 33 bits. Folded it gives 0xffff, whose complement
    // is 0; the extra byte below then wraps the sum to 1, hence 0xfffe.
    EXPECT_EQ(0, checksumOf(ones));
    std::vector<uint8_t> withOne = ones;
    withOne.push_back(0x01);
    EXPECT_EQ(0xfffe, checksumOf(withOne));
}

TEST(IsConnectionClosed, Classification) {
    using boost::system::error_code;
    using boost::system::system_category;
    namespace error = boost::asio::error;
    // End of file belongs to asio's misc category, not the system one, so the errno values in the
    // loop below do not cover it.
    EXPECT_TRUE(isConnectionClosed(error::eof));
    for (int code : {ECONNABORTED, ECONNREFUSED, ECONNRESET, ENOTCONN, EPIPE}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(isConnectionClosed(error_code(code, system_category())));
    }
    EXPECT_TRUE(isConnectionClosed(error::connection_reset));
    EXPECT_FALSE(isConnectionClosed(error_code()));
    for (int code : {ECANCELED, ETIMEDOUT, EAGAIN, EHOSTUNREACH, ENETUNREACH}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(isConnectionClosed(error_code(code, system_category())));
    }
    EXPECT_FALSE(isConnectionClosed(error::operation_aborted));
    // This shares its category with eof, so the category alone must not decide.
    EXPECT_FALSE(isConnectionClosed(error::misc_errors::not_found));
}

TEST(RandomUnit, UniformInUnitInterval) {
    std::set<double> seen;
    double sum = 0;
    const int draws = 10000;
    for (int i = 0; i < draws; ++i) {
        const double value = randomUnit();
        ASSERT_GE(value, 0.0);
        ASSERT_LT(value, 1.0);
        seen.insert(value);
        sum += value;
    }
    // Allows up to nine repeated values. The mean of 10000 uniform draws has a standard error near
    // 0.003, so the 0.05 tolerance below does not fail by chance.
    EXPECT_GT(seen.size(), static_cast<size_t>(draws - 10));
    EXPECT_NEAR(0.5, sum / draws, 0.05);
}

// Runs in a fresh test program (see RandomUnit.SeededFromSystemRandomSource).
TEST(RandomUnit, DISABLED_ReportFirstDraw) {
    // Seventeen significant digits restore a double exactly, which the equality checks on the
    // parsed value rely on. The "first=" label must match the one firstDrawFrom looks for.
    std::cout << "first=" << std::setprecision(17) << randomUnit() << std::endl;
}

double firstDrawFrom(const std::string& output) {
    const size_t pos = output.find("first=");
    if (pos == std::string::npos) {
        // Throwing with the output makes a child that printed no draw fail the test, rather than
        // pass as a draw that differs from the others.
        throw std::runtime_error("no draw reported: " + output);
    }
    std::istringstream in(output.substr(pos + 6));
    double value = -1;
    in >> value;
    return value;
}

TEST(RandomUnit, SeededFromSystemRandomSource) {
    const std::string filter = "RandomUnit.DISABLED_ReportFirstDraw";
    // Read before the first child starts, as end is read after the second finishes, so the window
    // covers both seedings.
    const auto start = std::time(nullptr);
    const double first = firstDrawFrom(vx::test::runTestProgram(filter).output);
    const double second = firstDrawFrom(vx::test::runTestProgram(filter).output);
    const auto end = std::time(nullptr);
    // Programs started one after the other must not share a sequence.
    EXPECT_NE(first, second);
    // Nor follow the sequence seeded with the time in seconds, from either
    // clock: the window reaches a second past std::time's coarse readings,
    // which the precise wall clock may lead by a tick.
    for (auto t = start - 1; t <= end + 1; ++t) {
        // Rebuilds the first draw of an mt19937 seeded with t, for comparison with both children's
        // draws.
        boost::variate_generator<boost::random::mt19937, boost::uniform_real<double>> timeSeeded(
            boost::random::mt19937(static_cast<uint32_t>(t)), boost::uniform_real<double>(0.0, 1.0));
        const double predicted = timeSeeded();
        EXPECT_NE(predicted, first);
        EXPECT_NE(predicted, second);
    }
}

TEST(AddressBytesToString, Formats) {
    EXPECT_EQ("192.0.2.1", addressBytesToString(std::string("\xc0\x00\x02\x01", 4)));
    EXPECT_EQ("0.0.0.0", addressBytesToString(std::string(4, '\0')));
    EXPECT_EQ("2001:db8::1", addressBytesToString(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)));
    // A mapped address keeps its prefix here; removing it is left to stripV4MappedPrefix.
    EXPECT_EQ("::ffff:192.0.2.1",
              addressBytesToString(std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01", 16)));
    EXPECT_EQ("::", addressBytesToString(std::string(16, '\0')));
}

TEST(AddressBytesToString, OtherLengthsThrow) {
    // Lengths on both sides of the valid 4 and 16, and the empty string.
    for (size_t length : {0, 3, 5, 15, 17}) {
        SCOPED_TRACE(length);
        try {
            addressBytesToString(std::string(length, '\x01'));
            // Records the failure without throwing, so the remaining lengths are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Invalid IP address", e.what());
        }
    }
}

TEST(StripV4MappedPrefix, Table) {
    struct Case {
        std::string in;
        bool stripped;
        std::string out;
    };
    // The prefix is matched in lower case only and goes only when a dot follows it, so the same
    // address in hex groups stays whole. What remains is not checked to be an address, as the "."
    // row shows. A false result leaves the string unchanged.
    const std::vector<Case> cases = {
        {"::ffff:192.0.2.1", true, "192.0.2.1"},
        {"::ffff:c000:201", false, "::ffff:c000:201"},
        {"::ffff:", false, "::ffff:"},
        {"::ffff:.", true, "."},
        {"192.0.2.1", false, "192.0.2.1"},
        {"2001:db8::1", false, "2001:db8::1"},
        {"::FFFF:192.0.2.1", false, "::FFFF:192.0.2.1"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string address = c.in;
        EXPECT_EQ(c.stripped, stripV4MappedPrefix(address));
        EXPECT_EQ(c.out, address);
    }
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
