// Page tables and the one way other code reaches a physical region.
//
// Address space with PAE paging (2 MB pages, 64-bit entries):
//   0 - 2 GB     pd0, pd1: physical 0 - 2 GB, never changed
//   2 - 3 GB     pd2: the movable view (any 1 GB block of physical memory)
//   3 - 3.5 GB   pd3[0..255]: the pool that map_physical fills on demand
//   3.5 - 4 GB   pd3[256..511]: physical 3.5 - 4 GB, never changed
// Without PAE, paging stays off and addresses are physical.
#pragma once
#include <cstdint>

#include "platform/platform.h"   // map_physical

// The tables themselves (page-aligned, 4 KB each, in the image's data).
extern "C" {
extern uint64_t pml4[512];
extern uint64_t pdp[512];
extern uint64_t pd0[512];
extern uint64_t pd1[512];
extern uint64_t pd2[512];
extern uint64_t pd3[512];
}

// How start-up left the processor: 0 paging off (no PAE), 1 PAE (CR3 = pdp),
// 2 long mode, running in compatibility mode (CR3 = pml4).
enum : uint8_t { paging_off = 0, paging_pae = 1, paging_long = 2 };
extern uint8_t paging_mode;

constexpr uint32_t map_pool_entries = 256;
constexpr uint64_t map_pool_base = 0xC0000000u;   // 3 GB
constexpr uint64_t large_page = 0x200000u;        // 2 MB
constexpr uint64_t large_page_flags = 0x83;       // present, writable, 2 MB

extern uint32_t map_pool_used;      // entries of pd3 in use, 0..256; only grows
extern uint8_t map_pool_exhausted;  // a request found the pool full

// map_physical is declared with the platform seam (platform/platform.h).

// Loads CR3 with pml4 (long mode) or pdp; also flushes this CPU's TLB.
void reload_page_tables();

// Puts pd0..pd3 back to the identity map of the first 4 GB and empties the
// pool (start-up; host tests).
void reset_page_tables();
