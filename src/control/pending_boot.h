// Stand-ins for start-up's image interface until it lands on main.
#pragma once
#include <cstdint>

uintptr_t program_start();    // first byte of the running image (_start)
uintptr_t program_stacks();   // start of the per-CPU stacks (_stacks)
uintptr_t program_end();      // end of everything the program occupies (_end)
