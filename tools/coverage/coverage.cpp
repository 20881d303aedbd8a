// Fault coverage of the twelve tests: injects one fault at a time into a
// small simulated memory, runs each test alone and the default test list for
// one pass, and prints which fraction of the faults each of them reports,
// with the conclusions the numbers allow.
//
// The test sources and their step sequences (execute_test and the test
// table) are the product's own, built against the instrumented access layer;
// everything else they call is supplied here for one CPU.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algorithms/algorithms.h"
#include "algorithms/env.h"
#include "control/execute.h"
#include "control/main_loop.h"
#include "state/test_table.h"
#include "control/window.h"
#include "hw/cpu.h"
#include "tools/coverage/fault_model.h"
#include "hw/imc.h"

// ---------------------------------------------------------------------------
// The rest of the system, as one CPU on one window sees it.

window_segment window_segments[max_window_segments];
uint32_t window_segment_count;
uint32_t pass_counter;
int lead_cpu;
uint32_t window_index = 1;   // not window 0: no lower bound to apply
uint32_t range_page_count;
uint32_t window_page_count;
cpu_profile_record cpu_profile;
imc_timings_record imc_timings;

namespace {
// Counts every data and address error the tests report in the current run; run_once zeroes it
// first and returns it, and any nonzero value counts as a detection.
uint64_t reports;
bool stop_after_tick;
}  // namespace

// Hands the whole of the requested segment to the caller whatever the CPU, since one CPU works the
// window alone.
void window_chunk(int, uint32_t segment, uint32_t, uintptr_t* first, uintptr_t* last) {
    *first = window_segments[segment].first;
    *last = window_segments[segment].last;
}
// The rendezvous, barrier and cache calls do nothing because one CPU runs alone and the fault
// model has no cache to flush.
void flush_rendezvous_master(int) {}
void flush_rendezvous_all(int) {}
void test_barrier_wait() {}
void arm_canary(int) {}
void apply_window0_lower_bound() {}
// Pages are 4 KB: the window base 0x100000 gives page 256, the page number run_once stores for
// segment 0.
uint32_t address_to_page(uintptr_t address) { return static_cast<uint32_t>(address >> 12); }
void progress_tick(int) {}
bool abort_requested() { return stop_after_tick; }
void report_data_error(uintptr_t, uint32_t, uint32_t, int) { reports++; }
void report_address_error(uintptr_t, uint32_t, uint32_t) { reports++; }
void clear_region(int, int, int, int) {}
int print_string(int, int col, const char*) { return col; }
int printf_at(int, int col, const char*, ...) { return col; }
// Delays move only the fault model's clock, which rdtsc also reads, so a wait of seconds costs no
// real time yet still counts towards a retention fault's decay.
void udelay(uint32_t us) { fault::advance_ns(uint64_t{us} * 1000); }
void sdelay(uint32_t s) { fault::advance_ns(uint64_t{s} * 1000000000); }

namespace platform {
namespace {
uint32_t cr0;
}
uint32_t read_cr0() { return cr0; }
void write_cr0(uint32_t value) { cr0 = value; }
uint64_t rdtsc() { return fault::now_ns(); }
void cache_off() {}
void cache_on() {}
void wbinvd() {}
void mfence() {}
void lfence() {}
void clflush(const volatile void*) {}
}  // namespace platform

// ---------------------------------------------------------------------------
// One window of one pass, as the control loop runs it: every stage of the
// test through the engine's own step sequence, with the table's iteration
// count (a third of it on the first pass).

namespace {

// Pass 0 uses a third of the table's count with integer division: 9 becomes 3, and any count below
// 3 becomes 0.
void run_test(int test, uint32_t pass) {
    const test_entry& t = test_table[test];
    const int iterations = pass == 0 ? t.iterations / 3 : t.iterations;
    for (int stage = 0; stage < t.stages; stage++) execute_test(0, test, stage, iterations);
}

// needs_other marks classes that place a second word, drawn into fault_spec other and other_bit:
// the aggressor for coupling, the second word for the decoder faults.
struct fault_class {
    const char* name;
    fault::kind k;
    bool needs_other;
};

// Each coupling kind appears twice, told apart only by "below" or "above" in its name, which draw
// reads to order the two words.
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

// The seed is fixed, so every run of the tool draws the same placements and noise seeds and prints
// the same table.
uint32_t rng_state = 0x2545F491;
uint32_t rnd() {
    rng_state = xorshift_step(rng_state);
    return rng_state;
}

// Every field is drawn whatever the class, so the sequence of rnd calls per placement is the same
// for all classes.
fault::fault_spec draw(const fault_class& c, int index, uint32_t words) {
    fault::fault_spec f;
    f.k = c.k;
    f.word = rnd() % words;
    f.bit = rnd() % 32;
    f.rising = rnd() & 1;
    f.value = rnd() & 1;
    if (c.needs_other) {
        // Redraws until the second word differs from the victim, so the memory needs at least 2
        // words.
        do f.other = rnd() % words;
        while (f.other == f.word);
        f.other_bit = rnd() % 32;
        // An aggressor (other) on the wrong side of the victim (word) is swapped with it: other
        // 700 and word 200 in a below class become other 200 and word 700. Decoder class names
        // contain neither word and keep the drawn order.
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
    // One segment covers the whole simulated memory, and its last field is the address of the last
    // word, inclusive: 4096 words at 0x100000 give 0x103FFC.
    window_segments[0] = {static_cast<uint32_t>(window_base >> 12), window_base,
                          window_base + uintptr_t{4} * words - 4};
    window_segment_count = 1;
    pass_counter = pass;
    // Cleared together with the report count so that no run starts from engine state left by the
    // one before.
    last_fade_stage = -1;
    reports = 0;
    for (int t = 0; t < num_tests; t++)
        if (list[t]) run_test(t, pass);
    return reports;
}

// "T3, T4 and T9" from a set of columns.
std::string test_names(const bool* in) {
    // The total is counted first so that the separator before the last name can be " and ": for
    // T3, T4, T9 the third name sees n + 1 == 3. An empty set gives an empty string.
    std::string out;
    int n = 0, total = 0;
    for (int t = 0; t < num_tests; t++) total += in[t];
    for (int t = 0; t < num_tests; t++) {
        if (!in[t]) continue;
        if (n > 0) out += n + 1 == total ? " and " : ", ";
        out += "T" + std::to_string(t);
        n++;
    }
    return out;
}

constexpr int num_classes = sizeof classes / sizeof classes[0];

// What the measured table says, sentence by sentence; nothing here is
// written unless the numbers above show it.
void print_conclusions(const int (&hits)[num_classes][num_tests + 1], int trials, const bool* default_list) {
    std::printf("\nWhat the table shows:\n\n");
    bool all_found = true;
    std::string missed;
    for (int c = 0; c < num_classes; c++) {
        // Column num_tests holds the default list's hits, and a class is missed if any trial went
        // unreported. Percentages are truncated: 199 hits of 200 print 99%.
        if (hits[c][num_tests] == trials) continue;
        all_found = false;
        missed += std::string(missed.empty() ? "" : "; ") + classes[c].name + " (" +
                  std::to_string(hits[c][num_tests] * 100 / trials) + "%)";
    }
    if (all_found)
        std::printf("- The default list (%s) detected every injected fault of every class.\n",
                    test_names(default_list).c_str());
    else
        std::printf("- The default list (%s) missed injected faults of: %s.\n",
                    test_names(default_list).c_str(), missed.c_str());

    for (int c = 0; c < num_classes; c++) {
        bool every[num_tests], some[num_tests];
        int detecting = 0;
        // every marks tests that caught all trials, some marks tests with at least one hit, and
        // detecting counts the latter.
        for (int t = 0; t < num_tests; t++) {
            every[t] = hits[c][t] == trials;
            some[t] = hits[c][t] > 0;
            detecting += some[t];
        }
        std::string line = std::string("- ") + classes[c].name + ": ";
        if (detecting == 0) {
            line += "no test alone detected any of these faults";
        } else if (detecting == 1) {
            int only = 0;
            while (!some[only]) only++;
            line += "only T" + std::to_string(only) + " detected any (" +
                    std::to_string(hits[c][only] * 100 / trials) + "% of the placements)";
        } else {
            std::string all = test_names(every);
            line += all.empty() ? "no test alone detected every placement" : "every placement detected by " + all;
        }
        bool none[num_tests];
        for (int t = 0; t < num_tests; t++) none[t] = !some[t];
        // The "none by" part is added only when more than one test, but not every test, detected
        // the class; with one detecting test the "only" sentence already says it.
        if (detecting > 1 && detecting < num_tests) line += "; none by " + test_names(none);
        std::printf("%s.\n", line.c_str());
    }

    bool silent[num_tests];
    int silent_count = 0;
    // A test is silent when its single-test column has no hit in any class.
    for (int t = 0; t < num_tests; t++) {
        silent[t] = true;
        for (int c = 0; c < num_classes; c++)
            if (hits[c][t] > 0) silent[t] = false;
        silent_count += silent[t];
    }
    if (silent_count > 0)
        std::printf("- %s detected none of the injected faults of any class.\n", test_names(silent).c_str());
    std::printf(
        "\nNot modelled: coupling faults inside one word, linked faults, pattern-sensitive\n"
        "faults involving three or more cells, and disturbance (rowhammer) errors.\n");
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t words = 4096;
    int trials = 100;
    // Options come in name and value pairs; a trailing name without a value is ignored, and atoi
    // turns an unparsable value into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--words")) words = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--trials")) trials = std::atoi(argv[i + 1]);
    }
    // At least one trial keeps the divisions by trials in the percentages defined.
    if (trials < 1) trials = 1;
    lead_cpu = 0;
    bool default_list[num_tests];
    // The default list is whatever the test table enables.
    for (int t = 0; t < num_tests; t++) default_list[t] = test_table[t].enabled != 0;

    // Healthy memory first: a report there would be a false alarm.
    bool all[num_tests];
    for (bool& b : all) b = true;
    // Two healthy runs with different noise seeds, one for pass 0 and one for pass 1, so that both
    // the reduced and the full iteration counts are checked with every test enabled.
    uint64_t false_alarms = run_once({}, words, 1, 0, all) + run_once({}, words, 2, 1, all);

    std::printf("# Fault coverage of the memory tests\n\n");
    // Each word is 4 bytes, so words / 256 is the size in KB: 4096 words are 16 KB.
    std::printf("Produced by `make coverage` (tools/coverage). Each fault is injected alone into a\n"
                "simulated memory of %u 32-bit words (%u KB) at address 0x%lx, with random\n"
                "power-on contents; the tests run through the same sources as the product, built\n"
                "against an instrumented access layer, in the product's own step sequences. A\n"
                "fault counts as detected when at least one error is reported. Each cell gives\n"
                "detected / injected over %d random placements (victim word and bit, aggressor\n"
                "word and bit, trigger direction, forced value). One CPU, first-pass iteration\n"
                "counts, pass number 0.\n\n",
                words, words / 256, static_cast<unsigned long>(window_base), trials);
    std::printf("Healthy memory, every test, passes 0 and 1: %llu errors reported (false alarms).\n\n",
                static_cast<unsigned long long>(false_alarms));
    std::printf("| Fault class |");
    for (int t = 0; t < num_tests; t++) std::printf(" T%d |", t);
    std::printf(" default list |\n|---|");
    for (int t = 0; t <= num_tests; t++) std::printf("---|");
    std::printf("\n");
    int hits[num_classes][num_tests + 1] = {};
    for (int c = 0; c < num_classes; c++) {
        for (int n = 0; n < trials; n++) {
            fault::fault_spec f = draw(classes[c], n, words);
            // Drawn once per placement and reused, so every single test and the default list face
            // the same fault and the same power-on contents.
            uint32_t noise = rnd();
            for (int t = 0; t < num_tests; t++) {
                bool one[num_tests] = {};
                one[t] = true;
                // A run adds one hit when it reports at least one error, however many it reports.
                hits[c][t] += run_once(f, words, noise, 0, one) != 0;
            }
            hits[c][num_tests] += run_once(f, words, noise, 0, default_list) != 0;
        }
        std::printf("| %s |", classes[c].name);
        for (int t = 0; t <= num_tests; t++) std::printf(" %d%% |", hits[c][t] * 100 / trials);
        std::printf("\n");
        std::fflush(stdout);
    }
    print_conclusions(hits, trials, default_list);
    // Any false alarm on healthy memory makes the exit status 1, whatever the coverage.
    return false_alarms == 0 ? 0 : 1;
}
