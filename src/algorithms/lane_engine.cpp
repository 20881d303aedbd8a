// The lane stream engine: four xorshift lanes that fill and check test
// memory with the plain 32-bit path, or with SSE2 or AVX2 from blocks of
// pre-computed groups, chosen once from the processor's features.
#include "algorithms/sse2_paths.h"
#include "algorithms/test_memory.h"
#include "algorithms/walk.h"
#include "startup/image.h"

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
#define LANE_DIFFERS(v, e) (__builtin_ia32_pmovmskb128(reinterpret_cast<lane_bytes>((v) == (e))) != 0xFFFF)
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

// Several chains at once. One step is a chain of six dependent operations,
// so a single stream runs at the latency of that chain, far below what
// memory takes. A block of lane_block_groups groups is generated as n
// independent chains (chain j starts lane_block_groups / n * j groups after
// the block's first) into a buffer; the buffer then goes to memory group by
// group in the order the plain loop visits them (upward, or downward from
// the highest), so memory, the order of the stores and the reports are the
// plain loop's. Remainders shorter than a block take the one-chain loop.
//
// The stream is linear over GF(2), so the state n groups ahead is a fixed
// 32x32 bit matrix applied to each lane: after a block, each chain of the
// next block starts a whole block above (upward) or below (downward) where it
// started in this one. The jumps are independent of each other and of the
// stores, so they overlap with them, but each chain's costs sixteen table
// look-ups a block: the longer the block, the less they weigh.
//
// Four chains hide the latency of a step and fit the eight XMM registers of
// 32-bit code with room for the step's temporaries; more chains measured no
// faster, since each costs one more jump per block. With AVX2 one register
// holds two chains, so the same eight registers step eight chains at the
// cost of four.
constexpr uint32_t lane_chains = 4;
constexpr uint32_t lane_chains_avx2 = 8;
static_assert(lane_block_groups % (2 * lane_chains_avx2) == 0, "whole chains, and whole 32 bytes, in a block");

// A bit matrix as four 256-entry tables, one per byte of the input: the
// image of x is the XOR of the four entries its bytes pick.
struct lane_jump {
    uint32_t t[4][256];
};

// The matrix of n steps forward (n > 0) or -n steps back (n < 0): column i
// is the image of bit i, and each table entry the XOR of the columns of the
// bits of its byte.
constexpr lane_jump make_lane_jump(int n) {
    uint32_t col[32] = {};
    for (int i = 0; i < 32; i++) {
        uint32_t x = 1u << i;
        for (int s = 0; s < (n < 0 ? -n : n); s++) x = n < 0 ? xorshift_unstep(x) : xorshift_step(x);
        col[i] = x;
    }
    lane_jump j = {};
    for (int b = 0; b < 4; b++)
        for (uint32_t v = 0; v < 256; v++) {
            uint32_t y = 0;
            for (int bit = 0; bit < 8; bit++)
                if (v & (1u << bit)) y ^= col[8 * b + bit];
            j.t[b][v] = y;
        }
    return j;
}

constexpr lane_jump lane_block_ahead = make_lane_jump(int(lane_block_groups));
constexpr lane_jump lane_block_back = make_lane_jump(-int(lane_block_groups));

// The chains' first groups of a block: `n` chains (4 on the SSE2 path, 8 on
// the AVX2 path), chain j lane_block_groups / n groups after chain j - 1.
struct lane_chain_starts {
    lane_group c[lane_chains_avx2];
    uint32_t n;
};

// Each CPU's blocks (lane_area_of): two sets of chain starts and room for
// two blocks. Bus stress keeps a block of each of its streams (its writing
// and its checking stream); test 5 generates the next block into one while
// the other goes to memory (AVX2), or uses one. Each block has a group to
// spare, so that the AVX2 path can place it 16 bytes further in
// (lane_place).
constexpr uint32_t lane_room = lane_block_groups + 2;   // whole 32 bytes
struct alignas(64) lane_cpu_area {
    lane_chain_starts s[2];
    alignas(32) lane_group room[2 * lane_room];
};


// The buffer for a block whose first group is at `address`: 16 bytes
// further in when that is 16 bytes into 32, so that buf[g] and group g of
// memory are aligned alike and two groups of the buffer are one aligned
// 32-byte load.
inline lane_group* lane_place(lane_group* room, uintptr_t address) { return room + ((address >> 4) & 1); }

// From the state of the block's first group, by stepping (once per call).
LANE_SSE2 void lane_start(lane_chain_starts& s, const lane_state& state, uint32_t chains) {
    s.n = chains;
    lane_vec l = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    *reinterpret_cast<lane_vec*>(s.c[0].w) = l;
    for (uint32_t j = 1; j < chains; j++) {
        for (uint32_t i = 0; i < lane_block_groups / chains; i++) LANE_STEP(l);
        *reinterpret_cast<lane_vec*>(s.c[j].w) = l;
    }
}

// Every lane of every chain through the matrix, byte by byte from memory
// (x86 is little-endian: byte 0 is the lowest), in place.
inline void lane_jump_chains(const lane_jump& j, lane_chain_starts& s) {
    for (uint32_t c = 0; c < s.n; c++)
        for (int k = 0; k < 4; k++) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&s.c[c].w[k]);
            s.c[c].w[k] = j.t[0][b[0]] ^ j.t[1][b[1]] ^ j.t[2][b[2]] ^ j.t[3][b[3]];
        }
}

// The block's groups into buf, in ascending order: four chains.
LANE_SSE2 void lane_generate_sse2(const lane_chain_starts& s, lane_group* buf) {
    constexpr uint32_t groups = lane_block_groups / lane_chains;
    lane_vec c[lane_chains];
#pragma GCC unroll 4
    for (uint32_t j = 0; j < lane_chains; j++) c[j] = *reinterpret_cast<const lane_vec*>(s.c[j].w);
    for (uint32_t i = 0; i < groups; i++) {
#pragma GCC unroll 4
        for (uint32_t j = 0; j < lane_chains; j++) {
            *reinterpret_cast<lane_vec*>(buf[j * groups + i].w) = c[j];
            LANE_STEP(c[j]);
        }
    }
}

// The same with AVX2: chains j and j + 4 side by side in one register, so
// four registers step all eight chains.
typedef uint32_t lane_vec8 __attribute__((vector_size(32)));
typedef char lane_bytes8 __attribute__((vector_size(32)));
#define LANE_AVX2 __attribute__((target("avx2"), force_align_arg_pointer, noinline))
#define LANE_LOW(v) (lane_vec{(v)[0], (v)[1], (v)[2], (v)[3]})
#define LANE_HIGH(v) (lane_vec{(v)[4], (v)[5], (v)[6], (v)[7]})
#if defined(__clang__)
#define LANE_HALVES(a, b, ...) __builtin_shufflevector((a), (b), __VA_ARGS__)
#else
#define LANE_HALVES(a, b, ...) __builtin_shuffle((a), (b), lane_vec8{__VA_ARGS__})
#endif
__attribute__((target("avx2"), always_inline)) inline lane_vec8 lane_low_halves(lane_vec8 a, lane_vec8 b) {
    return LANE_HALVES(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
}
__attribute__((target("avx2"), always_inline)) inline lane_vec8 lane_high_halves(lane_vec8 a, lane_vec8 b) {
    return LANE_HALVES(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
}
// 32 bytes to a buffer that may start 16 bytes into 32 (lane_place).
typedef uint32_t lane_vec8u __attribute__((vector_size(32), aligned(16)));
__attribute__((target("avx2"), always_inline)) inline void storeu8(uint32_t* to, lane_vec8 v) {
    *reinterpret_cast<lane_vec8u*>(to) = v;
}
// The eight chains in four registers, and back.
__attribute__((target("avx2"), always_inline)) inline void lane_load_chains(const lane_chain_starts& s,
                                                                            lane_vec8* c) {
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 4; j++) {
        const uint32_t *a = s.c[j].w, *b = s.c[j + 4].w;
        c[j] = lane_vec8{a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
    }
}
__attribute__((target("avx2"), always_inline)) inline void lane_save_chains(lane_chain_starts& s,
                                                                            const lane_vec8* c) {
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 4; j++) {
        *reinterpret_cast<lane_vec*>(s.c[j].w) = LANE_LOW(c[j]);
        *reinterpret_cast<lane_vec*>(s.c[j + 4].w) = LANE_HIGH(c[j]);
    }
}

// One piece of a block: two steps of every chain, groups 2 it and 2 it + 1
// of each. The chains' halves of the two steps exchanged (VPERM2I128) are
// two groups of one chain, one 32-byte store.
constexpr uint32_t lane_piece_groups = 2 * lane_chains_avx2;
constexpr uint32_t lane_pieces = lane_block_groups / lane_piece_groups;
__attribute__((target("avx2"), always_inline)) inline void lane_piece(lane_vec8* c, lane_group* buf, uint32_t it) {
    constexpr uint32_t groups = lane_block_groups / lane_chains_avx2;
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 4; j++) {
        lane_vec8 a = c[j];
        LANE_STEP(c[j]);
        lane_vec8 b = c[j];
        LANE_STEP(c[j]);
        storeu8(buf[j * groups + 2 * it].w, lane_low_halves(a, b));
        storeu8(buf[(j + 4) * groups + 2 * it].w, lane_high_halves(a, b));
    }
}

LANE_AVX2 void lane_generate_avx2(const lane_chain_starts& s, lane_group* buf) {
    lane_vec8 c[4];
    lane_load_chains(s, c);
    for (uint32_t it = 0; it < lane_pieces; it++) lane_piece(c, buf, it);
}

inline void lane_generate(const lane_chain_starts& s, lane_group* buf) {
    if (s.n == lane_chains_avx2)
        lane_generate_avx2(s, buf);
    else
        lane_generate_sse2(s, buf);
}

// The walks over a generated block. Each goes over memory and only once the
// block is done moves s on to the next block's chain starts, so the jumps
// overlap with the last stores.
LANE_SSE2 void lane_block_fill(lane_chain_starts& s, const lane_group* buf, uintptr_t address) {
#pragma GCC unroll 4
    for (uint32_t g = 0; g < lane_block_groups; g++, address += 16)
        *reinterpret_cast<volatile lane_vec*>(address) = *reinterpret_cast<const lane_vec*>(buf[g].w);
    lane_jump_chains(lane_block_ahead, s);
}

// The block's groups from `from` up, as lane_check_up; at the first group
// that differs, returns its number with what was expected and read, before
// storing there (the caller reports it, stores and takes the block up again
// at the next group). Returns lane_block_groups when all are done.
LANE_SSE2 uint32_t lane_block_check_up(lane_chain_starts& s, const lane_group* buf, uintptr_t address,
                                       uint32_t from, lane_group& want, lane_group& got) {
#pragma GCC unroll 4
    for (uint32_t g = from; g < lane_block_groups; g++) {
        uintptr_t a = address + 16 * g;
        lane_vec e = *reinterpret_cast<const lane_vec*>(buf[g].w);
        lane_vec v = *reinterpret_cast<const volatile lane_vec*>(a);
        if (LANE_DIFFERS(v, e)) [[unlikely]] {
            *reinterpret_cast<lane_vec*>(want.w) = e;
            *reinterpret_cast<lane_vec*>(got.w) = v;
            return g;
        }
        *reinterpret_cast<volatile lane_vec*>(a) = ~e;
    }
    lane_jump_chains(lane_block_ahead, s);
    return lane_block_groups;
}

// The same downward, from group `from` (lane_block_groups - 1 first) down
// to 0 (none when `from` is 0xFFFFFFFF); returns lane_block_groups when all
// are done.
LANE_SSE2 uint32_t lane_block_check_down(lane_chain_starts& s, const lane_group* buf, uintptr_t address,
                                         uint32_t from, lane_group& want, lane_group& got) {
#pragma GCC unroll 4
    for (uint32_t g = from + 1; g-- > 0;) {
        uintptr_t a = address + 16 * g;
        lane_vec l = *reinterpret_cast<const lane_vec*>(buf[g].w);
        lane_vec v = *reinterpret_cast<const volatile lane_vec*>(a);
        if (LANE_DIFFERS(v, ~l)) [[unlikely]] {
            *reinterpret_cast<lane_vec*>(want.w) = ~l;
            *reinterpret_cast<lane_vec*>(got.w) = v;
            return g;
        }
        *reinterpret_cast<volatile lane_vec*>(a) = l;
    }
    lane_jump_chains(lane_block_back, s);
    return lane_block_groups;
}

// AVX2 goes to memory 32 bytes (two groups) at a time where both groups lie
// in one aligned 32 bytes and in the block; a block that starts 16 bytes
// into 32 takes its first and last groups alone.
#define LANE8_LOAD(a) (*reinterpret_cast<const volatile lane_vec8*>(a))
#define LANE8_STORE(a, v) (*reinterpret_cast<volatile lane_vec8*>(a) = (v))
#define LANE8_DIFFERS(v, e) (__builtin_ia32_pmovmskb256(reinterpret_cast<lane_bytes8>((v) == (e))) != -1)
#define LANE_BUF8(buf, g) (*reinterpret_cast<const lane_vec8*>((buf)[g].w))

// One group alone: upward it expects e and writes ~e, downward it expects ~l
// and writes l; false (nothing stored) when it differs.
__attribute__((target("avx2"), always_inline)) inline bool lane_one_up(const lane_group& e_, uintptr_t a,
                                                                       lane_group& want, lane_group& got) {
    lane_vec e = *reinterpret_cast<const lane_vec*>(e_.w);
    lane_vec v = *reinterpret_cast<const volatile lane_vec*>(a);
    if (LANE_DIFFERS(v, e)) [[unlikely]] {
        *reinterpret_cast<lane_vec*>(want.w) = e;
        *reinterpret_cast<lane_vec*>(got.w) = v;
        return false;
    }
    *reinterpret_cast<volatile lane_vec*>(a) = ~e;
    return true;
}
__attribute__((target("avx2"), always_inline)) inline bool lane_one_down(const lane_group& l_, uintptr_t a,
                                                                         lane_group& want, lane_group& got) {
    lane_vec l = *reinterpret_cast<const lane_vec*>(l_.w);
    lane_vec v = *reinterpret_cast<const volatile lane_vec*>(a);
    if (LANE_DIFFERS(v, ~l)) [[unlikely]] {
        *reinterpret_cast<lane_vec*>(want.w) = ~l;
        *reinterpret_cast<lane_vec*>(got.w) = v;
        return false;
    }
    *reinterpret_cast<volatile lane_vec*>(a) = l;
    return true;
}

LANE_AVX2 void lane_block_fill_avx2(lane_chain_starts& s, const lane_group* buf, uintptr_t address) {
    uint32_t g = 0;
    if (address & 16) {
        *reinterpret_cast<volatile lane_vec*>(address) = *reinterpret_cast<const lane_vec*>(buf[0].w);
        g = 1;
    }
#pragma GCC unroll 4
    for (; g + 2 <= lane_block_groups; g += 2) LANE8_STORE(address + 16 * g, LANE_BUF8(buf, g));
    if (g < lane_block_groups)
        *reinterpret_cast<volatile lane_vec*>(address + 16 * g) = *reinterpret_cast<const lane_vec*>(buf[g].w);
    lane_jump_chains(lane_block_ahead, s);
}

LANE_AVX2 uint32_t lane_block_check_up_avx2(lane_chain_starts& s, const lane_group* buf, uintptr_t address,
                                            uint32_t from, lane_group& want, lane_group& got) {
    uint32_t g = from;
    if (g < lane_block_groups && ((address + 16 * g) & 16)) {
        if (!lane_one_up(buf[g], address + 16 * g, want, got)) return g;
        g++;
    }
#pragma GCC unroll 2
    for (; g + 2 <= lane_block_groups; g += 2) {
        uintptr_t a = address + 16 * g;
        lane_vec8 e = LANE_BUF8(buf, g);
        lane_vec8 v = LANE8_LOAD(a);
        if (LANE8_DIFFERS(v, e)) [[unlikely]] {
            if (LANE_DIFFERS(LANE_LOW(v), LANE_LOW(e))) {
                *reinterpret_cast<lane_vec*>(want.w) = LANE_LOW(e);
                *reinterpret_cast<lane_vec*>(got.w) = LANE_LOW(v);
                return g;
            }
            *reinterpret_cast<volatile lane_vec*>(a) = ~LANE_LOW(e);
            *reinterpret_cast<lane_vec*>(want.w) = LANE_HIGH(e);
            *reinterpret_cast<lane_vec*>(got.w) = LANE_HIGH(v);
            return g + 1;
        }
        LANE8_STORE(a, ~e);
    }
    if (g < lane_block_groups && !lane_one_up(buf[g], address + 16 * g, want, got)) return g;
    lane_jump_chains(lane_block_ahead, s);
    return lane_block_groups;
}

LANE_AVX2 uint32_t lane_block_check_down_avx2(lane_chain_starts& s, const lane_group* buf, uintptr_t address,
                                              uint32_t from, lane_group& want, lane_group& got) {
    // g: the number of groups left, the highest of them g - 1.
    uint32_t g = from + 1;
    if (g && !((address + 16 * (g - 1)) & 16)) {
        if (!lane_one_down(buf[g - 1], address + 16 * (g - 1), want, got)) return g - 1;
        g--;
    }
#pragma GCC unroll 2
    for (; g >= 2; g -= 2) {
        uintptr_t a = address + 16 * (g - 2);
        lane_vec8 l = LANE_BUF8(buf, g - 2);
        lane_vec8 v = LANE8_LOAD(a);
        if (LANE8_DIFFERS(v, ~l)) [[unlikely]] {
            if (LANE_DIFFERS(LANE_HIGH(v), ~LANE_HIGH(l))) {
                *reinterpret_cast<lane_vec*>(want.w) = ~LANE_HIGH(l);
                *reinterpret_cast<lane_vec*>(got.w) = LANE_HIGH(v);
                return g - 1;
            }
            *reinterpret_cast<volatile lane_vec*>(a + 16) = LANE_HIGH(l);
            *reinterpret_cast<lane_vec*>(want.w) = ~LANE_LOW(l);
            *reinterpret_cast<lane_vec*>(got.w) = LANE_LOW(v);
            return g - 2;
        }
        LANE8_STORE(a, l);
    }
    if (g && !lane_one_down(buf[0], address, want, got)) return 0;
    lane_jump_chains(lane_block_back, s);
    return lane_block_groups;
}

// Test 5 on the AVX2 path when its blocks start on 32 bytes: the next block
// is generated a piece at a time between the pieces of the current one that
// go to memory, into the other block of the room. A whole block's
// generation is far longer than the processor looks ahead, so generating and
// then walking takes turns between computing and waiting on memory; in
// pieces the two overlap. `gen` holds the next block's chains as far as
// generated and `done` the pieces done: a check that meets a differing group
// returns (as the walks above do) with both kept, and the caller takes the
// block up again after the report.
LANE_AVX2 void lane_fill_beside(const lane_group* buf, uintptr_t address, const lane_chain_starts& gen,
                                lane_group* next) {
    lane_vec8 c[4];
    lane_load_chains(gen, c);
    for (uint32_t it = 0; it < lane_pieces; it++) {
        const uintptr_t a = address + 16 * lane_piece_groups * it;
        const lane_group* b = buf + lane_piece_groups * it;
#pragma GCC unroll 8
        for (uint32_t g = 0; g < lane_piece_groups; g += 2) LANE8_STORE(a + 16 * g, LANE_BUF8(b, g));
        lane_piece(c, next, it);
    }
}

LANE_AVX2 uint32_t lane_check_up_beside(const lane_group* buf, uintptr_t address, uint32_t from,
                                        lane_chain_starts& gen, uint32_t& done, lane_group* next,
                                        lane_group& want, lane_group& got) {
    lane_vec8 c[4];
    lane_load_chains(gen, c);
    uint32_t g = from;
    for (; done < lane_pieces; done++) {
        const uint32_t end = lane_piece_groups * (done + 1);
        if (g & 1) {   // the upper group of a pair whose lower one was reported
            if (!lane_one_up(buf[g], address + 16 * g, want, got)) {
                lane_save_chains(gen, c);
                return g;
            }
            g++;
        }
        for (; g < end; g += 2) {
            uintptr_t a = address + 16 * g;
            lane_vec8 e = LANE_BUF8(buf, g);
            lane_vec8 v = LANE8_LOAD(a);
            if (LANE8_DIFFERS(v, e)) [[unlikely]] {
                lane_save_chains(gen, c);
                if (LANE_DIFFERS(LANE_LOW(v), LANE_LOW(e))) {
                    *reinterpret_cast<lane_vec*>(want.w) = LANE_LOW(e);
                    *reinterpret_cast<lane_vec*>(got.w) = LANE_LOW(v);
                    return g;
                }
                *reinterpret_cast<volatile lane_vec*>(a) = ~LANE_LOW(e);
                *reinterpret_cast<lane_vec*>(want.w) = LANE_HIGH(e);
                *reinterpret_cast<lane_vec*>(got.w) = LANE_HIGH(v);
                return g + 1;
            }
            LANE8_STORE(a, ~e);
        }
        lane_piece(c, next, done);
    }
    return lane_block_groups;
}

// Downward from group `from` (none when it is 0xFFFFFFFF); the pieces of
// memory go from the top, the next (lower) block is generated upward.
LANE_AVX2 uint32_t lane_check_down_beside(const lane_group* buf, uintptr_t address, uint32_t from,
                                          lane_chain_starts& gen, uint32_t& done, lane_group* next,
                                          lane_group& want, lane_group& got) {
    lane_vec8 c[4];
    lane_load_chains(gen, c);
    uint32_t g = from + 1;   // the number of groups left, the highest of them g - 1
    for (; done < lane_pieces; done++) {
        const uint32_t end = lane_block_groups - lane_piece_groups * (done + 1);
        if (g & 1) {   // the lower group of a pair whose upper one was reported
            if (!lane_one_down(buf[g - 1], address + 16 * (g - 1), want, got)) {
                lane_save_chains(gen, c);
                return g - 1;
            }
            g--;
        }
        for (; g > end; g -= 2) {
            uintptr_t a = address + 16 * (g - 2);
            lane_vec8 l = LANE_BUF8(buf, g - 2);
            lane_vec8 v = LANE8_LOAD(a);
            if (LANE8_DIFFERS(v, ~l)) [[unlikely]] {
                lane_save_chains(gen, c);
                if (LANE_DIFFERS(LANE_HIGH(v), ~LANE_HIGH(l))) {
                    *reinterpret_cast<lane_vec*>(want.w) = ~LANE_HIGH(l);
                    *reinterpret_cast<lane_vec*>(got.w) = LANE_HIGH(v);
                    return g - 1;
                }
                *reinterpret_cast<volatile lane_vec*>(a + 16) = LANE_HIGH(l);
                *reinterpret_cast<lane_vec*>(want.w) = ~LANE_LOW(l);
                *reinterpret_cast<lane_vec*>(got.w) = LANE_LOW(v);
                return g - 2;
            }
            LANE8_STORE(a, l);
        }
        lane_piece(c, next, done);
    }
    return lane_block_groups;
}

// The walks of the path: four chains (SSE2) or eight (AVX2).
inline void lane_do_fill(lane_chain_starts& s, const lane_group* buf, uintptr_t address) {
    if (s.n == lane_chains_avx2)
        lane_block_fill_avx2(s, buf, address);
    else
        lane_block_fill(s, buf, address);
}
inline uint32_t lane_do_check_up(lane_chain_starts& s, const lane_group* buf, uintptr_t address, uint32_t from,
                                 lane_group& want, lane_group& got) {
    return s.n == lane_chains_avx2 ? lane_block_check_up_avx2(s, buf, address, from, want, got)
                                   : lane_block_check_up(s, buf, address, from, want, got);
}
inline uint32_t lane_do_check_down(lane_chain_starts& s, const lane_group* buf, uintptr_t address,
                                   uint32_t from, lane_group& want, lane_group& got) {
    return s.n == lane_chains_avx2 ? lane_block_check_down_avx2(s, buf, address, from, want, got)
                                   : lane_block_check_down(s, buf, address, from, want, got);
}

// The one-chain loops, for runs shorter than a block.
__attribute__((target("sse2"), always_inline)) inline uintptr_t lane_fill1(lane_state& state, uintptr_t address,
                                                                          uint32_t groups, bool frozen) {
    lane_vec l = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    for (uint32_t g = 0; g < groups; g++, address += 16) {
        *reinterpret_cast<volatile lane_vec*>(address) = l;
        if (!frozen) LANE_STEP(l);
    }
    for (int k = 0; k < 4; k++) state.lane[k] = l[k];
    return address;
}

__attribute__((target("sse2"), always_inline)) inline uintptr_t lane_check_up1(lane_state& state,
                                                                              uintptr_t address, uint32_t groups,
                                                                              bool frozen, uint8_t admit) {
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

// A stream of bus stress in blocks: the stream's chains and buffer, the
// block's place in it, and how many of its groups have gone to memory
// (lane_block_groups: none left, the next block starts at s).
struct lane_source {
    lane_chain_starts* s;
    lane_group* room;
    lane_group* buf;
    uint32_t used;
};

// The next block of a source whose next group is at `address`.
__attribute__((target("sse2"), always_inline)) inline void lane_next_block(lane_source& src, uintptr_t address) {
    src.buf = lane_place(src.room, address);
    lane_generate(*src.s, src.buf);
    lane_jump_chains(lane_block_ahead, *src.s);
    src.used = 0;
}

// The next run of a burst from a source whose next group is at `address`:
// at most `groups` groups, all in the current block (the next block generated
// when this one is used up). Points `b` at them and counts them used.
__attribute__((target("sse2"), always_inline)) inline uint32_t lane_take_run(lane_source& src, uintptr_t address,
                                                                             uint32_t groups, const lane_group*& b) {
    if (src.used == lane_block_groups) lane_next_block(src, address);
    uint32_t n = lane_block_groups - src.used;
    if (n > groups) n = groups;
    b = src.buf + src.used;
    src.used += n;
    return n;
}

// The state of a source's next group.
inline void lane_source_state(const lane_source& src, lane_state& state) {
    const lane_group& g = src.used < lane_block_groups ? src.buf[src.used] : src.s->c[0];
    for (int k = 0; k < 4; k++) state.lane[k] = g.w[k];
}

// A writing burst of `groups` from blocks.
__attribute__((target("sse2"), always_inline)) inline uintptr_t lane_fill_from(lane_source& src, uintptr_t address,
                                                                              uint32_t groups) {
    while (groups) {
        const lane_group* b;
        const uint32_t n = lane_take_run(src, address, groups, b);
        for (uint32_t g = 0; g < n; g++, address += 16)
            *reinterpret_cast<volatile lane_vec*>(address) = *reinterpret_cast<const lane_vec*>(b[g].w);
        groups -= n;
    }
    return address;
}

// One group checked alone (reports with admit 0), then its complement stored.
__attribute__((target("sse2"), always_inline)) inline void lane_check_one(uintptr_t address, const lane_group& b) {
    lane_vec e = *reinterpret_cast<const lane_vec*>(b.w);
    lane_vec v = *reinterpret_cast<const volatile lane_vec*>(address);
    if (LANE_DIFFERS(v, e)) [[unlikely]] {
        lane_group want, got;
        *reinterpret_cast<lane_vec*>(want.w) = e;
        *reinterpret_cast<lane_vec*>(got.w) = v;
        lane_report(address, want, got, 0);
        e = *reinterpret_cast<lane_vec*>(want.w);
    }
    *reinterpret_cast<volatile lane_vec*>(address) = ~e;
}

// A checking burst of `groups` from blocks (reports with admit 0).
__attribute__((target("sse2"), always_inline)) inline uintptr_t lane_check_from(lane_source& src,
                                                                               uintptr_t address, uint32_t groups) {
    while (groups) {
        const lane_group* b;
        const uint32_t n = lane_take_run(src, address, groups, b);
        for (uint32_t g = 0; g < n; g++, address += 16) lane_check_one(address, b[g]);
        groups -= n;
    }
    return address;
}

// The same bursts with AVX2: 32 bytes (two groups) at a time where both
// groups lie in one aligned 32 bytes (a block is placed alike, so its groups
// follow memory's alignment), the first and last group of a run alone where
// their partner is outside it.
__attribute__((target("avx2"), always_inline)) inline uintptr_t lane_fill_from_avx2(lane_source& src,
                                                                                   uintptr_t address,
                                                                                   uint32_t groups) {
    while (groups) {
        const lane_group* b;
        const uint32_t n = lane_take_run(src, address, groups, b);
        uint32_t g = 0;
        if (address & 16) {
            *reinterpret_cast<volatile lane_vec*>(address) = *reinterpret_cast<const lane_vec*>(b[0].w);
            g = 1;
        }
        for (; g + 2 <= n; g += 2) LANE8_STORE(address + 16 * g, LANE_BUF8(b, g));
        if (g < n)
            *reinterpret_cast<volatile lane_vec*>(address + 16 * g) = *reinterpret_cast<const lane_vec*>(b[g].w);
        address += 16 * n;
        groups -= n;
    }
    return address;
}

// Two groups that differ somewhere, from the one 32-byte load: the lower
// group reported and stored, then the upper one.
__attribute__((target("sse2"), force_align_arg_pointer, noinline, cold)) void lane_pair_report(
    uintptr_t address, lane_group* want, const lane_group* got) {
    for (int h = 0; h < 2; h++) {
        lane_report(address + 16 * h, want[h], got[h], 0);
        *reinterpret_cast<volatile lane_vec*>(address + 16 * h) = ~*reinterpret_cast<lane_vec*>(want[h].w);
    }
}

__attribute__((target("avx2"), always_inline)) inline uintptr_t lane_check_from_avx2(lane_source& src,
                                                                                    uintptr_t address,
                                                                                    uint32_t groups) {
    while (groups) {
        const lane_group* b;
        const uint32_t n = lane_take_run(src, address, groups, b);
        uint32_t g = 0;
        if (address & 16) {
            lane_check_one(address, b[0]);
            g = 1;
        }
        for (; g + 2 <= n; g += 2) {
            uintptr_t a = address + 16 * g;
            lane_vec8 e = LANE_BUF8(b, g);
            lane_vec8 v = LANE8_LOAD(a);
            if (LANE8_DIFFERS(v, e)) [[unlikely]] {
                alignas(32) lane_group want[2], got[2];
                *reinterpret_cast<lane_vec8*>(want[0].w) = e;
                *reinterpret_cast<lane_vec8*>(got[0].w) = v;
                lane_pair_report(a, want, got);
                continue;
            }
            LANE8_STORE(a, ~e);
        }
        if (g < n) lane_check_one(address + 16 * g, b[g]);
        address += 16 * n;
        groups -= n;
    }
    return address;
}

// Bus stress's bursts in one call: the bursts are 8 to 32 groups, and a call
// per burst (with its check of the vector state) cost a good part of them.
// A stream of a block or more is taken from blocks of its own (the two
// streams of a CPU have a buffer each); a shorter one runs the one-chain
// loop, which costs less than starting the chains. The one loop, for each
// path's way of taking groups from the blocks:
#define LANE_BURSTS(name, attributes, fill_from, check_from)                                                      \
    attributes uint32_t name(lane_state& wr, uintptr_t& wp, uint32_t& wleft, lane_state& ck, uintptr_t& cp,      \
                             uint32_t& cleft, uint32_t d, uint32_t pairs, uint32_t chains, lane_cpu_area* area) { \
        constexpr uint32_t bg = lane_block_groups;                                                              \
        const bool wblocks = area && wleft >= bg, cblocks = area && cleft >= bg;                                \
        lane_source w{area ? &area->s[0] : nullptr, area ? area->room : nullptr, nullptr, bg};                  \
        lane_source c{area ? &area->s[1] : nullptr, area ? area->room + lane_room : nullptr, nullptr, bg};      \
        if (wblocks) lane_start(*w.s, wr, chains);                                                          \
        if (cblocks) lane_start(*c.s, ck, chains);                                                          \
        uint32_t done = 0;                                                                                      \
        for (; done < pairs && (wleft || cleft); done++) {                                                      \
            if (wleft) {                                                                                        \
                uint32_t g = wleft < d ? wleft : d;                                                             \
                wp = wblocks ? fill_from(w, wp, g) : lane_fill1(wr, wp, g, false);                              \
                wleft -= g;                                                                                     \
            }                                                                                                   \
            if (cleft) {                                                                                        \
                uint32_t g = cleft < d ? cleft : d;                                                             \
                cp = cblocks ? check_from(c, cp, g) : lane_check_up1(ck, cp, g, false, 0);                      \
                cleft -= g;                                                                                     \
            }                                                                                                   \
        }                                                                                                       \
        if (wblocks) lane_source_state(w, wr);                                                                  \
        if (cblocks) lane_source_state(c, ck);                                                                  \
        return done;                                                                                            \
    }
LANE_BURSTS(lane_bursts_sse2, LANE_SSE2, lane_fill_from, lane_check_from)
LANE_BURSTS(lane_bursts_avx2, LANE_AVX2, lane_fill_from_avx2, lane_check_from_avx2)

// The two blocks of the room, for test 5's AVX2 path (both start on 32 bytes).
inline lane_group* lane_half(lane_cpu_area& area, uint32_t k) { return area.room + k * lane_room; }

LANE_SSE2 uintptr_t lane_fill_sse2(lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                                   uint32_t chains, lane_cpu_area* st) {
    if (st && !frozen && groups >= lane_block_groups && chains == lane_chains_avx2 && !(address & 16)) {
        // Each block goes to memory while the next one is generated; after
        // the last, the next (unused) block's first group is the state.
        lane_chain_starts& s = st->s[0];
        uint32_t k = 0;
        lane_start(s, state, chains);
        lane_generate_avx2(s, lane_half(*st, k));
        lane_jump_chains(lane_block_ahead, s);
        for (; groups >= lane_block_groups; groups -= lane_block_groups, address += 16 * lane_block_groups, k ^= 1) {
            lane_fill_beside(lane_half(*st, k), address, s, lane_half(*st, k ^ 1));
            lane_jump_chains(lane_block_ahead, s);
        }
        for (int i = 0; i < 4; i++) state.lane[i] = lane_half(*st, k)[0].w[i];
    } else if (st && !frozen && groups >= lane_block_groups) {
        lane_chain_starts& s = st->s[0];
        lane_start(s, state, chains);
        for (; groups >= lane_block_groups; groups -= lane_block_groups, address += 16 * lane_block_groups) {
            lane_group* buf = lane_place(st->room, address);
            lane_generate(s, buf);
            lane_do_fill(s, buf, address);
        }
        for (int k = 0; k < 4; k++) state.lane[k] = s.c[0].w[k];
    }
    return lane_fill1(state, address, groups, frozen);
}

LANE_SSE2 uintptr_t lane_check_up_sse2(lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                                       uint8_t admit, uint32_t chains, lane_cpu_area* st) {
    if (st && !frozen && groups >= lane_block_groups && chains == lane_chains_avx2 && !(address & 16)) {
        lane_chain_starts& s = st->s[0];
        lane_group want, got;
        uint32_t k = 0;
        lane_start(s, state, chains);
        lane_generate_avx2(s, lane_half(*st, k));
        lane_jump_chains(lane_block_ahead, s);
        for (; groups >= lane_block_groups; groups -= lane_block_groups, address += 16 * lane_block_groups, k ^= 1) {
            st->s[1] = s;
            uint32_t done = 0;
            for (uint32_t g = 0; (g = lane_check_up_beside(lane_half(*st, k), address, g, st->s[1], done,
                                                          lane_half(*st, k ^ 1), want, got)) < lane_block_groups;
                 g++) {
                lane_report(address + 16 * g, want, got, admit);
                *reinterpret_cast<volatile lane_vec*>(address + 16 * g) = ~*reinterpret_cast<lane_vec*>(want.w);
            }
            lane_jump_chains(lane_block_ahead, s);
        }
        for (int i = 0; i < 4; i++) state.lane[i] = lane_half(*st, k)[0].w[i];
    } else if (st && !frozen && groups >= lane_block_groups) {
        lane_chain_starts& s = st->s[0];
        lane_group want, got;
        lane_start(s, state, chains);
        for (; groups >= lane_block_groups; groups -= lane_block_groups, address += 16 * lane_block_groups) {
            lane_group* buf = lane_place(st->room, address);
            lane_generate(s, buf);
            for (uint32_t g = 0; (g = lane_do_check_up(s, buf, address, g, want, got)) < lane_block_groups; g++) {
                lane_report(address + 16 * g, want, got, admit);
                *reinterpret_cast<volatile lane_vec*>(address + 16 * g) = ~*reinterpret_cast<lane_vec*>(want.w);
            }
        }
        for (int k = 0; k < 4; k++) state.lane[k] = s.c[0].w[k];
    }
    return lane_check_up1(state, address, groups, frozen, admit);
}

LANE_SSE2 uintptr_t lane_check_down_sse2(lane_state& state, uintptr_t address, uint32_t groups,
                                         bool frozen, uint8_t admit, uint32_t chains, lane_cpu_area* st) {
    uintptr_t a = address + static_cast<uintptr_t>(groups) * 16;
    if (st && !frozen && groups >= lane_block_groups && chains == lane_chains_avx2 && !(a & 16)) {
        // From the highest block down, each generated while the one above it
        // goes to memory; after a block the state is its lowest group's.
        lane_chain_starts& s = st->s[0];
        lane_group want, got;
        uint32_t k = 0;
        lane_start(s, state, chains);
        lane_jump_chains(lane_block_back, s);
        lane_generate_avx2(s, lane_half(*st, k));
        lane_jump_chains(lane_block_back, s);
        for (; groups >= lane_block_groups; groups -= lane_block_groups, k ^= 1) {
            a -= 16 * lane_block_groups;
            st->s[1] = s;
            uint32_t done = 0;
            for (uint32_t g = lane_block_groups - 1;
                 (g = lane_check_down_beside(lane_half(*st, k), a, g, st->s[1], done, lane_half(*st, k ^ 1), want,
                                             got)) < lane_block_groups;
                 g--) {
                lane_report(a + 16 * g, want, got, admit);
                *reinterpret_cast<volatile lane_vec*>(a + 16 * g) = ~*reinterpret_cast<lane_vec*>(want.w);
            }
            for (int i = 0; i < 4; i++) state.lane[i] = lane_half(*st, k)[0].w[i];
            lane_jump_chains(lane_block_back, s);
        }
    } else if (st && !frozen && groups >= lane_block_groups) {
        // Each block is generated upward from its lowest group, whose state
        // is the state above the block walked back over it, and checked from
        // its highest group; after it the state is its lowest group's, chain
        // 0's start.
        lane_chain_starts& s = st->s[0];
        lane_group want, got;
        lane_start(s, state, chains);
        lane_jump_chains(lane_block_back, s);
        for (; groups >= lane_block_groups; groups -= lane_block_groups) {
            a -= 16 * lane_block_groups;
            for (int k = 0; k < 4; k++) state.lane[k] = s.c[0].w[k];
            lane_group* buf = lane_place(st->room, a);
            lane_generate(s, buf);
            // After a report at group 0, g - 1 wraps to the largest value:
            // the walk then checks nothing and moves s on.
            for (uint32_t g = lane_block_groups - 1;
                 (g = lane_do_check_down(s, buf, a, g, want, got)) < lane_block_groups; g--) {
                lane_report(a + 16 * g, want, got, admit);
                *reinterpret_cast<volatile lane_vec*>(a + 16 * g) = ~*reinterpret_cast<lane_vec*>(want.w);
            }
        }
    }
    lane_vec l = {state.lane[0], state.lane[1], state.lane[2], state.lane[3]};
    for (; groups; groups--) {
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

// The calling CPU's streams; none (the one-chain loops) for a number out of range.
#ifdef DRVK_HOSTED
// On the host the CPUs are threads of one process: its own data.
lane_cpu_area lane_areas[max_cpus];
lane_cpu_area* lane_area_of(int cpu) { return cpu >= 0 && cpu < max_cpus ? &lane_areas[cpu] : nullptr; }
#else
// The rooms follow the stacks of the CPUs found, in the part of the stack
// area that CPUs not found leave unused (the program's image reserves stacks
// for the most CPUs it supports). They are not on a stack, since the
// application processors' stacks are 2 KB and a block does not fit there
// beside what a report needs; and a static array for every CPU the program
// supports would grow the image past what a 32-bit EFI loader placed in a
// small machine (measured: 1.45 MB refused under OVMF with 64 MB, 0.96 MB
// loaded). program_image_size counts them, so they are never under test.
uintptr_t lane_rooms_start(int cpus) {
    const uintptr_t stacks_end = program_stacks() + cpu0_stack_size + uintptr_t(cpus - 1) * ap_stack_size;
    return (stacks_end + 63) & ~uintptr_t{63};
}

lane_cpu_area* lane_area_of(int cpu) {
    const int n = cpus_found < 1 ? 1 : cpus_found > max_cpus ? max_cpus : cpus_found;
    if (cpu < 0 || cpu >= n || !lane_rooms_end(n)) return nullptr;
    return reinterpret_cast<lane_cpu_area*>(lane_rooms_start(n)) + cpu;
}
#endif

#endif

}  // namespace

uint8_t lane_path = lane_path_plain;
uint8_t multiply_sse41;

void lane_choose_path(uint32_t cpuid1_edx, uint32_t cpuid1_ecx, uint32_t cpuid7_ebx) {
    lane_path = lane_path_plain;
    multiply_sse41 = 0;
#ifndef DRVK_FAULT_MODEL
    if (!(cpuid1_edx & alg::feature_sse2)) return;
    lane_path = lane_path_sse2;
    multiply_sse41 = (cpuid1_ecx & alg::feature2_sse41) ? 1 : 0;
    // AVX2 needs XSAVE (to switch the AVX state on in XCR0), AVX and AVX2.
    const uint32_t avx = alg::feature2_xsave | alg::feature2_avx;
    if ((cpuid1_ecx & avx) != avx || !(cpuid7_ebx & alg::feature7_avx2)) return;
#ifndef DRVK_HOSTED
    // XCR0 must accept the SSE and AVX state (leaf 0xD sub-leaf 0 EAX).
    if (platform::cpuid(0).eax < 0xD || (platform::cpuid(0xD, 0).eax & 6) != 6) return;
#endif
    lane_path = lane_path_avx2;
#else
    (void)cpuid1_edx, (void)cpuid1_ecx, (void)cpuid7_ebx;
#endif
}

const char* lane_path_name() {
    return lane_path == lane_path_avx2 ? "AVX2" : lane_path == lane_path_sse2 ? "SSE2" : "32-bit";
}

uintptr_t lane_fill(int cpu, lane_state& state, uintptr_t address, uint32_t groups, bool frozen) {
#ifndef DRVK_FAULT_MODEL
    if (!frozen && groups >= lane_block_groups && alg::avx2_usable())
        return lane_fill_sse2(state, address, groups, frozen, lane_chains_avx2, lane_area_of(cpu));
    if (alg::sse2_usable()) return lane_fill_sse2(state, address, groups, frozen, lane_chains, lane_area_of(cpu));
#else
    (void)cpu;
#endif
    return lane_fill_plain(state, address, groups, frozen);
}

uintptr_t lane_check_up(int cpu, lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                        uint8_t admit) {
#ifndef DRVK_FAULT_MODEL
    if (!frozen && groups >= lane_block_groups && alg::avx2_usable())
        return lane_check_up_sse2(state, address, groups, frozen, admit, lane_chains_avx2, lane_area_of(cpu));
    if (alg::sse2_usable())
        return lane_check_up_sse2(state, address, groups, frozen, admit, lane_chains, lane_area_of(cpu));
#else
    (void)cpu;
#endif
    return lane_check_up_plain(state, address, groups, frozen, admit);
}

uintptr_t lane_check_down(int cpu, lane_state& state, uintptr_t address, uint32_t groups, bool frozen,
                          uint8_t admit) {
#ifndef DRVK_FAULT_MODEL
    if (!frozen && groups >= lane_block_groups && alg::avx2_usable())
        return lane_check_down_sse2(state, address, groups, frozen, admit, lane_chains_avx2, lane_area_of(cpu));
    if (alg::sse2_usable())
        return lane_check_down_sse2(state, address, groups, frozen, admit, lane_chains, lane_area_of(cpu));
#else
    (void)cpu;
#endif
    return lane_check_down_plain(state, address, groups, frozen, admit);
}

uint32_t lane_bursts(int cpu, lane_state& wr, uintptr_t& wp, uint32_t& wleft, lane_state& ck, uintptr_t& cp,
                     uint32_t& cleft, uint32_t d, uint32_t pairs) {
#ifndef DRVK_FAULT_MODEL
    if (alg::avx2_usable())
        return lane_bursts_avx2(wr, wp, wleft, ck, cp, cleft, d, pairs, lane_chains_avx2, lane_area_of(cpu));
    if (alg::sse2_usable())
        return lane_bursts_sse2(wr, wp, wleft, ck, cp, cleft, d, pairs, lane_chains, lane_area_of(cpu));
#else
    (void)cpu;
#endif
    uint32_t done = 0;
    for (; done < pairs && (wleft || cleft); done++) {
        if (wleft) {
            uint32_t g = wleft < d ? wleft : d;
            wp = lane_fill_plain(wr, wp, g, false);
            wleft -= g;
        }
        if (cleft) {
            uint32_t g = cleft < d ? cleft : d;
            cp = lane_check_up_plain(ck, cp, g, false, 0);
            cleft -= g;
        }
    }
    return done;
}

uintptr_t lane_rooms_end(int cpus) {
#if defined(DRVK_HOSTED) || defined(DRVK_FAULT_MODEL)
    (void)cpus;
    return 0;
#else
    if (cpus < 1) cpus = 1;
    const uintptr_t end = lane_rooms_start(cpus) + uintptr_t(cpus) * sizeof(lane_cpu_area);
    return end <= program_end() ? end : 0;
#endif
}
