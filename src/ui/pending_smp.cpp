// Placeholders for the multiprocessor start: without its APIC-ID table no
// processor is known to be a second thread.
#include "control/main_loop.h"
#include "ui/options.h"
#include "ui/smp_select.h"

__attribute__((weak)) bool is_smt_sibling(int) { return false; }

__attribute__((weak)) bool exclude_smt_threads() {
    bool found = false;
    for (int cpu = 1; cpu < cpus_found && cpu < max_cpus; cpu++) {
        if (!is_smt_sibling(cpu)) continue;
        cpu_run_state[cpu] = exclude_smt ? cpu_state_excluded : cpu_state_selected;
        found = true;
    }
    return found;
}
