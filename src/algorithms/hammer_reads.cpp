// The rowhammer test's reads: one timed uncached read (to find rows that
// share a bank) and the hammering loop, with CLFLUSH where the processor
// has it and WBINVD otherwise.
#include "algorithms/algorithms.h"
#include "algorithms/test_memory.h"

uint8_t clflush_usable;

uint64_t timed_access(uintptr_t address) {
    if (!clflush_usable) return 0;
    platform::mfence();
    platform::lfence();
    uint64_t t0 = platform::rdtsc();
    platform::lfence();
    (void)tmem::load32(address);
    tmem::flush_line(address);
    platform::lfence();
    return platform::rdtsc() - t0;
}

void hammer_loop(const uintptr_t* addresses, uint32_t n, uint64_t rounds) {
    if (n == 0 || rounds == 0) return;
    if (clflush_usable) {
        for (uint64_t r = 0; r < rounds; r++)
            for (uint32_t i = 0; i < n; i++) {
                (void)tmem::load32(addresses[i]);
                tmem::flush_line(addresses[i]);
            }
        platform::mfence();
        return;
    }
    for (uint64_t r = 0; r < rounds; r++) {
        for (uint32_t i = 0; i < n; i++) (void)tmem::load32(addresses[i]);
        platform::wbinvd();
    }
}
