// Weak stand-ins for hardware discovery (memory controller, temperatures).
#include "control/pending_hw.h"

__attribute__((weak)) void imc_read_timings() {}
__attribute__((weak)) void cpu_temp_init() {}
