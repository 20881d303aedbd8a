// Machine-readable event log: "DVLOG" lines on the serial line, written only
// with the "log" option. A harness at the other end follows the run from the
// identity lines, pass and test starts and ends, the first error of each test,
// progress every 10 seconds, and "done" at the pass limit (which also resets
// the machine).
#pragma once
#include <cstdint>

// Line buffer: 256 bytes; at most 253 characters of tag, name and fields,
// then "\r\n" and a NUL.
constexpr int log_line_size = 256;
constexpr int log_line_text_max = 253;

extern uint64_t log_start_tsc;      // counter at the "start" event
extern bool log_run_active;         // identity written; run events enabled
extern bool log_error_written;      // "error" already written for this test
extern uint64_t log_next_tick_tsc;  // when the next "tick" is due

// Source revision shown in "start" (seven hex digits).
extern const char log_source_revision[];

enum : int {
    log_pass_start = 0,
    log_pass_end = 1,   // and "done" plus the reset at max_passes
    log_test_start = 2,
    log_test_end = 3,
};

void log_start();
void log_run_info();
// Pages of usable memory inside the tested range (lower_limit to
// upper_limit): what the run info and the report call the tested size.
uint64_t tested_range_pages();
void log_pass_test_event(int kind);
// The two halves of log_pass_test_event(log_pass_end), for a caller with
// work between them: "pass_end"; then, at the pass limit, "done" and the
// reset (which does not return).
void log_pass_end_line();
void log_end_at_pass_limit();
void log_error(const char* type_name, uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual);
void log_progress();
// One whole line: header with timestamp and name, the formatted fields, "\r\n",
// sent with serial_write. Does nothing when the log is off.
void log_event(const char* name, const char* format, ...);
