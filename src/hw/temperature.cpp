// placeholder while building
#include "hw/temperature.h"
int32_t tjmax_celsius = 0;
void cpu_temp_init() {}
int32_t cpu_temp_read() { return temp_invalid_reading; }
int32_t ram_temp_read(int) { return temp_invalid_reading; }
