// The boot-parameter block: 4 KB laid out as the Linux x86 zero page
// (Documentation/arch/x86/zero-page.rst). Every boot path fills it: the
// 16-bit set-up under a BIOS, efi_setup under UEFI, a Linux-protocol loader
// partly. Only the fields this program reads or writes are named.
#pragma once
#include <cstddef>
#include <cstdint>

// One entry of the BIOS E820 memory map as INT 0x15/E820 returns it.
struct __attribute__((packed)) e820_entry {
    uint64_t base;
    uint64_t length;
    uint32_t type;
};
static_assert(sizeof(e820_entry) == 20);

enum : uint32_t {
    e820_usable = 1,
    e820_reserved = 2,
    e820_acpi_reclaimable = 3,
};

constexpr uint32_t e820_max_entries = 128;
constexpr uint8_t video_type_efi_fb = 0x70;
constexpr uint8_t video_type_none = 0xFF;
constexpr uint32_t efi_loader_signature_32 = 0x32334C45;   // "EL32"
// A 64-bit EFI loader (GRUB x86_64-efi): 64-bit system-table and memory-map
// addresses, their high halves in efi_systab_hi and efi_memmap_hi.
constexpr uint32_t efi_loader_signature_64 = 0x34364C45;   // "EL64"
constexpr uint32_t boot_cmdline_max = 255;
// The part of the block start-up code reads (everything up to and including
// the firmware map): the start-up sequence maps this much of it before
// anything reads the block, and the EFI entry clears this much of the block
// it builds and puts the command line right after it.
constexpr uint32_t boot_params_used_size = 3772;

struct __attribute__((packed)) boot_params_block {
    uint8_t pad_000[0x0F];
    uint8_t video_type;   // 0x0F: 0x70 EFI frame buffer, 0xFF none
    uint8_t pad_010[2];
    uint16_t lfb_width;        // 0x12
    uint16_t lfb_height;       // 0x14
    uint16_t lfb_depth;        // 0x16: bits per pixel
    uint32_t lfb_base;         // 0x18
    uint32_t lfb_size;         // 0x1C
    uint8_t pad_020[4];
    uint16_t lfb_linelength;   // 0x24: bytes per line
    uint8_t red_size, red_pos;       // 0x26
    uint8_t green_size, green_pos;   // 0x28
    uint8_t blue_size, blue_pos;     // 0x2A
    uint8_t rsvd_size, rsvd_pos;     // 0x2C
    uint8_t pad_02e[0x1C0 - 0x2E];
    uint32_t efi_loader_signature;   // 0x1C0: "EL32"
    uint32_t efi_systab;             // 0x1C4
    uint32_t efi_memdesc_size;       // 0x1C8
    uint32_t efi_memdesc_version;    // 0x1CC
    uint32_t efi_memmap;             // 0x1D0
    uint32_t efi_memmap_size;        // 0x1D4
    uint32_t efi_systab_hi;          // 0x1D8
    uint32_t efi_memmap_hi;          // 0x1DC
    uint8_t pad_1e0[0x1E8 - 0x1E0];
    uint8_t e820_count;   // 0x1E8
    uint8_t pad_1e9[0x1F1 - 0x1E9];
    // Copy of the set-up header (0x1F1 onward).
    uint8_t setup_sects;   // 0x1F1
    uint8_t pad_1f2[0x214 - 0x1F2];
    uint32_t code32_start;   // 0x214
    uint8_t pad_218[0x228 - 0x218];
    uint32_t cmd_line_ptr;   // 0x228
    uint8_t pad_22c[0x238 - 0x22C];
    uint32_t cmdline_size;   // 0x238
    uint8_t pad_23c[0x2D0 - 0x23C];
    e820_entry e820_map[e820_max_entries];   // 0x2D0
    uint8_t pad_cd0[0x1000 - 0xCD0];
};
static_assert(sizeof(boot_params_block) == 4096);
static_assert(offsetof(boot_params_block, video_type) == 0x0F);
static_assert(offsetof(boot_params_block, lfb_width) == 0x12);
static_assert(offsetof(boot_params_block, lfb_base) == 0x18);
static_assert(offsetof(boot_params_block, lfb_size) == 0x1C);
static_assert(offsetof(boot_params_block, lfb_linelength) == 0x24);
static_assert(offsetof(boot_params_block, red_size) == 0x26);
static_assert(offsetof(boot_params_block, rsvd_pos) == 0x2D);
static_assert(offsetof(boot_params_block, efi_loader_signature) == 0x1C0);
static_assert(offsetof(boot_params_block, efi_memmap_size) == 0x1D4);
static_assert(offsetof(boot_params_block, efi_systab_hi) == 0x1D8);
static_assert(offsetof(boot_params_block, efi_memmap_hi) == 0x1DC);
static_assert(offsetof(boot_params_block, e820_count) == 0x1E8);
static_assert(offsetof(boot_params_block, code32_start) == 0x214);
static_assert(offsetof(boot_params_block, cmd_line_ptr) == 0x228);
static_assert(offsetof(boot_params_block, cmdline_size) == 0x238);
static_assert(offsetof(boot_params_block, e820_map) == 0x2D0);

// Address of the block as the program reaches it: stored by start-up from
// ESI on the first boot, replaced by its mapped address during the one-time
// initialisation. Lives in the image's data (a kept symbol).
extern "C" uintptr_t boot_params_addr;

// The block, through the platform seam (the real one in the image, the
// simulated PC's on the host).
boot_params_block* boot_block();

// The boot command line: points at a NUL-terminated copy of at most
// boot_cmdline_max bytes (a line the loader left without a NUL is cut
// there), or an empty string when there is none. `early` mapping is used.
const char* boot_command_line();
