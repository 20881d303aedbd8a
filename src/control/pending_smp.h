// Stand-ins for the multiprocessor start (APIC-ID table and the wake-up
// interrupt) until it exists. Only one CPU runs in the image until then.
#pragma once
#include <cstdint>

// Entry i: the local APIC ID of CPU number i; entry 0 is the boot CPU.
extern uint32_t apic_ids[256];
// Sends the wake-up NMI to a CPU halted in a barrier.
void wake_cpu(int cpu);

// Finds the other CPUs (sets cpus_found); with enabled false only CPU 0.
void smp_discover(bool enabled);
// Starts every CPU whose state is 1; 0, or the number of the first CPU that
// failed to start.
int smp_launch(uint8_t* run_state);

// Until the real start exists, a host harness can start its simulated CPUs
// here; null means nobody else is started.
extern int (*smp_launch_hook)(uint8_t* run_state);
