// EFI memory map to E820 conversion (pure; used by the EFI set-up).
#include "startup/efi_map.h"

// Asks for another fetch when the buffer was too small or when fewer than 16 descriptors of room
// remain. The map_size check comes first so the subtraction cannot wrap. For example, buffer 4096,
// map 3600 and descriptors 48 leave 496 bytes, below 768, so the map is fetched again.
bool efi_map_needs_retry(bool buffer_too_small, uint32_t buffer_size, uint32_t map_size, uint32_t desc_size) {
    if (buffer_too_small) return true;
    if (map_size > buffer_size) return true;
    return buffer_size - map_size < efi_map_spare_descriptors * desc_size;
}

bool efi_image_must_move(uint64_t start, uint64_t end) { return end > efi_image_limit || end < start; }

uint32_t efi_map_to_e820(const uint8_t* map, uint32_t map_size, uint32_t desc_size, e820_entry* out, uint32_t max) {
    // A descriptor size below the structure's would walk garbage (and 0
    // would never advance).
    if (desc_size < sizeof(efi_memory_descriptor)) return 0;
    uint32_t n = 0;
    const uint32_t count = map_size / desc_size;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* d = reinterpret_cast<const efi_memory_descriptor*>(map + i * desc_size);
        uint32_t type;
        if ((d->type >= 1 && d->type <= 4) || d->type == 7)
            type = e820_usable;
        else if (d->type == 9)
            type = e820_acpi_reclaimable;
        else
            continue;
        const uint64_t base = d->physical_start;
        // Pages are 4 KB: 256 pages give 1 MB.
        const uint64_t length = d->number_of_pages * 4096;
        if (length == 0) continue;
        // Merging happens before the room check, so a range continuing the last entry still
        // extends it when `out` is full.
        if (n > 0 && out[n - 1].type == type && out[n - 1].base + out[n - 1].length == base) {
            out[n - 1].length += length;
            continue;
        }
        // A new entry with no room left ends the walk, dropping the rest of the map.
        if (n >= max) break;
        out[n++] = {base, length, type};
    }
    return n;
}
