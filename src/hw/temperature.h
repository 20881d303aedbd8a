// Temperature sensors: the processor's die temperature (Intel digital
// thermal sensor, AMD K8/K10/Zen, VIA/Centaur/Zhaoxin) and the DDR5 module
// temperatures of the SPD hubs, in whole degrees Celsius.
#pragma once
#include <cstdint>

// The value of a reading that is not available.
constexpr int32_t temp_invalid_reading = int32_t(0x80000000u);

// Intel junction temperature limit in degrees C; 0 until set.
extern int32_t tjmax_celsius;

// Once at start-up (only while the CPU temperature is shown).
void cpu_temp_init();
// Degrees C, or temp_invalid_reading.
int32_t cpu_temp_read();
// Degrees C of the DDR5 module in `slot`, or temp_invalid_reading.
int32_t ram_temp_read(int slot);
