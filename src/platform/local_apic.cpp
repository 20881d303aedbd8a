// The local APIC's registers and the inter-processor interrupts, over the
// seam's MSR and memory-mapped accesses. Both back ends link this file: the
// image drives the real local APIC with it, the host tests drive the
// simulated one and read back exactly what was written.
#include "platform/platform.h"

uint8_t x2apic_mode = 0;
uintptr_t lapic = 0;
uint64_t lapic_physical = 0;

namespace platform {

namespace {
constexpr uint32_t x2apic_msr_base = 0x800;
constexpr uint32_t x2apic_icr = 0x830;
uint32_t msr_of(uint32_t offset) { return x2apic_msr_base + offset / 16; }
}  // namespace

uint32_t lapic_read(uint32_t offset) {
    if (x2apic_mode) {
        uint64_t v = 0;
        return rdmsr_safe(msr_of(offset), &v) ? uint32_t(v) : 0;
    }
    if (!lapic) return 0;
    return mmio_read32(lapic + offset);
}

void lapic_write(uint32_t offset, uint32_t value) {
    if (x2apic_mode) {
        wrmsr(msr_of(offset), value);
        return;
    }
    if (lapic) mmio_write32(lapic + offset, value);
}

void send_ipi(uint32_t apic_id, int level_triggered, int assert, int mode, int vector) {
    const uint32_t value = icr_value(level_triggered, assert, mode, vector);
    if (x2apic_mode) {
        // WRMSR to the x2APIC registers is not serialising: earlier stores
        // (the barrier flag the woken CPU reads) must be visible first.
        mfence();
        lfence();
        wrmsr(x2apic_icr, uint64_t(apic_id) << 32 | value);
        return;
    }
    if (!lapic) return;
    // The command goes out on the write of the low half, so the destination
    // must be in place before it.
    mmio_write32(lapic + apic_reg::icr_high, apic_id << 24);
    mmio_write32(lapic + apic_reg::icr_low, value);
}

bool ipi_pending() {
    // x2APIC has no delivery-status bit (it reads 0): a command is accepted
    // once the WRMSR retires.
    if (x2apic_mode) return false;
    return (lapic_read(apic_reg::icr_low) & icr_delivery_pending) != 0;
}

bool send_ipi_wait(uint32_t apic_id, int level_triggered, int assert, int mode, int vector,
                   uint32_t delay_us) {
    send_ipi(apic_id, level_triggered, assert, mode, vector);
    udelay(delay_us);
    for (int i = 0; i < 1000; ++i) {
        if (!ipi_pending()) return true;
        udelay(100);
    }
    return false;
}

uint32_t apic_error(bool skip_write) {
    if (!skip_write) lapic_write(apic_reg::error_status, 0);
    return lapic_read(apic_reg::error_status);
}

}  // namespace platform
