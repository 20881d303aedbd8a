// The page tables as plain arrays on the host: map_physical's pool logic
// runs on them unchanged; nothing loads them into a processor.
#include "startup/paging.h"

extern "C" {
alignas(4096) uint64_t pml4[512];
alignas(4096) uint64_t pdp[512];
alignas(4096) uint64_t pd0[512];
alignas(4096) uint64_t pd1[512];
alignas(4096) uint64_t pd2[512];
alignas(4096) uint64_t pd3[512];
}
