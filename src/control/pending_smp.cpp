// Weak stand-ins for the multiprocessor start.
#include "control/pending_smp.h"

int (*smp_launch_hook)(uint8_t* run_state) = nullptr;

__attribute__((weak)) void smp_discover(bool) {}
__attribute__((weak)) int smp_launch(uint8_t* run_state) {
    return smp_launch_hook ? smp_launch_hook(run_state) : 0;
}
