// The twelve tests on host memory: counting calls agree with real calls,
// healthy memory is never reported, one flipped bit is reported exactly once,
// a page mapped twice is caught, and the worked cases of each test hold.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "alg_fixture.h"

namespace {

using segs = std::vector<std::pair<uintptr_t, uintptr_t>>;

// Window shapes with real memory behind them (area of 80 pages).
struct shape {
    const char* name;
    segs (*make)(alg_area&);
};

const shape small_shapes[] = {
    {"no segments", [](alg_area&) { return segs{}; }},
    {"three words", [](alg_area& m) { return segs{{m.at(0x40), m.at(0x48)}}; }},
    {"unaligned head and tail", [](alg_area& m) { return segs{{m.at(8), m.at(0x8000 - 12)}}; }},
    {"one page", [](alg_area& m) { return segs{{m.at(0), m.at(0xFFC)}}; }},
    {"several segments",
     [](alg_area& m) {
         return segs{{m.at(0), m.at(0x3FFC)}, {m.at(0x6000), m.at(0x6FFC)}, {m.at(0x10000), m.at(0x4FFFC)}};
     }},
};

TEST(AlgRoutines, CountingCallMatchesRealCall) {
    alg_area mem(80);
    for (const auto& sh : small_shapes) {
        for (const auto& r : alg_routines()) {
            alg_reset();
            alg_set_window(sh.make(mem));
            uint32_t counted = r.run(-1);
            EXPECT_EQ(alg::hosted_ticks, 0u) << "a counting call ticked: " << r.name;
            last_fade_stage = -1;
            uint32_t real = r.run(0);
            EXPECT_EQ(real, counted) << r.name << " on " << sh.name;
            // Short or empty chunks add ticks that are not counted, never fewer.
            EXPECT_GE(alg::hosted_ticks, real) << r.name << " on " << sh.name;
            EXPECT_TRUE(alg_reports().empty()) << r.name << " on " << sh.name;
        }
    }
}

// Chunk shapes too large for real memory: only the counting side.
TEST(AlgRoutines, CountingCallsOverBlockBoundaries) {
    alg_reset();
    const uintptr_t F = 0x10000000;
    struct {
        segs s;
        uint32_t blocks;   // blocks of a full walk over the whole window
    } cases[] = {
        {{{F, F + 0x20000000 - 4}}, 1},
        {{{F, F + 0x20000000 + 0xFFC}}, 2},
        {{{F, F + 0x1000 - 4}, {F + 0x10000, F + 0x40000000 - 4}}, 3},
    };
    for (auto& c : cases) {
        alg_set_window(c.s);
        uint32_t b = c.blocks;
        EXPECT_EQ(moving_inversions_pattern(-1, 3, 0, ~0u), b * 7);
        EXPECT_EQ(moving_inversions_pattern(-1, 0, 0, ~0u), b);
        EXPECT_EQ(moving_inversions_32bit(-1, 2, 0, 0), b * 5);
        EXPECT_EQ(own_address_in_window_test(-1), b * 2);
        EXPECT_EQ(modulo_20_pass(-1, 2, 1, 2, 20, 3), b * 4);
        EXPECT_EQ(block_move_test(-1, 5), b * 7);
        last_fade_stage = -1;
        EXPECT_EQ(bit_fade_stage(-1, 0, 9), b);
        EXPECT_EQ(bit_fade_stage(-1, 1, 9), 9u);
        EXPECT_EQ(bit_fade_stage(-1, 1, 9), 0u);   // later windows of a wait stage
        EXPECT_EQ(bit_fade_stage(-1, 2, 9), b);
        EXPECT_EQ(address_walking_ones_test(-1), 2u);
        EXPECT_EQ(rowhammer_test(-1, 24), 64u);
        EXPECT_EQ(bus_stress_iteration(-1, 4), 2 * static_cast<uint32_t>(c.s.size()));
    }
    // One word more than a block is a second block for the word walks.
    alg_set_window({{F, F + 0x20000000}});
    EXPECT_EQ(moving_inversions_pattern(-1, 1, 0, ~0u), 6u);
    EXPECT_EQ(own_address_write(-1, 0), 2u);
    EXPECT_EQ(bit_fade_stage(-1, 5, 1), 2u);
    // The random sequence counts blocks of whole groups: one word more than
    // a block is a tail word, not a block.
    alg_set_window({{F, F + 0x20000000}});
    EXPECT_EQ(moving_inversions_random_sequence(-1, 0), 3u);
    alg_set_window({{F, F + 0x20000000 + 12}});
    EXPECT_EQ(moving_inversions_random_sequence(-1, 0), 6u);
    alg_set_window({});
    EXPECT_EQ(moving_inversions_random_sequence(-1, 0), 0u);
    EXPECT_EQ(address_walking_ones_test(-1), 2u);
    EXPECT_EQ(rowhammer_test(-1, 1), 64u);
}

TEST(AlgRoutines, HealthyMemoryIsNeverReported) {
    alg_area mem(256);
    for (uint32_t pass = 0; pass < 3; pass++) {
        for (const auto& r : alg_routines()) {
            alg_reset();
            pass_counter = pass;
            alg_set_window({{mem.at(0x500), mem.at(0x7FFFC)}, {mem.at(0x90000), mem.at(0xFFFFC)}});
            r.run(0);
            EXPECT_TRUE(alg_reports().empty()) << r.name << " pass " << pass;
            EXPECT_EQ(errors_total, 0u) << r.name;
        }
    }
}

// A bit that flips in memory after the first write-back of the caches.
struct flip_plan {
    uint32_t* word;
    uint32_t mask;
    int at_call;
    int calls;
};
flip_plan plan;
void flip_hook() {
    if (++plan.calls == plan.at_call) *plan.word ^= plan.mask;
}

// The flip lands after a chosen write-back, so the check that reads the word
// next is the one that must report it: every upward and downward check of
// every test, and every checking stage, reports the exact word. None of the
// words is the first of its chunk or block, where a report of the block
// start instead of the failing word would pass unseen.
TEST(AlgRoutines, OneFlippedBitIsReportedOnceWithItsValues) {
    alg_area mem(256);
    struct {
        int test;
        size_t byte;    // offset in the area
        int at_call;    // after this write-back (counted over the routine)
        int admit;
        const char* check;
    } cases[] = {
        {1, 0x12344, 1, 1, "check"},
        {2, 0x12344, 1, 1, "stage 1 check"},
        {3, 0x500, 1, 0, "phase 1 check of the first half"},
        {3, 0x90004, 2, 0, "next iteration's phase 0 check of the second half"},
        {4, 0x23450, 1, 1, "up"},
        {4, 0x23454, 2, 1, "down"},
        {5, 0x33330, 1, 1, "up"},
        {5, 0x33334, 2, 1, "down"},
        {6, 0x44440, 1, 1, "up"},
        {6, 0x44444, 2, 1, "down"},
        {7, 0x400 + 4 * 7, 1, 1, "check of the marked words"},
        {8, 0x2004, 2, 0, "pair check"},
        {9, 0x55550, 1, 1, "up"},
        {9, 0x55554, 2, 1, "down"},
        {10, 0x66660, 1, 1, "stage 2 check of 0s"},
        {10, 0x66664, 2, 1, "stage 5 check of 1s"},
        {10, 0x66668, 3, 1, "stage 8 check of the address hash"},
        {10, 0x6666C, 4, 1, "stage 11 check of the inverted hash"},
        {11, 0, 1, 0, "victim row check"},
    };
    for (auto& c : cases) {
        const alg_routine& r = alg_routines()[c.test];
        SCOPED_TRACE(testing::Message() << r.name << ", " << c.check);
        alg_reset();
        mem.fill(0);
        uintptr_t first = mem.at(0x400), last = mem.at(mem.bytes() - 4);
        alg_set_window({{first, last}});
        size_t byte = c.byte;
        if (c.test == 11) byte = ((mem.bytes() - 0x400) >> 7) + 0x400 + 0x8000 + 0x40;   // row 1 of slice 1
        plan = {&mem.word(byte), 0x00040000, c.at_call, 0};
        sim::set_wbinvd_hook(flip_hook);
        r.run(0);
        sim::set_wbinvd_hook(nullptr);
        ASSERT_GE(plan.calls, c.at_call);
        ASSERT_EQ(alg_reports().size(), 1u);
        const alg_report& rep = alg_reports()[0];
        EXPECT_EQ(rep.kind, 1);
        EXPECT_EQ(rep.admit, c.admit);
        EXPECT_EQ(errors_total, 1u);
        // Block move compares pairs: the first word of the pair is reported.
        EXPECT_EQ(rep.address, mem.at(c.test == 8 ? byte - 4 : byte));
        EXPECT_EQ(rep.actual, rep.expected ^ 0x00040000);
    }
}

TEST(AlgRoutines, PageMappedTwiceIsCaught) {
    for (int test : {0, 1, 2}) {
        alg_area mem(64);
        mem.alias(16, 1);   // address bit 16 reaches the page of bit 12
        alg_reset();
        alg_set_window({{mem.at(0), mem.at(mem.bytes() - 4)}});
        alg_routines()[test].run(0);
        ASSERT_FALSE(alg_reports().empty()) << test;
        if (test == 0) {
            EXPECT_EQ(alg_reports()[0].kind, 0);
            EXPECT_EQ(alg_reports()[0].address, mem.at(0x1000));
            EXPECT_EQ(alg_reports()[0].admit, 0);
        } else {
            for (auto& rep : alg_reports()) {
                EXPECT_EQ(rep.admit, 1);
                EXPECT_EQ(rep.address & ~uintptr_t{0xFFF}, mem.at(0x1000));
            }
        }
    }
    // Off the walked bits, only the own-address tests see it.
    alg_area mem(64);
    mem.alias(5, 3);
    alg_reset();
    alg_set_window({{mem.at(0), mem.at(mem.bytes() - 4)}});
    address_walking_ones_test(0);
    EXPECT_TRUE(alg_reports().empty());
    own_address_in_window_test(0);
    EXPECT_EQ(alg_reports().size(), 1024u);
}

TEST(AlgWorkedCases, WalkingOnesOnOnePageStopsAtBit11) {
    alg_area mem(2);
    alg_reset();
    mem.fill(0xDEADBEEF);
    alg_set_window({{mem.at(0), mem.at(0xFFC)}});
    EXPECT_EQ(address_walking_ones_test(0), 2u);
    EXPECT_EQ(alg::hosted_ticks, 2u);
    for (size_t b = 0; b < 0x2000; b += 4) {
        bool walked = b != 0 && b < 0x1000 && (b & (b - 1)) == 0;
        if (walked)
            EXPECT_NE(mem.word(b), 0xDEADBEEFu) << b;
        else
            EXPECT_EQ(mem.word(b), 0xDEADBEEFu) << b;
    }
    EXPECT_EQ(platform::read_cr0() & 0x40000000u, 0x40000000u) << "caching stays off for the caller";
    platform::cache_on();
}

TEST(AlgWorkedCases, ModuloTwentyMarksAndSkips) {
    alg_area mem(1);
    alg_reset();
    mem.fill(0);
    alg_set_window({{mem.at(0), mem.at(19 * 4)}});
    EXPECT_EQ(modulo_20_pass(0, 2, 0xAAAA5555, 0x5555AAAA, 20, 19), 4u);
    for (int w = 0; w < 19; w++) EXPECT_EQ(mem.word(4 * w), 0x5555AAAAu) << w;
    EXPECT_EQ(mem.word(4 * 19), 0xAAAA5555u);
    EXPECT_EQ(mem.word(4 * 20), 0u);

    alg_reset();
    mem.fill(0);
    alg_set_window({{mem.at(0), mem.at(18 * 4)}});   // 19 words: skipped
    EXPECT_EQ(modulo_20_pass(0, 2, 1, 2, 20, 0), 0u);
    EXPECT_EQ(alg::hosted_ticks, 4u);
    for (int w = 0; w < 20; w++) EXPECT_EQ(mem.word(4 * w), 0u);
    EXPECT_EQ(modulo_20_pass(-1, 2, 1, 2, 20, 0), 0u);
}

TEST(AlgWorkedCases, BlockMoveOn128Bytes) {
    alg_area mem(1);
    alg_reset();
    alg_set_window({{mem.at(0), mem.at(124)}});
    EXPECT_EQ(block_move_test(0, 1), 3u);
    constexpr bool inv[16] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1};
    uint32_t old[32];
    for (int w = 0; w < 32; w++) old[w] = inv[w % 16] ? ~(w < 16 ? 1u : 2u) : (w < 16 ? 1u : 2u);
    for (int w = 0; w < 8; w++) EXPECT_EQ(mem.word(4 * w), old[w + 8]) << w;
    for (int w = 8; w < 16; w++) EXPECT_EQ(mem.word(4 * w), old[w - 8]) << w;
    for (int w = 16; w < 32; w++) EXPECT_EQ(mem.word(4 * w), old[w - 16]) << w;
    for (int w = 0; w < 32; w += 2) EXPECT_EQ(mem.word(4 * w), mem.word(4 * w + 4));
    EXPECT_TRUE(alg_reports().empty());
}

// Pass 0, iteration 0, segment 0: S1 = fmix32(0x9E3779B9 + 0xBF58476D +
// 0x29A09376 + 0x6B2FB645) = 0x8634AD32 and S2 = 0xE65B3662, each seeding
// four lanes. The words below were worked out apart from this code, by a
// small model of the hash, the lane seeding and the xorshift step that also
// reproduces the seeding check values 0x510C4619 and 0x100E6C4E.
TEST(AlgWorkedCases, BusStressSplitsTwelveWordsOneAndTwoGroups) {
    alg_area mem(1);
    alg_reset();
    mem.fill(0x99999999);
    alg_set_window({{mem.at(0), mem.at(44)}});
    const uint32_t s1[4] = {0x30C23D82, 0x20CC51CC, 0x40C5F5D3, 0x80EACDA1};
    const uint32_t s2[4] = {0xC37DB510, 0xD373D95E, 0xB37A7D41, 0x73554533};
    EXPECT_EQ(bus_stress_phase(0, 0, 0, 8, 0), 1u);
    for (int w = 0; w < 4; w++) EXPECT_EQ(mem.word(4 * w), s1[w]) << w;
    for (int w = 4; w < 12; w++) EXPECT_EQ(mem.word(4 * w), 0x99999999u) << w;
    EXPECT_EQ(bus_stress_phase(0, 0, 1, 8, 0), 1u);
    for (int w = 0; w < 4; w++) EXPECT_EQ(mem.word(4 * w), ~s1[w]) << w;
    for (int w = 4; w < 8; w++) EXPECT_EQ(mem.word(4 * w), s2[w - 4]) << w;
    EXPECT_TRUE(alg_reports().empty());
    // The pattern drawn for pass 0, iteration 0 is S1 of segment 0.
    bus_stress_iteration(0, 0);
    std::string shown;
    for (int c = 39; c < 49; c++) shown += static_cast<char>(shadow_screen[5][c].ch);
    EXPECT_EQ(shown, "0x8634ad32");
}

TEST(AlgWorkedCases, ThirtyTwoBitPatternOffset31Direction1) {
    alg_area mem(1);
    alg_reset();
    alg_set_window({{mem.at(0), mem.at(0xFFC)}});
    moving_inversions_32bit(0, 0, 31, 1);
    EXPECT_EQ(mem.word(0), 0x7FFFFFFFu);
    EXPECT_EQ(mem.word(4), 0xFFFFFFFEu);
    moving_inversions_32bit(0, 1, 31, 1);
    EXPECT_EQ(mem.word(4), 0xFFFFFFFEu);   // the down walk restores the fill
    EXPECT_TRUE(alg_reports().empty());
}

TEST(AlgWorkedCases, RandomSequenceEqualLanesAndUnalignedHead) {
    alg_area mem(1);
    alg_reset();
    alg_set_window({{mem.at(8), mem.at(0xFFC)}});
    moving_inversions_random_sequence(0, 1);
    lane_state s;
    lane_seed(s, (pass_counter + 1) * 0x12345678u, true);
    for (size_t b = 8; b < 0x1000; b += 4) ASSERT_EQ(mem.word(b), s.lane[0]) << b;
    EXPECT_TRUE(alg_reports().empty());
}

TEST(AlgWorkedCases, BitFadeWaitsOncePerStageAndAgainNextPass) {
    alg_area mem(1);
    alg_reset();
    alg_set_window({{mem.at(0), mem.at(0xFFC)}});
    EXPECT_EQ(bit_fade_stage(0, 0, 3), 1u);
    EXPECT_EQ(bit_fade_stage(0, 1, 3), 3u);   // first window waits
    EXPECT_EQ(bit_fade_stage(0, 1, 3), 0u);   // later windows do not
    EXPECT_EQ(last_fade_stage, 1);
    for (int s = 2; s < 12; s++) bit_fade_stage(0, s, 3);
    EXPECT_EQ(bit_fade_stage(0, 0, 3), 1u);
    EXPECT_EQ(bit_fade_stage(0, 1, 3), 3u);   // next pass waits again
    EXPECT_TRUE(alg_reports().empty());
}

TEST(AlgRoutines, AbortStopsAfterTheNextTick) {
    alg_area mem(16);
    for (const auto& r : alg_routines()) {
        alg_reset();
        alg_set_window({{mem.at(0), mem.at(0x3FFC)}, {mem.at(0x8000), mem.at(0xFFFC)}});
        set_abort_test(true);
        uint32_t real = r.run(0);
        set_abort_test(false);
        EXPECT_LE(real, 1u) << r.name;
        EXPECT_EQ(alg::hosted_ticks, 1u) << r.name;
    }
}

}  // namespace

namespace {

// Three CPUs, each on its own chunk at the same time (no barrier: every CPU
// only checks memory it wrote itself).
TEST(AlgRoutines, SeveralCpusCoverTheWindowAndAgreeWithCounting) {
    alg_area mem(96);
    const int cpus = 3;
    for (const auto& r : alg_routines()) {
        if (r.test <= 2 || r.test == 11) continue;   // single-CPU tests
        alg_reset();
        num_running = cpus;
        num_active = cpus;
        cpus_found = cpus;
        for (int k = 0; k < cpus; k++) cpu_share_index[k] = static_cast<uint16_t>(k);
        alg_set_window({{mem.at(0x500), mem.at(0x3FFFC)}, {mem.at(0x50000), mem.at(mem.bytes() - 4)}});
        uint32_t counted = r.run(-1);
        uint32_t got[cpus] = {};
        std::vector<std::thread> threads;
        for (int c = 0; c < cpus; c++) threads.emplace_back([&, c] { got[c] = r.run(c); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(got[0], counted) << r.name;
        for (int c = 1; c < cpus; c++) EXPECT_EQ(got[c], got[0]) << r.name << " CPUs tick alike";
        EXPECT_TRUE(alg_reports().empty()) << r.name;
    }
    // The chunks together cover every word once.
    alg_reset();
    num_running = cpus;
    for (int k = 0; k < cpus; k++) cpu_share_index[k] = static_cast<uint16_t>(k);
    mem.fill(0);
    alg_set_window({{mem.at(0x500), mem.at(0x3FFFC)}, {mem.at(0x50000), mem.at(mem.bytes() - 4)}});
    for (int c = 0; c < cpus; c++) moving_inversions_pattern(c, 0, 0xC3C3C3C3, 0);
    for (size_t b = 0; b < mem.bytes(); b += 4) {
        bool inside = (b >= 0x500 && b <= 0x3FFFC) || b >= 0x50000;
        ASSERT_EQ(mem.word(b), inside ? 0xC3C3C3C3u : 0u) << b;
    }
}

}  // namespace
