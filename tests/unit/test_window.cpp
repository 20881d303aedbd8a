// The window sequence, the segment lists of windows and the chunks of CPUs.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "control/main_loop.h"
#include "control/window.h"
#include "startup/memmap.h"

namespace {

struct window_seen {
    uint32_t index, first, end;
    std::vector<std::tuple<uint32_t, uint32_t>> records;   // first page, pages
};

void set_memory(std::initializer_list<phys_segment> segs) {
    phys_segment_count = 0;
    for (const phys_segment& s : segs) phys_segment_list[phys_segment_count++] = s;
}

// The window loop as the control loop runs it for one stage.
std::vector<window_seen> walk(uint32_t first_index) {
    std::vector<window_seen> out;
    window_index = first_index;
    window_first_page = window_end_page = 0;
    for (int guard = 0; guard < 100; ++guard) {
        compute_test_window();
        window_seen w{window_index, window_first_page, window_end_page, {}};
        uint32_t pages = 0;
        for (uint32_t i = 0; i < window_segment_count; ++i) {
            const window_segment& r = window_segments[i];
            uint32_t n = uint32_t((r.last + 4 - r.first) / 4096);
            EXPECT_EQ(r.first, page_to_address(r.first_page));
            EXPECT_EQ((r.last + 4 - r.first) % 4096, 0u);
            w.records.push_back({r.first_page, n});
            pages += n;
        }
        EXPECT_EQ(pages, window_page_count);
        out.push_back(w);
        window_index++;
        if (window_is_last()) break;
    }
    return out;
}

struct limits {
    limits(uint32_t lo, uint32_t hi) {
        lower_limit = lo;
        upper_limit = hi;
    }
    ~limits() {
        lower_limit = 0;
        upper_limit = 0xFFFFFFFFu;
    }
};

TEST(Windows, HolesOfWholeGigabytesAreSkipped) {
    limits all(0, 0xFFFFFFFFu);
    // 3.5 GB: 0-3 GB and 4-4.5 GB.
    set_memory({{0, 0xC0000}, {0x100000, 0x120000}});
    auto w = walk(0);
    ASSERT_EQ(w.size(), 5u);
    const uint32_t bounds[5][2] = {{0, 0x400}, {0x400, 0x40000}, {0x40000, 0x80000},
                                   {0x80000, 0xC0000}, {0x100000, 0x140000}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w[i].index, uint32_t(i));
        EXPECT_EQ(w[i].first, bounds[i][0]) << i;
        EXPECT_EQ(w[i].end, bounds[i][1]) << i;
        ASSERT_EQ(w[i].records.size(), 1u) << i;
        EXPECT_EQ(std::get<0>(w[i].records[0]), bounds[i][0]);
    }
    EXPECT_EQ(std::get<1>(w[4].records[0]), 0x20000u);   // half a gigabyte
    // Several segments inside one window are listed in order; a hole of less
    // than a gigabyte is walked (an empty window), not skipped.
    set_memory({{0x100, 0x200}, {0x300, 0x40000}, {0x41000, 0x42000}, {0x90000, 0xA0000}});
    w = walk(1);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].records, (std::vector<std::tuple<uint32_t, uint32_t>>{{0x400, 0x3FC00}}));
    EXPECT_EQ(w[1].records, (std::vector<std::tuple<uint32_t, uint32_t>>{{0x41000, 0x1000}}));
    EXPECT_EQ(w[2].first, 0x80000u);
    EXPECT_EQ(w[2].records, (std::vector<std::tuple<uint32_t, uint32_t>>{{0x90000, 0x10000}}));
}

TEST(Windows, SelectedRangeClipsEveryWindow) {
    limits range(0x40000, 0x60000);   // 1 GB to 1.5 GB
    set_memory({{0, 0x9F}, {0x100, 0xF0000}});
    // The control loop skips window 0 because lower_limit is at or above 4 MB.
    auto w = walk(1);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_TRUE(w[0].records.empty());
    ASSERT_EQ(w[1].records.size(), 1u);
    EXPECT_EQ(w[1].records[0], std::make_tuple(0x40000u, 0x20000u));
    EXPECT_TRUE(w[2].records.empty());
    EXPECT_TRUE(w[3].records.empty());
    // A range wholly in a hole tests nothing in any window.
    limits hole(0xF8000, 0xF9000);
    w = walk(1);
    for (const auto& x : w) EXPECT_TRUE(x.records.empty());
    // No memory at all: one empty window and the walk ends.
    set_memory({});
    w = walk(0);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].records.empty());
}

TEST(Windows, WindowZeroNeverStartsBelowByte0x500) {
    struct row {
        phys_segment seg;
        uint32_t lower;
        uintptr_t first_offset;
    };
    const row rows[] = {
        {{0, 0x9F}, 0, 0x500},
        {{0, 0x9F}, 2, 0x2000},        // the selected range starts higher
        {{1, 0x9F}, 0, 0x1000},        // already above
        {{0x100, 0x300}, 0, 0x100000},
    };
    for (const row& r : rows) {
        limits l(r.lower, 0xFFFFFFFFu);
        set_memory({r.seg});
        window_index = 0;
        compute_test_window();
        ASSERT_EQ(window_segment_count, 1u);
        apply_window0_lower_bound();
        EXPECT_EQ(window_segments[0].first - page_to_address(0), r.first_offset);
        EXPECT_EQ(window_segments[0].last, page_to_address(r.seg.end_page < 0x400 ? r.seg.end_page : 0x400) - 4);
    }
}

TEST(Chunks, EqualAlignedChunksAndTheLastTakesTheRemainder) {
    const uintptr_t F = page_to_address(0x100);
    // Every chunk but the last is the segment's bytes divided by the CPUs,
    // rounded down to the alignment (worked out by hand); the last chunk
    // ends at the segment's last word. One CPU takes the whole segment.
    struct {
        uintptr_t bytes;
        int cpus;
        uint32_t align;
        uintptr_t size;
    } rows[] = {
        {0x10000, 1, 0x1000, 0x10000}, {0x12344, 1, 64, 0x12344},
        {0x10000, 2, 4, 0x8000},       {0x10000, 3, 4, 0x5554},
        {0x10000, 3, 64, 0x5540},      {0x10000, 3, 0x1000, 0x5000},
        {0x10000, 7, 16, 0x2490},      {0x12344, 3, 4, 0x6114},
        {0x12344, 8, 0x1000, 0x2000},  {0x401004, 4, 0x1000, 0x100000},
        {0x401004, 7, 64, 0x926C0},    {64, 4, 16, 0x10},
        {64, 2, 64, 0},                {4, 2, 4, 0},
    };
    for (const auto& r : rows) {
        window_segments[0] = {0x100, F, F + r.bytes - 4};
        window_segment_count = 1;
        const int n = r.cpus;
        num_running = n;
        for (int k = 0; k < n; ++k) cpu_share_index[k] = uint16_t(n - 1 - k);   // shares need not follow numbers
        for (int share = 0; share < n; ++share) {
            int cpu = n - 1 - share;
            uintptr_t first, last;
            window_chunk(cpu, 0, r.align, &first, &last);
            SCOPED_TRACE(testing::Message() << r.bytes << " bytes, " << n << " cpus, align " << r.align
                                            << ", share " << share);
            EXPECT_EQ(first, F + share * r.size);
            // An empty chunk has last = first - 4.
            EXPECT_EQ(last, share < n - 1 ? first + r.size - 4 : F + r.bytes - 4);
        }
    }
    // A counting call (CPU -1) gets the chunk of CPU 0's share.
    window_segments[0] = {0x100, F, F + 0x10000 - 4};
    num_running = 2;
    cpu_share_index[0] = 1;
    uintptr_t first, last;
    window_chunk(-1, 0, 4, &first, &last);
    EXPECT_EQ(first, F + 0x8000);
    EXPECT_EQ(last, F + 0x10000 - 4);
    cpu_share_index[0] = 0;
    num_running = 1;
}

TEST(Chunks, SegmentTooSmallForAlignedChunksGivesEmptyChunks) {
    const uintptr_t F = page_to_address(0x200);
    window_segments[0] = {0x200, F, F + 0x3C};   // 64 bytes
    num_running = 4;
    for (int k = 0; k < 4; ++k) cpu_share_index[k] = uint16_t(k);
    for (int k = 0; k < 3; ++k) {
        uintptr_t first, last;
        window_chunk(k, 0, 64, &first, &last);
        EXPECT_EQ(first, F);
        EXPECT_EQ(last, F - 4);
    }
    uintptr_t first, last;
    window_chunk(3, 0, 64, &first, &last);
    EXPECT_EQ(first, F);
    EXPECT_EQ(last, F + 0x3C);
    num_running = 1;
}

}  // namespace
