// Simulated processors. A halted CPU yields until woken.
#include <sched.h>

#include "control/pending_boot.h"
#include "control/pending_smp.h"
#include "control/window.h"
#include "platform/hosted/sim.h"

namespace platform {

void cpu_halt() {
    sim::advance_tsc(1000);
    sched_yield();
}

void cpu_halt_while_set(const volatile uint8_t* flag) {
    while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0) cpu_halt();
}

uint32_t lapic_id() { return 0; }

}  // namespace platform

void wake_cpu(int) {}

namespace {
alignas(64) uint8_t stack_area[0x4000 + 255 * 0x800];
}
__attribute__((weak)) uintptr_t program_start() { return 0x100000; }
__attribute__((weak)) uintptr_t program_stacks() { return reinterpret_cast<uintptr_t>(stack_area); }
__attribute__((weak)) uintptr_t program_end() { return 0x1B8E00; }

uintptr_t page_to_address(uint32_t page) { return uintptr_t(page) << 12; }
uint32_t address_to_page(uintptr_t address) { return uint32_t(address >> 12); }
bool map_test_window(uint32_t) { return true; }
