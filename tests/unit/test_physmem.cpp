// The simulated PC's physical memory: holes, a page mapped twice, bit flips,
// and the firmware map it reports.
#include <gtest/gtest.h>

#include <cstring>

#include "control/window.h"
#include "platform/hosted/physmem.h"
#include "startup/memmap.h"

namespace {

// Builds a fresh simulated memory from the given RAM ranges and tears it down at scope end; ok
// keeps physmem_create's answer, which each test asserts before any access.
struct machine {
    explicit machine(std::initializer_list<sim::ram_range> r) {
        ok = sim::physmem_create(r.begin(), r.size());
    }
    ~machine() { sim::physmem_destroy(); }
    bool ok;
};

TEST(PhysMem, RamWithHolesIsReachedThroughTheWindowAddresses) {
    // On one memfd, and in the host's large pages (the speed measurements'
    // machine), where physical address 0 sits on a 2 MB boundary and no page
    // can be mapped twice.
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "large pages" : "memfd");
        // Large pages are asked for only around the creation, so later iterations and tests build
        // on a memfd.
        sim::physmem_use_large_pages(large);
        machine m({{0, 0x9F000}, {0x100000, 0x1F00000}, {0x4000000, 0x1000000}});
        sim::physmem_use_large_pages(false);
        ASSERT_TRUE(m.ok);
        // The span reaches the end of the highest range, holes included: 0x4000000 + 0x1000000 =
        // 0x5000000.
        EXPECT_EQ(sim::physmem_span(), 0x5000000u);
        EXPECT_EQ(sim::phys_to_host(0xA0000), nullptr);    // the legacy hole
        EXPECT_EQ(sim::phys_to_host(0x3000000), nullptr);  // between the ranges
        EXPECT_EQ(sim::phys_to_host(0x5000000), nullptr);  // past the end
        // Page 0x4001 plus 8 is physical 0x4001008, so a store through the window address must
        // read back there, and the address must map back to its page.
        auto* w = reinterpret_cast<volatile uint32_t*>(page_to_address(0x4001) + 8);
        *w = 0xC0FFEE;
        EXPECT_EQ(sim::physmem_read32(0x4001008), 0xC0FFEEu);
        EXPECT_EQ(address_to_page(reinterpret_cast<uintptr_t>(w)), 0x4001u);
        // 0x4FFF is the last page below the 0x5000000 end; 0x5000 is the first page past it.
        EXPECT_TRUE(map_test_window(0x4FFF));
        EXPECT_FALSE(map_test_window(0x5000));
        // Memory starts as zeros.
        EXPECT_EQ(sim::physmem_read32(0x1FFFFFC), 0u);
        if (large) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(sim::physmem_base()) % (2u << 20), 0u);
            EXPECT_FALSE(sim::physmem_alias_page(0x1F0000, 0x120000));
        }
    }
}

TEST(PhysMem, PageMappedTwiceSharesItsCells) {
    machine m({{0, 0x9F000}, {0x100000, 0x100000}});
    ASSERT_TRUE(m.ok);
    // Both pages lie in the second range, so after the alias a write through either address shows
    // at the other.
    ASSERT_TRUE(sim::physmem_alias_page(0x1F0000, 0x120000));
    sim::physmem_write32(0x120010, 0x11111111);
    EXPECT_EQ(sim::physmem_read32(0x1F0010), 0x11111111u);
    auto* alias = reinterpret_cast<volatile uint32_t*>(page_to_address(0x1F0) + 0x20);
    *alias = 0x22222222;
    EXPECT_EQ(sim::physmem_read32(0x120020), 0x22222222u);
    // Neighbouring pages keep their own cells.
    sim::physmem_write32(0x1F1000, 0x33333333);
    EXPECT_EQ(sim::physmem_read32(0x121000), 0u);
    // 0xA0000 lies in the hole after the first range ends at 0x9F000, so there is no page to
    // alias.
    EXPECT_FALSE(sim::physmem_alias_page(0xA0000, 0x120000));
}

TEST(PhysMem, FlippedBitShowsOnceAndFlipsBack) {
    machine m({{0x100000, 0x100000}});
    ASSERT_TRUE(m.ok);
    sim::physmem_write32(0x180000, 0xFFFF0000);
    // Each flip XORs one bit: bit 3 turns 0xFFFF0000 into 0xFFFF0008, then bit 31 gives
    // 0x7FFF0008.
    sim::physmem_flip_bit(0x180000, 3);
    EXPECT_EQ(sim::physmem_read32(0x180000), 0xFFFF0008u);
    sim::physmem_flip_bit(0x180000, 31);
    EXPECT_EQ(sim::physmem_read32(0x180000), 0x7FFF0008u);
}

TEST(PhysMem, FirmwareMapDescribesTheMachine) {
    machine m({{0, 0x9F000}, {0x100000, 0x3F00000}, {0x8000000, 0x800000}});
    ASSERT_TRUE(m.ok);
    alignas(8) uint8_t params[4096] = {};
    sim::physmem_write_firmware_map(params);
    build_memory_map_from(params);
    ASSERT_EQ(phys_segment_count, 3u);
    // End pages are exclusive: 0x9F000 / 4096 = 0x9F, and the second range ends at 0x100000 +
    // 0x3F00000, which is page 0x4000.
    EXPECT_EQ(phys_segment_list[0].end_page, 0x9Fu);
    EXPECT_EQ(phys_segment_list[1].first_page, 0x100u);
    EXPECT_EQ(phys_segment_list[1].end_page, 0x4000u);
    EXPECT_EQ(phys_segment_list[2].first_page, 0x8000u);
    EXPECT_EQ(total_pages, 0x9Fu + 0x3F00 + 0x800);
}

TEST(PhysMem, BadLayoutsAreRefused) {
    const sim::ram_range unaligned[] = {{0x100800, 0x1000}};
    // 0x100800 is not page-aligned, and 0x180000 falls inside the first range of the second
    // layout; neither layout may leave memory behind.
    EXPECT_FALSE(sim::physmem_create(unaligned, 1));
    const sim::ram_range overlapping[] = {{0x100000, 0x100000}, {0x180000, 0x1000}};
    EXPECT_FALSE(sim::physmem_create(overlapping, 2));
    EXPECT_FALSE(sim::physmem_exists());
}

}  // namespace
