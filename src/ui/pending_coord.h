// The physical memory map kept by the memory-map code, until its interface lands.
#pragma once
#include <cstdint>

struct phys_segment {
    uint32_t first_page;   // 4 KB page number
    uint32_t end_page;     // exclusive
};
extern phys_segment phys_segment_list[128];
extern uint32_t phys_segment_count;
extern uint32_t total_pages;
