// Address tests: walking ones over single-bit addresses (caches off), and the
// own-address write and check.
#include "algorithms/sse2_paths.h"
#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

namespace {

// Only the low 32 bits of an address enter the values, so two words exactly 4 GB apart are given
// the same value.
inline uint32_t low32(uintptr_t a) { return static_cast<uint32_t>(a); }

// Walks one segment with pattern p. Every write to another single-bit
// address c must leave the word at a alone.
void walk_segment(uintptr_t first, uintptr_t last, uint32_t p) {
    // a is first with bit i+2 set, taking bits 2 to 31 in turn; a bit that first already holds
    // gives a == first.
    for (int i = 0; i < 30; i++) {
        uintptr_t a = first | (uintptr_t{1} << (i + 2));
        // Past last, every higher bit that first lacks gives a larger address still, so the walk
        // of this segment ends here.
        if (a > last) return;
        uint32_t want = low32(a) ^ p;
        tmem::store32(a, want);
        for (int j = 0; j < 30; j++) {
            uintptr_t c = first | (uintptr_t{1} << (j + 2));
            if (c == a) continue;
            if (c > last) break;
            // c gets the complement of its own expected value, so if the write to c lands on a,
            // the reread below differs from want.
            tmem::store32(c, ~(low32(c) ^ p));
            uint32_t v = tmem::load32(a);
            if (v != want) [[unlikely]] {
                // The report draws on screen: not with the caches off.
                platform::cache_on();
                alg::address_error(a, want, v);
                platform::cache_off();
                // Rewriting want lets the remaining c be checked against a good word instead of
                // reporting the same difference again.
                tmem::store32(a, want);
            }
        }
    }
}

}  // namespace

// A counting call returns the two ticks of the two rounds.
uint32_t address_walking_ones_test(int cpu) {
    if (cpu < 0) return 2;
    uint32_t p = 0;
    for (uint32_t round = 1; round <= 2; round++) {
        show_pattern(cpu, p);
        for (uint32_t i = 0; i < window_segment_count; i++)
            walk_segment(window_segments[i].first, window_segments[i].last, p);
        // Round 1 writes each address's own low 32 bits, and round 2 writes their complement.
        p = ~p;
        platform::cache_on();
        alg::tick(cpu);
        platform::cache_off();
        if (abort_requested()) return round;
    }
    return 2;
}

uint32_t own_address_write(int cpu, uint32_t offset) {
    alg::ticker t(cpu);
    show_pattern(cpu, "own address");
    for (uint32_t i = 0; i < window_segment_count; i++) {
        // A true result from walk_up returns the ticks so far and skips the cache write-back
        // below.
        bool stop = alg::walk_up(t, window_segments[i].first, window_segments[i].last,
                                 [offset](uintptr_t s, uintptr_t e) {
                                     uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
                                     // The values are an arithmetic sequence: a group at a time.
                                     if (n >= 4 && alg::sse2_usable()) {
                                         for (uintptr_t h = alg::words_below_groups(s, n); h; h--, n--, s += 4)
                                             tmem::store32(s, low32(s) + offset);
                                         alg::sse2_own_fill(s, n / 4, low32(s) + offset);
                                         // Each group covers 16 bytes and four words. With n of 11
                                         // after the head, two groups fill 32 bytes and 3 words
                                         // are left for the plain loop.
                                         s += 16 * (n / 4), n %= 4;
                                     }
#endif
                                     for (; n; n--, s += 4) tmem::store32(s, low32(s) + offset);
                                 });
        if (stop) return t.ticks;
    }
    // Once the whole window is written, the lead CPU writes back its caches between two meetings
    // of the CPUs.
    flush_rendezvous_master(cpu);
    return t.ticks;
}

uint32_t own_address_check(int cpu, uint32_t offset) {
    alg::ticker t(cpu);
    for (uint32_t i = 0; i < window_segment_count; i++) {
        bool stop = alg::walk_up(t, window_segments[i].first, window_segments[i].last,
                                 [offset](uintptr_t s, uintptr_t e) {
                                     auto words = [offset](uintptr_t a, uintptr_t n) {
                                         for (; n; n--, a += 4) {
                                             uint32_t want = low32(a) + offset;
                                             uint32_t v = tmem::load32(a);
                                             if (v != want) [[unlikely]]
                                                 alg::data_error(a, want, v, 1);
                                         }
                                     };
                                     uintptr_t n = alg::words_between(s, e);
#ifndef DRVK_FAULT_MODEL
                                     if (n >= 4 && alg::sse2_usable()) {
                                         uintptr_t h = alg::words_below_groups(s, n);
                                         words(s, h);
                                         // Unlike the write, the head words go through the same
                                         // words helper, so their differences are reported as the
                                         // tail's are.
                                         s += 4 * h, n -= h;
                                         alg::sse2_own_check(s, n / 4, low32(s) + offset);
                                         s += 16 * (n / 4), n %= 4;
                                     }
#endif
                                     words(s, n);
                                 });
        if (stop) return t.ticks;
    }
    return t.ticks;
}

uint32_t window_value_offset() {
    if (window_segment_count == 0) return 0;
    // The page number shifted by 18 gives the gigabyte the window starts in. A first page in
    // gigabyte 3 gives offset 1, and gigabytes 0, 1 and 2 give 0.
    uint32_t g = window_segments[0].first_page >> 18;
    return (g < 2 ? 2 : g) - 2;
}

uint32_t own_address_in_window_test(int cpu) {
    uint32_t ticks = own_address_write(cpu, 0);
    // A counting call ignores the abort flag, so it returns the write's and the check's ticks
    // together.
    if (cpu >= 0 && abort_requested()) return ticks;
    return ticks + own_address_check(cpu, 0);
}

uint32_t own_address_plus_window_test(int cpu, int stage) {
    uint32_t offset = window_value_offset();
    if (stage == 0) return own_address_write(cpu, offset);
    if (stage == 1) return own_address_check(cpu, offset);
    return 0;
}
