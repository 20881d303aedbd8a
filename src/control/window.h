// Memory windows and chunk division.
//
// The program addresses 4 GB at most: physical 0-2 GB identity-mapped and a
// movable 1 GB view at 2-3 GB. Memory is therefore tested window by window
// (at most 1 GB each); a window lists its usable parts as segments, and every
// segment is cut into equal chunks, one per running CPU.
#pragma once
#include <cstdint>

#include "platform/platform.h"
#include "startup/window_view.h"
#include "state/run_state.h"

constexpr uint32_t window0_end_page = 0x400;      // 4 MB
constexpr uintptr_t window0_lowest_byte = 0x500;  // real-mode IVT and BIOS data area

extern uint32_t window_page_count;

// The 1 GB view and its lock: startup/window_view.h.

// The platform's address space (page_to_address, address_to_page,
// map_test_window) is declared with the seam, platform/platform.h.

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

// The current window's segments and window_chunk: state/run_state.h.
