// Error recording: every mismatch a memory test finds ends here. Counts and
// statistics, the per-test counts in the test table, the error area of the
// screen (rows 10-23) in one of six display modes, and the compact list of
// bad addresses behind the BadRAM, memmap and bad-page modes.
#pragma once
#include <cstddef>
#include <cstdint>

// What the error area shows (`error_mode`); also the menu order and the
// "reportmode" option values "none", "summary", "address", "badram",
// "memmap", "pages", "map".
enum : uint32_t {
    error_mode_counts_only = 0,
    error_mode_summary = 1,
    error_mode_addresses = 2,
    error_mode_badram = 3,
    error_mode_memmap = 4,
    error_mode_pages = 5,
    error_mode_map = 6,   // address slices against data bits (errors/error_map.h)
};
constexpr uint32_t error_mode_count = 7;

// Kind of a report. Kinds 2-4 (parity, uncorrected and corrected ECC) have a
// name in the event log but no source in this system.
enum : int {
    error_kind_address = 0,
    error_kind_data = 1,
    error_kind_parity = 2,
    error_kind_uecc = 3,
    error_kind_ecc = 4,
    error_kind_redraw = 5,
};

// Counters stop here instead of wrapping.
constexpr uint64_t error_count_limit = 999999999999ULL;
constexpr int32_t test_error_limit = 0x7FFFFFFF;

// Display mode, default 2 (one line per failure). Set by the command line
// and the menu; a change takes effect at the next report or refresh.
extern uint32_t error_mode;

// Failures of kinds 0 and 1 (saturating at error_count_limit).
extern uint64_t errors_total;
// Correctable ECC errors: shown, never increased (no source in this system).
extern uint64_t corrected_ecc_total;

// Summary statistics of the current run (reset by reset_errors).
struct error_stats_record {
    uint32_t low_page;      // lowest failing address as (page, offset)
    uint32_t low_offset;
    uint32_t high_page;     // highest failing address
    uint32_t high_offset;
    uint32_t error_bits_mask;    // OR of all XORs
    uint64_t error_bits_total;   // sum of set bits of all XORs
    uint32_t error_bits_min;     // fewest set bits of one failure (255 = none yet)
    uint32_t error_bits_max;
    uint32_t run_length;         // current run of failures at adjacent words
    uint32_t max_run_length;
    uintptr_t last_error_addr;   // previous report, for runs and repeats
    uint32_t last_error_xor;
    uint32_t last_error_mode;    // mode the error area was last drawn in
};
extern error_stats_record error_stats;

// Reports from the tests. report_data_error drops reports at 0x410 and 0x4E0
// (BIOS data area words some firmware keeps changing). admit = 0 keeps the
// failure out of the bad-address list (tests whose failing address does not
// identify the bad cell).
void report_address_error(uintptr_t address, uint32_t expected, uint32_t actual);
void report_data_error(uintptr_t address, uint32_t expected, uint32_t actual, int admit);
// The common path: takes report_lock then screen_lock.
void record_error(int kind, uintptr_t address, uint32_t expected, uint32_t actual, int admit);

// Failures per pass (by pass_counter); the passes from the last slot on
// are counted together in it.
constexpr int pass_error_slots = 16;
extern uint64_t pass_errors[pass_error_slots];

// Start of a real run: statistics, counts and the per-test counts back to 0.
void reset_errors();

// The first few distinct failing words of the current run (address, what was
// written and what was read), for the report.
constexpr int error_sample_max = 4;
struct error_sample {
    uint32_t page;
    uint32_t offset;
    uint32_t expected;
    uint32_t actual;
    int32_t test;
    uint32_t pass;
};
extern error_sample error_samples[error_sample_max];
extern int32_t error_sample_count;

// The boot's record of runs a settings change ended: a restart begins a new
// run, but what the earlier ones found stays part of this boot's verdict.
// The first earlier_run_max runs are kept whole; later ones only add to the
// totals.
constexpr int earlier_run_max = 4;
struct earlier_run {
    uint32_t test_mask;        // bit t: test t was selected
    uint64_t errors;
    uint32_t passes;           // passes the run completed
    int32_t test_errors[12];   // per test
    int32_t sample_count;
    error_sample samples[error_sample_max];
};
extern earlier_run earlier_runs[earlier_run_max];
extern int32_t earlier_run_count;       // runs ended by a restart (may exceed the kept ones)
extern uint64_t earlier_errors_total;   // their failures together

// A real run begins: remembers its test list and the passes done before it.
void run_record_begin();
// The current real run ends in a restart: keeps its findings in the boot's
// record and returns its failure count (the statistics are reset after).
uint64_t run_record_close();
// Failures this boot has seen: the current run's and the earlier runs'.
uint64_t boot_errors_total();
// Bit t set for every test selected now.
uint32_t selected_test_mask();
// Clears the boot's record (host tests).
void run_record_clear();
// From the tick (on lead_cpu) and at the end of each test: applies a mode
// change, redraws counters, "Failed!", the FAIL banner, the serial mirror of
// the error area, and lets the event log write its progress line.
void refresh_errors();

// ---------------------------------------------------------------------------
// Bad-address list (modes 3, 4, 5): at most 20 entries, merged as failures
// arrive; the 21st place is used only during an addition.
//   mode 3: first = address, second = mask (covers x with x & mask == first & mask)
//   mode 4, 5: first, second = lowest and highest byte address of a range
// Physical byte addresses, 64 bits.
constexpr int bad_list_max = 20;

struct bad_list_entry {
    uint64_t first;
    uint64_t second;
};
struct bad_list_record {
    int32_t count;
    bad_list_entry entries[bad_list_max + 1];
};
extern bad_list_record bad_list;

void bad_list_clear();
// Returns true when the list changed.
bool bad_list_add(uint32_t page, uint32_t offset);
// Draws the list for the current error_mode in rows 10-23.
void bad_list_redraw();

// Cost of merging e2 into e1 under a mode (3 BadRAM, 4/5 ranges): the number
// of byte addresses the merge covers beyond what e1 covers.
uint64_t bad_list_merge_cost(uint32_t mode, const bad_list_entry& e1, const bad_list_entry& e2);
bad_list_entry bad_list_merge(uint32_t mode, const bad_list_entry& e1, const bad_list_entry& e2);

// Provided by the status display (ui/status.cpp), which owns the screen's
// error area and banner; error recording calls them to redraw what it changed.
void display_errors();             // the error area in the current error_mode
void display_banner(bool pass);    // the PASS or FAIL banner
void remove_banner();
bool banner_up();                  // the banner covers rows 13-22 now
extern bool serial_error_area_due;   // the error area goes out with the next serial repaint
