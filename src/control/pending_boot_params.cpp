// Weak stand-in: the simulated PC has no start-up code to keep the
// boot-parameter block's address, so it starts at 0 there (map_physical
// then gives the simulated block).
#include "startup/boot_params.h"

extern "C" {
__attribute__((weak)) uintptr_t boot_params_addr = 0;
}
