#include "net/packet/TcpOption.h"

#include "net/packet/ByteReader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"
#include "net/packet/Packet.h"

#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

void TcpOptionLayer::parseAll(ByteReader& in, Packet& packet) {
    while (in.remaining() > 0)
        parseOne(in, packet);
}

// One option; the area is not empty.
void TcpOptionLayer::parseOne(ByteReader& in, Packet& packet) {
    const uint8_t* p = in.current();
    uint8_t kind = p[0];
    // The end-of-list option and a lone kind byte with no room for a length
    // take the rest of the options area, so its bytes stay where they were.
    if (kind == END || (kind != NOP && in.remaining() < 2)) {
        packet.emplace<TcpOptionPad>(0).bytes_ = in.readAll();
        return;
    }
    if (kind == NOP) {
        in.skip(1);
        packet.emplace<TcpOptionNop>();
        return;
    }
    uint8_t length = p[1];
    if (length < 2 || length > in.remaining()) {
        // A length that cannot be right: keep everything that is left.
        TcpOption& option = packet.emplace<TcpOption>();
        option.kind_ = in.readU8();
        option.length_ = in.readU8();
        option.data_ = in.readAll();
        return;
    }
    ByteReader body = in.take(length);
    body.skip(2);
    switch (kind) {
    case MSS:
        if (length == 4) {
            packet.emplace<TcpOptionMss>(body.readU16());
            return;
        }
        break;
    case WINDOW_SCALE:
        if (length == 3) {
            packet.emplace<TcpOptionWindowScale>(body.readU8());
            return;
        }
        break;
    case SACK_PERMITTED:
        if (length == 2) {
            packet.emplace<TcpOptionSackPermitted>();
            return;
        }
        break;
    case TIMESTAMP:
        if (length == 10) {
            uint32_t value = body.readU32();
            packet.emplace<TcpOptionTimestamp>(value, body.readU32());
            return;
        }
        break;
    case SACK:
        if ((length - 2) % 8 == 0) {
            std::vector<TcpOptionSack::Block> blocks;
            while (body.remaining() >= 8) {
                uint32_t left = body.readU32();
                blocks.emplace_back(left, body.readU32());
            }
            packet.emplace<TcpOptionSack>(std::move(blocks));
            return;
        }
        break;
    default:
        break;
    }
    TcpOption& option = packet.emplace<TcpOption>();
    option.kind_ = kind;
    option.length_ = length;
    option.data_ = body.readAll();
    return;
}

TcpOption::TcpOption(uint8_t kind, const std::vector<uint8_t>& data) : TcpOption() {
    kind_ = kind;
    setData(data);
}

void TcpOption::setData(const std::vector<uint8_t>& d) {
    data_ = d;
    length_ = static_cast<uint8_t>(2 + d.size());
}

void TcpOption::write(ByteWriter& out) const {
    out.writeU8(kind_);
    out.writeU8(length_);
    out.writeBytes(data_);
}

void TcpOption::print(std::ostream& os) const {
    LayerPrinter(os, *this).field("Kind", kind_).field("Length", length_).bytes("Data", data_.data(), data_.size());
}

void TcpOptionMss::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(4);
    out.writeU8(MSS);
    out.writeU8(4);
    out.writeU16(mss_);
}

void TcpOptionMss::print(std::ostream& os) const {
    LayerPrinter(os, *this).field("Kind", MSS).field("Length", 4).field("MaxSegSize", mss_);
}

void TcpOptionTimestamp::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(10);
    out.writeU8(TIMESTAMP);
    out.writeU8(10);
    out.writeU32(value_);
    out.writeU32(echoReply_);
}

void TcpOptionTimestamp::print(std::ostream& os) const {
    LayerPrinter(os, *this)
        .field("Kind", TIMESTAMP)
        .field("Length", 10)
        .field("Value", value_)
        .field("EchoReply", echoReply_);
}

void TcpOptionWindowScale::write(ByteWriter& writer) const {
    BlockWriter out = writer.writeBlock(3);
    out.writeU8(WINDOW_SCALE);
    out.writeU8(3);
    out.writeU8(shift_);
}

void TcpOptionWindowScale::print(std::ostream& os) const {
    LayerPrinter(os, *this).field("Kind", WINDOW_SCALE).field("Length", 3).field("Shift", shift_);
}

void TcpOptionSackPermitted::write(ByteWriter& out) const {
    out.writeU8(SACK_PERMITTED);
    out.writeU8(2);
}

void TcpOptionSackPermitted::print(std::ostream& os) const {
    LayerPrinter(os, *this).field("Kind", SACK_PERMITTED).field("Length", 2);
}

void TcpOptionSack::write(ByteWriter& out) const {
    out.writeU8(SACK);
    out.writeU8(static_cast<uint8_t>(getSize()));
    for (const auto& block : blocks_) {
        out.writeU32(block.first);
        out.writeU32(block.second);
    }
}

void TcpOptionSack::print(std::ostream& os) const {
    std::string text;
    for (const auto& block : blocks_) {
        if (!text.empty())
            text += ' ';
        text += "[" + std::to_string(block.first) + "," + std::to_string(block.second) + "[";
    }
    LayerPrinter(os, *this).field("Kind", SACK).field("Length", getSize()).field("Blocks", text);
}

void TcpOptionNop::write(ByteWriter& out) const { out.writeU8(NOP); }

void TcpOptionNop::print(std::ostream& os) const { LayerPrinter(os, *this).field("Kind", NOP); }

void TcpOptionPad::write(ByteWriter& out) const { out.writeBytes(bytes_); }

void TcpOptionPad::print(std::ostream& os) const {
    LayerPrinter(os, *this).bytes("Bytes", bytes_.data(), bytes_.size());
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
