// The EFI memory map as the boot-parameter block's E820 table, and the
// rule for when a fetched map must be fetched again with a larger buffer.
#pragma once
#include <cstdint>

#include "startup/boot_params.h"

// EFI_MEMORY_DESCRIPTOR (UEFI 2.x), as the firmware lays it out; the
// firmware's descriptor size may be larger than this.
struct __attribute__((packed)) efi_memory_descriptor {
    uint32_t type, pad;
    uint64_t physical_start, virtual_start, number_of_pages, attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);

constexpr uint32_t efi_map_spare_descriptors = 16;

// True when GetMemoryMap's answer cannot be used for ExitBootServices: the
// buffer was too small, or less than 16 descriptors of room remain (freeing
// and allocating a buffer changes the map). The next buffer is then
// descriptor size x 16 + the map size.
bool efi_map_needs_retry(bool buffer_too_small, uint32_t buffer_size, uint32_t map_size, uint32_t desc_size);

// Converts `map_size` bytes of descriptors `desc_size` apart into at most
// `max` E820 entries: loader code/data, boot-services code/data and free
// memory (types 1-4, 7) usable; ACPI reclaimable (9) type 3; everything
// else left out. An entry continuing the previous one extends it.
// Returns the number of entries.
uint32_t efi_map_to_e820(const uint8_t* map, uint32_t map_size, uint32_t desc_size, e820_entry* out, uint32_t max);

// Where the program may run when the EFI set-up hands over. It runs at
// physical = virtual addresses, and paging later changes what the upper
// half shows (the movable view at 2-3 GB, the mapping pool at 3-3.5 GB),
// so an image the firmware or loader placed anywhere but wholly below 2 GB
// is copied below it before start-up. `end` is exclusive.
constexpr uint64_t efi_image_limit = 0x80000000u;
bool efi_image_must_move(uint64_t start, uint64_t end);
