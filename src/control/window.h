// Memory windows and chunk division.
//
// The program addresses 4 GB at most: physical 0-2 GB identity-mapped and a
// movable 1 GB view at 2-3 GB. Memory is therefore tested window by window
// (at most 1 GB each); a window lists its usable parts as segments, and every
// segment is cut into equal chunks, one per running CPU.
#pragma once
#include <cstdint>

constexpr uint32_t max_window_segments = 128;
constexpr uint32_t window0_end_page = 0x400;      // 4 MB
constexpr uint32_t block_pages = 0x40000;         // 1 GB
constexpr uint32_t view_first_page = 0x80000;     // 2 GB: start of the movable view
constexpr uintptr_t window0_lowest_byte = 0x500;  // real-mode IVT and BIOS data area

// Fields in this order: first physical page, address of the first 32-bit
// word and of the last 32-bit word (inclusive), as the program addresses them.
struct window_segment {
    uint32_t first_page;
    uintptr_t first;
    uintptr_t last;
};

extern window_segment window_segments[max_window_segments];
extern uint32_t window_segment_count;
extern uint32_t window_page_count;

// The 1 GB block shown at 2-3 GB (2 at start: identity) and its lock.
extern uint32_t mapped_block;
extern uint8_t window_lock;

// The platform's address space.
uintptr_t page_to_address(uint32_t page);
uint32_t address_to_page(uintptr_t address);
// Makes the 1 GB block holding `page` addressable as page_to_address says;
// false when it cannot be reached.
bool map_test_window(uint32_t page);

// Sets window_first_page and window_end_page for window_index (window 0, 1,
// or the next one after window_end_page, jumping whole-gigabyte holes) and
// builds its segment list clipped to [lower_limit, upper_limit).
void compute_test_window();
// The segment list of [window_first_page, window_end_page).
void build_window_segments();
// True when the window just computed is the last one (its end reaches the end
// of physical memory).
bool window_is_last();
// Window 0: the first record never starts below byte 0x500 nor below lower_limit.
void apply_window0_lower_bound();

// First and last word of the part of segment `segment` that `cpu` tests, with
// chunks aligned to `alignment` bytes (a power of two); last = first - 4 for
// an empty chunk.
void window_chunk(int cpu, uint32_t segment, uint32_t alignment, uintptr_t* first, uintptr_t* last);
