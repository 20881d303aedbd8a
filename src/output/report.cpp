// The results report and the saving sequence.
#include "output/report.h"

#include "state/run_state.h"
#include "state/settings.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "errors/diagnosis.h"
#include "errors/error_map.h"
#include "hw/cpu.h"
#include "hw/smbios.h"
#include "output/event_log.h"
#include "output/fat.h"
#include "output/html_report.h"
#include "hw/smbios.h"
#include "hw/imc.h"
#include "hw/spd.h"
#include "hw/rtc.h"
#include "output/save_reasons.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "startup/memmap.h"
#include "support/format.h"
#include "support/string.h"
#include "support/varargs.h"
#include "text/screen.h"
#include "text/message.h"
#include "usb/msd.h"
#include "usb/usb_keyboard.h"
#include "revision.h"  // generated: DRVK_VERSION

namespace {

bool present(const char* s) { return s != nullptr && s[0] != '\0'; }

// Appends to the report buffer, never past report_text_max: a field longer
// than the room left is cut and everything after it dropped.
struct report_writer {
    char* buffer;
    uint32_t length;

    void add(const char* format, ...) {
        if (length >= report_text_max) return;
        va_list_t args;
        drvk_va_start(args, format);
        uint32_t n = log_format(buffer + length, report_text_max - length, format, args);
        drvk_va_end(args);
        length += n < report_text_max - length ? n : report_text_max - length;
    }
};

uint32_t seconds_running() {
    uint64_t khz = tsc_rate_khz();
    if (khz == 0 || start_tsc == 0) return 0;
    uint64_t now = platform::rdtsc();
    if (now < start_tsc) return 0;
    return static_cast<uint32_t>((now - start_tsc) / (khz * 1000));
}

void add_timing_line(report_writer& w) {
    if (imc_timings.speed != 0) {
        const imc_timings_record& t = imc_timings;
        const char* type = t.type_name != nullptr ? t.type_name : "";
        const char* half = t.tCL_half ? ".5" : "";
        if (type[0] != 0 && type[1] != 0 && type[2] != 0 && type[3] == '5')
            w.add("IMC: %s-%u / CAS %u%s-%u-%u-%u\r\n", type, uint32_t(t.speed), uint32_t(t.tCL), half,
                  uint32_t(t.tRCD), uint32_t(t.tRP), uint32_t(t.tRAS));
        else
            w.add("IMC: %uMHz (%s-%u) CAS %u%s-%u-%u-%u\r\n", uint32_t(t.speed / 2), type, uint32_t(t.speed),
                  uint32_t(t.tCL), half, uint32_t(t.tRCD), uint32_t(t.tRP), uint32_t(t.tRAS));
    } else if (spd_summary.speed != 0 && spd_summary.tCL != 0) {
        const spd_summary_record& s = spd_summary;
        if (s.speed <= 166)
            w.add("RAM: %uMHz (%s PC%u) CAS %u-%u-%u-%u\r\n", uint32_t(s.speed), s.type_name, uint32_t(s.speed),
                  uint32_t(s.tCL), uint32_t(s.tRCD), uint32_t(s.tRP), uint32_t(s.tRAS));
        else
            w.add("RAM: %uMHz (%s-%u) CAS %u%s-%u-%u-%u\r\n", uint32_t(s.speed / 2), s.type_name,
                  uint32_t(s.speed), uint32_t(s.tCL), s.tCL_half ? ".5" : "", uint32_t(s.tRCD), uint32_t(s.tRP),
                  uint32_t(s.tRAS));
    }
}

void spd_section(report_writer& w) {
    w.add("\r\nMemory SPD Information:\r\n");
    bool any = false;
    for (const spd_module& m : spd_modules) {
        if (!m.present) continue;
        any = true;
        // The record's strings are fixed arrays; copy them so an unterminated
        // one cannot run into the next field.
        char type[sizeof m.type_name + 1] = {};
        char part[sizeof m.part_number + 1] = {};
        mem_copy(type, m.type_name, sizeof m.type_name);
        mem_copy(part, m.part_number, sizeof m.part_number);
        w.add("  Slot %i: %u MB %s-%u", int32_t(m.slot), m.size_mb, type, uint32_t(m.speed));
        if (m.bad_crc) w.add(" [BAD CRC]");
        if (m.ecc) w.add(" ECC");
        const char* maker = jedec_manufacturer_name(m.jedec_id);
        if (maker != nullptr) w.add(" - %s", maker);
        else if (m.jedec_id != 0) w.add(" - Unknown (0x%x)", uint32_t(m.jedec_id));
        if (part[0] != 0) w.add(" %s", part);
        w.add("\r\n");
    }
    if (!any) w.add("  No SPD data available\r\n");
}

void test_section(report_writer& w) {
    w.add("\r\nPer-Test Results:\r\n");
    for (int t = 0; t < num_tests; t++) {
        if (!test_table[t].enabled) continue;
        plain_name name = test_name_plain(t);
        char padded[64];
        int n = name.length < 63 ? name.length : 63;
        mem_copy(padded, name.text, n);
        while (n < 38) padded[n++] = ' ';
        padded[n] = 0;
        w.add("  Test %02i: [%s]  Errors: %i\r\n", int32_t(t), padded, test_table[t].errors);
    }
}

// What kind of fault the failures point to, whether they came back when
// the pages were tested again, and where they are.
void diagnosis_section(report_writer& w) {
    if (fault_record_count == 0) return;
    diagnosis_update();
    w.add("\r\nDiagnosis:\r\n");
    for (int kind = 0; kind < fault_kind_count; kind++) {
        const diagnosis_kind& k = diagnosis.kinds[kind];
        if (!k.holds) continue;
        w.add("  %s: %i%% of errors", fault_kind_text(kind), int32_t(k.share));
        if (kind == fault_address_line && k.k >= 0) w.add(", address bit %i", int32_t(k.k));
        else if (k.bit >= 0) w.add(", bit %i lane %i", int32_t(k.bit), int32_t(byte_lane(k.bit)));
        if (k.pages_tested != 0) w.add(", confirmed %i/%i", int32_t(k.pages_hard), int32_t(k.pages_tested));
        w.add("\r\n");
        if (kind == fault_timing)
            w.add("    typical of unstable settings (memory overclock/XMP, voltage, temperature), not of a bad cell\r\n");
    }
    if (diagnosis.rowhammer != 0)
        w.add("  rowhammer: %u errors (reported apart: disturbance between rows)\r\n",
              static_cast<uint32_t>(diagnosis.rowhammer));
    int main = diagnosis_main_kind(diagnosis);
    if (main >= 0) {
        const diagnosis_kind& k = diagnosis.kinds[main];
        char module[48];
        diagnosis_module_text(uint64_t(k.page) << 12 | k.offset, module, sizeof module);
        w.add("  module: %s\r\n", module);
    }
    char text[80];
    confirm_summary_text(text, sizeof text);
    if (text[0] != 0) w.add("  %s\r\n", text);
    for (int i = 0; i < confirm_page_count; i++) {
        const confirm_page_record& p = confirm_pages[i];
        if (p.state != confirm_done) continue;
        w.add("  page 0x%x000: reproduced %i of %i%s\r\n", p.page, int32_t(p.reproduced), int32_t(p.rounds),
              p.same_bit ? ", same bit" : "");
    }
    for (int i = 0; i < confirm_page_count; i++) {
        const confirm_page_record& p = confirm_pages[i];
        if (p.state == confirm_skipped && p.skip_reason == confirm_skip_under_program)
            w.add("  page 0x%x000: not re-tested (under the program)\r\n", p.page);
    }
    if (fault_records_dropped != 0)
        w.add("  %u reports of further words not classified (list full)\r\n",
              static_cast<uint32_t>(fault_records_dropped > 0xFFFFFFFFu ? 0xFFFFFFFFu : fault_records_dropped));
    confirm_summary s = confirm_summarise();
    if (s.verdict != verdict_unconfirmed) w.add("  verdict: %s\r\n", confirm_verdict_name(s.verdict));
}

// Failures per pass, so a run that failed once and then ran clean shows it.
void pass_section(report_writer& w) {
    bool any = false;
    for (uint64_t n : pass_errors) any = any || n != 0;
    if (!any) return;
    w.add("\r\nErrors per pass:\r\n");
    uint32_t last = pass_counter < uint32_t(pass_error_slots) ? pass_counter : pass_error_slots - 1;
    for (uint32_t p = 0; p <= last; p++) {
        uint32_t n = static_cast<uint32_t>(pass_errors[p]);
        if (p == pass_error_slots - 1 && pass_counter > p) w.add("  Pass %u and later: %u\r\n", p + 1, n);
        else w.add("  Pass %u: %u\r\n", p + 1, n);
    }
}

// The map of the last report composed (large, so not on a stack; the
// report is composed on one CPU at a time).
constinit error_map composed_map = {};
constinit bool composed_map_valid = false;

// Where the failing words lie against the bits of the data word: the map of
// the error-map view, in report_map_rows rows.

void map_section(report_writer& w) {
    if (fault_record_count == 0) return;
    error_map& map = composed_map;
    error_map_build_run(&map, report_map_rows);
    composed_map_valid = true;
    uint64_t kb = map.slice_pages * 4;
    const char* unit = kb >= 0x100000 ? "GB" : kb >= 0x400 ? "MB" : "KB";
    uint32_t size = static_cast<uint32_t>(kb >= 0x100000 ? kb >> 20 : kb >= 0x400 ? kb >> 10 : kb);
    w.add("\r\nError map (%u failing word%s; %u %s per row; o = 1-3 words, # = 4 or more):\r\n", map.words,
          map.words == 1 ? "" : "s", size, unit);
    w.add("    Start lane 0   lane 1   lane 2   lane 3   lane 4   lane 5   lane 6   lane 7\r\n");
    char line[error_map_line_size];
    for (int r = 0; r < map.rows; r++) {
        error_map_line(map, r, line);
        w.add("  %s\r\n", line);
    }
    if (fault_records_dropped != 0)
        w.add("  (%u more reports at words the list could not keep are not in the map)\r\n",
              static_cast<uint32_t>(fault_records_dropped));
}

// The tests of a selection, as "1,2,4-8" (ranges of three or more).
void add_test_list(report_writer& w, uint32_t mask) {
    bool first = true;
    for (int t = 0; t < num_tests; t++) {
        if (!(mask & (1u << t))) continue;
        int last = t;
        while (last + 1 < num_tests && (mask & (1u << (last + 1)))) last++;
        if (last - t >= 2) {
            w.add("%s%i-%i", first ? "" : ",", int32_t(t), int32_t(last));
            t = last;
        } else {
            w.add("%s%i", first ? "" : ",", int32_t(t));
        }
        first = false;
    }
    if (first) w.add("none");
}

void add_samples(report_writer& w, const error_sample* samples, int count, const char* indent) {
    for (int i = 0; i < count; i++) {
        const error_sample& e = samples[i];
        w.add("%s0x%x%03x: expected %08x, found %08x (test %i, pass %u)\r\n", indent, e.page, e.offset, e.expected,
              e.actual, e.test, e.pass + 1);
    }
}

// How the run was set up: what it tested, where, and with which processors.
void setup_section(report_writer& w) {
    w.add("Boot options: %s\r\n", present(boot_options) ? boot_options : "(none)");
    static constexpr const char* modes[] = {"parallel", "sequential", "round robin"};
    const char* mode = cpu_seq_mode >= 0 && cpu_seq_mode <= 2 ? modes[cpu_seq_mode] : modes[0];
    w.add("CPUs: %i used of %i found (%s)\r\n", int32_t(num_active), int32_t(cpus_found), mode);
    w.add("Test list: ");
    add_test_list(w, selected_test_mask());
    w.add("\r\n");
    uint64_t tested = tested_range_pages();
    // Page numbers followed by three zeros: addresses past 4 GB need no
    // 64-bit formatting.
    if (lower_limit == 0)
        w.add("Tested range: 0x0 - 0x%x000 (%u MB)\r\n", upper_limit, uint32_t(tested / 256));
    else
        w.add("Tested range: 0x%x000 - 0x%x000 (%u MB)\r\n", lower_limit, upper_limit, uint32_t(tested / 256));
}

// Runs a settings change ended in this boot: each one's test list and what
// it found, so that a restart never hides a failure.
void earlier_runs_section(report_writer& w) {
    if (earlier_run_count == 0) return;
    w.add("\r\nEarlier runs (ended by a settings change): %i, %u errors\r\n", int32_t(earlier_run_count),
          uint32_t(earlier_errors_total));
    const int kept = earlier_run_count < earlier_run_max ? earlier_run_count : earlier_run_max;
    for (int i = 0; i < kept; i++) {
        const earlier_run& r = earlier_runs[i];
        w.add("  Run %i: tests ", int32_t(i + 1));
        add_test_list(w, r.test_mask);
        w.add("; passes completed: %u; errors: %u\r\n", r.passes, uint32_t(r.errors));
        for (int t = 0; t < num_tests; t++)
            if (r.test_errors[t] != 0) w.add("    Test %02i: Errors: %i\r\n", int32_t(t), r.test_errors[t]);
        add_samples(w, r.samples, r.sample_count, "    ");
    }
    if (earlier_run_count > kept) w.add("  (%i later runs: only counted)\r\n", int32_t(earlier_run_count - kept));
}

// Messages of the save, at row 17, each padded to cover the one before.
void save_message(const char* text) {
    // From column 24, where the success line starts, so none of it stays.
    printf_at(save_message_row, save_message_col - 2, "  %-33s", text);
    if (console_enabled) serial_mirror_region(save_message_row, 21, save_message_row, 58);
}

uint8_t* take_pages(int heap, uint32_t bytes) {
    uint64_t at = heap_take(heap, bytes, 4096);
    if (at == 0) return nullptr;
    return reinterpret_cast<uint8_t*>(page_to_address(static_cast<uint32_t>(at >> 12)));
}

constinit char saved_line[40] = {};

save_result failed(save_reason_id id) {
    const save_reason& why = save_reasons[id];
    save_message(why.message);
    save_result r = {};
    r.reason = why.word;
    r.message = why.message;
    return r;
}

// The user's line and the log's word for a volume the FAT code refused or
// could not write.
save_result fat_failure(const fat_volume& v, const usb_msd& device) {
    if (device.deadline != 0 && device.stopped && platform::rdtsc() >= device.deadline)
        return failed(save_reason_timeout);
    switch (v.error) {
    case fat_other_fs: return failed(save_reason_other_fs);
    case fat_bad_layout: return failed(save_reason_bad_layout);
    case fat_dirty: return failed(save_reason_dirty);
    case fat_bad_root: return failed(save_reason_bad_root);
    case fat_full: return failed(save_reason_full);
    case fat_root_full: return failed(save_reason_root_full);
    case fat_names_full: return failed(save_reason_names_full);
    case fat_read_error: return failed(save_reason_read_error);
    case fat_no_answer: return failed(save_reason_no_answer);
    case fat_write_error: return failed(save_reason_write_error);
    case fat_ambiguous: return failed(save_reason_layout_unclear);
    case fat_write_protected: return failed(save_reason_write_protected);
    case fat_verify_failed: return failed(save_reason_verify_failed);
    default: return failed(save_reason_not_fat);
    }
}

// The stick's name as it gives it: manufacturer and product, either may be
// missing ("" when both are).
void stick_name(char* out, uint32_t size) {
    const char* vendor = usb_storage.vendor;
    const char* product = usb_storage.product;
    if (vendor[0] != 0 && product[0] != 0) format_to_buffer(out, size, "%s %s", vendor, product);
    else format_to_buffer(out, size, "%s", vendor[0] != 0 ? vendor : product);
}

// Row 18: the stick written (or refused) by name, the partition used when
// the stick has several, and a partition passed over because it lies past
// the stick's end.
void show_partition(const fat_volume& v) {
    uint32_t used = v.partitions >= 2 ? v.partition : 0;
    uint32_t skipped = v.skipped_partition;
    char name[24];
    stick_name(name, sizeof name);
    if (used != 0 && skipped != 0)
        printf_at(save_partition_row, save_message_col, "(partition %u; %u is past the end)", used, skipped);
    else if (skipped != 0)
        printf_at(save_partition_row, save_message_col, "(partition %u is past the end)", skipped);
    else if (name[0] != 0 && used != 0)
        printf_at(save_partition_row, save_message_col, "(%s, partition %u)", name, used);
    else if (name[0] != 0)
        printf_at(save_partition_row, save_message_col, "(%s)", name);
    else if (used != 0)
        printf_at(save_partition_row, save_message_col, "(partition %u of the stick)", used);
    else
        return;
    if (console_enabled) serial_mirror_region(save_partition_row, 21, save_partition_row, 58);
}

// The HTML page beside the text report just written as `name` (same
// number, .HTM), drawn from the same text. Null when written (its name in
// page_file), else the event log's word for why not; the text report stays
// as written either way.
const char* save_page(fat_volume* volume, const usb_msd& device, const char* name, const char* report, uint32_t size,
                      char page_file[13]) {
    char page_name[12];
    mem_copy(page_name, name, 8);
    mem_copy(page_name + 8, "HTM", 4);
    mem_copy(page_file, name, 8);
    mem_copy(page_file + 8, ".HTM", 5);
    uint8_t* page = take_pages(low_heap, html_buffer_size);
    if (page == nullptr) return "no_memory";
    char* html = reinterpret_cast<char*>(page);
    uint32_t length = html_compose(html, html_buffer_size, report, size, report_map());
    if (length == 0) return "no_memory";
    char line[40];
    format_to_buffer(line, sizeof line, "Writing %s...", page_file);
    save_message(line);
    if (!fat_write_file(volume, page_name, page, length)) return fat_failure(*volume, device).reason;
    return nullptr;
}

void clear_partition_row() {
    clear_region(save_partition_row, save_message_col, save_partition_row, save_message_col + save_message_width - 1);
}

// How trying one stick ended.
enum class stick_end : uint8_t {
    done,        // saved, or failed on the stick meant (after writing began, or it is the one)
    pass_over,   // nothing written; the next stick may be tried
    no_drive,    // no further drive found
};

// One stick: the known drive, or the next one a rescan finds. Between the
// heap mark and its rewind.
save_result try_stick(usb_msd* device, bool* have_device, uint32_t* mark, stick_end* end) {
    *end = stick_end::pass_over;
    int attempts = 2;
    for (;;) {
        save_message(usb_storage.found ? "Checking USB drive..." : "Scanning for USB drive...");
        bool found = msd_find_drive();
        // What a rescan took stays with the drive it found.
        *mark = heap_save_point(low_heap);
        save_message("Searching for USB drive...");
        *have_device = found && msd_get_device(device);
        if (!*have_device) {
            *end = stick_end::no_drive;
            return failed(save_reason_no_drive);
        }
        msd_set_time_limit(device, save_time_limit_s);
        save_message("Initializing USB drive...");
        if (!msd_init(device)) {
            attempts--;
            if (attempts == 1 && msd_controller_can_rescan()) {
                *have_device = false;
                msd_forget();
                continue;
            }
            // A drive that does not get ready ends the save (after its one
            // retry) as before: it may be the stick meant, slow to wake.
            *end = stick_end::done;
            if (device->stopped && device->deadline != 0 && platform::rdtsc() >= device->deadline)
                return failed(save_reason_timeout);
            return failed(save_reason_init_failed);
        }
        break;
    }

    uint8_t* sector = take_pages(low_heap, 4096);
    if (sector == nullptr) {
        *end = stick_end::done;
        return failed(save_reason_no_memory);
    }
    fat_block_device* block_device = msd_block_device(device);
    fat_volume volume;
    save_message("Mounting FAT32 filesystem...");
    bool mounted = fat_mount(&volume, block_device, sector);
    clear_partition_row();
    show_partition(volume);
    if (!mounted) return fat_failure(volume, *device);
    // Started from a stick: only its volume takes the report.
    if (boot_volume_given) {
        if (volume.serial != boot_volume_serial) return failed(save_reason_not_boot_stick);
    }
    char name[12];
    if (!fat_find_report_name(&volume, name)) {
        if (boot_volume_given || volume.error == fat_read_error || volume.error == fat_no_answer)
            *end = stick_end::done;
        return fat_failure(volume, *device);
    }
    uint8_t* text = take_pages(low_heap, report_buffer_size);
    if (text == nullptr) {
        *end = stick_end::done;
        return failed(save_reason_no_memory);
    }
    char* report = reinterpret_cast<char*>(text);
    uint32_t size = report_compose(report);

    save_result r = {};
    mem_copy(r.file, name, 8);
    mem_copy(r.file + 8, ".TXT", 5);
    char line[40];
    // A stick that says it is write-protected is not tried.
    if (msd_write_protected(device)) {
        if (boot_volume_given) *end = stick_end::done;
        return failed(save_reason_write_protected);
    }
    format_to_buffer(line, sizeof line, "Writing %s...", r.file);
    save_message(line);
    if (!fat_write_file(&volume, name, reinterpret_cast<const uint8_t*>(report), size)) {
        // Refused before anything was written (no room, write-protected):
        // another stick may take it, unless this is the one started from.
        bool untouched = volume.error == fat_full || volume.error == fat_root_full ||
                         (volume.error == fat_write_protected && !block_device->stopped);
        if (!untouched || boot_volume_given) *end = stick_end::done;
        save_result f = fat_failure(volume, *device);
        f.partition = volume.partitions > 1 ? volume.partition : 0;
        return f;
    }
    *end = stick_end::done;
    r.page_reason = save_page(&volume, *device, name, report, size, r.page_file);
    save_message("");
    if (r.page_reason == nullptr) format_to_buffer(saved_line, sizeof saved_line, "Saved %s successfully.", r.file);
    else format_to_buffer(saved_line, sizeof saved_line, "Saved %s; .HTM failed", r.file);
    print_string(save_message_row, 24, saved_line);
    if (console_enabled) serial_mirror_region(save_message_row, 21, save_message_row, 58);
    r.saved = true;
    r.message = saved_line;
    r.partition = volume.partitions > 1 ? volume.partition : 0;
    return r;
}

// The drive part of the save: the sticks in turn until one takes the
// report. Started from a stick (its volume serial given at boot), only that
// stick's volume is written; otherwise the first usable stick. A stick
// passed over had nothing written; a later rescan leaves it alone.
save_result save_to_drive(usb_msd* device, bool* have_device, uint32_t* mark) {
    usb_storage_pass_clear();
    save_result first = {};
    bool passed = false;
    for (;;) {
        stick_end end;
        save_result r = try_stick(device, have_device, mark, &end);
        if (end == stick_end::done || (end == stick_end::no_drive && !passed)) return r;
        if (end == stick_end::no_drive) {
            // Every stick was passed over: what the first came to.
            save_message(first.message);
            return first;
        }
        if (!passed) {
            first = r;
            passed = true;
        }
        // The next stick: this one is passed over, its pages returned.
        if (*have_device) msd_save_tag(device);
        heap_rewind(low_heap, *mark);
        if (!usb_storage_pass_over()) {
            save_message(first.message);
            return first;
        }
        *have_device = false;
        msd_forget();
        *mark = heap_save_point(low_heap);
    }
}


}  // namespace

const error_map* report_map() { return composed_map_valid ? &composed_map : nullptr; }

uint32_t report_compose(char* buffer) {
    composed_map_valid = false;
    report_writer w{buffer, 0};
    buffer[0] = 0;
    // The title, underlined to its own length.
    static constexpr char title[] = "Dravikscan v" DRVK_VERSION " Report";
    w.add("%s\r\n", title);
    for (uint32_t i = 0; i + 1 < sizeof(title); i++) w.add("=");
    w.add("\r\n\r\n");
    w.add("Revision: " DRVK_VERSION ".%s\r\n", log_source_revision);
    rtc_time now;
    if (rtc_read(&now))
        w.add("Date: %04i-%02i-%02i %02i:%02i:%02i\r\n\r\n", now.year, now.month, now.day, now.hour, now.minute,
              now.second);
    if (present(cpu_name)) w.add("CPU: %s\r\n", cpu_name);

    const char *vendor = nullptr, *product = nullptr;
    dmi_board_names(&vendor, &product);
    if (present(vendor) && present(product)) w.add("Motherboard: %s %s\r\n", vendor, product);
    const char *version = nullptr, *release = nullptr;
    dmi_bios_info(&version, &release);
    if (present(version)) {
        if (present(release)) w.add("BIOS: %s (%s)\r\n", version, release);
        else w.add("BIOS: %s\r\n", version);
    }
    const char *system_serial = nullptr, *board_serial = nullptr;
    dmi_serials(&system_serial, &board_serial);
    if (present(system_serial)) w.add("System Serial: %s\r\n", system_serial);
    if (present(board_serial)) w.add("Baseboard Serial: %s\r\n", board_serial);

    w.add("Memory: %u MB\r\n", total_pages / 256);
    add_timing_line(w);
    setup_section(w);
    spd_section(w);
    test_section(w);
    pass_section(w);
    diagnosis_section(w);
    earlier_runs_section(w);
    map_section(w);

    w.add("\r\nPasses completed: %i\r\n", int32_t(completed_passes));
    w.add("Errors: %u\r\n", static_cast<uint32_t>(errors_total));
    if (earlier_errors_total != 0)
        w.add("Errors in earlier runs: %u\r\n", static_cast<uint32_t>(earlier_errors_total));
    // A count of 0 would claim a check that never ran.
    if (ecc_polling_active) w.add("ECC Errors: %u\r\n", static_cast<uint32_t>(corrected_ecc_total));
    else w.add("ECC Errors: not monitored\r\n");
    // Where the failures lie, so that a report read later (a save with no
    // one watching) still names the bad memory.
    if (errors_total != 0 && error_stats.low_page <= error_stats.high_page)
        w.add("Error addresses: 0x%x%03x - 0x%x%03x\r\n", error_stats.low_page, error_stats.low_offset,
              error_stats.high_page, error_stats.high_offset);
    // Memory the run could not reach: the verdict covers only the rest.
    const uint32_t untested = last_pass_untested_pages > pass_untested_pages ? last_pass_untested_pages
                                                                             : pass_untested_pages;
    if (untested != 0) w.add("%u MB not tested (no mapping)\r\n", pages_to_mb_up(untested));
    if (error_sample_count != 0) {
        w.add("First failing words:\r\n");
        add_samples(w, error_samples, error_sample_count, "  ");
    }
    w.add("\r\n");

    uint32_t s = seconds_running();
    int32_t h = int32_t(s / 3600), m = int32_t(s % 3600 / 60), sec = int32_t(s % 60);
    // The boot's verdict: failures of a run a restart ended count.
    const char* verdict = completed_passes == 0     ? "In progress"
                          : boot_errors_total() != 0 ? "FAIL"
                          : untested != 0       ? "PASS (partial)"
                                                : "PASS";
    // A failing run whose pages never failed again when re-tested says so.
    const char* note = errors_total != 0 && confirm_summarise().verdict == verdict_intermittent ? " (intermittent)" : "";
    w.add("Final Result: %s%s (running for %02i:%02i:%02i)\r\n", verdict, note, h, m, sec);
    buffer[w.length] = 0;
    return w.length;
}

save_result save_report() {
    usb_hold drivers(100000);   // no port poll from a key wait while the save runs
    clear_region(save_partition_row, save_message_col, save_partition_row, save_message_col + save_message_width - 1);
    save_result r;
    if (!usb_scanned && !usb_takeover_possible()) {
        // No controller a stick could be on: no boot option would help.
        r = failed(save_reason_no_controller);
        sdelay(2);
        return r;
    }
    if (!usb_scanned && !usb_take_over_for_save()) {
        r = failed(save_reason_no_usb);
        sdelay(2);
        return r;
    }
    uint32_t mark = heap_save_point(low_heap);
    usb_msd device;
    bool have_device = false;
    r = save_to_drive(&device, &have_device, &mark);
    // The drive sees growing tags across saves, as BOT asks.
    if (have_device) msd_save_tag(&device);
    sdelay(2);
    usb_resume_keyboards();
    heap_rewind(low_heap, mark);
    return r;
}
