// The step sequence of each test: which routines run, with which patterns
// and counts, on one CPU's share of the current window.
#include "control/execute.h"

#include "algorithms/algorithms.h"
#include "control/coord.h"
#include "control/main_loop.h"
#include "text/screen.h"
#include "text/status_layout.h"
#include "control/window.h"
#include "platform/platform.h"
#include "state/test_table.h"

constexpr test_routine_set real_test_routines = {
    address_walking_ones_test,
    own_address_in_window_test,
    own_address_plus_window_test,
    bus_stress_iteration,
    moving_inversions_pattern,
    moving_inversions_random_sequence,
    moving_inversions_32bit,
    modulo_20_pass,
    block_move_test,
    bit_fade_stage,
    rowhammer_test,
    run_seed,
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
    extra_test_routine,
#endif
};

constinit test_routine_set test_routines = real_test_routines;

namespace {

constexpr uint32_t cr0_cache_disable = 1u << 30;
constexpr uint32_t cr0_not_write_through = 1u << 29;

// Runs the routines of one step sequence: the runners meet before every call,
// and an abort stops the sequence after the call that saw it.
struct step_runner {
    int cpu;
    uint32_t ticks = 0;
    bool stopped = false;

    template <typename F>
    bool call(F routine) {
        if (stopped) return false;
        if (cpu >= 0) test_barrier_wait();
        ticks += routine();
        if (abort_requested()) stopped = true;
        return !stopped;
    }
};

void show_window() {
    if (window_segment_count == 0) return;
    if (window_index == 0) apply_window0_lower_bound();
    const window_segment& first = window_segments[0];
    const window_segment& last = window_segments[window_segment_count - 1];
    uint32_t f = address_to_page(first.first);
    uint32_t e = address_to_page(last.last) + 1;
    // The bracket counts the pages the window tests, not the distance from
    // its first to its last: a hole in the map between them (firmware
    // areas, the PCI hole) is not tested, and the part is never more than
    // the whole.
    uint32_t tested = window_page_count;
    if (tested > range_page_count) tested = range_page_count;
    clear_region(status_layout::test_detail.row, status_layout::test_detail.col, status_layout::test_detail.row,
                 status_layout::test_detail.last_col);
    printf_at(status_layout::test_detail.row, status_layout::test_detail.col, "%kB - %kB [%kB of %kB]", f * 4, e * 4, tested * 4, range_page_count * 4);
}

}  // namespace

uint32_t execute_test(int cpu, int test, int stage, int iterations) {
    if (test < 0 || test >= num_tests) return 0;
    const test_routine_set& r = test_routines;
    step_runner run{cpu};

    if (cpu >= 0) {
        arm_canary(cpu);
        if (cpu == lead_cpu) show_window();
        test_barrier_wait();
    }

    // Every selector has its case: a value of test_routine without one fails
    // the build (-Wswitch).
    switch (test_descriptors[test].routine) {
    case test_routine::address_walking_ones:
        if (cpu >= 0) {
            // Walking ones must reach the memory cells, not a cache line.
            platform::write_cr0(platform::read_cr0() | cr0_cache_disable);
            platform::wbinvd();
        }
        run.call([&] { return r.address_walking_ones(cpu); });
        if (cpu >= 0)
            platform::write_cr0(platform::read_cr0() & ~(cr0_cache_disable | cr0_not_write_through));
        break;
    case test_routine::own_address_in_window:
        run.call([&] { return r.own_address_in_window(cpu); });
        break;
    case test_routine::own_address_plus_window:
        run.call([&] { return r.own_address_plus_window(cpu, stage); });
        break;
    case test_routine::bus_stress: {
        int n = iterations > 1 ? iterations : 1;
        for (int i = 0; i < n; i++)
            if (!run.call([&] { return r.bus_stress_iteration(cpu, i); })) break;
        break;
    }
    case test_routine::moving_inversions_ones_zeros:
        run.call([&] { return r.moving_inversions_pattern(cpu, iterations, 0, 0xFFFFFFFFu); }) &&
            run.call([&] { return r.moving_inversions_pattern(cpu, iterations, 0xFFFFFFFFu, 0); });
        break;
    case test_routine::moving_inversions_random:
        for (int i = 0; i < iterations; i++)
            if (!run.call([&] { return r.moving_inversions_random_sequence(cpu, i % 4 == 3); }))
                break;
        break;
    case test_routine::moving_inversions_8bit:
        for (int k = 0; k < 8; k++) {
            uint32_t p = 0x80808080u >> k;
            if (!run.call([&] { return r.moving_inversions_pattern(cpu, iterations, p, ~p); }) ||
                !run.call([&] { return r.moving_inversions_pattern(cpu, iterations, ~p, p); }))
                break;
        }
        break;
    case test_routine::modulo_20: {
        uint32_t seed = r.run_seed() * 0x87654321u;
        for (int k = 0; k < iterations && !run.stopped; k++) {
            for (int offset = 0; offset < 20; offset++) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                uint32_t s = seed;
                if (!run.call([&] { return r.modulo_20_pass(cpu, 2, s, ~s, 20, offset); }) ||
                    !run.call([&] { return r.modulo_20_pass(cpu, 2, ~s, s, 20, offset); }))
                    break;
            }
        }
        break;
    }
    case test_routine::block_move:
        run.call([&] { return r.block_move_test(cpu, iterations); });
        break;
    case test_routine::moving_inversions_32bit: {
        int n = iterations > 1 ? iterations : 1;
        int step = pass_counter == 0 ? 2 : 1;
        for (int offset = 0; offset <= 31; offset += step) {
            if (!run.call([&] { return r.moving_inversions_32bit(cpu, n, offset, 0); }) ||
                !run.call([&] { return r.moving_inversions_32bit(cpu, n, offset, 1); }))
                break;
        }
        break;
    }
    case test_routine::bit_fade:
        run.call([&] { return r.bit_fade_stage(cpu, stage, iterations); });
        break;
    case test_routine::rowhammer:
        run.call([&] { return r.rowhammer_test(cpu, iterations); });
        break;
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
    case test_routine::extra_for_tests:
        run.call([&] { return r.extra_for_tests(cpu, stage, iterations); });
        break;
#endif
    }
    return run.ticks;
}
