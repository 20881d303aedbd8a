// Simulated physical memory: RAM ranges backed by one memfd, mapped into a
// reserved stretch of the host address space at their physical offsets, with
// holes left inaccessible. A page can be mapped a second time over another
// physical page, which is a real address-decoder fault: both addresses then
// reach the same cells.
//
// While a machine exists, page_to_address and address_to_page translate
// between physical pages and host addresses inside that stretch; without one
// they are the identity on page x 4096.
#pragma once
#include <cstddef>
#include <cstdint>

#ifndef DRVK_HOSTED
#error "the simulated PC exists only in host builds"
#endif

namespace sim {

struct ram_range {
    uint64_t base;   // physical byte address, page-aligned
    uint64_t size;   // bytes, page-aligned
};

// Builds the machine's memory from `count` ascending, non-overlapping RAM
// ranges (replacing any earlier machine). The contents start as zeros.
// False when the host cannot provide it.
bool physmem_create(const ram_range* ranges, size_t count);
void physmem_destroy();
bool physmem_exists();

// For the machines physmem_create builds from now on: RAM in the host's
// large (2 MB) pages where it can, as the image maps the memory it tests,
// instead of one memfd; such a machine has no second mapping of a page
// (physmem_alias_page fails). For speed measurements only.
void physmem_use_large_pages(bool on);

// Host address of physical address 0, and the size of the reserved stretch.
uint8_t* physmem_base();
uint64_t physmem_span();

// Host pointer for a physical address inside RAM, else null.
uint8_t* phys_to_host(uint64_t phys);

// Makes physical page `alias_phys` (in RAM) reach the cells of physical
// page `target_phys` (in RAM). False when either is outside RAM.
bool physmem_alias_page(uint64_t alias_phys, uint64_t target_phys);

// Flips one bit of the cell at a physical address (a transient fault).
void physmem_flip_bit(uint64_t phys, unsigned bit);
uint32_t physmem_read32(uint64_t phys);
void physmem_write32(uint64_t phys, uint32_t value);

// Makes map_test_window fail for windows starting in [first_page, end_page),
// as the image's does when its page tables cannot show a block.
void physmem_refuse_windows(uint32_t first_page, uint32_t end_page);

// Writes the RAM ranges as the firmware map (type 1, plus type 2 for the
// holes below the last range) into a boot-parameter block.
void physmem_write_firmware_map(uint8_t* params);

}  // namespace sim
