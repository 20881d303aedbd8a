// The run state the control loop shares with the status display, the menu,
// the error recorder, the event log and the test routines, and the settings
// they all read. Plain data below every layer that reads it; the loop itself
// is control/main_loop.h.
//
// Every CPU runs main_loop(). CPU 0 advances pass, test and stage; lead_cpu
// computes the window and decides who runs. Everything here is written by one
// CPU between two waits at all_cpus_barrier and read by the others after the
// next wait, except abort_test and restart_requested, which the menu sets at any
// time: touch those two only through the accessors below (atomic byte access),
// so a concurrent reader never sees a torn or stale-forever value.
#pragma once
#include <cstdint>

#include "startup/cpu_number.h"   // cpus_found
#include "state/test_table.h"     // num_tests

constexpr int max_cpus = 256;

// Sequencing modes (cpu_seq_mode).
constexpr int cpu_seq_par = 0;   // all selected CPUs together
constexpr int cpu_seq_seq = 1;   // one CPU at a time, each in turn
constexpr int cpu_seq_rr = 2;    // one CPU per test, the next test on the next CPU

// cpu_run_state values.
constexpr uint8_t cpu_state_excluded = 0;
constexpr uint8_t cpu_state_selected = 1;
constexpr uint8_t cpu_state_running = 2;

// cpu_type values.
constexpr uint32_t cpu_type_unknown = 0;
constexpr uint32_t cpu_type_performance = 1;
constexpr uint32_t cpu_type_efficiency = 2;

// Start-up progress: 0 CPU 0 initialising, 1 other CPUs starting, 2 all in the loop.
extern uint32_t boot_stage;
extern uint8_t init_done;

// Control flags, consumed at the top of each cycle in this order.
extern uint8_t restart_flag;
extern uint8_t new_pass;
extern uint8_t new_test;
extern uint8_t new_stage;
extern uint8_t counting_run;   // 1 during the two counting passes

extern uint32_t pass_counter;   // 0 on the first pass
// Real passes completed since power-on (never reset by a restart). Stored
// with release order at each pass end, so a reader that sees it grow with an
// acquire load also sees everything the pass left behind.
extern uint32_t completed_passes;
// Pages no test reached because their window could not be mapped (no PAE
// above 4 GB, no long mode above 64 GB): in the current pass, counted once
// per window, and in the last completed pass. A pass with any such page is
// never a clean pass.
extern uint32_t pass_untested_pages;
extern uint32_t last_pass_untested_pages;
constexpr uint32_t pages_to_mb_up(uint32_t pages) { return pages / 256 + (pages % 256 != 0 ? 1 : 0); }
extern int current_test;        // 0..num_tests-1, index into test_table
extern int current_stage;       // 0..stages-1

// The current window's usable parts (control/window.cpp builds them; the
// tests read them).
constexpr uint32_t max_window_segments = 128;
// Fields in this order: first physical page, address of the first 32-bit
// word and of the last 32-bit word (inclusive), as the program addresses them.
struct window_segment {
    uint32_t first_page;
    uintptr_t first;
    uintptr_t last;
};

extern window_segment window_segments[max_window_segments];
extern uint32_t window_segment_count;

// First and last word of the part of segment `segment` that `cpu` tests, with
// chunks aligned to `alignment` bytes (a power of two); last = first - 4 for
// an empty chunk.
void window_chunk(int cpu, uint32_t segment, uint32_t alignment, uintptr_t* first, uintptr_t* last);

// Number of used pages inside [lower_limit, upper_limit), shown as the total
// of the window line; kept up to date by whoever changes the range.
extern uint32_t range_page_count;

// The current test window: page numbers, end exclusive.
extern uint32_t window_index;
extern uint32_t window_first_page;
extern uint32_t window_end_page;

extern int lead_cpu;      // computes windows; the only runner of single-CPU tests
extern int num_running;   // CPUs running the current test: 1 or num_active
extern uint8_t abort_test;
extern uint8_t restart_requested;

// Ticks counted by the counting passes: index 0 for the shortened first pass,
// 1 for every later pass.
extern uint32_t test_tick_counts[2][num_tests];
extern uint32_t pass_tick_counts[2];
// Ticks so far in the current pass and test (the status display counts them).
extern int pass_ticks, test_ticks;
// Time-stamp counter at the start of the run (the status display sets it).
extern uint64_t start_tsc;

// The two places the program runs from: below 4 MB and at or above 4 MB.
extern uint32_t low_load_addr;
extern uint32_t high_load_addr;

// Per-CPU tables, indexed by CPU number.
extern uint8_t cpu_run_state[max_cpus];   // cpu_state_*
extern uint32_t cpu_type[max_cpus];       // cpu_type_*
extern uint16_t cpu_share_index[max_cpus];

extern int num_active;   // CPUs taking part in testing

// Settings (defaults set by parse_command_line, changed by the menu).
extern int cpu_seq_mode;         // cpu_seq_*; default PAR
extern int power_saving;         // 0 off, 1 low, 2 high; default 2
extern bool multi_cpu_enabled;   // default on
extern bool exclude_ecores;      // default on
extern bool trace_enabled;       // default off
extern uint32_t lower_limit;     // pages, inclusive
extern uint32_t upper_limit;     // pages, exclusive

// abort_test and restart_requested, read and written atomically.
bool abort_requested();
void set_abort_test(bool on);
bool restart_pending();
void set_restart_requested(bool on);

// lead_cpu moves to the next CPU (modulo cpus_found) whose cpu_run_state is
// not 0.
void next_lead_cpu();

// Numbers the CPUs in `state` with consecutive cpu_share_index values and
// makes num_active their number (left 0 when none matches).
void count_cpus_in_state(uint8_t state);
