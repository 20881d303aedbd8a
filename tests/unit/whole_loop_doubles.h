// Recording doubles for the tests' routines, and a model of the
// sequence of executions the control loop must produce.
//
// A double records who ran which test, stage and window in which pass, and
// returns a tick count that depends on the test and the window, so that the
// counting passes can be compared with the passes that follow them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "control/execute.h"
#include "control/main_loop.h"
#include "state/test_table.h"

namespace doubles {

struct call {
    uint32_t pass;
    uint8_t counting;
    int32_t test;
    int32_t stage;
    uint32_t window_page;   // first page of the window
    int32_t cpu;            // -1 in counting calls
    int32_t lead;           // lead_cpu at the call
    int32_t arg;            // the iteration-like argument of the routine
    uint32_t ticks;
};

inline std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<call>& calls() {
    static std::vector<call> v;
    return v;
}

inline uint32_t ticks_for(int test, uint32_t window_page) {
    return uint32_t(test) + 1 + (window_page >= 0x400 ? 2 : 0);
}

inline uint32_t record(int cpu, int arg) {
    // The run state is published before the runners pass test_barrier and
    // stays put until all of them meet again; window_index does not (lead_cpu
    // moves it on as soon as it returns), so the window is named by its page.
    call c{pass_counter, counting_run, current_test, current_stage, window_first_page,
           cpu,          lead_cpu,     arg,          0};
    c.ticks = ticks_for(c.test, c.window_page);
    std::lock_guard<std::mutex> g(calls_mutex());
    calls().push_back(c);
    return c.ticks;
}

inline uint32_t walking(int cpu) { return record(cpu, 0); }
inline uint32_t in_window(int cpu) { return record(cpu, 0); }
inline uint32_t plus_window(int cpu, int stage) { return record(cpu, stage); }
inline uint32_t bus(int cpu, int b) { return record(cpu, b); }
inline uint32_t mi_pattern(int cpu, int it, uint32_t, uint32_t) { return record(cpu, it); }
inline uint32_t mi_random(int cpu, uint8_t equal) { return record(cpu, equal); }
inline uint32_t mi_32(int cpu, int it, int, int) { return record(cpu, it); }
inline uint32_t mod20(int cpu, int, uint32_t, uint32_t, int, int offset) { return record(cpu, offset); }
inline uint32_t block(int cpu, int it) { return record(cpu, it); }
inline uint32_t fade(int cpu, int, int seconds) { return record(cpu, seconds); }
inline uint32_t hammer(int cpu, int seconds) { return record(cpu, seconds); }
inline uint32_t seed() { return 1; }
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
inline uint32_t extra(int cpu, int, int it) { return record(cpu, it); }
#endif

inline void install() {
    test_routines = {walking,  in_window, plus_window, bus,  mi_pattern, mi_random,
                     mi_32,    mod20,     block,       fade, hammer,     seed,
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
                     extra,
#endif
    };
}

// What the child sends back: every call, then the tick tables.
inline std::string serialise() {
    std::lock_guard<std::mutex> g(calls_mutex());
    std::string out;
    uint32_t n = uint32_t(calls().size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(reinterpret_cast<const char*>(calls().data()), n * sizeof(call));
    out.append(reinterpret_cast<const char*>(test_tick_counts), sizeof test_tick_counts);
    return out;
}

struct outcome {
    std::vector<call> calls;
    uint32_t test_ticks[2][num_tests] = {};
};
inline outcome parse(const std::string& text) {
    outcome o;
    uint32_t n = 0;
    if (text.size() < sizeof n) return o;
    std::memcpy(&n, text.data(), sizeof n);
    size_t need = sizeof n + n * sizeof(call) + sizeof o.test_ticks;
    if (text.size() != need) return o;
    o.calls.resize(n);
    if (n) std::memcpy(o.calls.data(), text.data() + sizeof n, n * sizeof(call));
    std::memcpy(o.test_ticks, text.data() + sizeof n + n * sizeof(call), sizeof o.test_ticks);
    return o;
}

// ---------------------------------------------------------------------------
// The model: one execution of a test's step sequence on one CPU in one window.

struct execution {
    uint32_t pass;
    bool counting;
    int test;
    int stage;
    uint32_t window_page;
    int cpu;    // -1 when counting
    int calls;  // routine calls it makes
    int arg;    // expected iteration-like argument (-1: not checked)
    bool operator==(const execution& o) const {
        return std::tie(pass, counting, test, stage, window_page, cpu, calls, arg) ==
               std::tie(o.pass, o.counting, o.test, o.stage, o.window_page, o.cpu, o.calls, o.arg);
    }
};

struct table_row {
    bool enabled;
    int policy, stages, iterations;
};

// Routine calls of one execution, and the argument every call carries.
inline std::pair<int, int> calls_and_arg(int test, int iterations, uint32_t pass) {
    int it = pass == 0 ? iterations / 3 : iterations;
    switch (test_descriptors[test].routine) {
    case test_routine::address_walking_ones: return {1, -1};
    case test_routine::own_address_in_window: return {1, -1};
    case test_routine::own_address_plus_window: return {1, -1};
    case test_routine::bus_stress: return {std::max(it, 1), -1};
    case test_routine::moving_inversions_ones_zeros: return {2, it};
    case test_routine::moving_inversions_random: return {std::max(it, 0), -1};
    case test_routine::moving_inversions_8bit: return {16, it};
    case test_routine::modulo_20: return {it > 0 ? it * 40 : 0, -1};
    case test_routine::block_move: return {1, it};
    case test_routine::moving_inversions_32bit: return {(pass == 0 ? 16 : 32) * 2, std::max(it, 1)};
    case test_routine::bit_fade: return {1, it};
    case test_routine::rowhammer: return {1, it};
#ifdef DRVK_EXTRA_TEST_FOR_TESTS
    case test_routine::extra_for_tests: return {1, it};
#endif
    }
    return {0, -1};
}

struct model_input {
    int mode;                    // cpu_seq_*
    std::vector<int> active;     // CPUs that test, ascending
    int cpus_found;
    std::vector<uint32_t> windows;   // first pages of the windows holding memory
    bool skip_window0_always;        // lower_limit at or above 4 MB
    table_row rows[num_tests];
    uint32_t real_passes;
};

// Every execution in order: the counting passes, then the real ones. In PAR
// the CPUs of one window run at once, so they are listed in CPU order.
inline std::vector<execution> expected(const model_input& in) {
    std::vector<execution> out;
    int lead = 0;
    auto next_lead = [&] {
        for (int i = 0; i < in.cpus_found; i++) {
            lead = (lead + 1) % in.cpus_found;
            if (std::find(in.active.begin(), in.active.end(), lead) != in.active.end()) break;
        }
    };
    auto run_pass = [&](uint32_t pass, bool counting) {
        for (int t = 0; t < num_tests; t++) {
            const table_row& row = in.rows[t];
            if (!row.enabled) continue;
            int mode = in.mode;
            if (mode == cpu_seq_par && row.policy == 1) mode = cpu_seq_seq;
            bool all_cores = !counting && in.mode == cpu_seq_par && row.policy == 0;
            auto [n, arg] = calls_and_arg(t, row.iterations, pass);
            for (;;) {
                for (int s = 0; s < row.stages; s++) {
                    for (uint32_t w : in.windows) {
                        if (w == 0 && (row.stages > 1 || in.skip_window0_always)) continue;
                        if (n == 0) continue;
                        if (counting) out.push_back({pass, true, t, s, w, -1, n, arg});
                        else if (all_cores)
                            for (int c : in.active) out.push_back({pass, false, t, s, w, c, n, arg});
                        else out.push_back({pass, false, t, s, w, lead, n, arg});
                    }
                }
                if (mode == cpu_seq_seq) {
                    next_lead();
                    if (lead != 0) continue;
                } else if (mode == cpu_seq_rr) {
                    next_lead();
                }
                break;
            }
        }
    };
    run_pass(0, true);
    run_pass(1, true);
    for (uint32_t p = 0; p < in.real_passes; p++) run_pass(p, false);
    return out;
}

// The recorded calls folded into executions: consecutive calls of one CPU
// with the same pass, test, stage and window are one execution. PAR windows
// are put in CPU order, as the model lists them.
inline std::vector<execution> observed(const std::vector<call>& calls, uint32_t real_passes) {
    std::vector<execution> out;
    bool counting_done = false;
    for (const call& c : calls) {
        if (!c.counting) counting_done = true;
        if (!c.counting && c.pass >= real_passes) continue;
        if (c.counting && counting_done) continue;   // a later restart's counting: not modelled
        bool same = false;
        // Find this CPU's open execution among the ones of the current window.
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            if (it->pass != c.pass || it->counting != bool(c.counting) || it->test != c.test ||
                it->stage != c.stage || it->window_page != c.window_page)
                break;
            if (it->cpu == c.cpu) {
                it->calls++;
                if (it->arg != c.arg) it->arg = -2;   // mixed arguments: shows as a mismatch
                same = true;
                break;
            }
        }
        if (!same) out.push_back({c.pass, bool(c.counting), c.test, c.stage, c.window_page, c.cpu, 1, c.arg});
    }
    // Sort each run of one window by CPU (concurrent runners record in any order).
    size_t i = 0;
    while (i < out.size()) {
        size_t j = i + 1;
        while (j < out.size() && out[j].pass == out[i].pass && out[j].counting == out[i].counting &&
               out[j].test == out[i].test && out[j].stage == out[i].stage &&
               out[j].window_page == out[i].window_page)
            j++;
        std::stable_sort(out.begin() + long(i), out.begin() + long(j),
                         [](const execution& a, const execution& b) { return a.cpu < b.cpu; });
        i = j;
    }
    return out;
}

// Calls whose argument is not checked carry varying values; the model says -1.
inline void forget_unchecked_args(std::vector<execution>& got, const std::vector<execution>& want) {
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
        if (want[i].arg == -1) got[i].arg = -1;
}

}  // namespace doubles
