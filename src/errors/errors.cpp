// Error recording: statistics, counts and the error area of the screen.
#include "errors/errors.h"
#include "errors/diagnosis.h"
#include "errors/error_map.h"

#include <bit>

#include "state/run_state.h"
#include "state/test_table.h"
#include "hw/imc.h"
#include "platform/platform.h"
#include "startup/cpu_number.h"
#include "startup/lock.h"
#include "text/screen.h"
#include "text/status_layout.h"
#include "output/event_log.h"
#include "state/settings.h"
#include "text/message.h"

// Takes every reported failure and ECC event: updates totals, summary statistics, per-pass and
// per-test counts, samples and fault records, writes the event log, then redraws the error area in
// the current mode. Each report holds report_lock and then screen_lock. refresh_errors runs at the
// tick: it applies a mode change through a redraw-kind report, then draws the per-test count, the
// diagnosis or map, "Failed!" and the FAIL banner. run_record_begin and run_record_close bracket a
// run; closing copies its findings into earlier_runs and resets everything. All counters saturate
// at error_count_limit.
constinit uint32_t error_mode = error_mode_addresses;
constinit uint64_t errors_total = 0;
constinit uint64_t corrected_ecc_total = 0;
constinit uint64_t pass_errors[pass_error_slots] = {};
// Low starts at the maximum and min at 255, so the first failure lowers them. These values match
// reset_errors.
constinit error_stats_record error_stats = {
    .low_page = 0xFFFFFFFFu,
    .low_offset = 0xFFF,
    .high_page = 0,
    .high_offset = 0,
    .error_bits_mask = 0,
    .error_bits_total = 0,
    .error_bits_min = 255,
    .error_bits_max = 0,
    .run_length = 0,
    .max_run_length = 0,
    .last_error_addr = 0,
    .last_error_xor = 0,
    .last_error_mode = error_mode_addresses,
};

constinit error_sample error_samples[error_sample_max] = {};
constinit int32_t error_sample_count = 0;
constinit earlier_run earlier_runs[earlier_run_max] = {};
constinit int32_t earlier_run_count = 0;
constinit uint64_t earlier_errors_total = 0;

namespace {

// The test list and the passes completed when the current real run began.
constinit uint32_t run_test_mask = 0;
constinit uint32_t run_first_pass = 0;

// Keeps a failing word among the samples unless it is one already there.
void keep_sample(uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual) {
    // When the list is full, later words are dropped. A duplicate must match page and offset
    // exactly, not just the aligned word.
    if (error_sample_count >= error_sample_max) return;
    for (int i = 0; i < error_sample_count; i++)
        if (error_samples[i].page == page && error_samples[i].offset == offset) return;
    error_samples[error_sample_count++] = {page, offset, expected, actual, current_test, pass_counter};
}

constexpr const char* kind_names[5] = {"addr", "data", "parity", "uecc", "ecc"};

// The FAIL banner goes up once per run, at the first refresh that sees a
// failure, however many failures arrived before that refresh.
constinit bool fail_banner_raised = false;

// Summary mode: the figures at column 25 of rows 10-14 and the per-test
// counts at column 69.
void draw_test_count(int t) {
    const test_entry& e = test_table[t];
    // A count at test_errors_max is prefixed with '>' because it has stopped growing.
    printf_at(test_descriptors[t].summary_row, 69, "%c%i", e.errors == test_errors_max ? '>' : ' ', e.errors);
}

// A lower address can print a shorter size than the one it replaces; blank
// the rest of the field up to the per-test column.
void pad_summary_field(int row, int col) {
    // The field runs up to column 63; column 64 starts the per-test counts.
    if (col < 64) clear_region(row, col, row, 63);
}

void draw_summary_values() {
    const error_stats_record& s = error_stats;
    // Example: page 0x12345, offset 0xABC prints "000012345abc", then the size of page * 4 KB.
    int col = printf_at(10, 25, "%09x%03x (%kB)", s.low_page, s.low_offset, s.low_page * 4);
    pad_summary_field(10, col);
    col = printf_at(11, 25, "%09x%03x (%kB)", s.high_page, s.high_offset, s.high_page * 4);
    pad_summary_field(11, col);
    printf_at(12, 25, "%0*x", 8, s.error_bits_mask);
    // The average is an integer division; with no failures it is 0 rather than a division by zero.
    uint32_t avg = errors_total != 0 ? static_cast<uint32_t>(s.error_bits_total / errors_total) : 0;
    printf_at(13, 25, " %2i Min: %2i Max: %2i Avg: %2i", std::popcount(s.error_bits_mask),
              static_cast<int>(s.error_bits_min), static_cast<int>(s.error_bits_max), static_cast<int>(avg));
    printf_at(14, 25, "%u", s.max_run_length);
    for (int t = 0; t < num_tests; t++) draw_test_count(t);
    display_errors();
}

void draw_summary_labels() {
    print_string(10, 1, "  Lowest Error Address:");
    print_string(11, 1, " Highest Error Address:");
    print_string(12, 1, "    Bits in Error Mask:");
    print_string(13, 1, " Bits in Error - Total:");
    print_string(14, 1, " Max Contiguous Errors:");
    print_string(10, 64, "Test  Errors");
    for (int t = 0; t < num_tests; t++) printf_at(test_descriptors[t].summary_row, 65, "%2i:", t);
}

// Statistics of one failure; returns whether anything shown in the summary
// changed.
bool update_statistics(uintptr_t address, uint32_t page, uint32_t offset, uint32_t xor_bits) {
    error_stats_record& s = error_stats;
    bool changed = false;
    // The lowest and highest addresses compare by page first, then by offset within the page.
    if (page < s.low_page) {
        s.low_page = page;
        s.low_offset = offset;
        changed = true;
    } else if (page == s.low_page && offset < s.low_offset) {
        s.low_offset = offset;
        changed = true;
    }
    if (page > s.high_page) {
        s.high_page = page;
        s.high_offset = offset;
        changed = true;
    } else if (page == s.high_page && offset > s.high_offset) {
        s.high_offset = offset;
        changed = true;
    }
    // Address errors arrive with xor 0, so they count 0 bits and can bring the minimum down to 0.
    uint32_t bits = static_cast<uint32_t>(std::popcount(xor_bits));
    // Stops adding once the failure count has saturated, so the total keeps matching the capped
    // divisor used for the average.
    if (bits != 0 && errors_total < error_count_limit) s.error_bits_total += bits;
    if (bits > s.error_bits_max) {
        s.error_bits_max = bits;
        changed = true;
    }
    if (bits < s.error_bits_min) {
        s.error_bits_min = bits;
        changed = true;
    }
    uint32_t mask = s.error_bits_mask | xor_bits;
    if (mask != s.error_bits_mask) {
        s.error_bits_mask = mask;
        changed = true;
    }
    // A max_run_length of 0 means no failure yet; the first one starts a run of 1.
    if (s.max_run_length == 0) {
        s.run_length = s.max_run_length = 1;
        changed = true;
    } else if (address == s.last_error_addr + 4 || address == s.last_error_addr - 4) {
        s.run_length++;
        if (s.run_length > s.max_run_length) {
            s.max_run_length = s.run_length;
            changed = true;
        }
    } else {
        // A broken run changes nothing on screen, because the maximum is unchanged.
        s.run_length = 1;
    }
    return changed;
}

void count_in_pass() {
    // Passes from the last slot on share it. Example: pass 20 counts in slot 15.
    uint64_t& n = pass_errors[pass_counter < uint32_t(pass_error_slots) ? pass_counter : pass_error_slots - 1];
    if (n < error_count_limit) n++;
}

void draw_error_line(uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual, uint32_t xor_bits) {
    int cpu = my_cpu_number();
    if (cpu == lead_cpu) poll_keys();
    int row = next_message_row();
    set_text_colour(6);
    printf_at(row, 0, " %2i   %4i   %2i   %09x%03x (%kB)", cpu, static_cast<int>(pass_counter), current_test, page,
              offset, page * 4);
    // The count is the low 32 bits of errors_total, which already includes this failure.
    printf_at(row, 41, "%08x  %08x  %08x  %i", expected, actual, xor_bits, static_cast<int>(static_cast<uint32_t>(errors_total)));
    set_text_colour(7);
    display_errors();
}

}  // namespace

void report_address_error(uintptr_t address, uint32_t expected, uint32_t actual) {
    record_error(error_kind_address, address, expected, actual, 0);
}

void report_data_error(uintptr_t address, uint32_t expected, uint32_t actual, int admit) {
    // Words of the BIOS data area that firmware and SMM code keep rewriting.
    if (address == 0x410 || address == 0x4E0) return;
    record_error(error_kind_data, address, expected, actual, admit);
}

void record_error(int kind, uintptr_t address, uint32_t expected, uint32_t actual, int admit) {
    // refresh_errors calls this before taking screen_lock, keeping the same order.
    lock_acquire(report_lock);
    lock_acquire(screen_lock);
    remove_banner();

    error_stats_record& s = error_stats;
    // One snapshot of the mode for the whole report, so the area is drawn in
    // the mode it was cleared for.
    uint32_t mode = __atomic_load_n(&error_mode, __ATOMIC_RELAXED);
    bool fresh = false;
    // The area is cleared for the very first report of anything, or when the mode differs from the
    // one it was last drawn in. Message lines then restart below the header.
    if ((errors_total == 0 && corrected_ecc_total == 0) || mode != s.last_error_mode) {
        clear_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
        msg_row = status_layout::lower_first_row + 1;
        bad_list_clear();
        fresh = true;
    }
    s.last_error_mode = mode;

    // Only kinds 0 and 1 are failures; ECC and redraw reports leave the statistics and counts
    // alone.
    bool failure = kind == error_kind_address || kind == error_kind_data;
    uint32_t xor_bits = expected ^ actual;
    uint32_t page = address_to_page(address);
    uint32_t offset = static_cast<uint32_t>(address & 0xFFF);

    bool changed = false;
    if (failure)
        changed = update_statistics(address, page, offset, kind == error_kind_address ? 0 : xor_bits);
    else if (kind == error_kind_redraw)
        changed = errors_total != 0;

    bool list_changed = false;
    // Only modes 3 to 5 feed the list, and only reports with admit set. report_address_error
    // always passes 0.
    if (mode >= error_mode_badram && mode <= error_mode_pages && admit != 0) list_changed = bad_list_add(page, offset);

    if (failure) {
        // The first argument marks address errors.
        fault_record_add(kind == error_kind_address, page, offset, expected, actual, current_test,
                         pass_counter, my_cpu_number());
        if (errors_total < error_count_limit) errors_total++;
        count_in_pass();
        keep_sample(page, offset, expected, actual);
        if (current_test >= 0 && current_test < num_tests) test_count_error(current_test);
    }

    // Kind 5 (redraw) is not logged.
    if (kind >= error_kind_address && kind <= error_kind_ecc)
        log_error(kind_names[kind], page, offset, expected, actual);

    switch (mode) {
    case error_mode_summary:
        if (fresh) draw_summary_labels();
        // A freshly cleared area needs its figures even when this report
        // changed none of them.
        if (changed || fresh) draw_summary_values();
        if (fresh) diagnosis_draw_block(true);
        break;
    case error_mode_addresses: {
        if (fresh) {
            // The last column counts the failures up to this line.
            print_string(10, 0, "pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits  Count");
            print_string(11, 0, "----  ----  ----  ---------------------  --------  --------  --------  -----");
        }
        // The same address with the same xor as the previous report is drawn once. A freshly
        // cleared area always draws its first line.
        bool repeat = !fresh && address == s.last_error_addr && xor_bits == s.last_error_xor;
        if (!repeat && kind != error_kind_redraw) draw_error_line(page, offset, expected, actual, xor_bits);
        break;
    }
    case error_mode_map:
        if (fresh) error_map_draw();
        else error_map_update();
        break;
    case error_mode_badram:
    case error_mode_memmap:
    case error_mode_pages:
        if (list_changed) bad_list_redraw();
        break;
    default:
        break;
    }

    // A redraw request is not a failure: it must not break a run of adjacent
    // failures or make the next failure look like a repeat.
    if (kind != error_kind_redraw) {
        // These feed the run-length and repeat checks of the next report.
        s.last_error_addr = address;
        s.last_error_xor = xor_bits;
    }
    lock_release(screen_lock);
    lock_release(report_lock);
}

// Restores the initial values. last_error_mode is kept, but errors_total at 0 makes the next
// report clear the area anyway.
void reset_errors() {
    errors_total = 0;
    corrected_ecc_total = 0;
    error_stats_record& s = error_stats;
    s.low_page = 0xFFFFFFFFu;
    s.low_offset = 0xFFF;
    s.high_page = 0;
    s.high_offset = 0;
    s.error_bits_mask = 0;
    s.error_bits_total = 0;
    s.error_bits_min = 255;
    s.error_bits_max = 0;
    s.run_length = 0;
    s.max_run_length = 0;
    s.last_error_addr = 0;
    s.last_error_xor = 0;
    fail_banner_raised = false;
    for (uint64_t& n : pass_errors) n = 0;
    error_sample_count = 0;
    fault_records_clear();
    test_errors_clear();
}

uint32_t selected_test_mask() {
    uint32_t mask = 0;
    // Bit t stands for test t, so num_tests must fit in 32 bits.
    for (int t = 0; t < num_tests; t++)
        if (test_table[t].enabled) mask |= 1u << t;
    return mask;
}

void run_record_begin() {
    run_test_mask = selected_test_mask();
    run_first_pass = __atomic_load_n(&completed_passes, __ATOMIC_ACQUIRE);
}

uint64_t run_record_close() {
    const uint64_t errors = errors_total;
    // Only the first earlier_run_max runs are copied whole; the count and the total keep growing
    // after that.
    if (earlier_run_count < earlier_run_max) {
        earlier_run& r = earlier_runs[earlier_run_count];
        r.test_mask = run_test_mask;
        r.errors = errors;
        r.passes = __atomic_load_n(&completed_passes, __ATOMIC_ACQUIRE) - run_first_pass;
        for (int t = 0; t < num_tests; t++) r.test_errors[t] = test_table[t].errors;
        r.sample_count = error_sample_count;
        for (int i = 0; i < error_sample_count; i++) r.samples[i] = error_samples[i];
    }
    earlier_run_count++;
    earlier_errors_total += errors;
    // The boot total saturates like the other counters.
    if (earlier_errors_total > error_count_limit) earlier_errors_total = error_count_limit;
    // Reset only after the counts and samples were copied above.
    reset_errors();
    return errors;
}

uint64_t boot_errors_total() {
    const uint64_t n = errors_total + earlier_errors_total;
    // The sum can pass the limit, so it is capped when read.
    return n > error_count_limit ? error_count_limit : n;
}

void run_record_clear() {
    earlier_run_count = 0;
    earlier_errors_total = 0;
    run_test_mask = 0;
    run_first_pass = 0;
}

void refresh_errors() {
    // Nothing is drawn until something has been recorded; the progress line is logged every time.
    if (errors_total != 0 || corrected_ecc_total != 0) {
        // A mode change goes through a redraw report, which clears and redraws the area in the new
        // mode without counting anything.
        if (__atomic_load_n(&error_mode, __ATOMIC_RELAXED) != error_stats.last_error_mode)
            record_error(error_kind_redraw, 0, 0, 0, 0);
        lock_acquire(screen_lock);
        if (error_stats.last_error_mode == error_mode_summary && current_test >= 0 && current_test < num_tests &&
            test_table[current_test].errors > 0)
            draw_test_count(current_test);
        // The diagnosis block follows the failures at the tick, not at each
        // report: classifying costs more than drawing a line.
        if (error_stats.last_error_mode == error_mode_summary && !banner_up()) diagnosis_draw_block(false);
        if (error_stats.last_error_mode == error_mode_map && !banner_up()) error_map_tick();
        display_errors();
        if (errors_total != 0) {
            print_string(7, 68, "Failed!");
            // The banner goes up at most once per run; only reset_errors lowers the flag.
            if (!fail_banner_raised) {
                fail_banner_raised = true;
                display_banner(false);
            }
        }
        // The serial terminal gets the area with the status repaint, every
        // serial_refresh_interval seconds: sent at every tick it would slow
        // testing to the speed of the serial line.
        if (console_enabled) serial_error_area_due = true;
        lock_release(screen_lock);
    }
    lock_acquire(report_lock);
    log_progress();
    lock_release(report_lock);
}

void record_ecc_event(bool uncorrected, uint32_t address) {
    // Corrected events are only counted. Uncorrected ones count as failures in the total and in
    // the pass, but not per test or in the statistics.
    if (!uncorrected) {
        if (corrected_ecc_total < error_count_limit) corrected_ecc_total++;
    } else if (errors_total < error_count_limit) {
        errors_total++;
        count_in_pass();
    }
    // Zero expected and actual values; record_error logs the event and redraws, but does not treat
    // it as a failure.
    record_error(uncorrected ? error_kind_uecc : error_kind_ecc, uintptr_t(address), 0, 0, 0);
}
