/*
 * Holds a packet as an ordered list of layers, most of the code managing their memory and the rest
 * finding, crafting and re-reading them. Layers live in the packet's own storage or in separate
 * blocks, and a cleanup list notes those whose removal takes more than giving back storage.
 * Crafting runs in fixed passes: pad options, compute offsets, fill dependent fields, write the
 * bytes once, then patch checksums from back to front. Packets from the dissect functions come
 * from a per-thread cache of memory blocks.
 */
#include "net/packet/Packet.h"

#include "net/packet/ByteWriter.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

namespace {

// The transports the IPv6 extension-header walk stops at.
constexpr uint8_t IP_TCP = 6, IP_UDP = 17, IP_ICMPV6 = 58;

// Protocol numbers of the next layer, for the fields that name it.
bool ipProtocolOf(const Layer* next, uint8_t& protocol) {
    // A false result leaves the output untouched, and crafting then keeps the number the caller
    // set, as for a raw payload. An IP layer behind another gives the tunnel numbers 4 and 41.
    if (!next)
        return false;
    switch (next->getProtocolId()) {
    case protocol::TCP:
        protocol = 6;
        return true;
    case protocol::UDP:
        protocol = 17;
        return true;
    case protocol::ICMP:
        protocol = 1;
        return true;
    case protocol::ICMPV6:
        protocol = 58;
        return true;
    case protocol::IPV4:
        protocol = 4;
        return true;
    case protocol::IPV6:
        protocol = 41;
        return true;
    default:
        return false;
    }
}

bool etherTypeOf(const Layer* next, uint16_t& type) {
    // As with the IP protocol, an unknown or absent next layer leaves the link header's own type
    // in place.
    if (!next)
        return false;
    switch (next->getProtocolId()) {
    case protocol::IPV4:
        type = 0x0800;
        return true;
    case protocol::IPV6:
        type = 0x86DD;
        return true;
    default:
        return false;
    }
}

// Writes in network order, high byte first: 0x1234 becomes 12 34.
void patchU16(uint8_t* bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

// Sum of the pseudo-header of the IP layer in front of a transport header.
uint32_t pseudoHeaderSum(const IpLayer* ip, uint8_t protocol, size_t length) {
    // The result is a running sum, still to be continued over the transport bytes and finished by
    // the caller. Without an IP layer it is 0, so the checksum then covers the transport bytes
    // alone. Each piece added has an even length, so no 16-bit word is split between two calls.
    uint32_t sum = 0;
    if (!ip)
        return sum;
    if (ip->getVersion() == 4) {
        auto v4 = static_cast<const Ipv4Layer*>(ip);
        sum = checksumAdd(sum, v4->getSourceBytes().data(), 4);
        sum = checksumAdd(sum, v4->getDestinationBytes().data(), 4);
        // Zero, protocol and 16-bit length: UDP with 28 bytes gives 00 11 00 1c. The IPv6 form
        // below has a 32-bit length first, then three zero bytes and the protocol.
        uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        return checksumAdd(sum, tail, 4);
    }
    auto v6 = static_cast<const Ipv6Layer*>(ip);
    sum = checksumAdd(sum, v6->getSourceBytes().data(), 16);
    sum = checksumAdd(sum, v6->getDestinationBytes().data(), 16);
    uint8_t tail[8] = {static_cast<uint8_t>(length >> 24),
                       static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length),
                       0,
                       0,
                       0,
                       protocol};
    return checksumAdd(sum, tail, 8);
}

bool isIp(const Layer* layer) {
    return layer->getProtocolId() == protocol::IPV4 || layer->getProtocolId() == protocol::IPV6;
}

// Destroys a layer as what it is: the kinds are final, so the destructor is
// called directly and is nothing at all for a layer without members to free.
void destroyLayer(Layer* layer) noexcept {
    // The visit returns false for a kind it does not know, and the virtual destructor then does
    // the work. Either way only the object ends; its memory is still to be released by the caller.
    if (!LayerKinds::visit(*layer, [&](auto* kind) {
            using L = std::remove_pointer_t<decltype(kind)>;
            static_cast<L*>(layer)->~L();
        }))
        layer->~Layer();
}

[[noreturn]] void unknownKind(const Layer& layer) {
    throw std::invalid_argument(std::string("Packet: not a layer kind packets hold: ") + layer.getName());
}

// Captured frames are dissected and dropped one after another: the memory of
// a dropped packet (with its shared count) is kept for the next one, a few
// blocks per thread. A block may be dropped on another thread than the one
// that took it; each thread keeps what it drops.
struct RecycledBlocks {
    static constexpr size_t CAPACITY = 8;
    // The first count entries are in use, and the block dropped last is handed out first.
    void* blocks[CAPACITY];
    size_t count = 0;
    ~RecycledBlocks();
};
// Set once the thread's blocks are gone: a packet dropped later in the
// thread's exit is freed at once.
thread_local bool recyclingClosed = false;

// The flag goes up before the blocks are freed. It is a plain bool without a destructor, so it can
// still be read while the thread's other objects are destroyed.
RecycledBlocks::~RecycledBlocks() {
    recyclingClosed = true;
    while (count > 0)
        ::operator delete(blocks[--count]);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for AddressSanitizer, while Clang answers through __has_feature. That test
// sits in a nested condition because a preprocessor without __has_feature could not parse it.
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif
// Under AddressSanitizer nothing is handed out twice, as freed memory waits in
// its quarantine: released packets are not recycled, and storage inside a
// packet that a removed layer held is not given to a later layer. A pointer
// to a removed layer or a released packet is then still caught.
constexpr bool RECYCLE_PACKETS = !UNDER_ASAN;
constexpr bool REUSE_STORAGE = !UNDER_ASAN;

template <class T> class RecyclingAllocator {
public:
    using value_type = T;

    RecyclingAllocator() noexcept = default;
    // allocate_shared converts the allocator to one for its own block type, which holds the packet
    // together with its counts. The conversion carries nothing over, as the cache belongs to the
    // thread and type, not to an allocator object.
    template <class U> RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        // Only requests for a single object use the cache, because its blocks have room for
        // exactly one. An empty cache falls through to the normal allocation.
        if (RECYCLE_PACKETS && n == 1 && !recyclingClosed) {
            RecycledBlocks& cache = blocks();
            if (cache.count > 0)
                return static_cast<T*>(cache.blocks[--cache.count]);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* block, size_t n) noexcept {
        if (RECYCLE_PACKETS && n == 1 && !recyclingClosed) {
            RecycledBlocks& cache = blocks();
            // A full cache lets the ninth block go back to the heap, which bounds what an idle
            // thread keeps.
            if (cache.count < RecycledBlocks::CAPACITY) {
                cache.blocks[cache.count++] = block;
                return;
            }
        }
        ::operator delete(block);
    }
    // Any allocator may free what another one took, so all of them compare equal.
    template <class U> bool operator==(const RecyclingAllocator<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const RecyclingAllocator<U>&) const noexcept { return false; }

private:
    // One set of blocks per type: all blocks of a set have that type's size.
    static RecycledBlocks& blocks() {
        thread_local RecycledBlocks cache;
        return cache;
    }
};

// Crafting writes a packet up to this size into a buffer on the stack.
constexpr size_t STACK_BYTES = 2048;

// Rounds up to a multiple of align, which must not be 0: 20 with 8 gives 27 / 8 * 8 = 24, and 24
// stays 24.
constexpr size_t roundUp(size_t size, size_t align) { return (size + align - 1) / align * align; }

// Room for one entry per layer without an allocation for the usual number of layers.
template <class T> class PerLayer {
public:
    // The inline entries start without values, so each one must be written before it is read.
    explicit PerLayer(size_t entries) : data_(entries <= INLINE ? inline_ : (heap_.resize(entries), heap_.data())) {}
    T& operator[](size_t i) { return data_[i]; }

private:
    // Crafting needs one offset more than it has layers, so up to 32 layers fit without an
    // allocation.
    static constexpr size_t INLINE = 33;
    T inline_[INLINE];
    // Must stay declared before data_: members are initialised in this order, and data_ takes its
    // address from the resized vector.
    std::vector<T> heap_;
    T* data_;
};

// A checksum crafting fills in once the bytes stand: the layer's index and
// the IP layer nearest before it.
struct ChecksumJob {
    size_t index;
    // Null when no IP layer comes first. The pointer refers to a layer of the packet being crafted
    // and is used only during that call.
    const IpLayer* ip;
};

} // namespace

// ---------------------------------------------------------------------------
// LayerList

LayerList::~LayerList() {
    if (data_ != inline_)
        delete[] data_;
}

// The new array is filled before the old one is freed, and a failing allocation leaves the list
// unchanged. Only the pointers move; the layers stay where they are.
void LayerList::grow() {
    const size_t capacity = capacity_ * 2;
    auto* data = new Layer*[capacity];
    std::copy(data_, data_ + size_, data);
    if (data_ != inline_)
        delete[] data_;
    data_ = data;
    capacity_ = capacity;
}

// Room is made first, as growing replaces data_. The tail is copied from its end because source
// and target overlap, and an index equal to the size appends.
void LayerList::insert(size_t index, Layer* layer) {
    reserveOneMore();
    std::copy_backward(data_ + index, data_ + size_, data_ + size_ + 1);
    data_[index] = layer;
    ++size_;
}

void LayerList::takeFrom(LayerList& other) noexcept {
    if (data_ != inline_)
        delete[] data_;
    // An array on the heap just changes owner. The inline array is part of the other list object,
    // so its pointers have to be copied. The other list ends up empty and back on its inline
    // array.
    if (other.data_ != other.inline_) {
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.data_ = other.inline_;
        other.capacity_ = INLINE_CAPACITY;
    } else {
        data_ = inline_;
        capacity_ = INLINE_CAPACITY;
        std::copy(other.data_, other.data_ + other.size_, data_);
    }
    size_ = other.size_;
    other.size_ = 0;
}

// ---------------------------------------------------------------------------
// Layer storage

Packet::Packet(const Packet& other) : truncated_(other.truncated_) {
    closeStorage();
    for (const Layer* layer : other.layers_)
        pushCopy(*layer);
}

// The copy is finished before this packet is touched, so an exception while copying leaves the old
// layers in place.
Packet& Packet::operator=(const Packet& other) {
    if (this != &other) {
        Packet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Packet::Packet(Packet&& other) noexcept : truncated_(other.truncated_) {
    closeStorage();
    takeLayers(other);
}

Packet& Packet::operator=(Packet&& other) noexcept {
    if (this != &other) {
        // The old layers must go first: taking over overwrites the list, the storage and the
        // cleanup notes without looking at what they held.
        destroyAll();
        truncated_ = other.truncated_;
        takeLayers(other);
    }
    return *this;
}

Packet::~Packet() {
    if (!layers_.empty())
        destroyAll();
    openStorage(storage_, STORAGE_SIZE); // the memory goes back to whoever owns it
}

void Packet::takeLayers(Packet& other) noexcept {
    // Layers inside the other packet move to the same place in this one;
    // layers it allocated change owner without moving.
    layers_.takeFrom(other.layers_);
    // Offsets within the storage are kept, so the used amount carries over as it is, gaps
    // included.
    storageUsed_ = other.storageUsed_;
    openStorage(storage_, storageUsed_);
    // These entries still point into the other packet; the loop below redirects each one whose
    // layer moves.
    std::copy(other.cleanup_, other.cleanup_ + other.cleanupCount_, cleanup_);
    cleanupCount_ = other.cleanupCount_;
    cleanupOverflow_ = other.cleanupOverflow_;
    for (size_t i = 0; i < layers_.size(); ++i) {
        Layer* layer = layers_.data_[i];
        if (!other.isInside(layer))
            continue;
        // The distance from the start of the storage is the same in both packets: a layer at
        // offset 40 is rebuilt at offset 40 here.
        void* storage = storage_ + (reinterpret_cast<unsigned char*>(layer) - other.storage_);
        Layer* moved = nullptr;
        LayerKinds::visit(*layer, [&](auto* kind) {
            using L = std::remove_pointer_t<decltype(kind)>;
            moved = new (storage) L(std::move(static_cast<L&>(*layer)));
        });
        layers_.data_[i] = moved;
        // Without this the cleanup list would later destroy an object in the other packet. Entries
        // for plain layers are simply not found.
        std::replace(cleanup_, cleanup_ + cleanupCount_, layer, moved);
        // The moved-from layer still has to be ended in its old place, but its storage is given
        // back as a whole below.
        destroyLayer(layer);
    }
    if (REUSE_STORAGE)
        other.storageUsed_ = 0;
    other.cleanupCount_ = 0;
    other.cleanupOverflow_ = false;
    other.closeStorage();
}

void Packet::release(void* storage, size_t size) noexcept {
    // A block outside the packet's storage was allocated for one layer alone, so it goes straight
    // back and the size is not needed.
    if (!isInside(storage)) {
        ::operator delete(storage);
        return;
    }
    size = roundUp(size, STORAGE_ALIGN);
    // Only the block at the end of the used storage can be taken back. With 88 bytes used, a
    // 24-byte block at offset 64 lowers the mark to 64, while one at offset 0 leaves a gap until
    // the packet is emptied.
    if (REUSE_STORAGE && static_cast<unsigned char*>(storage) + size == storage_ + storageUsed_)
        storageUsed_ -= size;
    closeStorage(storage, size);
}

// The layer must already be off the list, as popLayers does it. Being noted means there is a
// destructor to run or a separate block to free. Once the notes have overflowed, a missing entry
// proves nothing, so the layer gets the full treatment.
void Packet::destroy(Layer* layer) noexcept {
    Layer** end = cleanup_ + cleanupCount_;
    Layer** noted = std::find(cleanup_, end, layer);
    if (noted != end) {
        std::copy(noted + 1, end, noted);
        --cleanupCount_;
    } else if (!cleanupOverflow_) {
        // A layer of plain values inside the packet: only its storage to give back.
        LayerKinds::visit(*layer, [&](auto* kind) { release(layer, sizeof(*kind)); });
        return;
    }
    // The size is taken while the layer is alive, since its kind can no longer be asked once it
    // has been destroyed.
    size_t size = 0;
    LayerKinds::visit(*layer, [&](auto* kind) { size = sizeof(*kind); });
    destroyLayer(layer);
    release(layer, size);
}

void Packet::destroyAll() noexcept {
    // After an overflow the notes are incomplete, so the walk covers every layer. Otherwise the
    // noted ones suffice: the rest are plain values inside the storage, which is reset as a whole
    // below.
    if (cleanupOverflow_) {
        for (Layer* layer : layers_) {
            destroyLayer(layer);
            if (!isInside(layer))
                ::operator delete(layer);
        }
    } else {
        for (size_t i = 0; i < cleanupCount_; ++i) {
            destroyLayer(cleanup_[i]);
            if (!isInside(cleanup_[i]))
                ::operator delete(cleanup_[i]);
        }
    }
    layers_.clear();
    closeStorage(storage_, storageUsed_);
    if (REUSE_STORAGE)
        storageUsed_ = 0;
    cleanupCount_ = 0;
    cleanupOverflow_ = false;
}

// The visit supplies the concrete type, so the copy is made in this packet's own storage scheme
// rather than through clone. A kind that packets cannot hold throws.
Layer& Packet::pushCopy(const Layer& layer) {
    Layer* copy = nullptr;
    if (!LayerKinds::visit(layer, [&](auto* kind) {
            using L = std::remove_pointer_t<decltype(kind)>;
            copy = &emplace<L>(static_cast<const L&>(layer));
        }))
        unknownKind(layer);
    return *copy;
}

// The contents are moved into a new layer of this packet, and the object passed in is destroyed on
// return. Callers must go on with the returned reference, not with a pointer they kept.
Layer& Packet::pushLayer(LayerPtr layer) {
    if (!layer)
        throw std::invalid_argument("Packet::pushLayer: null layer");
    Layer* moved = nullptr;
    if (!LayerKinds::visit(*layer, [&](auto* kind) {
            using L = std::remove_pointer_t<decltype(kind)>;
            moved = &emplace<L>(std::move(static_cast<L&>(*layer)));
        }))
        unknownKind(*layer);
    return *moved;
}

void Packet::popLayers(size_t count) {
    // Latest first, so that their storage is given back.
    for (; count > 0 && !layers_.empty(); --count) {
        Layer* layer = layers_[layers_.size() - 1];
        layers_.popBack();
        destroy(layer);
    }
    // With no layer left, gaps that could not be taken back one by one are free again, and an
    // overflow of the notes no longer matters.
    if (layers_.empty()) {
        if (REUSE_STORAGE)
            storageUsed_ = 0;
        cleanupCount_ = 0;
        cleanupOverflow_ = false;
    }
}

void Packet::clear() {
    if (!layers_.empty())
        destroyAll();
    // Unlike popping all the layers, clearing also forgets that the packet was truncated.
    truncated_ = false;
}

Layer* Packet::findLayer(uint16_t protocolId, size_t from) {
    long index = findLayerIndex(protocolId, from);
    return index < 0 ? nullptr : layers_[size_t(index)];
}

const Layer* Packet::findLayer(uint16_t protocolId, size_t from) const {
    long index = findLayerIndex(protocolId, from);
    return index < 0 ? nullptr : layers_[size_t(index)];
}

long Packet::findLayerIndex(uint16_t protocolId, size_t from) const {
    // A start at or behind the end finds nothing and gives -1. Passing the last hit plus one
    // continues a search.
    for (size_t i = from; i < layers_.size(); ++i)
        if (layers_[i]->getProtocolId() == protocolId)
            return long(i);
    return -1;
}

long Packet::getLayerIndex(const Layer* layer) const {
    for (size_t i = 0; i < layers_.size(); ++i)
        if (layers_[i] == layer)
            return long(i);
    return -1;
}

// Casting const away is allowed because this overload is called on a packet that is itself not
// const.
IpLayer* Packet::getIpLayer() { return const_cast<IpLayer*>(static_cast<const Packet*>(this)->getIpLayer()); }

// The first match is the outermost IP header; in a tunnel the inner one is not returned.
const IpLayer* Packet::getIpLayer() const {
    for (const Layer* layer : layers_)
        if (isIp(layer))
            return static_cast<const IpLayer*>(layer);
    return nullptr;
}

IcmpLayer* Packet::getIcmpLayer() { return const_cast<IcmpLayer*>(static_cast<const Packet*>(this)->getIcmpLayer()); }

const IcmpLayer* Packet::getIcmpLayer() const {
    for (const Layer* layer : layers_)
        if (layer->getProtocolId() == protocol::ICMP || layer->getProtocolId() == protocol::ICMPV6)
            return static_cast<const IcmpLayer*>(layer);
    return nullptr;
}

size_t Packet::getOffset(size_t index) const {
    // The sum stops at the index, so a layer behind 20 bytes of IPv4 and 8 of UDP starts at 28. An
    // index past the end gives the whole size.
    size_t offset = 0;
    for (size_t i = 0; i < index && i < layers_.size(); ++i)
        offset += layers_[i]->getSize();
    return offset;
}

size_t Packet::getSize() const {
    size_t size = 0;
    for (const Layer* layer : layers_)
        size += layer->getSize();
    return size;
}

std::vector<uint8_t> Packet::getBytes() const {
    // The fields are written as they stand. Lengths and checksums are up to date only if craft ran
    // after the last change.
    std::vector<uint8_t> bytes(getSize());
    ByteWriter out(bytes.data(), bytes.size());
    for (const Layer* layer : layers_)
        layer->write(out);
    return bytes;
}

void Packet::craft() {
    // Options must fill whole 32-bit words: pad them behind the last option.
    // IPv4 options likewise, with zeros (end of option list).
    for (size_t i = 0; i < layers_.size(); ++i) {
        if (layers_[i]->getProtocolId() == protocol::IPV4) {
            auto ip = static_cast<Ipv4Layer*>(layers_[i]);
            // Five option bytes become 5 + 4 - 1 = 8. This has to precede the offset pass, because
            // the padding changes the size of the header.
            if (ip->getOptions().size() % 4 != 0) {
                std::vector<uint8_t> options = ip->getOptions();
                options.resize(options.size() + 4 - options.size() % 4, 0);
                ip->setOptions(options);
            }
            // The header length field has four bits, so a header ends at 15 * 4 = 60 bytes, 20 of
            // them fixed. The same limit holds for TCP below.
            if (ip->getOptions().size() > 40)
                throw std::length_error("IPv4 options longer than 40 bytes");
        }
        if (layers_[i]->getProtocolId() != protocol::TCP)
            continue;
        size_t end = i + 1;
        size_t optionBytes = 0;
        while (end < layers_.size() && isTcpOption(layers_[end]->getProtocolId()))
            optionBytes += layers_[end++]->getSize();
        // The options are the unbroken run of option layers behind the header. A run of 3 bytes
        // lacks 1, which either lengthens a pad that already ends the run or becomes a new pad
        // layer.
        if (optionBytes % 4 != 0) {
            size_t missing = 4 - optionBytes % 4;
            Layer* last = end > i + 1 ? layers_[end - 1] : nullptr;
            if (last && last->getProtocolId() == protocol::TCP_OPTION_PAD) {
                auto pad = static_cast<TcpOptionPad*>(last);
                std::vector<uint8_t> bytes = pad->getPadding();
                bytes.resize(bytes.size() + missing, 0);
                pad->setPadding(bytes);
            } else {
                // Built at the end of the storage, listed behind the options.
                emplace<TcpOptionPad>(missing);
                // The new layer is last on the list; it is taken off without being destroyed and
                // put back behind the options, ahead of any payload. List order and storage order
                // may differ from here on.
                Layer* pad = layers_[layers_.size() - 1];
                layers_.popBack();
                layers_.insert(end, pad);
                ++end;
            }
            optionBytes += missing;
        }
        if (optionBytes > 40)
            throw std::length_error("TCP options longer than 40 bytes");
        // Continues behind the options and any pad just inserted.
        i = end - 1;
    }

    const size_t count = layers_.size();
    // The extra entry holds the total, so the end of the last layer can be looked up like any
    // other. IPv4 of 20, TCP of 20 and 10 payload bytes give 0, 20, 40, 50.
    PerLayer<size_t> offsets(count + 1);
    offsets[0] = 0;
    for (size_t i = 0; i < count; ++i)
        offsets[i + 1] = offsets[i] + layers_[i]->getSize();
    const size_t total = offsets[count];
    auto next = [&](size_t i) -> const Layer* { return i + 1 < count ? layers_[i + 1] : nullptr; };

    // Fields that depend on sizes and on the next layer; checksums zeroed
    // and noted for later.
    PerLayer<ChecksumJob> checksums(count);
    size_t checksumCount = 0;
    // Updated as IP layers are met, so in a tunnel the inner transport gets the inner addresses in
    // its pseudo-header.
    const IpLayer* lastIp = nullptr;
    for (size_t i = 0; i < count; ++i) {
        Layer* layer = layers_[i];
        const size_t off = offsets[i];
        uint16_t etherType;
        uint8_t ipProtocol;
        switch (layer->getProtocolId()) {
        case protocol::IPV4:
        case protocol::TCP:
        case protocol::UDP:
        case protocol::ICMP:
        case protocol::ICMPV6:
        case protocol::ICMP_EXTENSION:
            checksums[checksumCount++] = {i, lastIp};
            break;
        default:
            break;
        }
        switch (layer->getProtocolId()) {
        case protocol::ETHERNET:
            if (etherTypeOf(next(i), etherType))
                static_cast<EthernetLayer*>(layer)->setType(etherType);
            break;
        case protocol::SLL:
            if (etherTypeOf(next(i), etherType))
                static_cast<SllLayer*>(layer)->setProtocol(etherType);
            break;
        case protocol::SLL2:
            if (etherTypeOf(next(i), etherType))
                static_cast<Sll2Layer*>(layer)->setProtocol(etherType);
            break;
        case protocol::IPV4: {
            auto ip = static_cast<Ipv4Layer*>(layer);
            ip->setHeaderLength(static_cast<uint8_t>(ip->getSize() / 4));
            // Counts everything up to the end of the packet, this header included. IPv6 below
            // leaves its own 40 bytes out.
            ip->setTotalLength(static_cast<uint16_t>(total - off));
            if (ipProtocolOf(next(i), ipProtocol))
                ip->setProtocol(ipProtocol);
            ip->setChecksum(0);
            lastIp = ip;
            break;
        }
        case protocol::IPV6: {
            auto ip = static_cast<Ipv6Layer*>(layer);
            ip->setPayloadLength(static_cast<uint16_t>(total - off - Ipv6Layer::HEADER_SIZE));
            if (ipProtocolOf(next(i), ipProtocol))
                ip->setNextHeader(ipProtocol);
            lastIp = ip;
            break;
        }
        case protocol::TCP: {
            auto tcp = static_cast<TcpLayer*>(layer);
            size_t end = i + 1;
            while (end < count && isTcpOption(layers_[end]->getProtocolId()))
                ++end;
            // Counted in 32-bit words with the options, which the padding pass made whole: 20
            // bytes and a 4-byte option give 24 / 4 = 6.
            tcp->setDataOffset(static_cast<uint8_t>((offsets[end] - off) / 4));
            tcp->setChecksum(0);
            break;
        }
        case protocol::UDP: {
            auto udp = static_cast<UdpLayer*>(layer);
            udp->setLength(static_cast<uint16_t>(total - off));
            udp->setChecksum(0);
            break;
        }
        case protocol::ICMP:
        case protocol::ICMPV6: {
            auto icmp = static_cast<IcmpLayer*>(layer);
            icmp->setChecksum(0);
            // The length field counts the bytes between the ICMP header and an extension header,
            // in the layer's own unit: 128 bytes with a unit of 4 give 32. The search stops at an
            // IP layer, and without an extension before it the field keeps its value.
            if (!icmp->isExtensible())
                break;
            for (size_t j = i + 1; j < count && !isIp(layers_[j]); ++j) {
                if (layers_[j]->getProtocolId() == protocol::ICMP_EXTENSION) {
                    size_t quoted = offsets[j] - off - IcmpLayer::HEADER_SIZE;
                    icmp->setLength(static_cast<uint8_t>(quoted / icmp->getLengthUnit()));
                    break;
                }
            }
            break;
        }
        case protocol::ICMP_EXTENSION:
            static_cast<IcmpExtensionLayer*>(layer)->setChecksum(0);
            break;
        case protocol::ICMP_EXTENSION_OBJECT: {
            size_t end = i + 1;
            // An object reaches to the next object, extension header, IP layer or the end of the
            // packet. Its length includes its own header: 4 bytes of header with one 4-byte label
            // entry give 8.
            while (end < count && layers_[end]->getProtocolId() != protocol::ICMP_EXTENSION_OBJECT &&
                   layers_[end]->getProtocolId() != protocol::ICMP_EXTENSION && !isIp(layers_[end]))
                ++end;
            static_cast<IcmpExtensionObjectLayer*>(layer)->setLength(static_cast<uint16_t>(offsets[end] - off));
            break;
        }
        default:
            break;
        }
    }

    // The bytes once, in one buffer of the final size (on the stack for
    // anything up to a jumbo frame's worth of probe).
    uint8_t stackBytes[STACK_BYTES];
    std::vector<uint8_t> heapBytes;
    uint8_t* bytes = stackBytes;
    if (total > STACK_BYTES) {
        heapBytes.resize(total);
        bytes = heapBytes.data();
    }
    // Each layer must write exactly getSize() bytes, since the offsets used for patching come from
    // those sizes. All checksum fields covered here are still zero, as the sums below require.
    ByteWriter out(bytes, total);
    for (const Layer* layer : layers_)
        layer->write(out);

    // Checksums from the back, so each one covers the final bytes behind it.
    for (size_t c = checksumCount; c-- > 0;) {
        // Every result goes both into the layer, for later reads, and into the buffer, where an
        // enclosing checksum may cover it.
        const size_t k = checksums[c].index;
        const IpLayer* ip = checksums[c].ip;
        Layer* layer = layers_[k];
        const size_t off = offsets[k];
        uint16_t sum;
        switch (layer->getProtocolId()) {
        case protocol::IPV4:
            // Covers the header and its options only, unlike the other sums, which run to the end
            // of the packet.
            sum = checksumFinish(checksumAdd(0, &bytes[off], layer->getSize()));
            static_cast<Ipv4Layer*>(layer)->setChecksum(sum);
            patchU16(bytes, off + 10, sum);
            break;
        case protocol::TCP:
            sum = checksumFinish(checksumAdd(pseudoHeaderSum(ip, 6, total - off), &bytes[off], total - off));
            static_cast<TcpLayer*>(layer)->setChecksum(sum);
            patchU16(bytes, off + 16, sum);
            break;
        case protocol::UDP:
            sum = checksumFinish(checksumAdd(pseudoHeaderSum(ip, 17, total - off), &bytes[off], total - off));
            // In ones' complement arithmetic 0xffff also stands for zero, so the replaced value
            // still verifies.
            if (sum == 0)
                sum = 0xffff; // 0 means "no checksum"
            static_cast<UdpLayer*>(layer)->setChecksum(sum);
            patchU16(bytes, off + 6, sum);
            break;
        case protocol::ICMP:
            sum = checksumFinish(checksumAdd(0, &bytes[off], total - off));
            static_cast<IcmpLayer*>(layer)->setChecksum(sum);
            patchU16(bytes, off + 2, sum);
            break;
        case protocol::ICMPV6: {
            // ICMPv6 is summed with an IPv6 pseudo-header only. Behind an IPv4 layer the null
            // pointer makes that part 0.
            const IpLayer* v6 = ip && ip->getVersion() == 6 ? ip : nullptr;
            sum = checksumFinish(checksumAdd(pseudoHeaderSum(v6, 58, total - off), &bytes[off], total - off));
            static_cast<IcmpLayer*>(layer)->setChecksum(sum);
            patchU16(bytes, off + 2, sum);
            break;
        }
        case protocol::ICMP_EXTENSION:
            sum = checksumFinish(checksumAdd(0, &bytes[off], total - off));
            static_cast<IcmpExtensionLayer*>(layer)->setChecksum(sum);
            patchU16(bytes, off + 2, sum);
            break;
        default:
            break;
        }
    }
}

void Packet::print(std::ostream& os) const {
    for (const Layer* layer : layers_) {
        layer->print(os);
        os << '\n';
    }
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) {
    packet.print(os);
    return os;
}

// Works on the first IPv6 layer and the first raw layer behind it, and leaves the given packet
// unchanged. Every failure, from a null packet to a header chain that runs out of bytes, throws
// the same exception.
PacketPtr skipIpv6ExtensionHeaders(const PacketPtr& packet) {
    const std::runtime_error missing("Fragmentation Header missing.");
    const Ipv6Layer* ip = packet ? packet->getLayer<Ipv6Layer>() : nullptr;
    const auto* raw =
        ip ? static_cast<const RawLayer*>(packet->findLayer(protocol::RAW, size_t(packet->getLayerIndex(ip)) + 1))
           : nullptr;
    if (!raw)
        throw missing;
    const std::vector<uint8_t>& bytes = raw->getPayload();
    const size_t n = bytes.size();
    size_t start = 0;
    uint8_t next = ip->getNextHeader();
    // Each round moves at least 8 bytes forward, so the walk ends at a transport or at the end of
    // the bytes. If the IPv6 header already names a transport, nothing is skipped.
    while (next != IP_TCP && next != IP_UDP && next != IP_ICMPV6) {
        if (start + 8 > n)
            throw missing;
        const uint8_t following = bytes[start];
        // A fragment header is always 8 bytes. The others give their length in units of 8 without
        // the first: a length byte of 1 means (1 + 1) * 8 = 16.
        start += next == Ipv6Layer::FRAGMENT ? 8 : (size_t(bytes[start + 1]) + 1) * 8;
        next = following;
    }
    // A stated length can lead past the end, and a chain can end with nothing behind it. Both are
    // refused here, which keeps the range copied below valid.
    if (start >= n)
        throw missing;

    // The transport header is decoded from the bytes, so that replies that
    // differ only behind the extension headers stay apart.
    Ipv6Layer header(*ip);
    // The copied header names the transport directly, so decoding goes straight from IPv6 to it.
    // The other fields, payload length included, stay as received.
    header.setNextHeader(next);
    std::vector<uint8_t> rebuilt = header.getBytes();
    rebuilt.insert(rebuilt.end(), bytes.begin() + long(start), bytes.end());
    PacketPtr result = dissectIp(rebuilt.data(), rebuilt.size(), 6);
    // Decoding saw only the rebuilt bytes, so whether the capture was cut short is taken from the
    // original packet.
    result->setTruncated(packet->isTruncated());
    return result;
}

// The returned layer still belongs to the packet and must not outlive it; null means there was no
// raw layer and no extra line was printed.
const RawLayer* dumpLayers(std::ostream& os, const Packet& packet) {
    packet.print(os);
    const RawLayer* raw = packet.getLayer<RawLayer>();
    if (raw)
        os << "Decoding RawLayer (" << std::dec << raw->getSize() << "): " << '\n';
    return raw;
}

PacketPtr dissectFrame(const uint8_t* data, size_t size, int linkType) {
    // One block holds the packet and its shared count. It returns to the cache of the thread that
    // drops the last reference, if there is room.
    auto packet = std::allocate_shared<Packet>(RecyclingAllocator<Packet>());
    packet->decodeFrame(data, size, linkType);
    return packet;
}

PacketPtr dissectIp(const uint8_t* data, size_t size, int ipVersion) {
    auto packet = std::allocate_shared<Packet>(RecyclingAllocator<Packet>());
    packet->decodeIp(data, size, ipVersion);
    return packet;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
