// The boot image's address space for the test windows: physical 0-2 GB
// identity-mapped, any 1 GB block at 2-3 GB (pd2), or no paging at all.
#pragma once
#include <cstdint>

constexpr uint32_t block_pages = 0x40000;         // 1 GB
constexpr uint32_t view_first_page = 0x80000;     // 2 GB: start of the movable view

// The 1 GB block shown at 2-3 GB (2 at start: identity) and its lock.
extern uint32_t mapped_block;
extern uint8_t window_lock;


uintptr_t view_page_to_address(uint32_t page);
uint32_t view_address_to_page(uintptr_t address);
// map_test_window of the image: shows the block holding `page` at 2-3 GB.
bool view_map_block(uint32_t page);
// mapped_block back to 2 (the identity) and window_lock free.
void view_reset();
