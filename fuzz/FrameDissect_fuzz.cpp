// Frame dissection on arbitrary bytes: the first byte picks the link type,
// the rest is the captured frame. Dissection must not crash, must not read
// outside the frame, and must keep at most the bytes it was given; printing,
// copying, crafting and decoding an ICMP quote must cope with what it made.

#include "net/packet/Packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

using namespace vx::ravlet::net::packet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int linkTypes[] = {linktype::ETHERNET,
                                    linktype::LINUX_SLL,
                                    linktype::LINUX_SLL2,
                                    linktype::RAW,
                                    linktype::IPV4,
                                    linktype::IPV6,
                                    0};
    if (size == 0)
        return 0;
    const int linkType = linkTypes[data[0] % (sizeof linkTypes / sizeof linkTypes[0])];
    const uint8_t* frame = data + 1;
    const size_t length = size - 1;

    PacketPtr packet = dissectFrame(frame, length, linkType);
    std::vector<uint8_t> bytes = packet->getBytes();
    if (bytes.size() > length || (!bytes.empty() && std::memcmp(bytes.data(), frame, bytes.size()) != 0))
        std::abort(); // dissection invented or reordered bytes

    std::ostringstream text;
    packet->print(text);

    if (const IcmpLayer* icmp = packet->getIcmpLayer()) {
        long index = packet->getLayerIndex(icmp);
        if (const Layer* quote = packet->findLayer(protocol::RAW, size_t(index) + 1)) {
            const auto& payload = static_cast<const RawLayer*>(quote)->getPayload();
            PacketPtr quoted = dissectIp(payload.data(), payload.size(), icmp->getVersion());
            quoted->print(text);
        }
    }

    Packet copy(*packet);
    copy.craft();
    return 0;
}
