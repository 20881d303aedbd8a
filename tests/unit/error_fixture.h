// Shared set-up for the error-recording tests: a clean screen, a fresh run
// and helpers that read the screen model back as text.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "control/main_loop.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "ui/options.h"
#include "text/screen.h"
#include "ui/status.h"

namespace errors_test {

// The address a test would use for (page, offset).
inline uintptr_t at(uint32_t page, uint32_t offset) { return uintptr_t(page) * 4096 + offset; }

// Characters of row `row`, columns col0..col1 inclusive.
inline std::string cells(int row, int col0 = 0, int col1 = 79) {
    std::string s;
    for (int c = col0; c <= col1; c++) s += static_cast<char>(shadow_screen[row][c].ch);
    return s;
}
// The row with trailing blanks removed.
inline std::string line(int row) {
    std::string s = cells(row);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
// Text starting at (row, col), exactly as long as `expect`.
inline std::string text_at(int row, int col, const std::string& expect) {
    return cells(row, col, col + static_cast<int>(expect.size()) - 1);
}

class ErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        text_attr = 0x17;
        screen_clear_all();
        test_table_restore_defaults();
        error_mode = error_mode_addresses;
        reset_errors();
        bad_list_clear();
        error_stats.last_error_mode = error_mode_addresses;
        current_test = 0;
        pass_counter = 0;
        lead_cpu = 0;
        msg_row = 11;
        // The FAIL banner would cover the rows these tests read.
        remove_banner();
        big_status = false;
        console_enabled = false;
        log_enabled = false;
    }
    void TearDown() override {
        error_mode = error_mode_addresses;
        reset_errors();
        bad_list_clear();
    }
};

}  // namespace errors_test
