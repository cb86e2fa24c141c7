#pragma once
// A packet: a flat, ordered list of layers (link layer, IP, transport, TCP
// options, ICMP extensions, raw bytes). Probes are built by pushing layers and
// crafting, which fills in every length, checksum, data offset and protocol
// field; captured frames are dissected by their pcap link type, which never
// throws: a header that does not fit whole ends dissection with a raw layer
// holding what is left, and the packet is marked truncated.
//
// Layer kinds are looked up by position or as "the first layer of kind X".
// An ICMP error keeps the datagram it quotes as one raw layer behind the ICMP
// header (dissectIp decodes it on demand), so the first TCP, UDP or IP layer
// of a packet is always the packet's own.

#include "net/packet/EthernetLayer.h"
#include "net/packet/IcmpExtension.h"
#include "net/packet/IcmpLayer.h"
#include "net/packet/IpLayer.h"
#include "net/packet/Ipv4Layer.h"
#include "net/packet/Ipv6Layer.h"
#include "net/packet/Layer.h"
#include "net/packet/RawLayer.h"
#include "net/packet/Sll2Layer.h"
#include "net/packet/SllLayer.h"
#include "net/packet/TcpLayer.h"
#include "net/packet/TcpOption.h"
#include "net/packet/UdpLayer.h"

#include <iosfwd>
#include <memory>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

/// pcap link-layer types (the values pcap_datalink returns) that dissection knows.
namespace linktype {
constexpr int ETHERNET = 1;
constexpr int RAW = 12; ///< raw IP, version from the first byte
constexpr int RAW_OPENBSD = 14;
constexpr int RAW_FILE = 101; ///< LINKTYPE_RAW as stored in capture files
constexpr int LINUX_SLL = 113;
constexpr int IPV4 = 228;
constexpr int IPV6 = 229;
constexpr int LINUX_SLL2 = 276;
} // namespace linktype

class Packet {
public:
    Packet() = default;
    /// Deep copies: every layer is cloned.
    Packet(const Packet& other);
    Packet& operator=(const Packet& other);
    Packet(Packet&&) noexcept = default;
    Packet& operator=(Packet&&) noexcept = default;
    ~Packet() = default;

    // Building.
    /// Appends a copy of the layer and returns the copy.
    template <class L> L& push(const L& layer) { return static_cast<L&>(pushLayer(layer.clone())); }
    Layer& pushLayer(LayerPtr layer);
    /// Removes the last `count` layers (all of them when there are fewer).
    void popLayers(size_t count);
    void clear();

    // Access.
    size_t getLayerCount() const { return layers_.size(); }
    bool empty() const { return layers_.empty(); }
    const std::vector<LayerPtr>& getLayers() const { return layers_; }
    /// Null when the index is out of range.
    Layer* getLayer(size_t index) { return index < layers_.size() ? layers_[index].get() : nullptr; }
    const Layer* getLayer(size_t index) const { return index < layers_.size() ? layers_[index].get() : nullptr; }
    /// The first layer of kind L (a class with PROTOCOL_ID), or null.
    template <class L> L* getLayer() { return static_cast<L*>(findLayer(L::PROTOCOL_ID)); }
    template <class L> const L* getLayer() const { return static_cast<const L*>(findLayer(L::PROTOCOL_ID)); }
    /// The first layer with this protocol id at or after index `from`, or null.
    Layer* findLayer(uint16_t protocolId, size_t from = 0);
    const Layer* findLayer(uint16_t protocolId, size_t from = 0) const;
    /// Index of the first layer with this protocol id at or after `from`; -1 when none.
    long findLayerIndex(uint16_t protocolId, size_t from = 0) const;
    /// Index of this very layer object; -1 when it is not in the packet.
    long getLayerIndex(const Layer* layer) const;
    /// The first IPv4 or IPv6 layer, or null.
    IpLayer* getIpLayer();
    const IpLayer* getIpLayer() const;
    /// The first ICMP or ICMPv6 layer, or null.
    IcmpLayer* getIcmpLayer();
    const IcmpLayer* getIcmpLayer() const;
    /// Byte offset of the layer at `index`: the sizes of the layers before it.
    size_t getOffset(size_t index) const;

    // Bytes.
    size_t getSize() const;
    /// Fills in the fields that depend on other layers: link-layer and IP
    /// protocol fields, IPv4 header length, total length and checksum, IPv6
    /// payload length and next header, TCP data offset (padding the options
    /// to whole words) and checksum, UDP length and checksum, ICMP and ICMPv6
    /// checksums, RFC 4884 lengths and checksums. Transport checksums take
    /// their pseudo-header from the nearest IP layer before them.
    void craft();
    /// The layers' bytes as their fields stand (no crafting).
    std::vector<uint8_t> getBytes() const;

    // Dissection; each replaces the packet's layers.
    /// A captured frame of the given pcap link type; an unknown type gives one raw layer.
    void decodeFrame(const uint8_t* data, size_t size, int linkType);
    /// Bytes that start with an IP header. ipVersion 4 or 6 forces the
    /// version; 0 takes it from the first byte (anything else: one raw layer).
    void decodeIp(const uint8_t* data, size_t size, int ipVersion = 0);
    /// A header or a length field promised more bytes than dissection had.
    bool isTruncated() const { return truncated_; }
    void setTruncated(bool truncated) { truncated_ = truncated; }

    /// One line per layer with every field.
    void print(std::ostream& os) const;

private:
    std::vector<LayerPtr> layers_;
    bool truncated_ = false;
};

std::ostream& operator<<(std::ostream& os, const Packet& packet);

using PacketPtr = std::shared_ptr<Packet>;

/// A new packet dissected from a captured frame (see Packet::decodeFrame).
PacketPtr dissectFrame(const uint8_t* data, size_t size, int linkType);
/// A new packet dissected from IP bytes (see Packet::decodeIp).
PacketPtr dissectIp(const uint8_t* data, size_t size, int ipVersion = 0);
/// A new packet of the IPv6 header (Next Header set to the transport found)
/// and the TCP, UDP or ICMPv6 layers decoded from the bytes behind the
/// extension headers. Unlike dissection it throws: std::runtime_error
/// "Fragmentation Header missing." when the packet has no such layers to
/// walk to (the callers report that text).
PacketPtr skipIpv6ExtensionHeaders(const PacketPtr& packet);

/// The start of a packet dump: every layer as Packet::print shows it, then,
/// when the packet carries a raw layer, the heading of its decoding,
/// "Decoding RawLayer (N): ". Returns that first raw layer (null without
/// one): what its bytes mean is for the caller to decode.
const RawLayer* dumpLayers(std::ostream& os, const Packet& packet);

} // namespace packet

using packet::PacketPtr;

} // namespace net
} // namespace ravlet
} // namespace vx
