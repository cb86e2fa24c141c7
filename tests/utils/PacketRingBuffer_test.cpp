// The transmit ring's arithmetic and names, without a socket: the ring's shape
// for both page sizes the programs meet (4 KiB on x86_64, 64 KiB on arm64),
// the send-buffer clamp, and the frame-status names.
#include "utils/PacketRingBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include <unistd.h>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

struct LayoutCase {
    const char* name;
    size_t frameSize;
    size_t frameCount;
    size_t pageSize;
    unsigned ringFrameSize;
    unsigned blockSize;
    unsigned blockCount;
    unsigned ringFrameCount;
    size_t mappingSize;
    int sendBufferSize;
};

const LayoutCase kLayouts[] = {
    // 4 KiB pages.
    {"mtu_100_4k", 1500, 100, 4096, 1552, 4096, 50, 100, 204800, 150000},
    {"small_1000_4k", 64, 1000, 4096, 128, 4096, 32, 1024, 131072, 64000},
    {"jumbo_10_4k", 9000, 10, 4096, 9056, 12288, 10, 10, 122880, 90000},
    {"odd_count_4k", 1500, 3, 4096, 1552, 4096, 2, 4, 8192, 4500},
    {"one_big_frame_4k", 65000, 1, 4096, 65056, 65536, 1, 1, 65536, 65000},
    // 64 KiB pages: many frames share one block, so the ring rounds up further.
    {"mtu_100_64k", 1500, 100, 65536, 1552, 65536, 3, 126, 196608, 150000},
    {"small_1000_64k", 64, 1000, 65536, 128, 65536, 2, 1024, 131072, 64000},
    {"jumbo_10_64k", 9000, 10, 65536, 9056, 65536, 2, 14, 131072, 90000},
    {"odd_count_64k", 1500, 3, 65536, 1552, 65536, 1, 42, 65536, 4500},
    {"one_big_frame_64k", 65000, 1, 65536, 65056, 65536, 1, 1, 65536, 65000},
    // The send buffer is frame size times frame count, clamped to an int.
    {"send_buffer_clamped", 65000, 40000, 4096, 65056, 65536, 40000, 40000, size_t(65536) * 40000, INT_MAX},
};

class RingLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RingLayout, FollowsFrameAndPageSize) {
    const LayoutCase& c = GetParam();
    const auto layout = PacketRingBuffer::computeLayout(c.frameSize, c.frameCount, c.pageSize);
    ASSERT_TRUE(layout);
    EXPECT_EQ(c.ringFrameSize, layout->request.tp_frame_size);
    EXPECT_EQ(c.blockSize, layout->request.tp_block_size);
    EXPECT_EQ(c.blockCount, layout->request.tp_block_nr);
    EXPECT_EQ(c.ringFrameCount, layout->request.tp_frame_nr);
    EXPECT_EQ(c.mappingSize, layout->mappingSize);
    EXPECT_EQ(c.sendBufferSize, layout->sendBufferSize);
    // What the kernel checks of a request.
    EXPECT_EQ(0u, layout->request.tp_block_size % c.pageSize);
    EXPECT_EQ(0u, layout->request.tp_frame_size % TPACKET_ALIGNMENT);
    EXPECT_GE(layout->request.tp_frame_size, c.frameSize + TPACKET_HDRLEN);
    EXPECT_EQ(layout->request.tp_frame_nr,
              layout->request.tp_block_size / layout->request.tp_frame_size * layout->request.tp_block_nr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The rows the rings of this machine follow: its own page size must have
// some (the arm64 run under qemu has 64 KiB pages, x86_64 4 KiB).
TEST(RingLayout, ThisMachinesPageSizeHasItsRows) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    int rows = 0;
    for (const LayoutCase& c : kLayouts) {
        if (c.pageSize != page) {
            continue;
        }
        SCOPED_TRACE(c.name);
        ++rows;
        const auto layout = PacketRingBuffer::computeLayout(c.frameSize, c.frameCount, page);
        ASSERT_TRUE(layout);
        EXPECT_EQ(c.ringFrameCount, layout->request.tp_frame_nr);
        EXPECT_EQ(c.mappingSize, layout->mappingSize);
    }
    EXPECT_GT(rows, 0) << "no ring layouts for pages of " << page << " bytes";
}

TEST(RingLayoutLimits, RequestsTheKernelCannotTakeAreEmpty) {
    EXPECT_FALSE(PacketRingBuffer::computeLayout(1500, 0, 4096)) << "no frames";
    EXPECT_FALSE(PacketRingBuffer::computeLayout(1500, 100, 0)) << "no page size";
    EXPECT_FALSE(PacketRingBuffer::computeLayout(size_t(UINT32_MAX), 1, 4096)) << "frame beyond 32 bits";
    EXPECT_FALSE(PacketRingBuffer::computeLayout(64, size_t(UINT32_MAX) + 1, 4096)) << "frame count beyond 32 bits";
    EXPECT_TRUE(PacketRingBuffer::computeLayout(64, size_t(UINT32_MAX) / 32 * 32, 4096));
}

TEST(TpStatusName, NamesTheFourStatusesAndNumbersTheRest) {
    const struct {
        int status;
        const char* name;
    } cases[] = {
        {0, "TP_STATUS_AVAILABLE"},
        {1, "TP_STATUS_SEND_REQUEST"},
        {2, "TP_STATUS_COPY"},
        {4, "TP_STATUS_LOSING"},
        {3, "NA (3)"},
        {-1, "NA (-1)"},
        {8, "NA (8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(c.name, PacketRingBuffer::tpStatusName(c.status));
    }
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
