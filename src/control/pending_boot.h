// Stand-ins for start-up's image interface until it lands on main.
#pragma once
#include <cstdint>

uintptr_t program_start();    // first byte of the running image (_start)
uintptr_t program_stacks();   // start of the per-CPU stacks (_stacks)
uintptr_t program_end();      // end of everything the program occupies (_end)
uintptr_t startup_entry();    // the common 32-bit entry `startup` of the running image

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
