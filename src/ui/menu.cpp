// The configuration menu, the start-up prompt and the number-entry field.
//
// Everything here runs on one processor: the boot processor before testing,
// or lead_cpu inside the tick while the others wait at its barrier. Keys are
// polled with a 1 ms pause, so a key is handled within a few milliseconds.
#include "ui/menu.h"

#include "control/confirm.h"
#include "control/execute.h"
#include "control/main_loop.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "output/report.h"
#include "platform/platform.h"
#include "startup/memmap.h"
#include "support/string.h"
#include "text/status_layout.h"
#include "ui/input.h"
#include "ui/input_deps.h"
#include "ui/options.h"
#include "startup/smp.h"
#include "ui/status.h"
#include "usb/msd.h"

// Set by startup_prompt from what exclude_smt_threads() returns; it decides whether the CPU menu
// shows the F7 line and whether it acts on F7 at all.
constinit bool has_smt_threads = false;
// The first processor shown in the two-row CPU map. The up and down keys move it only in steps of
// 32, so it always starts a map row.
constinit int cpu_map_offset = 0;

namespace {

// One saved 16-bit cell for each position in the menu box. settings_menu fills it on entry and
// writes it back on leaving, so the status screen under the box comes back unchanged.
constexpr int box_rows = menu_bottom_row - menu_top_row + 1;
constexpr int box_cols = menu_right_col - menu_left_col + 1;
constinit uint16_t saved_cells[box_rows * box_cols] = {};

// The colour every message helper switches back to after printing in brown.
constexpr uint8_t menu_text_colour = colour_light_grey;

// The pause taken after a key that means nothing, including no key at all, so that an idle menu
// polls about once a millisecond.
void wait_ms() { udelay(1000); }

void clear_box() { clear_region(menu_top_row, menu_left_col, menu_bottom_row, menu_right_col); }
void clear_box_row(int row) { clear_region(row, menu_left_col, row, menu_right_col); }

// Drawing only changes the screen; the serial terminal sees the box only when it is mirrored, so
// each menu calls this after every change it makes.
void repaint_box() {
    if (console_enabled) serial_mirror_region(menu_top_row, menu_left_col, menu_bottom_row, menu_right_col);
}

// Text drawn from column 26 inside the box is cut at its right edge, so a
// long entry never spills onto the status screen beside the box.
void print_clipped(int row, int col, const char* text) {
    // Stops at the end of the text or after menu_right_col. For example, a 40-character line
    // started at column 26 is cut after its 54th character if the box ends at column 79.
    for (int c = col; *text && c <= menu_right_col; c++, text++) put_char(row, c, static_cast<uint8_t>(*text));
}

// One cell of a selection map: 32 items per row, only items 0-63 have a place.
void draw_map_cell(int base_row, int index, uint8_t ch) {
    // Items above 63 have no cell and are dropped. Item 40, for example, lands on row base_row +
    // 1, column 24 + 8 = 32.
    if (index < 0 || index > 63) return;
    put_char(base_row + index / 32, 24 + index % 32, ch);
}

// ---------------------------------------------------------------------------
// Start-up prompt.

void draw_startup_prompt() {
    // With one processor there is nothing to switch: no F2.
    if (cpus_found <= 1)
        print_string(18, 5, "Press <F1> to configure, <Enter> to start testing                      ");
    else if (multi_cpu_enabled)
        print_string(18, 5, "Press <F1> to configure, <F2> to disable SMP, <Enter> to start testing");
    else
        print_string(18, 5, "Press <F1> to configure, <F2> to enable SMP, <Enter> to start testing ");
}

// ---------------------------------------------------------------------------
// Test selection. Each test has a row of its own: its number, whether it is
// on, and its name. Names are up to 36 characters, more than the menu box
// holds beside the key legend, so this submenu uses a wider area of its own
// (rows 3-20, columns 4-75), saved on entry and put back on leaving.

constexpr int sel_top_row = menu_top_row;
constexpr int sel_bottom_row = menu_bottom_row;
// The selection area is wider than the menu box and has a buffer of its own, sel_saved_cells, so
// the two areas can be saved and restored independently.
constexpr int sel_left_col = 4;
constexpr int sel_right_col = 75;
constexpr int sel_keys_col = 6;       // the key legend and the prompts
// Row arithmetic: test t is drawn on row 6 + t, in the same rows as the key legend but in columns
// to its right.
constexpr int sel_list_row = 6;       // test 0; test t on row sel_list_row + t
constexpr int sel_number_col = 30;    // the number, two columns
constexpr int sel_state_col = 34;     // "on" or "off"
constexpr int sel_name_col = 39;
constexpr int sel_prompt_row = 19;
constexpr int sel_rows = sel_bottom_row - sel_top_row + 1;
constexpr int sel_cols = sel_right_col - sel_left_col + 1;
// Checks at build time that the last test's row, 6 + num_tests - 1, still lies above the prompt on
// row 19.
static_assert(sel_list_row + num_tests - 1 < sel_prompt_row, "one row per test must fit above the prompt");
// Checks at build time that the name array's size, less three, still fits between sel_name_col and
// the area's right edge.
static_assert(sel_name_col + int(sizeof test_descriptors[0].name) - 3 - 1 <= sel_right_col,
              "the longest name must fit in the area");
// Holds the cells under the whole selection area, rows 3 to 20 and columns 4 to 75, from entry
// until test_selection_menu restores them.
constinit uint16_t sel_saved_cells[sel_rows * sel_cols] = {};

void repaint_selection() {
    if (console_enabled) serial_mirror_region(sel_top_row, sel_left_col, sel_bottom_row, sel_right_col);
}

// Clears the full width of the prompt row, so that a shorter prompt or message leaves nothing of a
// longer one behind.
void clear_selection_prompt() { clear_region(sel_prompt_row, sel_left_col, sel_prompt_row, sel_right_col); }

// The prompt, shown on the terminal at once since a number field follows;
// returns the column of the field.
int selection_prompt(const char* text) {
    clear_selection_prompt();
    // print_string returns the column after the text, and that column becomes the start of the
    // number field typed next.
    int end = print_string(sel_prompt_row, sel_keys_col, text);
    if (console_enabled) serial_mirror_region(sel_prompt_row, sel_left_col, sel_prompt_row, sel_right_col);
    return end;
}

// Not mirrored here: the menu loop redraws the list and mirrors the whole area right after it
// breaks out of the switch.
void selection_message(const char* text) {
    clear_selection_prompt();
    set_text_colour(colour_brown);
    print_string(sel_prompt_row, sel_keys_col, text);
    set_text_colour(menu_text_colour);
}

void draw_test_list() {
    for (int t = 0; t < num_tests; t++) {
        int row = sel_list_row + t;
        // Clears everything from the number column to the right edge first, so that a test that
        // changes from "off" to "on" leaves no stray character behind.
        clear_region(row, sel_number_col, row, sel_right_col);
        printf_at(row, sel_number_col, "%2i", t);
        print_string(row, sel_state_col, test_table[t].enabled ? "on" : "off");
        plain_name name = test_name_plain(t);
        // Names longer than the space to the right edge are cut there.
        for (int i = 0; i < name.length && sel_name_col + i <= sel_right_col; i++)
            put_char(row, sel_name_col + i, static_cast<uint8_t>(name.text[i]));
    }
}

void draw_test_menu() {
    clear_region(sel_top_row, sel_left_col, sel_bottom_row, sel_right_col);
    print_string(4, sel_keys_col, "Test Selection:");
    print_string(6, sel_keys_col, "<F1>  Clear selection");
    print_string(7, sel_keys_col, "<F2>  Remove one test");
    print_string(8, sel_keys_col, "<F3>  Add one test");
    print_string(9, sel_keys_col, "<F4>  Add test range");
    print_string(10, sel_keys_col, "<F5>  Add all tests");
    print_string(11, sel_keys_col, "<F10> Exit menu");
    print_string(4, sel_number_col + 1, "#");
    print_string(4, sel_state_col, "On");
    print_string(4, sel_name_col, "Test");
    draw_test_list();
}

// F1 passes false and F5 passes true. Either way a restart is requested so that the new selection
// takes effect.
void set_all_tests(bool on) {
    for (int t = 0; t < num_tests; t++) test_table[t].enabled = on ? 1 : 0;
    set_restart_requested(true);
}

// Saves the area, draws it and then polls keys. Each handled key changes test_table, redraws the
// list and mirrors it; F10 leaves only while at least one test is on.
void test_selection_menu() {
    save_screen_area(sel_top_row, sel_left_col, sel_bottom_row, sel_right_col, sel_saved_cells);
    draw_test_menu();
    repaint_selection();
    for (bool done = false; !done;) {
        uint8_t key = read_key();
        switch (key) {
        case key_f1:
        case key_f5:
            set_all_tests(key == key_f5);
            clear_selection_prompt();
            break;
        case key_f2:
        case key_f3: {
            int col = selection_prompt("Enter test #");
            // The two-digit field reads plain numbers. Any value too large for 32 bits comes back
            // as 0xFFFFFFFF, so it fails the range check below.
            uint32_t n = read_number(sel_prompt_row, col, 2, 0);
            // The comparison is unsigned, so any value of num_tests or above is refused. Nothing
            // from read_number is negative.
            if (n >= static_cast<uint32_t>(num_tests)) {
                selection_message("Invalid test number");
                break;
            }
            test_table[n].enabled = key == key_f3 ? 1 : 0;
            set_restart_requested(true);
            clear_selection_prompt();
            break;
        }
        case key_f4: {
            int col = selection_prompt("Enter first test #");
            uint32_t first = read_number(sel_prompt_row, col, 2, 0);
            if (first >= static_cast<uint32_t>(num_tests)) {
                selection_message("Invalid test number");
                break;
            }
            col = selection_prompt("Enter last test #");
            uint32_t last = read_number(sel_prompt_row, col, 2, 0);
            // Refuses a reversed range such as first 5 and last 3. Both ends are included, so 2
            // and 4 turns on tests 2, 3 and 4.
            if (first > last || last >= static_cast<uint32_t>(num_tests)) {
                selection_message("Invalid test range");
                break;
            }
            for (uint32_t t = first; t <= last; t++) test_table[t].enabled = 1;
            set_restart_requested(true);
            clear_selection_prompt();
            break;
        }
        case key_f10:
            // With no test on, the menu stays open and shows the refusal. The continue skips the
            // redraw, since the loop ends there anyway.
            if (any_test_enabled()) {
                done = true;
                continue;
            }
            selection_message("You must select at least one test");
            break;
        // Unused keys and polls that found no key skip the redraw, so an idle menu sends nothing
        // to the terminal.
        default:
            wait_ms();
            continue;
        }
        draw_test_list();
        repaint_selection();
    }
    // Puts back what lay under the area, then mirrors it so the terminal also loses the submenu.
    restore_screen_area(sel_top_row, sel_left_col, sel_bottom_row, sel_right_col, sel_saved_cells);
    repaint_selection();
}

// ---------------------------------------------------------------------------
// Address range.

void draw_range() {
    // The limits are counted in pages and multiplied by 4 for display in kB. A lower limit of page
    // 256, for example, reads 1024kB.
    printf_at(11, 24, "Current range: %kB - %kB", lower_limit * 4, upper_limit * 4);
}

void address_range_menu() {
    clear_box();
    print_string(4, 24, "Address Range:");
    print_string(6, 26, "<F1>  Set lower limit");
    print_string(7, 26, "<F2>  Set upper limit");
    print_string(8, 26, "<F3>  Test all memory");
    print_string(9, 26, "<F10> Exit menu");
    draw_range();
    repaint_box();
    for (;;) {
        uint8_t key = read_key();
        bool changed = false;
        switch (key) {
        case key_f1: {
            show_prompt(13, "Enter lower limit: ");
            // A shift of -12 turns the typed byte value into a page number. "1G" gives 1 << 30,
            // shifted right by 12, which is page 262144; "0x100000" gives page 256.
            uint32_t v = read_number(13, 43, 15, -12);
            // The lower limit must stay strictly below the upper one, so a value equal to
            // upper_limit is refused with a message.
            if (v < upper_limit) {
                lower_limit = v;
                changed = true;
            } else {
                show_menu_message(13, "Lower must be less than upper");
            }
            break;
        }
        case key_f2: {
            show_prompt(13, "Enter upper limit: ");
            uint32_t v = read_number(13, 43, 15, -12);
            if (v > lower_limit) {
                upper_limit = v;
                changed = true;
            } else {
                show_menu_message(13, "Upper must be greater than lower");
            }
            break;
        }
        case key_f3:
            lower_limit = 0;
            // F3 takes the end page of the last entry in the segment list as the upper limit, or 0
            // when the list is empty.
            upper_limit = phys_segment_count ? phys_segment_list[phys_segment_count - 1].end_page : 0;
            changed = true;
            break;
        case key_f10:
            return;
        default:
            wait_ms();
            continue;
        }
        // Only a change clears the prompt row and the old range line, redraws the range, recounts
        // the pages in it and requests a restart. A refusal keeps its message on row 13.
        if (changed) {
            clear_box_row(13);
            clear_box_row(11);
            draw_range();
            recount_range_pages();
            set_restart_requested(true);
        }
        repaint_box();
    }
}

// ---------------------------------------------------------------------------
// Radio lists: sequencing mode and error reporting mode.

struct radio_list {
    // The heading printed on row 4 of the box.
    const char* title;
    // The list lines, drawn from row 6, one row each.
    const char* const* entries;
    int count;
    // The row for the F10 line, placed just below the last entry.
    int exit_row;
};

// `value` is the choice in force on entry; every new choice moves the star
// and is handed to `apply` at once.
void radio_menu(const radio_list& list, int value, void (*apply)(int)) {
    clear_box();
    print_string(4, 24, list.title);
    for (int i = 0; i < list.count; i++) print_string(6 + i, 26, list.entries[i]);
    print_string(list.exit_row, 26, "<F10> Exit menu");
    put_char(6 + value, 24, '*');
    repaint_box();
    for (;;) {
        uint8_t key = read_key();
        int choice = value;
        // F1 gives choice 0. With three entries, F1 to F3 choose; F4 is the digit '4', which is
        // not below '1' + 3, so it falls through to the idle branch.
        if (key >= key_f1 && key < key_f1 + list.count) {
            choice = key - key_f1;
        } else if (key == key_up) {
            // Up and down move by one and stop at either end. At an end the choice stays the same
            // and is simply applied again.
            if (value > 0) choice = value - 1;
        } else if (key == key_down) {
            if (value < list.count - 1) choice = value + 1;
        } else if (key == key_f10) {
            return;
        } else {
            wait_ms();
            continue;
        }
        put_char(6 + value, 24, ' ');
        value = choice;
        put_char(6 + value, 24, '*');
        apply(value);
        repaint_box();
    }
}

// Each string is shown on row 6 + i, and its F key picks index i.
constexpr const char* seq_entries[] = {
    "<F1>  Parallel    (PAR)",
    "<F2>  Sequential  (SEQ)",
    "<F3>  Round robin (RR)",
};
// Index i is handed to apply_error_mode as the error_mode value.
constexpr const char* error_entries[] = {
    "<F1>  Error counts only", "<F2>  Error summary", "<F3>  Individual errors",
    "<F4>  BadRAM patterns",   "<F5>  Linux memmap",  "<F6>  Bad pages",
    "<F7>  Error map",
};

void apply_seq_mode(int v) { cpu_seq_mode = v; }
void apply_error_mode(int v) { error_mode = static_cast<uint32_t>(v); }

void seq_mode_menu() {
    // A mode outside 0-2 starts the star on entry 0. Nothing is applied until a key chooses.
    int v = cpu_seq_mode >= 0 && cpu_seq_mode <= 2 ? cpu_seq_mode : 0;
    // Exit row 9 follows the three entries on rows 6 to 8.
    radio_menu({"CPU Sequencing Mode:", seq_entries, 3, 9}, v, apply_seq_mode);
}

void error_mode_menu() {
    int v = error_mode < error_mode_count ? static_cast<int>(error_mode) : 0;
    // With seven entries on rows 6 to 12, the F10 line goes on row 13.
    radio_menu({"Error Reporting Mode:", error_entries, int(error_mode_count), 13}, v, apply_error_mode);
}

// ---------------------------------------------------------------------------
// Processor selection.

int cpu_count() { return cpus_found < 1 ? 1 : cpus_found > max_cpus ? max_cpus : cpus_found; }

// Clears rows 15 to 20, draws the ruler on rows 14 and 15 and puts the cells from row 16.
// Processors beyond 64 past the offset fall outside the map and are dropped by draw_map_cell.
void draw_cpu_map() {
    int n = cpu_count();
    clear_region(15, menu_left_col, 20, menu_right_col);
    draw_selection_ruler(14, n, cpu_map_offset);
    for (int p = cpu_map_offset; p < n; p++) {
        // Processor 0 is always shown as 'B'. No key in this menu ever changes its state.
        uint8_t ch = p == 0 ? 'B' : cpu_run_state[p] == cpu_state_selected ? '*' : '.';
        draw_map_cell(16, p - cpu_map_offset, ch);
    }
}

void draw_cpu_menu() {
    clear_box();
    print_string(4, 24, "CPU Selection:");
    print_string(6, 26, "<F1>  Clear selection");
    print_string(7, 26, "<F2>  Remove one CPU");
    print_string(8, 26, "<F3>  Add one CPU");
    print_string(9, 26, "<F4>  Add CPU range");
    print_string(10, 26, "<F5>  Add all CPUs");
    if ((cpu_profile.hybrid != 0))
        print_string(11, 26, exclude_ecores ? "<F6>  Include E-Cores" : "<F6>  Exclude E-Cores");
    if (has_smt_threads)
        print_string(12, 26, exclude_smt ? "<F7>  Include SMT threads" : "<F7>  Exclude SMT threads");
    print_string(13, 26, "<F10> Exit menu");
    draw_cpu_map();
}

void cpu_selection_menu() {
    // The count is taken once on entry and bounds every processor number typed in this menu.
    int n = cpu_count();
    draw_cpu_menu();
    repaint_box();
    for (;;) {
        uint8_t key = read_key();
        // Redrawing the map clears rows 15-20, so a refusal on row 19 must
        // not be followed by one.
        bool redraw_map = true;
        switch (key) {
        case key_f1:
        case key_f5:
            // Starts at 1, so F1 and F5 leave processor 0 as it is.
            for (int p = 1; p < n; p++) cpu_run_state[p] = key == key_f5 ? cpu_state_selected : cpu_state_excluded;
            set_restart_requested(true);
            clear_box_row(19);
            break;
        case key_f2:
        case key_f3: {
            show_prompt(19, "Enter CPU #");
            uint32_t v = read_number(19, 35, 4, 0);
            // 0 is refused, as is anything beyond the count, including the saturated 0xFFFFFFFF
            // for a number that is too large.
            if (v == 0 || v >= static_cast<uint32_t>(n)) {
                show_menu_message(19, "Invalid CPU number");
                redraw_map = false;
                break;
            }
            cpu_run_state[v] = key == key_f3 ? cpu_state_selected : cpu_state_excluded;
            set_restart_requested(true);
            clear_box_row(19);
            break;
        }
        case key_f4: {
            show_prompt(19, "Enter first CPU #");
            uint32_t first = read_number(19, 41, 4, 0);
            if (first == 0 || first >= static_cast<uint32_t>(n)) {
                show_menu_message(19, "Invalid CPU number");
                redraw_map = false;
                break;
            }
            show_prompt(19, "Enter last CPU #");
            // Each field starts where its prompt ends at column 24: "Enter CPU #" is 11 characters
            // wide, giving column 35; "Enter first CPU #" gives 41 and "Enter last CPU #" gives
            // 40.
            uint32_t last = read_number(19, 40, 4, 0);
            if (last < first || last >= static_cast<uint32_t>(n)) {
                show_menu_message(19, "Invalid CPU range");
                redraw_map = false;
                break;
            }
            for (uint32_t p = first; p <= last; p++) cpu_run_state[p] = cpu_state_selected;
            set_restart_requested(true);
            clear_box_row(19);
            break;
        }
        case key_f6:
            if (!(cpu_profile.hybrid != 0)) {
                wait_ms();
                continue;
            }
            // Applied to the processors' states when testing starts.
            exclude_ecores = !exclude_ecores;
            // Column 32 is 26 plus the six characters of "<F6>  ", so only the verb is rewritten.
            // Both words are seven letters, so none of the old word is left.
            print_string(11, 32, exclude_ecores ? "Include" : "Exclude");
            redraw_map = false;
            break;
        case key_f7:
            if (!has_smt_threads) {
                wait_ms();
                continue;
            }
            exclude_smt = !exclude_smt;
            // Unlike the E-core switch, this one is applied to the processors at once, so the map
            // is redrawn and a restart requested.
            exclude_smt_threads();
            set_restart_requested(true);
            print_string(12, 32, exclude_smt ? "Include" : "Exclude");
            break;
        case key_up:
            // Up works only when at least one map row lies above the view.
            if (cpu_map_offset < 32) {
                wait_ms();
                continue;
            }
            cpu_map_offset -= 32;
            break;
        case key_down:
            // Down works while more than 64 items remain from the offset. With 100 processors the
            // offset goes 0, 32, 64; at 64 the test 36 > 64 fails, and items 64 to 99 fill the
            // view.
            if (!(n - 64 > cpu_map_offset)) {
                wait_ms();
                continue;
            }
            cpu_map_offset += 32;
            break;
        case key_f10:
            clear_box_row(17);
            return;
        default:
            wait_ms();
            continue;
        }
        // Redraws the map only when the key could have changed it, so a refusal on row 19 stays
        // visible.
        if (redraw_map) draw_cpu_map();
        repaint_box();
    }
}

// ---------------------------------------------------------------------------
// Boot options.

void draw_boot_options() {
    clear_box();
    print_string(4, 24, "Boot options:");
    // Each label names the action the key will take, so it flips with the flag after each press.
    printf_at(6, 26, "<F1>  Boot trace %s", trace_enabled ? "disable" : "enable");
    printf_at(7, 26, "<F2>  ECC polling %s", ecc_polling ? "disable" : "enable");
    print_string(12, 26, "<F10> Exit menu");
}

void boot_options_menu() {
    draw_boot_options();
    repaint_box();
    for (;;) {
        uint8_t key = read_key();
        if (key == key_f1) {
            trace_enabled = !trace_enabled;
        } else if (key == key_f2) {
            ecc_polling = !ecc_polling;
        } else if (key == key_f10) {
            return;
        } else {
            wait_ms();
            continue;
        }
        draw_boot_options();
        repaint_box();
    }
}

// ---------------------------------------------------------------------------
// Settings screen.

// Offered when a drive is known or a started controller can serve one
// (EHCI and xHCI; UHCI and OHCI carry no bulk transfers here), or when
// start-up left USB to the firmware and the save can take it over.
bool save_offered() { return usb_msd_possible() || usb_takeover_possible(); }

// The caller clears the box first, since lines differ between calls. At start-up F5 is greyed when
// SMP is off, and "enable " is padded to the length of "disable" so that a switch overwrites it
// fully.
void draw_settings(bool at_startup) {
    print_string(4, 24, "Settings:");
    print_string(6, 26, "<F1>  Test selection");
    print_string(7, 26, "<F2>  Address range");
    print_string(8, 26, "<F3>  CPU sequencing mode");
    print_string(9, 26, "<F4>  Error reporting mode");
    if (at_startup) {
        if (!multi_cpu_enabled) set_text_colour(colour_dark_grey);
        print_string(10, 26, "<F5>  CPU selection");
        set_text_colour(menu_text_colour);
        printf_at(11, 26, "<F6>  CPU Temperature %s", cpu_temp_shown ? "disable" : "enable ");
        printf_at(12, 26, "<F7>  RAM Temperature %s", ram_temp_shown ? "disable" : "enable ");
        print_string(13, 26, "<F8>  Boot options");
        print_string(14, 26, "<F10> Exit menu");
        return;
    }
    print_string(10, 26, "<F5>  Skip current test");
    int exit_row = 11;
    // While a save is offered, its F6 line takes row 11 and the F7 and F10 lines move down one
    // row.
    if (save_offered()) exit_row = 12;
    print_string(exit_row, 26, "<F7>  Confirm failing pages");
    print_string(exit_row + 1, 26, "<F10> Exit menu");
    if (save_offered()) {
        // The drive's product name is cut to 19 characters. The trailing spaces blank out a longer
        // earlier line, and print_clipped stops at the box edge.
        const char* name = usb_storage.found ? usb_storage.product : "";
        if (name && name[0]) {
            char line[64];
            char cut[20];
            str_copy(cut, name, sizeof cut);   // at most 19 characters
            format_to_buffer(line, sizeof line, "<F6>  Save to %s           ", cut);
            print_clipped(11, 26, line);
        } else {
            print_string(11, 26, "<F6>  Save results to USB");
        }
    }
}

// F7 during a run: the failing pages not yet confirmed (all of them again
// when none is waiting) re-tested now, on this CPU, while the others wait.
void confirm_on_demand() {
    // The padding on each message blanks out what remains of a longer earlier one on the same row.
    char line[40];
    if (confirm_page_count == 0) {
        format_to_buffer(line, sizeof line, "%-28s", "No failing pages.");
    } else {
        print_string(save_message_row, save_message_col, "Re-testing failing pages...");
        int under = 0;
        // confirm_now returns how many pages it re-tested and sets under to the count of pages it
        // could not re-test because they lie under the program.
        int n = confirm_now(&under);
        // Only the pages really re-tested count; those under the program
        // are named apart.
        if (under != 0) format_to_buffer(line, sizeof line, "Re-tested %i; %i under program.", n, under);
        else format_to_buffer(line, sizeof line, "Re-tested %i page%s.%-10s", n, n == 1 ? "" : "s", "");
    }
    print_string(save_message_row, save_message_col, line);
}

// After the submenu returns, the box is cleared and the settings redrawn. The settings loop
// mirrors the result once the switch ends.
void open_submenu(void (*submenu)(), bool at_startup) {
    submenu();
    clear_box();
    draw_settings(at_startup);
}

}  // namespace

// ---------------------------------------------------------------------------

void show_menu_message(int row, const char* text) {
    // Drawn in brown from column 24 and not mirrored here; the menu's next repaint_box sends it to
    // the terminal.
    clear_box_row(row);
    set_text_colour(colour_brown);
    print_string(row, 24, text);
    set_text_colour(menu_text_colour);
}

void show_prompt(int row, const char* text) {
    clear_box_row(row);
    print_string(row, 24, text);
    // The number field that follows repaints only itself: a terminal user
    // must see what is being asked before typing.
    if (console_enabled) serial_mirror_region(row, menu_left_col, row, menu_right_col);
}

// Clips each segment to the range from lower_limit to upper_limit and adds up the pages that
// remain. A segment of pages 100 to 300 with limits 200 and 250 adds 50. At most max_phys_segments
// entries are counted.
uint32_t recount_range_pages() {
    uint32_t count = 0;
    for (uint32_t i = 0; i < phys_segment_count && i < max_phys_segments; i++) {
        uint32_t first = phys_segment_list[i].first_page;
        uint32_t end = phys_segment_list[i].end_page;
        if (first < lower_limit) first = lower_limit;
        if (end > upper_limit) end = upper_limit;
        if (end > first) count += end - first;
    }
    range_page_count = count;
    return count;
}

// `last` is the number of items; the ruler runs from item `first` to the
// last item shown, and its end label names that item, in its column.
void draw_selection_ruler(int row, int last, int first) {
    // The arrow glyphs at columns 52 and 54 sit on the U and D of the hint printed from column 42.
    print_string(row, 24, "Current selection:");
    // Two map rows show 64 items: only more than that scroll.
    if (last > 64) {
        print_string(row, 42, "  (scroll U D)");
        put_char(row, 52, 0x18);
        put_char(row, 54, 0x19);
    }
    // The start label is printed right-aligned in three columns ending at column 24, so its last
    // digit stands where the first cell is.
    printf_at(row + 1, 22, "%3i", first);
    const int end = last - 1;   // the last item
    if (end <= first) return;   // one item: its number is the whole ruler
    int k = 1;
    // Every 8th tick gets a different glyph when there are more than 15 items. With first 0 and
    // last 10, ticks fill columns 25 to 32 and the label "9" lands at column 33, the column of
    // item 9's cell.
    for (; k <= 31 && first + k < end; k++) put_char(row + 1, 24 + k, (k % 8 == 0 && last > 15) ? 0xC2 : 0xC4);
    if (k < 32) {
        printf_at(row + 1, 24 + k, "%-i", first + k);
        return;
    }
    // More than one map row: a closing ruler under the last one.
    int m = last > 64 ? 2 : (last + 31) / 32;
    int base = first + 32 * (m - 1);
    // With the ruler on row 14 and two map rows on 16 and 17, the closing ruler goes on row 18.
    int crow = row + 1 + m + 1;
    k = 0;
    for (; k <= 30 && base + k < end; k++) put_char(crow, 24 + k, k == 0 ? 0xC0 : k % 8 == 0 ? 0xC1 : 0xC4);
    printf_at(crow, 24 + k, "%-3i", base + k);
}

// Accepts decimal digits or a "0x" prefix followed by hex digits, then at most one size letter.
// Enter is accepted only when something was typed. Returns the value shifted by shift plus the
// size letter's shift; any result too large for 32 bits saturates to 0xFFFFFFFF.
uint32_t read_number(int row, int col, int field_len, int shift) {
    constexpr int max_field = 32;
    if (field_len > max_field) field_len = max_field;
    if (field_len < 1) field_len = 1;
    char field[max_field + 1];
    int len = 0;
    bool size_typed = false;
    // All 33 characters start as spaces, so that the field shows blanks beyond what has been typed
    // and erased characters disappear when it is redrawn.
    for (int i = 0; i <= max_field; i++) field[i] = ' ';

    auto hex = [&] { return len >= 2 && field[0] == '0' && field[1] == 'x'; };
    // The mirrored stretch is never shorter than 11 columns from col, and it is capped at column
    // 79 when it is sent.
    int repaint_end = col + (field_len - 1 > 10 ? field_len - 1 : 10);

    auto draw_field = [&] {
        for (int i = 0; i < field_len; i++) put_char(row, col + i, static_cast<uint8_t>(field[i]));
    };
    draw_field();
    for (bool done = false; !done;) {
        uint8_t key = read_key();
        // A serial terminal sends the letters as typed: upper-case hex
        // digits, "X" and the size letters mean the same as lower case.
        if (key >= 'A' && key <= 'Z') key = static_cast<uint8_t>(key - 'A' + 'a');
        bool room = len < field_len;
        if (key >= '0' && key <= '9') {
            // Digits are refused once a size letter has been typed, so the letter always comes
            // last.
            if (room && !size_typed) field[len++] = static_cast<char>(key);
        } else if (key >= 'a' && key <= 'f') {
            // a to f count as digits only after the "0x" prefix. In a decimal number they are
            // ignored.
            if (room && !size_typed && hex()) field[len++] = static_cast<char>(key);
        } else if (key == 'x') {
            // x is taken only as the second character, right after a leading 0.
            if (room && len == 1 && field[0] == '0') field[len++] = 'x';
        } else if (key == 'g' || key == 'k' || key == 'm' || key == 'p' || key == 't') {
            // A size letter needs at least one digit before it: it is refused on an empty field
            // and straight after a bare "0x".
            bool right_after_prefix = len == 2 && hex();
            if (room && len > 0 && !right_after_prefix && !size_typed) {
                // Stored in upper case, which is how backspace and the value loop tell it apart
                // from the lower-case hex digits.
                field[len++] = static_cast<char>(key - 'a' + 'A');
                size_typed = true;
            }
        } else if (key == key_backspace) {
            if (len > 0) {
                len--;
                // Erasing the size letter allows digits to be typed again.
                if (field[len] >= 'A' && field[len] <= 'Z') size_typed = false;
                field[len] = ' ';
            }
        } else if (key == key_enter) {
            // Enter on an empty field keeps the loop going.
            done = len > 0;
        } else {
            // Unused keys and polls that found no key take the 1 ms pause. The field is still
            // redrawn each time round, but only a real key mirrors it.
            wait_ms();
        }
        draw_field();
        if (key != 0 && console_enabled) serial_mirror_region(row, col, row, repaint_end > 79 ? 79 : repaint_end);
    }

    // Value of the digits as a 64-bit number; saturates rather than wraps.
    bool base16 = hex();
    uint64_t value = 0;
    int extra_shift = 0;
    bool overflow = false;
    // Skips the "0x" prefix. The size letter is the only non-digit left, and the value loop reads
    // it as a shift.
    for (int i = base16 ? 2 : 0; i < len; i++) {
        char c = field[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else {
            // K, M, G and T shift by 10, 20, 30 and 40 bits, and P by 12. With a shift of 0, "4K"
            // gives 4 << 10 = 4096.
            switch (c) {
            case 'K': extra_shift = 10; break;
            case 'M': extra_shift = 20; break;
            case 'G': extra_shift = 30; break;
            case 'P': extra_shift = 12; break;
            case 'T': extra_shift = 40; break;
            default: break;
            }
            continue;
        }
        uint64_t base = base16 ? 16 : 10;
        // Tests before multiplying whether the next digit would pass 64 bits. The value still
        // wraps, but the flag forces the saturated result.
        if (value > (UINT64_MAX - digit) / base) overflow = true;
        value = value * base + digit;
    }
    int total = shift + extra_shift;
    uint64_t result;
    if (total >= 0) {
        // A left shift overflows if any of the top total bits are set. With a total of 40, any
        // value of 2^24 or more is flagged.
        if (total >= 64 || (total > 0 && (value >> (64 - total)) != 0)) overflow = true;
        result = total >= 64 ? 0 : value << total;
    } else {
        // A negative total shifts right, so fractions of a page are dropped. With shift -12, the
        // value 4095 gives 0.
        result = -total >= 64 ? 0 : value >> -total;
    }
    // A number too large for 32 bits stays too large: never wrap it into a
    // small, valid-looking one (4G typed as a test number is not test 0).
    if (overflow || result > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(result);
}

void settings_menu(bool at_startup) {
    key_wait waiting;
    // The box's cells are saved before anything is drawn and put back after the loop ends.
    save_screen_area(menu_top_row, menu_left_col, menu_bottom_row, menu_right_col, saved_cells);
    set_back_colour(colour_black);
    set_text_colour(menu_text_colour);
    clear_box();
    // Sequencing mode is compared on leaving. A change redraws the CPU line and requests a
    // restart.
    int seq_mode_at_entry = cpu_seq_mode;
    draw_settings(at_startup);
    repaint_box();

    for (bool done = false; !done;) {
        uint8_t key = read_key();
        switch (key) {
        case key_f1: open_submenu(test_selection_menu, at_startup); break;
        case key_f2: open_submenu(address_range_menu, at_startup); break;
        case key_f3: open_submenu(seq_mode_menu, at_startup); break;
        case key_f4: open_submenu(error_mode_menu, at_startup); break;
        case key_f5:
            if (at_startup) {
                // F5 with SMP off at start-up counts as an unused key.
                if (!multi_cpu_enabled) goto idle;
                open_submenu(cpu_selection_menu, at_startup);
            } else {
                // While running, F5 aborts the current test and leaves the menu at once.
                set_abort_test(true);
                done = true;
            }
            break;
        case key_f6:
            if (at_startup) {
                cpu_temp_shown = !cpu_temp_shown;
            } else {
                // Without a drive or controller that can take the save, F6 does nothing.
                if (!save_offered()) goto idle;
                save_report();
                clear_box();
            }
            break;
        case key_f7:
            if (!at_startup) {
                confirm_on_demand();
                break;
            }
            ram_temp_shown = !ram_temp_shown;
            break;
        case key_f8:
            if (at_startup) open_submenu(boot_options_menu, at_startup);
            else done = true;
            break;
        case key_f10:
            done = true;
            break;
        default:
        idle:
            wait_ms();
            // The idle path redraws the settings on screen on every poll but does not mirror them
            // to the terminal.
            draw_settings(at_startup);
            continue;
        }
        // Leaves right after a key that set done, without drawing the settings again.
        if (done) break;
        draw_settings(at_startup);
        repaint_box();
    }

    restore_screen_area(menu_top_row, menu_left_col, menu_bottom_row, menu_right_col, saved_cells);
    // The menu draws on black; the scheme's background is restored for the status screen.
    set_back_colour(colour_scheme.main_back);
    repaint_box();
    if (cpu_seq_mode != seq_mode_at_entry) {
        display_cpu_line();
        set_restart_requested(true);
    }
    // Any change in the menu that requested a restart also aborts the test that is running, so the
    // new settings take effect.
    if (restart_pending()) set_abort_test(true);
}

void startup_prompt() {
    // Must run before the prompt: its result decides whether the CPU menu offers the F7 switch.
    has_smt_threads = exclude_smt_threads();
    draw_startup_prompt();
    // With a single processor, SMP is always off, whatever the settings asked for.
    if (cpus_found <= 1) multi_cpu_enabled = false;
    // Without a start-up pause, the prompt is shown but testing starts straight away.
    if (!startup_pause) return;

    // 3000 rounds of at least 1 ms give the user a window of three seconds or more.
    for (int round = 0; round < 3000; round++) {
        udelay(1000);
        uint8_t key = read_key();
        switch (key) {
        case key_enter:
            return;
        case key_f1:
            settings_menu(true);
            return;
        case key_f2:
            // With one processor F2 is ignored, which matches the prompt that does not offer it.
            if (cpus_found <= 1) break;
            multi_cpu_enabled = !multi_cpu_enabled;
            draw_startup_prompt();
            // The loop's increment turns -1 into 0, so a full 3000 rounds run again.
            round = -1;   // three more seconds from now
            break;
        case key_space:
            toggle_scroll_lock();
            break;
        case key_escape:
            // Clears the lower status rows and moves the message row into them before announcing
            // the reboot.
            clear_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
            msg_row = status_layout::lower_first_row + 1;
            print_string(18, (80 - 12) / 2, "Rebooting...");
            machine_restart();
            // Every reset method failed: stop here rather than start testing
            // after the user asked to leave.
            platform::reboot();
        // Any other key, including no key, is ignored, and the count goes on.
        default:
            break;
        }
    }
}
