// Weak stand-ins for hardware discovery (processor description, memory
// controller, temperatures).
#include "control/pending_hw.h"

__attribute__((weak)) void cpu_describe() {}
__attribute__((weak)) void measure_speeds() {}
__attribute__((weak)) void imc_read_timings() {}
__attribute__((weak)) void cpu_temp_init() {}
__attribute__((weak)) uint32_t core_type() { return 0; }
