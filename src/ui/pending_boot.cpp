#include "ui/pending_boot.h"

// Without paging every region is reachable where it is.
__attribute__((weak)) uintptr_t map_physical(uint64_t address, uint64_t, bool) {
    return static_cast<uintptr_t>(address);
}
