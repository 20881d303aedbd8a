// The bad-address list behind the BadRAM, memmap and bad-page modes:
// merging, ordering, the overflow merge, and the text a user copies.
#include <cstdint>
#include <random>
#include <vector>

#include "error_fixture.h"

namespace {

using namespace errors_test;

constexpr uint64_t word = 0xFFFFFFFFFFFFFFFCull;

class BadListTest : public ErrorsTest {
protected:
    void add(uint64_t a) { bad_list_add(static_cast<uint32_t>(a >> 12), static_cast<uint32_t>(a & 0xFFF)); }
    void set_list(const std::vector<bad_list_entry>& entries) {
        bad_list_clear();
        for (size_t i = 0; i < entries.size(); i++) bad_list.entries[i] = entries[i];
        bad_list.count = static_cast<int32_t>(entries.size());
    }
};

TEST_F(BadListTest, MemmapMergesAdjacentWordsIntoOneRange) {
    error_mode = error_mode_memmap;
    for (uint32_t off : {0u, 4u, 8u}) report_data_error(at(1, off), 0, 1, 1);
    ASSERT_EQ(bad_list.count, 1);
    EXPECT_EQ(bad_list.entries[0].first, 0x1000u);
    EXPECT_EQ(bad_list.entries[0].second, 0x1008u);
    EXPECT_EQ(line(10), "Linux memmap (excludes tests 0, 3, 8, 11)");
    EXPECT_EQ(line(11), std::string(41, '-'));
    EXPECT_EQ(line(12), "memmap=0xc$0x1000");
    EXPECT_EQ(line(13), "");
}

TEST_F(BadListTest, AFailureAlreadyCoveredChangesNothing) {
    error_mode = error_mode_memmap;
    EXPECT_TRUE(bad_list_add(1, 0));
    EXPECT_FALSE(bad_list_add(1, 0));
    EXPECT_EQ(bad_list.count, 1);
    EXPECT_TRUE(bad_list_add(1, 4));
    EXPECT_FALSE(bad_list_add(1, 0));   // inside the grown range
    EXPECT_FALSE(bad_list_add(1, 4));
    EXPECT_EQ(bad_list.count, 1);

    // Through the recorder: the repeat neither redraws nor grows the list.
    report_data_error(at(1, 0), 0, 1, 1);
    print_string(12, 0, "marker");
    report_data_error(at(1, 0), 0, 1, 1);
    EXPECT_EQ(line(12), "marker=0x4$0x1000");   // not drawn again
}

TEST_F(BadListTest, BadRamMergesOneAddressBitAndKeepsFartherWordsApart) {
    error_mode = error_mode_badram;
    add(0x1000);
    add(0x1010);
    ASSERT_EQ(bad_list.count, 1);
    EXPECT_EQ(bad_list.entries[0].first, 0x1000u);
    EXPECT_EQ(bad_list.entries[0].second, 0xFFFFFFFFFFFFFFECull);
    EXPECT_EQ(bad_list_merge_cost(error_mode_badram, bad_list.entries[0], {0x1004, word}), 8u);
    add(0x1004);
    ASSERT_EQ(bad_list.count, 2);
    EXPECT_EQ(bad_list.entries[1].first, 0x1004u);
    EXPECT_EQ(bad_list.entries[1].second, word);

    bad_list_redraw();
    EXPECT_EQ(line(10), "BadRAM Patterns (excludes tests 0, 3, 8, 11)");
    EXPECT_EQ(line(11), std::string(44, '-'));
    EXPECT_EQ(line(12), "badram=0x1000,0xffffffffffffffec,0x1004,0xfffffffffffffffc");
}

TEST_F(BadListTest, MergeCostsByMode) {
    struct cost_case {
        uint32_t mode;
        bad_list_entry e1, e2;
        uint64_t cost;
    };
    const cost_case cases[] = {
        {error_mode_badram, {0x1000, word}, {0x1000, word}, 0},
        {error_mode_badram, {0x1000, word}, {0x1004, word}, 4},
        {error_mode_badram, {0x1000, word}, {0x3000, word}, 4},   // one bit apart, far away
        {error_mode_badram, {0x1000, word}, {0x1008, word}, 4},
        {error_mode_badram, {0x1000, word}, {0x100C, word}, 12},
        // Patterns that agree on no fixed bit cover the whole 64-bit space.
        {error_mode_badram, {0x0, word}, {0xFFFFFFFFFFFFFFFCull, word}, 0xFFFFFFFFFFFFFFFCull},
        {error_mode_memmap, {0x1000, 0x1000}, {0x1004, 0x1004}, 4},
        {error_mode_memmap, {0x1000, 0x1000}, {0x0FFC, 0x0FFC}, 4},
        {error_mode_memmap, {0x1000, 0x1010}, {0x1008, 0x1008}, 0},
        {error_mode_pages, {0x1000, 0x1010}, {0x2000, 0x2000}, 0xFF0},
        {error_mode_pages, {0x2000, 0x2000}, {0x1000, 0x1010}, 0x1000},
    };
    for (const cost_case& c : cases)
        EXPECT_EQ(bad_list_merge_cost(c.mode, c.e1, c.e2), c.cost)
            << "mode " << c.mode << " e1 " << std::hex << c.e1.first << " e2 " << c.e2.first;
}

TEST_F(BadListTest, BadPagesJoinAcrossAPageBoundary) {
    error_mode = error_mode_pages;
    report_data_error(at(0x12345, 0xFFC), 0, 1, 1);
    report_data_error(at(0x12346, 0x000), 0, 1, 1);
    ASSERT_EQ(bad_list.count, 1);
    EXPECT_EQ(line(10), "Bad pages (excludes tests 0, 3, 8, 11)");
    EXPECT_EQ(line(11), std::string(38, '-'));
    EXPECT_EQ(line(12), "0x12345..0x12346");
}

TEST_F(BadListTest, AddressesAbove4GbPrintWhole) {
    error_mode = error_mode_memmap;
    bad_list_add(0x100000, 0);
    EXPECT_EQ(bad_list.entries[0].first, 0x100000000ull);
    bad_list_redraw();
    EXPECT_EQ(line(12), "memmap=0x4$0x100000000");

    // Each item is 15 characters wide (1 + 9 + 5): four fit on the first
    // line, the fifth wraps to column 7.
    set_list({{0x100000000, 0x100000000},
              {0x200000000, 0x200000000},
              {0x300000000, 0x300000000},
              {0x400000000, 0x400000000},
              {0x500000000, 0x500000000}});
    bad_list_redraw();
    EXPECT_EQ(line(12), "memmap=0x4$0x100000000,0x4$0x200000000,0x4$0x300000000,0x4$0x400000000,");
    EXPECT_EQ(line(13), "       0x4$0x500000000");

    error_mode = error_mode_badram;
    set_list({{0x123456780, word}});
    bad_list_redraw();
    EXPECT_EQ(line(12), "badram=0x123456780,0xfffffffffffffffc");
}

TEST_F(BadListTest, BadPagesFillTheRowToTheLastColumnBeforeWrapping) {
    error_mode = error_mode_pages;
    // A 16-character range, then single pages of 7 characters each. The
    // eighth single page ends at column 71 with its comma at 72; the ninth
    // would end at column 79, leaving no column for the comma after it, so
    // it starts the next row and no comma is lost at the edge.
    std::vector<bad_list_entry> entries = {{0x10000000, 0x10001000}};
    for (uint64_t p = 0; p < 10; p++) entries.push_back({(0x10010 + 2 * p) << 12, (0x10010 + 2 * p) << 12});
    set_list(entries);
    bad_list_redraw();
    EXPECT_EQ(line(12), "0x10000..0x10001,0x10010,0x10012,0x10014,0x10016,0x10018,0x1001a,0x1001c,");
    EXPECT_EQ(line(13), "0x1001e,0x10020,0x10022");
    // The last item needs no comma: it may end in the last column.
    entries.resize(9);
    set_list(entries);
    bad_list_redraw();
    EXPECT_EQ(line(12), "0x10000..0x10001,0x10010,0x10012,0x10014,0x10016,0x10018,0x1001a,0x1001c,0x1001e");
}

TEST_F(BadListTest, TwentyFirstEntryMergesTheCheapestNeighbours) {
    error_mode = error_mode_memmap;
    // Twenty single words 1 MB apart, except entries 6 and 7, 64 bytes apart.
    std::vector<uint64_t> addrs;
    for (uint64_t i = 0; i < 20; i++) addrs.push_back(0x1000000 + i * 0x100000 + (i >= 7 ? 0x40 - 0x100000 : 0));
    for (uint64_t a : addrs) add(a);
    ASSERT_EQ(bad_list.count, 20);
    EXPECT_TRUE(bad_list_add(0x4000, 0));   // far from all: forces a merge
    ASSERT_EQ(bad_list.count, 20);
    bool found = false;
    for (int i = 0; i < 20; i++) {
        if (bad_list.entries[i].first == addrs[6] && bad_list.entries[i].second == addrs[7]) found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(bad_list.entries[20].first, 0u);
    EXPECT_EQ(bad_list.entries[20].second, 0u);
    for (int i = 1; i < 20; i++) EXPECT_LE(bad_list.entries[i - 1].first, bad_list.entries[i].first);
}

TEST_F(BadListTest, OverflowTieMergesTheLaterPair) {
    error_mode = error_mode_pages;
    for (uint32_t i = 0; i < 20; i++) bad_list_add(0x100 + 0x10 * i, 0);
    ASSERT_EQ(bad_list.count, 20);
    bad_list_add(0x100 + 0x10 * 20, 0);   // same gap again: every pair costs the same
    ASSERT_EQ(bad_list.count, 20);
    EXPECT_EQ(bad_list.entries[18].first, uint64_t(0x100 + 0x10 * 18) << 12);
    EXPECT_EQ(bad_list.entries[18].second, uint64_t(0x100 + 0x10 * 18) << 12);
    EXPECT_EQ(bad_list.entries[19].first, uint64_t(0x100 + 0x10 * 19) << 12);
    EXPECT_EQ(bad_list.entries[19].second, uint64_t(0x100 + 0x10 * 20) << 12);
}

// Whatever arrives, the list never holds more than 20 entries and every
// admitted failure stays covered after every addition.
TEST_F(BadListTest, EveryAdmittedFailureStaysCovered) {
    for (uint32_t mode : {error_mode_badram, error_mode_memmap, error_mode_pages}) {
        error_mode = mode;
        for (int seed = 1; seed <= 40; seed++) {
            bad_list_clear();
            std::mt19937_64 rng(seed * 7919 + mode);
            std::vector<uint64_t> seen;
            for (int n = 0; n < 120; n++) {
                uint64_t a;
                switch (rng() % 4) {
                case 0:   // anywhere, also above 4 GB
                    a = rng() & 0xFFFFFFFFFCull;
                    break;
                case 1:   // a neighbour of an earlier failure
                    a = seen.empty() ? 0x1000 : seen[rng() % seen.size()] + ((rng() & 1) ? 4 : -4);
                    break;
                case 2:   // one address bit away from an earlier failure
                    a = seen.empty() ? 0x2000 : seen[rng() % seen.size()] ^ (uint64_t(4) << (rng() % 30));
                    break;
                default:   // a cluster in a small range
                    a = 0x7000000 + ((rng() % 4096) * 4);
                    break;
                }
                a &= 0xFFFFFFFFFCull;
                seen.push_back(a);
                add(a);
                ASSERT_LE(bad_list.count, 20);
                ASSERT_GE(bad_list.count, 1);
                for (uint64_t s : seen) {
                    bool covered = false;
                    for (int i = 0; i < bad_list.count && !covered; i++) {
                        const bad_list_entry& e = bad_list.entries[i];
                        covered = mode == error_mode_badram ? (s & e.second) == (e.first & e.second)
                                                            : e.first <= s && s <= e.second;
                    }
                    ASSERT_TRUE(covered) << "mode " << mode << " seed " << seed << " step " << n << " address "
                                         << std::hex << s;
                }
            }
        }
    }
}

}  // namespace
