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

#include "control/confirm.h"
#include "control/execute.h"
#include "control/main_loop.h"
#include "control/relocate.h"
#include "startup/cpu_number.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "hw/cpu.h"
#include "platform/hosted/ps2.h"
#include "platform/hosted/sim.h"
#include "platform/hosted/uart16550.h"
#include "startup/memmap.h"
#include "startup/smp.h"
#include "usb/usb.h"
#include "ui/input.h"
#include "ui/menu.h"
#include "ui/options.h"
#include "text/screen.h"
#include "ui/status.h"
#include "usb/usb.h"

// The USB stack: a controller that could serve a drive but finds none; each
// save asks it to rescan once.
namespace {
int saves = 0;
bool rescan_storage(usb_hc*) {
    saves++;
    return false;
}
bool no_bulk(usb_hc*, const usb_dev*, void*, uint32_t, int) { return false; }
usb_hc_ops drive_controller_ops = [] {
    usb_hc_ops ops = {};
    ops.bulk = no_bulk;
    ops.rescan_storage = rescan_storage;
    return ops;
}();
void use_usb_controller(bool on) {
    usb_storage_clear();
    usb_hc_count = on ? 1 : 0;
    usb_scanned = on;
    usb_hcs[0] = {};
    usb_hcs[0].driver = usb_driver_external;
    usb_external_ops = &drive_controller_ops;
}
}  // namespace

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
        // A measured 1 GHz clock, and pauses long enough that a millisecond
        // of waiting is a hundred polls, not ten thousand.
        cpu_profile.tsc_rate_khz = 1000000;
        sim::set_pause_ticks(10000);
        use_usb_controller(false);
        saves = 0;
        cpu_profile.hybrid = 0;
        scroll_lock = false;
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
        // APIC ID = CPU number; with an SMT shift of 1 the odd ones are
        // second threads.
        for (int p = 0; p < max_cpus; p++) apic_ids[p] = uint32_t(p);
        cpu_profile.smt_shift = 0;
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
        cpu_profile.tsc_rate_khz = 0;
        cpus_found = 1;
        sim::reset();
    }
};

std::string map_row(int row, int n) { return text(row, 24, 24 + n - 1); }
bool is_brown(int row) { return (attr(row, 24) & 0x0F) == colour_brown; }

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


// ---------------------------------------------------------------------------
// Test selection.

// The test list: row 6 + t holds test t's number, "on" or "off", and name.
// The states of tests 0 to n - 1 read off the screen as "*" (on) and "." (off).
std::string list_states(int n) {
    std::string s;
    for (int t = 0; t < n; t++) {
        std::string state = text(6 + t, 34, 36);
        s += state == "on " ? '*' : state == "off" ? '.' : '?';
    }
    return s;
}
// The selection's prompt and message line, from its column 6.
std::string prompt_line() {
    std::string s = text(19, 6, 75);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}
bool prompt_is_brown() { return (attr(19, 6) & 0x0F) == colour_brown; }

TEST_F(Menu, TestSelectionDialogs) {
    static uint16_t before[screen_rows][screen_cols];
    for (int r = 0; r < screen_rows; r++)
        for (int c = 0; c < screen_cols; c++) before[r][c] = uint16_t(shadow_screen[r][c].ch | shadow_screen[r][c].attr << 8);
    type("1");
    then([] {
        EXPECT_EQ(text(4, 6, 20), "Test Selection:");
        EXPECT_EQ(text(6, 6, 26), "<F1>  Clear selection");
        EXPECT_EQ(text(10, 6, 24), "<F5>  Add all tests");
        EXPECT_EQ(text(11, 6, 20), "<F10> Exit menu");
        EXPECT_EQ(text(4, 30, 42), " #  On   Test");
        // Every test: its number, its state and its whole name, inside the area.
        EXPECT_EQ(text(6, 30, 75), " 0  on   Address test, walking ones, no cache ");
        EXPECT_EQ(text(9, 30, 75), " 3  on   Bus stress, R/W turnaround, random   ");
        EXPECT_EQ(text(14, 30, 75), " 8  on   Block move                           ");
        EXPECT_EQ(text(17, 30, 75), "11  on   Rowhammer, Blacksmith-style          ");
        for (int t = 0; t < num_tests; t++) {
            plain_name name = test_name_plain(t);
            EXPECT_EQ(text(6 + t, 39, 39 + name.length - 1), std::string(name.text, size_t(name.length))) << t;
        }
        // Nothing of the old screen shows through in the area.
        for (int r = 3; r <= 20; r++) {
            EXPECT_EQ(text(r, 4, 5), "  ") << r;
            EXPECT_EQ(text(r, 75, 75), " ") << r;
        }
        EXPECT_EQ(list_states(12), "************");
        type("10");   // clear, then try to leave
    });
    then([] {
        EXPECT_EQ(list_states(12), "............");
        EXPECT_EQ(text(6, 30, 75), " 0  off  Address test, walking ones, no cache ");
        EXPECT_EQ(prompt_line(), "You must select at least one test");
        EXPECT_TRUE(prompt_is_brown());
        EXPECT_EQ(text(4, 6, 20), "Test Selection:");   // still here
        type("3");
    });
    then([] {
        EXPECT_EQ(prompt_line(), "Enter test #");
        EXPECT_EQ(text(19, 18, 19), "  ");
        type("12\n");
    });
    then([] {
        EXPECT_EQ(prompt_line(), "Invalid test number");
        EXPECT_TRUE(prompt_is_brown());
        EXPECT_EQ(list_states(12), "............");
        type("35\n");
    });
    then([] {
        EXPECT_EQ(list_states(12), ".....*......");
        EXPECT_EQ(text(11, 30, 75), " 5  on   Moving inversions, random sequence   ");
        EXPECT_EQ(prompt_line(), "");
        type("4");
    });
    then([] {
        EXPECT_EQ(prompt_line(), "Enter first test #");
        type("7\n");
    });
    then([] {
        EXPECT_EQ(prompt_line(), "Enter last test #");
        type("3\n");
    });
    then([] {
        EXPECT_EQ(prompt_line(), "Invalid test range");
        EXPECT_EQ(list_states(12), ".....*......");
        type("412\n");
    });
    then([] {
        EXPECT_EQ(prompt_line(), "Invalid test number");
        type("47\n12\n");
    });
    then([] {
        EXPECT_EQ(prompt_line(), "Invalid test range");
        EXPECT_EQ(list_states(12), ".....*......");
        type("42\n4\n");
    });
    then([] {
        EXPECT_EQ(list_states(12), "..****......");
        type("23\n");
    });
    then([] {
        EXPECT_EQ(list_states(12), "..*.**......");
        type("0");   // leave: back to Settings
    });
    then([] {
        EXPECT_EQ(text_from(4, 24), "Settings:");
        // Outside the menu box the screen is as it was.
        for (int r = 3; r <= 20; r++)
            for (int c : {4, 20, 59, 75})
                EXPECT_EQ(uint16_t(shadow_screen[r][c].ch | shadow_screen[r][c].attr << 8), before[r][c]) << r << "," << c;
        EXPECT_FALSE(abort_requested());   // only when the menu is left
        type("0");
    });
    settings_menu(true);
    int enabled[num_tests];
    for (int t = 0; t < num_tests; t++) enabled[t] = test_table[t].enabled;
    EXPECT_EQ(std::vector<int>(enabled, enabled + num_tests),
              (std::vector<int>{0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(restart_pending());
    EXPECT_TRUE(abort_requested());
    EXPECT_TRUE(steps.empty());
}

TEST_F(Menu, AddAllTestsAfterClearing) {
    type("1" "1" "5" "0" "0");
    settings_menu(true);
    for (int t = 0; t < num_tests; t++) EXPECT_EQ(test_table[t].enabled, 1) << t;
    EXPECT_TRUE(restart_pending());
}

// ---------------------------------------------------------------------------
// Address range.

TEST_F(Menu, AddressRangeDialogs) {
    EXPECT_EQ(range_page_count, 160u + (786432 - 256) + 524288);
    type("2");
    then([] {
        EXPECT_EQ(text_from(4, 24), "Address Range:");
        EXPECT_EQ(text_from(6, 26), "<F1>  Set lower limit");
        EXPECT_EQ(text_from(7, 26), "<F2>  Set upper limit");
        EXPECT_EQ(text_from(8, 26), "<F3>  Test all memory");
        EXPECT_EQ(text_from(9, 26), "<F10> Exit menu");
        EXPECT_EQ(text_from(11, 24), "Current range: 0KB - 6GB");
        type("1");
    });
    then([] {
        EXPECT_EQ(text_from(13, 24), "Enter lower limit:");
        type("x0x1g\n");
    });
    then([] {
        EXPECT_EQ(lower_limit, 262144u);
        EXPECT_EQ(text_from(11, 24), "Current range: 1GB - 6GB");
        EXPECT_EQ(text_from(13, 21), "");
        EXPECT_EQ(range_page_count, (786432u - 262144) + 524288);
        EXPECT_TRUE(restart_pending());
        set_restart_requested(false);
        type("21g\n");   // upper equal to lower
    });
    then([] {
        EXPECT_EQ(text_from(13, 24), "Upper must be greater than lower");
        EXPECT_TRUE(is_brown(13));
        EXPECT_EQ(upper_limit, 1572864u);
        EXPECT_FALSE(restart_pending());
        type("17g\n");   // lower above upper
    });
    then([] {
        EXPECT_EQ(text_from(13, 24), "Lower must be less than upper");
        EXPECT_EQ(lower_limit, 262144u);
        type("16g\n");   // equal to upper: refused too
    });
    then([] {
        EXPECT_EQ(text_from(13, 24), "Lower must be less than upper");
        type("22g\n");
    });
    then([] {
        EXPECT_EQ(upper_limit, 524288u);
        EXPECT_EQ(text_from(11, 24), "Current range: 1GB - 2GB");
        EXPECT_EQ(range_page_count, 262144u);
        type("3");
    });
    then([] {
        EXPECT_EQ(lower_limit, 0u);
        EXPECT_EQ(upper_limit, 1572864u);
        EXPECT_EQ(text_from(11, 24), "Current range: 0KB - 6GB");
        EXPECT_EQ(range_page_count, 160u + (786432 - 256) + 524288);
        type("0");
    });
    then([] { type("0"); });
    settings_menu(true);
    EXPECT_TRUE(restart_pending());
    EXPECT_TRUE(abort_requested());
}

TEST_F(Menu, RangeCountsOnlyUsablePagesInside) {
    struct row {
        uint32_t lower, upper, pages;
    };
    const row rows[] = {
        {0, 1572864, 160 + (786432 - 256) + 524288},
        {786432, 1048576, 0},          // the hole below 4 GB
        {100, 300, 60 + 44},           // spans the gap at 640 KB - 1 MB
        {1572864, 0xFFFFFFFF, 0},      // above the end of memory
        {1048575, 1048577, 1},
    };
    for (const row& r : rows) {
        lower_limit = r.lower;
        upper_limit = r.upper;
        EXPECT_EQ(recount_range_pages(), r.pages) << r.lower << "-" << r.upper;
        EXPECT_EQ(range_page_count, r.pages);
    }
    phys_segment_count = 0;
    EXPECT_EQ(recount_range_pages(), 0u);
}

// ---------------------------------------------------------------------------
// Sequencing and error reporting modes.

TEST_F(Menu, ChoosingTheModeInForceDoesNotRestart) {
    cpu_seq_mode = cpu_seq_seq;
    type("3");
    then([] {
        EXPECT_EQ(text_from(4, 24), "CPU Sequencing Mode:");
        EXPECT_EQ(text_from(6, 24), "  <F1>  Parallel    (PAR)");
        EXPECT_EQ(text_from(7, 24), "* <F2>  Sequential  (SEQ)");
        EXPECT_EQ(text_from(8, 24), "  <F3>  Round robin (RR)");
        EXPECT_EQ(text_from(9, 26), "<F10> Exit menu");
        type("2");   // the same mode again
    });
    then([] {
        EXPECT_EQ(shadow_screen[7][24].ch, '*');
        type("1");   // another one ...
    });
    then([] {
        EXPECT_EQ(shadow_screen[6][24].ch, '*');
        EXPECT_EQ(shadow_screen[7][24].ch, ' ');
        type("2");   // ... and back before leaving
    });
    then([] { type("00"); });
    settings_menu(true);
    EXPECT_EQ(cpu_seq_mode, cpu_seq_seq);
    EXPECT_FALSE(restart_pending());
    EXPECT_FALSE(abort_requested());
}

TEST_F(Menu, ANewSequencingModeRestartsOnLeaving) {
    type("3" "^");   // up from PAR stays at PAR
    then([] {
        EXPECT_EQ(cpu_seq_mode, cpu_seq_par);
        EXPECT_EQ(shadow_screen[6][24].ch, '*');
        type("vvv");   // down stops at RR
    });
    then([] {
        EXPECT_EQ(cpu_seq_mode, cpu_seq_rr);
        EXPECT_EQ(text(6, 24, 24) + text(7, 24, 24) + text(8, 24, 24), "  *");
        EXPECT_FALSE(restart_pending());   // acted on when the menu is left
        type("0");
    });
    then([] { type("0"); });
    settings_menu(false);
    EXPECT_EQ(cpu_seq_mode, cpu_seq_rr);
    EXPECT_TRUE(restart_pending());
    EXPECT_TRUE(abort_requested());
}

TEST_F(Menu, ErrorModeTakesEffectAtOnce) {
    type("4");
    then([] {
        EXPECT_EQ(text_from(4, 24), "Error Reporting Mode:");
        const char* rows[] = {"<F1>  Error counts only", "<F2>  Error summary", "<F3>  Individual errors",
                              "<F4>  BadRAM patterns",   "<F5>  Linux memmap",  "<F6>  Bad pages",
                              "<F7>  Error map"};
        for (int i = 0; i < 7; i++) EXPECT_EQ(text_from(6 + i, 26), rows[i]);
        EXPECT_EQ(text_from(13, 26), "<F10> Exit menu");
        EXPECT_EQ(shadow_screen[8][24].ch, '*');
        type("7");
    });
    then([] {
        EXPECT_EQ(error_mode, error_mode_map);
        EXPECT_EQ(shadow_screen[12][24].ch, '*');
        EXPECT_EQ(shadow_screen[8][24].ch, ' ');
        type("6");
    });
    then([] {
        EXPECT_EQ(error_mode, error_mode_pages);
        EXPECT_EQ(shadow_screen[11][24].ch, '*');
        EXPECT_EQ(shadow_screen[12][24].ch, ' ');
        type("vv^^^");
    });
    then([] {
        EXPECT_EQ(error_mode, error_mode_badram);
        type("00");
    });
    settings_menu(false);
    EXPECT_EQ(error_mode, error_mode_badram);
    EXPECT_FALSE(restart_pending());
}

// ---------------------------------------------------------------------------
// Processor selection.

TEST_F(Menu, HundredProcessorsScrollTheMap) {
    cpus_found = 100;
    type("5");
    then([] {
        EXPECT_EQ(text_from(4, 24), "CPU Selection:");
        EXPECT_EQ(text_from(10, 26), "<F5>  Add all CPUs");
        EXPECT_EQ(text_from(11, 21), "");   // not hybrid, no SMT threads
        EXPECT_EQ(text_from(12, 21), "");
        EXPECT_EQ(text_from(13, 26), "<F10> Exit menu");
        EXPECT_EQ(text(14, 24, 55), "Current selection:  (scroll \x18 \x19)");
        EXPECT_EQ(text(15, 22, 24), "  0");
        EXPECT_EQ(shadow_screen[15][25].ch, 0xC4);
        EXPECT_EQ(shadow_screen[15][32].ch, 0xC2);   // a tee every 8
        EXPECT_EQ(shadow_screen[15][55].ch, 0xC4);
        EXPECT_EQ(map_row(16, 32), "B" + std::string(31, '*'));
        EXPECT_EQ(map_row(17, 32), std::string(32, '*'));
        EXPECT_EQ(shadow_screen[18][24].ch, 0xC0);
        EXPECT_EQ(shadow_screen[18][32].ch, 0xC1);
        EXPECT_EQ(text(18, 55, 56), "63");            // processors 0-63 shown
        type("v");
    });
    then([] {
        EXPECT_EQ(cpu_map_offset, 32);
        EXPECT_EQ(text(15, 22, 24), " 32");
        EXPECT_EQ(map_row(16, 32), std::string(32, '*'));   // no B: 32-63
        EXPECT_EQ(map_row(17, 32), std::string(32, '*'));   // 64-95
        EXPECT_EQ(text(18, 55, 56), "95");
        type("v");
    });
    then([] {
        EXPECT_EQ(cpu_map_offset, 64);
        EXPECT_EQ(text(15, 22, 24), " 64");
        EXPECT_EQ(map_row(16, 32), std::string(32, '*'));            // 64-95
        EXPECT_EQ(map_row(17, 32), std::string(4, '*') + std::string(28, ' '));   // 96-99
        EXPECT_EQ(text(18, 24, 29), "\xC0\xC4\xC4" "99 ");   // ends at processor 99
        type("v");   // nothing further to show
    });
    then([] {
        EXPECT_EQ(cpu_map_offset, 64);
        type("^^^");
    });
    then([] {
        EXPECT_EQ(cpu_map_offset, 0);
        EXPECT_EQ(shadow_screen[16][24].ch, 'B');
        EXPECT_FALSE(restart_pending());   // scrolling changes nothing
        type("00");
    });
    settings_menu(true);
    EXPECT_FALSE(restart_pending());
}

// The ruler's end label names the last item shown, in that item's column;
// a second map row gets a closing ruler, and only more than 64 items scroll.
TEST_F(Menu, RulerEndsAtTheLastItem) {
    auto dashes = [&](int n) {
        std::string d;
        for (int k = 1; k <= n; k++) d += k % 8 == 0 ? '\xC2' : '\xC4';
        return d;
    };
    auto closing = [&](int n) {
        std::string d = "\xC0";
        for (int k = 1; k < n; k++) d += k % 8 == 0 ? '\xC1' : '\xC4';
        return d;
    };
    struct expectation {
        int count;
        std::string row15;   // columns 22-58
        std::string row18;   // columns 24-58: the closing ruler
        bool hint;           // "(scroll U D)"
    } cases[] = {
        {1, "  0" + std::string(34, ' '), std::string(35, ' '), false},
        {2, "  0" + std::string("1") + std::string(33, ' '), std::string(35, ' '), false},
        {12, "  0" + std::string(10, '\xC4') + "11" + std::string(22, ' '), std::string(35, ' '), false},
        {32, "  0" + dashes(30) + "31" + std::string(2, ' '), std::string(35, ' '), false},
        {33, "  0" + dashes(31) + "   ", "32 " + std::string(32, ' '), false},
        {40, "  0" + dashes(31) + "   ", closing(7) + "39 " + std::string(25, ' '), false},
        {64, "  0" + dashes(31) + "   ", closing(31) + "63 " + std::string(1, ' '), false},
        {65, "  0" + dashes(31) + "   ", closing(31) + "63 " + std::string(1, ' '), true},
    };
    for (const expectation& c : cases) {
        clear_region(14, 20, 19, 60);
        draw_selection_ruler(14, c.count, 0);
        EXPECT_EQ(text(15, 22, 58), c.row15) << c.count << " items";
        EXPECT_EQ(text(18, 24, 58), c.row18) << c.count << " items";
        EXPECT_EQ(text(14, 42, 55) != std::string(14, ' '), c.hint) << c.count << " items";
    }
}

TEST_F(Menu, ProcessorSelectionDialogs) {
    cpus_found = 40;
    type("5" "1");   // clear: only the boot processor remains
    then([] {
        EXPECT_EQ(map_row(16, 32), "B" + std::string(31, '.'));
        EXPECT_EQ(map_row(17, 8), std::string(8, '.'));
        EXPECT_EQ(text_from(14, 24), "Current selection:");   // no scroll hint
        EXPECT_EQ(text(18, 24, 33), "\xC0\xC4\xC4\xC4\xC4\xC4\xC4" "39 ");
        for (int p = 1; p < 40; p++) EXPECT_EQ(cpu_run_state[p], cpu_state_excluded);
        EXPECT_EQ(cpu_run_state[0], cpu_state_selected);
        type("3");
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Enter CPU #");
        type("0\n");   // the boot processor cannot be chosen
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Invalid CPU number");
        EXPECT_TRUE(is_brown(19));
        type("340\n");
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Invalid CPU number");
        type("339\n");
    });
    then([] {
        EXPECT_EQ(cpu_run_state[39], cpu_state_selected);
        EXPECT_EQ(map_row(17, 8), ".......*");
        EXPECT_EQ(text_from(19, 21), "");
        type("4");
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Enter first CPU #");
        type("0\n");
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Invalid CPU number");
        type("410\n");
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Enter last CPU #");
        type("9\n");
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Invalid CPU range");
        type("410\n40\n");
    });
    then([] {
        EXPECT_EQ(text_from(19, 24), "Invalid CPU range");
        for (int p = 1; p < 39; p++) EXPECT_EQ(cpu_run_state[p], cpu_state_excluded) << p;
        type("410\n12\n" "212\n");
    });
    then([] {
        EXPECT_EQ(map_row(16, 32), "B.........**" + std::string(20, '.'));
        type("0");
    });
    then([] {
        EXPECT_EQ(text_from(4, 24), "Settings:");
        type("0");
    });
    settings_menu(true);
    EXPECT_TRUE(restart_pending());
}

TEST_F(Menu, ProcessorSelectionNeedsSmp) {
    cpus_found = 4;
    multi_cpu_enabled = false;
    type("5");
    then([] {
        EXPECT_EQ(text_from(4, 24), "Settings:");
        type("0");
    });
    settings_menu(true);
    EXPECT_FALSE(restart_pending());
}

TEST_F(Menu, SmtThreadsAndEfficiencyCores) {
    cpus_found = 8;
    cpu_profile.smt_shift = 1;
    cpu_profile.hybrid = 1;
    startup_pause = true;
    type("1" "5");   // F1 at the prompt, then processor selection
    then([] {
        EXPECT_TRUE(has_smt_threads);
        EXPECT_EQ(map_row(16, 8), "B.*.*.*.");   // second threads left out
        EXPECT_EQ(text_from(11, 26), "<F6>  Include E-Cores");
        EXPECT_EQ(text_from(12, 26), "<F7>  Include SMT threads");
        type("7");
    });
    then([] {
        EXPECT_FALSE(exclude_smt);
        EXPECT_EQ(map_row(16, 8), "B*******");
        EXPECT_EQ(text_from(12, 26), "<F7>  Exclude SMT threads");
        EXPECT_TRUE(restart_pending());
        set_restart_requested(false);
        type("6");
    });
    then([] {
        EXPECT_FALSE(exclude_ecores);
        EXPECT_EQ(text_from(11, 26), "<F6>  Exclude E-Cores");
        EXPECT_FALSE(restart_pending());   // applied when testing starts
        type("00");
    });
    startup_prompt();
    EXPECT_TRUE(steps.empty());
}

// ---------------------------------------------------------------------------
// Boot options and the testing form.

TEST_F(Menu, BootOptionsToggle) {
    type("8");
    then([] {
        EXPECT_EQ(text_from(4, 24), "Boot options:");
        EXPECT_EQ(text_from(6, 26), "<F1>  Boot trace enable");
        EXPECT_EQ(text_from(7, 26), "<F2>  ECC polling enable");
        EXPECT_EQ(text_from(12, 26), "<F10> Exit menu");
        type("12");
    });
    then([] {
        EXPECT_TRUE(trace_enabled);
        EXPECT_TRUE(ecc_polling);
        EXPECT_EQ(text_from(6, 26), "<F1>  Boot trace disable");
        EXPECT_EQ(text_from(7, 26), "<F2>  ECC polling disable");
        type("1");
    });
    then([] {
        EXPECT_EQ(text_from(6, 26), "<F1>  Boot trace enable");   // nothing left over
        type("00");
    });
    settings_menu(true);
    EXPECT_FALSE(trace_enabled);
    EXPECT_TRUE(ecc_polling);
    EXPECT_FALSE(restart_pending());
}

TEST_F(Menu, TestingFormSkipsTheCurrentTest) {
    type("7");   // the confirmation re-test here, not the RAM temperature
    then([] {
        EXPECT_EQ(text_from(10, 26), "<F5>  Skip current test");
        EXPECT_EQ(text_from(11, 26), "<F7>  Confirm failing pages");   // no USB: no save entry
        EXPECT_EQ(text_from(12, 26), "<F10> Exit menu");
        EXPECT_EQ(text_from(13, 21), "");
        EXPECT_EQ(text_from(17, 26).substr(0, 17), "No failing pages.");
        EXPECT_TRUE(ram_temp_shown);
        type("6");   // no save entry to choose
    });
    then([] {
        EXPECT_EQ(saves, 0);
        type("5");
    });
    settings_menu(false);
    EXPECT_TRUE(abort_requested());
    EXPECT_FALSE(restart_pending());   // the run goes on with the next test
}

// F7 with the only failing page under the program: nothing is re-tested, and
// the line says so instead of counting the page.
TEST_F(Menu, ConfirmCountsOnlyThePagesReTested) {
    uint32_t page = running_program_base(my_cpu_number()) >> 12;
    fault_record_add(false, page, 0x5A4, 0xFFFFFFFF, 0xFFFFDFFF, 4, 0, 0);
    type("7");
    then([page] {
        EXPECT_EQ(text_from(17, 26).substr(0, 29), "Re-tested 0; 1 under program.");
        ASSERT_EQ(confirm_page_count, 1);
        EXPECT_EQ(confirm_pages[0].page, page);
        EXPECT_EQ(confirm_pages[0].state, confirm_skipped);
        EXPECT_EQ(confirm_pages[0].skip_reason, confirm_skip_under_program);
        EXPECT_EQ(confirm_pages[0].rounds, 0);
        type("8");
    });
    settings_menu(false);
    fault_records_clear();
}

TEST_F(Menu, TestingFormOffersTheSaveWithAUsbController) {
    use_usb_controller(true);
    type("6");
    then([] {
        EXPECT_EQ(text_from(11, 26), "<F6>  Save results to USB");
        EXPECT_EQ(text_from(12, 26), "<F7>  Confirm failing pages");
        EXPECT_EQ(text_from(13, 26), "<F10> Exit menu");
        EXPECT_EQ(saves, 1);
        EXPECT_EQ(text_from(17, 21), "") << "the save message stays after the menu is back";
        type("8");   // F8 leaves the testing form
    });
    settings_menu(false);
    EXPECT_FALSE(abort_requested());
    EXPECT_FALSE(restart_pending());
}

// ---------------------------------------------------------------------------
// Start-up prompt.

uint64_t elapsed_ms(uint64_t t0) { return (platform::rdtsc() - t0) / 1000000; }

TEST_F(Menu, PromptWithoutPauseReturnsAtOnce) {
    startup_pause = false;
    cpus_found = 1;
    startup_prompt();
    // One processor: no SMP, and no F2 offered to switch it.
    EXPECT_EQ(text(18, 5, 74), "Press <F1> to configure, <Enter> to start testing                     ");
    EXPECT_FALSE(multi_cpu_enabled);
    EXPECT_EQ(sim::ps2::empty_polls(), 0u);
}

TEST_F(Menu, PromptCountsDownThreeSeconds) {
    cpus_found = 2;
    sim::ps2::set_starvation_handler(nullptr, 0);
    uint64_t t0 = platform::rdtsc();
    startup_prompt();
    EXPECT_GE(elapsed_ms(t0), 3000u);
    EXPECT_LT(elapsed_ms(t0), 3100u);
    EXPECT_TRUE(multi_cpu_enabled);
}

TEST_F(Menu, F2FlipsSmpAndStartsTheCountAgain) {
    cpus_found = 2;
    static uint64_t t0, t_key;
    sim::ps2::set_starvation_handler(out_of_keys, 1000);   // about a second in
    then([] {
        t_key = platform::rdtsc();
        type("2");
        sim::ps2::set_starvation_handler(nullptr, 0);
    });
    t0 = platform::rdtsc();
    startup_prompt();
    EXPECT_FALSE(multi_cpu_enabled);
    EXPECT_EQ(text(18, 5, 74), "Press <F1> to configure, <F2> to enable SMP, <Enter> to start testing ");
    EXPECT_GE(elapsed_ms(t0), 3900u);
    EXPECT_GE(elapsed_ms(t_key), 3000u);
    EXPECT_LT(elapsed_ms(t_key), 3100u);
}

TEST_F(Menu, F2DoesNothingWithOneProcessor) {
    cpus_found = 1;
    type("2\n");
    startup_prompt();
    EXPECT_FALSE(multi_cpu_enabled);
    EXPECT_EQ(text(18, 5, 74), "Press <F1> to configure, <Enter> to start testing                     ");
    EXPECT_TRUE(steps.empty());
}

TEST_F(Menu, PromptKeys) {
    cpus_found = 2;
    type(" \n");   // Space flips the scroll lock, Enter starts testing
    startup_prompt();
    EXPECT_TRUE(scroll_lock);
    EXPECT_TRUE(steps.empty());

    type("1");     // F1: the menu, and testing starts when it is left
    then([] {
        EXPECT_EQ(text_from(4, 24), "Settings:");
        type("0");
    });
    startup_prompt();
    EXPECT_TRUE(steps.empty());
}

void check_reboot_screen() {
    bool ok = text(18, 34, 45) == "Rebooting..." && msg_row == 11 && text(10, 0, 79) == std::string(80, ' ') &&
              text(23, 0, 79) == std::string(80, ' ') && text(24, 0, 3) != "    ";
    _exit(ok ? sim::reboot_exit_code : 5);
}

TEST_F(Menu, EscapeAtThePromptReboots) {
    cpus_found = 2;
    EXPECT_EXIT(
        {
            sim::set_reboot_handler(check_reboot_screen);
            type("\x1b");
            startup_prompt();
            _exit(6);
        },
        ::testing::ExitedWithCode(sim::reboot_exit_code), "");
}

// ---------------------------------------------------------------------------
// Serial terminal.

std::string serial_out;
uint32_t tx_read(void*, uint16_t port, int) { return port == 0x3F8 + 5 ? 0x60 : 0; }
void tx_write(void*, uint16_t port, uint32_t v, int) {
    if (port == 0x3F8) serial_out += static_cast<char>(v);
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

TEST_F(Menu, SerialTerminalGetsTheMenuRepainted) {
    serial_out.clear();
    sim::register_ports(0x3F8, 8, tx_read, tx_write, &serial_out);
    serial_console = {};
    serial_console.enabled = true;
    serial_console.baud = 115200;
    serial_console.char_time_us = 86;
    serial_console.reg_spacing = 1;
    serial_console.base = 0x3F8;
    console_enabled = true;
    static size_t repaints_before_idle;
    type("q");
    then([] {
        // Drawn on entry; an unknown key only redraws the screen.
        EXPECT_EQ(count(serial_out, "\x1b[4;22H"), 1u);
        EXPECT_EQ(count(serial_out, "\x1b[21;22H"), 1u);
        EXPECT_NE(serial_out.find("Settings:"), std::string::npos);
        type("21");
    });
    then([] {
        // The field is repainted after each key; none has reached it yet.
        EXPECT_EQ(count(serial_out, "\x1b[14;44H"), 0u);
        repaints_before_idle = count(serial_out, "\x1b[4;22H");
        type("5\n");
    });
    then([] {
        // "5" and Enter: the field row from its column, after the key
        // took effect.
        EXPECT_EQ(count(serial_out, "\x1b[14;44H\x1b[7m5"), 2u) << testing::PrintToString(serial_out.substr(serial_out.find("\x1b[14;44H"), 40));
        EXPECT_EQ(count(serial_out, "\x1b[4;22H"), repaints_before_idle + 1);   // after the change
        type("00");
    });
    settings_menu(true);
    // Left: the restored area is repainted too.
    EXPECT_EQ(serial_out.substr(serial_out.rfind("\x1b[4;22H") + 7, 38), text(3, 21, 58));
    console_enabled = false;
}

TEST_F(Menu, DrivenFromASerialTerminal) {
    sim::uart_attach(0x3F8);
    serial_base_addr = 0x3F8;
    serial_baud_rate = 115200;
    console_enabled = true;
    uart_init();
    cpus_found = 2;
    // F1 at the prompt (xterm's SS3 form), F1 again for the test selection
    // (the CSI form), F2 / "3" Enter to remove test 3, F10, F10.
    sim::uart_feed(0x3F8, "\x1bOP\x1b[11~\x1b[12~3\r\x1b[21~\x1b[21~");
    sim::ps2::set_starvation_handler(nullptr, 0);
    startup_prompt();
    EXPECT_EQ(sim::uart_input_pending(0x3F8), 0u);
    EXPECT_EQ(test_table[3].enabled, 0);
    EXPECT_EQ(test_table[2].enabled, 1);
    EXPECT_TRUE(restart_pending());
    std::string out = sim::uart_output(0x3F8);
    EXPECT_NE(out.find("Test Selection:"), std::string::npos);
    EXPECT_NE(out.find("Enter test #"), std::string::npos);
    console_enabled = false;
}

// A terminal sends letters as typed and DEL for Backspace: upper-case hex
// digits, "0X" and size letters are taken, and DEL edits the field.
TEST_F(Menu, NumberEntryFromASerialTerminal) {
    sim::uart_attach(0x3F8);
    serial_base_addr = 0x3F8;
    serial_baud_rate = 115200;
    console_enabled = true;
    uart_init();
    const struct {
        const char* typed;
        uint32_t value;
        const char* field;
    } rows[] = {
        {"0xFF\r", 255, "0xff"},
        {"0XAB\r", 0xAB, "0xab"},
        {"12\x7f" "3\r", 13, "13"},
        {"8K\x7f" "\x7f" "4\r", 4, "4"},
        {"2M\r", 2u << 20, "2M"},
    };
    for (const auto& r : rows) {
        clear_region(13, 0, 13, 79);
        sim::uart_feed(0x3F8, r.typed);
        EXPECT_EQ(read_number(13, 43, 6, 0), r.value) << r.typed;
        EXPECT_EQ(text(13, 43, 48), (std::string(r.field) + "      ").substr(0, 6)) << r.typed;
    }
    console_enabled = false;
}

}  // namespace
