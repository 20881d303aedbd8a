/*
 * Weak defaults: an all-empty SPD table and no maker names, each overridden by any strong
 * definition linked in.
 */
#include "output/pending_hw.h"

__attribute__((weak)) spd_module spd_modules[spd_slots] = {};
__attribute__((weak)) const char* jedec_manufacturer_name(uint16_t) { return nullptr; }
