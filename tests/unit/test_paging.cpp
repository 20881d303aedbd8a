// map_physical and its pool of 2 MB entries in pd3.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "startup/paging.h"

namespace {

class Paging : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_page_tables();
        paging_mode = paging_pae;
    }
    void TearDown() override {
        reset_page_tables();
        paging_mode = paging_off;
    }
    static uint64_t frame_of(uint32_t entry) { return (pd3[entry] & ~uint64_t(0xFFF)) / large_page; }
};

TEST_F(Paging, IdentityRegionsComeBackUnchanged) {
    struct Case {
        uint64_t address, size;
        bool early;
    } cases[] = {
        {0x7FF00000, 0x100000, false},   // ends below 2 GB
        {0x7FF00000, 0x100000, true},
        {0xBFF00000, 0x100000, true},    // early callers see 2..3 GB as identity
        {0xFED00000, 0x1000, false},     // the fixed upper half (3.5..4 GB)
        {0xFEE00000, 0x1000, true},
        {0x472, 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_physical(c.address, c.size, c.early), uintptr_t(c.address)) << std::hex << c.address;
    }
    EXPECT_EQ(map_pool_used, 0u);
}

// Without paging an address is its own pointer, as long as the whole
// region lies below 4 GB: one that ends above cannot be reached through a
// 32-bit pointer and is refused, never cut short.
TEST_F(Paging, PagingOffReturnsEveryAddressBelowFourGigabytes) {
    paging_mode = paging_off;
    EXPECT_EQ(map_physical(0xC0000000, 8 << 20, false), 0xC0000000u);
    EXPECT_EQ(map_physical(0xFFFFF000, 0x1000, true), 0xFFFFF000u);
    EXPECT_EQ(map_physical(0xFFFFF000, 0, false), 0xFFFFF000u);
    EXPECT_EQ(map_physical(0xFFFFF000, 0x1001, false), 0u);
    EXPECT_EQ(map_physical(0x100000000ull, 0x1000, true), 0u);
    EXPECT_EQ(map_physical(0xFFFFFFFFFFFFF000ull, 0x2000, false), 0u);
    EXPECT_EQ(map_pool_used, 0u);
}

TEST_F(Paging, FrameBufferTakesConsecutiveEntriesAndIsReused) {
    // 8 MB at 0xC0000000, used while tests run: four pool entries.
    const uintptr_t fb = map_physical(0xC0000000, 8 << 20, false);
    ASSERT_EQ(map_pool_used, 4u);
    EXPECT_EQ(fb, 0xC0000000u + 0 * large_page);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frame_of(i), 0xC0000000 / large_page + i);
        EXPECT_EQ(pd3[i] & 0xFFF, large_page_flags);
    }
    // A second mapping goes after it, keeping the offset within 2 MB.
    const uintptr_t regs = map_physical(0xB0001234, 0x100, false);
    EXPECT_EQ(regs, 0xC0000000u + 4 * large_page + 0x1234);
    EXPECT_EQ(map_pool_used, 5u);
    // The same regions again: same addresses, no new entries.
    EXPECT_EQ(map_physical(0xC0000000, 8 << 20, false), fb);
    EXPECT_EQ(map_physical(0xB0001234, 0x100, false), regs);
    // A region inside the first mapping reuses it too.
    EXPECT_EQ(map_physical(0xC0300010, 0x10, false), fb + 0x300010);
    EXPECT_EQ(map_pool_used, 5u);
    EXPECT_EQ(map_pool_exhausted, 0);
}

TEST_F(Paging, RunAtTheEndIsExtendedNotRepeated) {
    map_physical(0xA0000000, 0x1000, false);             // entry 0: frame 0x500
    const uintptr_t a = map_physical(0xB0000000, 0x1000, false);   // entry 1: frame 0x580
    ASSERT_EQ(map_pool_used, 2u);
    // 0xB0000000..0xB03FFFFF needs frames 0x580 and 0x581: 0x580 is the last
    // used entry, so only 0x581 is appended.
    const uintptr_t b = map_physical(0xB0000000, 0x400000, false);
    EXPECT_EQ(b, a);
    EXPECT_EQ(map_pool_used, 3u);
    EXPECT_EQ(frame_of(2), 0x581u);
}

TEST_F(Paging, RegionAbovefourGigabytesIsMapped) {
    // PAE entries reach past 4 GB; a 32-bit pointer to it comes from the pool.
    const uintptr_t p = map_physical(0x100000000ull + 0x5000, 0x1000, false);
    EXPECT_EQ(p, 0xC0000000u + 0x5000);
    EXPECT_EQ(frame_of(0), 0x100000000ull / large_page);
}

TEST_F(Paging, ExhaustedPoolReturnsZeroAndSaysSo) {
    for (uint32_t i = 0; i < map_pool_entries; ++i)
        ASSERT_NE(map_physical(0x80000000ull + uint64_t(i) * large_page, 16, false), 0u) << i;
    EXPECT_EQ(map_pool_used, map_pool_entries);
    EXPECT_EQ(map_pool_exhausted, 0);
    // Everything already there still works; anything new fails.
    EXPECT_EQ(map_physical(0x80000000ull + 7 * large_page + 8, 8, false), 0xC0000000u + 7 * large_page + 8);
    EXPECT_EQ(map_physical(0x1000000000ull, 16, false), 0u);
    EXPECT_EQ(map_pool_exhausted, 1);
    EXPECT_EQ(map_pool_used, map_pool_entries);
}

TEST_F(Paging, PartlyFittingRequestUsesUpThePool) {
    for (uint32_t i = 0; i < map_pool_entries - 1; ++i) map_physical(0x80000000ull + uint64_t(i) * large_page, 16, false);
    // Needs two entries, one is left: fails, and the pool counts as full.
    EXPECT_EQ(map_physical(0x1000000000ull, 3 << 20, false), 0u);
    EXPECT_EQ(map_pool_exhausted, 1);
    EXPECT_EQ(map_pool_used, map_pool_entries);
}

TEST_F(Paging, ReloadUsesTheRootOfTheMode) {
    paging_mode = paging_long;
    reload_page_tables();
    EXPECT_EQ(platform::read_cr3(), uint32_t(reinterpret_cast<uintptr_t>(pml4)));
    paging_mode = paging_pae;
    reload_page_tables();
    EXPECT_EQ(platform::read_cr3(), uint32_t(reinterpret_cast<uintptr_t>(pdp)));
}

}  // namespace
