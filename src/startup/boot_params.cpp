// Reading the boot-parameter block.
#include "startup/boot_params.h"

#include "platform/platform.h"
#include "startup/paging.h"

boot_params_block* boot_block() {
    return reinterpret_cast<boot_params_block*>(platform::boot_params());
}

namespace {
char cmdline_copy[boot_cmdline_max + 1];
}

const char* boot_command_line() {
    const boot_params_block* bp = boot_block();
    cmdline_copy[0] = 0;
    if (bp->cmd_line_ptr == 0) return cmdline_copy;
    // A loader may leave the line without a NUL (or claim more than we take):
    // never read more than boot_cmdline_max bytes of it.
    const uintptr_t at = map_physical(bp->cmd_line_ptr, boot_cmdline_max, true);
    if (at == 0) return cmdline_copy;
    uint32_t n = 0;
    while (n < boot_cmdline_max) {
        const char c = char(platform::mmio_read8(at + n));
        if (c == 0) break;
        cmdline_copy[n++] = c;
    }
    cmdline_copy[n] = 0;
    return cmdline_copy;
}
