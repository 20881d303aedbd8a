// The time-stamp-counter rate: 50 ms measured with the ACPI power-management
// timer (3.579545 MHz), or with PIT channel 2 (1.193182 MHz) when there is no
// running PM timer.
#include "hw/cpu.h"

#include "hw/acpi.h"
#include "platform/platform.h"
#include "startup/div64.h"

constinit tsc_clock tsc_clock_source = tsc_clock::none;

namespace {

constexpr uint32_t pm_timer_mask = 0xFFFFFF;     // 24 bits on every ACPI timer
constexpr uint32_t pm_ticks_50ms = 0x2BB21;      // 178,977 ticks
constexpr uint32_t pm_poll_limit = 1000001;
constexpr uint64_t min_tsc_ticks = 49999;        // at least 1 MHz over 50 ms

// How long the PIT may take to raise its output before it counts as gated
// off. 50 ms pass well within this on a TSC of up to 8 GHz; on slower ones
// the wait is longer but still seconds, never minutes.
constexpr uint64_t pit_tsc_limit = 1600000000ull;
// A last resort should the TSC itself stand still.
constexpr uint32_t pit_poll_limit = 100000000u;

void store_rate(uint64_t ticks, tsc_clock source) {
    cpu_profile.tsc_rate_khz = uint32_t(startup_div64(ticks, 50));
    tsc_clock_source = source;
}

bool measure_with_pm_timer(uint16_t port) {
    const uint64_t start = platform::rdtsc();
    const uint32_t first = platform::inl(port);
    for (int i = 0; i < 100; ++i) asm volatile("" ::: "memory");
    // A timer that does not move over the pause is not running (or the
    // port decodes nothing): the PIT must measure.
    if (((platform::inl(port) - first) & pm_timer_mask) == 0) return false;
    uint32_t polls = 0;
    while (polls < pm_poll_limit) {
        ++polls;
        if (((platform::inl(port) - first) & pm_timer_mask) > pm_ticks_50ms) break;
    }
    const uint64_t ticks = platform::rdtsc() - start;
    if (polls < 10 || polls >= pm_poll_limit || ticks <= min_tsc_ticks) return false;
    store_rate(ticks, tsc_clock::pm_timer);
    return true;
}

void measure_with_pit() {
    // Channel 2 in mode 0, gated by port 0x61 bit 0 with the speaker off;
    // its output (port 0x61 bit 5) goes high when 59,659 ticks of the
    // 1.193182 MHz clock (50 ms) have passed.
    platform::outb(0x61, uint8_t((platform::inb(0x61) & ~0x02) | 0x01));
    platform::outb(0x43, 0xB0);
    platform::outb(0x42, 0x0B);
    platform::outb(0x42, 0xE9);
    const uint64_t start = platform::rdtsc();
    uint32_t polls = 0;
    // Firmware may leave the channel gated or the counter absent: the wait
    // is bounded by elapsed TSC time, not by a count of (slow) port reads.
    while (!(platform::inb(0x61) & 0x20)) {
        ++polls;
        if (platform::rdtsc() - start > pit_tsc_limit || polls >= pit_poll_limit) return;
    }
    const uint64_t ticks = platform::rdtsc() - start;
    if (polls > 3 && ticks > min_tsc_ticks) store_rate(ticks, tsc_clock::pit);
}

}  // namespace

void measure_tsc_with(uint32_t pm_timer_port) {
    tsc_clock_source = tsc_clock::none;
    if (!(cpu_profile.features & cpu_feature_tsc)) return;
    // Port numbers above 0xFFFF are not I/O ports; such a FADT is not trusted.
    if (pm_timer_port != 0 && pm_timer_port <= 0xFFFF && measure_with_pm_timer(uint16_t(pm_timer_port)))
        return;
    measure_with_pit();
}

void measure_tsc() { measure_tsc_with(acpi_info.pm_timer_valid ? acpi_info.pm_timer_port : 0); }
