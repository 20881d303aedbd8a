// The configuration menu, the start-up prompt and the number-entry field.
// The menu is a black box over rows 3-20, columns 21-58 of the main screen;
// what was there is saved on entry and put back on exit. The test selection,
// which lists every test by name, widens it to columns 4-75 while it is open.
#pragma once
#include <cstdint>

inline constexpr int menu_top_row = 3;
inline constexpr int menu_bottom_row = 20;
inline constexpr int menu_left_col = 21;
inline constexpr int menu_right_col = 58;

// Set by the start-up prompt when some processor other than the boot one is
// a second thread of a core.
extern bool has_smt_threads;
// First processor number shown in the processor map (a multiple of 32).
extern int cpu_map_offset;

// Called once by the main routine after the status display is drawn.
void startup_prompt();

// The menu; at_startup selects the start-up form, otherwise the form used
// while testing runs. Returns when the user leaves it.
void settings_menu(bool at_startup);

// Number entry of field_len characters at (row, col). Decimal, or hexadecimal
// after "0x"; an optional size letter K/M/G/T/P. The value is shifted left by
// `shift` (right by -shift when negative) and cut to 32 bits.
uint32_t read_number(int row, int col, int field_len, int shift);

// Clears columns 21-58 of the row and draws the text at column 24 in brown.
void show_menu_message(int row, const char* text);
// Clears columns 21-58 of the row and draws the text at column 24 (and shows
// the row on the serial terminal at once, since a number field follows).
void show_prompt(int row, const char* text);

// Counts the usable pages inside [lower_limit, upper_limit) over the memory
// map's segments, stores the count in range_page_count (the total the
// "Testing:" field shows) and returns it.
uint32_t recount_range_pages();

// The ruler above a selection map of items first..last-1 (see menu.cpp).
void draw_selection_ruler(int row, int last, int first);
