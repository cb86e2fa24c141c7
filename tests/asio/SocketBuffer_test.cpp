/*
 * Exercises a byte buffer with two positions: bytes from readPos up to writePos are unread, and
 * bytes before readPos are consumed but still in the array. The tests fill it through receive(),
 * which writes at writePtr() and moves writePos by hand, then consume with advance(). Space in
 * front of the unread bytes is won back late, when writePtr(), compact() or a growing
 * resizeIfNeeded() moves them to the start. Further cases cover the peer endpoint, the weakly held
 * socket and the text forms; logging runs in a child process so that its output can be compared
 * whole.
 */
#include "asio/SocketBuffer.h"

#include "support/ChildProcess.h"
#include "utils/Logging.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vx {
namespace ravlet {
namespace asio {
namespace {

// Appends bytes as a socket read would: at writePtr, then writePos forward.
void receive(SocketBuffer& buffer, const std::string& bytes) {
    // writePtr() has to come first: it may compact and so lower writePos, on which the room check
    // below depends. With "abcd" at 8 to 12 of 16 the room is 4 before the call and 12 after it.
    uint8_t* at = buffer.writePtr();
    ASSERT_LE(bytes.size(), buffer.capacity() - buffer.writePos);
    std::memcpy(at, bytes.data(), bytes.size());
    buffer.writePos += bytes.size();
}

// A 16-byte buffer holding "abcd" unread at positions 8 to 12.
SocketBuffer bufferWithConsumedPrefix() {
    SocketBuffer buffer(16);
    // Twelve of 16 bytes leave 4 free behind the unread part and 8 consumed in front of it, so a
    // test can tell whether the prefix is counted as room.
    receive(buffer, "01234567abcd");
    buffer.advance(8);
    return buffer;
}

TEST(SocketBuffer, Construction) {
    SocketBuffer buffer(8);
    EXPECT_EQ(8u, buffer.capacity());
    EXPECT_EQ(0u, buffer.size());
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(std::vector<uint8_t>(8, 0), buffer.buffer);
    EXPECT_EQ(Endpoint(), buffer.getEndpoint());
    EXPECT_FALSE(buffer.getSocket());
    EXPECT_EQ(buffer.buffer.data(), buffer.readPtr());

    const Endpoint peer("198.18.0.2", 4000, IPV4, 3);
    SocketBuffer withPeer(std::weak_ptr<ISocket>(), peer, 0);
    EXPECT_EQ(peer, withPeer.getEndpoint());
    EXPECT_EQ(0u, withPeer.capacity());
    EXPECT_TRUE(withPeer.empty());
}

TEST(SocketBuffer, ReceiveAndConsume) {
    SocketBuffer buffer(16);
    receive(buffer, "hello world");
    EXPECT_EQ(11u, buffer.size());
    EXPECT_EQ("hello world", buffer.toString());
    buffer.advance(6);
    EXPECT_EQ("world", buffer.toString());
    EXPECT_EQ(6u, buffer.readPos);
    EXPECT_EQ('w', *buffer.readPtr());
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(0u, buffer.writePos);
    EXPECT_EQ('h', buffer.buffer[0]); // clear keeps the bytes
}

TEST(SocketBuffer, AdvanceToEndResetsPositions) {
    SocketBuffer buffer = bufferWithConsumedPrefix();
    // Advancing by 0 resets nothing while bytes are unread; reaching writePos, here 8 + 4 = 12,
    // sends both positions back to 0.
    buffer.advance(0);
    EXPECT_EQ(8u, buffer.readPos);
    buffer.advance(4);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(0u, buffer.readPos);
    EXPECT_EQ(0u, buffer.writePos);
}

TEST(SocketBuffer, AdvancePastEndThrowsAndKeepsPositions) {
    SocketBuffer buffer(16);
    receive(buffer, "01234567");
    buffer.advance(4);
    try {
        // 4 + 5 = 9 lies past writePos 8. The exception text is compared whole, so a change of its
        // wording breaks this test.
        buffer.advance(5);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("trying to advance pointer (4 + 5) past allowed range (8)", e.what());
    }
    EXPECT_EQ(4u, buffer.readPos);
    EXPECT_EQ(8u, buffer.writePos);
    // 4 + 10 = 14 would still lie inside the 16-byte array; it is refused because the bound is
    // what was written, not the capacity.
    EXPECT_THROW(buffer.advance(10), std::out_of_range);
    // A count that would wrap the position around is refused too.
    EXPECT_THROW(buffer.advance(static_cast<size_t>(-1)), std::out_of_range);
    EXPECT_EQ("4567", buffer.toString());
    buffer.advance(4);
    EXPECT_TRUE(buffer.empty());
}

TEST(SocketBuffer, WritePtrCompactsConsumedPrefix) {
    SocketBuffer buffer = bufferWithConsumedPrefix();
    // The 4 unread bytes move from 8 to 0, so the free pointer lands at offset 4. A readPtr()
    // taken before this call would no longer point at the unread bytes.
    uint8_t* free = buffer.writePtr();
    EXPECT_EQ(buffer.buffer.data() + 4, free);
    EXPECT_EQ(buffer.buffer.data(), buffer.readPtr());
    EXPECT_EQ(0u, buffer.readPos);
    EXPECT_EQ(4u, buffer.writePos);
    EXPECT_EQ("abcd", buffer.toString());
    EXPECT_EQ(16u, buffer.capacity());

    // Without a consumed prefix nothing moves.
    SocketBuffer fresh(4);
    receive(fresh, "ab");
    EXPECT_EQ(fresh.buffer.data() + 2, fresh.writePtr());
}

TEST(SocketBuffer, CompactAlsoAtStart) {
    SocketBuffer buffer = bufferWithConsumedPrefix();
    buffer.compact();
    EXPECT_EQ(0u, buffer.readPos);
    EXPECT_EQ("abcd", buffer.toString());
    buffer.compact();
    EXPECT_EQ(4u, buffer.writePos);
    EXPECT_EQ("abcd", buffer.toString());
}

TEST(SocketBuffer, ResizeIfNeeded) {
    {
        SocketBuffer buffer = bufferWithConsumedPrefix();
        EXPECT_FALSE(buffer.resizeIfNeeded(0));
        // 16 - 4 >= 12: the consumed prefix counts as free.
        EXPECT_FALSE(buffer.resizeIfNeeded(12));
        // A false result leaves the positions alone; the move is put off until the next
        // writePtr().
        EXPECT_EQ(8u, buffer.readPos);
        EXPECT_EQ(16u, buffer.capacity());
        receive(buffer, "efghijklmnop"); // writePtr compacts first
        EXPECT_EQ("abcdefghijklmnop", buffer.toString());
    }
    {
        SocketBuffer buffer = bufferWithConsumedPrefix();
        EXPECT_TRUE(buffer.resizeIfNeeded(13));
        // 13 is one more than the 16 - 4 = 12 bytes that count as free. The new capacity is
        // exactly 4 unread + 13 asked = 17, without spare room.
        EXPECT_EQ(17u, buffer.capacity());
        EXPECT_EQ(0u, buffer.readPos);
        EXPECT_EQ(4u, buffer.writePos);
        EXPECT_EQ("abcd", buffer.toString());
        EXPECT_EQ(0, buffer.buffer[16]);
        receive(buffer, "efghijklmnopq");
        EXPECT_EQ("abcdefghijklmnopq", buffer.toString());
    }
    {
        SocketBuffer empty(0);
        EXPECT_FALSE(empty.resizeIfNeeded(0));
        EXPECT_TRUE(empty.resizeIfNeeded(1));
        EXPECT_EQ(1u, empty.capacity());
    }
}

TEST(SocketBuffer, EndpointAndSocket) {
    SocketBuffer buffer(4);
    buffer.setEndpoint(Endpoint("2001:db8::2", 9, IPV6, 1));
    EXPECT_EQ(Endpoint("2001:db8::2", 9, IPV6, 1), buffer.getEndpoint());
    // getEndpoint() gives access to the member itself, not a copy, so the new port shows in
    // buffer.endpoint.
    buffer.getEndpoint().setPort(10);
    EXPECT_EQ(10, buffer.endpoint.getPort());

    // The buffer only needs the socket's identity and lifetime here: an
    // owner of another type stands in for it and is never dereferenced.
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares the int's reference count under an ISocket pointer. The
    // count is therefore 2 for owner and socket, would be 3 if the buffer held a strong reference,
    // and reaches 0 only after both are reset.
    std::shared_ptr<ISocket> socket(owner, reinterpret_cast<ISocket*>(owner.get()));
    SocketBuffer fromSocket(socket, Endpoint(), 4);
    EXPECT_EQ(socket, fromSocket.getSocket());
    EXPECT_EQ(2, owner.use_count()); // the buffer holds no strong reference
    socket.reset();
    owner.reset();
    EXPECT_FALSE(fromSocket.getSocket());
}

TEST(SocketBuffer, TextForms) {
    SocketBuffer buffer(16);
    receive(buffer, std::string("xxOK\r\n\x01\xff", 8));
    buffer.advance(2);
    EXPECT_EQ("hex: { 4f 4b 0d 0a 01 ff }", buffer.toHex());
    std::ostringstream out;
    out << buffer;
    EXPECT_EQ(std::string("OK\r\n\x01\xff", 6), out.str());
    // The bytes 01 and ff make this unprintable; CR and LF do not. makePrintable() replaces each
    // bad byte by one '?', so the length stays 6.
    EXPECT_FALSE(buffer.isPrintable());
    buffer.makePrintable();
    EXPECT_EQ("OK\r\n??", buffer.toString());
    EXPECT_TRUE(buffer.isPrintable());
    EXPECT_EQ('x', buffer.buffer[0]); // consumed bytes are left alone

    SocketBuffer empty(4);
    // Empty counts as not printable, so a false result alone does not prove that a bad byte is
    // present.
    EXPECT_FALSE(empty.isPrintable());
    EXPECT_EQ("hex: { }", empty.toHex());
}

TEST(LogSocketBuffer, LogsPrintableCopyAtLevel) {
    const auto result = vx::test::runInChild([] {
        vx::ravlet::utils::configureLogging(1);
        auto logger = log4cxx::Logger::getLogger("vx.asio");
        SocketBuffer buffer(32);
        receive(buffer, "skipHTTP/1.1 200\r\n\x1b[2J\n");
        // The consumed "skip" must not show up in the log, which is to hold the unread bytes only.
        buffer.advance(4);
        logSocketBuffer(logger, buffer, log4cxx::Level::getTrace()); // not enabled
        logSocketBuffer(logger, buffer, log4cxx::Level::getDebug());
        // The buffer itself is unchanged.
        return buffer.toString() == "HTTP/1.1 200\r\n\x1b[2J\n" ? 0 : 2;
    });
    EXPECT_EQ(0, result.exitCode);
    // The escape byte comes out as '?', and the text appears once because the trace call wrote
    // nothing.
    EXPECT_EQ("HTTP/1.1 200\r\n?[2J\n\n", result.output);
}

} // namespace
} // namespace asio
} // namespace ravlet
} // namespace vx
