// Temporary start-up screen: until the control loop draws the real status
// screen, the boot CPU shows that the image arrived, with the title, the
// command line and the firmware memory map, on the VGA text screen and on
// COM1 (115200 8N1). Called once by start-up on the first boot, just before
// main_loop.
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "hw/cpu.h"
#include "startup/machine.h"
#include "startup/paging.h"

namespace {

constexpr uint16_t com1 = 0x3F8;
constexpr uintptr_t vga_text = 0xB8000;

void serial_setup() {
    platform::outb(com1 + 1, 0x00);   // no interrupts
    platform::outb(com1 + 3, 0x80);   // divisor latch
    platform::outb(com1 + 0, 0x01);   // 115200
    platform::outb(com1 + 1, 0x00);
    platform::outb(com1 + 3, 0x03);   // 8N1
    platform::outb(com1 + 2, 0x07);   // FIFOs on and cleared
    platform::outb(com1 + 4, 0x03);
}

void serial_char(char c) {
    for (uint32_t n = 0; n < 1000000 && !(platform::inb(com1 + 5) & 0x20); ++n) {
    }
    platform::outb(com1, uint8_t(c));
}

void serial_text(const char* s) {
    for (; *s; ++s) {
        if (*s == '\n') serial_char('\r');
        serial_char(*s);
    }
}

void screen_text(int row, int col, const char* s, uint8_t attr) {
    for (; *s && col < 80; ++s, ++col)
        platform::mmio_write16(vga_text + uintptr_t(row * 80 + col) * 2, uint16_t(attr << 8 | uint8_t(*s)));
}

void show(int row, const char* s) {
    screen_text(row, 0, s, 0x07);
    serial_text(s);
    serial_text("\n");
}

char* put_hex(char* p, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        const uint32_t d = uint32_t(v >> (4 * i)) & 0xF;
        *p++ = char(d < 10 ? '0' + d : 'a' + d - 10);
    }
    return p;
}

char* put_dec(char* p, uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
        // Division by 10 without a 64-bit runtime: v fits easily in the
        // KB counts shown here.
        const uint32_t low = uint32_t(v);
        tmp[n++] = char('0' + low % 10);
        v = low / 10;
    } while (v != 0);
    while (n) *p++ = tmp[--n];
    return p;
}

char* put_str(char* p, const char* s) {
    while (*s) *p++ = *s++;
    return p;
}

}  // namespace

extern "C" void startup_first_boot_hook() {
    floppy_motor_off();
    hide_text_cursor();
    serial_setup();
    const boot_params_block* bp = boot_block();
    const bool vga = bp->video_type != video_type_efi_fb && bp->video_type != video_type_none;
    if (vga) {
        for (uint32_t i = 0; i < 80 * 25; ++i) platform::mmio_write16(vga_text + i * 2, 0x0720);
        // Title bar: black on grey, as the status screen draws it.
        for (int c = 0; c < 80; ++c) platform::mmio_write16(vga_text + uintptr_t(c) * 2, 0x7020);
        screen_text(0, 0, "      Dravikscan v9.10", 0x70);
    }
    serial_text("      Dravikscan v9.10\n");

    char line[300];
    char* p = put_str(line, "Command line: ");
    const char* cmd = boot_command_line();
    for (uint32_t i = 0; cmd[i] && p < line + sizeof line - 1; ++i) *p++ = cmd[i];
    *p = 0;
    show(2, line);

    uint64_t usable = 0;
    const uint32_t count = bp->e820_count > e820_max_entries ? e820_max_entries : bp->e820_count;
    for (uint32_t i = 0; i < count; ++i)
        if (bp->e820_map[i].type == e820_usable) usable += bp->e820_map[i].length;
    p = put_str(line, "Firmware map: ");
    p = put_dec(p, count);
    p = put_str(p, " entries, ");
    p = put_dec(p, usable >> 10);
    p = put_str(p, " KB usable");
    *p = 0;
    show(3, line);
    cpu_identify();
    p = put_str(line, "CPU: ");
    p = put_str(p, cpu_profile.vendor);
    p = put_str(p, ", paging: ");
    p = put_str(p, paging_mode == paging_long ? "long mode" : paging_mode == paging_pae ? "PAE" : "off");
    *p = 0;
    show(5, line);
    // A device region in the upper half, reached through the mapping pool:
    // the PCI Express configuration space of a Q35 chipset, at the base its
    // host bridge's PCIEXBAR register (offset 0x60) gives, read back as the
    // host bridge's vendor and device ID. Only where that chipset answers
    // on the configuration ports: on any other board a guessed address could
    // be some device's registers, where even a read may have side effects.
    constexpr uint32_t q35_host_bridge = 0x29C08086u;
    uint32_t ecam_base = 0;
    platform::outl(0xCF8, 0x80000000u);
    if (platform::inl(0xCFC) == q35_host_bridge) {
        platform::outl(0xCF8, 0x80000060u);
        const uint32_t pciexbar = platform::inl(0xCFC);
        if (pciexbar & 1) ecam_base = pciexbar & 0xF0000000u;
    }
    if (ecam_base) {
        const uintptr_t ecam = map_physical(ecam_base, 0x1000, false);
        p = put_str(line, "Device id at 0x");
        p = put_hex(p, ecam_base, 8);
        p = put_str(p, ": ");
        p = put_hex(p, ecam ? platform::mmio_read32(ecam) : 0, 8);
        p = put_str(p, " via 0x");
        p = put_hex(p, ecam, 8);
    } else {
        p = put_str(line, "No PCI Express configuration space known");
    }
    *p = 0;
    show(6, line);
    if (bp->video_type == video_type_efi_fb) {
        p = put_str(line, "Frame buffer: ");
        p = put_dec(p, bp->lfb_width);
        p = put_str(p, "x");
        p = put_dec(p, bp->lfb_height);
        p = put_str(p, ", ");
        p = put_dec(p, bp->lfb_depth);
        p = put_str(p, " bpp, ");
        p = put_dec(p, bp->lfb_linelength);
        p = put_str(p, " bytes per line at 0x");
        p = put_hex(p, bp->lfb_base, 8);
        *p = 0;
        show(8, line);
    }
    extern uint8_t efi_entry_kind;
    const char* const entries[3] = {"startup32", "efi_handover", "efi_boot"};
    p = put_str(line, "Entered through ");
    p = put_str(p, entries[efi_entry_kind < 3 ? efi_entry_kind : 0]);
    if (bp->efi_loader_signature == efi_loader_signature_32) {
        p = put_str(p, ", EFI system table at 0x");
        p = put_hex(p, bp->efi_systab, 8);
    }
    *p = 0;
    show(7, line);
    p = put_str(line, "Loaded at 0x");
    p = put_hex(p, bp->code32_start, 8);
    p = put_str(p, ", boot block at 0x");
    p = put_hex(p, boot_params_addr, 8);
    *p = 0;
    show(4, line);
}
