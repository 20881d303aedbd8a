// The physical memory map and the two page heaps.
//
// build_memory_map turns the firmware's E820-style map (in the boot-parameter
// block) into phys_segment_list: sorted, non-touching ranges of usable 4 KB
// pages. Everything that decides what to test, the memory size shown, the
// search for a place to run from and the page heaps work on that list.
// The heaps allocate downward by lowering a segment's end page, so memory a
// driver or start-up code owns is never tested.
#pragma once
#include <cstdint>

constexpr uint32_t max_phys_segments = 128;
constexpr uint32_t firmware_map_max = 128;   // firmware entries looked at
constexpr uint32_t firmware_count_offset = 0x1E8;
constexpr uint32_t firmware_map_offset = 0x2D0;
constexpr uint32_t firmware_entry_size = 20;

// Firmware range types.
constexpr uint32_t mem_type_usable = 1;
constexpr uint32_t mem_type_acpi_reclaim = 3;

struct phys_segment {
    uint32_t first_page;   // 4 KB page number
    uint32_t end_page;     // exclusive
};

extern phys_segment phys_segment_list[max_phys_segments];
extern uint32_t phys_segment_count;
extern uint32_t total_pages;   // usable pages the firmware reported

// Heap indices.
constexpr int low_heap = 0;    // a segment ending at or below 1 MB
constexpr int high_heap = 1;   // a segment ending at or below 4 GB

struct page_heap {
    int32_t segment;            // index into phys_segment_list, -1 when none
    uint32_t bottom_page;       // lowest page the heap may hand out
    uint32_t chosen_end_page;   // the segment's end when the heap was chosen
};
extern page_heap page_heaps[2];

// The low heap switched to its reserved area (reserve_low_heap).
extern bool low_heap_reserved;
extern uint32_t low_reserve_top;       // top page as reserved
extern uint32_t low_reserve_current;   // lowest page in use (the top when none is)
extern uint32_t low_reserve_bottom;    // bottom page

// Inside the reserve every page is handed out once and remembers its owner
// and when it was taken: several owners (each USB controller, the save)
// take and give back pages in any order while testing runs, and a rewind
// gives back only pages of its own owner taken since its mark, never a page
// another owner still uses. A freed page is handed out again wherever it
// lies. Marks there are take counts, not page numbers: a mark from before
// the reserve is ignored by it.
constexpr uint32_t low_reserve_max_pages = 128;
constexpr uint8_t heap_owner_program = 0;   // the save and everything else
// Pages of the reserve nobody holds.
uint32_t low_reserve_free_pages();
// Pages of the reserve `owner` holds.
uint32_t low_reserve_owned_pages(uint8_t owner);

// Pages of the low heap set aside when a USB mass-storage device is known:
// the save's buffers (a sector, the text report, the HTML page beside it:
// 11 pages) and what a drive found on a rescan needs.
constexpr uint32_t low_reserve_pages = 20;
// The save's own buffers: a sector, the text report and the HTML page.
constexpr uint32_t low_reserve_save_pages = 11;
// Pages set aside when USB was left to the firmware at start-up but a save
// may take the controllers over later, when the controllers' needs cannot be
// read: their rings and private blocks, the devices' contexts and the save
// itself. Otherwise the set-aside is what the controllers on the bus ask for
// and the save's pages (usb_low_reserve_pages).
constexpr uint32_t low_reserve_takeover_pages = 56;
static_assert(low_reserve_pages <= low_reserve_max_pages && low_reserve_takeover_pages <= low_reserve_max_pages);
static_assert(low_reserve_save_pages < low_reserve_pages);

// While set, high-heap requests are served from the low heap's reserve:
// the controllers a save takes over while testing runs must not take
// pages that are under test.
extern bool high_heap_from_low_reserve;

// Fills phys_segment_list, phys_segment_count and total_pages from the
// firmware map in the boot-parameter block.
void build_memory_map();
// The same from an explicit block (4 KB, Linux zero-page layout).
void build_memory_map_from(const uint8_t* params);

// Picks the two heap segments; the running image [image_start, image_end)
// is kept out of them. choose_heaps() uses the running program's extent.
void choose_heaps();
void choose_heaps_for(uint64_t image_start, uint64_t image_end);

// Sets aside up to `pages` low-heap pages (all of them when the low heap is
// smaller, at most low_reserve_max_pages); afterwards low-heap allocations come only from that area. The
// USB stack says how many it may need (usb/msd.h, usb_low_reserve_pages).
void reserve_low_heap(uint32_t pages);

// Byte address of `size` bytes (whole pages) aligned to `alignment` (a power
// of two, at least 4 KB), or 0 when the heap has no room. In the reserve
// the pages are `owner`'s.
uint64_t heap_take(int heap, uint64_t size, uint64_t alignment, uint8_t owner = heap_owner_program);
// A mark for heap_rewind: the heap's current top page (0 when the heap has
// no segment); in the reserve, the count of pages taken so far.
uint32_t heap_save_point(int heap);
// Gives back everything taken after `mark`; in the reserve only what
// `owner` took after it.
void heap_rewind(int heap, uint32_t mark, uint8_t owner = heap_owner_program);

// True when [address, address + length) lies wholly inside one segment.
bool range_is_usable(uint64_t address, uint64_t length);

// A place of `size` bytes inside [low, high) for the program image; true with
// the address in *result on success. The current place wins when it fits.
bool find_load_area(uint32_t* result, uint32_t size, uint32_t low, uint32_t high);
