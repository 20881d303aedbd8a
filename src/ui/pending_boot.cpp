#include "ui/pending_boot.h"

// Nothing can be mapped yet: callers treat the region as absent.
__attribute__((weak)) uintptr_t map_physical(uint64_t, uint64_t, bool) { return 0; }
