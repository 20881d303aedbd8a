/*
 * Weak default serial console settings, used unless another definition of the same name replaces
 * them at link time.
 */
#include "ui/pending_text.h"

__attribute__((weak)) bool console_enabled = false;
__attribute__((weak)) bool serial_newline = false;
__attribute__((weak)) uintptr_t serial_base_addr = 0x3F8;
__attribute__((weak)) uint32_t serial_baud_rate = 115200;
__attribute__((weak)) uint32_t serial_reg_spacing = 4;
