// Error recording: statistics, counts, and the error area in each mode.
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/hosted/sim.h"
#include "platform/hosted/uart16550.h"

#include "error_fixture.h"

namespace {

using namespace errors_test;

TEST_F(ErrorsTest, WorkedExampleGivesStatisticsAndOneExactLine) {
    current_test = 3;
    pass_counter = 1;
    report_data_error(at(0x123, 0x454), 0x00000000, 0x00000004, 1);

    EXPECT_EQ(errors_total, 1u);
    EXPECT_EQ(test_table[3].errors, 1);
    const error_stats_record& s = error_stats;
    EXPECT_EQ(s.low_page, 0x123u);
    EXPECT_EQ(s.low_offset, 0x454u);
    EXPECT_EQ(s.high_page, 0x123u);
    EXPECT_EQ(s.high_offset, 0x454u);
    EXPECT_EQ(s.error_bits_mask, 4u);
    EXPECT_EQ(s.error_bits_total, 1u);
    EXPECT_EQ(s.error_bits_min, 1u);
    EXPECT_EQ(s.error_bits_max, 1u);
    EXPECT_EQ(s.max_run_length, 1u);

    EXPECT_EQ(line(10), "pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits  Count");
    EXPECT_EQ(line(11), "----  ----  ----  ---------------------  --------  --------  --------  -----");
    EXPECT_EQ(cells(12, 0, 40), "  0      1    3   000000123454 (1.13MB)  ");
    EXPECT_EQ(line(12).substr(41), "00000000  00000004  00000004  1");
    // The failure line is drawn in brown, and the colour is put back after it.
    EXPECT_EQ(shadow_screen[12][1].attr & 0x0F, 6);
    EXPECT_EQ(shadow_screen[12][71].attr & 0x0F, 6);
    EXPECT_EQ(text_attr & 0x0F, 7);
    EXPECT_EQ(msg_row, 12);
    EXPECT_EQ(line(13), "");
}

TEST_F(ErrorsTest, RunsOfAdjacentWordsCountUpAndDown) {
    struct run_case {
        std::vector<uint32_t> addrs;
        uint32_t longest;
    };
    const run_case cases[] = {
        {{0x1000, 0x1004, 0x1008}, 3},
        {{0x1008, 0x1004, 0x1000}, 3},
        {{0x1000, 0x1004, 0x1000, 0x1004}, 4},   // back and forth stays adjacent
        {{0x1000, 0x1008, 0x1010}, 1},           // every other word is no run
        {{0x1000, 0x1004, 0x5000, 0x5004, 0x5008}, 3},
        {{0x1000, 0x1004, 0x1008, 0x9000, 0x9004}, 3},   // a later shorter run keeps the longest
    };
    for (const run_case& c : cases) {
        reset_errors();
        for (uint32_t a : c.addrs) report_data_error(a, 0, 1u << (a & 31), 1);
        EXPECT_EQ(error_stats.max_run_length, c.longest) << "first address " << c.addrs[0];
        EXPECT_EQ(errors_total, c.addrs.size());
    }
}

TEST_F(ErrorsTest, RepeatedReportPrintsOneLineButCountsTwice) {
    report_data_error(at(0x200, 0x10), 0xFFFFFFFF, 0xFFFFFFFE, 1);
    report_data_error(at(0x200, 0x10), 0xFFFFFFFF, 0xFFFFFFFE, 1);
    EXPECT_EQ(errors_total, 2u);
    EXPECT_EQ(test_table[0].errors, 2);
    EXPECT_NE(line(12), "");
    EXPECT_EQ(line(13), "");
    // The same address failing in another bit is a new line.
    report_data_error(at(0x200, 0x10), 0xFFFFFFFF, 0xFFFFFFFD, 1);
    EXPECT_EQ(line(13).substr(41), "ffffffff  fffffffd  00000002  3");
}

TEST_F(ErrorsTest, BiosDataAreaWordsAreDroppedOnlyForDataReports) {
    report_data_error(0x410, 0, 0xFF, 1);
    report_data_error(0x4E0, 0, 0xFF, 1);
    EXPECT_EQ(errors_total, 0u);
    EXPECT_EQ(test_table[0].errors, 0);
    EXPECT_EQ(error_stats.low_page, 0xFFFFFFFFu);
    EXPECT_EQ(line(10), "");

    report_data_error(0x414, 0, 0xFF, 1);   // the neighbour is not special
    EXPECT_EQ(errors_total, 1u);
    report_address_error(0x410, 0x410, 0x1410);
    EXPECT_EQ(errors_total, 2u);
    EXPECT_EQ(line(13).substr(0, 30), "  0      0    0   000000000410");
}

TEST_F(ErrorsTest, AddressErrorSetsBitMinimumToZeroAndStaysOutOfLists) {
    error_mode = error_mode_memmap;
    report_data_error(at(0x300, 0), 0, 0x3, 1);
    EXPECT_EQ(error_stats.error_bits_min, 2u);
    EXPECT_EQ(bad_list.count, 1);
    report_address_error(at(0x400, 0), 0x12345678, 0x87654321);
    EXPECT_EQ(errors_total, 2u);
    EXPECT_EQ(error_stats.error_bits_min, 0u);
    EXPECT_EQ(error_stats.error_bits_max, 2u);
    EXPECT_EQ(error_stats.error_bits_mask, 0x3u);   // an address error adds no data bits
    EXPECT_EQ(error_stats.error_bits_total, 2u);
    EXPECT_EQ(error_stats.high_page, 0x400u);
    EXPECT_EQ(bad_list.count, 1);
    // Tests that cannot name the bad cell report with admit 0.
    report_data_error(at(0x500, 0), 0, 1, 0);
    EXPECT_EQ(bad_list.count, 1);
    EXPECT_EQ(errors_total, 3u);
}

TEST_F(ErrorsTest, CountsSaturateInsteadOfWrapping) {
    report_data_error(at(0x10, 0), 0, 1, 1);
    errors_total = error_count_limit - 1;
    uint64_t bits_before = error_stats.error_bits_total;
    report_data_error(at(0x20, 0), 0, 0x3, 1);   // counted: total reaches the limit
    EXPECT_EQ(errors_total, error_count_limit);
    EXPECT_EQ(error_stats.error_bits_total, bits_before + 2);
    report_data_error(at(0x30, 0), 0, 0x7, 1);
    EXPECT_EQ(errors_total, 999999999999ull);
    EXPECT_EQ(error_stats.error_bits_total, bits_before + 2);
    EXPECT_EQ(error_stats.error_bits_max, 3u);   // the other statistics still follow

    current_test = 5;
    test_table[5].errors = 0x7FFFFFFE;
    report_data_error(at(0x40, 0), 0, 1, 1);
    report_data_error(at(0x50, 0), 0, 1, 1);
    EXPECT_EQ(test_table[5].errors, 0x7FFFFFFF);
}

TEST_F(ErrorsTest, SummaryModeDrawsLabelsFiguresAndPerTestCounts) {
    error_mode = error_mode_summary;
    current_test = 4;
    report_data_error(at(0x123, 0x454), 0x00000000, 0x00000004, 1);

    EXPECT_EQ(cells(10, 0, 24), "   Lowest Error Address: ");
    EXPECT_EQ(cells(11, 0, 24), "  Highest Error Address: ");
    EXPECT_EQ(cells(12, 0, 24), "     Bits in Error Mask: ");
    EXPECT_EQ(cells(13, 0, 24), "  Bits in Error - Total: ");
    EXPECT_EQ(cells(14, 0, 24), "  Max Contiguous Errors: ");
    EXPECT_EQ(text_at(10, 25, "000000123454 (1.13MB) "), "000000123454 (1.13MB) ");
    EXPECT_EQ(text_at(11, 25, "000000123454 (1.13MB) "), "000000123454 (1.13MB) ");
    EXPECT_EQ(text_at(12, 25, "00000004 "), "00000004 ");
    EXPECT_EQ(text_at(13, 25, "  1 Min:  1 Max:  1 Avg:  1 "), "  1 Min:  1 Max:  1 Avg:  1 ");
    EXPECT_EQ(text_at(14, 25, "1 "), "1 ");
    EXPECT_EQ(text_at(10, 64, "Test  Errors"), "Test  Errors");
    for (int t = 0; t < num_tests; t++) {
        char label[8];
        snprintf(label, sizeof label, "%2d: ", t);
        EXPECT_EQ(cells(11 + t, 65, 68), label) << t;
        EXPECT_EQ(cells(11 + t, 69, 70), t == 4 ? " 1" : " 0") << t;
    }

    // A lower failing address replaces the figures and leaves no tail of
    // the longer text it replaced.
    report_data_error(at(0x1, 0x8), 0xFF00FF00, 0x00FF00FF, 1);
    EXPECT_EQ(cells(10, 25, 63), "000000001008 (4KB)                     ");
    EXPECT_EQ(text_at(11, 25, "000000123454 (1.13MB)"), "000000123454 (1.13MB)");
    EXPECT_EQ(text_at(12, 25, "ffffffff"), "ffffffff");
    EXPECT_EQ(text_at(13, 25, " 32 Min:  1 Max: 32 Avg: 16"), " 32 Min:  1 Max: 32 Avg: 16");
    EXPECT_EQ(cells(15, 69, 70), " 2");

    // A saturated per-test count is shown with ">".
    current_test = 7;
    test_table[7].errors = 0x7FFFFFFE;
    report_data_error(at(0x2, 0), 0, 0x10, 1);
    refresh_errors();   // nothing in the summary changed: the tick shows the count
    EXPECT_EQ(cells(18, 69, 79), ">2147483647");
}

TEST_F(ErrorsTest, SummaryModeShowsTheDiagnosisBlock) {
    error_mode = error_mode_summary;
    current_test = 4;
    // One cell failing again and again: bit 3 of the word at ...454 is bit
    // 35 of its 8-byte word, lane 4.
    for (int i = 0; i < 3; i++) report_data_error(at(0x123, 0x454), 0, 8, 1);
    refresh_errors();
    EXPECT_EQ(cells(16, 0, 11), " Diagnosis: ");
    EXPECT_EQ(cells(17, 0, 38), "  one cell       100%  bit 35 lane 4   ");
    EXPECT_EQ(cells(22, 0, 45), "  module: no memory map from the firmware     ");
    EXPECT_EQ(cells(17, 69, 70), " 0");   // the per-test counts keep their column
    // A second kind: the block follows at the next refresh.
    current_test = 7;
    report_data_error(at(0x200, 0x10), 0, 0xF0F0, 1);
    refresh_errors();
    EXPECT_EQ(cells(17, 0, 21), "  one cell        75% ");
    EXPECT_EQ(cells(18, 0, 21), "  scattered       25% ");
}

TEST_F(ErrorsTest, ModeChangeRedrawsTheAreaAtTheNextRefresh) {
    current_test = 2;
    report_data_error(at(0x123, 0x454), 0, 4, 1);
    report_data_error(at(0x124, 0x000), 0, 8, 1);
    ASSERT_NE(line(12), "");

    error_mode = error_mode_summary;
    refresh_errors();
    EXPECT_EQ(cells(10, 0, 24), "   Lowest Error Address: ");
    EXPECT_EQ(text_at(10, 25, "000000123454 (1.13MB)"), "000000123454 (1.13MB)");
    EXPECT_EQ(text_at(11, 25, "000000124000 (1.14MB)"), "000000124000 (1.14MB)");
    EXPECT_EQ(text_at(12, 25, "0000000c"), "0000000c");
    EXPECT_EQ(cells(13, 69, 70), " 2");   // test 2 counted both
    EXPECT_EQ(errors_total, 2u);          // a redraw is not a failure
    EXPECT_EQ(test_table[2].errors, 2);
    EXPECT_EQ(cells(7, 68, 74), "Failed!");

    // Back to individual errors: the list starts empty under its heading.
    error_mode = error_mode_addresses;
    refresh_errors();
    EXPECT_EQ(line(10), "pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits  Count");
    EXPECT_EQ(line(12), "");
    // The run of adjacent failures survives the redraw request.
    report_data_error(at(0x124, 0x004), 0, 8, 1);
    EXPECT_EQ(error_stats.max_run_length, 2u);
    EXPECT_EQ(line(12).substr(0, 30), "  0      0    2   000000124004");

    // To a pattern mode: earlier failures are not in the list, the area is blank.
    error_mode = error_mode_pages;
    refresh_errors();
    for (int r = 10; r <= 23; r++) EXPECT_EQ(line(r), "") << r;
    report_data_error(at(0x777, 0x10), 0, 1, 1);
    EXPECT_EQ(line(10), "Bad pages (excludes tests 0, 3, 8, 11)");
    EXPECT_EQ(line(12), "0x777");
}

TEST_F(ErrorsTest, CountsOnlyModeDrawsNothingButCounts) {
    error_mode = error_mode_counts_only;
    for (uint32_t i = 0; i < 5; i++) report_data_error(at(0x100 + i, 0), 0, 1, 1);
    EXPECT_EQ(errors_total, 5u);
    for (int r = 10; r <= 23; r++) EXPECT_EQ(line(r), "") << r;
    refresh_errors();
    EXPECT_EQ(cells(7, 68, 74), "Failed!");
}

TEST_F(ErrorsTest, ResetStartsARunAfresh) {
    error_mode = error_mode_summary;
    report_data_error(at(0x123, 0x454), 0, 0xF0, 1);
    reset_errors();
    const error_stats_record& s = error_stats;
    EXPECT_EQ(errors_total, 0u);
    EXPECT_EQ(s.low_page, 0xFFFFFFFFu);
    EXPECT_EQ(s.low_offset, 0xFFFu);
    EXPECT_EQ(s.high_page, 0u);
    EXPECT_EQ(s.error_bits_min, 255u);
    EXPECT_EQ(s.error_bits_mask, 0u);
    EXPECT_EQ(s.max_run_length, 0u);
    for (int t = 0; t < num_tests; t++) EXPECT_EQ(test_table[t].errors, 0);
    // The next failure starts the area again even in the same mode.
    print_string(23, 0, "stale");
    report_data_error(at(0x9, 0), 0, 1, 1);
    EXPECT_EQ(line(23), "");
    EXPECT_EQ(text_at(10, 25, "000000009000 (36KB)"), "000000009000 (36KB)");
}

TEST_F(ErrorsTest, AFullAreaScrollsUnderItsHeading) {
    scroll_lock = false;
    for (uint32_t i = 0; i < 15; i++) report_data_error(at(0x100 + i, 0), 0, i + 1, 1);
    EXPECT_EQ(line(10), "pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits  Count");
    EXPECT_EQ(line(11), "----  ----  ----  ---------------------  --------  --------  --------  -----");
    // Rows 12-23 hold the last twelve failures, oldest on top.
    for (int r = 12; r <= 23; r++) {
        uint32_t i = uint32_t(r - 12 + 3);
        char expect[16];
        snprintf(expect, sizeof expect, "%09x%03x", 0x100 + i, 0);
        EXPECT_EQ(cells(r, 18, 29), expect) << r;
        EXPECT_EQ(std::to_string(i + 1), line(r).substr(71)) << r;
    }
    EXPECT_EQ(msg_row, 23);
}

TEST_F(ErrorsTest, FailBannerRisesOnceAndNeverHidesALaterFailure) {
    big_status = true;
    banner_shown = false;
    report_data_error(at(0x10, 0), 0, 1, 1);
    report_data_error(at(0x20, 0), 0, 1, 1);   // two failures before the first tick
    refresh_errors();
    EXPECT_TRUE(banner_shown);
    EXPECT_EQ(cells(7, 68, 74), "Failed!");
    report_data_error(at(0x30, 0), 0, 1, 1);
    EXPECT_FALSE(banner_shown);   // taken down before the line was drawn
    EXPECT_EQ(line(14).substr(18, 12), "000000030000");
    refresh_errors();
    EXPECT_FALSE(banner_shown);   // up once per run
    reset_errors();
    report_data_error(at(0x40, 0), 0, 1, 1);
    refresh_errors();
    EXPECT_TRUE(banner_shown);   // a new run may raise it again
    remove_banner();
}

// The error area is not sent from here: the status tick's serial repaint
// takes it at its own interval (see the status tests), so a refresh only
// marks it due, and only once something failed.
TEST_F(ErrorsTest, RefreshMarksTheErrorAreaForTheSerialRepaint) {
    sim::reset();
    sim::uart_attach(0x3F8);
    serial_base_addr = 0x3F8;
    console_enabled = true;
    uart_init();
    sim::uart_clear_output(0x3F8);
    serial_error_area_due = false;
    refresh_errors();   // nothing failed yet: nothing to repaint
    EXPECT_FALSE(serial_error_area_due);
    report_data_error(at(0x123, 0x454), 0, 4, 1);
    refresh_errors();
    EXPECT_TRUE(serial_error_area_due);
    EXPECT_EQ(sim::uart_output(0x3F8), "");
    serial_mirror_region(10, 0, 23, 79);
    std::string out = sim::uart_output(0x3F8);
    EXPECT_NE(out.find("\x1b[13;1H  0      0    0   000000123454 (1.13MB)"), std::string::npos) << out;
    serial_error_area_due = false;
    console_enabled = false;
    serial_console.enabled = false;
    sim::reset();
}

TEST_F(ErrorsTest, LowestAndHighestCompareOffsetsWithinAPage) {
    report_data_error(at(0x50, 0x800), 0, 1, 1);
    report_data_error(at(0x50, 0x100), 0, 1, 1);
    report_data_error(at(0x50, 0xF00), 0, 1, 1);
    report_data_error(at(0x50, 0x400), 0, 1, 1);
    EXPECT_EQ(error_stats.low_page, 0x50u);
    EXPECT_EQ(error_stats.low_offset, 0x100u);
    EXPECT_EQ(error_stats.high_page, 0x50u);
    EXPECT_EQ(error_stats.high_offset, 0xF00u);
    report_data_error(at(0x60, 0x000), 0, 1, 1);
    EXPECT_EQ(error_stats.high_page, 0x60u);
    EXPECT_EQ(error_stats.high_offset, 0u);
}

}  // namespace
