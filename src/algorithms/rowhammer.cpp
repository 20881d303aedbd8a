// Rowhammer: find a same-bank row distance, then hammer aggressor rows around
// the middle of each of 64 slices of the window with fixed and random
// patterns, and check the rows beside them.
#include "algorithms/rowhammer.h"

#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

const rowhammer_pattern rowhammer_fixed[rowhammer_fixed_count] = {
    {"double-sided", 2, {0, 2}, {1, 1}, {0, 0}, {1, 1}, 500000},
    {"4-sided", 4, {0, 2, 4, 6}, {1, 1, 1, 1}, {0, 16, 32, 48}, {1, 1, 1, 1}, 800000},
    {"8-sided",
     8,
     {0, 2, 4, 6, 8, 10, 12, 14},
     {1, 1, 1, 1, 1, 1, 1, 1},
     {0, 8, 16, 24, 32, 40, 48, 56},
     {1, 1, 1, 1, 1, 1, 1, 1},
     1000000},
    {"half-double", 3, {0, 4, 2}, {4, 4, 1}, {0, 2, 32}, {1, 1, 1}, 900000},
    {"non-uniform", 4, {0, 2, 4, 6}, {4, 2, 4, 2}, {0, 8, 16, 24}, {2, 1, 2, 1}, 1000000},
};

namespace {

// Gives aggressor i the first free slot at or after `want` (cyclically); false
// when every slot is taken.
bool take_slot(uint8_t* schedule, uint32_t slots, uint32_t want, uint32_t i) {
    for (uint32_t d = 0; d < slots; d++) {
        uint32_t slot = (want + d) % slots;
        if (schedule[slot] == rowhammer_free_slot) {
            schedule[slot] = static_cast<uint8_t>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

// Patterns name several aggressors at the same phase (double-sided has both
// at slot 0) and, with few slots, phases fold onto each other. An aggressor
// whose slot is taken moves on to the next free one instead of losing the
// access, and every aggressor is given its first slot before any gets a
// second, so a pattern always hammers as many distinct rows as it names
// while the period has room for them.
void rowhammer_schedule(const rowhammer_pattern& p, uint32_t slots, uint8_t* schedule) {
    for (uint32_t k = 0; k < slots; k++) schedule[k] = rowhammer_free_slot;
    if (slots == 0) return;
    const uint32_t n = p.n < 16 ? p.n : 16;
    for (uint32_t i = 0; i < n; i++)
        if (!take_slot(schedule, slots, p.phase[i] % slots, i)) return;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t f = p.frequency[i] ? p.frequency[i] : 1;
        uint32_t a = p.amplitude[i] ? p.amplitude[i] : 1;
        uint32_t step = slots >= f ? slots / f : 1;
        for (uint32_t k = 0; k < f; k++) {
            uint32_t start = (p.phase[i] + k * step) % slots;
            for (uint32_t q = 0; q < a; q++) {
                if (k == 0 && q == 0) continue;   // placed above
                if (!take_slot(schedule, slots, (start + q) % slots, i)) return;
            }
        }
    }
}

uint32_t rowhammer_victims(const rowhammer_pattern& p, uint8_t* victims) {
    uint32_t count = 0;
    auto is_aggressor = [&](int row) {
        for (uint32_t i = 0; i < p.n && i < 16; i++)
            if (p.row[i] == row) return true;
        return false;
    };
    for (uint32_t i = 0; i < p.n && i < 16; i++) {
        for (int side = -1; side <= 1; side += 2) {
            int row = p.row[i] + side;
            if (row < 0 || row > 255 || is_aggressor(row)) continue;
            bool listed = false;
            for (uint32_t k = 0; k < count; k++) listed |= victims[k] == row;
            if (listed) continue;
            if (count == rowhammer_max_victims) return count;
            victims[count++] = static_cast<uint8_t>(row);
        }
    }
    return count;
}

void rowhammer_fuzz(rowhammer_pattern& p, uint32_t& x, uint32_t slots) {
    if (slots == 0) slots = 1;
    p.name = "fuzz";
    x = xorshift_step(x);
    p.n = static_cast<uint8_t>(x % 15 + 2);
    uint32_t row = 0;
    for (uint32_t i = 0; i < p.n; i++) {
        x = xorshift_step(x);
        row += 2 + (x & 1);
        p.row[i] = static_cast<uint8_t>(row);
        x = xorshift_step(x);
        p.frequency[i] = static_cast<uint8_t>((x & 3) + 1);
        x = xorshift_step(x);
        p.phase[i] = static_cast<uint8_t>(x % slots);
        x = xorshift_step(x);
        p.amplitude[i] = static_cast<uint8_t>((x & 1) + 1);
    }
    x = xorshift_step(x);
    p.count = x % 800000 + 400000;
}

namespace {

constexpr uint32_t probe_distance[6] = {0x8000, 0x10000, 0x20000, 0x40000, 0x80000, 0x100000};
constexpr uint32_t fallback_distance[5] = {0x8000, 0x10000, 0x20000, 0x40000, 0x80000};
constexpr uint32_t victim_value[4] = {0x00000000, 0xFFFFFFFF, 0x55555555, 0xAAAAAAAA};

uintptr_t hammer_list[128];

// Smallest counter difference of reading a and b back to back, uncached.
uint64_t pair_latency(uintptr_t a, uintptr_t b) {
    uint64_t best = ~uint64_t{0};
    for (int k = 0; k < 128; k++) {
        platform::mfence();
        platform::lfence();
        uint64_t t0 = platform::rdtsc();
        platform::lfence();
        (void)tmem::load32(a);
        (void)tmem::load32(b);
        platform::lfence();
        uint64_t d = platform::rdtsc() - t0;
        tmem::flush_line(a);
        tmem::flush_line(b);
        if (d < best) best = d;
    }
    return best;
}

uint32_t find_row_distance(uint64_t base, uint64_t end) {
    uint64_t fastest = ~uint64_t{0}, slowest = 0;
    uint32_t slow_p = 0;
    bool measured = false;
    for (uint32_t p : probe_distance) {
        if (base + p + 4 > end) continue;
        uint64_t m = pair_latency(static_cast<uintptr_t>(base), static_cast<uintptr_t>(base + p));
        measured = true;
        if (m < fastest) fastest = m;
        if (!slow_p || m > slowest) {
            slowest = m;
            slow_p = p;
        }
    }
    if (measured && fastest + fastest / 3 < slowest) return slow_p;
    return 0;
}

// 64-bit quotient without the compiler's runtime helper (the image has none).
uint64_t div64(uint64_t n, uint64_t d) {
    if (d == 0) return 0;
    uint64_t q = 0, r = 0;
    for (int bit = 63; bit >= 0; bit--) {
        r = (r << 1) | ((n >> bit) & 1);
        if (r >= d) {
            r -= d;
            q |= uint64_t{1} << bit;
        }
    }
    return q;
}

// Clips [from, from + bytes) to [lo, hi) on word boundaries; false when empty.
bool clip(uint64_t from, uint64_t bytes, uint64_t lo, uint64_t hi, uint64_t& s, uint64_t& e) {
    s = from < lo ? lo : from;
    e = from + bytes > hi ? hi : from + bytes;
    s = (s + 3) & ~uint64_t{3};
    e &= ~uint64_t{3};
    return s < e;
}

void fill_words(uint64_t s, uint64_t e, uint32_t v) {
    tmem::fill32(static_cast<uintptr_t>(s), static_cast<size_t>((e - s) / 4), v);
}

}  // namespace

uint32_t rowhammer_test(int cpu, int seconds) {
    uint32_t features = alg::cpu_features();
    clflush_usable = (features & alg::feature_clflush) && (features & alg::feature_sse2);
    if (cpu < 0) return 64;
    if (seconds < 1) seconds = 1;

    uint64_t total = 0;
    for (uint32_t i = 0; i < window_segment_count; i++)
        total += uint64_t{window_segments[i].last} - window_segments[i].first + 4;
    if (window_segment_count == 0 || total < 4) {
        for (uint32_t s = 1; s <= 64; s++) {
            alg::tick(cpu);
            if (abort_requested()) return s;
        }
        return 64;
    }
    if (cpu == lead_cpu) {
        const screen_field& f = status_layout::test_detail;
        clear_region(f.row, f.col, f.row, f.last_col);
        printf_at(f.row, f.col, "Rowhammer %s, %is/window", clflush_usable ? "hammer" : "coarse", seconds);
    }

    const uint64_t base = window_segments[0].first;
    const uint64_t base_end = uint64_t{window_segments[0].last} + 4;
    uint32_t d0 = clflush_usable ? find_row_distance(base, base_end) : 0;

    const uint32_t khz = alg::cpu_tsc_khz();
    uint32_t slots = 64;
    if (clflush_usable && khz != 0) {
        uint64_t sum = 0;
        for (int k = 0; k < 64; k++) sum += timed_access(static_cast<uintptr_t>(base));
        uint64_t lat = sum > 63 ? sum >> 6 : 1;
        uint64_t refresh_ns = alg::memory_is_ddr5() ? 3900 : 7800;
        uint64_t a = div64(div64(uint64_t{khz} * refresh_ns, 1000000), lat);
        slots = static_cast<uint32_t>(a < 8 ? 8 : a > 128 ? 128 : a);
    }
    const bool have_budget = (features & alg::feature_tsc) && khz != 0;
    const uint64_t budget = have_budget ? (uint64_t(seconds) * khz * 1000) >> 6 : 0;
    uint32_t x = ((pass_counter + 1) * 0x9E3779B1u) ^ (static_cast<uint32_t>(cpu + 1) << 8);

    uint8_t schedule[rowhammer_max_slots];
    uint8_t victims[rowhammer_max_victims];
    for (uint32_t slice = 1; slice <= 64; slice++) {
        // The slice's base: a point in its middle, found across the segments.
        uint64_t target = (total >> 6) * (slice - 1) + (total >> 7);
        uint64_t before = 0;
        uint32_t seg = 0;
        for (; seg + 1 < window_segment_count; seg++) {
            uint64_t len = uint64_t{window_segments[seg].last} - window_segments[seg].first + 4;
            if (target < before + len) break;
            before += len;
        }
        const uint64_t lo = window_segments[seg].first;
        const uint64_t hi = uint64_t{window_segments[seg].last} + 4;
        uint64_t p_base = (lo + target - before) & ~uint64_t{63};
        if (p_base < lo) p_base = lo;

        uint64_t start = have_budget ? platform::rdtsc() : 0;
        for (uint32_t j = 0;; j++) {
            uint64_t dist = d0 ? d0 : fallback_distance[j % 5];
            rowhammer_pattern pat;
            if (slice <= 32)
                pat = rowhammer_fixed[j % 5];
            else
                rowhammer_fuzz(pat, x, slots);
            rowhammer_schedule(pat, slots, schedule);

            uint32_t len = 0;
            for (uint32_t k = 0; k < slots; k++) {
                if (schedule[k] == rowhammer_free_slot) continue;
                uint64_t a = p_base + uint64_t{pat.row[schedule[k]]} * dist;
                if (a >= lo && a + 4 <= hi) hammer_list[len++] = static_cast<uintptr_t>(a);
            }
            if (len != 0) {
                uint32_t nv = rowhammer_victims(pat, victims);
                uint32_t v = victim_value[j % 4];
                uint64_t s, e;
                for (uint32_t i = 0; i < pat.n; i++)
                    if (clip(p_base + uint64_t{pat.row[i]} * dist, 64, lo, hi, s, e))
                        fill_words(s, e, ~v);
                for (uint32_t k = 0; k < nv; k++)
                    if (clip(p_base + uint64_t{victims[k]} * dist, 4096, lo, hi, s, e))
                        fill_words(s, e, v);
                platform::wbinvd();

                uint64_t rounds = pat.count / len;
                if (rounds == 0) rounds = 1;
                if (clflush_usable) {
                    // Start right after a refresh: an access slower than usual.
                    uint64_t sum = 0;
                    for (int k = 0; k < 32; k++) sum += timed_access(static_cast<uintptr_t>(p_base));
                    uint64_t threshold = 2 * ((sum >> 5) + 32);
                    for (int k = 0; k < 4096; k++)
                        if (timed_access(static_cast<uintptr_t>(p_base)) > threshold) break;
                } else if (rounds > 64) {
                    rounds = 64;
                }
                hammer_loop(hammer_list, len, rounds);

                for (uint32_t k = 0; k < nv; k++) {
                    if (!clip(p_base + uint64_t{victims[k]} * dist, 4096, lo, hi, s, e)) continue;
                    for (uint64_t a = s; a < e; a += 4) {
                        uint32_t got = tmem::load32(static_cast<uintptr_t>(a));
                        if (got != v) [[unlikely]]
                            alg::data_error(static_cast<uintptr_t>(a), v, got, 0);
                    }
                }
            }
            if (abort_requested()) break;
            if (!have_budget || platform::rdtsc() - start >= budget) break;
        }
        alg::tick(cpu);
        if (abort_requested()) return slice;
    }
    return 64;
}
