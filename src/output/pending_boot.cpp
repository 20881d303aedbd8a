/*
 * Weak defaults for clock rate, processor name, delay and restart; any strong definition linked in
 * overrides each one.
 */
#include "output/pending_boot.h"

#include "platform/platform.h"

__attribute__((weak)) uint32_t tsc_rate_khz() { return 0; }
__attribute__((weak)) const char* cpu_name = "";
__attribute__((weak)) void udelay(uint32_t) {}
__attribute__((weak)) void machine_restart() { platform::reboot(); }
