// EFI set-up (placeholder until the firmware path lands).
#include "startup/boot_params.h"

extern "C" boot_params_block* efi_setup(void*, void*, boot_params_block* bp) {
    if (bp) return bp;
    for (;;) asm volatile("hlt");
}
