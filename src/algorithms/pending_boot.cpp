// Weak placeholders for delays.
#include "algorithms/pending_boot.h"

__attribute__((weak)) void udelay(uint32_t) {}
__attribute__((weak)) void sdelay(uint32_t) {}
