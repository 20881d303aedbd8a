// The boot image's movable 2-3 GB view: page_to_address, address_to_page and
// the mapping of a window's block, also with several CPUs mapping at once.
#include <gtest/gtest.h>

#include <atomic>

#include "control/window.h"
#include "startup/window_view.h"
#include "coord_machine.h"
#include "startup/paging.h"
#include "platform/platform.h"
#include "platform/hosted/sim.h"

namespace {

// A processor with `bits` of physical address (CPUID 0x80000008), or none
// of that leaf and PSE-36 as given.
void address_width(uint32_t bits, bool pse36 = false) {
    sim::set_cpuid(0x80000000u, 0, {bits ? 0x80000008u : 0x80000004u, 0, 0, 0});
    sim::set_cpuid(0x80000008u, 0, {bits, 0, 0, 0});
    sim::set_cpuid(1, 0, {0x6A9, 0, 0, pse36 ? 1u << 17 : 0});
}

struct paging_as {
    explicit paging_as(uint8_t mode) {
        reset_page_tables();
        view_reset();
        paging_mode = mode;
        address_width(46);
    }
    ~paging_as() {
        paging_mode = paging_off;
        reset_page_tables();
        view_reset();
    }
};

TEST(WindowView, AddressesOfPagesInEachPagingMode) {
    {
        paging_as pae(paging_pae);
        EXPECT_EQ(view_page_to_address(0x7FFFF), uintptr_t(0x7FFFF000u));
        EXPECT_EQ(view_page_to_address(0x80000), uintptr_t(0x80000000u));
        EXPECT_EQ(view_page_to_address(0x100001), uintptr_t(0x80001000u));   // 4 GB + 4 KB
        EXPECT_EQ(view_page_to_address(0x17FFFF), uintptr_t(0xBFFFF000u));
        EXPECT_EQ(view_address_to_page(0x7FFFF000u), 0x7FFFFu);
        EXPECT_EQ(view_address_to_page(0x80001FFCu), 0x80001u);   // block 2 shown at start
        ASSERT_TRUE(view_map_block(0x100001));
        EXPECT_EQ(mapped_block, 4u);
        EXPECT_EQ(view_address_to_page(0x80001FFCu), 0x100001u);
        EXPECT_EQ(view_address_to_page(0x12345678u), 0x12345u);
    }
    {
        paging_as off(paging_off);
        EXPECT_EQ(view_page_to_address(0xFFFFF), uintptr_t(0xFFFFF000u));
        EXPECT_EQ(view_address_to_page(0xC0000000u), 0xC0000u);
    }
}

TEST(WindowView, MappingRewritesTheViewOnlyWhenTheBlockChanges) {
    paging_as pae(paging_pae);
    EXPECT_TRUE(view_map_block(0x100));   // below 2 GB: nothing to do
    EXPECT_EQ(pd2[0], 0x80000000ull | 0x83);
    ASSERT_TRUE(view_map_block(0x140000));   // 5 GB
    EXPECT_EQ(mapped_block, 5u);
    for (uint32_t i : {0u, 1u, 255u, 511u}) EXPECT_EQ(pd2[i], (0x140000000ull + i * 0x200000ull) | 0x83) << i;
    // The identity directories are untouched.
    EXPECT_EQ(pd1[511], (0x7FE00000ull) | 0x83);
    EXPECT_EQ(pd3[511], (0xFFE00000ull) | 0x83);
    // Same block again: the view stays, the page-table base is reloaded.
    pd2[7] = 0x1234;   // would be rewritten if the view were redone
    platform::write_cr3(0);
    EXPECT_TRUE(view_map_block(0x17FFFF));
    EXPECT_EQ(pd2[7], 0x1234u);
    EXPECT_EQ(platform::read_cr3(), uint32_t(reinterpret_cast<uintptr_t>(pdp)));
    EXPECT_EQ(window_lock, 0);
}

TEST(WindowView, BlocksOutOfReachCannotBeMapped) {
    struct row {
        uint8_t mode;
        uint32_t page;
        bool ok;
    };
    const row rows[] = {
        {paging_off, 0xFFFFF, true},      // below 4 GB: physical addresses
        {paging_off, 0x100000, false},    // 4 GB without PAE
        {paging_pae, 0xFFFFFF, true},     // just below 64 GB
        {paging_pae, 0x1000000, false},   // 64 GB without long mode
        {paging_long, 0x1000000, true},
        {paging_long, 0xFFFFFFFF, true},
    };
    for (const row& r : rows) {
        paging_as p(r.mode);
        EXPECT_EQ(view_map_block(r.page), r.ok) << int(r.mode) << " " << r.page;
        if (!r.ok) { EXPECT_EQ(mapped_block, 2u); }
    }
    // Past the processor's physical address width (a 32-bit QEMU model has
    // 32 bits: no PSE-36, no leaf 0x80000008) the block cannot be shown.
    struct width_row {
        uint32_t bits;
        bool pse36;
        uint32_t page;
        bool ok;
    };
    const width_row widths[] = {
        {0, false, 0xFFFFF, true},     {0, false, 0x100000, false}, {0, true, 0x100000, true},
        {0, true, 0xFFFFFF, true},     {36, false, 0x1000000, false}, {39, false, 0x7FFFFFF, true},
        {39, false, 0x8000000, false},
    };
    for (const width_row& w : widths) {
        paging_as p(paging_long);
        address_width(w.bits, w.pse36);
        EXPECT_EQ(view_map_block(w.page), w.ok) << w.bits << " " << w.pse36 << " " << w.page;
    }
}

struct mapping_run {
    std::atomic<int> failures{0};
};

void mapping_cpu(int, void* ctx) {
    auto* m = static_cast<mapping_run*>(ctx);
    // All running CPUs map each window before testing it.
    for (uint32_t block = 4; block < 40; ++block) {
        uint32_t page = block * 0x40000 + 0x123;
        if (!view_map_block(page)) m->failures++;
        if (view_address_to_page(view_page_to_address(page)) != page) m->failures++;
        barrier_wait_spin(all_cpus_barrier);
    }
}

TEST(WindowView, CpusMappingTogetherAgree) {
    paging_as pae(paging_long);
    for (int n : {2, 4}) {
        coord_machine cm(n);
        all_cpus_barrier = barrier_alloc(1, n);
        mapping_run m;
        cm.run(n, mapping_cpu, &m);
        EXPECT_EQ(m.failures.load(), 0);
        EXPECT_EQ(mapped_block, 39u);
        EXPECT_EQ(pd2[3], (uint64_t(39) * 0x40000000ull + 3 * 0x200000ull) | 0x83);
    }
}

}  // namespace
