// The configuration menu and the start-up prompt, driven by scripted key
// presses on the simulated PS/2 keyboard, with assertions on the screen model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "control/main_loop.h"
#include "control/test_table.h"
#include "errors/errors.h"
#include "platform/hosted/ps2.h"
#include "platform/hosted/sim.h"
#include "startup/memmap.h"
#include "ui/input.h"
#include "ui/menu.h"
#include "ui/options.h"
#include "ui/screen.h"
#include "ui/smp_select.h"
#include "ui/status.h"

// Second threads for the SMT cases: odd processor numbers, when asked for.
namespace {
bool odd_cpus_are_siblings = false;
}
bool is_smt_sibling(int cpu) { return odd_cpus_are_siblings && cpu > 0 && (cpu & 1); }

namespace {

// Scan code set 1 make code of each key a script can contain.
uint8_t make_code(char c) {
    static const char* const rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const uint8_t starts[] = {0x02, 0x10, 0x1E, 0x2C};
    for (int r = 0; r < 4; r++)
        for (int i = 0; rows[r][i]; i++)
            if (rows[r][i] == c) return static_cast<uint8_t>(starts[r] + i);
    switch (c) {
    case '\n': return 0x1C;
    case '\b': return 0x0E;
    case 0x1B: return 0x01;
    case ' ': return 0x39;
    default: break;
    }
    ADD_FAILURE() << "no scan code for " << int(c);
    return 0;
}

// Keys in a script: plain characters, "\n" Enter, "\b" Backspace,
// "\x1b" Escape; F-keys are typed as their digits (the same codes), and the
// arrows as the grey arrow keys with the 0xE0 prefix via "^" (up) and "v".
void type(const std::string& keys) {
    for (char c : keys) {
        if (c == '^') sim::ps2::push_extended_key(0x48);
        else if (c == 'v') sim::ps2::push_extended_key(0x50);
        else sim::ps2::push_key(make_code(c));
    }
}

std::string text(int row, int col0, int col1) {
    std::string s;
    for (int c = col0; c <= col1; c++) s += static_cast<char>(shadow_screen[row][c].ch);
    return s;
}
// Text of the menu box from `col` to its right edge, trailing blanks dropped.
std::string text_from(int row, int col) {
    std::string s = text(row, col, 58);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}
uint8_t attr(int row, int col) { return shadow_screen[row][col].attr; }

void dump_screen() {
    for (int r = 0; r < screen_rows; r++) fprintf(stderr, "%2d|%s|\n", r, text(r, 0, 79).c_str());
}

// Steps of a script: when the keys typed so far are used up and the program
// polls on, the next step runs (it looks at the screen and types more). A
// script that runs out while the menu still waits is a failing test, not a
// hung one.
std::deque<std::function<void()>> steps;
void then(std::function<void()> step) { steps.push_back(std::move(step)); }

void out_of_keys() {
    if (!steps.empty()) {
        auto step = std::move(steps.front());
        steps.pop_front();
        step();
        return;
    }
    fprintf(stderr, "the menu waited for more keys than the script held\n");
    dump_screen();
    fflush(stderr);
    _exit(3);
}

class Menu : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::ps2::attach();
        steps.clear();
        sim::ps2::set_starvation_handler(out_of_keys, 20);
        keyboard_mode = 1;
        ps2_extended = false;
        console_enabled = false;
        test_table_restore_defaults();
        for (int t = 0; t < num_tests; t++) test_table[t].enabled = 1;
        cpus_found = 1;
        for (int p = 0; p < max_cpus; p++) cpu_run_state[p] = cpu_state_selected;
        multi_cpu_enabled = true;
        exclude_smt = true;
        exclude_ecores = true;
        odd_cpus_are_siblings = false;
        has_smt_threads = false;
        cpu_map_offset = 0;
        cpu_seq_mode = cpu_seq_par;
        error_mode = error_mode_addresses;
        trace_enabled = false;
        ecc_polling = false;
        cpu_temp_shown = true;
        ram_temp_shown = true;
        startup_pause = true;
        restart_requested = 0;
        abort_test = 0;
        // Memory: 640 KB low, 1 MB - 3 GB, 4 GB - 6 GB.
        phys_segment_count = 3;
        phys_segment_list[0] = {0, 160};
        phys_segment_list[1] = {256, 786432};
        phys_segment_list[2] = {1048576, 1572864};
        lower_limit = 0;
        upper_limit = 1572864;
        recount_range_pages();
        // A status screen stand-in: every cell distinct, main colours.
        colour_scheme = colour_scheme_normal;
        text_attr = 0x17;
        for (int r = 0; r < screen_rows; r++)
            for (int c = 0; c < screen_cols; c++)
                shadow_screen[r][c] = {static_cast<uint8_t>('A' + (r * 7 + c) % 26), 0x17};
    }
    void TearDown() override {
        test_table_restore_defaults();
        sim::reset();
    }
};

// ---------------------------------------------------------------------------
// Number entry.

TEST_F(Menu, NumberEntryValuesAndRefusals) {
    struct row {
        const char* keys;
        int len;
        int shift;
        uint32_t value;
        const char* field;   // what the field shows at the end
    };
    const row rows[] = {
        {"0x1g\n", 15, -12, 262144, "0x1G"},           // 1 GiB in pages
        {"x0x1g\n", 15, -12, 262144, "0x1G"},          // an x first is refused
        {"4g\n", 15, -12, 4u << 18, "4G"},
        {"0x100000\n", 15, -12, 256, "0x100000"},
        {"16p\n", 15, -12, 16, "16P"},
        {"1t\n", 15, -12, 1u << 28, "1T"},
        {"8k\n", 15, -12, 2, "8K"},
        {"2m\n", 4, 0, 2u << 20, "2M"},
        {"0xff\n", 4, 0, 255, "0xff"},
        {"12ab\n", 4, 0, 12, "12"},                    // no hex digits in decimal
        {"1x2\n", 4, 0, 12, "12"},                     // x only right after a leading 0
        {"0xg1\n", 4, 0, 1, "0x1"},                    // no size letter right after 0x
        {"7kk\n", 4, 0, 7 << 10, "7K"},                // one size letter
        {"7k1\n", 4, 0, 7 << 10, "7K"},                // nothing after a size letter
        {"7k\b3\n", 4, 0, 73, "73"},                   // backspace takes the letter back
        {"\n\n5\n", 2, 0, 5, "5"},                     // Enter on an empty field waits
        {"123\n", 2, 0, 12, "12"},                     // the field is full
        {"4g\n", 2, 0, 0xFFFFFFFFu, "4G"},             // too large: not wrapped to 0
        {"99999999999t\n", 15, -12, 0xFFFFFFFFu, "99999999999T"},
    };
    for (const row& r : rows) {
        int len = r.len;
        clear_region(13, 0, 13, 79);
        type(r.keys);
        EXPECT_EQ(read_number(13, 43, len, r.shift), r.value) << r.keys;
        EXPECT_EQ(text(13, 43, 43 + len - 1), (std::string(r.field) + std::string(len, ' ')).substr(0, len)) << r.keys;
        EXPECT_EQ(read_key(), 0);   // Enter's release
        EXPECT_EQ(sim::ps2::pending(), 0u) << r.keys;
    }
}

// ---------------------------------------------------------------------------
// Settings screen and leaving the menu.

TEST_F(Menu, StartupFormDrawsSettingsAndRestoresTheScreen) {
    static screen_cell before[screen_rows][screen_cols];
    memcpy(before, shadow_screen, sizeof before);
    multi_cpu_enabled = false;
    cpu_temp_shown = false;
    type("6q");   // F6 toggles the field; an unknown key is ignored
    then([] {
        EXPECT_EQ(text(4, 21, 32), "   Settings:");
        EXPECT_EQ(text_from(6, 21), "     <F1>  Test selection");
        EXPECT_EQ(text_from(7, 26), "<F2>  Address range");
        EXPECT_EQ(text_from(8, 26), "<F3>  CPU sequencing mode");
        EXPECT_EQ(text_from(9, 26), "<F4>  Error reporting mode");
        EXPECT_EQ(text(10, 26, 44), "<F5>  CPU selection");
        EXPECT_EQ(attr(10, 26), 0x08);   // dark grey: SMP is off
        EXPECT_EQ(text(11, 26, 54), "<F6>  CPU Temperature disable");
        EXPECT_EQ(text(12, 26, 54), "<F7>  RAM Temperature disable");
        EXPECT_EQ(text(13, 26, 43), "<F8>  Boot options");
        EXPECT_EQ(text(14, 26, 40), "<F10> Exit menu");
        EXPECT_EQ(text(15, 21, 58), std::string(38, ' '));
        EXPECT_EQ(attr(4, 24), 0x07);    // light grey on black
        EXPECT_EQ(attr(3, 21), 0x07);
        EXPECT_EQ(attr(20, 58), 0x07);
        EXPECT_EQ(shadow_screen[3][20].ch, before[3][20].ch);   // outside untouched
        EXPECT_EQ(shadow_screen[21][21].ch, before[21][21].ch);
        EXPECT_EQ(shadow_screen[10][59].ch, before[10][59].ch);
        type("7");
    });
    then([] {
        EXPECT_EQ(text(12, 26, 54), "<F7>  RAM Temperature enable ");
        type("0");
    });
    settings_menu(true);
    EXPECT_TRUE(cpu_temp_shown);
    EXPECT_FALSE(ram_temp_shown);
    EXPECT_EQ(memcmp(before, shadow_screen, sizeof before), 0);   // cells put back
    EXPECT_EQ(text_attr & 0x70, 0x10);                             // main background again
    EXPECT_FALSE(restart_pending());                               // display fields only
    EXPECT_FALSE(abort_requested());
    EXPECT_TRUE(steps.empty());
}

}  // namespace
