// What the tests use of the rest of the system, in one place: windows and
// chunks, ticks and the abort flag, error reports, barriers, the screen and
// the processor profile.
#pragma once
#include <cstdint>

#include "algorithms/algorithms.h"
#include "control/coord.h"
#include "control/main_loop.h"
#include "control/window.h"
#include "errors/errors.h"
#include "startup/machine.h"
#include "text/screen.h"
#include "ui/status.h"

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

}  // namespace alg
