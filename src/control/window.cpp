// Memory windows and chunk division.
#include "control/window.h"

window_segment window_segments[max_window_segments];
uint32_t window_segment_count;
uint32_t window_page_count;
uint32_t mapped_block = 2;
uint8_t window_lock;

void compute_test_window() {}
void build_window_segments() {}
bool window_is_last() { return true; }
void apply_window0_lower_bound() {}
void window_chunk(int, uint32_t segment, uint32_t, uintptr_t* first, uintptr_t* last) {
    *first = window_segments[segment].first;
    *last = window_segments[segment].last;
}
