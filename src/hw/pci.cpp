// PCI configuration access: port mechanisms 1 and 2, ECAM through the MCFG
// window, SMN and Super I/O index/data pairs, and BAR reallocation.
#include "hw/pci.h"

#include "hw/acpi.h"
#include "hw/cpu.h"
#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "startup/paging.h"
#include "support/bytes.h"
#include "support/string.h"

uint8_t pci_mechanism = 0;
ecam_window_record ecam_window = {0, 0, 0, -1};
realloc_table_record realloc_table = {};

namespace {

constexpr uint16_t port_cf8 = 0xCF8;
constexpr uint16_t port_cfa = 0xCFA;
constexpr uint16_t port_cfb = 0xCFB;
constexpr uint16_t port_cfc = 0xCFC;

// Bit 31 enables the access, register bits 8-11 go to address bits 24-27, and the low two bits are
// dropped because the data port offset picks the byte. Example: bus 0, device 31, function 3,
// register 0x40 gives 0x80000000 | 0xF800 | 0x300 | 0x40 = 0x8000FB40.
uint32_t mech1_address(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    return 0x80000000u | ((reg & 0xF00) << 16) | ((bus & 0xFF) << 16) | ((device & 0x1F) << 11) |
           ((function & 7) << 8) | (reg & 0xFC);
}

// Mechanism 2 decodes only devices 0-15 (ports 0xC000-0xCFFF) and registers
// 0-0xFF; anything else would land on unrelated I/O ports or alias a
// standard register, so it is treated as absent.
bool mech2_reaches(uint32_t device, uint32_t reg) { return device < 16 && reg < 0x100; }

// Writes the function (bits 1-3, with 0xF0 above them) to 0xCF8 and the bus to 0xCFA, then returns
// the I/O port that now holds the register. Example: device 3, register 0x40 gives port 0xC340.
// The caller must call mech2_close afterwards.
uint16_t mech2_open(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    platform::outb(port_cf8, uint8_t(((function & 7) << 1) | 0xF0));
    platform::outb(port_cfa, uint8_t(bus));
    return uint16_t(0xC000 | ((device << 8) & 0x1FFF) | (reg & 0xFF));
}
// Writing 0 to 0xCF8 turns the window off, so ports 0xC000-0xCFFF stop mapping configuration
// space.
void mech2_close() { platform::outb(port_cf8, 0); }

// Routes by pci_mechanism. Mechanism 1 reads from 0xCFC plus (reg & 3) for bytes or (reg & 2) for
// words. Mechanism 2 opens the window around the access.
template <typename T>
T cfg_read(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    if (pci_mechanism == 1) {
        platform::outl(port_cf8, mech1_address(bus, device, function, reg));
        if constexpr (sizeof(T) == 1) return platform::inb(uint16_t(port_cfc + (reg & 3)));
        if constexpr (sizeof(T) == 2) return platform::inw(uint16_t(port_cfc + (reg & 2)));
        if constexpr (sizeof(T) == 4) return platform::inl(port_cfc);
    }
    if (pci_mechanism == 2 && mech2_reaches(device, reg)) {
        const uint16_t port = mech2_open(bus, device, function, reg);
        T v;
        if constexpr (sizeof(T) == 1) v = platform::inb(port);
        if constexpr (sizeof(T) == 2) v = platform::inw(port);
        if constexpr (sizeof(T) == 4) v = platform::inl(port);
        mech2_close();
        return v;
    }
    // Reached with mechanism 0 or outside mechanism 2's reach. It returns all ones of the width
    // (0xFF, 0xFFFF or 0xFFFFFFFF), the same as an absent device.
    return T(~T(0));
}

// Uses the same routing as cfg_read. With mechanism 0, or a device or register mechanism 2 cannot
// reach, the write is dropped and nothing reports it.
template <typename T>
void cfg_write(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, T value) {
    if (pci_mechanism == 1) {
        platform::outl(port_cf8, mech1_address(bus, device, function, reg));
        if constexpr (sizeof(T) == 1) platform::outb(uint16_t(port_cfc + (reg & 3)), value);
        if constexpr (sizeof(T) == 2) platform::outw(uint16_t(port_cfc + (reg & 2)), value);
        if constexpr (sizeof(T) == 4) platform::outl(port_cfc, value);
    } else if (pci_mechanism == 2 && mech2_reaches(device, reg)) {
        const uint16_t port = mech2_open(bus, device, function, reg);
        if constexpr (sizeof(T) == 1) platform::outb(port, value);
        if constexpr (sizeof(T) == 2) platform::outw(port, value);
        if constexpr (sizeof(T) == 4) platform::outl(port, value);
        mech2_close();
    }
}


}  // namespace

uint8_t pci_cfg_read8(uint32_t b, uint32_t d, uint32_t f, uint32_t r) { return cfg_read<uint8_t>(b, d, f, r); }
uint16_t pci_cfg_read16(uint32_t b, uint32_t d, uint32_t f, uint32_t r) { return cfg_read<uint16_t>(b, d, f, r); }
uint32_t pci_cfg_read32(uint32_t b, uint32_t d, uint32_t f, uint32_t r) { return cfg_read<uint32_t>(b, d, f, r); }
void pci_cfg_write8(uint32_t b, uint32_t d, uint32_t f, uint32_t r, uint8_t v) { cfg_write<uint8_t>(b, d, f, r, v); }
void pci_cfg_write16(uint32_t b, uint32_t d, uint32_t f, uint32_t r, uint16_t v) { cfg_write<uint16_t>(b, d, f, r, v); }
void pci_cfg_write32(uint32_t b, uint32_t d, uint32_t f, uint32_t r, uint32_t v) { cfg_write<uint32_t>(b, d, f, r, v); }

void pci_detect_mechanism() {
    // Started by UEFI firmware of either width.
    const boot_params_block* bp = boot_block();
    const bool uefi = bp->efi_loader_signature == efi_loader_signature_32 ||
                      bp->efi_loader_signature == efi_loader_signature_64;
    // A K8 takes mechanism 1 without probing, the same as the UEFI case.
    const bool amd_k8 = str_cmp(cpu_profile.vendor, "AuthenticAMD") == 0 && cpu_family(cpu_profile.version) == 0xF;
    if (uefi || amd_k8) {
        pci_mechanism = 1;
        return;
    }
    const uint8_t saved_cfb = platform::inb(port_cfb);
    platform::outb(port_cfb, 1);
    const uint32_t saved_cf8 = platform::inl(port_cf8);
    platform::outl(port_cf8, 0x80000000u);
    bool found = false;
    // Mechanism 1 counts only if the address register returns the enable bit as written. The
    // mechanism is then confirmed when the class code at 0x0A of 0:0.0 reads 0x0600, a host
    // bridge. pci_mechanism is set first because pci_cfg_read16 routes by it.
    if (platform::inl(port_cf8) == 0x80000000u) {
        pci_mechanism = 1;
        found = pci_cfg_read16(0, 0, 0, 0x0A) == 0x0600;
    }
    platform::outl(port_cf8, saved_cf8);
    if (!found) {
        // The mechanism 2 probe clears the registers and requires 0xCF8 and 0xCFA to read back 0.
        // If the host bridge check still fails, pci_mechanism stays 0 and all reads return all
        // ones.
        platform::outb(port_cfb, 0);
        platform::outb(port_cf8, 0);
        platform::outb(port_cfa, 0);
        pci_mechanism = 0;
        if (platform::inb(port_cf8) == 0 && platform::inb(port_cfa) == 0) {
            pci_mechanism = 2;
            found = pci_cfg_read16(0, 0, 0, 0x0A) == 0x0600;
        }
        if (!found) pci_mechanism = 0;
    }
    platform::outb(port_cfb, saved_cfb);
}

// ---- ECAM ----

bool mcfg_parse(const uint8_t* table, size_t length, ecam_window_record* window) {
    // 60 bytes is the 44-byte table head plus one 16-byte entry. This is the smallest table that
    // can describe a window.
    if (!table || length < 60) return false;
    const uint32_t len = le32(table + 4);
    if (len < 60 || len > length) return false;
    if (checksum(table, len) != 0) return false;
    // Whole entries only. Example: a length of 60 gives 1 entry, and 80 also gives 1, because the
    // trailing 4 bytes are ignored.
    const uint32_t entries = (len - 44) / 16;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = table + 44 + i * 16;
        const uint64_t base = uint64_t(le32(e)) | uint64_t(le32(e + 4)) << 32;
        const uint16_t segment = le16(e + 8);
        const uint8_t start_bus = e[10];
        const uint8_t end_bus = e[11];
        // The first segment-0 entry with a nonzero base and a bus range that is not reversed wins.
        // Later entries are never looked at.
        if (segment == 0 && base != 0 && end_bus >= start_bus) {
            window->base = base;
            window->first_bus = start_bus;
            window->last_bus = end_bus;
            return true;
        }
    }
    return false;
}

namespace {

void ecam_setup() {
    // parsed is set before any check, so a missing or bad MCFG is tried only once and never
    // retried.
    if (ecam_window.parsed) return;
    ecam_window.parsed = 1;
    if (acpi_info.mcfg == 0) return;
    // Only the 36-byte header is mapped first, to learn the length. The whole table is then
    // mapped, and only if it is at most 0x10000 bytes.
    const uintptr_t head = map_physical(acpi_info.mcfg, 36, false);
    const uint8_t* h = head ? platform::mapped_bytes(head) : nullptr;
    if (!h) return;
    const uint32_t len = le32(h + 4);
    if (len < 60 || len > 0x10000) return;
    const uintptr_t whole = map_physical(acpi_info.mcfg, len, false);
    const uint8_t* t = whole ? platform::mapped_bytes(whole) : nullptr;
    if (t) mcfg_parse(t, len, &ecam_window);
}

}  // namespace

uint32_t pci_ecam_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    ecam_setup();
    // Before a window is parsed, last_bus is -1, so this check rejects every bus.
    if (int32_t(bus) < ecam_window.first_bus || int32_t(bus) > ecam_window.last_bus) return 0xFFFFFFFFu;
    // Each bus takes 1 MiB, each device 32 KiB and each function 4 KiB. Example: base 0xE0000000,
    // bus 1, device 2, function 3 gives 0xE0113000.
    const uint64_t address = ecam_window.base + (uint64_t(bus) << 20) + (uint64_t(device & 0x1F) << 15) +
                             (uint64_t(function & 7) << 12);
    // The whole 4 KiB page must lie below 4 GiB.
    if (address + 0x1000 > 0x100000000ull) return 0xFFFFFFFFu;
    const uintptr_t page = map_physical(address, 0x1000, false);
    if (page == 0) return 0xFFFFFFFFu;
    // Dword 0 (vendor and device) read through ECAM must match the port mechanism's read. This
    // guards against a window that maps something else.
    if (platform::mmio_read32(page) != pci_cfg_read32(bus, device, function, 0)) return 0xFFFFFFFFu;
    // The register is aligned to a dword and kept within the function's 4 KiB page.
    return platform::mmio_read32(page + (reg & 0xFFC));
}

// ---- SMN and Super I/O ----

// The index/data pair at 0x60/0x64 exists only on AMD's (and Hygon's) root
// complex. On any other host bridge those are its own registers (on an
// Intel i440FX, the DRAM row boundaries), so nothing is written there.
bool smn_available() {
    return pci_vendor_is_amd(pci_cfg_read16(0, 0, 0, 0));
}

// The address must be written to 0x60 before 0x64 is read. Nothing makes the pair atomic across
// callers.
uint32_t smn_read(uint32_t address) {
    if (!smn_available()) return 0xFFFFFFFFu;
    pci_cfg_write32(0, 0, 0, 0x60, address);
    return pci_cfg_read32(0, 0, 0, 0x64);
}
void smn_write(uint32_t address, uint32_t value) {
    if (!smn_available()) return;
    pci_cfg_write32(0, 0, 0, 0x60, address);
    pci_cfg_write32(0, 0, 0, 0x64, value);
}

void superio_write(uint8_t index, uint8_t value) {
    platform::outb(0x2E, index);
    udelay(100);
    platform::outb(0x2F, value);
    udelay(100);
}
uint8_t superio_read(uint8_t index) {
    platform::outb(0x2E, index);
    udelay(100);
    return platform::inb(0x2F);
}

// ---- BAR reallocation ----

namespace {

// Past 64 ranges, add only sets overflow. pci_reallocate_bar then gives up rather than place a BAR
// over a range it did not record.
constexpr uint32_t busy_max = 64;
struct busy_range {
    uint64_t base, size;
};
struct busy_list {
    busy_range r[busy_max];
    uint32_t n;
    bool overflow;
    void add(uint64_t base, uint64_t size) {
        if (n == busy_max) {
            overflow = true;
            return;
        }
        r[n++] = {base, size};
    }
};

// BARs are not sized by writing (that would disturb running devices): the
// lowest set bit of the address stands for the size, within 4 KiB..64 MiB.
uint64_t bar_guess_size(uint64_t address) {
    // address & (~address + 1) isolates the lowest set bit. Example: 0xF7E00000 gives 0x200000 (2
    // MiB), and 0xFD000000 gives 16 MiB. The result is then clamped to 4 KiB..64 MiB.
    uint64_t low = address & (~address + 1);
    if (low > (64u << 20)) low = 64u << 20;
    if (low < 0x1000) low = 0x1000;
    return low;
}

void add_bridge_window(busy_list& busy, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) {
    // The word holds address bits 31-20 in its bits 15-4. Example: base word 0xF000 and limit word
    // 0xF0F0 give 0xF0000000-0xF0FFFFFF, 16 MiB. A base above the limit is a closed window and is
    // skipped.
    const uint64_t base = (uint64_t(pci_cfg_read16(bus, dev, fn, reg)) << 16) & 0xFFF00000u;
    const uint64_t limit = (uint64_t(pci_cfg_read16(bus, dev, fn, reg + 2)) << 16) | 0xFFFFF;
    if (base <= limit) busy.add(base, limit - base + 1);
}

void collect_function(busy_list& busy, uint32_t bus, uint32_t dev, uint32_t fn, uint8_t header,
                      uint32_t skip_bus, uint32_t skip_dev, uint32_t skip_fn, uint32_t skip_off) {
    // Header type 0 has BARs at 0x10-0x24 and type 1 (a bridge) at 0x10-0x14. Other types are
    // ignored, and bit 7 (multi-function) is masked off.
    const uint8_t type = header & 0x7F;
    if (type > 1) return;
    const uint32_t last = type == 0 ? 0x24 : 0x14;
    for (uint32_t off = 0x10; off <= last; off += 4) {
        const uint32_t low = pci_cfg_read32(bus, dev, fn, off);
        if (low & 1) continue;   // I/O BAR
        uint64_t address = low & ~0xFu;
        const bool is64 = ((low >> 1) & 3) == 2;
        if (is64 && off + 4 <= last) address |= uint64_t(pci_cfg_read32(bus, dev, fn, off + 4)) << 32;
        // The BAR being moved is left out, so its old address does not block the new place.
        const bool moving = bus == skip_bus && dev == skip_dev && fn == skip_fn && off == skip_off;
        if (!moving && address != 0 && address < 0x100000000ull) busy.add(address, bar_guess_size(address));
        if (is64) off += 4;
    }
    if (type == 1) {
        add_bridge_window(busy, bus, dev, fn, 0x20);
        // A 64-bit prefetchable window with a nonzero upper base (0x28) lies above 4 GiB and is
        // not recorded.
        const bool pref64 = (pci_cfg_read16(bus, dev, fn, 0x24) & 0xF) == 1;
        if (!(pref64 && pci_cfg_read32(bus, dev, fn, 0x28) != 0)) add_bridge_window(busy, bus, dev, fn, 0x24);
    }
}

}  // namespace

uint32_t pci_reallocate_bar(uint32_t bus, uint32_t device, uint32_t function, uint32_t bar_offset,
                            uint32_t size) {
    if (realloc_table.count >= realloc_max) return 0;
    // The size must be a nonzero power of two. Example: 0x3000 & 0x2FFF = 0x2000, so 0x3000 is
    // rejected.
    if (size == 0 || (size & (size - 1)) != 0) return 0;
    ecam_setup();

    // busy is static, so n and overflow must be reset on every call.
    static busy_list busy;
    busy.n = 0;
    busy.overflow = false;
    // BARs moved earlier are reserved first, so a later move cannot land on them.
    for (uint32_t i = 0; i < realloc_table.count; ++i)
        busy.add(realloc_table.entry[i].base, realloc_table.entry[i].size);
    // The ECAM area of the parsed buses is reserved. Example: base 0xE0000000 with buses 0-255
    // reserves 256 MiB.
    if (ecam_window.last_bus >= ecam_window.first_bus && ecam_window.last_bus >= 0)
        busy.add(ecam_window.base + (uint64_t(ecam_window.first_bus) << 20),
                 uint64_t(ecam_window.last_bus - ecam_window.first_bus + 1) << 20);
    for (uint32_t b = 0; b < 256; ++b) {
        for (uint32_t d = 0; d < 32; ++d) {
            for (uint32_t f = 0; f < 8; ++f) {
                const bool present = pci_cfg_read16(b, d, f, 0) != 0xFFFF;
                const uint8_t header = present ? pci_cfg_read8(b, d, f, 0x0E) : 0;
                if (present) collect_function(busy, b, d, f, header, bus, device, function, bar_offset);
                // If function 0 is absent or lacks the multi-function bit (0x80), functions 1-7 of
                // that device are not probed.
                if (f == 0 && (!present || !(header & 0x80))) break;
            }
        }
    }
    if (busy.overflow) return 0;

    // top is the highest end of RAM at or below 4 GiB, taken from the physical segment list. No
    // candidate may go below it.
    uint64_t top = 0;
    for (uint32_t i = 0; i < phys_segment_count; ++i) {
        const uint64_t end = uint64_t(phys_segment_list[i].end_page) << 12;
        if (end <= 0x100000000ull && end > top) top = end;
    }
    if (top == 0 || top > 0xFEBFFFFFull) return 0;
    if (size > 0xFEC00000u) return 0;

    // The search starts at the highest size-aligned spot below 0xFEC00000 and steps down below
    // each overlapping range. Example: size 16 MiB starts at 0xFD000000, and a 16 MiB range at
    // 0xFD000000 moves it to 0xFC000000.
    uint64_t candidate = (0xFEC00000u - size) & ~uint64_t(size - 1);
    for (;;) {
        if (candidate < top) return 0;
        const busy_range* hit = nullptr;
        for (uint32_t i = 0; i < busy.n && !hit; ++i)
            if (candidate < busy.r[i].base + busy.r[i].size && busy.r[i].base < candidate + size) hit = &busy.r[i];
        if (!hit) break;
        // Stops before hit->base - size could wrap below zero.
        if (hit->base < size) return 0;
        candidate = (hit->base - size) & ~uint64_t(size - 1);
    }

    // The low four type bits of the BAR are kept. For a 64-bit BAR the upper half is cleared, so
    // the whole address is the new base below 4 GiB.
    const uint32_t old = pci_cfg_read32(bus, device, function, bar_offset);
    realloc_table.entry[realloc_table.count++] = {uint32_t(candidate), size};
    pci_cfg_write32(bus, device, function, bar_offset, uint32_t(candidate) | (old & 0xF));
    if (((old >> 1) & 3) == 2) pci_cfg_write32(bus, device, function, bar_offset + 4, 0);
    return uint32_t(candidate);
}

// Puts pci_mechanism, ecam_window and realloc_table back to the values they start with.
void pci_reset() {
    pci_mechanism = 0;
    ecam_window = {0, 0, 0, -1};
    realloc_table = {};
}
