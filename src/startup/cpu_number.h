// Which processor am I: the processors found, their local APIC IDs and each
// one's number. Filled in by the processor discovery (startup/smp.cpp); read
// by every layer that keeps per-processor state, so it sits below them all.
#pragma once
#include <cstdint>

constexpr int smp_max_cpus = 256;

extern uint32_t apic_ids[smp_max_cpus];   // local APIC ID of CPU n (CPU 0: the boot processor)
extern int cpus_found;                    // CPUs found (1 when multi_cpu_enabled is off)

// The calling processor's number: its local APIC ID's index in apic_ids;
// 0 with one CPU or an ID not in the table.
int my_cpu_number();
