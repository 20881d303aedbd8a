// The EFI memory map as E820 entries, and when a fetched map is refetched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "startup/efi_map.h"

namespace {

struct desc {
    uint32_t type;
    uint64_t base, pages;
};

// Descriptors laid out `stride` bytes apart, as firmware with a larger
// descriptor size does.
std::vector<uint8_t> efi_map(const std::vector<desc>& ds, uint32_t stride = 48) {
    std::vector<uint8_t> raw(ds.size() * stride, 0xEE);
    for (size_t i = 0; i < ds.size(); ++i) {
        efi_memory_descriptor d{};
        d.type = ds[i].type;
        d.physical_start = ds[i].base;
        d.number_of_pages = ds[i].pages;
        std::memcpy(raw.data() + i * stride, &d, sizeof d);
    }
    return raw;
}

TEST(EfiMap, TypesMergingAndOrderAsTheFirmwareGaveThem) {
    const auto raw = efi_map({
        {7, 0x0, 0x9F},          // conventional
        {6, 0x9F000, 1},         // runtime data: left out
        {3, 0x100000, 0x100},    // boot-services code: usable, ...
        {4, 0x200000, 0x100},    // ... continued by boot-services data: merged
        {1, 0x300000, 0x10},     // loader code: merged too
        {9, 0x310000, 0x10},     // ACPI reclaimable: type 3, a new entry
        {9, 0x320000, 0x10},     // merged with it
        {10, 0x330000, 0x10},    // ACPI NVS: left out
        {2, 0x340000, 0x10},     // loader data: usable, not adjacent to the last usable
        {7, 0x100000000, 0x40000},   // above 4 GB
        {5, 0x150000000, 1},     // runtime code: left out
        {7, 0x160000000, 0},     // empty: left out
    });
    e820_entry out[8]{};
    const uint32_t n = efi_map_to_e820(raw.data(), uint32_t(raw.size()), 48, out, 8);
    ASSERT_EQ(n, 5u);
    const e820_entry expect[] = {
        {0x0, 0x9F000, 1},
        {0x100000, 0x210000, 1},
        {0x310000, 0x20000, 3},
        {0x340000, 0x10000, 1},
        {0x100000000, 0x40000000, 1},
    };
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].base, expect[i].base) << i;
        EXPECT_EQ(out[i].length, expect[i].length) << i;
        EXPECT_EQ(out[i].type, expect[i].type) << i;
    }
}

TEST(EfiMap, AtMostTheTableSizeAndNoGarbageStrides) {
    std::vector<desc> many;
    for (uint64_t i = 0; i < 200; ++i) many.push_back({7, i * 0x200000, 1});   // 200 separate pieces
    const auto raw = efi_map(many, 40);
    std::vector<e820_entry> out(e820_max_entries + 1, e820_entry{0xAA, 0xAA, 0xAA});
    EXPECT_EQ(efi_map_to_e820(raw.data(), uint32_t(raw.size()), 40, out.data(), e820_max_entries), e820_max_entries);
    EXPECT_EQ(out[e820_max_entries].type, 0xAAu);   // nothing written past the table
    // A descriptor size too small to hold a descriptor, or 0, yields nothing.
    EXPECT_EQ(efi_map_to_e820(raw.data(), uint32_t(raw.size()), 0, out.data(), 8), 0u);
    EXPECT_EQ(efi_map_to_e820(raw.data(), uint32_t(raw.size()), 24, out.data(), 8), 0u);
    // A trailing partial descriptor is not read.
    const auto one = efi_map({{7, 0x1000, 1}}, 48);
    EXPECT_EQ(efi_map_to_e820(one.data(), 47, 48, out.data(), 8), 0u);
    EXPECT_EQ(efi_map_to_e820(one.data(), 48, 48, out.data(), 8), 1u);
}

TEST(EfiMap, RefetchWhenTooSmallOrWithinSixteenDescriptorsOfFull) {
    struct Case {
        bool too_small;
        uint32_t buffer, map, desc;
        bool retry;
    } cases[] = {
        {true, 1280, 0, 48, true},
        {false, 1280, 1280 - 16 * 48, 48, false},     // exactly 16 descriptors of room
        {false, 1280, 1280 - 16 * 48 + 1, 48, true},  // one byte less
        {false, 1280, 1280, 48, true},                // full
        {false, 4096, 1000, 48, false},
        {false, 100, 200, 48, true},                  // firmware claims more than the buffer
    };
    for (const Case& c : cases)
        EXPECT_EQ(efi_map_needs_retry(c.too_small, c.buffer, c.map, c.desc), c.retry) << c.buffer << " " << c.map;
}

}  // namespace

// Paging changes what 2 GB and up show, so the EFI set-up moves an image
// that is not wholly below 2 GB; one wholly below stays where it is.
TEST(EfiMap, ImageNotWhollyBelowTwoGigabytesIsMoved) {
    struct {
        uint64_t start, end;
        bool move;
    } cases[] = {
        {0x00100000, 0x001B1000, false},   // where a BIOS loader puts it
        {0x7FF4F000, 0x80000000, false},   // ends exactly at 2 GB
        {0x7FF50000, 0x80001000, true},    // across 2 GB
        {0x80000000, 0x800B1000, true},    // in the movable view
        {0xBFF00000, 0xC00B0000, true},    // across the start of the mapping pool
        {0xC8000000, 0xC80B1000, true},    // inside the pool
        {0xDFF80000, 0xE0031000, true},    // across 3.5 GB
        {0xE0000000, 0xE00B1000, true},    // above the pool: still above 2 GB
    };
    for (auto c : cases)
        EXPECT_EQ(efi_image_must_move(c.start, c.end), c.move) << std::hex << c.start << "-" << c.end;
}
