// C++ pieces of the 32-bit start-up path. They run before paging and, on
// the first boot, before the image is fixed for its address: only
// PC-relative data access, no pointer tables.
#include "startup/cpu_number.h"
#include "startup/image.h"

extern "C" {
extern uint32_t last_relocation_base __attribute__((visibility("hidden")));

uint32_t startup_cpu_number() {
    const int n = my_cpu_number();
    return n > 0 && n < 256 ? uint32_t(n) : 0;
}

void self_relocate(uintptr_t base, const uint32_t* dynamic) {
    if (base == last_relocation_base) return;
    const uint32_t delta = uint32_t(base - last_relocation_base);
    last_relocation_base = uint32_t(base);
    // A copy keeps the old base in last_relocation_base, so it is fixed by
    // the difference; the image file holds 0, its link address.
    if (!relocate_image(base, dynamic, delta)) asm volatile("int3");
}
}
