// The error map: its cells for the fault shapes the diagnosis names (one
// cell, one data bit, one address line), its slicing of the tested range,
// and the screen view chosen as an error mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_fixture.h"
#include "errors/error_map.h"
#include "startup/memmap.h"

namespace {

// One reported failure as the tests describe it: a full byte address, the expected and actual
// 32-bit patterns, and the number of the test that saw it.
struct failure {
    uint64_t address;
    uint32_t expected;
    uint32_t actual;
    int test;
};

// Splits each byte address into a 4 KB page (address >> 12) and an offset within it (low 12 bits).
// For example, 0x60005A4 becomes page 0x6000, offset 0x5A4. The remaining record fields are filled
// with the same constants for every failure, apart from the test number narrowed to int8_t.
std::vector<fault_record> records_of(const std::vector<failure>& fs) {
    std::vector<fault_record> out;
    for (const failure& f : fs)
        out.push_back({uint32_t(f.address >> 12), uint32_t(f.address & 0xFFF), f.expected, f.actual, 1, 0,
                       int8_t(f.test), 0, 0, 0});
    return out;
}

// Relies on error_map_line writing a terminated string into a buffer of error_map_line_size chars.
std::string row_text(const error_map& m, int row) {
    char line[error_map_line_size];
    error_map_line(m, row, line);
    return line;
}

// A row with marks at the given data bits ("o" or "#" per bit).
std::string row_with(const std::string& label, std::vector<std::pair<int, char>> marks) {
    // One cell per data bit of an 8-byte word, left to right from bit 0.
    std::string cells(64, '.');
    for (auto [bit, mark] : marks) cells[size_t(bit)] = mark;
    std::string out = label + " ";
    // Groups the 64 cells into 8 lanes of 8 separated by spaces, so bit 35 is the fourth cell of
    // lane 4. With the 7-char label and its space, a row is 7 + 1 + 64 + 7 = 79 chars, the width
    // checked in the slicing test.
    for (int lane = 0; lane < 8; lane++) out += (lane ? " " : "") + cells.substr(size_t(lane) * 8, 8);
    return out;
}

TEST(ErrorMap, CellsOfTheFaultShapes) {
    const uint64_t cell = 0x6000000 + 0x5A4;   // upper half of its 8-byte word: bit 13 is data bit 45
    // With end_page 0x8000 (128 MB) over 16 rows each row is 8 MB, so the cell at 96 MB + 0x5A4
    // falls in row 96 / 8 = 12.
    struct {
        const char* what;
        std::vector<failure> failures;
        uint64_t end_page;   // range 0 .. end_page, 16 rows
        // The number of distinct failing words the map should count. Repeats of one word by
        // several tests count once.
        uint32_t words;
        // rows with marks; every other row is empty
        std::vector<std::pair<int, std::string>> rows;
    } cases[] = {
        {"one cell, reported by three tests: one dot, one word",
         {{cell, 0xFFFFFFFF, 0xFFFFDFFF, 4}, {cell, 0xFFFFFFFF, 0xFFFFDFFF, 6}, {cell, 0xFFFFFFFF, 0xFFFFDFFF, 10}},
         0x8000, 1,
         {{12, row_with("    96M", {{45, 'o'}})}}},
        {"one data bit at five words in five slices: a vertical line at bit 35",
         {{0x100004, 0, 8, 4}, {0x2200C4, 0, 8, 6}, {0x3A0014, 0xFF, 0xF7, 7}, {0x410FFC, 0, 8, 9}, {0x5000AC, 0, 8, 4}},
         0x1000, 5,
         {{1, row_with("     1M", {{35, 'o'}})}, {2, row_with("     2M", {{35, 'o'}})},
          {3, row_with("     3M", {{35, 'o'}})}, {4, row_with("     4M", {{35, 'o'}})},
          {5, row_with("     5M", {{35, 'o'}})}}},
        {"one data bit at four words of one slice: many",
         {{0x100004, 0, 8, 4}, {0x100104, 0, 8, 4}, {0x110204, 0, 8, 4}, {0x1F0304, 0, 8, 4}},
         0x1000, 4,
         {{1, row_with("     1M", {{35, '#'}})}}},
        {"address line 20: pairs A, A xor 1 MB, the same bit in both slices",
         {{0x200040, 0x200040, 0x300040, 1}, {0x300040, 0x300040, 0x200040, 1},
          {0x2A0100, 0x2A0100, 0x3A0100, 2}, {0x3A0100, 0x3A0100, 0x2A0100, 2}},
         0x1000, 4,
         {{2, row_with("     2M", {{20, 'o'}})}, {3, row_with("     3M", {{20, 'o'}})}}},
        {"a word failing other bits in a later test adds those bits only",
         {{0x100000, 0, 1, 4}, {0x100000, 0, 3, 6}},
         0x1000, 1,
         {{1, row_with("     1M", {{0, 'o'}, {1, 'o'}})}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fault_record> r = records_of(c.failures);
        error_map m;
        // Builds the map over pages 0 to end_page with at most 16 rows. A failure's row comes from
        // its page, not from the order of the list.
        error_map_build(&m, r.data(), int(r.size()), 0, c.end_page, 16);
        ASSERT_EQ(m.rows, 16);
        EXPECT_EQ(m.words, c.words);
        for (int row = 0; row < m.rows; row++) {
            std::string expect;
            for (auto& [at, text] : c.rows)
                if (at == row) expect = text;
            // Rows with no expected marks must still be drawn: the label from
            // error_map_label_value, right-aligned in six digits plus the unit, then all-blank
            // cells.
            if (expect.empty()) {
                char label[16];
                snprintf(label, sizeof label, "%6uM", unsigned(error_map_label_value(m, row)));
                expect = row_with(label, {});
            }
            EXPECT_EQ(row_text(m, row), expect) << "row " << row;
        }
    }
}

// Traced case: 0x3..0x13 spans 16 pages, but 4 rows cannot fit it in 4-page slices once the start
// is aligned. It therefore takes 8-page (32 KB) slices from page 0, and 3 rows cover up to page
// 24, with the last label at 2 * 32 = 64 K.
TEST(ErrorMap, SlicesCoverTheRangeInAlignedPowersOfTwo) {
    struct {
        const char* what;
        uint64_t first, end;   // pages
        int max_rows;
        std::vector<failure> failures;
        uint64_t first_page, slice;
        int rows;
        char unit;
        uint64_t last_label;
    } cases[] = {
        {"8 MB in 8 rows of 1 MB", 0, 0x800, 8, {}, 0, 0x100, 8, 'M', 7},
        {"64 KB in 12 rows: 8 KB slices", 0, 16, 12, {}, 0, 2, 8, 'K', 56},
        {"an unaligned start is taken down to its slice", 0x3, 0x13, 4, {}, 0, 8, 3, 'K', 64},
        {"a small range above 976 MB keeps MB labels", 0x40000, 0x40010, 12, {}, 0x40000, 0x100, 1, 'M', 1024},
        {"65 GB in 12 rows: 8 GB slices", 0x100, 0x1040000, 12, {}, 0, 0x200000, 9, 'G', 64},
        {"a failure outside the range widens it", 0x100, 0x200, 8, {{0x1000123, 0, 1, 4}}, 0, 0x400, 5, 'M', 16},
        {"an empty range is one row", 0x50, 0x50, 8, {}, 0x50, 1, 1, 'K', 0x140},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fault_record> r = records_of(c.failures);
        error_map m;
        // A failure beyond the range widens it. Page 0x1000 (16 MB) with 8 rows gives 4 MB slices
        // and 5 rows, so the last label is 16M.
        error_map_build(&m, r.data(), int(r.size()), c.first, c.end, c.max_rows);
        EXPECT_EQ(m.first_page, c.first_page);
        EXPECT_EQ(m.slice_pages, c.slice);
        EXPECT_EQ(m.rows, c.rows);
        EXPECT_EQ(error_map_unit(m), c.unit);
        EXPECT_EQ(error_map_label_value(m, m.rows - 1), c.last_label);
        // Whatever slice is chosen, the row count stays within the caller's limit.
        EXPECT_LE(m.rows, c.max_rows);
        EXPECT_EQ(row_text(m, 0).size(), 79u);
    }
}

using errors_test::cells;
using errors_test::line;
using errors_test::at;

class ErrorMapView : public errors_test::ErrorsTest {
protected:
    // The view tests change global limits, so the originals are saved here and put back in
    // TearDown, keeping other tests unaffected.
    void SetUp() override {
        ErrorsTest::SetUp();
        saved_lower = lower_limit;
        saved_upper = upper_limit;
        saved_segments = phys_segment_count;
        lower_limit = 0;
        upper_limit = 0xC00;   // 12 MB: rows of 1 MB
        phys_segment_count = 0;
    }
    void TearDown() override {
        lower_limit = saved_lower;
        upper_limit = saved_upper;
        phys_segment_count = saved_segments;
        ErrorsTest::TearDown();
    }
    uint32_t saved_lower = 0, saved_upper = 0, saved_segments = 0;
};

TEST_F(ErrorMapView, DrawsTheMapAndTheDiagnosisLine) {
    error_mode = error_mode_map;
    current_test = 4;
    // Data bit 35 (bit 3 of the upper half) failing at words in three slices.
    report_data_error(at(0x100, 0x004), 0, 8, 1);
    EXPECT_EQ(line(10), "Address lane 0   lane 1   lane 2   lane 3   lane 4   lane 5   lane 6   lane 7");
    EXPECT_EQ(line(12), row_with("     1M", {{35, 'o'}}));
    report_data_error(at(0x300, 0x00C), 0, 8, 1);
    report_data_error(at(0x5A0, 0x104), 0, 8, 1);
    EXPECT_EQ(line(14), row_with("     3M", {{35, 'o'}}));
    EXPECT_EQ(line(16), row_with("     5M", {{35, 'o'}}));
    EXPECT_EQ(line(11), row_with("     0M", {}));
    EXPECT_EQ(line(22), row_with("    11M", {}));
    refresh_errors();
    remove_banner();
    EXPECT_EQ(cells(23, 0, 41), "Diagnosis: one data bit, bit 35 lane 4    ");
    EXPECT_EQ(cells(23, 59, 74), "o 1-3 words # 4+");
    // Switching away and back redraws it from the recorded failures.
    error_mode = error_mode_addresses;
    refresh_errors();
    EXPECT_EQ(line(14), "");
    error_mode = error_mode_map;
    refresh_errors();
    EXPECT_EQ(line(14), row_with("     3M", {{35, 'o'}}));
    EXPECT_EQ(cells(23, 0, 41), "Diagnosis: one data bit, bit 35 lane 4    ");
    // The failures count per pass too.
    EXPECT_EQ(pass_errors[0], 3u);
}

// Words past the end of the failure list are not in the map: the legend says
// so once the first is dropped, though the list no longer grows.
TEST_F(ErrorMapView, AFullListMakesThePartialMap) {
    error_mode = error_mode_map;
    current_test = 4;
    // Fills the failure list exactly to fault_record_max with distinct words on consecutive pages
    // from 1 MB on, each failing only bit 0. None is dropped yet, so the legend is the full form.
    for (uint32_t i = 0; i < uint32_t(fault_record_max); i++) report_data_error(at(0x100 + i, 0x10), 0, 1, 1);
    refresh_errors();
    remove_banner();
    EXPECT_EQ(cells(23, 59, 78), "o 1-3 words # 4+    ");
    // One more word at 9 MB exceeds the list. It is dropped and counted rather than stored, so row
    // 9 stays empty and the legend gives up the word "words" to fit "(partial)".
    report_data_error(at(0x900, 0x10), 0, 1, 1);
    refresh_errors();
    EXPECT_EQ(fault_records_dropped, 1u);
    EXPECT_EQ(cells(23, 59, 78), "o 1-3 # 4+ (partial)");
    EXPECT_EQ(line(12), row_with("     1M", {{0, '#'}}));   // 256 words from 1 MB on, bit 0
}

}  // namespace
