// Serial console settings kept by text output, until its interface lands.
#pragma once
#include <cstdint>

extern bool console_enabled;
extern bool serial_newline;
extern uintptr_t serial_base_addr;
extern uint32_t serial_baud_rate;
extern uint32_t serial_reg_spacing;
