// Host memory laid out as a test window, and a recorder of what the tests
// report. The memory is a memfd mapping, so one page can be mapped twice to
// make a real address-decoder fault.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "algorithms/algorithms.h"
#include "algorithms/walk.h"
#include "control/main_loop.h"
#include "control/window.h"
#include "errors/errors.h"
#include "hw/cpu.h"
#include "platform/hosted/sim.h"

struct alg_report {
    int kind;
    uintptr_t address;
    uint32_t expected, actual;
    int admit;
};

inline std::vector<alg_report>& alg_reports() {
    static std::vector<alg_report> r;
    return r;
}

inline void alg_record(int kind, uintptr_t a, uint32_t e, uint32_t v, int admit) {
    alg_reports().push_back({kind, a, e, v, admit});
}

// pages of 4 KB starting on a 1 MB boundary (so walking ones stays inside).
class alg_area {
public:
    explicit alg_area(size_t pages) : bytes_(pages * 4096) {
        fd_ = memfd_create("alg_area", 0);
        if (ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) abort();
        size_t span = bytes_ + (1u << 20);
        void* r = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        reserve_ = static_cast<uint8_t*>(r);
        span_ = span;
        uintptr_t b = (reinterpret_cast<uintptr_t>(r) + (1u << 20) - 1) & ~uintptr_t((1u << 20) - 1);
        base_ = reinterpret_cast<uint8_t*>(
            mmap(reinterpret_cast<void*>(b), bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0));
    }
    ~alg_area() {
        munmap(reserve_, span_);
        close(fd_);
    }
    uintptr_t at(size_t byte) const { return reinterpret_cast<uintptr_t>(base_) + byte; }
    uint32_t& word(size_t byte) { return *reinterpret_cast<uint32_t*>(base_ + byte); }
    size_t bytes() const { return bytes_; }
    // From now on page `page` shows the memory of page `onto`.
    void alias(size_t page, size_t onto) {
        mmap(base_ + page * 4096, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
             static_cast<off_t>(onto * 4096));
    }
    void fill(uint32_t v) {
        for (size_t i = 0; i < bytes_; i += 4) word(i) = v;
    }

private:
    int fd_;
    size_t bytes_, span_;
    uint8_t* reserve_;
    uint8_t* base_;
};

// Segments as (first word, last word) addresses.
inline void alg_set_window(const std::vector<std::pair<uintptr_t, uintptr_t>>& segs) {
    window_segment_count = 0;
    for (auto& s : segs) {
        window_segments[window_segment_count++] = {static_cast<uint32_t>((s.first >> 12) & 0x3FFFF),
                                                   s.first, s.second};
    }
}

// One CPU, lead_cpu 0, first pass, nothing reported yet.
inline void alg_reset() {
    sim::reset();
    sim::set_wbinvd_hook(nullptr);
    // A known clock whose delays pass in a few pauses; no TSC feature, so
    // rowhammer spends one pattern per slice.
    cpu_profile = {};
    cpu_profile.tsc_rate_khz = 1000000;
    sim::set_pause_ticks(1000000);
    lead_cpu = 0;
    num_running = 1;
    num_active = 1;
    cpus_found = 1;
    for (int i = 0; i < max_cpus; i++) cpu_share_index[i] = 0;
    pass_counter = 0;
    set_abort_test(false);
    last_fade_stage = -1;
    alg::hosted_ticks = 0;
    alg::error_observer = alg_record;
    alg_reports().clear();
    reset_errors();
    window_segment_count = 0;
}

// Every test's step sequence in a small form: what execute_test would call
// for one window, with short iteration counts.
struct alg_routine {
    const char* name;
    int test;
    uint32_t (*run)(int cpu);
};

inline uint32_t alg_run_fade(int cpu) {
    uint32_t t = 0;
    for (int s = 0; s < 12; s++) {
        t += bit_fade_stage(cpu, s, 2);
        if (cpu >= 0 && abort_requested()) break;
    }
    return t;
}

// Two calls in a row, the second skipped after an abort (as execute_test does).
#define ALG_THEN(a, b)                                  \
    [](int c) -> uint32_t {                             \
        uint32_t t = a;                                 \
        if (c >= 0 && abort_requested()) return t;      \
        return t + b;                                   \
    }

inline const std::vector<alg_routine>& alg_routines() {
    static const std::vector<alg_routine> r = {
        {"walking ones", 0, [](int c) { return address_walking_ones_test(c); }},
        {"own address", 1, [](int c) { return own_address_in_window_test(c); }},
        {"own address + window", 2,
         ALG_THEN(own_address_plus_window_test(c, 0), own_address_plus_window_test(c, 1))},
        {"bus stress", 3,
         ALG_THEN(bus_stress_iteration(c, 0), bus_stress_iteration(c, 1) + bus_stress_iteration(c, 2))},
        {"moving inversions 1s 0s", 4,
         ALG_THEN(moving_inversions_pattern(c, 2, 0, ~0u), moving_inversions_pattern(c, 2, ~0u, 0))},
        {"moving inversions random", 5,
         ALG_THEN(moving_inversions_random_sequence(c, 0), moving_inversions_random_sequence(c, 1))},
        {"moving inversions 8 bit", 6,
         [](int c) { return moving_inversions_pattern(c, 1, 0x08080808, ~0x08080808u); }},
        {"modulo 20", 7,
         ALG_THEN(modulo_20_pass(c, 2, 0x1234ABCD, ~0x1234ABCDu, 20, 7),
                  modulo_20_pass(c, 2, ~0x1234ABCDu, 0x1234ABCD, 20, 7))},
        {"block move", 8, [](int c) { return block_move_test(c, 3); }},
        {"moving inversions 32 bit", 9,
         ALG_THEN(moving_inversions_32bit(c, 1, 5, 0), moving_inversions_32bit(c, 1, 5, 1))},
        {"bit fade", 10, alg_run_fade},
        {"rowhammer", 11, [](int c) { return rowhammer_test(c, 1); }},
    };
    return r;
}
