// The physical memory map and page heaps.
#include "startup/memmap.h"

#include "platform/platform.h"

phys_segment phys_segment_list[max_phys_segments];
uint32_t phys_segment_count;
uint32_t total_pages;
page_heap page_heaps[2] = {{-1, 0, 0}, {-1, 0, 0}};
bool low_heap_reserved;
uint32_t low_reserve_top;
uint32_t low_reserve_current;
uint32_t low_reserve_bottom;

void build_memory_map() { build_memory_map_from(platform::boot_params()); }
void build_memory_map_from(const uint8_t*) {}
void choose_heaps() {}
void choose_heaps_for(uint64_t, uint64_t) {}
void reserve_low_heap() {}
bool usb_drive_known() { return false; }
uint64_t heap_take(int, uint64_t, uint64_t) { return 0; }
uint32_t heap_save_point(int) { return 0; }
void heap_rewind(int, uint32_t) {}
bool range_is_usable(uint64_t, uint64_t) { return false; }
bool find_load_area(uint32_t*, uint32_t, uint32_t, uint32_t) { return false; }
