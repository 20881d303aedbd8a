// Throughput of every phase of the memory tests over a 256 MB buffer, next to
// a hand-written 32-bit loop of the same access mix and to the machine's
// roofline: for fill, read-and-compare, read-compare-write and copy, every way
// this processor has of doing it (string instructions, 32-bit loops, 128-,
// 256- and 512-bit vector loads and stores where CPUID reports them,
// non-temporal stores), single-threaded and with every core on its own chunk,
// in the same run. Each phase is divided by the best kernel of its kind at the
// same core count, and the table names that kernel. Copies count the bytes
// copied, the same unit as the block-move phase.
//
// Phases are delimited where the tests themselves separate them: at the cache
// write-back of a flush rendezvous, which the simulated PC reports through its
// WBINVD hook. Every row is the best of several rounds over all rows (see
// `rounds`), on a buffer in 2 MB pages.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <cpuid.h>
#include <sys/mman.h>
#include <time.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/algorithms.h"
#include "algorithms/env.h"
#include "algorithms/test_memory.h"
#include "control/coord.h"
#include "control/main_loop.h"
#include "control/window.h"
#include "errors/errors.h"
#include "hw/cpu.h"
#include "platform/hosted/cpus.h"
#include "platform/hosted/sim.h"
#include "startup/cpu_number.h"
#include "state/run_state.h"

namespace {

// Phase times are the calling thread's processor time, not wall time: the
// machine the benchmarks run on may be shared, and time spent descheduled is
// not time the memory took. Memory stalls count as processor time.
struct clock_type {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<clock_type, duration>;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec));
    }
};
constexpr size_t buffer_bytes = size_t{256} << 20;
constexpr size_t large_page_bytes = size_t{2} << 20;
uint8_t* buffer;

// ---------------------------------------------------------------------------
// Phase timing: the calling thread records a time stamp at every WBINVD.

thread_local std::vector<clock_type::time_point>* stamps;
void stamp_hook() {
    if (stamps) stamps->push_back(clock_type::now());
}

// The CPUs meet at the tests' rendezvous as they do in the image: a spinning
// barrier, so every phase starts on all CPUs together and CPU 0's time of a
// phase runs until the slowest CPU has finished it (a waiting CPU spins, and
// spinning is processor time).
alignas(64) uint8_t barrier_pool[256];
barrier* rendezvous[coord_max_cpus + 1];

void set_window(int cpus) {
    window_segments[0] = {0, reinterpret_cast<uintptr_t>(buffer),
                          reinterpret_cast<uintptr_t>(buffer) + buffer_bytes - 4};
    window_segment_count = 1;
    num_running = cpus;
    num_active = cpus;
    for (int k = 0; k < cpus; k++) cpu_share_index[k] = static_cast<uint16_t>(k);
    lead_cpu = 0;
    cpus_found = cpus;
    for (int k = 0; k < cpus; k++) apic_ids[k] = static_cast<uint32_t>(k);
    if (!rendezvous[cpus]) {
        static bool pool_ready = false;
        if (!pool_ready) pool_init(reinterpret_cast<uintptr_t>(barrier_pool),
                                   reinterpret_cast<uintptr_t>(barrier_pool) + sizeof barrier_pool);
        pool_ready = true;
        rendezvous[cpus] = barrier_alloc(1, cpus);
    }
    test_barrier = rendezvous[cpus];
    power_saving = 0;
}

// Each CPU's thread stays on its own core: a thread moved between cores in the
// middle of a phase leaves its cache and TLB behind.
void pin_to_core(int cpu) {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores < 1) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % cores, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct phase_run {
    std::function<void(int)> body;
    std::vector<clock_type::time_point> lead;
};

// Runs body(cpu) on `cpus` simulated CPUs at once; returns the phase
// durations (in seconds) that CPU 0 saw: from the start to the first
// write-back, between write-backs, and from the last one to the moment every
// CPU has finished.
template <class Body>
std::vector<double> run_phases(int cpus, Body body) {
    set_window(cpus);
    phase_run run{body, {}};
    sim::run_cpus(
        cpus,
        [](int cpu, void* ctx) {
            auto* r = static_cast<phase_run*>(ctx);
            pin_to_core(cpu);
            if (cpu == 0) stamps = &r->lead;
            test_barrier_wait();
            if (cpu == 0) r->lead.push_back(clock_type::now());
            r->body(cpu);
            test_barrier_wait();
            if (cpu == 0) {
                r->lead.push_back(clock_type::now());
                stamps = nullptr;
            }
        },
        &run);
    std::vector<double> d;
    for (size_t i = 1; i < run.lead.size(); i++)
        d.push_back(std::chrono::duration<double>(run.lead[i] - run.lead[i - 1]).count());
    return d;
}

// Bytes of CPU 0's chunk (what one CPU covers in one phase).
size_t chunk_bytes(int cpus, uint32_t alignment) {
    uintptr_t f, l;
    set_window(cpus);
    window_chunk(0, 0, alignment, &f, &l);
    return l - f + 4;
}

// ---------------------------------------------------------------------------
// Hand-written loops of the same access mix, and the roofline kernels.

using kernel = void (*)(uintptr_t s, size_t words);
constexpr uint32_t pa = 0x5A5A5A5A;

void k_store(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) *reinterpret_cast<volatile uint32_t*>(s) = pa;
}
void k_rcw_up(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(s);
        if (v != pa) [[unlikely]]
            benchmark::DoNotOptimize(v);
        *reinterpret_cast<volatile uint32_t*>(s) = ~pa;
    }
}
void k_rcw_down(uintptr_t s, size_t n) {
    for (uintptr_t e = s + 4 * (n - 1); n; n--, e -= 4) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(e);
        if (v != ~pa) [[unlikely]]
            benchmark::DoNotOptimize(v);
        *reinterpret_cast<volatile uint32_t*>(e) = pa;
    }
}
void k_rc(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(s);
        if (v != pa) [[unlikely]]
            benchmark::DoNotOptimize(v);
    }
}
void k_own_write(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) *reinterpret_cast<volatile uint32_t*>(s) = static_cast<uint32_t>(s);
}
void k_own_check(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(s);
        if (v != static_cast<uint32_t>(s)) [[unlikely]]
            benchmark::DoNotOptimize(v);
    }
}
void k_rot_store(uintptr_t s, size_t n) {
    uint32_t p = 1;
    for (; n; n--, s += 4) {
        *reinterpret_cast<volatile uint32_t*>(s) = p;
        p = rotate_left(p, 1);
    }
}
void k_rot_rcw(uintptr_t s, size_t n) {
    uint32_t p = 1;
    for (; n; n--, s += 4) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(s);
        if (v != p) [[unlikely]]
            benchmark::DoNotOptimize(v);
        *reinterpret_cast<volatile uint32_t*>(s) = ~p;
        p = rotate_left(p, 1);
    }
}
void k_lane_store(uintptr_t s, size_t n) {
    uint32_t l0 = 1, l1 = 2, l2 = 3, l3 = 4;
    for (n /= 4; n; n--, s += 16) {
        auto* p = reinterpret_cast<volatile uint32_t*>(s);
        p[0] = l0;
        p[1] = l1;
        p[2] = l2;
        p[3] = l3;
        l0 = xorshift_step(l0), l1 = xorshift_step(l1), l2 = xorshift_step(l2), l3 = xorshift_step(l3);
    }
}
void k_lane_rcw(uintptr_t s, size_t n) {
    uint32_t l[4] = {1, 2, 3, 4};
    for (n /= 4; n; n--, s += 16) {
        auto* p = reinterpret_cast<volatile uint32_t*>(s);
        for (int k = 0; k < 4; k++) {
            uint32_t v = p[k];
            if (v != l[k]) [[unlikely]]
                benchmark::DoNotOptimize(v);
            p[k] = ~l[k];
        }
        for (auto& x : l) x = xorshift_step(x);
    }
}
void k_lane_rcw_down(uintptr_t s, size_t n) {
    uint32_t l[4] = {1, 2, 3, 4};
    for (uintptr_t a = s + 4 * n; n >= 4; n -= 4) {
        a -= 16;
        for (auto& x : l) x = xorshift_unstep(x);
        auto* p = reinterpret_cast<volatile uint32_t*>(a);
        for (int k = 0; k < 4; k++) {
            uint32_t v = p[k];
            if (v != ~l[k]) [[unlikely]]
                benchmark::DoNotOptimize(v);
            p[k] = l[k];
        }
    }
}
void k_hash_store(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) *reinterpret_cast<volatile uint32_t*>(s) = fmix32(static_cast<uint32_t>(s) ^ pa);
}
void k_hash_check(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(s);
        if (v != fmix32(static_cast<uint32_t>(s) ^ pa)) [[unlikely]]
            benchmark::DoNotOptimize(v);
    }
}
// Modulo 20 writes: the marks (every 20th word) and twice the background.
void k_mod20_write(uintptr_t s, size_t n) {
    for (size_t i = 7; i < n; i += 20) *reinterpret_cast<volatile uint32_t*>(s + 4 * i) = pa;
    for (int r = 0; r < 2; r++) {
        uint32_t k = 0;
        for (size_t i = 0; i < n; i++) {
            if (k != 7) *reinterpret_cast<volatile uint32_t*>(s + 4 * i) = ~pa;
            if (++k == 20) k = 0;
        }
    }
}
void k_mod20_check(uintptr_t s, size_t n) {
    for (size_t i = 7; i < n; i += 20) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(s + 4 * i);
        if (v != pa) [[unlikely]]
            benchmark::DoNotOptimize(v);
    }
}
// Block move: the three copies of one repetition, as 32-bit loops.
void copy32(uintptr_t d, uintptr_t s, size_t n) {
    for (; n; n--, d += 4, s += 4)
        *reinterpret_cast<volatile uint32_t*>(d) = *reinterpret_cast<volatile uint32_t*>(s);
}
void k_move(uintptr_t s, size_t n) {
    size_t m = n / 2;
    uintptr_t mid = s + 4 * m;
    copy32(mid, s, m);
    copy32(s + 32, mid, m - 8);
    copy32(s, mid + 4 * (m - 8), 8);
}
void k_pair_check(uintptr_t s, size_t n) {
    for (n /= 2; n; n--, s += 8) {
        uint32_t a = *reinterpret_cast<volatile uint32_t*>(s);
        uint32_t b = *reinterpret_cast<volatile uint32_t*>(s + 4);
        if (a != b) [[unlikely]]
            benchmark::DoNotOptimize(a);
    }
}
// Roofline kernels. Read kernels expect pa (the buffer is filled with it
// first, untimed) and read-compare-write kernels write pa back, so every
// timed pass compares equal and takes no slow path. Copies move the lower
// half of the chunk onto the upper half.
#define T_AVX2 __attribute__((target("avx2")))
#define T_AVX512 __attribute__((target("avx512f")))
#define NOINL __attribute__((noinline))

void miss(uintptr_t s) { benchmark::DoNotOptimize(s); }

void r_stos(uintptr_t s, size_t n) { tmem::fill32(s, n, pa); }
void r_movs(uintptr_t s, size_t n) { tmem::move32(s + 2 * n, s, n / 2); }
void r_rcw32(uintptr_t s, size_t n) {
    for (; n; n--, s += 4) {
        uint32_t v = *reinterpret_cast<volatile uint32_t*>(s);
        if (v != pa) [[unlikely]]
            miss(s);
        *reinterpret_cast<volatile uint32_t*>(s) = pa;
    }
}
void r_copy32(uintptr_t s, size_t n) { copy32(s + 2 * n, s, n / 2); }

NOINL void r_fill128(uintptr_t s, size_t n) {
    __m128i v = _mm_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 16 <= e; s += 16) _mm_store_si128(reinterpret_cast<__m128i*>(s), v);
}
NOINL void r_fill128nt(uintptr_t s, size_t n) {
    __m128i v = _mm_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 16 <= e; s += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(s), v);
    _mm_sfence();
}
T_AVX2 NOINL void r_fill256(uintptr_t s, size_t n) {
    __m256i v = _mm256_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 32 <= e; s += 32) _mm256_store_si256(reinterpret_cast<__m256i*>(s), v);
}
T_AVX2 NOINL void r_fill256nt(uintptr_t s, size_t n) {
    __m256i v = _mm256_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 32 <= e; s += 32) _mm256_stream_si256(reinterpret_cast<__m256i*>(s), v);
    _mm_sfence();
}
T_AVX512 NOINL void r_fill512(uintptr_t s, size_t n) {
    __m512i v = _mm512_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 64 <= e; s += 64) _mm512_store_si512(reinterpret_cast<void*>(s), v);
}
T_AVX512 NOINL void r_fill512nt(uintptr_t s, size_t n) {
    __m512i v = _mm512_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 64 <= e; s += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(s), v);
    _mm_sfence();
}

NOINL void r_rc128(uintptr_t s, size_t n) {
    __m128i p = _mm_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 16 <= e; s += 16) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, p)) != 0xFFFF) [[unlikely]]
            miss(s);
    }
}
T_AVX2 NOINL void r_rc256(uintptr_t s, size_t n) {
    __m256i p = _mm256_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 32 <= e; s += 32) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(s));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(v, p)) != -1) [[unlikely]]
            miss(s);
    }
}
T_AVX512 NOINL void r_rc512(uintptr_t s, size_t n) {
    __m512i p = _mm512_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 64 <= e; s += 64) {
        __m512i v = _mm512_load_si512(reinterpret_cast<const void*>(s));
        if (_mm512_cmpneq_epi32_mask(v, p) != 0) [[unlikely]]
            miss(s);
    }
}
NOINL void r_rcw128(uintptr_t s, size_t n) {
    __m128i p = _mm_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 16 <= e; s += 16) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, p)) != 0xFFFF) [[unlikely]]
            miss(s);
        _mm_store_si128(reinterpret_cast<__m128i*>(s), p);
    }
}
T_AVX2 NOINL void r_rcw256(uintptr_t s, size_t n) {
    __m256i p = _mm256_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 32 <= e; s += 32) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(s));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(v, p)) != -1) [[unlikely]]
            miss(s);
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), p);
    }
}
T_AVX512 NOINL void r_rcw512(uintptr_t s, size_t n) {
    __m512i p = _mm512_set1_epi32(static_cast<int>(pa));
    for (uintptr_t e = s + 4 * n; s + 64 <= e; s += 64) {
        __m512i v = _mm512_load_si512(reinterpret_cast<const void*>(s));
        if (_mm512_cmpneq_epi32_mask(v, p) != 0) [[unlikely]]
            miss(s);
        _mm512_store_si512(reinterpret_cast<void*>(s), p);
    }
}

NOINL void r_copy128(uintptr_t s, size_t n) {
    uintptr_t d = s + 2 * n;
    for (uintptr_t e = s + 2 * n; s + 16 <= e; s += 16, d += 16)
        _mm_store_si128(reinterpret_cast<__m128i*>(d), _mm_load_si128(reinterpret_cast<const __m128i*>(s)));
}
NOINL void r_copy128nt(uintptr_t s, size_t n) {
    uintptr_t d = s + 2 * n;
    for (uintptr_t e = s + 2 * n; s + 16 <= e; s += 16, d += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_load_si128(reinterpret_cast<const __m128i*>(s)));
    _mm_sfence();
}
T_AVX2 NOINL void r_copy256(uintptr_t s, size_t n) {
    uintptr_t d = s + 2 * n;
    for (uintptr_t e = s + 2 * n; s + 32 <= e; s += 32, d += 32)
        _mm256_store_si256(reinterpret_cast<__m256i*>(d), _mm256_load_si256(reinterpret_cast<const __m256i*>(s)));
}
T_AVX2 NOINL void r_copy256nt(uintptr_t s, size_t n) {
    uintptr_t d = s + 2 * n;
    for (uintptr_t e = s + 2 * n; s + 32 <= e; s += 32, d += 32)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d), _mm256_load_si256(reinterpret_cast<const __m256i*>(s)));
    _mm_sfence();
}
T_AVX512 NOINL void r_copy512(uintptr_t s, size_t n) {
    uintptr_t d = s + 2 * n;
    for (uintptr_t e = s + 2 * n; s + 64 <= e; s += 64, d += 64)
        _mm512_store_si512(reinterpret_cast<void*>(d), _mm512_load_si512(reinterpret_cast<const void*>(s)));
}
T_AVX512 NOINL void r_copy512nt(uintptr_t s, size_t n) {
    uintptr_t d = s + 2 * n;
    for (uintptr_t e = s + 2 * n; s + 64 <= e; s += 64, d += 64)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d), _mm512_load_si512(reinterpret_cast<const void*>(s)));
    _mm_sfence();
}

bool has_sse2() { return __builtin_cpu_supports("sse2"); }
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }

// Runs kernel over every CPU's chunk at once; CPU 0's time.
double time_kernel(int cpus, uint32_t alignment, kernel k) {
    std::vector<double> d = run_phases(cpus, [&](int cpu) {
        uintptr_t f, l;
        window_chunk(cpu, 0, alignment, &f, &l);
        k(f, (l - f) / 4 + 1);
    });
    return d.empty() ? 0 : d[0];
}

// ---------------------------------------------------------------------------
// Results: bytes per second per (phase, cpus), for the ratio table.

std::map<std::string, double> rate;

void record(benchmark::State& st, const std::string& name, size_t bytes, double seconds) {
    if (errors_total != 0) st.SkipWithError("the test reported errors on healthy memory");
    double r = seconds > 0 ? bytes / seconds : 0;
    std::string key = name + "/" + std::to_string(st.range(0));
    // The best round's rate, for phases, hand loops and kernels alike: the
    // machine is shared, and a slower round lost time to others.
    if (r > rate[key]) rate[key] = r;
    // The time and the counter shown are the best round's too: the counter is
    // what the JSON output (and so bench-pass's roofline) reads.
    st.SetIterationTime(rate[key] > 0 ? bytes / rate[key] : seconds);
    st.counters["MB/s"] = rate[key] / 1e6;
}

int cpus_of(benchmark::State& st) { return static_cast<int>(st.range(0)); }

// A test routine: which phase of CPU 0's phase list to report.
struct routine_case {
    const char* name;
    int phase;          // index into the phase list
    uint32_t alignment;
    double passes;      // how many times the phase covers the chunk
    void (*run)(int cpu);
    int lane = -1;      // lane path forced for this case, -1: the one chosen at start-up
};

void bus_three(int c) {
    for (int b = 0; b < 3; b++) bus_stress_iteration(c, b);
}

void seed_patterns() {
    cpu_profile = {};
    pass_counter = 1;
}

const routine_case routine_cases[] = {
    {"t1.own_address_write", 0, 4, 1, [](int c) { own_address_write(c, 0); }},
    {"t1.own_address_write.plain", 0, 4, 1, [](int c) { own_address_write(c, 0); }, lane_path_plain},
    // The constant-pattern walks of tests 4 and 6, with the roofline kernels'
    // pattern: this machine writes lines of zeros much faster than any other
    // data (a 256 MB rep stos of zeros 62 GB/s on one core, of 0x5A5A5A5A or
    // ones 39 GB/s), so test 4's zeros would be measured against a roofline
    // of other data.
    {"t4.mi_pattern_fill", 0, 4, 1, [](int c) { moving_inversions_pattern(c, 1, pa, ~pa); }},
    {"t4.mi_pattern_up", 1, 4, 1, [](int c) { moving_inversions_pattern(c, 1, pa, ~pa); }},
    {"t4.mi_pattern_down", 2, 4, 1, [](int c) { moving_inversions_pattern(c, 1, pa, ~pa); }},
    {"t5.mi_random_fill", 0, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }},
    {"t5.mi_random_up", 1, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }},
    {"t5.mi_random_down", 2, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }},
    // The same phases on the plain 32-bit lane path, for comparison.
    {"t5.mi_random_fill.plain", 0, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }, lane_path_plain},
    {"t5.mi_random_up.plain", 1, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }, lane_path_plain},
    {"t5.mi_random_down.plain", 2, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }, lane_path_plain},
    {"t4.mi_pattern_up.plain", 1, 4, 1, [](int c) { moving_inversions_pattern(c, 1, pa, ~pa); }, lane_path_plain},
    {"t4.mi_pattern_down.plain", 2, 4, 1, [](int c) { moving_inversions_pattern(c, 1, pa, ~pa); }, lane_path_plain},
    // The write phase walks the chunk three times: the marks (one word in 20,
    // 80 bytes apart, so four cache lines in five are read and written back)
    // and the background twice; 0.8 + 2 chunks of traffic, as bench-pass
    // reckons it.
    {"t7.modulo20_write", 0, 4, 2.8, [](int c) { modulo_20_pass(c, 2, pa, ~pa, 20, 7); }},
    {"t7.modulo20_write.plain", 0, 4, 2.8, [](int c) { modulo_20_pass(c, 2, pa, ~pa, 20, 7); }, lane_path_plain},
    {"t7.modulo20_write.sse2", 0, 4, 2.8, [](int c) { modulo_20_pass(c, 2, pa, ~pa, 20, 7); }, lane_path_sse2},
    {"t7.modulo20_check", 1, 4, 1, [](int c) { modulo_20_pass(c, 2, pa, ~pa, 20, 7); }},
    {"t8.block_move_fill", 0, 64, 1, [](int c) { block_move_test(c, 4); }},
    {"t8.block_move_moves", 1, 64, 4, [](int c) { block_move_test(c, 4); }},
    {"t8.block_move_check", 2, 64, 1, [](int c) { block_move_test(c, 4); }},
    {"t8.block_move_check.plain", 2, 64, 1, [](int c) { block_move_test(c, 4); }, lane_path_plain},
    {"t9.mi_32bit_fill", 0, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }},
    {"t9.mi_32bit_up", 1, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }},
    {"t9.mi_32bit_down", 2, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }},
    {"t5.mi_random_fill.sse2", 0, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }, lane_path_sse2},
    {"t5.mi_random_up.sse2", 1, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }, lane_path_sse2},
    {"t5.mi_random_down.sse2", 2, 16, 1, [](int c) { moving_inversions_random_sequence(c, 0); }, lane_path_sse2},
    {"t9.mi_32bit_up.sse2", 1, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }, lane_path_sse2},
    {"t9.mi_32bit_down.sse2", 2, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }, lane_path_sse2},
    {"t9.mi_32bit_fill.plain", 0, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }, lane_path_plain},
    {"t9.mi_32bit_up.plain", 1, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }, lane_path_plain},
    {"t9.mi_32bit_down.plain", 2, 4, 1, [](int c) { moving_inversions_32bit(c, 1, 3, 0); }, lane_path_plain},
    {"t10.bit_fade_write", 0, 4, 1, [](int c) { bit_fade_stage(c, 6, 1); }},
    // SSE2 lanes with the SSE4.1 multiply where the host has it, and plain.
    {"t10.bit_fade_write.sse", 0, 4, 1, [](int c) { bit_fade_stage(c, 6, 1); }, lane_path_sse2},
    {"t10.bit_fade_write.plain", 0, 4, 1, [](int c) { bit_fade_stage(c, 6, 1); }, lane_path_plain},
    // Iteration 2 checks what iterations 0 and 1 wrote; its phases are the 5th and 6th.
    {"t3.bus_stress_phase0", 4, 16, 1, bus_three},
    {"t3.bus_stress_phase1", 5, 16, 1, bus_three},
};

// Phases that are a whole call of their own (checks run after a write).
struct check_case {
    const char* name;
    uint32_t alignment;
    void (*prepare)(int cpu);
    void (*run)(int cpu);
    int lane = -1;      // as in routine_case
};
const check_case check_cases[] = {
    {"t1.own_address_check", 4, [](int c) { own_address_write(c, 0); }, [](int c) { own_address_check(c, 0); }},
    {"t1.own_address_check.plain", 4, [](int c) { own_address_write(c, 0); }, [](int c) { own_address_check(c, 0); },
     lane_path_plain},
    {"t10.bit_fade_check", 4, [](int c) { bit_fade_stage(c, 6, 1); }, [](int c) { bit_fade_stage(c, 8, 1); }},
    {"t10.bit_fade_check.sse", 4, [](int c) { bit_fade_stage(c, 6, 1); }, [](int c) { bit_fade_stage(c, 8, 1); },
     lane_path_sse2},
    {"t10.bit_fade_check.plain", 4, [](int c) { bit_fade_stage(c, 6, 1); }, [](int c) { bit_fade_stage(c, 8, 1); },
     lane_path_plain},
    // The constant kinds (all zeros, all ones).
    {"t10.bit_fade_check.const", 4, [](int c) { bit_fade_stage(c, 0, 1); }, [](int c) { bit_fade_stage(c, 2, 1); }},
    {"t10.bit_fade_check.const.plain", 4, [](int c) { bit_fade_stage(c, 0, 1); },
     [](int c) { bit_fade_stage(c, 2, 1); }, lane_path_plain},
};

bool single_cpu_test(const std::string& name);

// The CPUs a test runs on when `cpus` are present: test 1 runs on one CPU
// over the whole window, the others on every CPU.
int running_cpus(const char* name, int cpus) { return single_cpu_test(name) ? 1 : cpus; }

void bm_routine(benchmark::State& st, const routine_case* rc) {
    int cpus = running_cpus(rc->name, cpus_of(st));
    seed_patterns();
    size_t bytes = static_cast<size_t>(chunk_bytes(cpus, rc->alignment) * rc->passes) * cpus;
    uint8_t chosen = lane_path;
    if (rc->lane >= 0) lane_path = static_cast<uint8_t>(rc->lane);
    for (auto _ : st) {
        std::vector<double> d = run_phases(cpus, rc->run);
        record(st, rc->name, bytes, static_cast<size_t>(rc->phase) < d.size() ? d[rc->phase] : 0);
    }
    lane_path = chosen;
}

void bm_check(benchmark::State& st, const check_case* cc) {
    int cpus = running_cpus(cc->name, cpus_of(st));
    seed_patterns();
    size_t bytes = chunk_bytes(cpus, cc->alignment) * cpus;
    uint8_t chosen = lane_path;
    if (cc->lane >= 0) lane_path = static_cast<uint8_t>(cc->lane);
    for (auto _ : st) {
        run_phases(cpus, cc->prepare);
        std::vector<double> d = run_phases(cpus, cc->run);
        record(st, cc->name, bytes, d.empty() ? 0 : d[0]);
    }
    lane_path = chosen;
}

// A kernel: a hand-written loop (family empty), or a roofline kernel of one
// of the four kinds. bytes is the share of the chunk one run moves in the
// phase's unit (a copy counts the bytes copied: half the chunk).
struct kernel_case {
    const char* name;
    kernel k;
    uint32_t alignment;
    double bytes;
    const char* family;
    bool (*usable)();
};
bool always() { return true; }
const kernel_case kernel_cases[] = {
    {"hand.store", k_store, 4, 1, "", always},
    {"hand.rcw_up", k_rcw_up, 4, 1, "", always},
    {"hand.rcw_down", k_rcw_down, 4, 1, "", always},
    {"hand.own_write", k_own_write, 4, 1, "", always},
    {"hand.own_check", k_own_check, 4, 1, "", always},
    {"hand.rot_store", k_rot_store, 4, 1, "", always},
    {"hand.rot_rcw", k_rot_rcw, 4, 1, "", always},
    {"hand.lane_store", k_lane_store, 16, 1, "", always},
    {"hand.lane_rcw", k_lane_rcw, 16, 1, "", always},
    {"hand.lane_rcw_down", k_lane_rcw_down, 16, 1, "", always},
    {"hand.rc", k_rc, 4, 1, "", always},
    {"hand.hash_store", k_hash_store, 4, 1, "", always},
    {"hand.hash_check", k_hash_check, 4, 1, "", always},
    {"hand.mod20_write", k_mod20_write, 4, 2.8, "", always},
    {"hand.mod20_check", k_mod20_check, 4, 1, "", always},
    {"hand.move", k_move, 64, 1, "", always},
    {"hand.pair_check", k_pair_check, 64, 1, "", always},
    {"roof.fill.rep_stos", r_stos, 64, 1, "fill", always},
    {"roof.fill.store32", k_store, 64, 1, "fill", always},
    {"roof.fill.sse2", r_fill128, 64, 1, "fill", has_sse2},
    {"roof.fill.sse2_nt", r_fill128nt, 64, 1, "fill", has_sse2},
    {"roof.fill.avx2", r_fill256, 64, 1, "fill", has_avx2},
    {"roof.fill.avx2_nt", r_fill256nt, 64, 1, "fill", has_avx2},
    {"roof.fill.avx512", r_fill512, 64, 1, "fill", has_avx512},
    {"roof.fill.avx512_nt", r_fill512nt, 64, 1, "fill", has_avx512},
    {"roof.rc.load32", k_rc, 64, 1, "read_compare", always},
    {"roof.rc.sse2", r_rc128, 64, 1, "read_compare", has_sse2},
    {"roof.rc.avx2", r_rc256, 64, 1, "read_compare", has_avx2},
    {"roof.rc.avx512", r_rc512, 64, 1, "read_compare", has_avx512},
    {"roof.rcw.load32", r_rcw32, 64, 1, "read_compare_write", always},
    {"roof.rcw.sse2", r_rcw128, 64, 1, "read_compare_write", has_sse2},
    {"roof.rcw.avx2", r_rcw256, 64, 1, "read_compare_write", has_avx2},
    {"roof.rcw.avx512", r_rcw512, 64, 1, "read_compare_write", has_avx512},
    {"roof.copy.rep_movs", r_movs, 64, 0.5, "copy", always},
    {"roof.copy.load32", r_copy32, 64, 0.5, "copy", always},
    {"roof.copy.sse2", r_copy128, 64, 0.5, "copy", has_sse2},
    {"roof.copy.sse2_nt", r_copy128nt, 64, 0.5, "copy", has_sse2},
    {"roof.copy.avx2", r_copy256, 64, 0.5, "copy", has_avx2},
    {"roof.copy.avx2_nt", r_copy256nt, 64, 0.5, "copy", has_avx2},
    {"roof.copy.avx512", r_copy512, 64, 0.5, "copy", has_avx512},
    {"roof.copy.avx512_nt", r_copy512nt, 64, 0.5, "copy", has_avx512},
};

void bm_kernel(benchmark::State& st, const kernel_case* kc) {
    int cpus = cpus_of(st);
    size_t bytes = static_cast<size_t>(chunk_bytes(cpus, kc->alignment) * kc->bytes) * cpus;
    bool reads = std::string(kc->family) == "read_compare" || std::string(kc->family) == "read_compare_write";
    for (auto _ : st) {
        if (reads) time_kernel(cpus, kc->alignment, r_stos);
        record(st, kc->name, bytes, time_kernel(cpus, kc->alignment, kc->k));
    }
}

// The best roofline kernel of a kind at a core count: its rate and its name.
std::pair<double, std::string> best_of(const char* family, int cpus) {
    std::pair<double, std::string> best{0, "-"};
    for (const auto& kc : kernel_cases) {
        if (std::string(kc.family) != family) continue;
        double r = rate[std::string(kc.name) + "/" + std::to_string(cpus)];
        std::string n = kc.name;
        if (r > best.first) best = {r, n.substr(n.rfind('.') + 1)};
    }
    return best;
}

// Phase, its same-mix loop, the kind of roofline kernel it is held against,
// and whether it moves fewer bytes than that kernel (only then may it read
// above 1.0).
struct ratio_row {
    const char* phase;
    const char* hand;
    const char* roof;
    bool fewer;
};
const ratio_row ratio_rows[] = {
    {"t1.own_address_write", "hand.own_write", "fill", false},
    {"t1.own_address_check", "hand.own_check", "read_compare", false},
    {"t1.own_address_write.plain", "hand.own_write", "fill", false},
    {"t1.own_address_check.plain", "hand.own_check", "read_compare", false},
    {"t4.mi_pattern_fill", "hand.store", "fill", false},
    {"t4.mi_pattern_up", "hand.rcw_up", "read_compare_write", false},
    {"t4.mi_pattern_down", "hand.rcw_down", "read_compare_write", false},
    {"t4.mi_pattern_up.plain", "hand.rcw_up", "read_compare_write", false},
    {"t4.mi_pattern_down.plain", "hand.rcw_down", "read_compare_write", false},
    {"t5.mi_random_fill", "hand.lane_store", "fill", false},
    {"t5.mi_random_up", "hand.lane_rcw", "read_compare_write", false},
    {"t5.mi_random_down", "hand.lane_rcw_down", "read_compare_write", false},
    {"t5.mi_random_fill.sse2", "hand.lane_store", "fill", false},
    {"t5.mi_random_up.sse2", "hand.lane_rcw", "read_compare_write", false},
    {"t5.mi_random_down.sse2", "hand.lane_rcw_down", "read_compare_write", false},
    {"t5.mi_random_fill.plain", "hand.lane_store", "fill", false},
    {"t5.mi_random_up.plain", "hand.lane_rcw", "read_compare_write", false},
    {"t5.mi_random_down.plain", "hand.lane_rcw_down", "read_compare_write", false},
    {"t7.modulo20_write", "hand.mod20_write", "fill", false},
    {"t7.modulo20_write.sse2", "hand.mod20_write", "fill", false},
    {"t7.modulo20_write.plain", "hand.mod20_write", "fill", false},
    // Reads one word in 20 (one 80-byte stride touches four lines in five).
    {"t7.modulo20_check", "hand.mod20_check", "read_compare", true},
    {"t8.block_move_fill", "hand.store", "fill", false},
    {"t8.block_move_moves", "hand.move", "copy", false},
    {"t8.block_move_check", "hand.pair_check", "read_compare", false},
    {"t8.block_move_check.plain", "hand.pair_check", "read_compare", false},
    {"t9.mi_32bit_fill", "hand.rot_store", "fill", false},
    {"t9.mi_32bit_up", "hand.rot_rcw", "read_compare_write", false},
    {"t9.mi_32bit_down", "hand.rot_rcw", "read_compare_write", false},
    {"t9.mi_32bit_up.sse2", "hand.rot_rcw", "read_compare_write", false},
    {"t9.mi_32bit_down.sse2", "hand.rot_rcw", "read_compare_write", false},
    {"t9.mi_32bit_fill.plain", "hand.rot_store", "fill", false},
    {"t9.mi_32bit_up.plain", "hand.rot_rcw", "read_compare_write", false},
    {"t9.mi_32bit_down.plain", "hand.rot_rcw", "read_compare_write", false},
    {"t10.bit_fade_write", "hand.hash_store", "fill", false},
    {"t10.bit_fade_check", "hand.hash_check", "read_compare", false},
    {"t10.bit_fade_write.sse", "hand.hash_store", "fill", false},
    {"t10.bit_fade_check.sse", "hand.hash_check", "read_compare", false},
    {"t10.bit_fade_write.plain", "hand.hash_store", "fill", false},
    {"t10.bit_fade_check.plain", "hand.hash_check", "read_compare", false},
    {"t10.bit_fade_check.const", "hand.rc", "read_compare", false},
    {"t10.bit_fade_check.const.plain", "hand.rc", "read_compare", false},
    {"t3.bus_stress_phase0", "hand.lane_store", "read_compare_write", false},
    {"t3.bus_stress_phase1", "hand.lane_rcw", "read_compare_write", false},
};

bool single_cpu_test(const std::string& name) { return name.rfind("t1.", 0) == 0; }

void print_ratios(const std::vector<int>& cpu_counts) {
    std::printf("\nRoofline (the best kernel of each kind, MB/s, and which one it was):\n");
    std::printf("%-20s", "kind");
    for (int c : cpu_counts) std::printf("  cpus=%d: %8s %-10s", c, "MB/s", "kernel");
    std::printf("\n");
    for (const char* f : {"fill", "read_compare", "read_compare_write", "copy"}) {
        std::printf("%-20s", f);
        for (int c : cpu_counts) {
            auto b = best_of(f, c);
            std::printf("  cpus=%d: %8.0f %-10s", c, b.first / 1e6, b.second.c_str());
        }
        std::printf("\n");
    }

    std::printf("\nRatios (bytes/s of the test phase divided by bytes/s of the reference at the\n"
                "same core count; /roof is against the best kernel of the phase's kind, named\n"
                "after it). '!' marks a phase above its roofline although it moves as many\n"
                "bytes (the roofline is then not the machine's limit); '<' marks a phase that\n"
                "moves fewer bytes than its reference. Test 1 runs on one CPU by design: its\n"
                "all-core figure is that one CPU against the single-CPU hand loop and the\n"
                "all-core roofline.\n");
    std::printf("%-31s", "phase");
    for (int c : cpu_counts) std::printf("  cpus=%d: %6s %5s %5s %-10s ", c, "MB/s", "/hand", "/roof", "limit");
    std::printf("\n");
    for (const auto& r : ratio_rows) {
        std::printf("%-31s", r.phase);
        for (int c : cpu_counts) {
            std::string s = "/" + std::to_string(c);
            std::string hs = single_cpu_test(r.phase) ? "/1" : s;
            double p = rate[r.phase + s], h = rate[r.hand + hs];
            auto f = best_of(r.roof, c);
            double q = f.first > 0 ? p / f.first : 0;
            char mark = r.fewer ? '<' : (q > 1.0 ? '!' : ' ');
            std::printf("  cpus=%d: %6.0f %5.2f %5.2f%c%-10s", c, p / 1e6, h > 0 ? p / h : 0, q, mark,
                        f.second.c_str());
        }
        std::printf("\n");
    }
}

}  // namespace

// Each row is the best of this many rounds. A round measures every row once,
// in the same order, so the phases and the roofline kernels they are divided
// by are measured close together in time, again and again: a slow stretch of
// the machine (another program, the host) costs one round of every row alike,
// not all repetitions of a few rows.
constexpr int rounds = 7;

// Reports nothing: the rounds before the last one.
class silent_reporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>&) override {}
};

int main(int argc, char** argv) {
    // The buffer in 2 MB pages, as the image maps the memory it tests (large
    // pages): with 4 KB pages the page walks of a stream (two-level ones in a
    // virtual machine) cost a third of the fill rate here, and more or less
    // from run to run with where the pages land. Every page is written
    // before the first measurement: a first touch is the host's cost.
    void* m = mmap(nullptr, buffer_bytes + large_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED) return 1;
    buffer = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m) + large_page_bytes - 1) &
                                        ~uintptr_t{large_page_bytes - 1});
    madvise(buffer, buffer_bytes, MADV_HUGEPAGE);
    std::memset(buffer, 0, buffer_bytes);
    sim::set_wbinvd_hook(stamp_hook);
    sim::set_pause_ticks(1000000);
    // The vector paths from this processor's CPUID, as the image chooses them.
    unsigned a = 0, b = 0, c = 0, d = 0, b7 = 0, c7 = 0, d7 = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) c = d = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, a, b7, c7, d7);
    lane_choose_path(d, c, b7);
    std::printf("random lanes: %s\n", lane_path_name());
    int all = static_cast<int>(std::thread::hardware_concurrency());
    if (all < 1) all = 1;
    std::vector<int> cpu_counts = {1};
    if (all > 1) cpu_counts.push_back(all);

    for (const auto& rc : routine_cases) {
        auto* b = benchmark::RegisterBenchmark(rc.name, bm_routine, &rc);
        for (int c : cpu_counts) b->Arg(c);
        b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    for (const auto& cc : check_cases) {
        auto* b = benchmark::RegisterBenchmark(cc.name, bm_check, &cc);
        for (int c : cpu_counts) b->Arg(c);
        b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    for (const auto& kc : kernel_cases) {
        if (!kc.usable()) continue;
        auto* b = benchmark::RegisterBenchmark(kc.name, bm_kernel, &kc);
        for (int c : cpu_counts) b->Arg(c);
        b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    silent_reporter silent;
    for (int r = 1; r < rounds; r++) benchmark::RunSpecifiedBenchmarks(&silent);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios(cpu_counts);
    return 0;
}
