// Weak stand-ins for the multiprocessor start; the simulated PC supplies its
// own wake_cpu.
#include "control/pending_smp.h"

#include "control/coord.h"

__attribute__((weak)) uint32_t apic_ids[256];
__attribute__((weak)) void wake_cpu(int) {}

int (*smp_launch_hook)(uint8_t* run_state) = nullptr;

// Whatever the discovery finds, the processor start code gets its page below
// 1 MB from the low heap, and the barrier and lock pool follows the 80 bytes
// of that code in the same page.
__attribute__((weak)) void smp_discover(bool) { pool_setup(80); }
__attribute__((weak)) int smp_launch(uint8_t* run_state) {
    // The boot CPU is running by now, whoever else gets started.
    run_state[0] = 2;
    return smp_launch_hook ? smp_launch_hook(run_state) : 0;
}
