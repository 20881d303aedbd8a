// What the tests use of the rest of the system, in one place: windows and
// chunks, ticks and the abort flag, error reports, barriers, the screen and
// the processor profile. The tests include nothing above their own floor:
// what they need of the control loop and the status display is declared here
// and provided there, and env.cpp is the one adapter that reads the rest.
#pragma once
#include <cstdint>

#include "algorithms/algorithms.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "startup/cpu_number.h"
#include "startup/machine.h"
#include "state/run_state.h"
#include "text/message.h"
#include "text/screen.h"
#include "text/status_layout.h"

// Provided by the status display (ui/status.cpp): the tick after every block
// of at most 512 MB, a meeting point of the running CPUs at test_barrier.
void progress_tick(int cpu);

// Provided by the processor coordination (control/coord.cpp): the tests'
// cache-flush meeting points; `cpu` negative (counting) does nothing.
void flush_rendezvous_master(int cpu);   // wait, lead_cpu writes back caches, wait
void flush_rendezvous_all(int cpu);      // wait, every CPU writes back caches, wait

namespace alg {

// CPUID leaf 1 EDX as the processor reported it.
uint32_t cpu_features();
// Counter ticks per millisecond, 0 when unknown.
uint32_t cpu_tsc_khz();
// True when the memory controller reports DDR5.
bool memory_is_ddr5();

constexpr uint32_t feature_tsc = 1u << 4;
constexpr uint32_t feature_clflush = 1u << 19;
constexpr uint32_t feature_sse2 = 1u << 26;
// CPUID leaf 1 ECX and leaf 7 EBX.
constexpr uint32_t feature2_sse41 = 1u << 19;
constexpr uint32_t feature2_xsave = 1u << 26;
constexpr uint32_t feature2_avx = 1u << 28;
constexpr uint32_t feature7_avx2 = 1u << 5;

}  // namespace alg
