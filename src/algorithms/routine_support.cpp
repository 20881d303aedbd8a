// What every test routine calls: the progress tick, the error reports and
// the run's seed.
#include "algorithms/env.h"
#include "algorithms/walk.h"

namespace alg {

#ifdef DRVK_HOSTED
uint32_t hosted_ticks;
error_observer_fn error_observer;
#endif

void tick(int cpu) {
#ifdef DRVK_HOSTED
    __atomic_add_fetch(&hosted_ticks, 1, __ATOMIC_RELAXED);
#endif
    progress_tick(cpu);
}

void data_error(uintptr_t address, uint32_t expected, uint32_t actual, int admit) {
#ifdef DRVK_HOSTED
    if (error_observer) error_observer(1, address, expected, actual, admit);
#endif
    report_data_error(address, expected, actual, admit);
}

void address_error(uintptr_t address, uint32_t expected, uint32_t actual) {
#ifdef DRVK_HOSTED
    if (error_observer) error_observer(0, address, expected, actual, 0);
#endif
    report_address_error(address, expected, actual);
}

}  // namespace alg

uint32_t run_seed() {
    if (alg::cpu_features() & alg::feature_tsc) return static_cast<uint32_t>(platform::rdtsc());
    return pass_counter + 1;
}
