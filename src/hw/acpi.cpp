// ACPI: finding the root pointer, walking the RSDT/XSDT, and the FADT,
// MADT and root-table parsers over byte spans.
#include "hw/acpi.h"

#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/efi_tables.h"
#include "startup/paging.h"
#include "support/bytes.h"
#include "support/string.h"

acpi_info_record acpi_info = {};
const char* rsdp_source = "";

namespace {

// ---- Layouts (ACPI 6.5, chapter 5.2) ----
//
// The structs name the fields and pin their offsets; the tables are never
// read through them. Firmware places tables at any byte address and a
// table may be shorter than its revision promises, so every field is read
// with the byte readers at its offset, after the length was checked.

struct [[gnu::packed]] rsdp_layout {
    char signature[8];   // "RSD PTR "
    uint8_t checksum;    // over the first 20 bytes
    char oem_id[6];
    uint8_t revision;    // 0 for ACPI 1.0, 2 from ACPI 2.0
    uint32_t rsdt_address;
    // From revision 2:
    uint32_t length;
    uint64_t xsdt_address;
    uint8_t extended_checksum;
    uint8_t reserved[3];
};
static_assert(sizeof(rsdp_layout) == 36);
static_assert(offsetof(rsdp_layout, revision) == 15);
static_assert(offsetof(rsdp_layout, rsdt_address) == 16);
static_assert(offsetof(rsdp_layout, length) == 20);
static_assert(offsetof(rsdp_layout, xsdt_address) == 24);
constexpr uint32_t rsdp_v1_size = offsetof(rsdp_layout, length);
constexpr uint32_t rsdp_max_size = 1023;

// The header every system description table starts with.
struct [[gnu::packed]] table_header {
    char signature[4];
    uint32_t length;   // of the whole table, header included
    uint8_t revision;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    uint32_t creator_id;
    uint32_t creator_revision;
};
static_assert(sizeof(table_header) == 36);
static_assert(offsetof(table_header, length) == 4);
static_assert(offsetof(table_header, revision) == 8);
constexpr uint32_t header_size = sizeof(table_header);

// The FADT as far as the minor version.
struct [[gnu::packed]] fadt_layout {
    table_header header;
    uint32_t firmware_ctrl;
    uint32_t dsdt;
    uint8_t reserved;
    uint8_t preferred_pm_profile;
    uint16_t sci_int;
    uint32_t smi_cmd;
    uint8_t acpi_enable, acpi_disable, s4bios_req, pstate_cnt;
    uint32_t pm1a_evt_blk, pm1b_evt_blk, pm1a_cnt_blk, pm1b_cnt_blk, pm2_cnt_blk;
    uint32_t pm_tmr_blk;                  // I/O port of the PM timer
    uint8_t gpe_to_arm_boot_arch[51];     // GPE0_BLK .. ARM_BOOT_ARCH, not read
    uint8_t fadt_minor_version;           // bits 3-0: the minor version
};
static_assert(offsetof(fadt_layout, pm_tmr_blk) == 76);
static_assert(offsetof(fadt_layout, fadt_minor_version) == 131);

// The MADT: a header, then entries of { type, length, ... }.
struct [[gnu::packed]] madt_layout {
    table_header header;
    uint32_t local_apic_address;
    uint32_t flags;
};
static_assert(sizeof(madt_layout) == 44);
static_assert(offsetof(madt_layout, local_apic_address) == 36);

struct [[gnu::packed]] madt_entry_header {
    uint8_t type;
    uint8_t length;
};
constexpr uint8_t madt_local_apic = 0;
constexpr uint8_t madt_local_apic_override = 5;
constexpr uint8_t madt_local_x2apic = 9;
constexpr uint32_t madt_enabled = 1u << 0;   // flags: the processor is usable now

struct [[gnu::packed]] madt_local_apic_entry {
    madt_entry_header header;
    uint8_t processor_uid;
    uint8_t apic_id;
    uint32_t flags;
};
static_assert(sizeof(madt_local_apic_entry) == 8);
static_assert(offsetof(madt_local_apic_entry, apic_id) == 3);
static_assert(offsetof(madt_local_apic_entry, flags) == 4);

struct [[gnu::packed]] madt_override_entry {
    madt_entry_header header;
    uint16_t reserved;
    uint64_t local_apic_address;
};
static_assert(sizeof(madt_override_entry) == 12);
static_assert(offsetof(madt_override_entry, local_apic_address) == 4);

struct [[gnu::packed]] madt_x2apic_entry {
    madt_entry_header header;
    uint16_t reserved;
    uint32_t x2apic_id;
    uint32_t flags;
    uint32_t processor_uid;
};
static_assert(sizeof(madt_x2apic_entry) == 16);
static_assert(offsetof(madt_x2apic_entry, x2apic_id) == 4);
static_assert(offsetof(madt_x2apic_entry, flags) == 8);

// The length field of a table whose first header_size bytes are there.
uint32_t table_length(const uint8_t* table) { return le32(table + offsetof(table_header, length)); }

// Where the BIOS keeps the real-mode segment of the extended BIOS data area.
constexpr uint32_t bda_ebda_segment = 0x40E;
// No table the program reads comes near this; a larger length is damage.
constexpr uint32_t table_size_limit = 1u << 20;

// Bytes of [address, address + size) through an early mapping, or null.
const uint8_t* map_bytes(uint64_t address, uint64_t size) {
    if (address == 0) return nullptr;
    const uintptr_t at = map_physical(address, size, true);
    return at ? platform::mapped_bytes(at) : nullptr;
}

// GUIDs as they lie in memory (little-endian first three fields).
constexpr uint8_t guid_acpi20[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                                     0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
constexpr uint8_t guid_acpi10[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                     0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};

// The ACPI 2.0 root pointer wins over the ACPI 1.0 one wherever both are
// listed.
uint32_t rsdp_from_efi() {
    if (const uint64_t p = efi_config_table(guid_acpi20)) return uint32_t(p);
    return uint32_t(efi_config_table(guid_acpi10));
}

uint32_t rsdp_search(uint32_t start, uint32_t size) {
    const uint8_t* area = map_bytes(start, size);
    if (!area) return 0;
    for (uint32_t off = 0; off + rsdp_v1_size <= size; off += 16)
        if (acpi_rsdp_valid(area + off, size - off)) return start + off;
    return 0;
}

void find_rsdp() {
    if (uint32_t p = rsdp_from_efi()) {
        acpi_info.rsdp = p;
        rsdp_source = efi_firmware_bits() == 64 ? "EFI64 system table" : "EFI32 system table";
        return;
    }
    if (const uint8_t* w = map_bytes(bda_ebda_segment, 2)) {
        const uint32_t ebda = uint32_t(le16(w)) << 4;
        if (ebda != 0) {
            if (uint32_t p = rsdp_search(ebda, 1024)) {
                acpi_info.rsdp = p;
                rsdp_source = "BIOS EBDA";
                return;
            }
        }
    }
    if (uint32_t p = rsdp_search(0xE0000, 0x20000)) {
        acpi_info.rsdp = p;
        rsdp_source = "BIOS reserved area";
    }
}

}  // namespace

uint8_t checksum(const void* address, uint32_t length) {
    return byte_sum(static_cast<const uint8_t*>(address), length);
}

uint32_t acpi_rsdp_valid(const uint8_t* p, size_t avail) {
    if (!p || avail < rsdp_v1_size) return 0;
    if (mem_compare(p, "RSD PTR ", 8) != 0 || checksum(p, rsdp_v1_size) != 0) return 0;
    if (p[offsetof(rsdp_layout, revision)] <= 1) return rsdp_v1_size;
    // The extended form carries the XSDT address up to byte 31.
    if (avail < sizeof(rsdp_layout)) return 0;
    const uint32_t len = le32(p + offsetof(rsdp_layout, length));
    if (len < sizeof(rsdp_layout) || len > rsdp_max_size || len > avail) return 0;
    return checksum(p, len) == 0 ? len : 0;
}

int32_t acpi_root_entries(const uint8_t* table, size_t length, bool xsdt) {
    if (!table || length < header_size) return -1;
    if (mem_compare(table, xsdt ? "XSDT" : "RSDT", 4) != 0) return -1;
    const uint32_t len = table_length(table);
    if (len < header_size || len > length) return -1;
    if (checksum(table, len) != 0) return -1;
    return int32_t((len - header_size) / (xsdt ? 8 : 4));
}

uint64_t acpi_root_entry(const uint8_t* table, bool xsdt, uint32_t i) {
    return xsdt ? le64(table + header_size + i * 8) : le32(table + header_size + i * 4);
}

bool acpi_fadt_parse(const uint8_t* table, size_t length, acpi_fadt_fields* out) {
    if (!table || length < header_size) return false;
    const uint32_t len = table_length(table);
    if (len < header_size || len > length || checksum(table, len) != 0) return false;
    constexpr uint32_t minor_at = offsetof(fadt_layout, fadt_minor_version);
    constexpr uint32_t timer_at = offsetof(fadt_layout, pm_tmr_blk);
    out->revision = table[offsetof(table_header, revision)];
    out->minor = len > minor_at ? (table[minor_at] & 0xF) : 0;
    out->pm_timer_port = len >= timer_at + 4 ? le32(table + timer_at) : 0;
    return true;
}

bool acpi_madt_parse(const uint8_t* table, size_t length, acpi_madt_info* out) {
    out->lapic_address = 0;
    out->id_count = 0;
    if (!table || length < sizeof(madt_layout)) return false;
    const uint32_t len = table_length(table);
    if (len < sizeof(madt_layout) || len > length || checksum(table, len) != 0) return false;
    out->lapic_address = le32(table + offsetof(madt_layout, local_apic_address));
    for (uint32_t off = sizeof(madt_layout); off + sizeof(madt_entry_header) <= len;) {
        const uint8_t type = table[off + offsetof(madt_entry_header, type)];
        const uint8_t elen = table[off + offsetof(madt_entry_header, length)];
        if (elen < sizeof(madt_entry_header) || elen > len - off) return false;
        const uint8_t* e = table + off;
        bool counted = false;
        uint32_t id = 0;
        if (type == madt_local_apic) {
            if (elen != sizeof(madt_local_apic_entry)) return false;
            // Enabled only: an online-capable processor that is not enabled
            // (a hot-plug socket, a vCPU that may be added later) is absent,
            // and a start sent to it goes nowhere.
            counted = (le32(e + offsetof(madt_local_apic_entry, flags)) & madt_enabled) != 0;
            id = e[offsetof(madt_local_apic_entry, apic_id)];
        } else if (type == madt_local_x2apic) {
            if (elen != sizeof(madt_x2apic_entry)) return false;
            counted = (le32(e + offsetof(madt_x2apic_entry, flags)) & madt_enabled) != 0;
            id = le32(e + offsetof(madt_x2apic_entry, x2apic_id));
        } else if (type == madt_local_apic_override) {
            if (elen != sizeof(madt_override_entry)) return false;
            out->lapic_address = le64(e + offsetof(madt_override_entry, local_apic_address));
        }
        if (counted && out->id_count < madt_max_ids) {
            bool seen = false;
            for (uint32_t i = 0; i < out->id_count && !seen; ++i) seen = out->ids[i] == id;
            if (!seen) out->ids[out->id_count++] = id;
        }
        off += elen;
    }
    return true;
}

const uint8_t* acpi_map_table(uint32_t address, uint32_t* length) {
    const uint8_t* head = map_bytes(address, header_size);
    if (!head) return nullptr;
    const uint32_t len = table_length(head);
    if (len < header_size || len > table_size_limit) return nullptr;
    const uint8_t* whole = map_bytes(address, len);
    if (whole) *length = len;
    return whole;
}

uint32_t acpi_find_table(const char* signature) {
    if (acpi_info.rsdp == 0) return 0;
    const uint8_t* rsdp = map_bytes(acpi_info.rsdp, sizeof(rsdp_layout));
    if (!rsdp) return 0;
    const uint8_t revision = rsdp[offsetof(rsdp_layout, revision)];
    if (revision > acpi_info.version_major) acpi_info.version_major = revision;
    // The XSDT where the pointer has one, the program can reach it (tables
    // are read below 4 GiB only) and it is sound; the RSDT otherwise, which
    // every pointer carries.
    bool xsdt = false;
    uint32_t len = 0;
    const uint8_t* table = nullptr;
    int32_t n = -1;
    if (revision >= 2) {
        const uint64_t root = le64(rsdp + offsetof(rsdp_layout, xsdt_address));
        if (root != 0 && root >> 32 == 0) {
            table = acpi_map_table(uint32_t(root), &len);
            n = acpi_root_entries(table, len, true);
            xsdt = n >= 0;
        }
    }
    if (!xsdt) {
        table = acpi_map_table(le32(rsdp + offsetof(rsdp_layout, rsdt_address)), &len);
        n = acpi_root_entries(table, len, false);
    }
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t entry = acpi_root_entry(table, xsdt, uint32_t(i));
        if (entry >> 32 != 0) continue;   // out of reach; never its low half
        const uint32_t at = uint32_t(entry);
        const uint8_t* sig = map_bytes(at, sizeof(table_header::signature));
        if (sig && mem_compare(sig, signature, 4) == 0) return at;
    }
    return 0;
}

void acpi_scan_tables() {
    find_rsdp();
    if (acpi_info.rsdp == 0) return;
    acpi_info.madt = acpi_find_table("APIC");
    acpi_info.fadt = acpi_find_table("FACP");
    if (acpi_info.fadt != 0) {
        uint32_t len = 0;
        const uint8_t* fadt = acpi_map_table(acpi_info.fadt, &len);
        acpi_fadt_fields f;
        if (acpi_fadt_parse(fadt, len, &f)) {
            acpi_info.version_major = f.revision;
            acpi_info.version_minor = f.minor;
            acpi_info.pm_timer_port = f.pm_timer_port;
            acpi_info.pm_timer_valid = 1;
        }
    }
    acpi_info.hpet = acpi_find_table("HPET");
    acpi_info.srat = acpi_find_table("SRAT");
    acpi_info.mcfg = acpi_find_table("MCFG");
}

void acpi_reset() {
    acpi_info = {};
    rsdp_source = "";
}
