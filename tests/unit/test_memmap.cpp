// The physical memory map built from firmware tables, and the page heaps.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "startup/memmap.h"


namespace {

struct fw {
    uint64_t base, length;
    uint32_t type;
};

struct firmware_block {
    alignas(8) uint8_t bytes[4096] = {};
    void set(std::initializer_list<fw> list) { set(std::vector<fw>(list)); }
    void set(const std::vector<fw>& list, int count = -1) {
        std::memset(bytes, 0, sizeof bytes);
        for (size_t i = 0; i < list.size() && i < 128; ++i) {
            uint8_t* e = bytes + firmware_map_offset + i * firmware_entry_size;
            std::memcpy(e, &list[i].base, 8);
            std::memcpy(e + 8, &list[i].length, 8);
            std::memcpy(e + 16, &list[i].type, 4);
        }
        bytes[firmware_count_offset] = uint8_t(count < 0 ? list.size() : count);
    }
};

using segs = std::vector<std::pair<uint32_t, uint32_t>>;
segs current() {
    segs s;
    for (uint32_t i = 0; i < phys_segment_count; ++i)
        s.push_back({phys_segment_list[i].first_page, phys_segment_list[i].end_page});
    return s;
}

segs build(std::initializer_list<fw> list) {
    firmware_block b;
    b.set(list);
    build_memory_map_from(b.bytes);
    return current();
}

TEST(MemoryMap, FirmwareRangesBecomePageSegments) {
    struct row {
        const char* what;
        std::vector<fw> in;
        segs out;
        uint32_t total;
    };
    const row rows[] = {
        {"reserved wins the overlap; the piece ending at 1 MB loses the legacy hole",
         {{0, 0x200000, 1}, {0x100000, 0x80000, 2}}, {{0x0, 0xA0}, {0x180, 0x200}}, 0x120},
        {"a range ending inside the hole ends at 0xA0000",
         {{0x9F000, 0x61000, 1}}, {{0x9F, 0xA0}}, 1},
        {"a range wholly inside the hole is dropped", {{0xA8000, 0x18000, 1}}, {}, 0},
        {"a range across the hole stays whole", {{0, 0x200000, 1}}, {{0, 0x200}}, 0x200},
        {"a range starting in the hole starts at 1 MB",
         {{0xC0000, 0x140000, 1}}, {{0x100, 0x200}}, 0x100},
        {"touching entries merge", {{0x100000, 0x100000, 1}, {0x200000, 0x100000, 1}},
         {{0x100, 0x300}}, 0x200},
        {"ACPI reclaimable counts and merges with usable",
         {{0x100000, 0x100000, 1}, {0x200000, 0x1000, 3}}, {{0x100, 0x201}}, 0x101},
        {"unusable types are left out", {{0x100000, 0x100000, 2}, {0x300000, 0x1000, 4}}, {}, 0},
        {"higher type wins even over usable on both sides",
         {{0x100000, 0x300000, 1}, {0x200000, 0x1000, 5}}, {{0x100, 0x200}, {0x201, 0x400}}, 0x2FF},
        {"partial pages are cut inward", {{0x100800, 0x2000, 1}}, {{0x101, 0x102}}, 1},
        {"a piece without a whole page is dropped", {{0x100800, 0x1000, 1}}, {}, 0},
        {"unsorted entries come out sorted",
         {{0x40000000, 0x1000000, 1}, {0x100000, 0x100000, 1}}, {{0x100, 0x200}, {0x40000, 0x41000}}, 0x1100},
        {"zero-length entries change nothing",
         {{0x100000, 0x100000, 1}, {0x180000, 0, 1}, {0x400000, 0, 1}}, {{0x100, 0x200}}, 0x100},
        {"a zero-length entry of a higher type inside a range neither splits it nor costs a page",
         {{0x100000, 0x100000, 1}, {0x180800, 0, 2}, {0x1C0000, 0, 5}}, {{0x100, 0x200}}, 0x100},
        {"memory above 4 GB is listed", {{0x100000000ull, 0x40000000, 1}}, {{0x100000, 0x140000}}, 0x40000},
        {"identical entries give one segment", {{0x100000, 0x100000, 1}, {0x100000, 0x100000, 1}},
         {{0x100, 0x200}}, 0x100},
    };
    for (const row& r : rows) {
        firmware_block b;
        b.set(r.in);
        build_memory_map_from(b.bytes);
        EXPECT_EQ(current(), r.out) << r.what;
        EXPECT_EQ(total_pages, r.total) << r.what;
    }
}

TEST(MemoryMap, OverflowingEntryEmptiesTheMap) {
    build({{0x100000, 0x100000, 1}});
    ASSERT_EQ(phys_segment_count, 1u);
    build({{0x100000, 0x100000, 1}, {0xFFFFFFFFFFFFF000ull, 0x2000, 2}});
    EXPECT_EQ(phys_segment_count, 0u);
    EXPECT_EQ(total_pages, 0u);
}

TEST(MemoryMap, OnlyTheFirst128EntriesAreUsed) {
    std::vector<fw> list;
    // 200 separate one-page ranges two pages apart; the count byte says 200.
    for (int i = 0; i < 128; ++i) list.push_back({0x100000 + uint64_t(i) * 0x2000, 0x1000, 1});
    firmware_block b;
    b.set(list, 200);
    // Entries past 128 in the block would be garbage; make them huge ranges
    // that would show if read.
    for (int i = 128; i < 200 && firmware_map_offset + (i + 1) * firmware_entry_size <= 4096; ++i) {
        uint8_t* e = b.bytes + firmware_map_offset + i * firmware_entry_size;
        uint64_t base = 0x10000000, len = 0x10000000;
        uint32_t type = 1;
        std::memcpy(e, &base, 8);
        std::memcpy(e + 8, &len, 8);
        std::memcpy(e + 16, &type, 4);
    }
    build_memory_map_from(b.bytes);
    EXPECT_EQ(phys_segment_count, 128u);
    EXPECT_EQ(total_pages, 128u);
    EXPECT_EQ(phys_segment_list[127].first_page, 0x100u + 127 * 2);
}

// A map for the heap tests: low memory 0-0x9F pages, 1 MB - 64 MB, 4 GB - 5 GB.
void standard_map() {
    build({{0, 0x9F000, 1}, {0x9F000, 0x1000, 2}, {0x100000, 0x3F00000, 1}, {0x100000000ull, 0x40000000, 1}});
    ASSERT_EQ(current(), (segs{{0, 0x9F}, {0x100, 0x4000}, {0x100000, 0x140000}}));
}

TEST(PageHeaps, ChoiceKeepsTheImageOutAndIgnoresMemoryAbove4G) {
    standard_map();
    choose_heaps_for(0x100000, 0x1B8E00);   // image at 1 MB
    EXPECT_EQ(page_heaps[low_heap].segment, 0);
    EXPECT_EQ(page_heaps[low_heap].bottom_page, 0u);
    EXPECT_EQ(page_heaps[high_heap].segment, 1);
    EXPECT_EQ(page_heaps[high_heap].bottom_page, 0x1B9u);
    EXPECT_EQ(page_heaps[high_heap].chosen_end_page, 0x4000u);

    // The image inside the largest low segment moves that heap's bottom above it.
    build({{0x1000, 0x9E000, 1}});
    choose_heaps_for(0x10000, 0x10000 + 0x20001);
    EXPECT_EQ(page_heaps[low_heap].segment, 0);
    EXPECT_EQ(page_heaps[low_heap].bottom_page, 0x31u);

    // A segment that ends exactly at 4 GB is still below it: the largest, it
    // gives the high heap, whose first page handed out is the last below 4 GB.
    build({{0, 0x9F000, 1}, {0x100000, 0x3F00000, 1}, {0xC0000000, 0x40000000, 1}});
    choose_heaps_for(0x100000, 0x1B8E00);
    EXPECT_EQ(page_heaps[high_heap].segment, 2);
    EXPECT_EQ(page_heaps[high_heap].chosen_end_page, 0x100000u);
    EXPECT_EQ(heap_take(high_heap, 4096, 4096), 0xFFFFF000u);

    // Only memory above 4 GB: no heaps at all.
    build({{0x100000000ull, 0x40000000, 1}});
    choose_heaps_for(0x100000, 0x200000);
    EXPECT_EQ(page_heaps[low_heap].segment, -1);
    EXPECT_EQ(page_heaps[high_heap].segment, -1);
    EXPECT_EQ(heap_take(high_heap, 4096, 4096), 0u);
    EXPECT_EQ(heap_save_point(high_heap), 0u);
}

TEST(PageHeaps, TakeWorksDownwardWithAlignment) {
    standard_map();
    choose_heaps_for(0x100000, 0x1B8E00);
    EXPECT_EQ(heap_take(low_heap, 4096, 4096), 0x9E000u);
    EXPECT_EQ(phys_segment_list[0].end_page, 0x9Eu);
    EXPECT_EQ(heap_take(low_heap, 1, 0), 0x9D000u);          // rounded up to a page
    EXPECT_EQ(heap_take(low_heap, 0x2001, 4096), 0x9A000u);  // three pages
    EXPECT_EQ(heap_take(low_heap, 4096, 0x10000), 0x90000u); // 64 KB aligned
    EXPECT_EQ(phys_segment_list[0].end_page, 0x90u);
    // High heap: 2 MB alignment below 64 MB.
    EXPECT_EQ(heap_take(high_heap, 0x1000, 0x200000), 0x3E00000u);
    EXPECT_EQ(phys_segment_list[1].end_page, 0x3E00u);
    // More than the heap holds fails and changes nothing.
    EXPECT_EQ(heap_take(high_heap, uint64_t(0x4000) << 12, 4096), 0u);
    EXPECT_EQ(phys_segment_list[1].end_page, 0x3E00u);
    // Alignment pushing below the bottom fails too.
    build({{0x100000, 0x100000, 1}});
    choose_heaps_for(0x10000000, 0x10001000);
    EXPECT_EQ(heap_take(high_heap, 4096, 0x400000), 0u);
    EXPECT_EQ(phys_segment_list[0].end_page, 0x200u);
    // Page 0 is never handed out.
    build({{0, 0x2000, 1}});
    choose_heaps_for(0x100000, 0x200000);
    EXPECT_EQ(heap_take(low_heap, 4096, 4096), 0x1000u);
    EXPECT_EQ(heap_take(low_heap, 4096, 4096), 0u);
    EXPECT_EQ(heap_save_point(low_heap), 1u);
}

TEST(PageHeaps, RewindGivesPagesBackButNeverBeyondTheChosenEnd) {
    standard_map();
    choose_heaps_for(0x100000, 0x1B8E00);
    uint32_t mark = heap_save_point(high_heap);
    EXPECT_EQ(mark, 0x4000u);
    heap_take(high_heap, 0x10000, 4096);
    uint32_t inner = heap_save_point(high_heap);
    heap_take(high_heap, 0x10000, 0x100000);
    heap_rewind(high_heap, inner);
    EXPECT_EQ(phys_segment_list[1].end_page, inner);
    heap_rewind(high_heap, mark);
    EXPECT_EQ(phys_segment_list[1].end_page, 0x4000u);
    heap_rewind(high_heap, 0x5000);   // beyond the chosen end: ignored
    EXPECT_EQ(phys_segment_list[1].end_page, 0x4000u);
    heap_take(high_heap, 0x1000, 4096);
    heap_rewind(high_heap, 0x3000);   // below the current end: ignored
    EXPECT_EQ(phys_segment_list[1].end_page, 0x3FFFu);
}

TEST(PageHeaps, ReservedLowHeapAllocatesOnlyFromItsArea) {
    standard_map();
    choose_heaps_for(0x100000, 0x1B8E00);
    heap_take(low_heap, 4096, 4096);   // before reserving: from the segment
    reserve_low_heap(0);               // nothing for USB: an empty area
    EXPECT_TRUE(low_heap_reserved);
    EXPECT_EQ(phys_segment_list[0].end_page, 0x9Eu);
    EXPECT_EQ(heap_take(low_heap, 4096, 4096), 0u);
    EXPECT_EQ(low_reserve_free_pages(), 0u);
    EXPECT_EQ(phys_segment_list[0].end_page, 0x9Eu);

    // A reserve of 12 pages below the end, cut off the segment.
    standard_map();
    choose_heaps_for(0x100000, 0x1B8E00);
    reserve_low_heap(12);
    EXPECT_EQ(phys_segment_list[0].end_page, 0x93u);
    uint32_t mark = heap_save_point(low_heap);
    EXPECT_EQ(heap_take(low_heap, 0x2000, 4096), 0x9D000u);
    EXPECT_EQ(heap_take(low_heap, 0x1000, 0x8000), 0x98000u);
    EXPECT_EQ(heap_take(low_heap, 0x8000, 4096), 0u);   // no 8 free pages in a row
    EXPECT_EQ(phys_segment_list[0].end_page, 0x93u);   // the list never changes
    heap_rewind(low_heap, 0x9Du);   // a page-number mark from before the reserve: ignored
    EXPECT_EQ(low_reserve_free_pages(), 9u);
    heap_rewind(low_heap, mark);
    EXPECT_EQ(low_reserve_free_pages(), 12u);
    EXPECT_EQ(heap_take(low_heap, 0x2000, 4096), 0x9D000u);   // from the top again

    // A low heap smaller than 12 pages is reserved whole.
    build({{0x98000, 0x5000, 1}});
    choose_heaps_for(0x100000, 0x200000);
    reserve_low_heap(low_reserve_pages);
    EXPECT_EQ(phys_segment_list[0].end_page, 0x98u);
    EXPECT_EQ(heap_take(low_heap, 0x5000, 4096), 0x98000u);

    // No low heap: nothing to reserve.
    build({{0x100000, 0x100000, 1}});
    choose_heaps_for(0x10000000, 0x10001000);
    reserve_low_heap(low_reserve_pages);
    EXPECT_FALSE(low_heap_reserved);
    EXPECT_EQ(heap_take(low_heap, 4096, 4096), 0u);
}

// Owners of the reserve in any order: a USB controller's device page taken
// after another controller's mark outlives that controller's rewind, and a
// hole left by a rewind is handed out again.
TEST(PageHeaps, ReserveRewindGivesBackOnlyItsOwnersPages) {
    standard_map();
    choose_heaps_for(0x100000, 0x1B8E00);
    reserve_low_heap(low_reserve_pages);
    constexpr uint8_t x = 1, y = 2;
    uint32_t y_mark = heap_save_point(low_heap);
    uint64_t y_page = heap_take(low_heap, 4096, 4096, y);
    uint32_t x_mark = heap_save_point(low_heap);
    uint64_t x_page = heap_take(low_heap, 4096, 4096, x);
    ASSERT_NE(y_page, 0u);
    ASSERT_NE(x_page, 0u);
    heap_rewind(low_heap, y_mark, y);   // y's device pulled
    EXPECT_EQ(low_reserve_owned_pages(x), 1u);
    EXPECT_EQ(low_reserve_owned_pages(y), 0u);
    // The next take (a save's sector buffer) gets y's page, never x's.
    uint32_t save_mark = heap_save_point(low_heap);
    EXPECT_EQ(heap_take(low_heap, 4096, 4096), y_page);
    uint64_t second = heap_take(low_heap, 4096, 4096);
    EXPECT_NE(second, x_page);
    EXPECT_NE(second, 0u);
    heap_rewind(low_heap, save_mark);   // the save ends: x's page stays
    EXPECT_EQ(low_reserve_owned_pages(x), 1u);
    EXPECT_EQ(low_reserve_free_pages(), low_reserve_pages - 1);
    heap_rewind(low_heap, x_mark, y);   // another owner's mark does not free x's page
    EXPECT_EQ(low_reserve_owned_pages(x), 1u);
    heap_rewind(low_heap, x_mark, x);
    EXPECT_EQ(low_reserve_free_pages(), low_reserve_pages);
}

TEST(MemoryMap, RangeIsUsableOnlyInsideOneSegment) {
    build({{0x100000, 0x100000, 1}, {0x300000, 0x100000, 1}});
    EXPECT_TRUE(range_is_usable(0x100000, 0x100000));
    EXPECT_TRUE(range_is_usable(0x1FF000, 0x1000));
    EXPECT_FALSE(range_is_usable(0x1FF000, 0x1001));
    EXPECT_FALSE(range_is_usable(0x1FF000, 0x102000));   // spans the gap
    EXPECT_FALSE(range_is_usable(0xFF000, 0x2000));
    EXPECT_FALSE(range_is_usable(0xFFFFFFFFFFFFF000ull, 0x2000));
}

TEST(MemoryMap, LoadAreaSearch) {
    build({{0, 0x9F000, 1}, {0x100000, 0x3F00000, 1}, {0x100000000ull, 0x40000000, 1}});
    uint32_t at = 0;
    // The running copy (at 1 MB on the host by default) fits: it stays.
    ASSERT_TRUE(find_load_area(&at, 0x80000, 0x1000, 0x400000));
    EXPECT_EQ(at, 0x100000u);
    // Above 4 MB: the first place at or above `low`.
    ASSERT_TRUE(find_load_area(&at, 0x80000, 0x400000, 0x80000000));
    EXPECT_EQ(at, 0x400000u);
    // Too big for the low segment, fits in the second one from its start.
    ASSERT_TRUE(find_load_area(&at, 0x300000, 0x1000, 0x400000));
    EXPECT_EQ(at, 0x100000u);
    // A candidate must end inside its segment and inside [low, high).
    EXPECT_FALSE(find_load_area(&at, 0x400000, 0x1000, 0x400000));
    build({{0x1000, 0x9E000, 1}});
    ASSERT_TRUE(find_load_area(&at, 0x20000, 0x1000, 0x400000));
    EXPECT_EQ(at, 0x1000u);
    EXPECT_FALSE(find_load_area(&at, 0x20000, 0x400000, 0x80000000));
    // An empty map fails.
    build({});
    EXPECT_FALSE(find_load_area(&at, 0x1000, 0x1000, 0x400000));
}

}  // namespace
