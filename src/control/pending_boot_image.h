// The running image's layout, until start-up's interface lands.
#pragma once
#include <cstdint>

uintptr_t program_start();
uintptr_t program_stacks();
uintptr_t startup_entry();
