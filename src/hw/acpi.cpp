// ACPI: finding the root pointer, walking the RSDT/XSDT, and the FADT,
// MADT and root-table parsers over byte spans.
#include "hw/acpi.h"

#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/efi_tables.h"
#include "startup/paging.h"
#include "support/string.h"

acpi_info_record acpi_info = {};
const char* rsdp_source = "";

namespace {

uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

constexpr uint32_t header_size = 36;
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
    for (uint32_t off = 0; off + 20 <= size; off += 16)
        if (acpi_rsdp_valid(area + off, size - off)) return start + off;
    return 0;
}

void find_rsdp() {
    if (uint32_t p = rsdp_from_efi()) {
        acpi_info.rsdp = p;
        rsdp_source = efi_firmware_bits() == 64 ? "EFI64 system table" : "EFI32 system table";
        return;
    }
    if (const uint8_t* w = map_bytes(0x40E, 2)) {
        const uint32_t ebda = uint32_t(w[0] | w[1] << 8) << 4;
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
    const uint8_t* p = static_cast<const uint8_t*>(address);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = uint8_t(sum + p[i]);
    return sum;
}

uint32_t acpi_rsdp_valid(const uint8_t* p, size_t avail) {
    if (!p || avail < 20) return 0;
    if (mem_compare(p, "RSD PTR ", 8) != 0 || checksum(p, 20) != 0) return 0;
    if (p[15] <= 1) return 20;
    // The extended form carries the XSDT address up to byte 31.
    if (avail < 36) return 0;
    const uint32_t len = rd32(p + 20);
    if (len < 36 || len > 1023 || len > avail) return 0;
    return checksum(p, len) == 0 ? len : 0;
}

int32_t acpi_root_entries(const uint8_t* table, size_t length, bool xsdt) {
    if (!table || length < header_size) return -1;
    if (mem_compare(table, xsdt ? "XSDT" : "RSDT", 4) != 0) return -1;
    const uint32_t len = rd32(table + 4);
    if (len < header_size || len > length) return -1;
    if (checksum(table, len) != 0) return -1;
    return int32_t((len - header_size) / (xsdt ? 8 : 4));
}

uint32_t acpi_root_entry(const uint8_t* table, bool xsdt, uint32_t i) {
    return xsdt ? uint32_t(rd64(table + header_size + i * 8)) : rd32(table + header_size + i * 4);
}

bool acpi_fadt_parse(const uint8_t* table, size_t length, acpi_fadt_fields* out) {
    if (!table || length < header_size) return false;
    const uint32_t len = rd32(table + 4);
    if (len < header_size || len > length || checksum(table, len) != 0) return false;
    out->revision = table[8];
    out->minor = len > 131 ? (table[131] & 0xF) : 0;
    out->pm_timer_port = len >= 80 ? rd32(table + 76) : 0;
    return true;
}

bool acpi_madt_parse(const uint8_t* table, size_t length, acpi_madt_info* out) {
    out->lapic_address = 0;
    out->id_count = 0;
    if (!table || length < 44) return false;
    const uint32_t len = rd32(table + 4);
    if (len < 44 || len > length || checksum(table, len) != 0) return false;
    out->lapic_address = rd32(table + 36);
    for (uint32_t off = 44; off + 2 <= len;) {
        const uint8_t type = table[off];
        const uint8_t elen = table[off + 1];
        if (elen < 2 || elen > len - off) return false;
        const uint8_t* e = table + off;
        bool counted = false;
        uint32_t id = 0;
        if (type == 0) {
            if (elen != 8) return false;
            // Enabled only: an online-capable processor that is not enabled
            // (a hot-plug socket, a vCPU that may be added later) is absent,
            // and a start sent to it goes nowhere.
            counted = (e[4] & 1) != 0;
            id = e[3];
        } else if (type == 9) {
            if (elen != 16) return false;
            counted = (e[8] & 1) != 0;
            id = rd32(e + 4);
        } else if (type == 5) {
            if (elen != 12) return false;
            out->lapic_address = rd64(e + 4);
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
    const uint32_t len = rd32(head + 4);
    if (len < header_size || len > table_size_limit) return nullptr;
    const uint8_t* whole = map_bytes(address, len);
    if (whole) *length = len;
    return whole;
}

uint32_t acpi_find_table(const char* signature) {
    if (acpi_info.rsdp == 0) return 0;
    const uint8_t* rsdp = map_bytes(acpi_info.rsdp, 36);
    if (!rsdp) return 0;
    const uint8_t revision = rsdp[15];
    if (revision > acpi_info.version_major) acpi_info.version_major = revision;
    const bool xsdt = revision >= 2;
    const uint32_t root = xsdt ? rd32(rsdp + 24) : rd32(rsdp + 16);
    uint32_t len = 0;
    const uint8_t* table = acpi_map_table(root, &len);
    const int32_t n = acpi_root_entries(table, len, xsdt);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t at = acpi_root_entry(table, xsdt, uint32_t(i));
        const uint8_t* sig = map_bytes(at, 4);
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
