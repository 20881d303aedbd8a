// Hardware discovery steps of start-up that do not exist yet. Each stand-in
// keeps its final name and does nothing, so the start-up order is already
// the final one.
#pragma once
#include <cstdint>

void imc_read_timings();
void cpu_temp_init();
