// Weak stand-ins for the image layout (only meaningful in the boot image).
#include "control/pending_boot_image.h"

__attribute__((weak)) uintptr_t program_start() { return 0; }
__attribute__((weak)) uintptr_t program_stacks() { return 0; }
__attribute__((weak)) uintptr_t startup_entry() { return 0; }
