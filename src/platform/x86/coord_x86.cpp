// The barrier's halting wait and the address space of the test windows.
#include "platform/platform.h"

// The flag test and the HLT of the halting wait, with their addresses
// exported for the NMI handler (cdecl: the flag's address on the stack).
asm(R"(
    .text
    .globl cpu_halt_while_set_x86
    .hidden cpu_halt_while_set_x86, halt_wait_check, halt_wait_hlt
    .type cpu_halt_while_set_x86, @function
cpu_halt_while_set_x86:
    movl 4(%esp), %eax
halt_wait_check:
    cmpb $0, (%eax)
    je 1f
halt_wait_hlt:
    hlt
1:  ret
    .size cpu_halt_while_set_x86, . - cpu_halt_while_set_x86
)");

extern "C" {
void cpu_halt_while_set_x86(const volatile uint8_t* flag) __attribute__((visibility("hidden")));
extern const char halt_wait_check[] __attribute__((visibility("hidden")));
extern const char halt_wait_hlt[] __attribute__((visibility("hidden")));
}

namespace platform {

void cpu_halt_while_set(const volatile uint8_t* flag) { cpu_halt_while_set_x86(flag); }

void halt_wait_code(uintptr_t* check, uintptr_t* hlt) {
    *check = reinterpret_cast<uintptr_t>(halt_wait_check);
    *hlt = reinterpret_cast<uintptr_t>(halt_wait_hlt);
}

void await_wakeup(const volatile uint32_t* count, uint32_t seen) {
    // The NMI is on its way (the flag is cleared before it is sent); a few
    // microseconds at most. Bounded all the same: a lost one must not hang.
    for (uint32_t i = 0; i < (1u << 24); ++i) {
        if (__atomic_load_n(count, __ATOMIC_ACQUIRE) != seen) return;
        cpu_pause();
    }
}

}  // namespace platform

// The test windows' address space is the movable view.
#include "startup/window_view.h"

uintptr_t page_to_address(uint32_t page) { return view_page_to_address(page); }
uint32_t address_to_page(uintptr_t address) { return view_address_to_page(address); }
bool map_test_window(uint32_t page) { return view_map_block(page); }
