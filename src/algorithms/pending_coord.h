// Placeholders for the window and coordination interface until it lands.
#pragma once
#include <cstdint>

struct window_segment {
    uint32_t first_page;
    uintptr_t first;   // first 32-bit word
    uintptr_t last;    // last 32-bit word, inclusive
};
extern window_segment window_segments[];
extern uint32_t window_segment_count;
void window_chunk(int cpu, uint32_t segment, uint32_t alignment, uintptr_t* first, uintptr_t* last);
void flush_rendezvous_master(int cpu);
void flush_rendezvous_all(int cpu);
