#include "algorithms/algorithms.h"

uint32_t address_walking_ones_test(int) { return 2; }
uint32_t own_address_write(int, uint32_t) { return 0; }
uint32_t own_address_check(int, uint32_t) { return 0; }
uint32_t window_value_offset() { return 0; }
uint32_t own_address_in_window_test(int) { return 0; }
uint32_t own_address_plus_window_test(int, int) { return 0; }
uint32_t moving_inversions_pattern(int, int, uint32_t, uint32_t) { return 0; }
uint32_t moving_inversions_random_sequence(int, uint8_t) { return 0; }
uint32_t moving_inversions_32bit(int, int, int, int) { return 0; }
uint32_t modulo_20_pass(int, int, uint32_t, uint32_t, int, int) { return 0; }
uint32_t block_move_test(int, int) { return 0; }
int32_t last_fade_stage = -1;
uint32_t bit_fade_stage(int, int stage, int) { last_fade_stage = stage; return 0; }
uint32_t bus_stress_iteration(int, int) { return 0; }
uint32_t bus_stress_phase(int, int, int, uint32_t, uint32_t) { return 0; }
uint32_t rowhammer_test(int, int) { return 64; }
uint8_t clflush_usable;
void lane_seed(lane_state&, uint32_t, bool) {}
uintptr_t lane_fill(lane_state&, uintptr_t a, uint32_t, bool) { return a; }
uintptr_t lane_check_up(lane_state&, uintptr_t a, uint32_t, bool, uint8_t) { return a; }
uintptr_t lane_check_down(lane_state&, uintptr_t a, uint32_t, bool, uint8_t) { return a; }
uint32_t run_seed() { return 1; }
void show_pattern(int, uint32_t) {}
void show_pattern(int, uint32_t, int) {}
void show_pattern(int, const char*) {}
uint64_t timed_access(uintptr_t) { return 0; }
void hammer_loop(const uintptr_t*, uint32_t, uint64_t) {}
