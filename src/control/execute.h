// The test step sequences and the routines they call.
//
// execute_test (declared in main_loop.h) runs the step sequence a test's
// descriptor selects (state/test_table.h) and calls the routines through
// test_routines, so that a host test can put recording doubles in their
// place and watch the whole loop without touching memory.
#pragma once
#include <cstdint>

struct test_routine_set {
    uint32_t (*address_walking_ones)(int cpu);
    uint32_t (*own_address_in_window)(int cpu);
    uint32_t (*own_address_plus_window)(int cpu, int stage);
    uint32_t (*bus_stress_iteration)(int cpu, int b);
    uint32_t (*moving_inversions_pattern)(int cpu, int iterations, uint32_t p1, uint32_t p2);
    uint32_t (*moving_inversions_random_sequence)(int cpu, uint8_t equal);
    uint32_t (*moving_inversions_32bit)(int cpu, int iterations, int offset, int direction);
    uint32_t (*modulo_20_pass)(int cpu, int repeats, uint32_t p1, uint32_t p2, int modulus,
                               int offset);
    uint32_t (*block_move_test)(int cpu, int iterations);
    uint32_t (*bit_fade_stage)(int cpu, int stage, int seconds);
    uint32_t (*rowhammer_test)(int cpu, int seconds);
    uint32_t (*run_seed)();
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
    uint32_t (*extra_for_tests)(int cpu, int stage, int iterations);
#endif
};

#ifdef DRVK_EXTRA_TEST_FOR_TESTS
// The added test's routine, provided by the test build's own test.
uint32_t extra_test_routine(int cpu, int stage, int iterations);
#endif

extern test_routine_set test_routines;
// The real routines (what test_routines holds at start).
extern const test_routine_set real_test_routines;

// range_page_count, the total of the window line: state/run_state.h.
