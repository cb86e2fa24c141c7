#pragma once
// A packet: a flat, ordered list of layers (link layer, IP, transport, TCP
// options, ICMP extensions, raw bytes), held by value in the packet's own
// storage. Probes are built by pushing layers and crafting, which fills in
// every length, checksum, data offset and protocol field; captured frames are
// dissected by their pcap link type, which never throws: a header that does
// not fit whole ends dissection with a raw layer holding what is left, and the
// packet is marked truncated.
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

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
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

/// The packet's layers in order, as pointers into the packet (read-only list;
/// the packet adds and removes). Room for a dozen is inline.
class LayerList {
public:
    using value_type = Layer*;
    using const_iterator = Layer* const*;
    using iterator = const_iterator;

    LayerList() noexcept {}
    LayerList(const LayerList&) = delete;
    LayerList& operator=(const LayerList&) = delete;
    ~LayerList();

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Layer* operator[](size_t index) const { return data_[index]; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }

private:
    friend class Packet;
    static constexpr size_t INLINE_CAPACITY = 12;

    /// Room for one more entry, so that adding it cannot fail.
    void reserveOneMore() {
        if (size_ == capacity_)
            grow();
    }
    void pushBack(Layer* layer) { data_[size_++] = layer; }
    void insert(size_t index, Layer* layer);
    void popBack() { --size_; }
    void clear() { size_ = 0; }
    /// Takes other's entries (its heap array when it has one); other is left empty.
    void takeFrom(LayerList& other) noexcept;
    void grow();

    Layer** data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = INLINE_CAPACITY;
    Layer* inline_[INLINE_CAPACITY];
};

/// The layer kinds a packet holds, like a variant's alternatives: a layer's
/// protocol id names its type, so a layer given as a Layer& is copied, moved
/// and destroyed as what it is.
template <class... Kinds> struct LayerKindList {
    template <class L> static constexpr bool contains() { return (std::is_same<L, Kinds>::value || ...); }
    /// Calls f with a null pointer of the layer's type; false for a kind not listed.
    template <class F> static bool visit(const Layer& layer, F&& f) {
        const uint16_t id = layer.getProtocolId();
        return ((id == Kinds::PROTOCOL_ID && (f(static_cast<Kinds*>(nullptr)), true)) || ...);
    }
};
using LayerKinds = LayerKindList<Ipv4Layer, RawLayer, TcpOptionPad, TcpOption, TcpOptionSack, EthernetLayer, TcpLayer,
                                 UdpLayer, Icmpv4Layer, Ipv6Layer, Icmpv6Layer, TcpOptionMss, TcpOptionTimestamp,
                                 TcpOptionNop, TcpOptionWindowScale, TcpOptionSackPermitted, SllLayer, Sll2Layer,
                                 IcmpExtensionLayer, IcmpExtensionObjectLayer, IcmpExtensionMplsLayer>;

/// Layer kinds whose members are plain values: destroying one frees nothing,
/// so a packet drops them without running their destructors. A kind that
/// gains a member owning memory (a vector, a string) must leave this list.
template <class L> constexpr bool holdsOnlyValues() {
    return std::is_same<L, EthernetLayer>::value || std::is_same<L, SllLayer>::value ||
           std::is_same<L, Sll2Layer>::value || std::is_same<L, Ipv6Layer>::value || std::is_same<L, TcpLayer>::value ||
           std::is_same<L, UdpLayer>::value || std::is_same<L, Icmpv4Layer>::value ||
           std::is_same<L, Icmpv6Layer>::value || std::is_same<L, IcmpExtensionLayer>::value ||
           std::is_same<L, IcmpExtensionObjectLayer>::value || std::is_same<L, IcmpExtensionMplsLayer>::value ||
           std::is_same<L, TcpOptionMss>::value || std::is_same<L, TcpOptionTimestamp>::value ||
           std::is_same<L, TcpOptionWindowScale>::value || std::is_same<L, TcpOptionSackPermitted>::value ||
           std::is_same<L, TcpOptionNop>::value;
}

class Packet {
public:
    /// User-provided so that make_shared does not zero the layer storage.
    Packet() noexcept { closeStorage(); }
    /// Deep copies: every layer is copied.
    Packet(const Packet& other);
    Packet& operator=(const Packet& other);
    /// Layers held in the packet itself move to the new one: pointers to
    /// them do not survive a move.
    Packet(Packet&& other) noexcept;
    Packet& operator=(Packet&& other) noexcept;
    ~Packet();

    // Building. Layers are held by value inside the packet (a few hundred
    // bytes of them without any allocation); a pointer to a layer stays
    // valid until that layer is removed or the packet moved.
    /// Appends a copy of the layer (moved from an rvalue) and returns it.
    template <class L> std::decay_t<L>& push(L&& layer) {
        using T = std::decay_t<L>;
        static_assert(std::is_base_of<Layer, T>::value, "not a layer");
        if constexpr (std::is_abstract<T>::value)
            return static_cast<T&>(pushCopy(layer));
        else
            return emplace<T>(std::forward<L>(layer));
    }
    /// Appends a layer built in place from the arguments.
    template <class L, class... Args> L& emplace(Args&&... args) {
        static_assert(LayerKinds::contains<L>(), "a layer kind packets do not hold");
        layers_.reserveOneMore();
        void* storage = allocate(sizeof(L));
        L* layer;
        try {
            layer = new (storage) L(std::forward<Args>(args)...);
        } catch (...) {
            release(storage, sizeof(L));
            throw;
        }
        layers_.pushBack(layer);
        if (!holdsOnlyValues<L>() || !isInside(layer))
            noteCleanup(layer);
        return *layer;
    }
    /// Appends the layer; it moves into the packet's own storage.
    Layer& pushLayer(LayerPtr layer);
    /// Removes the last `count` layers (all of them when there are fewer).
    void popLayers(size_t count);
    void clear();

    // Access.
    size_t getLayerCount() const { return layers_.size(); }
    bool empty() const { return layers_.empty(); }
    const LayerList& getLayers() const { return layers_; }
    /// Null when the index is out of range.
    Layer* getLayer(size_t index) { return index < layers_.size() ? layers_[index] : nullptr; }
    const Layer* getLayer(size_t index) const { return index < layers_.size() ? layers_[index] : nullptr; }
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
    /// Bytes of layer storage inside the packet: a probe or a captured reply
    /// fits; what does not is allocated layer by layer.
    static constexpr size_t STORAGE_SIZE = 512;
    static constexpr size_t STORAGE_ALIGN = 8;

    Layer& pushCopy(const Layer& layer);
    void* allocate(size_t size) {
        size = (size + STORAGE_ALIGN - 1) / STORAGE_ALIGN * STORAGE_ALIGN;
        if (size > STORAGE_SIZE - storageUsed_)
            return ::operator new(size);
        void* storage = storage_ + storageUsed_;
        storageUsed_ += size;
        openStorage(storage, size);
        return storage;
    }
    // Under AddressSanitizer the storage no layer occupies is poisoned, so
    // that a pointer to a removed layer is caught like one to freed memory.
    static void closeStorage(void* storage, size_t size) noexcept {
        ASAN_POISON_MEMORY_REGION(storage, size);
        (void)storage, (void)size;
    }
    static void openStorage(void* storage, size_t size) noexcept {
        ASAN_UNPOISON_MEMORY_REGION(storage, size);
        (void)storage, (void)size;
    }
    void closeStorage() noexcept { closeStorage(storage_, STORAGE_SIZE); }
    /// Gives back what allocate gave; storage inside the packet is reused
    /// only when it is the latest taken (never under AddressSanitizer).
    void release(void* storage, size_t size) noexcept;
    bool isInside(const void* storage) const {
        auto p = reinterpret_cast<uintptr_t>(storage);
        auto start = reinterpret_cast<uintptr_t>(storage_);
        return p >= start && p < start + STORAGE_SIZE;
    }
    /// Remembers a layer whose removal must run its destructor or free it.
    void noteCleanup(Layer* layer) {
        if (cleanupCount_ < CLEANUP_CAPACITY)
            cleanup_[cleanupCount_++] = layer;
        else
            cleanupOverflow_ = true;
    }
    void destroy(Layer* layer) noexcept;
    void destroyAll() noexcept;
    /// Moves other's layers here; this packet must hold none.
    void takeLayers(Packet& other) noexcept;

    static constexpr size_t CLEANUP_CAPACITY = 6;

    alignas(STORAGE_ALIGN) unsigned char storage_[STORAGE_SIZE];
    size_t storageUsed_ = 0;
    LayerList layers_;
    /// The layers that need more than dropping (see holdsOnlyValues and
    /// allocate); when more than fit here, every layer is destroyed one by one.
    Layer* cleanup_[CLEANUP_CAPACITY];
    size_t cleanupCount_ = 0;
    bool cleanupOverflow_ = false;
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
