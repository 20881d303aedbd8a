// Bus stress: short bursts that alternate between writing one half of the
// chunk and checking the other, with pauses on odd iterations.
#include "algorithms/test_memory.h"
#include "algorithms/walk.h"

namespace {

// s2_prev and x equal s2 and w of iteration b - 1: 0x40A7B893 plus 0xBF58476D wraps to 0, so
// adding it takes one multiple of 0xBF58476D off v.
struct bus_seeds {
    uint32_t s1, s2, s2_prev, w, x;
};

bus_seeds seeds_for(int b, uint32_t segment) {
    uint32_t p = (pass_counter + 1) * 0x9E3779B9u;
    uint32_t v = static_cast<uint32_t>(b + 1) * 0xBF58476Du;
    uint32_t k = 0x29A09376u - segment * 0x418F22CFu;
    bus_seeds s;
    s.s1 = fmix32(p + v + k + 0x6B2FB645u);
    s.s2 = fmix32(p + v + k);
    s.s2_prev = fmix32(p + v + 0x40A7B893u + k);
    s.w = fmix32(p + v + k - 0x6B2FB645u);
    s.x = fmix32(p + v + 0x40A7B893u + k - 0x6B2FB645u);
    return s;
}

}  // namespace

uint32_t bus_stress_phase(int cpu, int b, int phase, uint32_t d, uint32_t e) {
    alg::ticker t(cpu);
    uint32_t counted = 0;
    const bool real = !t.counting();
    // A burst length of 0 would move no groups, and the burst loop below would never end.
    if (d == 0) d = 1;
    for (uint32_t i = 0; i < window_segment_count; i++) {
        uintptr_t f, l;
        if (!alg::chunk_of(cpu, i, 16, f, l)) {
            if (t.real_only()) return counted;
            continue;
        }
        uintptr_t a = (f + 15) & ~uintptr_t{15};
        // a < f when rounding wrapped past the top, and l < a when the chunk ends before its first
        // 16-byte boundary.
        bool no_groups = a < f || l < a;
        uintptr_t n = no_groups ? 0 : (l - a) / 4 + 1;
        uint32_t groups = static_cast<uint32_t>(n / 4);
        // For example, f 0x1004 and l 0x10FC give a 0x1010, n of 60 words and 15 groups: 7 in the
        // first half and 8 in the second.
        uint32_t first_half = static_cast<uint32_t>(n / 8);
        uint32_t second_half = groups - first_half;
        bus_seeds sd = seeds_for(b, i);

        if (real && phase == 0) {
            auto loose = [&](uintptr_t w) {
                if (b > 0) {
                    uint32_t v = tmem::load32(w);
                    if (v != sd.x) [[unlikely]]
                        alg::data_error(w, sd.x, v, 0);
                }
                tmem::store32(w, sd.w);
            };
            // Words before the first group and after the last cannot join a group. Phase 0 handles
            // them alone, checking the previous iteration's w (as x) from b 1 on.
            uintptr_t head_words = no_groups ? alg::words_between(f, l) : (a - f) / 4;
            for (uintptr_t k = 0; k < head_words; k++) loose(f + 4 * k);
            if (!no_groups)
                for (uintptr_t k = 0; k < n % 4; k++) loose(a + uintptr_t{16} * groups + 4 * k);
        }
        if (groups == 0) {
            if (t.real_only()) return counted;
            continue;
        }
        // This is counted before a counting call leaves, so both kinds of call tally one tick per
        // segment with groups.
        counted++;
        if (!real) continue;

        lane_state wr{}, ck{};
        uintptr_t wp, cp;
        uint32_t wleft, cleft;
        uintptr_t second = a + uintptr_t{16} * first_half;
        if (phase == 0) {
            lane_seed(wr, sd.s1, false);
            wp = a, wleft = first_half;
            lane_seed(ck, sd.s2_prev, false);
            // Iteration 0 has no second half from an earlier iteration to check.
            cp = second, cleft = b > 0 ? second_half : 0;
        } else {
            lane_seed(wr, sd.s2, false);
            wp = second, wleft = second_half;
            lane_seed(ck, sd.s1, false);
            cp = a, cleft = first_half;
        }
        // Pairs of bursts (one each way), a pause after every e-th pair.
        uint32_t pairs = 0;
        while (wleft || cleft) {
            // This is the number of pairs left before the next pause: with e 4 and 6 pairs done,
            // it is 2.
            uint32_t to_pause = e != 0 ? e - pairs % e : ~0u;
            uint32_t done = lane_bursts(cpu, wr, wp, wleft, ck, cp, cleft, d, to_pause);
            pairs += done;
            // A full quota means lane_bursts stopped at the pause point, not for lack of groups.
            if (done == to_pause) udelay(1500);
        }
        alg::tick(cpu);
        if (abort_requested()) return counted;
    }
    return counted;
}

uint32_t bus_stress_iteration(int cpu, int b) {
    // d is 8, 16 or 32 groups. A pair moves 2d groups, or 32d bytes, so odd iterations pause after
    // every 4 MB moved: 16384 pairs for d of 8.
    uint32_t d = 8u << (b % 3);
    uint32_t e = (b & 1) ? 0x400000u / (32 * d) : 0;
    show_pattern(cpu, seeds_for(b, 0).s1);
    uint32_t ticks = bus_stress_phase(cpu, b, 0, d, e);
    if (cpu >= 0 && abort_requested()) return ticks;
    // All CPUs meet and write back their caches before the second phase and again before the next
    // iteration.
    flush_rendezvous_all(cpu);
    ticks += bus_stress_phase(cpu, b, 1, d, e);
    if (cpu >= 0 && abort_requested()) return ticks;
    flush_rendezvous_all(cpu);
    return ticks;
}
