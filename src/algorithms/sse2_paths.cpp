// SSE2 forms of the tests' inner loops. Compiled for SSE2 function by
// function (the rest of the image is built without SSE and keeps nothing in
// XMM registers, so nothing needs saving), called only when CPUID reported
// SSE2. The stack is realigned on entry because the image does not keep it
// 16-byte aligned.
#include "algorithms/sse2_paths.h"

#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

namespace alg {

#if !defined(DRVK_FAULT_MODEL) && !defined(DRVK_HOSTED)
namespace {

constexpr uint32_t cr4_osfxsr = 1u << 9;
constexpr uint32_t cr4_osxsave = 1u << 18;
constexpr uint64_t xcr0_x87_sse_avx = 7;

// SSE instructions fault until the operating-system bits are set: CR4.OSFXSR
// on, CR0.EM and CR0.TS off; AVX instructions also need CR4.OSXSAVE and the
// SSE and AVX state switched on in XCR0. Each processor has its own control
// registers, so every caller makes sure on its own processor before the
// first vector instruction; after that it costs a register read.
void enable_vector_state(bool avx) {
    uint32_t cr4 = platform::read_cr4();
    uint32_t want = cr4_osfxsr | (avx ? cr4_osxsave : 0);
    if ((cr4 & want) != want) platform::write_cr4(cr4 | want);
    uint32_t cr0 = platform::read_cr0();
    if (cr0 & 0xCu) platform::write_cr0((cr0 & ~0xCu) | 0x2u);
    if (avx) {
        uint64_t xcr0 = platform::read_xcr0();
        if ((xcr0 & xcr0_x87_sse_avx) != xcr0_x87_sse_avx) platform::write_xcr0(xcr0 | xcr0_x87_sse_avx);
    }
}

}  // namespace
#endif

bool sse2_usable() {
#ifdef DRVK_FAULT_MODEL
    return false;
#else
    if (lane_path < lane_path_sse2) return false;
#ifndef DRVK_HOSTED
    enable_vector_state(false);
#endif
    return true;
#endif
}

bool avx2_usable() {
#ifdef DRVK_FAULT_MODEL
    return false;
#else
    if (lane_path != lane_path_avx2) return false;
#ifndef DRVK_HOSTED
    enable_vector_state(true);
#endif
    return true;
#endif
}

bool sse41_usable() { return multiply_sse41 && sse2_usable(); }

#ifndef DRVK_FAULT_MODEL

namespace {

typedef uint32_t vec __attribute__((vector_size(16)));
typedef char vec_bytes __attribute__((vector_size(16)));

// Words 0 and 1, 2 and 3 exchanged (one PSHUFD); GCC and clang spell the
// shuffle differently.
#if defined(__clang__)
#define SWAP_PAIRS(v) __builtin_shufflevector((v), (v), 1, 0, 3, 2)
#else
#define SWAP_PAIRS(v) __builtin_shuffle((v), vec{1, 0, 3, 2})
#endif

#define SSE2_PATH __attribute__((target("sse2"), force_align_arg_pointer, noinline))
#define DIFFERS(v, e) (__builtin_ia32_pmovmskb128(reinterpret_cast<vec_bytes>((v) != (e))) != 0)

#define LOAD(a) (*reinterpret_cast<const volatile vec*>(a))
#define STORE(a, v) (*reinterpret_cast<volatile vec*>(a) = (v))
// A fill's store: non-temporal (MOVNTDQ), one 16-byte store per group as
// STORE, but written to memory without first reading the line into the cache
// (a fill has no use for the old contents; a cached store would read every
// line before writing it). Non-temporal stores are weakly ordered, so every
// function that uses them ends with SFENCE: before it returns they are all
// in memory's order with everything after them (the rendezvous, the check).
typedef long long vec_q __attribute__((vector_size(16)));
#if defined(__clang__)
// Clang has no GCC name for MOVNTDQ; its generic non-temporal store is one.
#define STREAM(a, v) __builtin_nontemporal_store(reinterpret_cast<vec_q>(v), reinterpret_cast<vec_q*>(a))
#else
#define STREAM(a, v) __builtin_ia32_movntdq(reinterpret_cast<vec_q*>(a), reinterpret_cast<vec_q>(v))
#endif

// A group as expected and as read, handed to the reports through memory.
struct alignas(16) group {
    uint32_t w[4];
};

// Reports the words of a group that differ: upward (word 0 first) or
// downward (word 3 first), as the plain loops meet them.
[[gnu::noinline, gnu::cold]] void report(uintptr_t a, const group& want, const group& got, uint8_t admit,
                                         bool down) {
    for (int i = 0; i < 4; i++) {
        int k = down ? 3 - i : i;
        if (got.w[k] != want.w[k]) data_error(a + 4 * k, want.w[k], got.w[k], admit);
    }
}

[[gnu::noinline, gnu::cold]] void report_pairs(uintptr_t a, const group& got) {
    for (int k = 0; k < 4; k += 2)
        if (got.w[k] != got.w[k + 1]) data_error(a + 4 * k, got.w[k], got.w[k + 1], 0);
}

#define REPORT(a, want, got, admit, down)             \
    do {                                              \
        group w_, g_;                                 \
        *reinterpret_cast<vec*>(w_.w) = (want);       \
        *reinterpret_cast<vec*>(g_.w) = (got);        \
        report((a), w_, g_, (admit), (down));         \
    } while (0)

// {p, rotl(p,1), rotl(p,2), rotl(p,3)} and rotations of all four lanes.
#define ROTATIONS(p) \
    vec { (p), rotate_left((p), 1), rotate_left((p), 2), rotate_left((p), 3) }
#define ROTL(v, n) (((v) << (n)) | ((v) >> (32 - (n))))
#define ROTR(v, n) (((v) >> (n)) | ((v) << (32 - (n))))

}  // namespace

SSE2_PATH void sse2_fill(uintptr_t a, size_t groups, uint32_t v) {
    const vec x = {v, v, v, v};
    for (; groups; groups--, a += 16) STORE(a, x);
}

SSE2_PATH void sse2_check_up(uintptr_t a, size_t groups, uint32_t expect, uint32_t write) {
    const vec e = {expect, expect, expect, expect};
    const vec w = {write, write, write, write};
    for (; groups; groups--, a += 16) {
        vec v = LOAD(a);
        if (DIFFERS(v, e)) [[unlikely]]
            REPORT(a, e, v, 1, false);
        STORE(a, w);
    }
}

SSE2_PATH void sse2_check_down(uintptr_t a, size_t groups, uint32_t expect, uint32_t write) {
    const vec e = {expect, expect, expect, expect};
    const vec w = {write, write, write, write};
    for (uintptr_t g = a + 16 * groups; groups; groups--) {
        g -= 16;
        vec v = LOAD(g);
        if (DIFFERS(v, e)) [[unlikely]]
            REPORT(g, e, v, 1, true);
        STORE(g, w);
    }
}

SSE2_PATH void sse2_check(uintptr_t a, size_t groups, uint32_t expect, uint8_t admit) {
    const vec e = {expect, expect, expect, expect};
    for (; groups; groups--, a += 16) {
        vec v = LOAD(a);
        if (DIFFERS(v, e)) [[unlikely]]
            REPORT(a, e, v, admit, false);
    }
}

// The rotating pattern keeps two groups' patterns, each rotated by 8 per
// pair of groups, so the next pair's patterns do not wait on this pair's.
SSE2_PATH uint32_t sse2_rotate_fill(uintptr_t a, size_t groups, uint32_t p) {
    const uint32_t end = rotate_left(p, static_cast<int>((4 * groups) & 31));
    // The pattern repeats every 32 words (eight groups): eight values stored
    // in turn, with no rotation waiting on the one before.
    vec q[8];
    q[0] = ROTATIONS(p);
    for (int i = 1; i < 8; i++) q[i] = ROTL(q[i - 1], 4);
    for (; groups >= 8; groups -= 8, a += 128)
        for (int i = 0; i < 8; i++) STREAM(a + 16 * i, q[i]);
    for (int i = 0; groups; groups--, a += 16, i++) STREAM(a, q[i]);
    __builtin_ia32_sfence();
    return end;
}

// Block-move pattern, 64 bytes per h: h h h h, ~h ~h h h, h h ~h ~h, h h ~h ~h.
SSE2_PATH uint32_t sse2_move_fill(uintptr_t a, size_t blocks, uint32_t h) {
    const vec m1 = {~0u, ~0u, 0, 0}, m2 = {0, 0, ~0u, ~0u};
    vec x = {h, h, h, h};
    for (; blocks; blocks--, a += 64) {
        STREAM(a, x);
        STREAM(a + 16, x ^ m1);
        STREAM(a + 32, x ^ m2);
        STREAM(a + 48, x ^ m2);
        x = ROTL(x, 1);
    }
    __builtin_ia32_sfence();
    return x[0];
}

SSE2_PATH uint32_t sse2_rotate_check_up(uintptr_t a, size_t groups, uint32_t p) {
    vec q0 = ROTATIONS(p), q1 = ROTL(q0, 4);
    for (; groups; groups--, a += 16) {
        vec v = LOAD(a);
        if (DIFFERS(v, q0)) [[unlikely]]
            REPORT(a, q0, v, 1, false);
        STORE(a, ~q0);
        vec next = q1;
        q1 = ROTL(q0, 8), q0 = next;
    }
    return q0[0];
}

SSE2_PATH uint32_t sse2_rotate_check_down(uintptr_t a, size_t groups, uint32_t p) {
    // Word 3 of the highest group expects rotr(p, 1), word 0 rotr(p, 4).
    vec q0 = ROTATIONS(rotate_right(p, 4)), q1 = ROTR(q0, 4);
    for (uintptr_t g = a + 16 * groups; groups; groups--) {
        g -= 16;
        vec v = LOAD(g);
        if (DIFFERS(v, q0)) [[unlikely]]
            REPORT(g, q0, v, 1, true);
        STORE(g, ~q0);
        vec next = q1;
        q1 = ROTR(q0, 8), q0 = next;
    }
    return ROTL(q0, 4)[0];
}

SSE2_PATH void sse2_pair_check(uintptr_t a, size_t groups) {
    for (; groups; groups--, a += 16) {
        vec v = LOAD(a);
        vec swapped = SWAP_PAIRS(v);
        if (DIFFERS(v, swapped)) [[unlikely]] {
            group g;
            *reinterpret_cast<vec*>(g.w) = v;
            report_pairs(a, g);
        }
    }
}

// Own address: word i holds base + 4 i (test 1 and test 2's own address).
SSE2_PATH void sse2_own_fill(uintptr_t a, size_t groups, uint32_t base) {
    vec x = vec{0, 4, 8, 12} + base;
    for (; groups; groups--, a += 16) {
        STORE(a, x);
        x += 16;
    }
}

SSE2_PATH void sse2_own_check(uintptr_t a, size_t groups, uint32_t base) {
    vec x = vec{0, 4, 8, 12} + base;
    for (; groups; groups--, a += 16) {
        vec v = LOAD(a);
        if (DIFFERS(v, x)) [[unlikely]]
            REPORT(a, x, v, 1, false);
        x += 16;
    }
}

namespace {

// Whole periods of modulo 20 from the word after a mark: 19 words, the first
// `head` of them below a 16-byte boundary, so four whole groups and 3 - head
// loose words follow, then the mark, which is skipped. The same for every
// period (80 bytes are five groups), so the stores are straight-line code.
template <int head>
__attribute__((target("sse2"), always_inline)) inline void modulo20_periods(uintptr_t s, uintptr_t periods,
                                                                           vec x, uint32_t v) {
    for (; periods; periods--, s += 80) {
        for (int i = 0; i < head; i++) *reinterpret_cast<volatile uint32_t*>(s + 4 * i) = v;
        STORE(s + 4 * head, x);
        STORE(s + 4 * head + 16, x);
        STORE(s + 4 * head + 32, x);
        STORE(s + 4 * head + 48, x);
        for (int i = head + 16; i < 19; i++) *reinterpret_cast<volatile uint32_t*>(s + 4 * i) = v;
    }
}

}  // namespace

SSE2_PATH void sse2_modulo_background(uintptr_t s, uintptr_t n, uint32_t k, uint32_t mark, uint32_t mod,
                                      uint32_t v) {
    const vec x = {v, v, v, v};
    const uint32_t after_mark = mark + 1 == mod ? 0 : mark + 1;
    while (n) {
        if (k == mark) {
            s += 4, n--;
            k = after_mark;
            continue;
        }
        if (mod == 20 && k == after_mark && n >= 20) {
            // The loop below pays for working out each run; modulo 20 (the
            // test's) takes its whole periods in one go.
            uintptr_t periods = n / 20;
            switch (words_below_groups(s, 19)) {
                case 0: modulo20_periods<0>(s, periods, x, v); break;
                case 1: modulo20_periods<1>(s, periods, x, v); break;
                case 2: modulo20_periods<2>(s, periods, x, v); break;
                default: modulo20_periods<3>(s, periods, x, v); break;
            }
            s += 80 * periods, n -= 20 * periods;
            continue;
        }
        uintptr_t run = k < mark ? mark - k : mod - k + mark;
        if (run > n) run = n;
        n -= run;
        k += static_cast<uint32_t>(run);
        if (k >= mod) k -= mod;
        if (run >= 8) {
            for (uintptr_t h = words_below_groups(s, run); h; h--, s += 4, run--)
                *reinterpret_cast<volatile uint32_t*>(s) = v;
            for (; run >= 4; run -= 4, s += 16) STORE(s, x);
        }
        for (; run; run--, s += 4) *reinterpret_cast<volatile uint32_t*>(s) = v;
    }
}

// ---- AVX2 and SSE4.1 -------------------------------------------------------
//
// Compiled for AVX2 (or SSE4.1) function by function, like the SSE2 ones, and
// called only when avx2_usable (sse41_usable) said so on the calling
// processor. 32-byte accesses cover two groups; a range that starts (or, going
// down, ends) half-way into 32 bytes takes its first group in 16 bytes, so
// the 32-byte accesses never split a cache line. A 32-byte word that differs
// is reported group by group in the plain loop's order, before anything of it
// is stored.

namespace {

typedef uint32_t vec8 __attribute__((vector_size(32)));
typedef char vec8_bytes __attribute__((vector_size(32)));

#define AVX2_PATH __attribute__((target("avx2"), force_align_arg_pointer, noinline))
#define SSE41_PATH __attribute__((target("sse4.1"), force_align_arg_pointer, noinline))
#define DIFFERS8(v, e) (__builtin_ia32_pmovmskb256(reinterpret_cast<vec8_bytes>((v) != (e))) != 0)
#define LOAD8(a) (*reinterpret_cast<const volatile vec8*>(a))
#define STORE8(a, v) (*reinterpret_cast<volatile vec8*>(a) = (v))
typedef long long vec8_q __attribute__((vector_size(32)));
#if defined(__clang__)
#define STREAM8(a, v) __builtin_nontemporal_store(reinterpret_cast<vec8_q>(v), reinterpret_cast<vec8_q*>(a))
#else
#define STREAM8(a, v) __builtin_ia32_movntdq256(reinterpret_cast<vec8_q*>(a), reinterpret_cast<vec8_q>(v))
#endif
#define LOW(v) (vec{(v)[0], (v)[1], (v)[2], (v)[3]})
#define HIGH(v) (vec{(v)[4], (v)[5], (v)[6], (v)[7]})
// Both groups of a 32-byte word: upward the lower first, downward the upper.
#define REPORT8(a, want, got, admit, down)                                       \
    do {                                                                         \
        if (down) {                                                              \
            REPORT((a) + 16, HIGH(want), HIGH(got), (admit), true);              \
            REPORT((a), LOW(want), LOW(got), (admit), true);                     \
        } else {                                                                 \
            REPORT((a), LOW(want), LOW(got), (admit), false);                    \
            REPORT((a) + 16, HIGH(want), HIGH(got), (admit), false);             \
        }                                                                        \
    } while (0)

#define FMIX(x)                   \
    ((x) ^= (x) >> 16, (x) *= 0x85EBCA6Bu, (x) ^= (x) >> 13, (x) *= 0xC2B2AE35u, (x) ^= (x) >> 16)

}  // namespace

// Hashed bit-fade pattern: the word at address a holds
// fmix32((a + offset) ^ h) ^ inv, i.e. fmix32(x ^ h) ^ inv for x = a + offset.
// The fills store non-temporally, as the other fills.
AVX2_PATH void avx2_fade_fill(uintptr_t a, size_t groups, uint32_t offset, uint32_t h, uint32_t inv) {
    uint32_t x0 = static_cast<uint32_t>(a) + offset;
    if ((a & 16) && groups) {
        vec x = (vec{0, 4, 8, 12} + x0) ^ h;
        FMIX(x);
        STREAM(a, x ^ inv);
        a += 16, x0 += 16, groups--;
    }
    vec8 x = vec8{0, 4, 8, 12, 16, 20, 24, 28} + x0;
    for (; groups >= 2; groups -= 2, a += 32) {
        vec8 y = x ^ h;
        FMIX(y);
        STREAM8(a, y ^ inv);
        x += 32;
    }
    if (groups) {
        vec y = LOW(x) ^ h;
        FMIX(y);
        STREAM(a, y ^ inv);
    }
    __builtin_ia32_sfence();
}

AVX2_PATH void avx2_fade_check(uintptr_t a, size_t groups, uint32_t offset, uint32_t h, uint32_t inv) {
    uint32_t x0 = static_cast<uint32_t>(a) + offset;
    if ((a & 16) && groups) {
        vec y = (vec{0, 4, 8, 12} + x0) ^ h;
        FMIX(y);
        y ^= inv;
        vec v = LOAD(a);
        if (DIFFERS(v, y)) [[unlikely]]
            REPORT(a, y, v, 1, false);
        a += 16, x0 += 16, groups--;
    }
    vec8 x = vec8{0, 4, 8, 12, 16, 20, 24, 28} + x0;
    for (; groups >= 2; groups -= 2, a += 32) {
        vec8 y = x ^ h;
        FMIX(y);
        y ^= inv;
        vec8 v = LOAD8(a);
        if (DIFFERS8(v, y)) [[unlikely]]
            REPORT8(a, y, v, 1, false);
        x += 32;
    }
    if (groups) {
        vec y = LOW(x) ^ h;
        FMIX(y);
        y ^= inv;
        vec v = LOAD(a);
        if (DIFFERS(v, y)) [[unlikely]]
            REPORT(a, y, v, 1, false);
    }
}

SSE41_PATH void sse41_fade_fill(uintptr_t a, size_t groups, uint32_t offset, uint32_t h, uint32_t inv) {
    vec x = vec{0, 4, 8, 12} + (static_cast<uint32_t>(a) + offset);
    for (; groups; groups--, a += 16) {
        vec y = x ^ h;
        FMIX(y);
        STREAM(a, y ^ inv);
        x += 16;
    }
    __builtin_ia32_sfence();
}

SSE41_PATH void sse41_fade_check(uintptr_t a, size_t groups, uint32_t offset, uint32_t h, uint32_t inv) {
    vec x = vec{0, 4, 8, 12} + (static_cast<uint32_t>(a) + offset);
    for (; groups; groups--, a += 16) {
        vec y = x ^ h;
        FMIX(y);
        y ^= inv;
        vec v = LOAD(a);
        if (DIFFERS(v, y)) [[unlikely]]
            REPORT(a, y, v, 1, false);
        x += 16;
    }
}

// The rotating pattern of test 9: word i of the range holds rotate_left(p, i).
// The pattern after n groups is p rotated by 4 n, so each function returns
// that without stepping.
#define ROTATIONS8(p)                                                                           \
    vec8 {                                                                                      \
        (p), rotate_left((p), 1), rotate_left((p), 2), rotate_left((p), 3), rotate_left((p), 4), \
            rotate_left((p), 5), rotate_left((p), 6), rotate_left((p), 7)                       \
    }

AVX2_PATH uint32_t avx2_rotate_fill(uintptr_t a, size_t groups, uint32_t p) {
    const uint32_t end = rotate_left(p, static_cast<int>((4 * groups) & 31));
    if ((a & 16) && groups) {
        STREAM(a, ROTATIONS(p));
        a += 16, groups--, p = rotate_left(p, 4);
    }
    // The pattern repeats every 32 words (128 bytes): four values stored in
    // turn, with no rotation waiting on the one before.
    const vec8 q0 = ROTATIONS8(p), q1 = ROTL(q0, 8), q2 = ROTL(q0, 16), q3 = ROTL(q0, 24);
    for (; groups >= 8; groups -= 8, a += 128) {
        STREAM8(a, q0);
        STREAM8(a + 32, q1);
        STREAM8(a + 64, q2);
        STREAM8(a + 96, q3);
    }
    vec8 q = q0;
    for (; groups >= 2; groups -= 2, a += 32) {
        STREAM8(a, q);
        q = ROTL(q, 8);
    }
    if (groups) STREAM(a, LOW(q));
    __builtin_ia32_sfence();
    return end;
}

// The block-move pattern as sse2_move_fill, 32 bytes per store (blocks are
// 64-byte aligned).
AVX2_PATH uint32_t avx2_move_fill(uintptr_t a, size_t blocks, uint32_t h) {
    const vec8 m_low = {0, 0, 0, 0, ~0u, ~0u, 0, 0}, m_high = {0, 0, ~0u, ~0u, 0, 0, ~0u, ~0u};
    vec8 x = {h, h, h, h, h, h, h, h};
    for (; blocks; blocks--, a += 64) {
        STREAM8(a, x ^ m_low);
        STREAM8(a + 32, x ^ m_high);
        x = ROTL(x, 1);
    }
    __builtin_ia32_sfence();
    return x[0];
}

AVX2_PATH uint32_t avx2_rotate_check_up(uintptr_t a, size_t groups, uint32_t p) {
    const uint32_t end = rotate_left(p, static_cast<int>((4 * groups) & 31));
    if ((a & 16) && groups) {
        vec q = ROTATIONS(p);
        vec v = LOAD(a);
        if (DIFFERS(v, q)) [[unlikely]]
            REPORT(a, q, v, 1, false);
        STORE(a, ~q);
        a += 16, groups--, p = rotate_left(p, 4);
    }
    // Four values in turn, as in the fill: no rotation between a load and
    // its compare.
    const vec8 q0 = ROTATIONS8(p), q1 = ROTL(q0, 8), q2 = ROTL(q0, 16), q3 = ROTL(q0, 24);
    const vec8 qs[4] = {q0, q1, q2, q3};
    for (; groups >= 8; groups -= 8, a += 128) {
        for (int i = 0; i < 4; i++) {
            vec8 v = LOAD8(a + 32 * i);
            if (DIFFERS8(v, qs[i])) [[unlikely]]
                REPORT8(a + 32 * i, qs[i], v, 1, false);
            STORE8(a + 32 * i, ~qs[i]);
        }
    }
    vec8 q = q0;
    for (; groups >= 2; groups -= 2, a += 32) {
        vec8 v = LOAD8(a);
        if (DIFFERS8(v, q)) [[unlikely]]
            REPORT8(a, q, v, 1, false);
        STORE8(a, ~q);
        q = ROTL(q, 8);
    }
    if (groups) {
        vec v = LOAD(a);
        if (DIFFERS(v, LOW(q))) [[unlikely]]
            REPORT(a, LOW(q), v, 1, false);
        STORE(a, ~LOW(q));
    }
    return end;
}

// Downward from the highest group: before each word p = rotate_right(p, 1),
// expects p, writes its complement; returns p after the lowest word. The
// word k of 32 bytes whose top word comes first expects rotate_left of
// rotate_right(p, 8) by k.
AVX2_PATH uint32_t avx2_rotate_check_down(uintptr_t a, size_t groups, uint32_t p) {
    const uint32_t end = rotate_right(p, static_cast<int>((4 * groups) & 31));
    uintptr_t g = a + 16 * groups;
    if ((g & 16) && groups) {
        g -= 16, groups--;
        vec q = ROTATIONS(rotate_right(p, 4));
        vec v = LOAD(g);
        if (DIFFERS(v, q)) [[unlikely]]
            REPORT(g, q, v, 1, true);
        STORE(g, ~q);
        p = rotate_right(p, 4);
    }
    // From the top down, four values in turn as going up.
    const vec8 q0 = ROTATIONS8(rotate_right(p, 8)), q1 = ROTR(q0, 8), q2 = ROTR(q0, 16), q3 = ROTR(q0, 24);
    const vec8 qs[4] = {q0, q1, q2, q3};
    for (; groups >= 8; groups -= 8) {
        g -= 128;
        for (int i = 0; i < 4; i++) {
            const uintptr_t at = g + 96 - 32 * i;
            vec8 v = LOAD8(at);
            if (DIFFERS8(v, qs[i])) [[unlikely]]
                REPORT8(at, qs[i], v, 1, true);
            STORE8(at, ~qs[i]);
        }
    }
    vec8 q = q0;
    for (; groups >= 2; groups -= 2) {
        g -= 32;
        vec8 v = LOAD8(g);
        if (DIFFERS8(v, q)) [[unlikely]]
            REPORT8(g, q, v, 1, true);
        STORE8(g, ~q);
        q = ROTR(q, 8);
    }
    if (groups) {
        // The lowest group: the upper half of q (the words 4 to 7 the next
        // 32 bytes down would hold).
        g -= 16;
        vec e = HIGH(q);
        vec v = LOAD(g);
        if (DIFFERS(v, e)) [[unlikely]]
            REPORT(g, e, v, 1, true);
        STORE(g, ~e);
    }
    return end;
}

#endif  // DRVK_FAULT_MODEL

}  // namespace alg
