// Shared generators and helpers of the tests: the lane stream, the run seed,
// the pattern display, and the timed and hammering reads of the rowhammer test.
#include "algorithms/sse2_paths.h"
#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

uint8_t clflush_usable;

namespace alg {

#ifdef DRVK_HOSTED
uint32_t hosted_ticks;
error_observer_fn error_observer;
#endif

void tick(int cpu) {
#ifdef DRVK_HOSTED
    __atomic_add_fetch(&hosted_ticks, 1, __ATOMIC_RELAXED);
#endif
    progress_tick(cpu);
}

void data_error(uintptr_t address, uint32_t expected, uint32_t actual, int admit) {
#ifdef DRVK_HOSTED
    if (error_observer) error_observer(1, address, expected, actual, admit);
#endif
    report_data_error(address, expected, actual, admit);
}

void address_error(uintptr_t address, uint32_t expected, uint32_t actual) {
#ifdef DRVK_HOSTED
    if (error_observer) error_observer(0, address, expected, actual, 0);
#endif
    report_address_error(address, expected, actual);
}

}  // namespace alg

void lane_seed(lane_state& state, uint32_t seed, bool equal) {
    if (equal) {
        uint32_t x = seed ? seed : lane_key[0];
        for (auto& l : state.lane) l = xorshift_step(x);
        return;
    }
    for (int i = 0; i < 4; i++) {
        uint32_t y = seed ^ lane_key[i];
        if (y == 0) y = lane_key[i];
        state.lane[i] = xorshift_step(y);
    }
}

namespace {

// The plain 32-bit stream: runs on every processor.
uintptr_t lane_fill_plain(lane_state& state, uintptr_t address, uint32_t groups, bool frozen) {
    uint32_t l0 = state.lane[0], l1 = state.lane[1], l2 = state.lane[2], l3 = state.lane[3];
    for (uint32_t g = 0; g < groups; g++, address += 16) {
        tmem::store32(address, l0);
        tmem::store32(address + 4, l1);
        tmem::store32(address + 8, l2);
        tmem::store32(address + 12, l3);
        if (!frozen) {
            l0 = xorshift_step(l0);
            l1 = xorshift_step(l1);
            l2 = xorshift_step(l2);
            l3 = xorshift_step(l3);
        }
    }
    state.lane[0] = l0, state.lane[1] = l1, state.lane[2] = l2, state.lane[3] = l3;
    return address;
}

uintptr_t lane_check_up_plain(lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                              uint8_t admit) {
    uint32_t l[4] = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    for (uint32_t g = 0; g < groups; g++, address += 16) {
        for (int k = 0; k < 4; k++) {
            uint32_t v = tmem::load32(address + 4 * k);
            if (v != l[k]) [[unlikely]]
                alg::data_error(address + 4 * k, l[k], v, admit);
            tmem::store32(address + 4 * k, ~l[k]);
        }
        if (!frozen)
            for (auto& x : l) x = xorshift_step(x);
    }
    for (int k = 0; k < 4; k++) state.lane[k] = l[k];
    return address;
}

uintptr_t lane_check_down_plain(lane_state& state, uintptr_t address, uint32_t groups,
                                bool frozen, uint8_t admit) {
    uint32_t l[4] = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    uintptr_t a = address + static_cast<uintptr_t>(groups) * 16;
    for (uint32_t g = 0; g < groups; g++) {
        a -= 16;
        if (!frozen)
            for (auto& x : l) x = xorshift_unstep(x);
        for (int k = 0; k < 4; k++) {
            uint32_t v = tmem::load32(a + 4 * k);
            if (v != ~l[k]) [[unlikely]]
                alg::data_error(a + 4 * k, ~l[k], v, admit);
            tmem::store32(a + 4 * k, l[k]);
        }
    }
    for (int k = 0; k < 4; k++) state.lane[k] = l[k];
    return address;
}

#ifndef DRVK_FAULT_MODEL
// The same stream with the four lanes side by side in one SSE2 register: one
// 16-byte load or store per group, at the group's address, in the same group
// order as the plain loops. A group that differs is reported word by word,
// lane 0 first, from the value the one load returned, so the reports are the
// plain loop's. Compiled for SSE2 on its own (the rest of the image is built
// without SSE and keeps nothing in XMM registers, so nothing is saved), and
// called only when CPUID reports SSE2. The stack is realigned on entry
// because the image does not keep it 16-byte aligned.
typedef uint32_t lane_vec __attribute__((vector_size(16)));
typedef char lane_bytes __attribute__((vector_size(16)));

#define LANE_STEP(x) ((x) ^= (x) << 13, (x) ^= (x) >> 17, (x) ^= (x) << 5)
// xorshift_unstep with each run of shifts of one value summed as a tree:
// x ^= x << 5; x ^= x << 10; x ^= x << 20 is x ^ x << 5 ^ ... ^ x << 30, and
// x ^= x << 13; x ^= x << 26 is x ^ x << 13 ^ x << 26. Same result, a
// dependency chain of 9 operations instead of 12.
#define LANE_UNSTEP(x)                                                                          \
    ((x) = (((x) ^ ((x) << 5)) ^ (((x) << 10) ^ ((x) << 15))) ^ ((((x) << 20) ^ ((x) << 25)) ^ ((x) << 30)), \
     (x) ^= (x) >> 17, (x) = ((x) ^ ((x) << 13)) ^ ((x) << 26))
#define LANE_DIFFERS(v, e) (__builtin_ia32_pmovmskb128(reinterpret_cast<lane_bytes>((v) != (e))) != 0)
#define LANE_SSE2 __attribute__((target("sse2"), force_align_arg_pointer, noinline))

// A group as memory held it and as the stream expected it. The vector loops
// hand a differing group over through memory and take the stream back from
// it, so the stream stays in a register in the loop and nothing of it is live
// across the report.
struct alignas(16) lane_group {
    uint32_t w[4];
};

__attribute__((noinline, cold)) void lane_report(uintptr_t address, lane_group& want, const lane_group& got,
                                                 uint8_t admit) {
    for (int k = 0; k < 4; k++)
        if (got.w[k] != want.w[k]) alg::data_error(address + 4 * k, want.w[k], got.w[k], admit);
}

LANE_SSE2 uintptr_t lane_fill_sse2(lane_state& state, uintptr_t address, uint32_t groups, bool frozen) {
    lane_vec l = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    for (uint32_t g = 0; g < groups; g++, address += 16) {
        *reinterpret_cast<volatile lane_vec*>(address) = l;
        if (!frozen) LANE_STEP(l);
    }
    for (int k = 0; k < 4; k++) state.lane[k] = l[k];
    return address;
}

LANE_SSE2 uintptr_t lane_check_up_sse2(lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                                       uint8_t admit) {
    lane_vec l = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    for (uint32_t g = 0; g < groups; g++, address += 16) {
        lane_vec v = *reinterpret_cast<const volatile lane_vec*>(address);
        if (LANE_DIFFERS(v, l)) [[unlikely]] {
            lane_group want, got;
            *reinterpret_cast<lane_vec*>(want.w) = l;
            *reinterpret_cast<lane_vec*>(got.w) = v;
            lane_report(address, want, got, admit);
            l = *reinterpret_cast<lane_vec*>(want.w);
        }
        *reinterpret_cast<volatile lane_vec*>(address) = ~l;
        if (!frozen) LANE_STEP(l);
    }
    for (int k = 0; k < 4; k++) state.lane[k] = l[k];
    return address;
}

LANE_SSE2 uintptr_t lane_check_down_sse2(lane_state& state, uintptr_t address, uint32_t groups,
                                         bool frozen, uint8_t admit) {
    lane_vec l = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    uintptr_t a = address + static_cast<uintptr_t>(groups) * 16;
    for (uint32_t g = 0; g < groups; g++) {
        a -= 16;
        if (!frozen) LANE_UNSTEP(l);
        lane_vec v = *reinterpret_cast<const volatile lane_vec*>(a);
        if (LANE_DIFFERS(v, ~l)) [[unlikely]] {
            lane_group want, got;
            *reinterpret_cast<lane_vec*>(want.w) = ~l;
            *reinterpret_cast<lane_vec*>(got.w) = v;
            lane_report(a, want, got, admit);
            l = ~*reinterpret_cast<lane_vec*>(want.w);
        }
        *reinterpret_cast<volatile lane_vec*>(a) = l;
    }
    for (int k = 0; k < 4; k++) state.lane[k] = l[k];
    return address;
}

#endif

}  // namespace

uint8_t lane_path = lane_path_plain;

void lane_choose_path(uint32_t cpuid1_edx) {
#ifndef DRVK_FAULT_MODEL
    lane_path = (cpuid1_edx & alg::feature_sse2) ? lane_path_sse2 : lane_path_plain;
#else
    (void)cpuid1_edx;
#endif
}

const char* lane_path_name() { return lane_path == lane_path_sse2 ? "SSE2" : "32-bit"; }

uintptr_t lane_fill(lane_state& state, uintptr_t address, uint32_t groups, bool frozen) {
#ifndef DRVK_FAULT_MODEL
    if (alg::sse2_usable()) return lane_fill_sse2(state, address, groups, frozen);
#endif
    return lane_fill_plain(state, address, groups, frozen);
}

uintptr_t lane_check_up(lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                        uint8_t admit) {
#ifndef DRVK_FAULT_MODEL
    if (alg::sse2_usable()) return lane_check_up_sse2(state, address, groups, frozen, admit);
#endif
    return lane_check_up_plain(state, address, groups, frozen, admit);
}

uintptr_t lane_check_down(lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                          uint8_t admit) {
#ifndef DRVK_FAULT_MODEL
    if (alg::sse2_usable()) return lane_check_down_sse2(state, address, groups, frozen, admit);
#endif
    return lane_check_down_plain(state, address, groups, frozen, admit);
}

uint32_t run_seed() {
    if (alg::cpu_features() & alg::feature_tsc) return static_cast<uint32_t>(platform::rdtsc());
    return pass_counter + 1;
}

void show_pattern(int cpu, uint32_t pattern) {
    if (cpu < 0 || cpu != lead_cpu) return;
    clear_region(5, 39, 5, 79);
    printf_at(5, 39, "0x%0*x", 8, pattern);
}

void show_pattern(int cpu, uint32_t pattern, int offset) {
    if (cpu < 0 || cpu != lead_cpu) return;
    clear_region(5, 39, 5, 79);
    printf_at(5, 39, "0x%0*x - %i", 8, pattern, offset);
}

void show_pattern(int cpu, const char* text) {
    if (cpu < 0 || cpu != lead_cpu) return;
    clear_region(5, 39, 5, 79);
    print_string(5, 39, text);
}

uint64_t timed_access(uintptr_t address) {
    if (!clflush_usable) return 0;
    platform::mfence();
    platform::lfence();
    uint64_t t0 = platform::rdtsc();
    platform::lfence();
    (void)tmem::load32(address);
    tmem::flush_line(address);
    platform::lfence();
    return platform::rdtsc() - t0;
}

void hammer_loop(const uintptr_t* addresses, uint32_t n, uint64_t rounds) {
    if (n == 0 || rounds == 0) return;
    if (clflush_usable) {
        for (uint64_t r = 0; r < rounds; r++)
            for (uint32_t i = 0; i < n; i++) {
                (void)tmem::load32(addresses[i]);
                tmem::flush_line(addresses[i]);
            }
        platform::mfence();
        return;
    }
    for (uint64_t r = 0; r < rounds; r++) {
        for (uint32_t i = 0; i < n; i++) (void)tmem::load32(addresses[i]);
        platform::wbinvd();
    }
}
