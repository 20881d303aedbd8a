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

// The test windows' address space is the movable view.
#include "control/window.h"
#include "control/window_view.h"

uintptr_t page_to_address(uint32_t page) { return view_page_to_address(page); }
uint32_t address_to_page(uintptr_t address) { return view_address_to_page(address); }
bool map_test_window(uint32_t page) { return view_map_block(page); }
