// The shared generators: xorshift and its inverse, the lane stream, the
// rowhammer schedule and victims.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "alg_fixture.h"
#include "algorithms/rowhammer.h"

namespace {

TEST(AlgGenerators, XorshiftUnstepInvertsStep) {
    uint32_t x = 1;
    for (int i = 0; i < 200000; i++) {
        x = x * 1664525u + 1013904223u;
        ASSERT_EQ(xorshift_unstep(xorshift_step(x)), x);
        ASSERT_EQ(xorshift_step(xorshift_unstep(x)), x);
    }
    for (uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu})
        EXPECT_EQ(xorshift_unstep(xorshift_step(v)), v);
}

TEST(AlgGenerators, LaneSeedCheckValues) {
    lane_state s;
    lane_seed(s, 0, true);
    for (uint32_t l : s.lane) EXPECT_EQ(l, 0x510C4619u);
    lane_seed(s, 0x9E3779B9, false);
    EXPECT_EQ(s.lane[0], 0x510C4619u);
    EXPECT_EQ(s.lane[1], 0x100E6C4Eu);
    // No lane is ever 0, even when the seed cancels a key.
    for (int i = 0; i < 4; i++) {
        lane_seed(s, lane_key[i], false);
        for (uint32_t l : s.lane) EXPECT_NE(l, 0u);
    }
    EXPECT_EQ(fmix32(0), 0u);
    EXPECT_EQ(fmix32(1), 0x514E28B7u);
}

TEST(AlgGenerators, CheckDownAfterCheckUpRestoresFillAndSeed) {
    alg_reset();
    alg_area mem(4);
    for (bool frozen : {false, true}) {
        lane_state seed;
        lane_seed(seed, 0xC0FFEE, frozen);
        lane_state st = seed;
        const uint32_t groups = 1000;
        EXPECT_EQ(lane_fill(0, st, mem.at(16), groups, frozen), mem.at(16 + 16 * groups));
        std::vector<uint32_t> filled(mem.bytes() / 4);
        std::memcpy(filled.data(), &mem.word(0), mem.bytes());
        lane_state after_fill = st;
        if (frozen) {
            for (int k = 0; k < 4; k++) EXPECT_EQ(st.lane[k], seed.lane[k]);
            for (uint32_t g = 0; g < groups; g++)
                for (int k = 0; k < 4; k++) ASSERT_EQ(mem.word(16 + 16 * g + 4 * k), seed.lane[k]);
        }
        st = seed;
        lane_check_up(0, st, mem.at(16), groups, frozen, 1);
        for (int k = 0; k < 4; k++) EXPECT_EQ(st.lane[k], after_fill.lane[k]);
        for (uint32_t g = 0; g < groups; g++)
            for (int k = 0; k < 4; k++)
                ASSERT_EQ(mem.word(16 + 16 * g + 4 * k), ~filled[4 + 4 * g + k]);
        lane_check_down(0, st, mem.at(16), groups, frozen, 1);
        for (int k = 0; k < 4; k++) EXPECT_EQ(st.lane[k], seed.lane[k]);
        EXPECT_EQ(std::memcmp(filled.data(), &mem.word(0), mem.bytes()), 0);
    }
    EXPECT_TRUE(alg_reports().empty());
}

TEST(AlgGenerators, LaneChecksReportTheWordThatDiffers) {
    alg_reset();
    alg_area mem(1);
    lane_state seed, st;
    lane_seed(seed, 7, false);
    st = seed;
    lane_fill(0, st, mem.at(0), 8, false);
    uint32_t good = mem.word(5 * 16 + 8);
    mem.word(5 * 16 + 8) ^= 0x10;
    st = seed;
    lane_check_up(0, st, mem.at(0), 8, false, 0);
    ASSERT_EQ(alg_reports().size(), 1u);
    EXPECT_EQ(alg_reports()[0].address, mem.at(5 * 16 + 8));
    EXPECT_EQ(alg_reports()[0].expected, good);
    EXPECT_EQ(alg_reports()[0].actual, good ^ 0x10);
    EXPECT_EQ(alg_reports()[0].admit, 0);
    mem.word(2 * 16) ^= 1;
    lane_check_down(0, st, mem.at(0), 8, false, 1);
    ASSERT_EQ(alg_reports().size(), 2u);
    EXPECT_EQ(alg_reports()[1].address, mem.at(2 * 16));
    EXPECT_EQ(alg_reports()[1].actual, alg_reports()[1].expected ^ 1);
}

// Slots a pattern asks for: occurrences times amplitude over all aggressors.
uint32_t slots_wanted(const rowhammer_pattern& p) {
    uint32_t n = 0;
    for (int i = 0; i < p.n; i++) n += p.frequency[i] * p.amplitude[i];
    return n;
}

// Every pattern hammers as many distinct rows as it names, at every slot
// count the test can choose (8 to 128), and uses as many slots as it asks
// for while the period has room: aggressors that want a taken slot move on
// to a free one instead of dropping out.
void expect_full_schedule(const rowhammer_pattern& p, uint32_t slots) {
    uint8_t sched[128];
    rowhammer_schedule(p, slots, sched);
    bool has[16] = {};
    uint32_t used = 0;
    for (uint32_t k = 0; k < slots; k++) {
        if (sched[k] == rowhammer_free_slot) continue;
        ASSERT_LT(sched[k], p.n);
        has[sched[k]] = true;
        used++;
    }
    int distinct = 0;
    for (int i = 0; i < p.n; i++) distinct += has[i];
    EXPECT_EQ(distinct, std::min<int>(p.n, int(slots))) << p.name << " with " << slots << " slots";
    EXPECT_EQ(used, std::min(slots, slots_wanted(p))) << p.name << " with " << slots << " slots";
}

TEST(AlgRowhammer, SlotScheduleAndVictimsOfFixedPatterns) {
    for (const rowhammer_pattern& p : rowhammer_fixed)
        for (uint32_t slots = 8; slots <= 128; slots++) expect_full_schedule(p, slots);

    uint8_t sched[128], victims[32];
    const rowhammer_pattern& ds = rowhammer_fixed[0];
    EXPECT_STREQ(ds.name, "double-sided");
    rowhammer_schedule(ds, 64, sched);
    EXPECT_EQ(sched[0], 0);
    EXPECT_EQ(sched[1], 1);
    ASSERT_EQ(rowhammer_victims(ds, victims), 2u);
    EXPECT_EQ(victims[0], 1);
    EXPECT_EQ(victims[1], 3);

    const rowhammer_pattern& hd = rowhammer_fixed[3];
    EXPECT_STREQ(hd.name, "half-double");
    rowhammer_schedule(hd, 64, sched);
    EXPECT_EQ(sched[0], 0);
    EXPECT_EQ(sched[2], 1);
    EXPECT_EQ(sched[32], 2);   // its own phase, before aggressor 0's later occurrences
    EXPECT_EQ(sched[33], 0);
    ASSERT_EQ(rowhammer_victims(hd, victims), 3u);
    EXPECT_EQ(victims[0], 1);
    EXPECT_EQ(victims[1], 3);
    EXPECT_EQ(victims[2], 5);

    // Fuzz patterns stay in their ranges.
    uint32_t x = 12345;
    for (int i = 0; i < 200; i++) {
        rowhammer_pattern p;
        rowhammer_fuzz(p, x, 40);
        ASSERT_GE(p.n, 2);
        ASSERT_LE(p.n, 16);
        ASSERT_GE(p.count, 400000u);
        ASSERT_LT(p.count, 1200000u);
        for (int k = 0; k < p.n; k++) {
            ASSERT_LT(p.phase[k], 40);
            ASSERT_GE(p.frequency[k], 1);
            ASSERT_LE(p.frequency[k], 4);
        }
        ASSERT_LE(rowhammer_victims(p, victims), 32u);
        expect_full_schedule(p, 40);
    }
}

// The SSE2 lane path against the plain one, word for word: the same memory
// after every stage and the same error reports (addresses relative to the
// area), on healthy memory and with injected faults: bits flipped between the
// stages, and a page that shows another page's memory under the whole
// random-pattern test.
// The vector paths, each against the plain one: CPUID bits that choose it,
// and what the host must have to run it (a host without it skips it).
struct vector_path {
    const char* name;
    uint8_t lane_path;
    uint32_t edx, ecx, ebx7;
    bool (*host_has)();
};
constexpr uint32_t avx2_ecx = alg::feature2_sse41 | alg::feature2_xsave | alg::feature2_avx;
const vector_path plain_path = {"plain", lane_path_plain, 0, 0, 0, [] { return true; }};
const vector_path vector_paths[] = {
    {"SSE2", lane_path_sse2, alg::feature_sse2, 0, 0, [] { return true; }},
    {"SSE2 with SSE4.1", lane_path_sse2, alg::feature_sse2, alg::feature2_sse41, 0,
     [] { return bool(__builtin_cpu_supports("sse4.1")); }},
    {"AVX2", lane_path_avx2, alg::feature_sse2, avx2_ecx, alg::feature7_avx2,
     [] { return bool(__builtin_cpu_supports("avx2")); }},
};

void choose(const vector_path& p) {
    lane_choose_path(p.edx, p.ecx, p.ebx7);
    EXPECT_EQ(lane_path, p.lane_path);
}

// Runs check(path) for every vector path the host can run.
template <class Fn>
void for_each_vector_path(Fn&& check) {
    for (const vector_path& p : vector_paths) {
        if (!p.host_has()) {
            std::printf("host lacks %s: its cases are skipped\n", p.name);
            continue;
        }
        SCOPED_TRACE(p.name);
        check(p);
    }
}

TEST(AlgGenerators, PathChoiceFollowsCpuid) {
    struct row {
        uint32_t edx, ecx, ebx7;
        uint8_t path, sse41;
        const char* name;
    } rows[] = {
        {0, 0, 0, lane_path_plain, 0, "32-bit"},
        {0, avx2_ecx, alg::feature7_avx2, lane_path_plain, 0, "32-bit"},   // no SSE2: nothing vector
        {alg::feature_sse2, 0, 0, lane_path_sse2, 0, "SSE2"},
        {alg::feature_sse2, alg::feature2_sse41, 0, lane_path_sse2, 1, "SSE2"},
        {alg::feature_sse2, avx2_ecx, 0, lane_path_sse2, 1, "SSE2"},        // AVX without AVX2
        {alg::feature_sse2, avx2_ecx & ~alg::feature2_xsave, alg::feature7_avx2, lane_path_sse2, 1, "SSE2"},
        {alg::feature_sse2, avx2_ecx, alg::feature7_avx2, lane_path_avx2, 1, "AVX2"},
    };
    for (const row& r : rows) {
        lane_choose_path(r.edx, r.ecx, r.ebx7);
        EXPECT_EQ(lane_path, r.path) << r.name;
        EXPECT_EQ(multiply_sse41, r.sse41) << r.name;
        EXPECT_STREQ(lane_path_name(), r.name);
    }
    lane_choose_path(0);
}

struct lane_run {
    std::vector<uint32_t> memory;
    std::vector<alg_report> reports;
    // Every word of the area, as it is now.
    void take_memory(alg_area& mem) {
        for (size_t i = 0; i < mem.bytes(); i += 4) memory.push_back(mem.word(i));
    }
    // The reports so far, at offsets into the area.
    void take_reports(alg_area& mem) {
        for (alg_report rep : alg_reports()) {
            rep.address -= mem.at(0);
            reports.push_back(rep);
        }
    }
};

struct lane_case {
    const char* name;
    bool frozen;
    uint32_t groups;
    std::vector<size_t> flip_up, flip_down;   // byte offsets flipped before each check
    size_t shift = 0;   // bytes the groups start further in (16: half-way into 32 bytes)
};

// Byte offset of a group of the stages below (they start 32 bytes in).
constexpr size_t lane_at(size_t group) { return 32 + 16 * group; }

lane_run run_lane_stages(const vector_path& path, const lane_case& c) {
    alg_reset();
    choose(path);
    alg_area mem(4);
    mem.fill(0xDEADBEEF);
    lane_state seed;
    lane_seed(seed, 0x1234567, c.frozen);
    lane_state st = seed;
    lane_run r;
    auto snap = [&] {
        r.take_memory(mem);
        for (int k = 0; k < 4; k++) r.memory.push_back(st.lane[k]);
    };
    const uintptr_t start = mem.at(32 + c.shift);
    lane_fill(0, st, start, c.groups, c.frozen);
    snap();
    for (size_t b : c.flip_up) mem.word(b + c.shift) ^= 0x00800001;
    st = seed;
    lane_check_up(0, st, start, c.groups, c.frozen, 1);
    snap();
    for (size_t b : c.flip_down) mem.word(b + c.shift) ^= 0x40000000;
    lane_check_down(0, st, start, c.groups, c.frozen, 0);
    snap();
    r.take_reports(mem);
    lane_choose_path(0);
    return r;
}

void expect_same_runs(const lane_run& plain, const lane_run& fast, size_t reports) {
    EXPECT_EQ(plain.memory, fast.memory);
    ASSERT_EQ(plain.reports.size(), reports);
    ASSERT_EQ(fast.reports.size(), reports);
    for (size_t i = 0; i < reports; i++) {
        EXPECT_EQ(plain.reports[i].kind, fast.reports[i].kind) << i;
        EXPECT_EQ(plain.reports[i].address, fast.reports[i].address) << i;
        EXPECT_EQ(plain.reports[i].expected, fast.reports[i].expected) << i;
        EXPECT_EQ(plain.reports[i].actual, fast.reports[i].actual) << i;
        EXPECT_EQ(plain.reports[i].admit, fast.reports[i].admit) << i;
    }
}

static_assert(1000 % lane_block_groups == 40, "the cases below place the remainder of 1000 groups");

TEST(AlgGenerators, VectorLanesMatchPlainLanes) {
    // The vector paths generate whole blocks of B groups as chains (four of
    // B / 4 on SSE2, eight of B / 8 on AVX2), upward from the first group and
    // downward from the last, and take the one-chain loop for the rest; after
    // a report they take the block up again at the next group. Over 1000
    // groups (B is 96: 10 B + 40) the remainder is the highest 40 groups
    // upward and the lowest 40 downward, so downward blocks start at group
    // 40 + B k. AVX2
    // with blocks on 32 bytes generates the next block in pieces of 16
    // groups while the current one goes to memory (downward, from its top):
    // faults at the edges of those pieces, in both groups of a pair and in
    // the upper or lower one alone.
    constexpr size_t B = lane_block_groups, C = B / 8;   // C: the groups of an AVX2 chain
    const lane_case cases[] = {
        {"stream", false, 1000, {}, {}},
        {"frozen", true, 1000, {}, {}},
        {"one group", false, 1, {}, {}},
        {"no group", false, 0, {}, {}},
        {"fault in lane 2 and lane 0", false, 1000, {lane_at(77) + 8}, {lane_at(500)}},
        {"faults in the last group, frozen", true, 1000, {lane_at(999) + 12}, {lane_at(999) + 4}},
        {"one block", false, B, {}, {}},
        {"one group short of a block", false, B - 1, {lane_at(B - 2) + 12}, {lane_at(0)}},
        {"a block and a group", false, B + 1, {lane_at(B)}, {lane_at(B - 1) + 12}},
        {"a block's first and last groups, two words in one group, and the remainder", false, 1000,
         {lane_at(B), lane_at(B) + 12, lane_at(2 * B - 1) + 4, lane_at(2 * B + 6), lane_at(990) + 8},
         {lane_at(40 + B * 2), lane_at(40 + B * 2) + 8, lane_at(40 + B * 3 - 1) + 12, lane_at(20)}},
        {"whole blocks, a fault in each chain of a block", false, 5 * B,
         {lane_at(3 * B + 5), lane_at(3 * B + C + 5) + 4, lane_at(3 * B + 2 * C + 5) + 8,
          lane_at(3 * B + 3 * C + 5) + 12, lane_at(3 * B + 4 * C + 5), lane_at(3 * B + 5 * C + 5) + 4,
          lane_at(3 * B + 6 * C + 5) + 8, lane_at(3 * B + 7 * C + 5) + 12},
         {lane_at(B + 3) + 4, lane_at(B + C), lane_at(B + 4 * C - 1) + 8, lane_at(B + 4 * C), lane_at(B + 6 * C + 2),
          lane_at(2 * B - 1) + 12}},
        {"edges of the pieces", false, 5 * B,
         {lane_at(B + 15), lane_at(B + 16) + 4, lane_at(B + 30), lane_at(B + 31) + 8, lane_at(2 * B + 47) + 12,
          lane_at(2 * B - 2), lane_at(3 * B - 1) + 4},
         {lane_at(2 * B + B - 16), lane_at(2 * B + B - 17) + 4, lane_at(3 * B + B - 31), lane_at(3 * B + B - 32) + 8,
          lane_at(3 * B + 1), lane_at(4 * B + 32) + 12, lane_at(0)}},
        {"blocks of a frozen stream", true, 5 * B, {lane_at(3 * B + 20) + 4}, {lane_at(13)}},
        // AVX2 takes two groups per access where both lie in one aligned 32
        // bytes: starting half-way into 32 bytes, each block's first and last
        // groups go alone. Faults in the lower and the upper group of a pair,
        // in both of one pair, and in a group alone.
        {"half-way into 32 bytes", false, 1000,
         {lane_at(B), lane_at(2 * B - 1) + 4, lane_at(2 * B + 1) + 8, lane_at(2 * B + 2), lane_at(200),
          lane_at(201) + 12},
         {lane_at(40 + B * 3), lane_at(40 + B * 4 - 1) + 4, lane_at(41 + B * 2), lane_at(46 + B * 2) + 8,
          lane_at(45 + B * 2), lane_at(300), lane_at(301) + 4},
         16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lane_run plain = run_lane_stages(plain_path, c);
        for_each_vector_path([&](const vector_path& p) {
            lane_run fast = run_lane_stages(p, c);
            expect_same_runs(plain, fast, c.flip_up.size() + c.flip_down.size());
        });
    }
}

// Bus stress pauses 1.5 ms after every e-th pair of bursts, the last pair
// included, on every path. 256 groups in phase 1 are two halves of 128, so
// 16 pairs of bursts of 8 groups.
TEST(AlgGenerators, BusStressPausesAfterEveryEthBurstPairOnEveryPath) {
    const struct {
        uint32_t e, pauses;
    } cases[] = {{3, 5}, {4, 4}, {16, 1}, {17, 0}};
    // The simulated clock moved by the phase (it moves only while waiting).
    auto waited = [](const vector_path& p, uint32_t e) {
        alg_reset();
        choose(p);
        alg_area mem(1);
        alg_set_window({{mem.at(0), mem.at(mem.bytes() - 4)}});
        EXPECT_EQ(bus_stress_phase(0, 0, 0, 8, 0), 1u);   // what phase 1 checks
        uint64_t t0 = platform::rdtsc();
        EXPECT_EQ(bus_stress_phase(0, 0, 1, 8, e), 1u);
        uint64_t t = platform::rdtsc() - t0;
        EXPECT_TRUE(alg_reports().empty());
        lane_choose_path(0);
        return t;
    };
    alg_reset();
    uint64_t t0 = platform::rdtsc();
    udelay(1500);
    const uint64_t pause = platform::rdtsc() - t0;
    auto check = [&](const vector_path& p) {
        const uint64_t base = waited(p, 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "every " << c.e);
            // Reading the clock moves it a tick; a pause moves it two million.
            EXPECT_EQ((waited(p, c.e) - base + pause / 2) / pause, c.pauses);
        }
    };
    check(plain_path);
    for_each_vector_path(check);
}

// Bus stress keeps a generated block of each stream between bursts. Phase 0
// writes the first half of the window, phase 1 checks it in bursts beside
// writing the second half: faults at a burst's edge, at a block's edge, in
// both groups of one 32-byte pair, with the groups starting on 32 bytes or
// 16 bytes into them.
struct bus_case {
    const char* name;
    size_t start;                 // the window's first byte
    uint32_t d, e;                // groups per burst, pause after every e-th pair
    std::vector<uint32_t> flips;  // groups of the first half flipped (word 1) before phase 1
};

lane_run run_bus(const vector_path& path, const bus_case& c) {
    alg_reset();
    choose(path);
    alg_area mem(16);
    mem.fill(0x3C3C3C3C);
    alg_set_window({{mem.at(c.start), mem.at(mem.bytes() - 4)}});
    EXPECT_EQ(bus_stress_phase(0, 0, 0, c.d, c.e), 1u);
    const size_t first_group = (c.start + 15) & ~size_t{15};
    for (uint32_t g : c.flips) mem.word(first_group + 16 * g + 4) ^= 0x01000080;
    EXPECT_EQ(bus_stress_phase(0, 0, 1, c.d, c.e), 1u);
    lane_run r;
    r.take_memory(mem);
    r.take_reports(mem);
    lane_choose_path(0);
    return r;
}

TEST(AlgGenerators, VectorBusStressMatchesPlainAtBurstAndBlockEdges) {
    const uint32_t B = lane_block_groups;
    const bus_case cases[] = {
        {"on 32 bytes, bursts of 8", 0x40, 8, 0, {7, 8, B - 1, B, 300, 301, 2 * B - 1, 1000}},
        {"16 bytes into 32, bursts of 32", 0x50, 32, 0, {0, 31, 32, B - 1, B, 2 * B, 2 * B + 1, 1500}},
        {"pauses, bursts of 16", 0x44, 16, 3, {15, 16, B + 15, 3 * B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lane_run plain = run_bus(plain_path, c);
        for_each_vector_path([&](const vector_path& p) {
            lane_run fast = run_bus(p, c);
            expect_same_runs(plain, fast, c.flips.size());
        });
    }
}

// Each CPU generates into buffers of its own: two CPUs running the random
// stream's fill and checks at once, each on its own memory, leave what one
// alone leaves and report nothing.
std::atomic<int> concurrent_reports;
void count_report(int, uintptr_t, uint32_t, uint32_t, int) { concurrent_reports++; }

TEST(AlgGenerators, VectorLanesOfTwoCpusAtOnce) {
    constexpr uint32_t groups = 3000;
    for_each_vector_path([&](const vector_path& p) {
        alg_reset();
        choose(p);
        alg::error_observer = count_report;
        concurrent_reports = 0;
        alg_area mem0(16), mem1(16);
        alg_area* mem[2] = {&mem0, &mem1};
        // What each CPU's fill leaves, from one CPU alone.
        std::vector<uint32_t> want[2];
        for (int cpu = 0; cpu < 2; cpu++) {
            lane_state st;
            lane_seed(st, 0x51 + cpu, false);
            lane_fill(0, st, mem[cpu]->at(0), groups, false);
            for (size_t i = 0; i < 16 * groups; i += 4) want[cpu].push_back(mem[cpu]->word(i));
        }
        auto run = [&](int cpu) {
            for (int round = 0; round < 40; round++) {
                lane_state seed, st;
                lane_seed(seed, 0x51 + cpu, false);
                st = seed;
                lane_fill(cpu, st, mem[cpu]->at(0), groups, false);
                for (size_t i = 0; i < 16 * groups; i += 4)
                    if (mem[cpu]->word(i) != want[cpu][i / 4]) {
                        ADD_FAILURE() << "CPU " << cpu << " round " << round << " byte " << i;
                        return;
                    }
                st = seed;
                lane_check_up(cpu, st, mem[cpu]->at(0), groups, false, 1);
                lane_check_down(cpu, st, mem[cpu]->at(0), groups, false, 1);
            }
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        EXPECT_EQ(concurrent_reports.load(), 0);
        lane_choose_path(0);
    });
}

lane_run run_random_test(const vector_path& path, bool alias) {
    alg_reset();
    choose(path);
    alg_area mem(8);
    mem.fill(0);
    if (alias) mem.alias(5, 2);
    // A window that starts and ends off a 16-byte boundary (loose words).
    alg_set_window({{mem.at(4), mem.at(mem.bytes() - 8)}});
    lane_run r;
    for (uint8_t equal : {0, 1}) {
        moving_inversions_random_sequence(0, equal);
        r.take_memory(mem);
    }
    r.take_reports(mem);
    lane_choose_path(0);
    return r;
}

TEST(AlgGenerators, VectorRandomTestMatchesPlainOnHealthyAndAliasedMemory) {
    for (bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "page 5 shows page 2" : "healthy");
        lane_run plain = run_random_test(plain_path, alias);
        if (alias) {
            EXPECT_GT(plain.reports.size(), 0u);
        }
        for_each_vector_path([&](const vector_path& p) {
            lane_run fast = run_random_test(p, alias);
            expect_same_runs(plain, fast, plain.reports.size());
        });
    }
}


// Every test's step sequence on the SSE2 paths against the plain ones, word for
// word: the same memory at the end and the same reports, on healthy memory,
// with bits flipped at write-backs of the caches (between writing and
// checking), and with a page that shows another page's memory. The window
// starts and ends off a 16-byte boundary, so loose words are at both ends,
// and once starts on a 64-byte boundary.
struct path_fault {
    const char* name;
    int alias_page;                 // -1: none
    std::vector<std::pair<int, size_t>> flips;   // (write-back number, byte)
    size_t start = 0x44;            // the window's first byte
    size_t end_gap = 0x18;          // bytes after its last word
};

std::vector<std::pair<int, size_t>> path_flips;
std::vector<uint32_t*> path_flip_words;
int path_writebacks;
void path_flip_hook() {
    for (size_t i = 0; i < path_flips.size(); i++)
        if (path_flips[i].first == path_writebacks) *path_flip_words[i] ^= 0x00100001;
    path_writebacks++;
}

lane_run run_routine(const vector_path& path, const alg_routine& r, const path_fault& f) {
    alg_reset();
    choose(path);
    alg_area mem(16);
    mem.fill(0x5A5AA5A5);
    if (f.alias_page >= 0) mem.alias(static_cast<size_t>(f.alias_page), 3);
    alg_set_window({{mem.at(f.start), mem.at(mem.bytes() - f.end_gap)}});
    path_flips = f.flips;
    path_flip_words.clear();
    for (auto& fl : f.flips) path_flip_words.push_back(&mem.word(fl.second));
    path_writebacks = 0;
    sim::set_wbinvd_hook(path_flip_hook);
    r.run(0);
    sim::set_wbinvd_hook(nullptr);
    lane_run out;
    out.take_memory(mem);
    out.take_reports(mem);
    lane_choose_path(0);
    return out;
}

TEST(AlgGenerators, VectorPathsMatchPlainInEveryTest) {
    // Word 0 and word 3 of a group, a loose word at each end of the window,
    // and a word in the middle, each after a different write-back; the upper
    // group of 32 bytes, and the group 16 bytes into 32 where the window's
    // groups start.
    const std::vector<std::pair<int, size_t>> flips = {{0, 0x1000}, {0, 0x44}, {1, 0x100C},
                                                       {1, 0xFFE4}, {2, 0x8008}, {3, 0xFFE8},
                                                       {0, 0x2014}, {1, 0x58},   {2, 0x301C}};
    // The same with the window one word lower, and a mark of modulo 20 there.
    std::vector<std::pair<int, size_t>> flips_low = flips;
    flips_low.push_back({0, 0x5C});
    const path_fault faults[] = {
        {"healthy", -1, {}},
        {"flipped bits", -1, flips},
        {"page 9 shows page 3", 9, {}},
        // A window from a 64-byte boundary, as a page-aligned one in the
        // image: the block-move fill and pair check go by whole groups
        // only when their blocks start on one. It ends six groups after a
        // multiple of eight (the rotating fill's 128-byte period).
        {"flipped bits, window from a 64-byte boundary", -1, flips_low, 0x40, 0x58},
    };
    const int tests[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int t : tests) {
        const alg_routine& r = alg_routines()[static_cast<size_t>(t)];
        for (const auto& f : faults) {
            SCOPED_TRACE(testing::Message() << r.name << ", " << f.name);
            lane_run plain = run_routine(plain_path, r, f);
            // Every fault shows, so the reports compared are not empty.
            EXPECT_EQ(plain.reports.empty(), f.alias_page < 0 && f.flips.empty());
            for_each_vector_path([&](const vector_path& p) {
                lane_run fast = run_routine(p, r, f);
                expect_same_runs(plain, fast, plain.reports.size());
            });
        }
    }
}

}  // namespace
