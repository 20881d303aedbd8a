// Stand-ins for the multiprocessor start (APIC-ID table and the wake-up
// interrupt) until it exists. Only one CPU runs in the image until then.
#pragma once
#include <cstdint>

// Entry i: the local APIC ID of CPU number i; entry 0 is the boot CPU.
extern uint32_t apic_ids[256];
// Sends the wake-up NMI to a CPU halted in a barrier.
void wake_cpu(int cpu);
