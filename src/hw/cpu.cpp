// Raw CPUID leaves and the TSC clock.
#include "hw/cpu.h"

#include "platform/platform.h"
#include "startup/div64.h"

constinit cpu_profile_record cpu_profile = {
    .cores = -1, .threads = -1, .threads_per_core = 1, .ecores = -1, .pcores = -1};

namespace {

void store_regs(char* out, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint32_t regs[4] = {a, b, c, d};
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 4; ++i) out[r * 4 + i] = char(regs[r] >> (8 * i));
}

}  // namespace

void cpu_identify() {
    cpu_profile_record& p = cpu_profile;
    const uint32_t rate = p.tsc_rate_khz;
    p = cpu_profile_record{};
    p.tsc_rate_khz = rate;
    p.cores = -1;
    p.threads = -1;
    p.threads_per_core = 1;
    p.ecores = -1;
    p.pcores = -1;
    if (!platform::cpuid_available()) return;   // a 386/early 486: nothing to read

    platform::cpuid_regs r = platform::cpuid(0);
    p.max_leaf = r.eax;
    store_regs(p.vendor, r.ebx, r.edx, r.ecx, 0);
    p.vendor[12] = 0;
    if (p.max_leaf >= 1) {
        r = platform::cpuid(1);
        p.version = r.eax;
        p.misc = r.ebx;
        p.features2 = r.ecx;
        p.features = r.edx;
    }
    if (p.max_leaf >= 6) p.power_flags = platform::cpuid(6).eax;
    if (p.max_leaf >= 7) p.features7 = platform::cpuid(7, 0).ebx;

    r = platform::cpuid(0x80000000u);
    // Processors without extended leaves echo garbage here; only a value in
    // the extended range counts.
    p.max_ext_leaf = (r.eax & 0x80000000u) && r.eax < 0x8000FFFFu ? r.eax : 0;
    if (p.max_ext_leaf >= 0x80000001u) {
        r = platform::cpuid(0x80000001u);
        p.ext_misc = r.ebx;
        p.ext_features = r.edx;
    }
    if (p.max_ext_leaf > 0x80000003u) {
        char raw[48];
        for (uint32_t i = 0; i < 3; ++i) {
            r = platform::cpuid(0x80000002u + i);
            store_regs(raw + i * 16, r.eax, r.ebx, r.ecx, r.edx);
        }
        uint32_t skip = 0;
        while (skip < 48 && raw[skip] == ' ') ++skip;
        uint32_t n = 0;
        for (uint32_t i = skip; i < 48 && raw[i]; ++i) p.brand[n++] = raw[i];
        while (n < 49) p.brand[n++] = 0;
    }
    if (p.max_ext_leaf >= 0x80000005u) {
        r = platform::cpuid(0x80000005u);
        p.l1_info = r.ecx;
        p.l1i_info = r.edx;
    }
    if (p.max_ext_leaf >= 0x80000006u) {
        r = platform::cpuid(0x80000006u);
        p.l2_info = r.ecx;
        p.l3_info = r.edx;
    }
}

void measure_tsc() {
    if (!(cpu_profile.features & cpu_feature_tsc)) return;
    // PIT channel 2 in mode 0, gated by port 0x61 bit 0 with the speaker off;
    // its output (port 0x61 bit 5) goes high when 59,659 ticks of the
    // 1.193182 MHz clock (50 ms) have passed.
    platform::outb(0x61, uint8_t((platform::inb(0x61) & ~0x02) | 0x01));
    platform::outb(0x43, 0xB0);
    platform::outb(0x42, 0x0B);
    platform::outb(0x42, 0xE9);
    const uint64_t start = platform::rdtsc();
    uint32_t polls = 0;
    // A PIT that never fires must not hang start-up: 50 ms is far below
    // 100 million port reads on any machine that has a TSC.
    while (!(platform::inb(0x61) & 0x20)) {
        if (++polls >= 100000000u) return;
    }
    const uint64_t ticks = platform::rdtsc() - start;
    if (polls > 3 && ticks > 49999) cpu_profile.tsc_rate_khz = uint32_t(startup_div64(ticks, 50));
}
