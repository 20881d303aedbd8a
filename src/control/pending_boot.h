// Start-up services the control loop calls, until start-up's interface lands.
#pragma once
#include <cstdint>

constexpr uint32_t boot_params_used_size = 3772;
extern "C" uintptr_t boot_params_addr;
uintptr_t map_physical(uint64_t address, uint64_t size, bool early);
void floppy_motor_off();
void cpu_identify();
void find_efi_runtime();
void measure_tsc();
void machine_restart();
void udelay(uint32_t us);
