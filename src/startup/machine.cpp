// Delays, reboot and small start-up chores.
#include "startup/machine.h"

#include "hw/cpu.h"
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/div64.h"
#include "startup/paging.h"

uintptr_t efi_runtime = 0;
constinit int key_waits = 0;

void udelay(uint32_t us) {
    const uint32_t khz = tsc_rate_khz();
    if (khz != 0) {
        const uint64_t ticks = startup_div64(uint64_t(us) * khz, 1000);
        const uint64_t start = platform::rdtsc();
        while (platform::rdtsc() - start < ticks) platform::cpu_pause();
        return;
    }
    // No clock: a plain counted loop, so a delay is never skipped entirely.
    for (uint64_t n = uint64_t(us) * 1000; n != 0; --n) asm volatile("" : : : "memory");
}

void sdelay(uint32_t seconds) {
    for (uint32_t i = 0; i < seconds; ++i) udelay(1000000);
}

void floppy_motor_off() { platform::outb(0x3F2, 8); }

void hide_text_cursor() {
    // Cursor location registers 0x0E/0x0F set past the end of any text page.
    platform::outb(0x3D4, 0x0F);
    platform::outb(0x3D5, 0xFF);
    platform::outb(0x3D4, 0x0E);
    platform::outb(0x3D5, 0xFF);
}

void find_efi_runtime() {
    efi_runtime = 0;
    const boot_params_block* bp = boot_block();
    if (bp->efi_loader_signature != efi_loader_signature_32 || bp->efi_systab == 0) return;
    // The 32-bit EFI system table: RuntimeServices at offset 0x38.
    const uintptr_t systab = map_physical(bp->efi_systab, 0x40, true);
    if (systab == 0) return;
    efi_runtime = platform::mmio_read32(systab + 0x38);
}

namespace {

void efi_reset_system() {
#ifdef DRVK_IMAGE
    // EFI_RUNTIME_SERVICES (32-bit): a 24-byte table header, then 10 service
    // pointers; ResetSystem is the eleventh (offset 0x18 + 10 x 4 = 0x40).
    // IA-32 EFI uses the cdecl convention.
    const uintptr_t rt = map_physical(efi_runtime, 0x48, false);
    if (rt == 0) return;
    using reset_fn = void (*)(uint32_t type, uint32_t status, uint32_t size, void* data);
    const auto fn = reinterpret_cast<reset_fn>(platform::mmio_read32(rt + 0x40));
    if (fn) fn(0 /* EfiResetCold */, 0, 0, nullptr);
#endif
}

}  // namespace

void machine_restart() {
    // Reset control register (0xCF9): arm a reset with bit 1, then pull
    // bits 1 and 2 for a hard reset.
    const uint8_t v = platform::inb(0xCF9);
    platform::outb(0xCF9, uint8_t((v & ~6) | 2));
    udelay(50);
    platform::outb(0xCF9, uint8_t(v | 6));
    udelay(50);
    if (efi_runtime != 0) {
        efi_reset_system();
        udelay(1000000);
    }
    // Keyboard controller: pulse the CPU reset line.
    platform::outb(0x64, 0xFE);
    udelay(150000);
#ifdef DRVK_IMAGE
    if (efi_runtime == 0) {
        // BIOS warm-boot flag, for a reset some later code may still trigger.
        const uintptr_t flag = map_physical(0x472, 2, true);
        platform::mmio_write16(flag, 0x1234);
    }
#endif
}
