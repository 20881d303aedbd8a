// Copy speeds of the caches and of main memory, shown on the status screen.
// Each level copies a block that fits that level (and not the one below)
// back and forth between two halves of a work area, timed with the TSC.
#include "hw/cpu.h"
#include "hw/quirks.h"
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/image.h"
#include "startup/memmap.h"
#include "state/settings.h"

namespace cpu_speed_detail {

namespace {

constexpr uint64_t mb = 1024 * 1024;
constexpr uint64_t area_floor = 16 * mb;      // leave the first 16 MB alone
constexpr uint64_t area_ceiling = 2048 * mb;  // identity-mapped part of the address space
constexpr uint32_t max_copies = 10000000;

uint64_t round_up_64(uint64_t v) { return (v + 63) & ~uint64_t(63); }

uint32_t largest(const blocks& b) {
    uint32_t m = b.l1;
    if (b.l2 > m) m = b.l2;
    if (b.l3 > m) m = b.l3;
    if (b.mem > m) m = b.mem;
    return m;
}

bool area_in_segment(uint64_t need, uint64_t seg_start, uint64_t seg_end, const keep_out* ranges,
                     uint32_t count, uint64_t* start) {
    if (seg_start >= area_ceiling) return false;
    uint64_t s = seg_start < area_floor ? area_floor : seg_start;
    // Past every range it would overlap; each move goes up, so a pass that
    // moves nothing ends the search.
    for (bool moved = true; moved;) {
        moved = false;
        for (uint32_t i = 0; i < count; ++i) {
            if (s < ranges[i].end && s + need > ranges[i].start) {
                s = ranges[i].end;
                moved = true;
            }
        }
    }
    if (s + need > seg_end || s + need > area_ceiling) return false;
    *start = s;
    return true;
}

}  // namespace

uint32_t cache_block(uint32_t size, uint32_t smaller, uint32_t limit) {
    const uint64_t s = size;
    uint64_t c = 2 * s / 3;
    if (limit != 0 && limit < c) c = limit;
    const uint64_t seven_eighths = 7 * s / 8;
    if (smaller != 0 && c < 2 * uint64_t(smaller)) c = seven_eighths < 2 * uint64_t(smaller) ? seven_eighths : 2 * uint64_t(smaller);
    if (c > seven_eighths) c = seven_eighths;
    return c > 7 ? uint32_t((c / 8) * 4) : 0;
}

blocks speed_blocks(uint32_t l1_kb, uint32_t l2_kb, uint32_t l3_kb) {
    // Sizes in bytes; a cache of 4 GB or more is no cache this program knows.
    auto bytes = [](uint32_t kb) -> uint32_t { return kb >= 0x400000 ? 0 : kb * 1024; };
    const uint32_t l1 = bytes(l1_kb), l2 = bytes(l2_kb), l3 = bytes(l3_kb);
    blocks b{};
    if (l1 == 0 && l2 == 0 && l3 == 0) return b;
    b.l1 = cache_block(l1, 0, 0);
    b.l2 = cache_block(l2, l1, 2 * mb);
    b.l3 = cache_block(l3, l2 != 0 ? l2 : l1, 16 * mb);
    const uint64_t biggest = l3 != 0 ? l3 : l2 != 0 ? l2 : l1;
    uint64_t mem = 6 * biggest;
    if (mem < 8 * mb) mem = 8 * mb;
    mem /= 2;
    // Larger than any work area below 2 GB could hold: start the search from
    // a size that can.
    if (mem > 512 * mb) mem = 512 * mb;
    b.mem = uint32_t(mem);
    return b;
}

bool find_work_area(blocks* b, const keep_out* ranges, uint32_t count, uint64_t* src, uint64_t* dst) {
    for (;;) {
        const uint64_t block = largest(*b);
        const uint64_t need = 2 * (block + 64);
        for (uint32_t i = 0; i < phys_segment_count; ++i) {
            const phys_segment& seg = phys_segment_list[i];
            uint64_t start;
            if (area_in_segment(need, uint64_t(seg.first_page) << 12, uint64_t(seg.end_page) << 12, ranges, count,
                                &start)) {
                *src = round_up_64(start);
                *dst = round_up_64(*src + block);
                return true;
            }
        }
        if (b->mem <= 256 * 1024) return false;
        b->mem = (b->mem / 2) & ~3u;
    }
}

uint32_t calibration_copies(uint32_t block) {
    if (block == 0 || block > 64 * 1024) return 1;
    const uint32_t n = (64 * 1024) / block;
    return n > 64 ? 64 : n;
}

uint32_t timed_copies(uint64_t t0, uint32_t n_cal, uint32_t khz, uint32_t ms, uint32_t block) {
    if (khz == 0) return 16;
    if (n_cal == 0) n_cal = 1;
    const uint64_t per = (t0 + n_cal - 1) / n_cal;
    uint64_t n = per == 0 ? max_copies : (uint64_t(khz) * ms + per - 1) / per;
    const uint64_t floor = block > 8 * mb ? 1 : 3;
    if (n < floor) n = floor;
    if (n > max_copies) n = max_copies;
    return uint32_t(n);
}

uint32_t speed_from(uint32_t block, uint32_t factor, uint32_t khz, uint32_t n, uint64_t t) {
    if (t == 0 || khz == 0) return 0;
    // Bytes moved fit 64 bits (2^32 x 2^32 x a small factor would not, but
    // n x block is bounded by the time the copies took); the rate is then
    // taken in two steps so that x khz does not overflow.
    const uint64_t bytes = uint64_t(block) * factor * n;
    const uint64_t whole = bytes / t;
    const uint64_t rest = bytes % t;
    if (whole != 0 && whole > 0xFFFFFFFFull / khz) return 0xFFFFFFFFu;
    const uint64_t part = t < (uint64_t(1) << 40) ? rest * khz / t : 0;
    const uint64_t speed = whole * khz + part;
    return speed > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(speed);
}

bool nobench_requested() {
    const char* line = boot_command_line();
    for (uint32_t i = 0; line[i];) {
        while (line[i] == ' ' || line[i] == '\t') ++i;
        const uint32_t start = i;
        while (line[i] && line[i] != ' ' && line[i] != '\t') ++i;
        static constexpr char word[] = "nobench";
        if (i - start == sizeof word - 1) {
            uint32_t k = 0;
            while (k < sizeof word - 1 && line[start + k] == word[k]) ++k;
            if (k == sizeof word - 1) return true;
        }
    }
    return false;
}

}  // namespace cpu_speed_detail

namespace {

inline void copy_words(uintptr_t dst, uintptr_t src, uintptr_t words) {
    asm volatile("cld\n\trep movsl" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
}

// n copies after an untimed warm-up copy, less the cost of n empty copies.
uint64_t timing_run(uintptr_t src, uintptr_t dst, uint32_t words, uint32_t n) {
    const uint64_t a = platform::rdtsc();
    for (uint32_t i = 0; i < n; ++i) copy_words(dst, src, 0);
    const uint64_t b = platform::rdtsc();
    copy_words(dst, src, words);
    const uint64_t c = platform::rdtsc();
    for (uint32_t i = 0; i < n; ++i) copy_words(dst, src, words);
    const uint64_t d = platform::rdtsc();
    const uint64_t copies = d - c, overhead = b - a;
    return copies > overhead ? copies - overhead : 0;
}

// A run of one copy, then the run of n that counts. A run whose copies
// seem to take no longer than the empty loop was disturbed (a virtual
// machine's clock, an SMI during the short loop): it is tried again, a
// few times, before the speed counts as unmeasurable.
uint64_t measured_run(uintptr_t src, uintptr_t dst, uint32_t words, uint32_t n) {
    uint64_t t = 0;
    for (int attempt = 0; attempt < 3 && t == 0; ++attempt) {
        timing_run(src, dst, words, 1);
        t = timing_run(src, dst, words, n);
    }
    return t;
}

}  // namespace

uint32_t copy_speed(uintptr_t src, uintptr_t dst, uint32_t block, uint32_t ms, uint32_t factor) {
    using namespace cpu_speed_detail;
    block &= ~3u;
    if (block == 0) return 0;
    const uint32_t words = block / 4;
    const uint32_t khz = cpu_profile.tsc_rate_khz;
    const uint32_t n_cal = calibration_copies(block);
    const uint64_t t0 = measured_run(src, dst, words, n_cal);
    if (t0 == 0) return 0;
    const uint32_t n = timed_copies(t0, n_cal, khz, ms, block);
    const uint64_t t = measured_run(src, dst, words, n);
    if (t == 0) return 0;
    return speed_from(block, factor, khz, n, t);
}

void measure_speeds() {
    using namespace cpu_speed_detail;
    quirks_run_phase(quirk_phase_cache_bench);
    // The command line is parsed only after this step; "nobench" is looked
    // for here directly so that it really skips the measurement.
    if (!bench_enabled || nobench_requested()) return;
    cpu_profile_record& p = cpu_profile;
    blocks b = speed_blocks(p.l1_kb, p.l2_kb, p.l3_kb);
    if (b.mem == 0) return;
    // The command line is parsed after this step, and the boot-parameter
    // block read until then: a loader (a UEFI one in particular) may have
    // put both in memory the map calls usable.
    const boot_params_block* bp = boot_block();
    const uint64_t params = boot_params_addr;
    const uint64_t line = bp->cmd_line_ptr;
    const keep_out ranges[3] = {
        {program_start(), program_end()},
        {params, params + sizeof(boot_params_block)},
        {line, line + (bp->cmdline_size > 4096 ? 4096 : bp->cmdline_size) + 1},
    };
    uint64_t src, dst;
    if (!find_work_area(&b, ranges, 3, &src, &dst)) return;
    auto address = [](uint64_t phys) {
        return page_to_address(uint32_t(phys >> 12)) + uintptr_t(phys & 0xFFF);
    };
    const uintptr_t s = address(src), d = address(dst);
    if (b.l1) p.speed_l1 = copy_speed(s, d, b.l1, 50, 2);
    if (b.l2) p.speed_l2 = copy_speed(s, d, b.l2, 100, 2);
    if (b.l3) p.speed_l3 = copy_speed(s, d, b.l3, 150, 3);
    p.speed_mem = copy_speed(s, d, b.mem, 200, 3);
}
