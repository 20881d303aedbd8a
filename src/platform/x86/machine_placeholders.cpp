// Start-up owned parts of the seam, until the boot code provides them.
#include "platform/platform.h"

namespace platform {

bool rdmsr_safe(uint32_t msr, uint64_t* value) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    *value = (uint64_t(hi) << 32) | lo;
    return true;
}

uint32_t lapic_id() { return 0; }

alignas(4096) static uint8_t params_placeholder[4096];
uint8_t* boot_params() { return params_placeholder; }

[[noreturn]] void reboot() {
    for (;;) {
        asm volatile("cli; hlt");
    }
}

}  // namespace platform
