// Moving inversions: fill, walk up checking and complementing, walk down
// checking and restoring. Three pattern sources: a fixed pair, the lane
// stream, and a rotating 32-bit pattern.
#include "algorithms/sse2_paths.h"
#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

namespace {

using alg::ticker;

void check_up_words(uintptr_t s, uintptr_t n, uint32_t expect, uint32_t write) {
    for (; n; n--, s += 4) {
        uint32_t v = tmem::load32(s);
        if (v != expect) [[unlikely]]
            alg::data_error(s, expect, v, 1);
        tmem::store32(s, write);
    }
}

void check_down_words(uintptr_t e, uintptr_t n, uint32_t expect, uint32_t write) {
    for (; n; n--, e -= 4) {
        uint32_t v = tmem::load32(e);
        if (v != expect) [[unlikely]]
            alg::data_error(e, expect, v, 1);
        tmem::store32(e, write);
    }
}

// With SSE2 the whole 16-byte groups of a block go four words at a time and
// only the loose words at its ends one by one.
void check_up(uintptr_t s, uintptr_t e, uint32_t expect, uint32_t write) {
    uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
    if (n >= 4 && alg::sse2_usable()) {
        uintptr_t h = alg::words_below_groups(s, n);
        check_up_words(s, h, expect, write);
        s += 4 * h, n -= h;
        alg::sse2_check_up(s, n / 4, expect, write);
        s += 16 * (n / 4), n %= 4;
    }
#endif
    check_up_words(s, n, expect, write);
}

void check_down(uintptr_t s, uintptr_t e, uint32_t expect, uint32_t write) {
    uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
    if (n >= 4 && alg::sse2_usable()) {
        uintptr_t t = alg::words_above_groups(e, n);
        check_down_words(e, t, expect, write);
        e -= 4 * t, n -= t;
        alg::sse2_check_down(e + 4 - 16 * (n / 4), n / 4, expect, write);
        e -= 16 * (n / 4), n %= 4;
    }
#endif
    check_down_words(e, n, expect, write);
}

// The rotating pattern: word by word, and with SSE2 as above. Each takes
// the pattern where the walk stands and returns it where the walk ends.
uint32_t rotate_fill_words(uintptr_t s, uintptr_t n, uint32_t q) {
    for (; n; n--, s += 4) {
        tmem::store32(s, q);
        q = rotate_left(q, 1);
    }
    return q;
}

uint32_t rotate_up_words(uintptr_t s, uintptr_t n, uint32_t q) {
    for (; n; n--, s += 4) {
        uint32_t v = tmem::load32(s);
        if (v != q) [[unlikely]]
            alg::data_error(s, q, v, 1);
        tmem::store32(s, ~q);
        q = rotate_left(q, 1);
    }
    return q;
}

uint32_t rotate_down_words(uintptr_t e, uintptr_t n, uint32_t q) {
    for (; n; n--, e -= 4) {
        q = rotate_right(q, 1);
        uint32_t v = tmem::load32(e);
        if (v != q) [[unlikely]]
            alg::data_error(e, q, v, 1);
        tmem::store32(e, ~q);
    }
    return q;
}

template <class Words, class Groups>
uint32_t rotate_upward(uintptr_t s, uintptr_t e, uint32_t q, Words words, [[maybe_unused]] Groups groups) {
    uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
    if (n >= 4 && alg::sse2_usable()) {
        uintptr_t h = alg::words_below_groups(s, n);
        q = words(s, h, q);
        s += 4 * h, n -= h;
        q = groups(s, n / 4, q);
        s += 16 * (n / 4), n %= 4;
    }
#endif
    return words(s, n, q);
}

uint32_t rotate_fill(uintptr_t s, uintptr_t e, uint32_t q) {
#ifndef DRVK_FAULT_MODEL
    if (alg::avx2_usable()) return rotate_upward(s, e, q, rotate_fill_words, alg::avx2_rotate_fill);
    return rotate_upward(s, e, q, rotate_fill_words, alg::sse2_rotate_fill);
#else
    return rotate_upward(s, e, q, rotate_fill_words, 0);
#endif
}

uint32_t rotate_up(uintptr_t s, uintptr_t e, uint32_t q) {
#ifndef DRVK_FAULT_MODEL
    if (alg::avx2_usable()) return rotate_upward(s, e, q, rotate_up_words, alg::avx2_rotate_check_up);
    return rotate_upward(s, e, q, rotate_up_words, alg::sse2_rotate_check_up);
#else
    return rotate_upward(s, e, q, rotate_up_words, 0);
#endif
}

uint32_t rotate_down(uintptr_t s, uintptr_t e, uint32_t q) {
    uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
    if (n >= 4 && alg::sse2_usable()) {
        uintptr_t t = alg::words_above_groups(e, n);
        q = rotate_down_words(e, t, q);
        e -= 4 * t, n -= t;
        q = (alg::avx2_usable() ? alg::avx2_rotate_check_down
                                : alg::sse2_rotate_check_down)(e + 4 - 16 * (n / 4), n / 4, q);
        e -= 16 * (n / 4), n %= 4;
    }
#endif
    return rotate_down_words(e, n, q);
}

// A chunk cut for the lane stream: loose head words below the first 16-byte
// boundary, whole groups, loose tail words after them.
struct lane_split {
    uintptr_t head = 0;
    uint32_t head_words = 0;
    uintptr_t at = 0;
    uint32_t groups = 0;
    uintptr_t tail = 0;
    uint32_t tail_words = 0;
};

lane_split split16(uintptr_t first, uintptr_t last) {
    lane_split sp;
    sp.head = first;
    uintptr_t a = (first + 15) & ~uintptr_t{15};
    if (a < first || last < a) {   // no group fits (or the round-up wrapped)
        sp.head_words = static_cast<uint32_t>(alg::words_between(first, last));
        return sp;
    }
    uintptr_t n = (last - a) / 4 + 1;
    sp.head_words = static_cast<uint32_t>((a - first) / 4);
    sp.at = a;
    sp.groups = static_cast<uint32_t>(n / 4);
    sp.tail = a + uintptr_t{16} * sp.groups;
    sp.tail_words = static_cast<uint32_t>(n % 4);
    return sp;
}

template <class Fn>
void each_word(uintptr_t a, uint32_t n, Fn&& fn) {
    for (; n; n--, a += 4) fn(a);
}

}  // namespace

uint32_t moving_inversions_pattern(int cpu, int iterations, uint32_t p1, uint32_t p2) {
    ticker t(cpu);
    show_pattern(cpu, p1);
    uint32_t nseg = window_segment_count;
    uintptr_t f, l;
    for (uint32_t i = 0; i < nseg; i++) {
        alg::chunk_of(cpu, i, 4, f, l);
        if (alg::walk_up(t, f, l, [p1](uintptr_t s, uintptr_t e) {
                tmem::fill32(s, alg::words_between(s, e), p1);
            }))
            return t.ticks;
    }
    for (int it = 0; it < iterations; it++) {
        flush_rendezvous_master(cpu);
        for (uint32_t i = 0; i < nseg; i++) {
            alg::chunk_of(cpu, i, 4, f, l);
            if (alg::walk_up(t, f, l, [=](uintptr_t s, uintptr_t e) { check_up(s, e, p1, p2); }))
                return t.ticks;
        }
        flush_rendezvous_master(cpu);
        for (uint32_t i = nseg; i-- > 0;) {
            alg::chunk_of(cpu, i, 4, f, l);
            if (alg::walk_down(t, f, l, [=](uintptr_t s, uintptr_t e) { check_down(s, e, p2, p1); }))
                return t.ticks;
        }
    }
    return t.ticks;
}

namespace {

// Blocks of group runs: block_groups groups at most per tick.
template <class Fn>
bool group_blocks_up(ticker& t, uintptr_t at, uint32_t groups, Fn&& fn) {
    if (groups == 0) return t.real_only();
    while (groups) {
        uint32_t g = groups > block_groups ? block_groups : groups;
        if (!t.counting()) fn(at, g);
        if (t.block()) return true;
        at += uintptr_t{16} * g;
        groups -= g;
    }
    return false;
}

template <class Fn>
bool group_blocks_down(ticker& t, uintptr_t at, uint32_t groups, Fn&& fn) {
    if (groups == 0) return t.real_only();
    while (groups) {
        uint32_t g = groups > block_groups ? block_groups : groups;
        groups -= g;
        if (!t.counting()) fn(at + uintptr_t{16} * groups, g);
        if (t.block()) return true;
    }
    return false;
}

}  // namespace

uint32_t moving_inversions_random_sequence(int cpu, uint8_t equal) {
    ticker t(cpu);
    bool frozen = equal != 0;
    uint32_t seed = 0;
    lane_state st{};
    uint32_t first = 0;
    if (!t.counting()) {
        seed = run_seed() * 0x12345678u;
        lane_seed(st, seed, frozen);
        first = st.lane[0];
    }
    show_pattern(cpu, first);
    const bool real = !t.counting();
#ifndef DRVK_FAULT_MODEL   // the coverage tool has no screen
    if (real && cpu == lead_cpu && trace_enabled) display_message(cpu, "random lanes: %s", lane_path_name());
#endif
    uint32_t nseg = window_segment_count;
    uintptr_t f, l;

    auto cut = [&](uint32_t i) {
        return alg::chunk_of(cpu, i, 16, f, l) ? split16(f, l) : lane_split{};
    };
    auto fill_loose = [first](uintptr_t a) { tmem::store32(a, first); };
    auto check_loose_up = [first](uintptr_t a) {
        uint32_t v = tmem::load32(a);
        if (v != first) [[unlikely]]
            alg::data_error(a, first, v, 1);
        tmem::store32(a, ~first);
    };
    auto check_loose_down = [first](uintptr_t a) {
        uint32_t v = tmem::load32(a);
        if (v != ~first) [[unlikely]]
            alg::data_error(a, ~first, v, 1);
        tmem::store32(a, first);
    };

    for (uint32_t i = 0; i < nseg; i++) {
        lane_split sp = cut(i);
        if (real) {
            each_word(sp.head, sp.head_words, fill_loose);
            each_word(sp.tail, sp.tail_words, fill_loose);
        }
        if (group_blocks_up(t, sp.at, sp.groups,
                            [&](uintptr_t at, uint32_t g) { lane_fill(cpu, st, at, g, frozen); }))
            return t.ticks;
    }

    flush_rendezvous_master(cpu);
    if (real) lane_seed(st, seed, frozen);

    for (uint32_t i = 0; i < nseg; i++) {
        lane_split sp = cut(i);
        if (real) {
            each_word(sp.head, sp.head_words, check_loose_up);
            each_word(sp.tail, sp.tail_words, check_loose_up);
        }
        if (group_blocks_up(t, sp.at, sp.groups,
                            [&](uintptr_t at, uint32_t g) { lane_check_up(cpu, st, at, g, frozen, 1); }))
            return t.ticks;
    }

    flush_rendezvous_master(cpu);

    // Down: tail words, the groups from the top (stepping the stream back),
    // then the head words.
    for (uint32_t i = nseg; i-- > 0;) {
        lane_split sp = cut(i);
        if (real) each_word(sp.tail, sp.tail_words, check_loose_down);
        if (sp.groups == 0) {
            if (real) each_word(sp.head, sp.head_words, check_loose_down);
            if (t.real_only()) return t.ticks;
            continue;
        }
        if (group_blocks_down(t, sp.at, sp.groups, [&](uintptr_t at, uint32_t g) {
                lane_check_down(cpu, st, at, g, frozen, 1);
            }))
            return t.ticks;
        if (real) each_word(sp.head, sp.head_words, check_loose_down);
    }
    return t.ticks;
}

uint32_t moving_inversions_32bit(int cpu, int iterations, int offset, int direction) {
    ticker t(cpu);
    uint32_t p0 = (uint32_t{1} << (offset & 31)) ^ (direction ? 0xFFFFFFFFu : 0u);
    show_pattern(cpu, p0);
    uint32_t nseg = window_segment_count;
    uintptr_t f, l;
    uint32_t p = p0;
    for (uint32_t i = 0; i < nseg; i++) {
        alg::chunk_of(cpu, i, 4, f, l);
        if (alg::walk_up(t, f, l, [&p](uintptr_t s, uintptr_t e) { p = rotate_fill(s, e, p); }))
            return t.ticks;
    }
    for (int it = 0; it < iterations; it++) {
        flush_rendezvous_master(cpu);
        p = p0;
        for (uint32_t i = 0; i < nseg; i++) {
            alg::chunk_of(cpu, i, 4, f, l);
            if (alg::walk_up(t, f, l, [&p](uintptr_t s, uintptr_t e) { p = rotate_up(s, e, p); }))
                return t.ticks;
        }
        p = ~p;
        flush_rendezvous_master(cpu);
        for (uint32_t i = nseg; i-- > 0;) {
            alg::chunk_of(cpu, i, 4, f, l);
            if (alg::walk_down(t, f, l, [&p](uintptr_t s, uintptr_t e) { p = rotate_down(s, e, p); }))
                return t.ticks;
        }
    }
    return t.ticks;
}
