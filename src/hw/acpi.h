// ACPI tables: the root pointer (EFI configuration table, EBDA, BIOS area),
// the RSDT or XSDT, and the few tables the program reads (FADT for the PM
// timer and the version, MADT, HPET, SRAT, MCFG). Read once at start-up on
// the boot processor. Layouts are those of the ACPI specification.
//
// The parsers below take a byte span and its length and never read past
// it; the functions that map physical memory are thin callers around them.
#pragma once
#include <cstddef>
#include <cstdint>

struct acpi_info_record {
    uint32_t rsdp;   // physical address, 0 when not found
    uint32_t madt, fadt, hpet, srat, mcfg;   // physical addresses, 0 when absent
    uint32_t pm_timer_port;                  // I/O port of the PM timer (FADT)
    uint8_t version_major, version_minor;
    uint8_t pm_timer_valid;                  // 1 once a FADT with a good checksum was read
};
extern acpi_info_record acpi_info;

// "EFI32 system table", "BIOS EBDA" or "BIOS reserved area"; "" until found.
extern const char* rsdp_source;

// Finds the RSDP and fills acpi_info and rsdp_source.
void acpi_scan_tables();

// Physical address of the first table listed in the RSDT (RSDP revision 0
// or 1) or XSDT (revision 2 or more) whose signature is `signature` (four
// ASCII letters), or 0. Raises version_major to the RSDP's revision.
uint32_t acpi_find_table(const char* signature);

// 8-bit sum of the bytes; a table is good when it is 0.
uint8_t checksum(const void* address, uint32_t length);

// Maps a whole table (header first, then its length) and returns a pointer
// to its bytes with *length set, or null when it cannot be mapped or its
// length is below the 36-byte header. The checksum is not tested here.
const uint8_t* acpi_map_table(uint32_t address, uint32_t* length);

// Clears acpi_info and rsdp_source (host tests).
void acpi_reset();

// ---- Parsers over a byte span ----

// Length of a valid RSDP at p (20 for revision 0/1, the extended length for
// revision 2+), or 0: "RSD PTR ", the first 20 bytes sum to 0, and for
// revision > 1 a length of 36..1023 that fits the span and sums to 0.
uint32_t acpi_rsdp_valid(const uint8_t* p, size_t avail);

// Root table (RSDT with 4-byte entries, XSDT with 8-byte entries) held in
// [table, table + length): signature and checksum must hold and the length
// field must fit the span. Returns the number of entries, or -1.
int32_t acpi_root_entries(const uint8_t* table, size_t length, bool xsdt);
// Entry i of a root table acpi_root_entries accepted.
uint64_t acpi_root_entry(const uint8_t* table, bool xsdt, uint32_t i);

// FADT fields the program reads; false when the length field does not fit
// the span, is below the header or the checksum is not 0.
struct acpi_fadt_fields {
    uint8_t revision;
    uint8_t minor;           // low 4 bits of byte 131 when the table is longer
    uint32_t pm_timer_port;  // PM_TMR_BLK at offset 76 (0 when too short)
};
bool acpi_fadt_parse(const uint8_t* table, size_t length, acpi_fadt_fields* out);

// MADT: local APIC address and the counted processor IDs, in table order,
// each once. Processor local APIC entries (type 0, 8 bytes) count with flag
// bit 0 or 1, x2APIC entries (type 9, 16 bytes) with bit 0; type 5 (12 bytes)
// overrides the local APIC address. False (the table is unusable) on a bad
// checksum, a length field that does not fit the span, an entry shorter than
// 2 bytes or running past the end, or a type 0/5/9 entry of the wrong size.
constexpr uint32_t madt_max_ids = 256;
struct acpi_madt_info {
    uint64_t lapic_address;
    uint32_t id_count;
    uint32_t ids[madt_max_ids];
};
bool acpi_madt_parse(const uint8_t* table, size_t length, acpi_madt_info* out);
