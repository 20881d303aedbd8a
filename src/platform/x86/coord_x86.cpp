// The barrier's halting wait and the address space of the test windows.
#include "platform/platform.h"

namespace platform {

void cpu_halt_while_set(const volatile uint8_t* flag) {
    // CMPB; JE over HLT: the NMI handler recognises the JE/HLT pair and steps
    // past the HLT when the wake-up lands between the test and the halt.
    asm volatile(
        "cmpb $0, (%0)\n\t"
        "je 1f\n\t"
        "hlt\n"
        "1:"
        :
        : "r"(flag)
        : "memory", "cc");
}

}  // namespace platform

// Placeholder address space: paging off, everything below 4 GB identity.
#include "control/window.h"

uintptr_t page_to_address(uint32_t page) { return uintptr_t(page) << 12; }
uint32_t address_to_page(uintptr_t address) { return uint32_t(address >> 12); }
bool map_test_window(uint32_t page) { return page < 0x100000; }
