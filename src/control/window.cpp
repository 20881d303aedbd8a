// Memory windows and chunk division.
#include "control/window.h"

#include "control/main_loop.h"
#include "startup/memmap.h"

uint32_t window_page_count;

namespace {

// Saturating add: a sum past 0xFFFFFFFF gives 0xFFFFFFFF, so a window near the top ends there
// instead of wrapping to a low page; e.g. page 0xFFFC0000 plus 0x40000 pages gives 0xFFFFFFFF.
uint32_t add_pages(uint32_t page, uint32_t pages) { return page > 0xFFFFFFFFu - pages ? 0xFFFFFFFFu : page + pages; }

}  // namespace

void compute_test_window() {
    if (window_index == 0) {
        window_first_page = 0;
        window_end_page = window0_end_page;
    } else if (window_index == 1) {
        window_first_page = window0_end_page;
        window_end_page = block_pages;
    } else {
        // Windows from 2 on start where the previous one ended; the first segment ending after
        // that point may move the start forward to its first page masked down by block_pages - 1,
        // jumping any hole before it.
        uint32_t start = window_end_page;
        for (uint32_t i = 0; i < phys_segment_count; ++i) {
            if (phys_segment_list[i].end_page <= start) continue;
            // Holes of whole gigabytes are skipped rather than walked.
            uint32_t block_start = phys_segment_list[i].first_page & ~(block_pages - 1);
            if (block_start > start) start = block_start;
            break;
        }
        window_first_page = start;
        window_end_page = add_pages(start, block_pages);
    }
    build_window_segments();
}

void build_window_segments() {
    window_segment_count = 0;
    window_page_count = 0;
    uint32_t lo = window_first_page > lower_limit ? window_first_page : lower_limit;
    uint32_t hi = window_end_page < upper_limit ? window_end_page : upper_limit;
    // When the window lies wholly outside [lower_limit, upper_limit), no segments and no pages
    // remain.
    if (lo >= hi) return;
    for (uint32_t i = 0; i < phys_segment_count && window_segment_count < max_window_segments; ++i) {
        uint32_t s = phys_segment_list[i].first_page;
        uint32_t e = phys_segment_list[i].end_page;
        if (s < lo) s = lo;
        if (e > hi) e = hi;
        if (s >= e) continue;
        // Each record keeps the first page, its byte address, and the address of the last 4-byte
        // word of page e - 1 (its start plus 4092).
        window_segments[window_segment_count++] = {s, page_to_address(s), page_to_address(e - 1) + 4096 - 4};
        window_page_count += e - s;
    }
}

bool window_is_last() {
    // With no segments in the memory map, the current window counts as the last one.
    if (phys_segment_count == 0) return true;
    return window_end_page >= phys_segment_list[phys_segment_count - 1].end_page;
}

void apply_window0_lower_bound() {
    if (window_segment_count == 0) return;
    // The real-mode interrupt table and the BIOS data area are never tested.
    uintptr_t bound = page_to_address(0) + window0_lowest_byte;
    uintptr_t limit = page_to_address(lower_limit);
    if (limit > bound) bound = limit;
    // Only the first record is raised; later segments lie above it, since the list follows the
    // memory map's order.
    if (window_segments[0].first < bound) window_segments[0].first = bound;
}
