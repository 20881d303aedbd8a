// What console input and the menu use of other subsystems.
#pragma once
#include <cstdint>

#include "hw/cpu.h"
#include "startup/machine.h"
#include "text/screen.h"
#include "usb/usb_keyboard.h"

inline uint32_t serial_char_time_us() { return serial_console.char_time_us; }
