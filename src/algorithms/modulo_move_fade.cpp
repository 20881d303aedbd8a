// Modulo 20, block move and bit fade.
#include "algorithms/sse2_paths.h"
#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

// Stage number most recently passed to bit_fade_stage, stored after each call. Phase 1 of
// fade_stage compares against it so a wait stage requested twice in a row is not waited twice. It
// starts at -1, so no real stage matches it before the first call.
int32_t last_fade_stage = -1;

namespace {

using alg::ticker;

// Index (0 .. modulus-1) of the word at s counted from first.
inline uint32_t index_of(uintptr_t first, uintptr_t s, uint32_t modulus) {
    // Counts 4-byte words from first, not bytes. Example: first 0x1000, s 0x1058 is 22 words on,
    // and with modulus 20 that is index 2.
    return static_cast<uint32_t>(((s - first) / 4) % modulus);
}

// First word at or after s whose index is `offset`, as a word count from s.
inline uint32_t skip_to(uintptr_t first, uintptr_t s, uint32_t modulus, uint32_t offset) {
    uint32_t k = index_of(first, s, modulus);
    // Example with modulus 20 and offset 5: index 2 gives 3 words ahead, index 7 gives 20 - 7 + 5
    // = 18, and index 5 gives 0, so s itself is marked.
    return k <= offset ? offset - k : modulus - k + offset;
}

}  // namespace

// Writes p1 to every word whose index within the chunk is off, and p2 to all other words on each
// of the repeats background walks. The last walk then checks that each marked word still holds p1.
// Returns the ticker's count.
uint32_t modulo_20_pass(int cpu, int repeats, uint32_t p1, uint32_t p2, int modulus, int offset) {
    ticker t(cpu);
    show_pattern(cpu, p1, offset);
    // A modulus below 1 becomes 1 so index_of never divides by zero. A negative offset becomes 0,
    // and larger offsets wrap, so offset 25 with modulus 20 marks index 5.
    if (modulus < 1) modulus = 1;
    const uint32_t mod = static_cast<uint32_t>(modulus);
    const uint32_t off = static_cast<uint32_t>(offset < 0 ? 0 : offset) % mod;
    // Example: repeats 3 gives 5 walks; walk 0 marks, walks 1 to 3 write the background, and walk
    // 4 checks. A negative repeats still gives one mark and one check walk.
    const int walks = 2 + (repeats > 0 ? repeats : 0);
    uint32_t nseg = window_segment_count;
    uintptr_t f, l;

    // Walks: 0 marks, 1 .. repeats fill the background, the last checks.
    for (int w = 0; w < walks; w++) {
        if (w == walks - 1) flush_rendezvous_master(cpu);
        for (uint32_t i = 0; i < nseg; i++) {
            bool has = alg::chunk_of(cpu, i, 4, f, l);
            // Indices count from the chunk start f, so the pattern restarts in each chunk. A chunk
            // needs at least mod words to hold one marked word.
            if (!has || alg::words_between(f, l) < mod) {
                // Too short for the pattern: the tick keeps the CPUs in step.
                if (t.real_only()) return t.ticks;
                continue;
            }
            bool stop;
            if (w == 0) {
                // The lambda keeps f, so each piece s..e handed out by walk_up continues the
                // chunk's index sequence instead of restarting at s.
                stop = alg::walk_up(t, f, l, [=](uintptr_t s, uintptr_t e) {
                    uintptr_t n = alg::words_between(s, e);
                    for (uintptr_t k = skip_to(f, s, mod, off); k < n; k += mod)
                        tmem::store32(s + 4 * k, p1);
                });
            } else if (w < walks - 1) {
                stop = alg::walk_up(t, f, l, [=](uintptr_t s, uintptr_t e) {
                    // Runs of background words between two marked words.
                    uint32_t k = index_of(f, s, mod);
                    uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
                    // The vector path receives the same starting index, offset and modulus as the
                    // scalar loop below, so both skip the same marked words.
                    if (alg::sse2_usable()) {
                        alg::sse2_modulo_background(s, n, k, off, mod, p2);
                        return;
                    }
#endif
                    while (n) {
                        // A marked word is stepped over untouched, and k wraps to 0 when it
                        // reaches mod.
                        if (k == off) {
                            s += 4, n--;
                            k = k + 1 == mod ? 0 : k + 1;
                            continue;
                        }
                        // Number of background words before the next marked word. Example: mod 20,
                        // off 5, k 7 gives 18. The run is cut at the end of the piece.
                        uintptr_t run = k < off ? off - k : mod - k + off;
                        if (run > n) run = n;
                        n -= run;
                        k = static_cast<uint32_t>((k + run) % mod);
                        for (uintptr_t r = run; r; r--, s += 4) tmem::store32(s, p2);
                    }
                });
            } else {
                stop = alg::walk_up(t, f, l, [=](uintptr_t s, uintptr_t e) {
                    uintptr_t n = alg::words_between(s, e);
                    for (uintptr_t k = skip_to(f, s, mod, off); k < n; k += mod) {
                        uint32_t v = tmem::load32(s + 4 * k);
                        if (v != p1) [[unlikely]]
                            alg::data_error(s + 4 * k, p1, v, 1);
                    }
                });
            }
            if (stop) return t.ticks;
        }
    }
    return t.ticks;
}

namespace {

// The 64-byte groups of the block-move pattern: words come in equal pairs.
void move_fill(uintptr_t s, uintptr_t e) {
    // h rotates left once per 64-byte group, so the values repeat every 32 groups. Because e is
    // the address of the last word, e - s + 4 is the byte length; s 0 and e 252 give 4 groups.
    uint32_t h = 1;
    uintptr_t g = (e - s + 4) / 64;
#ifndef DRVK_FAULT_MODEL
    // Blocks start on 64-byte boundaries (the chunk's alignment).
    if ((s & 63) == 0 && alg::sse2_usable()) {
        (alg::avx2_usable() ? alg::avx2_move_fill : alg::sse2_move_fill)(s, g, h);
        return;
    }
#endif
    for (; g; g--, s += 64) {
        // Word pairs (0,1), (2,3) and so on up to (14,15) always hold equal values. The copies in
        // block_move_test preserve this, and move_check relies on it.
        const uint32_t a = h, b = ~h;   // h h h h ~h ~h h h h h ~h ~h h h ~h ~h
        tmem::store32(s, a), tmem::store32(s + 4, a), tmem::store32(s + 8, a), tmem::store32(s + 12, a);
        tmem::store32(s + 16, b), tmem::store32(s + 20, b), tmem::store32(s + 24, a), tmem::store32(s + 28, a);
        tmem::store32(s + 32, a), tmem::store32(s + 36, a), tmem::store32(s + 40, b), tmem::store32(s + 44, b);
        tmem::store32(s + 48, a), tmem::store32(s + 52, a), tmem::store32(s + 56, b), tmem::store32(s + 60, b);
        h = rotate_left(h, 1);
    }
}

// Checks that the two words of every even-aligned pair are equal and reports the first word's
// address when they differ. A copy that moves data across a pair boundary, or a bad cell, breaks
// the equality.
void move_check(uintptr_t s, uintptr_t e) {
#ifndef DRVK_FAULT_MODEL
    // Blocks are whole 64-byte groups: with SSE2, two pairs per load (when
    // the block starts on a 16-byte boundary, as every page does).
    if ((s & 15) == 0 && alg::sse2_usable()) {
        // Each 16-byte load holds two pairs, so the group count is the word count divided by 4.
        alg::sse2_pair_check(s, alg::words_between(s, e) / 4);
        return;
    }
#endif
    for (uintptr_t n = alg::words_between(s, e) / 2; n; n--, s += 8) {
        uint32_t a = tmem::load32(s);
        uint32_t b = tmem::load32(s + 4);
        if (a != b) [[unlikely]]
            alg::data_error(s, a, b, 0);
    }
}

}  // namespace

// Runs three passes over the CPU's chunks. The first fills them with the paired pattern. The
// second rotates each block's contents with three moves, repeated iterations times. The third
// checks that every pair is still equal.
uint32_t block_move_test(int cpu, int iterations) {
    ticker t(cpu);
    show_pattern(cpu, "block move");
    uint32_t nseg = window_segment_count;
    uintptr_t f, l;
    // Only whole 64-byte groups take part, so every copy moves whole pairs.
    auto usable = [&](uint32_t i) {
        // Because l is the last word's address, l - f <= 56 means 60 bytes or fewer, which is less
        // than one 64-byte group.
        if (!alg::chunk_of(cpu, i, 64, f, l) || l - f <= 56) return false;
        // Trims l so the range covers whole 64-byte groups. Example: f 0 and l 156 (160 bytes)
        // give 2 groups, so l becomes 124.
        l = f + (l - f + 4) / 64 * 64 - 4;
        return true;
    };

    for (uint32_t i = 0; i < nseg; i++) {
        if (!usable(i)) {
            if (t.real_only()) return t.ticks;
            continue;
        }
        if (alg::walk_up(t, f, l, move_fill)) return t.ticks;
    }

    flush_rendezvous_master(cpu);

    for (uint32_t i = 0; i < nseg; i++) {
        if (!usable(i)) {
            // A skipped chunk still makes one real_only call per iteration, as a moving block
            // makes one block call per iteration.
            for (int it = 0; it < iterations; it++)
                if (t.real_only()) return t.ticks;
            continue;
        }
        // Blocks by hand: each block ticks once per repetition.
        uintptr_t s = f;
        for (;;) {
            // A block is at most block_span bytes long; the final block ends at l.
            uintptr_t e = (l - s > alg::block_span) ? s + alg::block_span : l;
            // m is half the block's words, and mid is the address where the second half starts.
            // Example: a 1024-word block gives m 512.
            uintptr_t m = alg::words_between(s, e) / 2;
            uintptr_t mid = s + 4 * m;
            for (int it = 0; it < iterations; it++) {
                // When the ticker is only counting, the moves are skipped but the block still
                // ticks, so the count matches a real run.
                if (!t.counting()) {
                    tmem::move32(mid, s, m);
                    // With m even, every source and target lies an even number of words from s, so
                    // whole pairs move together.
                    tmem::move32(s + 32, mid, m - 8);
                    tmem::move32(s, mid + 4 * (m - 8), 8);
                }
                if (t.block()) return t.ticks;
            }
            if (e == l) break;
            s += block_limit;
        }
    }

    flush_rendezvous_master(cpu);

    for (uint32_t i = 0; i < nseg; i++) {
        if (!usable(i)) {
            if (t.real_only()) return t.ticks;
            continue;
        }
        if (alg::walk_up(t, f, l, move_check)) return t.ticks;
    }
    return t.ticks;
}

namespace {

uint32_t fade_stage(int cpu, int stage, int seconds) {
    ticker t(cpu);
    // The stage selects both pattern and phase. k = stage / 3 picks the pattern: odd k inverts and
    // k of 2 or more hashes. phase = stage % 3 picks write, wait or check. Example: stage 7 is k
    // 2, phase 1, a wait on the plain hashed pattern.
    int k = stage / 3, phase = stage % 3;
    uint32_t inv = (k & 1) ? 0xFFFFFFFFu : 0;
    bool hashed = k >= 2;
    uint32_t h = 0, offset = 0;
    if (hashed) {
        // The seed comes from the pass counter, so each pass writes different hashed values.
        // Phases 0 and 2 of the same pass compute the same seed.
        h = fmix32((pass_counter + 1) * 0x9E3779B9u);
        offset = window_value_offset();
    }
    uint32_t nseg = window_segment_count;
    uintptr_t f, l;

    if (phase == 1) {
        // Returns 0 without waiting when the previous call ran this same stage.
        if (stage == __atomic_load_n(&last_fade_stage, __ATOMIC_RELAXED)) return 0;
        if (cpu >= 0 && cpu == lead_cpu) {
            const screen_field& f = status_layout::test_detail;
            clear_region(f.row, f.col, f.row, f.last_col);
            printf_at(f.row, f.col, "fade over %i seconds", seconds);
        }
        // Only the lead CPU sleeps. Every CPU calls block once per second of the wait.
        for (int s = 0; s < seconds; s++) {
            if (cpu >= 0 && cpu == lead_cpu) sdelay(1);
            if (t.block()) return t.ticks;
        }
        return t.ticks;
    }

    if (phase == 0) {
        show_pattern(cpu, hashed ? (h ^ inv) : inv);
        for (uint32_t i = 0; i < nseg; i++) {
            alg::chunk_of(cpu, i, 4, f, l);
            bool stop = alg::walk_up(t, f, l, [=](uintptr_t s, uintptr_t e) {
                uintptr_t n = alg::words_between(s, e);
                if (!hashed) {
                    tmem::fill32(s, n, inv);
                    return;
                }
#ifndef DRVK_FAULT_MODEL
                // The hash needs a 32-bit multiply: AVX2, or SSE4.1.
                const bool avx2 = n >= 4 && alg::avx2_usable();
                if (avx2 || (n >= 4 && alg::sse41_usable())) {
                    // Single words are written one at a time until the vector fill can take over.
                    // The vector fill covers n / 4 groups of four words, and the scalar loop
                    // finishes the n % 4 words left.
                    uintptr_t lead = alg::words_below_groups(s, n);
                    for (; lead; lead--, n--, s += 4)
                        tmem::store32(s, fmix32((static_cast<uint32_t>(s) + offset) ^ h) ^ inv);
                    (avx2 ? alg::avx2_fade_fill : alg::sse41_fade_fill)(s, n / 4, offset, h, inv);
                    s += 16 * (n / 4), n %= 4;
                }
#endif
                for (; n; n--, s += 4)
                    tmem::store32(s, fmix32((static_cast<uint32_t>(s) + offset) ^ h) ^ inv);
            });
            if (stop) return t.ticks;
        }
        flush_rendezvous_all(cpu);
        return t.ticks;
    }

    if (phase == 2) {
        for (uint32_t i = 0; i < nseg; i++) {
            alg::chunk_of(cpu, i, 4, f, l);
            bool stop = alg::walk_up(t, f, l, [=](uintptr_t s, uintptr_t e) {
                uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
                // A constant pattern: whole 16-byte groups with SSE2.
                if (!hashed && n >= 4 && alg::sse2_usable()) {
                    // This h counts leading words and shadows the hash seed, which is not used
                    // when the pattern is constant.
                    uintptr_t h = alg::words_below_groups(s, n);
                    for (; h; h--, n--, s += 4) {
                        uint32_t v = tmem::load32(s);
                        if (v != inv) [[unlikely]]
                            alg::data_error(s, inv, v, 1);
                    }
                    alg::sse2_check(s, n / 4, inv, 1);
                    s += 16 * (n / 4), n %= 4;
                }
                const bool avx2 = hashed && n >= 4 && alg::avx2_usable();
                if (avx2 || (hashed && n >= 4 && alg::sse41_usable())) {
                    uintptr_t lead = alg::words_below_groups(s, n);
                    for (; lead; lead--, n--, s += 4) {
                        uint32_t want = fmix32((static_cast<uint32_t>(s) + offset) ^ h) ^ inv;
                        uint32_t v = tmem::load32(s);
                        if (v != want) [[unlikely]]
                            alg::data_error(s, want, v, 1);
                    }
                    (avx2 ? alg::avx2_fade_check : alg::sse41_fade_check)(s, n / 4, offset, h, inv);
                    s += 16 * (n / 4), n %= 4;
                }
#endif
                // Handles whatever the vector paths left: the whole piece when no vector path
                // applies, or the n % 4 trailing words.
                for (; n; n--, s += 4) {
                    uint32_t want =
                        hashed ? fmix32((static_cast<uint32_t>(s) + offset) ^ h) ^ inv : inv;
                    uint32_t v = tmem::load32(s);
                    if (v != want) [[unlikely]]
                        alg::data_error(s, want, v, 1);
                }
            });
            if (stop) return t.ticks;
        }
    }
    return t.ticks;
}

}  // namespace

uint32_t bit_fade_stage(int cpu, int stage, int seconds) {
    // A negative stage runs nothing and returns 0, but it is still recorded, so the next wait
    // stage will not be skipped.
    uint32_t ticks = stage >= 0 ? fade_stage(cpu, stage, seconds) : 0;
    __atomic_store_n(&last_fade_stage, stage, __ATOMIC_RELAXED);
    return ticks;
}
