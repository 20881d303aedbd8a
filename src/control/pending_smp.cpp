// Weak stand-ins for the multiprocessor start; the simulated PC supplies its
// own wake_cpu.
#include "control/pending_smp.h"

__attribute__((weak)) uint32_t apic_ids[256];
__attribute__((weak)) void wake_cpu(int) {}
