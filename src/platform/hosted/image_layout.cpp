// Start-up's image symbols on the simulated PC. The program's extent
// (program_start, program_stacks, program_end) is the simulated CPUs'
// business (cpus.cpp): their stack area must be real host memory.
#include "startup/image.h"

extern "C" {
uint8_t long_mode_flag = 0;
}

uintptr_t startup_entry() { return 0x100000 + 0x40; }

extern "C" void self_relocate(uintptr_t, const uint32_t*) {}
