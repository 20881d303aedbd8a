// Weak placeholders for the run state of the control loop.
#include "algorithms/pending_loop.h"

__attribute__((weak)) uint32_t pass_counter;
__attribute__((weak)) int lead_cpu;
__attribute__((weak)) bool abort_requested() { return false; }
