#include "net/packet/Packet.h"

#include "net/packet/ByteWriter.h"

#include <ostream>
#include <stdexcept>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

namespace {

// The transports the IPv6 extension-header walk stops at.
constexpr uint8_t IP_TCP = 6, IP_UDP = 17, IP_ICMPV6 = 58;

// Protocol numbers of the next layer, for the fields that name it.
bool ipProtocolOf(const Layer* next, uint8_t& protocol) {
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

void patchU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

// Sum of the pseudo-header of the IP layer in front of a transport header.
uint32_t pseudoHeaderSum(const IpLayer* ip, uint8_t protocol, size_t length) {
    uint32_t sum = 0;
    if (!ip)
        return sum;
    if (ip->getVersion() == 4) {
        auto v4 = static_cast<const Ipv4Layer*>(ip);
        sum = checksumAdd(sum, v4->getSourceBytes().data(), 4);
        sum = checksumAdd(sum, v4->getDestinationBytes().data(), 4);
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

} // namespace

Packet::Packet(const Packet& other) : truncated_(other.truncated_) {
    layers_.reserve(other.layers_.size());
    for (const auto& layer : other.layers_)
        layers_.push_back(layer->clone());
}

Packet& Packet::operator=(const Packet& other) {
    if (this != &other) {
        Packet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Layer& Packet::pushLayer(LayerPtr layer) {
    if (!layer)
        throw std::invalid_argument("Packet::pushLayer: null layer");
    if (layers_.capacity() == 0)
        layers_.reserve(8); // a probe or a reply rarely has more layers
    layers_.push_back(std::move(layer));
    return *layers_.back();
}

void Packet::popLayers(size_t count) { layers_.resize(count < layers_.size() ? layers_.size() - count : 0); }

void Packet::clear() {
    layers_.clear();
    truncated_ = false;
}

Layer* Packet::findLayer(uint16_t protocolId, size_t from) {
    long index = findLayerIndex(protocolId, from);
    return index < 0 ? nullptr : layers_[size_t(index)].get();
}

const Layer* Packet::findLayer(uint16_t protocolId, size_t from) const {
    long index = findLayerIndex(protocolId, from);
    return index < 0 ? nullptr : layers_[size_t(index)].get();
}

long Packet::findLayerIndex(uint16_t protocolId, size_t from) const {
    for (size_t i = from; i < layers_.size(); ++i)
        if (layers_[i]->getProtocolId() == protocolId)
            return long(i);
    return -1;
}

long Packet::getLayerIndex(const Layer* layer) const {
    for (size_t i = 0; i < layers_.size(); ++i)
        if (layers_[i].get() == layer)
            return long(i);
    return -1;
}

IpLayer* Packet::getIpLayer() { return const_cast<IpLayer*>(static_cast<const Packet*>(this)->getIpLayer()); }

const IpLayer* Packet::getIpLayer() const {
    for (const auto& layer : layers_)
        if (isIp(layer.get()))
            return static_cast<const IpLayer*>(layer.get());
    return nullptr;
}

IcmpLayer* Packet::getIcmpLayer() { return const_cast<IcmpLayer*>(static_cast<const Packet*>(this)->getIcmpLayer()); }

const IcmpLayer* Packet::getIcmpLayer() const {
    for (const auto& layer : layers_)
        if (layer->getProtocolId() == protocol::ICMP || layer->getProtocolId() == protocol::ICMPV6)
            return static_cast<const IcmpLayer*>(layer.get());
    return nullptr;
}

size_t Packet::getOffset(size_t index) const {
    size_t offset = 0;
    for (size_t i = 0; i < index && i < layers_.size(); ++i)
        offset += layers_[i]->getSize();
    return offset;
}

size_t Packet::getSize() const {
    size_t size = 0;
    for (const auto& layer : layers_)
        size += layer->getSize();
    return size;
}

std::vector<uint8_t> Packet::getBytes() const {
    std::vector<uint8_t> bytes;
    bytes.reserve(getSize());
    ByteWriter out(bytes);
    for (const auto& layer : layers_)
        layer->write(out);
    return bytes;
}

void Packet::craft() {
    // Options must fill whole 32-bit words: pad them behind the last option.
    // IPv4 options likewise, with zeros (end of option list).
    for (size_t i = 0; i < layers_.size(); ++i) {
        if (layers_[i]->getProtocolId() == protocol::IPV4) {
            auto ip = static_cast<Ipv4Layer*>(layers_[i].get());
            if (ip->getOptions().size() % 4 != 0) {
                std::vector<uint8_t> options = ip->getOptions();
                options.resize(options.size() + 4 - options.size() % 4, 0);
                ip->setOptions(options);
            }
            if (ip->getOptions().size() > 40)
                throw std::length_error("IPv4 options longer than 40 bytes");
        }
        if (layers_[i]->getProtocolId() != protocol::TCP)
            continue;
        size_t end = i + 1;
        size_t optionBytes = 0;
        while (end < layers_.size() && isTcpOption(layers_[end]->getProtocolId()))
            optionBytes += layers_[end++]->getSize();
        if (optionBytes % 4 != 0) {
            size_t missing = 4 - optionBytes % 4;
            Layer* last = end > i + 1 ? layers_[end - 1].get() : nullptr;
            if (last && last->getProtocolId() == protocol::TCP_OPTION_PAD) {
                auto pad = static_cast<TcpOptionPad*>(last);
                std::vector<uint8_t> bytes = pad->getPadding();
                bytes.resize(bytes.size() + missing, 0);
                pad->setPadding(bytes);
            } else {
                layers_.insert(layers_.begin() + long(end), LayerPtr(new TcpOptionPad(missing)));
                ++end;
            }
            optionBytes += missing;
        }
        if (optionBytes > 40)
            throw std::length_error("TCP options longer than 40 bytes");
        i = end - 1;
    }

    const size_t count = layers_.size();
    std::vector<size_t> offsets(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        offsets[i + 1] = offsets[i] + layers_[i]->getSize();
    const size_t total = offsets[count];
    auto next = [&](size_t i) -> const Layer* { return i + 1 < count ? layers_[i + 1].get() : nullptr; };

    // Fields that depend on sizes and on the next layer; checksums zeroed.
    for (size_t i = 0; i < count; ++i) {
        Layer* layer = layers_[i].get();
        const size_t off = offsets[i];
        uint16_t etherType;
        uint8_t ipProtocol;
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
            ip->setTotalLength(static_cast<uint16_t>(total - off));
            if (ipProtocolOf(next(i), ipProtocol))
                ip->setProtocol(ipProtocol);
            ip->setChecksum(0);
            break;
        }
        case protocol::IPV6: {
            auto ip = static_cast<Ipv6Layer*>(layer);
            ip->setPayloadLength(static_cast<uint16_t>(total - off - Ipv6Layer::HEADER_SIZE));
            if (ipProtocolOf(next(i), ipProtocol))
                ip->setNextHeader(ipProtocol);
            break;
        }
        case protocol::TCP: {
            auto tcp = static_cast<TcpLayer*>(layer);
            size_t end = i + 1;
            while (end < count && isTcpOption(layers_[end]->getProtocolId()))
                ++end;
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
            if (!icmp->isExtensible())
                break;
            for (size_t j = i + 1; j < count && !isIp(layers_[j].get()); ++j) {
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
            while (end < count && layers_[end]->getProtocolId() != protocol::ICMP_EXTENSION_OBJECT &&
                   layers_[end]->getProtocolId() != protocol::ICMP_EXTENSION && !isIp(layers_[end].get()))
                ++end;
            static_cast<IcmpExtensionObjectLayer*>(layer)->setLength(static_cast<uint16_t>(offsets[end] - off));
            break;
        }
        default:
            break;
        }
    }

    std::vector<uint8_t> bytes = getBytes();

    // Checksums from the back, so each one covers the final bytes behind it.
    for (size_t k = count; k-- > 0;) {
        Layer* layer = layers_[k].get();
        const size_t off = offsets[k];
        const IpLayer* ip = nullptr;
        for (size_t j = k; j-- > 0;) {
            if (isIp(layers_[j].get())) {
                ip = static_cast<const IpLayer*>(layers_[j].get());
                break;
            }
        }
        uint16_t sum;
        switch (layer->getProtocolId()) {
        case protocol::IPV4:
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
    for (const auto& layer : layers_) {
        layer->print(os);
        os << '\n';
    }
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) {
    packet.print(os);
    return os;
}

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
    while (next != IP_TCP && next != IP_UDP && next != IP_ICMPV6) {
        if (start + 8 > n)
            throw missing;
        const uint8_t following = bytes[start];
        start += next == Ipv6Layer::FRAGMENT ? 8 : (size_t(bytes[start + 1]) + 1) * 8;
        next = following;
    }
    if (start >= n)
        throw missing;

    // The transport header is decoded from the bytes, so that replies that
    // differ only behind the extension headers stay apart.
    Ipv6Layer header(*ip);
    header.setNextHeader(next);
    std::vector<uint8_t> rebuilt = header.getBytes();
    rebuilt.insert(rebuilt.end(), bytes.begin() + long(start), bytes.end());
    PacketPtr result = dissectIp(rebuilt.data(), rebuilt.size(), 6);
    result->setTruncated(packet->isTruncated());
    return result;
}

const RawLayer* dumpLayers(std::ostream& os, const Packet& packet) {
    packet.print(os);
    const RawLayer* raw = packet.getLayer<RawLayer>();
    if (raw)
        os << "Decoding RawLayer (" << std::dec << raw->getSize() << "): " << '\n';
    return raw;
}

PacketPtr dissectFrame(const uint8_t* data, size_t size, int linkType) {
    auto packet = std::make_shared<Packet>();
    packet->decodeFrame(data, size, linkType);
    return packet;
}

PacketPtr dissectIp(const uint8_t* data, size_t size, int ipVersion) {
    auto packet = std::make_shared<Packet>();
    packet->decodeIp(data, size, ipVersion);
    return packet;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
