// Start-up owned parts of the seam on the real processor.
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/machine.h"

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

// The local APIC belongs to the processor start-up; until it exists every
// CPU reports ID 0.
uint32_t lapic_id() { return 0; }

uint8_t* boot_params() { return reinterpret_cast<uint8_t*>(boot_params_addr); }

[[noreturn]] void reboot() {
    machine_restart();
    for (;;) asm volatile("cli; hlt");
}

}  // namespace platform
