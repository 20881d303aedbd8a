// The running image's own addresses, from the symbols the linker script
// defines (reached PC-relatively, so they are right wherever the image runs).
#include "startup/image.h"

extern "C" {
extern char _start[];
extern char _stacks[];
extern char _end[];
extern char startup[];
}

uintptr_t program_start() { return reinterpret_cast<uintptr_t>(_start); }
uintptr_t program_stacks() { return reinterpret_cast<uintptr_t>(_stacks); }
uintptr_t program_end() { return reinterpret_cast<uintptr_t>(_end); }
uintptr_t startup_entry() { return reinterpret_cast<uintptr_t>(startup); }
