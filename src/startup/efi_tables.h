// The EFI system table an EFI loader hands over in the boot-parameter block:
// "EL32" from 32-bit firmware (our own EFI set-up, GRUB i386-efi) or "EL64"
// from 64-bit firmware (GRUB x86_64-efi entering the 32-bit entry after
// leaving boot services). Only its configuration table is read, to find
// the ACPI and SMBIOS tables; no firmware service is ever called through a
// 64-bit table.
#pragma once
#include <cstddef>
#include <cstdint>

// 0 no EFI system table, 32 or 64 (bits of the firmware's pointers).
int efi_firmware_bits();

// Physical address of the configuration table entry with this GUID (16 bytes
// as they lie in memory), or 0 when there is none, when the system table is
// damaged, or when the table lies at or above 4 GB and cannot be reached.
uint64_t efi_config_table(const uint8_t* guid);

// The parsers under it, over bytes already mapped.
// System table: its configuration table's entry count and address, false
// when it is too short.
bool efi_systab_parse(const uint8_t* systab, size_t size, bool wide, uint64_t* count,
                      uint64_t* entries);
// Configuration table of `count` entries (20 bytes each for 32-bit firmware,
// 24 for 64-bit) in `size` bytes: the address listed for `guid`, else 0.
uint64_t efi_config_find(const uint8_t* entries, size_t size, uint64_t count, bool wide,
                         const uint8_t* guid);
