// The mapping pool of pd3 and CR3 reloading. The tables themselves are in
// the image's data (startup/page_tables.S) or, on the host, plain arrays.
#include "startup/paging.h"

#include "platform/platform.h"

uint8_t paging_mode = paging_off;
uint32_t map_pool_used = 0;
uint8_t map_pool_exhausted = 0;

void reset_page_tables() {
    uint64_t* dirs[4] = {pd0, pd1, pd2, pd3};
    for (uint32_t d = 0; d < 4; ++d)
        for (uint32_t i = 0; i < 512; ++i)
            dirs[d][i] = (uint64_t(d) * 512 + i) * large_page | large_page_flags;
    map_pool_used = 0;
    map_pool_exhausted = 0;
}

void reload_page_tables() {
    if (paging_mode == paging_off) return;
    uint64_t* root = paging_mode == paging_long ? pml4 : pdp;
    platform::write_cr3(uint32_t(reinterpret_cast<uintptr_t>(root)));
}

uintptr_t map_physical(uint64_t address, uint64_t size, bool early) {
    if (size == 0) size = 1;
    const uint64_t last = address + size - 1;
    if (last < address) return 0;   // wraps past 2^64: nothing sensible to map
    // Without paging a pointer is the physical address itself: a region
    // that ends above 4 GB cannot be reached, and cutting its address to 32
    // bits would point at other memory.
    if (paging_mode == paging_off) return last <= 0xFFFFFFFFull ? uintptr_t(address) : 0;
    const uint64_t limit = early ? 0xC0000000ull : 0x80000000ull;
    if (last < limit || (address > 0xDFFFFFFFull && last <= 0xFFFFFFFFull))
        return uintptr_t(address);
    // A region reaching past 4 GB from inside the fixed upper half cannot be
    // shown through a 32-bit pointer without the pool either; falls through.

    const uint64_t first_frame = address / large_page;
    const uint64_t last_frame = last / large_page;
    const uint64_t frames = last_frame - first_frame + 1;
    if (frames > map_pool_entries) {
        map_pool_exhausted = 1;
        return 0;
    }

    // Look for a run of used entries mapping first_frame, first_frame+1, ...
    uint32_t run_start = 0;
    uint64_t next = first_frame;
    uint32_t used = map_pool_used;
    for (uint32_t i = 0; i < used && next <= last_frame; ++i) {
        if ((pd3[i] & ~uint64_t(0xFFF)) == next * large_page) {
            ++next;
        } else {
            run_start = i + 1;
            next = first_frame;
            if ((pd3[i] & ~uint64_t(0xFFF)) == next * large_page) {
                // This entry can itself begin the run.
                run_start = i;
                ++next;
            }
        }
    }
    if (next <= last_frame) {
        // Append the frames still missing after the used entries; a run that
        // matched the first frames at the very end is thus extended.
        bool appended = false;
        while (next <= last_frame) {
            if (used >= map_pool_entries) {
                map_pool_exhausted = 1;
                if (appended) map_pool_used = map_pool_entries;
                return 0;
            }
            pd3[used++] = next * large_page | large_page_flags;
            appended = true;
            ++next;
        }
        map_pool_used = used;
        reload_page_tables();
    }
    return uintptr_t(map_pool_base + uint64_t(run_start) * large_page + address % large_page);
}
