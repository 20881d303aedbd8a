// Weak stand-ins for start-up's image interface in the boot image; the
// simulated PC has its own.
#include "control/pending_boot.h"

#ifndef DRVK_HOSTED
extern "C" char _start[] __attribute__((weak));
extern "C" char _stacks[] __attribute__((weak));
extern "C" char _end[] __attribute__((weak));
__attribute__((weak)) uintptr_t program_start() { return reinterpret_cast<uintptr_t>(_start); }
__attribute__((weak)) uintptr_t program_stacks() { return reinterpret_cast<uintptr_t>(_stacks); }
__attribute__((weak)) uintptr_t program_end() { return reinterpret_cast<uintptr_t>(_end); }
#endif
