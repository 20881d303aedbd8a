// Start-up owned parts of the seam on the real processor.
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/image.h"
#include "startup/machine.h"
#include "startup/smp.h"

extern "C" {
extern const char ap_trampoline[] __attribute__((visibility("hidden")));
extern const char ap_trampoline_end[] __attribute__((visibility("hidden")));
extern const char ap_startup_addr[] __attribute__((visibility("hidden")));
extern const char ap_gdt_base[] __attribute__((visibility("hidden")));
extern const uint64_t gdt[] __attribute__((visibility("hidden")));
}

namespace platform {

bool rdmsr_safe(uint32_t msr, uint64_t* value) {
    // An MSR the processor lacks raises #GP; the handler steps over the
    // RDMSR with EAX = EDX = 0 and counts the fault.
    const uint32_t faults = __atomic_load_n(&msr_fault_count, __ATOMIC_SEQ_CST);
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr) : "memory");
    *value = (uint64_t(hi) << 32) | lo;
    return __atomic_load_n(&msr_fault_count, __ATOMIC_SEQ_CST) == faults;
}

uint32_t lapic_id() {
    if (x2apic_mode) {
        uint64_t id = 0;
        return rdmsr_safe(0x802, &id) ? uint32_t(id) : 0;
    }
    // A processor just started enters here before paging is on: it reads
    // the registers at their physical address (the mapping of the usual
    // 0xFEE00000 is the identity anyway).
    uintptr_t base = lapic;
    if (!(read_cr0() & 0x80000000u) && lapic_physical < 0x100000000ull) base = uintptr_t(lapic_physical);
    if (!base) return 0;
    return mmio_read32(base + apic_reg::id) >> 24;
}

uint32_t ap_start_code_size() { return uint32_t(ap_trampoline_end - ap_trampoline); }

uint32_t install_ap_start_code(uintptr_t at) {
    const uint32_t n = ap_start_code_size();
    auto* dst = reinterpret_cast<volatile uint8_t*>(at);
    for (uint32_t i = 0; i < n; ++i) dst[i] = uint8_t(ap_trampoline[i]);
    // The addresses of the copy running now: the others enter it.
    auto put = [&](const char* field, uint32_t value) {
        auto* p = reinterpret_cast<volatile uint32_t*>(at + uintptr_t(field - ap_trampoline));
        *p = value;
    };
    put(ap_startup_addr, uint32_t(startup_entry()));
    put(ap_gdt_base, uint32_t(reinterpret_cast<uintptr_t>(gdt)));
    return n;
}

uint8_t* boot_params() { return reinterpret_cast<uint8_t*>(boot_params_addr); }

[[noreturn]] void reboot() {
    machine_restart();
    for (;;) asm volatile("cli; hlt");
}

}  // namespace platform
