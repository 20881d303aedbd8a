// What console input and the menu use of other subsystems.
#pragma once
#include <cstdint>

#include "ui/screen.h"
#include "ui/usb_keyboard.h"

// Delays and reset (machine control).
void udelay(uint32_t microseconds);
void machine_restart();

inline uint32_t serial_char_time_us() { return serial_console.char_time_us; }
