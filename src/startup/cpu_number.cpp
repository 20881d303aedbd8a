// Processor numbering: the table the processor discovery fills in.
#include "startup/cpu_number.h"

#include "platform/platform.h"

uint32_t apic_ids[smp_max_cpus];
int cpus_found = 1;

int my_cpu_number() {
    int n = cpus_found;
    if (n <= 1) return 0;
    if (n > smp_max_cpus) n = smp_max_cpus;
    uint32_t id = platform::lapic_id();
    for (int i = 0; i < n; ++i)
        if (apic_ids[i] == id) return i;
    return 0;
}
