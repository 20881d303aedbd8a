// Simulated processors. A halted CPU yields until woken.
#include <sched.h>

#include "platform/hosted/sim.h"

namespace platform {

void cpu_halt() {
    sim::advance_tsc(1000);
    sched_yield();
}

uint32_t lapic_id() { return 0; }

}  // namespace platform
