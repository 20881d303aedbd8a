// Simulated processors: each CPU is a host thread with its own local APIC ID.
// A halted CPU sleeps until another one sends it the wake-up NMI (deliver_nmi);
// as on the real processor an NMI that arrived before the halt is not kept,
// except in the flag-test-then-halt window of cpu_halt_while_set, which the
// real NMI handler steps past.
#pragma once
#include <cstdint>

#ifndef DRVK_HOSTED
#error "the simulated PC exists only in host builds"
#endif

namespace sim {

constexpr int max_sim_cpus = 256;

using cpu_fn = void (*)(int cpu, void* ctx);

// Starts simulated CPU `cpu` on its own thread with the given local APIC ID.
void start_cpu(int cpu, uint32_t apic_id, cpu_fn fn, void* ctx);
// Waits for every started CPU thread to return.
void join_cpus();
// Starts CPUs 0 to n - 1 (APIC ID = CPU number) running fn and waits for all.
void run_cpus(int n, cpu_fn fn, void* ctx);

// The simulated CPU the calling thread is (0 for threads never started as one).
int current_cpu();

// How often a CPU has halted and been woken since the last reset.
uint32_t halt_count(int cpu);
uint32_t wake_count(int cpu);

// A halted CPU that nobody wakes within this many real milliseconds aborts
// the process with a message (0: wait forever). Default 120 s.
void set_halt_limit_ms(uint32_t ms);

// Where the simulated program image lies in physical memory (program_start,
// program_end); 0x100000 to 0x1B8E00 until set.
void set_program_extent(uintptr_t start, uintptr_t end);

// The NMI: wakes the CPU with this local APIC ID; false when none has it.
bool deliver_nmi(uint32_t apic_id);

// Forgets the counters and pending wake-ups (no CPU thread may be running).
void cpus_reset();

}  // namespace sim
