// Weak stand-ins for start-up's image interface in the boot image; the
// simulated PC has its own.
#include "control/pending_boot.h"

#ifndef DRVK_HOSTED
// Weak references: when the link supplies no such symbol, its address is 0, so the accessors below
// return 0 instead of failing to link.
extern "C" char _start[] __attribute__((weak));
extern "C" char _stacks[] __attribute__((weak));
extern "C" char _end[] __attribute__((weak));
__attribute__((weak)) uintptr_t program_start() { return reinterpret_cast<uintptr_t>(_start); }
__attribute__((weak)) uintptr_t program_stacks() { return reinterpret_cast<uintptr_t>(_stacks); }
__attribute__((weak)) uintptr_t program_end() { return reinterpret_cast<uintptr_t>(_end); }
#endif

#ifndef DRVK_HOSTED
extern "C" char startup[] __attribute__((weak));
__attribute__((weak)) uintptr_t startup_entry() { return reinterpret_cast<uintptr_t>(startup); }
#endif

extern "C" {
// A strong definition elsewhere takes the place of each weak definition in this file at link time.
__attribute__((weak)) uintptr_t boot_params_addr = 0;
}
// Returns the physical address unchanged and ignores the size and the early flag, so every address
// maps to itself.
__attribute__((weak)) uintptr_t map_physical(uint64_t address, uint64_t, bool) {
    return uintptr_t(address);
}
__attribute__((weak)) void floppy_motor_off() {}
__attribute__((weak)) void cpu_identify() {}
__attribute__((weak)) void find_efi_runtime() {}
__attribute__((weak)) void measure_tsc() {}
__attribute__((weak)) void machine_restart() {}
__attribute__((weak)) void udelay(uint32_t) {}
__attribute__((weak)) uint8_t map_pool_exhausted = 0;
