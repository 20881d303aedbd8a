// The status screen: frame, system information, progress, time, messages,
// banner, and the tick that every test calls.
#pragma once
#include <cstdint>

#include "state/run_state.h"   // pass_ticks, test_ticks
#include "state/settings.h"    // cpu_temp_shown, ram_temp_shown
#include "errors/errors.h"   // the error area and banner the status display provides
#include "text/message.h"   // the message area it provides

// Display state.
extern int pass_bar_len, test_bar_len;
extern uint64_t next_spin_tsc;
extern int spin_index;
extern int last_second;
extern bool second_done;
extern int last_overflow_cpu;
extern bool scroll_lock;
extern bool single_step_wait;
extern bool banner_shown;
extern bool big_status;            // cleared by "nobigstatus" and after the first banner
extern int cpu_temp_max;
extern int timing_line;            // row 8 left: 0 "Using:", 1 RAM timings, 2 controller timings
extern int serial_refresh_interval;   // seconds between serial repaints of the changing fields
extern bool dark_mode;

// The invalid temperature marker of the sensor readers.
constexpr int temp_invalid = static_cast<int>(0x80000000u);

void status_screen_init();
void display_cpu_line();
void display_memory_info();
void display_temperatures();
// Draws one CPU temperature reading (and the maximum so far) so that the text
// ends at column 26; false when the reading is the invalid marker.
bool display_cpu_temperature(int reading);
void display_test_start_screen();
void display_pass_start();
void display_test_start();
void set_scroll_lock(bool on);
// The diagnosis in one line on the FAIL banner, below its letters.
void display_diagnosis_line();
void toggle_scroll_lock();
// The boot's earlier runs (ended by a restart) and their failures: on the
// frame line under the counters, and on the FAIL banner of a run that found
// nothing itself.
void display_earlier_runs();
// Takes the estimate of the time left in the pass off the screen (shown by
// the tick once a test of the run has ended; taken off at a pass's start and
// end).
void display_time_left_clear();
void display_earlier_runs_banner_line();
// A line of the banner's own, centred on row 21 (under the letters' notes)
// or 22 (its last row), in the banner's colours: where the report went, how
// the run ends. Nothing when no banner is up.
void display_banner_note(int row, const char* text);
// progress_tick, the tick the tests call: declared in algorithms/env.h.
