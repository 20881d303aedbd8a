// The step sequence of each test (which routine, with which patterns and
// counts), the abort rule, and the small CPU-choice helpers of the loop.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "control/execute.h"
#include "control/main_loop.h"
#include "control/relocate.h"
#include "control/window.h"
#include "platform/platform.h"
#include "startup/memmap.h"
#include "text/screen.h"

namespace {

struct step {
    std::string routine;
    int cpu;
    int64_t a, b, c;   // the routine's arguments after the CPU number
    bool operator==(const step& o) const {
        return routine == o.routine && cpu == o.cpu && a == o.a && b == o.b && c == o.c;
    }
};
std::vector<step> steps;
int abort_after = -1;   // set abort_test after this many calls
uint32_t cr0_seen = 0;

uint32_t note(const char* name, int cpu, int64_t a = 0, int64_t b = 0, int64_t c = 0) {
    steps.push_back({name, cpu, a, b, c});
    if (abort_after >= 0 && int(steps.size()) >= abort_after) set_abort_test(true);
    return 3;
}
uint32_t walking(int cpu) {
    cr0_seen = platform::read_cr0();
    return note("walking", cpu);
}
uint32_t in_window(int cpu) { return note("in_window", cpu); }
uint32_t plus_window(int cpu, int stage) { return note("plus_window", cpu, stage); }
uint32_t bus(int cpu, int b) { return note("bus", cpu, b); }
uint32_t mip(int cpu, int it, uint32_t p1, uint32_t p2) { return note("mip", cpu, it, p1, p2); }
uint32_t mirs(int cpu, uint8_t equal) { return note("mirs", cpu, equal); }
uint32_t mi32(int cpu, int it, int off, int dir) { return note("mi32", cpu, it, off, dir); }
uint32_t mod20(int cpu, int rep, uint32_t p1, uint32_t p2, int mod, int off) {
    EXPECT_EQ(rep, 2);
    EXPECT_EQ(mod, 20);
    return note("mod20", cpu, p1, p2, off);
}
uint32_t block(int cpu, int it) { return note("block", cpu, it); }
uint32_t fade(int cpu, int stage, int s) { return note("fade", cpu, stage, s); }
uint32_t hammer(int cpu, int s) { return note("hammer", cpu, s); }
uint32_t seed() { return 5; }

class Execute : public ::testing::Test {
protected:
    void SetUp() override {
        test_routines = {walking, in_window, plus_window, bus, mip, mirs, mi32, mod20, block, fade, hammer, seed};
        steps.clear();
        abort_after = -1;
        set_abort_test(false);
        cpus_found = 1;
        lead_cpu = 0;
        pass_counter = 1;
        window_segment_count = 0;   // nothing to show
        platform::write_cr0(0x11);
    }
    void TearDown() override {
        test_routines = real_test_routines;
        set_abort_test(false);
        pass_counter = 0;
    }
};

TEST_F(Execute, StepSequencesCallTheRoutinesWithTheirPatterns) {
    // Test 6: eight 8-bit patterns, each then its complement.
    EXPECT_EQ(execute_test(0, 6, 0, 3), 16u * 3);
    ASSERT_EQ(steps.size(), 16u);
    for (int k = 0; k < 8; k++) {
        uint32_t p = 0x80808080u >> k;
        EXPECT_EQ(steps[2 * k], (step{"mip", 0, 3, p, ~p}));
        EXPECT_EQ(steps[2 * k + 1], (step{"mip", 0, 3, ~p, p}));
    }

    // Test 4: zeros then ones.
    steps.clear();
    execute_test(0, 4, 0, 2);
    EXPECT_EQ(steps, (std::vector<step>{{"mip", 0, 2, 0, 0xFFFFFFFFu}, {"mip", 0, 2, 0xFFFFFFFFu, 0}}));

    // Test 7: the seed (5) times 0x87654321, one xorshift step (13, 17, 5)
    // before each offset: 0xA4FA4FA5 stepped, worked out apart from this code.
    steps.clear();
    execute_test(0, 7, 0, 1);
    ASSERT_EQ(steps.size(), 40u);
    const uint32_t seeds[20] = {
        0x4CDDBD62, 0x95419B9A, 0x606398E3, 0x7C81DADC, 0xBC955F11, 0xF999E1EA, 0x713CA438,
        0x52C10A45, 0x02BBE3A1, 0xA7306406, 0xDDAECA1E, 0x994C0568, 0x25C03A98, 0x70F651F1,
        0xE3CDBE35, 0xD56DB230, 0x065BF705, 0x6FD60058, 0x5477A176, 0xAB7F1A1A,
    };
    for (int off = 0; off < 20; off++) {
        uint32_t s = seeds[off];
        EXPECT_EQ(steps[2 * off], (step{"mod20", 0, s, ~s, off}));
        EXPECT_EQ(steps[2 * off + 1], (step{"mod20", 0, ~s, s, off}));
    }

    // Test 5: the equal-lanes flag on every fourth call.
    steps.clear();
    execute_test(0, 5, 0, 8);
    ASSERT_EQ(steps.size(), 8u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(steps[i].a, i % 4 == 3 ? 1 : 0);

    // Tests 3 and 9 run at least once even with no iterations; 5 and 7 not at all.
    struct {
        int test, iterations;
        size_t calls;
    } at_least_once[] = {{3, 0, 1}, {3, 3, 3}, {9, 0, 64}, {5, 0, 0}, {7, 0, 0}, {5, -1, 0}};
    for (auto c : at_least_once) {
        steps.clear();
        execute_test(0, c.test, 0, c.iterations);
        EXPECT_EQ(steps.size(), c.calls) << "test " << c.test << " iterations " << c.iterations;
    }

    // Single calls pass the stage and the iterations through.
    struct {
        int test;
        step want;
    } single[] = {{1, {"in_window", 0, 0, 0, 0}},  {2, {"plus_window", 0, 1, 0, 0}},
                  {8, {"block", 0, 7, 0, 0}},      {10, {"fade", 0, 1, 7, 0}},
                  {11, {"hammer", 0, 7, 0, 0}}};
    for (auto c : single) {
        steps.clear();
        execute_test(0, c.test, 1, 7);
        EXPECT_EQ(steps, std::vector<step>{c.want}) << "test " << c.test;
    }
    steps.clear();
    EXPECT_EQ(execute_test(0, 12, 0, 7), 0u);
    EXPECT_EQ(execute_test(0, -1, 0, 7), 0u);
    EXPECT_TRUE(steps.empty());
}

TEST_F(Execute, ThirtyTwoBitPatternUsesEverySecondOffsetInTheFirstPass) {
    pass_counter = 0;
    execute_test(0, 9, 0, 0);
    ASSERT_EQ(steps.size(), 32u);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(steps[2 * i], (step{"mi32", 0, 1, 2 * i, 0}));
        EXPECT_EQ(steps[2 * i + 1], (step{"mi32", 0, 1, 2 * i, 1}));
    }
    steps.clear();
    pass_counter = 1;
    execute_test(0, 9, 0, 2);
    ASSERT_EQ(steps.size(), 64u);
    EXPECT_EQ(steps[63], (step{"mi32", 0, 2, 31, 1}));
}

TEST_F(Execute, WalkingOnesRunsUncachedAndCachingComesBack) {
    execute_test(0, 0, 0, 6);
    EXPECT_TRUE(cr0_seen & (1u << 30));
    EXPECT_EQ(platform::read_cr0() & (3u << 29), 0u);
    // Counting touches nothing, not even the cache setting.
    cr0_seen = 0;
    execute_test(-1, 0, 0, 6);
    EXPECT_EQ(cr0_seen & (1u << 30), 0u);
    EXPECT_EQ(steps.back().cpu, -1);
}

TEST_F(Execute, AbortStopsTheSequenceAfterTheCallThatSawIt) {
    abort_after = 3;
    EXPECT_EQ(execute_test(0, 6, 0, 3), 9u);
    EXPECT_EQ(steps.size(), 3u);
    steps.clear();
    set_abort_test(false);
    abort_after = 5;
    execute_test(0, 7, 0, 3);
    EXPECT_EQ(steps.size(), 5u);   // the outer loop stops too
}

// A window with a hole between its segments (OVMF leaves several below
// 1 GB): the bracket counts the pages tested, never more than the total.
TEST_F(Execute, TestingFieldCountsTheTestedPagesNotTheSpan) {
    struct span_case {
        uint32_t total_pages;
        const char* shown;
    };
    const span_case cases[] = {
        {0x3000, "4MB - 48MB [8MB of 48MB]"},
        {0x600, "4MB - 48MB [6MB of 6MB]"},   // a total smaller than the window: capped
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(c.shown);
        window_index = 1;
        window_segment_count = 2;
        window_segments[0] = {0x400, 0x400000, 0x7FFFFC};     // 4 MB to 8 MB
        window_segments[1] = {0x2C00, 0x2C00000, 0x2FFFFFC};  // 44 MB to 48 MB
        window_page_count = 0x800;
        range_page_count = c.total_pages;
        clear_region(4, 39, 4, 79);
        execute_test(0, 1, 0, 1);
        std::string row;
        for (int col = 39; col < 80; col++) row += char(shadow_screen[4][col].ch);
        EXPECT_EQ(row.substr(0, std::string(c.shown).size()), c.shown);
    }
    window_segment_count = 0;
    window_page_count = 0;
    range_page_count = 0;
}

// A routine added to the set but not to the real one would be a null
// pointer the dispatch calls: every member is there.
TEST(TestRoutines, TheRealSetHasEveryRoutine) {
    using any_routine = void (*)();
    static_assert(sizeof(test_routine_set) % sizeof(any_routine) == 0);
    any_routine members[sizeof(test_routine_set) / sizeof(any_routine)];
    std::memcpy(members, &real_test_routines, sizeof members);
    for (size_t i = 0; i < std::size(members); i++) EXPECT_NE(members[i], nullptr) << "member " << i;
}

TEST(LoopHelpers, NextLeadSkipsExcludedCpusAndWraps) {
    cpus_found = 5;
    uint8_t states[5] = {2, 0, 2, 0, 2};
    for (int c = 0; c < 5; c++) cpu_run_state[c] = states[c];
    lead_cpu = 0;
    int seen[4];
    for (int& s : seen) {
        next_lead_cpu();
        s = lead_cpu;
    }
    EXPECT_EQ(std::vector<int>(seen, seen + 4), (std::vector<int>{2, 4, 0, 2}));
    // With every CPU excluded the lead still ends somewhere and does not hang.
    for (int c = 0; c < 5; c++) cpu_run_state[c] = 0;
    next_lead_cpu();
    EXPECT_LT(lead_cpu, 5);
    for (int c = 0; c < 5; c++) cpu_run_state[c] = 1;
    cpus_found = 1;
    lead_cpu = 0;
}

TEST(LoopHelpers, CountCpusInStateNumbersTheMatchingOnes) {
    cpus_found = 6;
    uint8_t states[6] = {2, 0, 2, 2, 1, 2};
    for (int c = 0; c < 6; c++) cpu_run_state[c] = states[c];
    count_cpus_in_state(2);
    EXPECT_EQ(num_active, 4);
    EXPECT_EQ(cpu_share_index[0], 0);
    EXPECT_EQ(cpu_share_index[2], 1);
    EXPECT_EQ(cpu_share_index[3], 2);
    EXPECT_EQ(cpu_share_index[5], 3);
    count_cpus_in_state(7);
    EXPECT_EQ(num_active, 0);
    for (int c = 0; c < 6; c++) cpu_run_state[c] = 1;
    cpus_found = 1;
    count_cpus_in_state(1);
    EXPECT_EQ(num_active, 1);
}

TEST(LoopHelpers, FirstMoveAvoidsTheRunningImage) {
    struct {
        uint32_t base, size, low, high, want;
        uint32_t ram_end_page = 0x4000;
    } cases[] = {
        {0x100000, 0x40000, 0x1000, 0x400000, 0x1000},       // low place is free
        {0x100000, 0x40000, 0x0E0000, 0x400000, 0x400000},   // low place overlaps the start
        {0x100000, 0x40000, 0x13F000, 0x400000, 0x400000},   // overlaps the end
        {0x100000, 0x40000, 0x140000, 0x400000, 0x140000},   // touches only
        {0xFFFF0000, 0x20000, 0x1000, 0x400000, 0x1000},     // an image near 4 GB does not wrap
        // The loader left a 3 MB image with its stacks across 4 MB: the low
        // place (1 MB) and the high place (4 MB) both overlap it, so the copy
        // goes to the first place clear of it, here just above it.
        {0x380000, 0x300000, 0x100000, 0x400000, 0x680000},
        // Room below it in the same segment: there.
        {0x500000, 0x300000, 0x300000, 0x400000, 0x100000},
        // No room clear of it anywhere in the map: no move (0), never an
        // overlapping one.
        {0x380000, 0x300000, 0x100000, 0x400000, 0, 0x700},
    };
    for (auto c : cases) {
        // RAM: base memory, then 1 MB up to the given end page (64 MB by default).
        phys_segment_count = 2;
        phys_segment_list[0] = {0, 0x9F};
        phys_segment_list[1] = {0x100, c.ram_end_page};
        uint32_t got = first_move_target(c.base, c.size, c.low, c.high);
        EXPECT_EQ(got, c.want) << std::hex << c.base << " " << c.low;
        if (got != 0) {
            EXPECT_TRUE(got + c.size <= c.base || got >= c.base + c.size) << std::hex << got;
            EXPECT_TRUE(range_is_usable(got, c.size)) << std::hex << got;
        }
    }
    phys_segment_count = 0;
}

}  // namespace
