// Stand-ins for start-up's image interface until it lands on main.
#pragma once
#include <cstdint>

#include "startup/image.h"   // program_start, program_stacks, program_end, startup_entry

// Start-up services the control loop calls.
constexpr uint32_t boot_params_used_size = 3772;
extern "C" uintptr_t boot_params_addr;
uintptr_t map_physical(uint64_t address, uint64_t size, bool early);
void floppy_motor_off();
void cpu_identify();
void find_efi_runtime();
void measure_tsc();
void machine_restart();
void udelay(uint32_t us);
extern uint8_t map_pool_exhausted;   // a mapping request found the page-table pool full
