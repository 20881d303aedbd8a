// Fault coverage of the twelve tests: injects one fault at a time into a
// small simulated memory, runs each test alone and the default test list for
// one pass, and prints which fraction of the faults each of them reports.
//
// The test sources are the product's own, built against the instrumented
// access layer; everything else they call is supplied here for one CPU.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algorithms/algorithms.h"
#include "algorithms/env.h"
#include "hw/cpu.h"
#include "tools/coverage/fault_model.h"
#include "hw/imc.h"

// ---------------------------------------------------------------------------
// The rest of the system, as one CPU on one window sees it.

window_segment window_segments[max_window_segments];
uint32_t window_segment_count;
uint32_t pass_counter;
int lead_cpu;
cpu_profile_record cpu_profile;
imc_timings_record imc_timings;

namespace {
uint64_t reports;
bool stop_after_tick;
}  // namespace

void window_chunk(int, uint32_t segment, uint32_t, uintptr_t* first, uintptr_t* last) {
    *first = window_segments[segment].first;
    *last = window_segments[segment].last;
}
void flush_rendezvous_master(int) {}
void flush_rendezvous_all(int) {}
void progress_tick(int) {}
bool abort_requested() { return stop_after_tick; }
void report_data_error(uintptr_t, uint32_t, uint32_t, int) { reports++; }
void report_address_error(uintptr_t, uint32_t, uint32_t) { reports++; }
void clear_region(int, int, int, int) {}
int print_string(int, int col, const char*) { return col; }
int printf_at(int, int col, const char*, ...) { return col; }
void udelay(uint32_t us) { fault::advance_ns(uint64_t{us} * 1000); }
void sdelay(uint32_t s) { fault::advance_ns(uint64_t{s} * 1000000000); }

namespace platform {
uint64_t rdtsc() { return fault::now_ns(); }
void cache_off() {}
void cache_on() {}
void wbinvd() {}
void mfence() {}
void lfence() {}
void clflush(const volatile void*) {}
}  // namespace platform

// ---------------------------------------------------------------------------
// The step sequences of the control loop for one window, first pass.

namespace {

constexpr int iterations_first_pass[12] = {2, 2, 2, 10, 2, 42, 1, 2, 27, 0, 40, 8};
constexpr int stages[12] = {1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 12, 1};
constexpr bool default_list[12] = {true, false, true, true, true, true,
                                   true, true,  true, true, true, false};

void run_test(int test, uint32_t pass) {
    const int cpu = 0;
    const int it = pass == 0 ? iterations_first_pass[test] : iterations_first_pass[test] * 3;
    for (int stage = 0; stage < stages[test]; stage++) {
        switch (test) {
        case 0: address_walking_ones_test(cpu); break;
        case 1: own_address_in_window_test(cpu); break;
        case 2: own_address_plus_window_test(cpu, stage); break;
        case 3:
            for (int b = 0; b < (it > 1 ? it : 1); b++) bus_stress_iteration(cpu, b);
            break;
        case 4:
            moving_inversions_pattern(cpu, it, 0, 0xFFFFFFFF);
            moving_inversions_pattern(cpu, it, 0xFFFFFFFF, 0);
            break;
        case 5:
            for (int i = 0; i < it; i++) moving_inversions_random_sequence(cpu, i % 4 == 3);
            break;
        case 6:
            for (int k = 0; k < 8; k++) {
                uint32_t p = 0x80808080u >> k;
                moving_inversions_pattern(cpu, it, p, ~p);
                moving_inversions_pattern(cpu, it, ~p, p);
            }
            break;
        case 7: {
            uint32_t seed = (pass_counter + 1) * 0x87654321u;
            for (int k = 0; k < it; k++)
                for (int off = 0; off < 20; off++) {
                    seed = xorshift_step(seed);
                    modulo_20_pass(cpu, 2, seed, ~seed, 20, off);
                    modulo_20_pass(cpu, 2, ~seed, seed, 20, off);
                }
            break;
        }
        case 8: block_move_test(cpu, it); break;
        case 9: {
            int n = it > 1 ? it : 1;
            for (int off = 0; off < 32; off += pass == 0 ? 2 : 1) {
                moving_inversions_32bit(cpu, n, off, 0);
                moving_inversions_32bit(cpu, n, off, 1);
            }
            break;
        }
        case 10: bit_fade_stage(cpu, stage, it); break;
        case 11: rowhammer_test(cpu, it); break;
        }
    }
}

struct fault_class {
    const char* name;
    fault::kind k;
    bool needs_other;
};

constexpr fault_class classes[] = {
    {"stuck-at 0", fault::kind::stuck_at_0, false},
    {"stuck-at 1", fault::kind::stuck_at_1, false},
    {"transition up (0 to 1 fails)", fault::kind::transition_up, false},
    {"transition down (1 to 0 fails)", fault::kind::transition_down, false},
    {"inversion coupling, aggressor below victim", fault::kind::coupling_inversion, true},
    {"inversion coupling, aggressor above victim", fault::kind::coupling_inversion, true},
    {"idempotent coupling, aggressor below victim", fault::kind::coupling_idempotent, true},
    {"idempotent coupling, aggressor above victim", fault::kind::coupling_idempotent, true},
    {"address decoder: two addresses reach one word", fault::kind::decoder_shared, true},
    {"address decoder: one address reaches two words", fault::kind::decoder_double, true},
    {"data retention (decays after 10 s unwritten)", fault::kind::retention, false},
};

uint32_t rng_state = 0x2545F491;
uint32_t rnd() {
    rng_state = xorshift_step(rng_state);
    return rng_state;
}

fault::fault_spec draw(const fault_class& c, int index, uint32_t words) {
    fault::fault_spec f;
    f.k = c.k;
    f.word = rnd() % words;
    f.bit = rnd() % 32;
    f.rising = rnd() & 1;
    f.value = rnd() & 1;
    if (c.needs_other) {
        do f.other = rnd() % words;
        while (f.other == f.word);
        f.other_bit = rnd() % 32;
        bool below = std::strstr(c.name, "below") != nullptr;
        bool above = std::strstr(c.name, "above") != nullptr;
        if ((below && f.other > f.word) || (above && f.other < f.word)) std::swap(f.other, f.word);
    }
    (void)index;
    return f;
}

constexpr uintptr_t window_base = 0x00100000;

uint64_t run_once(const fault::fault_spec& f, uint32_t words, uint32_t noise, uint32_t pass,
                  const bool* list) {
    fault::setup(window_base, words, f, noise);
    window_segments[0] = {static_cast<uint32_t>(window_base >> 12), window_base,
                          window_base + uintptr_t{4} * words - 4};
    window_segment_count = 1;
    pass_counter = pass;
    last_fade_stage = -1;
    reports = 0;
    for (int t = 0; t < 12; t++)
        if (list[t]) run_test(t, pass);
    return reports;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t words = 4096;
    int trials = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--words")) words = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--trials")) trials = std::atoi(argv[i + 1]);
    }
    lead_cpu = 0;

    // Healthy memory first: a report there would be a false alarm.
    bool all[12];
    for (bool& b : all) b = true;
    uint64_t false_alarms = run_once({}, words, 1, 0, all) + run_once({}, words, 2, 1, all);

    std::printf("# Fault coverage of the memory tests\n\n");
    std::printf("Produced by `make coverage` (tools/coverage). Each fault is injected alone into a\n"
                "simulated memory of %u 32-bit words (%u KB) at address 0x%lx, with random\n"
                "power-on contents; the tests run through the same sources as the product, built\n"
                "against an instrumented access layer. A fault counts as detected when at least\n"
                "one error is reported. Each cell gives detected / injected over %d random\n"
                "placements (victim word and bit, aggressor word and bit, trigger direction,\n"
                "forced value). One CPU, first-pass iteration counts, pass number 0.\n\n",
                words, words / 256, static_cast<unsigned long>(window_base), trials);
    std::printf("Healthy memory, every test, passes 0 and 1: %llu errors reported (false alarms).\n\n",
                static_cast<unsigned long long>(false_alarms));
    std::printf("| Fault class | T0 | T1 | T2 | T3 | T4 | T5 | T6 | T7 | T8 | T9 | T10 | T11 | default list |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& c : classes) {
        int hits[13] = {};
        for (int n = 0; n < trials; n++) {
            fault::fault_spec f = draw(c, n, words);
            uint32_t noise = rnd();
            for (int t = 0; t < 12; t++) {
                bool one[12] = {};
                one[t] = true;
                hits[t] += run_once(f, words, noise, 0, one) != 0;
            }
            hits[12] += run_once(f, words, noise, 0, default_list) != 0;
        }
        std::printf("| %s |", c.name);
        for (int t = 0; t < 13; t++) std::printf(" %d%% |", hits[t] * 100 / trials);
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf(R"(
What the table shows, and why some cells are below 100%%:

- T0 (walking ones) writes only the single-bit addresses of the window (bits 2 to 13
  here) and checks for address errors; it is not a data test, and a decoder fault
  between two random words is almost never between two of its addresses. It finds
  decoder faults on the address lines themselves (see the host test with a page
  mapped twice).
- T1 and T2 store each word's own address. A stuck-at or transition fault shows
  only on bits where the address (plus the window offset) has the other value; in
  this small memory most high address bits are 0, so stuck-at 0 is rarely seen.
  Coupling faults need a transition of the aggressor after the victim was written.
- "One address reaches two words" is seen only when the second word is written
  before the first and checked after it; a test that writes every word with its
  own value in one upward sweep (T1, T2, the bit-fade write of T10) overwrites the
  stray copy when the second word lies above the first, so about half of these
  placements escape those tests alone. The moving-inversions tests write in both
  directions and catch all of them.
- T8 (block move) checks only that neighbouring words are equal after the moves;
  a fault that damages both words of a pair alike, or a coupling that fires on a
  word before it is copied over, escapes it.
- T10 (bit fade) is the only test that leaves memory untouched long enough
  (40 s on the first pass) for the retention fault to decay; all other tests
  rewrite every word within milliseconds. With a hold time of 10 s it is found
  whenever the decay changes the value written (the test writes 0s, 1s and
  random data, so both decay directions are covered).
- T3, T5, T7 and T9 miss some coupling faults: their patterns change only some bits per
  word, so an aggressor bit may not make the transition that triggers the fault,
  or the victim bit already holds the forced value.
- T11 (rowhammer) hammers rows 32 KB apart and checks only the 4 KB victim rows
  beside its aggressors; this simulated memory is smaller than one row distance,
  so it finds none of these faults. It looks for disturbance errors, which this
  fault model does not produce.
- The default list (tests 0, 2 to 10) detects every injected fault of every
  class here. Coupling faults inside one word, linked faults, and pattern-
  sensitive faults involving three or more cells are not modelled.
)");
    return false_alarms == 0 ? 0 : 1;
}
