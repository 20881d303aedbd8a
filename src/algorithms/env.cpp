// The processor and memory-controller facts the tests need.
#include "algorithms/env.h"

#include "platform/platform.h"

namespace alg {

uint32_t cpu_features() {
    if (!platform::cpuid_available()) return 0;
    if (platform::cpuid(0).eax < 1) return 0;
    return platform::cpuid(1).edx;
}

uint32_t cpu_tsc_khz() { return 0; }

bool memory_is_ddr5() { return false; }

}  // namespace alg
