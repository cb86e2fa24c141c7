#pragma once
// TCP options, each a layer that follows the TcpLayer it belongs to, in wire
// order. A well-formed option of a known kind gets its own class; anything
// else (an unknown kind, or a known kind with the wrong length) is a generic
// TcpOption that keeps kind, length and data as they were on the wire.

#include "net/packet/Layer.h"

#include <utility>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader;
class Packet;

/// Base of the option layers: every option has a kind byte.
class TcpOptionLayer : public Layer {
public:
    /// Option kinds.
    static constexpr uint8_t END = 0, NOP = 1, MSS = 2, WINDOW_SCALE = 3, SACK_PERMITTED = 4, SACK = 5, TIMESTAMP = 8;

    virtual uint8_t getKind() const = 0;

    /// Reads the options area, appending one layer per option to the packet.
    /// Never fails on bytes that are there (a malformed option becomes a
    /// TcpOption holding the rest).
    static void parseAll(ByteReader& in, Packet& packet);

protected:
    explicit TcpOptionLayer(uint16_t protocolId) : Layer(protocolId) {}
    static void parseOne(ByteReader& in, Packet& packet);
    TcpOptionLayer(const TcpOptionLayer&) = default;
};

/// Any option as kind, length field and data bytes.
class TcpOption final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION;

    TcpOption() : TcpOptionLayer(PROTOCOL_ID) {}
    TcpOption(uint8_t kind, const std::vector<uint8_t>& data);

    uint8_t getKind() const override { return kind_; }
    void setKind(uint8_t v) { kind_ = v; }
    /// The length byte as written (2 + data size when made here).
    uint8_t getLength() const { return length_; }
    void setLength(uint8_t v) { length_ = v; }
    const std::vector<uint8_t>& getData() const { return data_; }
    void setData(const std::vector<uint8_t>& d);

    const char* getName() const override { return "TCPOption"; }
    size_t getSize() const override { return 2 + data_.size(); }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOption(*this)); }

private:
    friend class TcpOptionLayer;
    uint8_t kind_ = 0;
    uint8_t length_ = 2;
    std::vector<uint8_t> data_;
};

class TcpOptionMss final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION_MSS;

    explicit TcpOptionMss(uint16_t mss = 0) : TcpOptionLayer(PROTOCOL_ID), mss_(mss) {}

    uint8_t getKind() const override { return MSS; }
    uint16_t getMss() const { return mss_; }
    void setMss(uint16_t v) { mss_ = v; }

    const char* getName() const override { return "TCPOptionMaxSegSize"; }
    size_t getSize() const override { return 4; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOptionMss(*this)); }

private:
    uint16_t mss_;
};

class TcpOptionTimestamp final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION_TIMESTAMP;

    TcpOptionTimestamp(uint32_t value = 0, uint32_t echoReply = 0)
        : TcpOptionLayer(PROTOCOL_ID), value_(value), echoReply_(echoReply) {}

    uint8_t getKind() const override { return TIMESTAMP; }
    uint32_t getValue() const { return value_; }
    void setValue(uint32_t v) { value_ = v; }
    uint32_t getEchoReply() const { return echoReply_; }
    void setEchoReply(uint32_t v) { echoReply_ = v; }

    const char* getName() const override { return "TCPOptionTimestamp"; }
    size_t getSize() const override { return 10; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOptionTimestamp(*this)); }

private:
    uint32_t value_;
    uint32_t echoReply_;
};

class TcpOptionWindowScale final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION_WINDOW_SCALE;

    explicit TcpOptionWindowScale(uint8_t shift = 0) : TcpOptionLayer(PROTOCOL_ID), shift_(shift) {}

    uint8_t getKind() const override { return WINDOW_SCALE; }
    uint8_t getShift() const { return shift_; }
    void setShift(uint8_t v) { shift_ = v; }

    const char* getName() const override { return "TCPOptionWindowScale"; }
    size_t getSize() const override { return 3; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOptionWindowScale(*this)); }

private:
    uint8_t shift_;
};

class TcpOptionSackPermitted final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION_SACK_PERMITTED;

    TcpOptionSackPermitted() : TcpOptionLayer(PROTOCOL_ID) {}

    uint8_t getKind() const override { return SACK_PERMITTED; }

    const char* getName() const override { return "TCPOptionSACKPermitted"; }
    size_t getSize() const override { return 2; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOptionSackPermitted(*this)); }
};

class TcpOptionSack final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION_SACK;
    /// Left edge, right edge.
    using Block = std::pair<uint32_t, uint32_t>;

    TcpOptionSack() : TcpOptionLayer(PROTOCOL_ID) {}
    explicit TcpOptionSack(std::vector<Block> blocks) : TcpOptionLayer(PROTOCOL_ID), blocks_(std::move(blocks)) {}

    uint8_t getKind() const override { return SACK; }
    const std::vector<Block>& getBlocks() const { return blocks_; }
    void setBlocks(const std::vector<Block>& b) { blocks_ = b; }

    const char* getName() const override { return "TCPOptionSACK"; }
    size_t getSize() const override { return 2 + 8 * blocks_.size(); }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOptionSack(*this)); }

private:
    std::vector<Block> blocks_;
};

class TcpOptionNop final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION_NOP;

    TcpOptionNop() : TcpOptionLayer(PROTOCOL_ID) {}

    uint8_t getKind() const override { return NOP; }

    const char* getName() const override { return "TCPOptionNOP"; }
    size_t getSize() const override { return 1; }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOptionNop(*this)); }
};

/// The end-of-list option and the bytes after it up to the end of the options
/// area (zero when made here). Crafting adds or resizes one so that the
/// options fill whole 32-bit words.
class TcpOptionPad final : public TcpOptionLayer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::TCP_OPTION_PAD;

    explicit TcpOptionPad(size_t size = 1) : TcpOptionLayer(PROTOCOL_ID), bytes_(size, 0) {}

    uint8_t getKind() const override { return END; }
    const std::vector<uint8_t>& getPadding() const { return bytes_; }
    void setPadding(const std::vector<uint8_t>& b) { bytes_ = b; }

    const char* getName() const override { return "TCPOptionPad"; }
    size_t getSize() const override { return bytes_.size(); }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new TcpOptionPad(*this)); }

private:
    friend class TcpOptionLayer;
    std::vector<uint8_t> bytes_;
};

/// True for the option layer kinds.
inline bool isTcpOption(uint16_t protocolId) {
    return protocolId >= protocol::TCP_OPTION && protocolId <= protocol::TCP_OPTION_PAD;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
