// The machine-readable event log on the serial line.
#include "output/event_log.h"

#include "startup/cpu_number.h"
#include "startup/lock.h"
#include "state/run_state.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "hw/cpu.h"
#include "hw/smbios.h"
#include "hw/imc.h"
#include "hw/spd.h"
#include "hw/rtc.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "support/format.h"
#include "support/varargs.h"
#include "state/settings.h"
#include "text/screen.h"
#include "text/message.h"

#include "revision.h"  // generated: DRVK_VERSION, DRVK_SOURCE_REVISION

// Stays 0 when no counter rate is known, and tenths_since_start then returns 0 anyway.
constinit uint64_t log_start_tsc = 0;
constinit bool log_run_active = false;
// Cleared at every test start, even with the log off, so log_error writes at most one "error" line
// per test.
constinit bool log_error_written = false;
// Starts at 0, so the first log_progress call after the identity lines writes a tick at once.
constinit uint64_t log_next_tick_tsc = 0;
constinit const char log_source_revision[] = DRVK_SOURCE_REVISION;

namespace {

// One buffer for every event; the callers' locks keep lines whole.
constinit char line[log_line_size] = {};

// Null and empty strings are both treated as absent, so an info line whose value is missing is
// left out.
bool present(const char* s) { return s != nullptr && s[0] != '\0'; }

// Tenths of a second since "start"; 0 without a counter rate.
uint32_t tenths_since_start() {
    uint64_t khz = tsc_rate_khz();
    if (khz == 0) return 0;
    uint64_t now = platform::rdtsc();
    // A counter reading below the start value counts as 0 elapsed instead of wrapping to a huge
    // number.
    uint64_t elapsed = now >= log_start_tsc ? now - log_start_tsc : 0;
    // khz * 100 is counts per tenth of a second. At 2,000,000 kHz that is 200,000,000 counts, so
    // 3,000,000,000 elapsed gives 15, which is printed as "1.5".
    return static_cast<uint32_t>(elapsed / (khz * 100));
}

void vevent(const char* name, const char* format, va_list_t args) {
    if (!log_enabled) return;
    uint32_t t = tenths_since_start();
    uint32_t len = log_formatf(line, log_line_text_max, "DVLOG ts=%u.%u ev=%s", t / 10, t % 10, name);
    // The fields are appended only while the header left room; the clamp below handles a count
    // that runs past the limit.
    if (len < log_line_text_max) len += log_format(line + len, log_line_text_max - len, format, args);
    // An overlong line is cut, but still ends like every other line.
    if (len > log_line_text_max) len = log_line_text_max;
    // len is at most 253, so "\r" lands at 253, "\n" at 254 and the NUL at 255, the last byte of
    // the 256-byte buffer.
    line[len] = '\r';
    line[len + 1] = '\n';
    line[len + 2] = '\0';
    serial_write(line);
}

// ticks x 100 / total, 0 for an unknown total, 100 once reached.
int percent(int ticks, uint32_t total) {
    if (total == 0) return 0;
    if (ticks < 0) return 0;
    if (static_cast<uint32_t>(ticks) >= total) return 100;
    // The product is taken in 64 bits so ticks * 100 cannot overflow. For example, 30 ticks of 120
    // gives 25.
    return static_cast<int>(static_cast<uint64_t>(ticks) * 100 / total);
}

// The boot's status: a run a restart ended with failures fails the boot.
const char* run_status() { return boot_errors_total() == 0 ? "pass" : "fail"; }

void log_spd_module(const spd_module& m) {
    // The fields that depend on the module are put together first; the
    // whole line is still bounded by the line buffer.
    char fields[log_line_size];
    // Every append is checked against n, so a long part number or maker name is cut off instead of
    // overrunning the buffer.
    uint32_t n = log_formatf(fields, log_line_text_max, " slot=%i size_mb=%u type=%s freq=%u ecc=%i", m.slot,
                             m.size_mb, m.type_name, m.speed, m.ecc);
    // The maker name is used when known, the raw id when the name is unknown but nonzero, and
    // nothing when the id is 0.
    const char* maker = jedec_manufacturer_name(m.jedec_id);
    if (n < log_line_text_max) {
        if (maker)
            n += log_formatf(fields + n, log_line_text_max - n, " mfg=\"%s\"", maker);
        else if (m.jedec_id != 0)
            n += log_formatf(fields + n, log_line_text_max - n, " mfg_id=0x%x", m.jedec_id);
    }
    if (n < log_line_text_max && m.part_number[0] != '\0')
        log_formatf(fields + n, log_line_text_max - n, " sku=\"%s\"", m.part_number);
    // The fields are passed as a "%s" argument, so a '%' in module text is printed as-is and never
    // read as a format.
    log_event("spd", "%s", fields);
}

}  // namespace

void log_event(const char* name, const char* format, ...) {
    va_list_t args;
    drvk_va_start(args, format);
    vevent(name, format, args);
    drvk_va_end(args);
}

void log_start() {
    if (!log_enabled) return;
    // Without a counter rate the start stays 0 and every timestamp reads 0.0.
    if (tsc_rate_khz() != 0) log_start_tsc = platform::rdtsc();
    log_event("start", " version=" DRVK_VERSION ".%s arch=x32", log_source_revision);
}

uint64_t tested_range_pages() {
    uint64_t tested = 0;
    // The loop is bounded by both the reported count and the array capacity.
    for (uint32_t i = 0; i < phys_segment_count && i < max_phys_segments; i++) {
        uint32_t first = phys_segment_list[i].first_page, end = phys_segment_list[i].end_page;
        if (first < lower_limit) first = lower_limit;
        if (end > upper_limit) end = upper_limit;
        // Each segment is clipped to the tested limits. For example, pages 0x100-0x900 with limits
        // 0x200 and 0x800 add 0x600; a segment entirely outside the limits adds nothing.
        if (end > first) tested += end - first;
    }
    return tested;
}

void log_run_info() {
    if (!log_enabled) return;
    rtc_time t;
    if (rtc_read(&t))
        log_event("info", " rtc=\"%04i-%02i-%02i %02i:%02i:%02i\"", t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (present(cpu_name)) log_event("info", " cpu=\"%s\"", cpu_name);
    const char* vendor = nullptr;
    const char* product = nullptr;
    dmi_board_names(&vendor, &product);
    if (present(vendor) && present(product)) log_event("info", " board=\"%s %s\"", vendor, product);
    const char* sys_serial = nullptr;
    const char* board_serial = nullptr;
    dmi_serials(&sys_serial, &board_serial);
    if (present(sys_serial)) log_event("info", " sys_serial=\"%s\"", sys_serial);
    if (present(board_serial)) log_event("info", " board_serial=\"%s\"", board_serial);
    // Pages are 4 KB, so 256 pages make one MB.
    log_event("info", " mem_mb=%u", total_pages / 256);
    // How the run tests: a harness tells a machine that tested on one of its
    // cores, or on part of its memory, from one that used all of it.
    static constexpr const char* modes[] = {"PAR", "SEQ", "RR"};
    // A mode value outside 0 to 2 is reported as PAR.
    const char* mode = cpu_seq_mode >= 0 && cpu_seq_mode <= 2 ? modes[cpu_seq_mode] : "PAR";
    log_event("info", " cpus=%i mode=%s cpus_found=%i", num_active, mode, cpus_found);
    uint64_t tested = tested_range_pages();
    // The range as byte addresses: page numbers followed by three zeros, so
    // that addresses past 4 GB need no 64-bit formatting.
    log_event("info", lower_limit == 0 ? " test_mb=%u range=0x0-0x%x000" : " test_mb=%u range=0x%x000-0x%x000",
              static_cast<uint32_t>(tested / 256), lower_limit == 0 ? upper_limit : lower_limit, upper_limit);
    // The memory controller's timings take precedence. SPD timings are used only when both their
    // speed and their CAS latency are known.
    if (imc_timings.speed != 0) {
        log_event("info", " imc=%s-%u cas=%u%s-%u-%u-%u", imc_timings.type_name ? imc_timings.type_name : "",
                  imc_timings.speed, imc_timings.tCL, imc_timings.tCL_half ? ".5" : "", imc_timings.tRCD,
                  imc_timings.tRP, imc_timings.tRAS);
    } else if (spd_summary.speed != 0 && spd_summary.tCL != 0) {
        log_event("info", " ram=%s-%u cas=%u%s-%u-%u-%u", spd_summary.type_name, spd_summary.speed, spd_summary.tCL,
                  spd_summary.tCL_half ? ".5" : "", spd_summary.tRCD, spd_summary.tRP, spd_summary.tRAS);
    }
    for (const spd_module& m : spd_modules)
        if (m.present) log_spd_module(m);
    // This flag is set last, so pass, test, error and tick events are all dropped until the
    // identity lines have been written.
    log_run_active = true;
}

void log_pass_test_event(int kind) {
    if (kind == log_test_start) log_error_written = false;
    if (!log_enabled || !log_run_active) return;
    int test = current_test;
    // current_test may be out of range. In that case the name stays empty and the error count is
    // reported as 0, with no table access.
    bool test_ok = test >= 0 && test < num_tests;
    switch (kind) {
    case log_pass_start:
        log_event("pass_start", " pass=%i", static_cast<int>(pass_counter));
        break;
    case log_test_start: {
        char name[sizeof test_table[0].name] = {};
        if (test_ok) {
            plain_name p = test_name_plain(test);
            // The copy stops one byte short of the zeroed buffer, so the name is always
            // NUL-terminated however long the plain text is.
            for (int i = 0; i < p.length && i < static_cast<int>(sizeof name) - 1; i++) name[i] = p.text[i];
        }
        log_event("test_start", " test=%i name=\"%s\"", test, name);
        break;
    }
    case log_test_end:
        log_event("test_end", " test=%i errors=%i", test, test_ok ? test_table[test].errors : 0);
        break;
    case log_pass_end:
        log_pass_end_line();
        log_end_at_pass_limit();
        break;
    default:
        break;
    }
}

void log_pass_end_line() {
    if (!log_enabled || !log_run_active) return;
    if (earlier_errors_total != 0)
        log_event("pass_end", " pass=%i errors=%u status=%s earlier_errors=%u", static_cast<int>(pass_counter),
                  static_cast<uint32_t>(errors_total), run_status(), static_cast<uint32_t>(earlier_errors_total));
    else
        log_event("pass_end", " pass=%i errors=%u status=%s", static_cast<int>(pass_counter),
                  static_cast<uint32_t>(errors_total), run_status());
}

namespace {

// The current pass is the last one max_passes allows (pass_counter counts
// the passes completed before it).
bool pass_limit_reached() {
    // The counter has not yet been advanced for this pass. With max_passes 3 and pass_counter 2, 2
    // + 1 >= 3, so the limit is reached. A max_passes of 0 means no limit.
    return max_passes > 0 && pass_counter + 1 >= static_cast<uint32_t>(max_passes);
}

}  // namespace

void log_end_at_pass_limit() {
    if (!log_enabled || !log_run_active || !pass_limit_reached()) return;
    // pass_counter + 1 is the number of passes including the one that just ended.
    log_event("done", " passes=%i status=%s", static_cast<int>(pass_counter + 1), run_status());
    udelay(100000);   // let the line leave the UART
    machine_restart();
}

void log_error(const char* type_name, uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual) {
    // The flag is set before the line is written; only the next test start clears it.
    if (!log_enabled || !log_run_active || log_error_written) return;
    log_error_written = true;
    // The address is the page in hex followed by a three-digit hex offset. For example, page
    // 0x1234 with offset 0x5 gives 0x1234005.
    log_event("error", " type=%s test=%i cpu=%i addr=0x%x%03x expect=0x%x actual=0x%x", type_name, current_test,
              my_cpu_number(), page, offset, expected, actual);
}

void log_progress() {
    if (!log_enabled || !log_run_active) return;
    uint64_t khz = tsc_rate_khz();
    if (khz == 0) return;
    uint64_t now = platform::rdtsc();
    if (now < log_next_tick_tsc) return;
    // khz counts per millisecond times 10,000 milliseconds is one tick every 10 seconds.
    log_next_tick_tsc = now + khz * 10000;
    // Row 0 of the tick tables is for the first pass and row 1 for every later pass.
    int k = pass_counter == 0 ? 0 : 1;
    int test = current_test;
    // An unknown test gets a total of 0, which percent reports as 0.
    uint32_t test_total = test >= 0 && test < num_tests ? test_tick_counts[k][test] : 0;
    log_event("tick", " pass=%i pass_pct=%i test=%i test_pct=%i errors=%u", static_cast<int>(pass_counter),
              percent(pass_ticks, pass_tick_counts[k]), test, percent(test_ticks, test_total),
              static_cast<uint32_t>(errors_total));
}
