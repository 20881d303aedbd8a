// The control loop. The run state and settings it shares with the layers
// below are state/run_state.h.
#pragma once
#include <cstdint>

#include "state/run_state.h"

// Entered by every CPU from start-up; never returns.
[[noreturn]] void main_loop();

// Runs one test step sequence over the current window on `cpu` (or, with -1,
// only counts the ticks it would make). Returns the sum of the routine ticks.
uint32_t execute_test(int cpu, int test, int stage, int iterations);

// Moves the running image to new_base and re-enters main_loop there; `cpu` is
// the caller's CPU number. Every CPU calls it at the same point.
[[noreturn]] void relocate_program(uint32_t new_base, int cpu);
