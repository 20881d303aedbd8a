// SSE2 forms of the tests' inner loops. Compiled for SSE2 function by
// function (the rest of the image is built without SSE and keeps nothing in
// XMM registers, so nothing needs saving), called only when CPUID reported
// SSE2. The stack is realigned on entry because the image does not keep it
// 16-byte aligned.
#include "algorithms/sse2_paths.h"

#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

namespace alg {

bool sse2_usable() {
#ifdef DRVK_FAULT_MODEL
    return false;
#else
    if (lane_path != lane_path_sse2) return false;
#ifndef DRVK_HOSTED
    // SSE instructions fault until the operating-system bits are set:
    // CR4.OSFXSR on, CR0.EM and CR0.TS off. Each processor has its own
    // control registers, so every caller makes sure on its own processor.
    uint32_t cr4 = platform::read_cr4();
    if (!(cr4 & 0x200u)) platform::write_cr4(cr4 | 0x200u);
    uint32_t cr0 = platform::read_cr0();
    if (cr0 & 0xCu) platform::write_cr0((cr0 & ~0xCu) | 0x2u);
#endif
    return true;
#endif
}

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
    vec q0 = ROTATIONS(p), q1 = ROTL(q0, 4);
    for (; groups >= 2; groups -= 2, a += 32) {
        STORE(a, q0);
        STORE(a + 16, q1);
        q0 = ROTL(q0, 8), q1 = ROTL(q1, 8);
    }
    if (groups) {
        STORE(a, q0);
        q0 = q1;
    }
    return q0[0];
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

#endif  // DRVK_FAULT_MODEL

}  // namespace alg
