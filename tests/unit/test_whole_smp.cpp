// The whole program with several CPUs on the simulated PC: the counting
// passes count what the lead CPU's own chunk will tick, and every CPU
// leaves a test after the same window even when the segment list changes
// while a window is tested.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <string>

#include "algorithms/algorithms.h"
#include "control/window.h"
#include "startup/memmap.h"
#include "whole_loop_doubles.h"
#include "whole_program.h"

namespace {

constexpr int the_test = 4;

void only_the_test() {
    for (int t = 0; t < num_tests; t++) test_table[t].enabled = t == the_test ? 1 : 0;
    doubles::install();
}

// Ticks of the lead CPU in each real pass, and the calls that happened.
uint32_t lead_real_ticks[4];

// One tick per block of at most block_limit bytes of the caller's chunk,
// as the real routines tick; touches no memory.
uint32_t chunk_ticks(int cpu, int, uint32_t, uint32_t) {
    uint32_t ticks = 0;
    for (uint32_t i = 0; i < window_segment_count; ++i) {
        uintptr_t f = 0, l = 0;
        window_chunk(cpu, i, 4, &f, &l);
        if (l >= f) ticks += uint32_t((l - f) / block_limit) + 1;
    }
    if (cpu >= 0 && cpu == lead_cpu && !counting_run && pass_counter < 4)
        __atomic_add_fetch(&lead_real_ticks[pass_counter], ticks, __ATOMIC_SEQ_CST);
    return ticks;
}

TEST(WholeSmp, CountingPassesCountTheLeadCpusChunk) {
    whole_program::config cfg;
    cfg.cpus = 4;
    // 1 MB to 1 GB: window 1 is over 1000 MB, four chunks of about 255 MB
    // each, one tick per chunk where one CPU would tick twice.
    cfg.ram = {{0, 0x9F000}, {0x100000, 0x3FF00000}};
    cfg.stop_after_passes = 1;
    cfg.before_start = [] {
        only_the_test();
        test_routines.moving_inversions_pattern = chunk_ticks;
    };
    cfg.at_reboot = [] { return std::to_string(lead_real_ticks[0]); };
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    ASSERT_FALSE(res.report.empty());
    const uint32_t real = uint32_t(std::stoul(res.report));
    EXPECT_GT(real, 0u);
    EXPECT_EQ(res.pass_tick_counts[0], real);
    EXPECT_EQ(res.pass_tick_counts[1], real);
}

// The lead CPU changes the segment list while the others have finished a
// window that is not the last (as a save does when it takes heap pages and
// gives them back): for a moment the window looks like the last one.
uint32_t segments_moved = 0;

uint32_t moving_segments(int cpu, int, uint32_t, uint32_t) {
    if (cpu >= 0 && cpu == lead_cpu && window_first_page != 0 && window_end_page < 0x40000 + 1 &&
        phys_segment_count > 1 && __atomic_load_n(&segments_moved, __ATOMIC_ACQUIRE) < 3) {
        phys_segment_count--;
        timespec pause{0, 200 * 1000 * 1000};
        nanosleep(&pause, nullptr);   // the others are done with the window by now
        phys_segment_count++;
        __atomic_add_fetch(&segments_moved, 1, __ATOMIC_SEQ_CST);
    }
    return 1;
}

TEST(WholeSmp, EveryCpuLeavesTheTestAfterTheSameWindow) {
    whole_program::config cfg;
    cfg.cpus = 3;
    // Default RAM plus 64 MB at 1 GB: window 1 (4 MB to 1 GB) is not the last.
    cfg.ram.push_back({0x40000000, 0x4000000});
    cfg.stop_after_passes = 1;
    cfg.timeout_ms = 60000;
    cfg.before_start = [] {
        only_the_test();
        test_routines.moving_inversions_pattern = moving_segments;
    };
    cfg.at_reboot = [] { return std::to_string(segments_moved); };
    whole_program::result res = whole_program::run(cfg);
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.rebooted) << "exit " << res.exit_status;
    // Escape is pressed from another thread once a pass is done; the passes
    // after the segments stop moving take no time, so on a loaded machine a
    // few more may end before the key is read.
    EXPECT_GE(res.completed_passes, 1u);
    EXPECT_NE(res.report, "0");
}

}  // namespace
