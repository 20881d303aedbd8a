// The simulated PC has no start-up code to keep the boot-parameter block's
// address (the image's 32-bit start-up stores it), so it starts at 0 there
// and map_physical then gives the simulated block.
#include "startup/boot_params.h"

extern "C" {
uintptr_t boot_params_addr = 0;
}
