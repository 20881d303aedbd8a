/*
 * Finds the physical address of an EFI configuration table entry by its GUID, starting from the
 * system table the loader recorded in the boot-parameter block. efi_firmware_bits reads the loader
 * signature to choose the 32- or 64-bit layout. efi_config_table builds the system table's address
 * and maps it, then gets the entry count and table address from efi_systab_parse. It maps the
 * entries and searches them with efi_config_find. A failure at any step gives 0.
 */
#include "startup/efi_tables.h"

#include "platform/platform.h"
#include "startup/boot_params.h"
#include "startup/paging.h"
#include "support/bytes.h"
#include "support/string.h"

namespace {

// A configuration table longer than this is damage (firmware lists a few
// dozen entries).
constexpr uint64_t efi_config_max_entries = 1024;


// Byte size of the system table and where its configuration table fields lie.
constexpr size_t systab_size(bool wide) { return wide ? 120 : 72; }

// Refuses address 0 and any range ending above 4 GB, so only the 32-bit address space is ever
// mapped.
const uint8_t* map_bytes(uint64_t address, uint64_t size) {
    if (address == 0 || address + size > (uint64_t{1} << 32)) return nullptr;
    const uintptr_t at = map_physical(address, size, true);
    return at ? platform::mapped_bytes(at) : nullptr;
}

}  // namespace

bool efi_systab_parse(const uint8_t* systab, size_t size, bool wide, uint64_t* count,
                      uint64_t* entries) {
    if (size < systab_size(wide)) return false;
    // EFI_SYSTEM_TABLE: NumberOfTableEntries and ConfigurationTable follow
    // the header and ten pointers (UINTN and pointer sized by the firmware).
    if (wide) {
        *count = le64(systab + 104);
        *entries = le64(systab + 112);
    } else {
        *count = le32(systab + 64);
        *entries = le32(systab + 68);
    }
    return true;
}

uint64_t efi_config_find(const uint8_t* entries, size_t size, uint64_t count, bool wide,
                         const uint8_t* guid) {
    // Each entry is the 16-byte GUID followed by one firmware pointer: 4 bytes for 32-bit
    // firmware, 8 for 64-bit.
    const size_t step = wide ? 24 : 20;
    // Stops at whichever is smaller, `count` or the entries that fit in `size`, so a count too
    // large for the bytes is never read past.
    for (uint64_t i = 0; i < count && (i + 1) * step <= size; ++i) {
        const uint8_t* e = entries + i * step;
        if (mem_compare(e, guid, 16) == 0) return wide ? le64(e + 16) : le32(e + 16);
    }
    return 0;
}

int efi_firmware_bits() {
    const boot_params_block* bp = boot_block();
    // A 64-bit table counts when either half of its address is nonzero.
    if (bp->efi_loader_signature == efi_loader_signature_32 && bp->efi_systab != 0) return 32;
    if (bp->efi_loader_signature == efi_loader_signature_64 &&
        (bp->efi_systab != 0 || bp->efi_systab_hi != 0))
        return 64;
    return 0;
}

uint64_t efi_config_table(const uint8_t* guid) {
    const int bits = efi_firmware_bits();
    if (bits == 0) return 0;
    const bool wide = bits == 64;
    const boot_params_block* bp = boot_block();
    const uint64_t systab_addr = bp->efi_systab | (wide ? uint64_t(bp->efi_systab_hi) << 32 : 0);
    const uint8_t* systab = map_bytes(systab_addr, systab_size(wide));
    uint64_t count = 0, table = 0;
    if (!systab || !efi_systab_parse(systab, systab_size(wide), wide, &count, &table)) return 0;
    // Bounding the count before multiplying keeps `bytes` at most 1024 x 24 = 24576.
    if (count == 0 || count > efi_config_max_entries) return 0;
    const uint64_t bytes = count * (wide ? 24 : 20);
    const uint8_t* entries = map_bytes(table, bytes);
    if (!entries) return 0;
    const uint64_t found = efi_config_find(entries, bytes, count, wide, guid);
    // An entry that lies at or above 4 GB is given as 0, since it cannot be reached.
    return found < (uint64_t{1} << 32) ? found : 0;
}
