// The processor and memory-controller facts the tests need.
#include "algorithms/env.h"

#include "hw/cpu.h"
#include "hw/imc.h"

namespace alg {

uint32_t cpu_features() { return cpu_profile.features; }

uint32_t cpu_tsc_khz() { return cpu_profile.tsc_rate_khz; }

bool memory_is_ddr5() {
    const char* name = imc_timings.type_name;
    if (!name || !*name) return false;
    while (name[1]) name++;
    return *name == '5';
}

}  // namespace alg
