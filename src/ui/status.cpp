#include "ui/status.h"

#include "algorithms/env.h"
#include "control/coord.h"
#include "control/main_loop.h"
#include "state/test_table.h"
#include "errors/errors.h"
#include "errors/diagnosis.h"
#include "support/format.h"
#include "support/string.h"
#include "output/event_log.h"
#include "platform/platform.h"
#include "startup/memmap.h"
#include "ui/input.h"
#include "ui/menu.h"
#include "ui/options.h"
#include "hw/cpu.h"
#include "hw/smbios.h"
#include "startup/machine.h"
#include "hw/imc.h"
#include "hw/spd.h"
#include "hw/temperature.h"
#include "text/screen.h"
#include "text/status_layout.h"
#include "usb/usb_keyboard.h"
#include "revision.h"  // generated: DRVK_VERSION

int msg_row = 12;
int pass_bar_len = 0, test_bar_len = 0;
uint64_t next_spin_tsc = 0;
int spin_index = 0;
int last_second = -1;
bool second_done = false;
int last_overflow_cpu = -1;
bool scroll_lock = false;
bool single_step_wait = false;
bool banner_shown = false;
bool big_status = true;
int cpu_temp_max = temp_invalid;
int timing_line = 0;
int serial_refresh_interval = 2;
bool serial_error_area_due = false;
bool dark_mode = false;

namespace {

// The cells the banner covers, put back when it goes.
// The banner starts below row 12, where the first individual error line
// is: both stay readable.
constexpr int banner_row0 = 13, banner_col0 = 18, banner_row1 = 22, banner_col1 = 61;
uint16_t banner_saved[(banner_row1 - banner_row0 + 1) * (banner_col1 - banner_col0 + 1)];
bool banner_pass = false;   // the banner up is the PASS one
// The banner itself while a message is written beneath it.
uint16_t banner_cells[(banner_row1 - banner_row0 + 1) * (banner_col1 - banner_col0 + 1)];

constexpr const char* pass_rows[7] = {
    "######      ##      #####    #####  ",
    "##   ##    ####    ##   ##  ##   ## ",
    "##   ##   ##  ##   ##       ##      ",
    "######   ##    ##   #####    #####  ",
    "##       ########       ##       ## ",
    "##       ##    ##  ##   ##  ##   ## ",
    "##       ##    ##   #####    #####  ",
};
constexpr const char* fail_rows[7] = {
    "#######     ##      ######   ##     ",
    "##         ####       ##     ##     ",
    "##        ##  ##      ##     ##     ",
    "#####    ##    ##     ##     ##     ",
    "##       ########     ##     ##     ",
    "##       ##    ##     ##     ##     ",
    "##       ##    ##   ######   ###### ",
};

constexpr char spinner[] = "|/-\\";
constexpr uint8_t degree_sign = 0xF8;

void main_colours() {
    set_back_colour(colour_scheme.main_back);
    set_text_colour(colour_scheme.main_fore);
}

// Decimal of a 64-bit count, left-justified in a field of `width` columns.
void print_count(int row, int col, uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 20);
    int c = col;
    while (n > 0) put_char(row, c++, static_cast<uint8_t>(digits[--n]));
    while (c < col + width) put_char(row, c++, ' ');
}

// Columns a temperature takes: 1 for 0-9, 2 for 10-99, 3 from 100, and the
// minus sign counted in for negative values.
int temp_digits(int t) {
    if (t >= 100) return 3;
    if (t >= 10) return 2;
    if (t >= 0) return 1;
    return t >= -9 ? 2 : 3;
}

bool contains(const char* text, const char* pattern) {
    for (; *text != 0; text++) {
        const char* a = text;
        const char* b = pattern;
        while (*b != 0 && *a == *b) {
            a++;
            b++;
        }
        if (*b == 0) return true;
    }
    return false;
}

int percent_of(int ticks, uint32_t total) {
    if (static_cast<int32_t>(total) <= 0 || ticks <= 0) return 0;
    uint64_t p = static_cast<uint64_t>(ticks) * 100 / total;
    return p > 100 ? 100 : static_cast<int>(p);
}

void draw_bar(int row, int& len, int percent) {
    while (len < percent * 40 / 100) {
        put_char(row, 39 + len, '#');
        len++;
    }
}

void update_progress() {
    int k = pass_counter == 0 ? 0 : 1;
    int test = current_test >= 0 && current_test < num_tests ? current_test : 0;
    int tp = percent_of(test_ticks, test_tick_counts[k][test]);
    printf_at(2, 34, "%3i", tp);
    draw_bar(2, test_bar_len, tp);
    int pp = percent_of(pass_ticks, pass_tick_counts[k]);
    printf_at(1, 34, "%3i", pp);
    draw_bar(1, pass_bar_len, pp);
}

void advance_spinner() {
    spin_index = (spin_index + 1) % 4;
    put_char(7, 77, static_cast<uint8_t>(spinner[spin_index]));
}

// A damaged canary is reported once for each change of the processor.
void check_stack_canaries() {
    int overflow = check_canaries();
    if (overflow >= 0 && overflow != last_overflow_cpu) {
        last_overflow_cpu = overflow;
        // The number said in words: outside the trace, messages have no
        // CPU column.
        display_message(overflow, "CPU stack overflow detected - test results are unreliable (CPU %i)", overflow);
    }
}

// The estimate of the time left in the pass, on the frame line under the
// progress bars (row 6, columns 43-79), where no message reaches. It needs a
// measure of the speed: it is shown once a test of this run has ended, from
// the pass's elapsed time per counted tick and the counted ticks still to
// come; before that, and without a clock, nothing is said.
constexpr int time_left_row = 6;
constexpr int time_left_col0 = 43;
uint64_t pass_start_tsc = 0;
int tests_started = 0;       // in this run: one more than the tests that have ended
bool time_left_shown = false;

// The counted ticks still to come in the pass: the rest of the current
// test's count and the counts of the selected tests after it (a skipped
// test's unrun part is not among them).
uint64_t ticks_to_come() {
    int k = pass_counter == 0 ? 0 : 1;
    if (current_test < 0 || current_test >= num_tests) return 0;
    uint64_t left = 0;
    int32_t now = static_cast<int32_t>(test_tick_counts[k][current_test]);
    if (now > test_ticks) left += static_cast<uint64_t>(now - test_ticks);
    for (int t = current_test + 1; t < num_tests; t++)
        if (test_table[t].enabled && static_cast<int32_t>(test_tick_counts[k][t]) > 0) left += test_tick_counts[k][t];
    return left;
}

void update_time_left(uint64_t now, uint32_t khz) {
    int done = pass_ticks;
    uint64_t left = ticks_to_come();
    uint64_t seconds = 0;
    bool known = tests_started >= 2 && khz != 0 && done > 0 && left != 0 && now > pass_start_tsc;
    if (known) {
        uint64_t elapsed_ms = (now - pass_start_tsc) / khz;
        seconds = elapsed_ms * left / static_cast<uint64_t>(done) / 1000;
        known = seconds <= 999ull * 3600 + 59 * 60 + 59;
    }
    if (!known) {
        display_time_left_clear();
        return;
    }
    int s = static_cast<int>(seconds);
    for (int c = time_left_col0; c < 80; c++) put_char(time_left_row, c, 0xC4);
    printf_at(time_left_row, time_left_col0 + 1, " about %i:%02i:%02i left in %s ", s / 3600, (s / 60) % 60, s % 60,
              pass_counter == 0 ? "quick pass" : "this pass");
    time_left_shown = true;
}

// The menu during a run. The time it stays open is no testing time: the
// pass's start moves on by it, so the estimate's speed stays the tests' own.
void menu_at_tick() {
    uint64_t opened = platform::rdtsc();
    settings_menu(false);
    pass_start_tsc += platform::rdtsc() - opened;
}

// F1 read where the menu must not open (inside error reporting with the
// report and screen locks held, or while other processors are testing):
// remembered, and the menu opens at the next tick instead.
bool menu_key_pending = false;

// Escape while testing asks first: a stray key must not throw a long run's
// evidence away. The question stands in the footer for ten seconds, counted
// down each second like the other notices; a second Escape within them
// reboots, any other key (handled as usual) or the end of the count takes
// it back.
constexpr int escape_notice_seconds = 10;
constexpr int escape_notice_cols = 53;
uint64_t escape_notice_end_tsc = 0;   // 0: no question standing
bool escape_notice_up = false;
int escape_notice_shown = -1;
uint16_t escape_footer_saved[escape_notice_cols];

void draw_escape_notice(int seconds) {
    escape_notice_shown = seconds;
    const uint8_t saved = text_attr;
    set_back_colour(colour_scheme.footer_back);
    set_text_colour(colour_scheme.footer_fore);
    if (seconds > 0)
        printf_at(24, 0, " Press Escape again to reboot... %i second%c", seconds, seconds == 1 ? ' ' : 's');
    else
        print_string(24, 0, " Press Escape again to reboot");
    text_attr = saved;
    if (console_enabled) serial_mirror_region(24, 0, 24, escape_notice_cols - 1);
}

void ask_before_reboot() {
    const uint32_t khz = cpu_profile.tsc_rate_khz;
    save_screen_area(24, 0, 24, escape_notice_cols - 1, escape_footer_saved);
    clear_region(24, 0, 24, escape_notice_cols - 1);
    escape_notice_up = true;
    // Without a clock rate there is nothing to count: the question stands
    // until the next key.
    escape_notice_end_tsc =
        khz != 0 ? platform::rdtsc() + static_cast<uint64_t>(khz) * 1000 * escape_notice_seconds : 0;
    draw_escape_notice(khz != 0 ? escape_notice_seconds : 0);
}

void end_escape_notice() {
    if (!escape_notice_up) return;
    restore_screen_area(24, 0, 24, escape_notice_cols - 1, escape_footer_saved);
    escape_notice_up = false;
    escape_notice_end_tsc = 0;
    if (console_enabled) serial_mirror_region(24, 0, 24, escape_notice_cols - 1);
}

// Once a second: the count-down, and the question's end.
void update_escape_notice() {
    if (!escape_notice_up || escape_notice_end_tsc == 0) return;
    const uint64_t now = platform::rdtsc();
    if (now >= escape_notice_end_tsc) {
        end_escape_notice();
        return;
    }
    const uint64_t per_second = static_cast<uint64_t>(cpu_profile.tsc_rate_khz) * 1000;
    const int left = static_cast<int>((escape_notice_end_tsc - now + per_second - 1) / per_second);
    if (left != escape_notice_shown) draw_escape_notice(left);
}

// The key handler proper; poll_keys runs it on a stack large enough for the
// configuration menu. Only the tick passes at_tick: there lead_cpu holds no
// lock and every other processor waits at the tick's barrier, so the menu
// (and a save from it, which takes pages of memory) disturbs no test.
void handle_key(bool at_tick) {
    if (at_tick && menu_key_pending) {
        menu_key_pending = false;
        remove_banner();
        menu_at_tick();
        return;
    }
    uint8_t key = read_key();
    if (key == 0) return;
    // An Escape that answers the standing question reboots, whatever came
    // up on the screen between the two (a pass may end and raise its
    // banner in that time).
    const bool confirmed = escape_notice_up && key == key_escape;
    // Any other key that dismisses the banner does nothing else: an Escape
    // meant for the banner must not reboot the machine.
    if (banner_shown && !confirmed) {
        remove_banner();
        big_status = false;
        return;
    }
    end_escape_notice();
    switch (key) {
    case key_space:
        toggle_scroll_lock();
        break;
    case key_enter:
        single_step_wait = false;
        break;
    case key_escape:
        if (!confirmed) {
            ask_before_reboot();
            break;
        }
        main_colours();
        clear_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
        msg_row = status_layout::lower_first_row + 1;
        print_string(18, (80 - 12) / 2, "Rebooting...");
        platform::reboot();
        break;
    case key_f1:
        if (at_tick) menu_at_tick();
        else menu_key_pending = true;
        break;
    default:
        break;
    }
}

void handle_key_elsewhere() { handle_key(false); }
void handle_key_at_tick() {
    // The USB stack cannot print from the keyboard poll (it may run under
    // the screen lock); what it has to say is shown here, where lead_cpu
    // holds no lock.
    usb_poll_ports();
    if (const char* notice = usb_take_notice()) display_message(my_cpu_number(), "%s", notice);
    handle_key(true);
}

}  // namespace

void status_screen_init() {
    hide_text_cursor();
    select_colour_scheme(dark_mode);
    main_colours();
    screen_clear_all();

    set_back_colour(colour_scheme.title_back);
    set_text_colour(colour_scheme.title_fore);
    clear_region(0, 0, 0, 27);
    print_string(0, 0, "      Dravikscan v" DRVK_VERSION);
    set_text_colour(colour_red);
    put_char(0, 15, shadow_screen[0][15].ch);
    main_colours();

    print_string(1, 0, "CLK/Temp:   N/A             | Pass   %");
    print_string(2, 0, "L1 Cache:   N/A             | Test   %");
    print_string(3, 0, "L2 Cache:   N/A             | Test #");
    print_string(4, 0, "L3 Cache:   N/A             | Testing:");
    print_string(5, 0, "Memory  :   N/A             | Pattern:");
    print_string(7, 0, "CPU:                      SMP: N/A        | Time:           Status: Init.");
    print_string(8, 0, "Using:                                    | Pass:           Errors:");
    if (ecc_polling_active) print_string(8, 57, "Err:        ECC:");

    for (int c = 0; c < 80; c++) {
        put_char(6, c, 0xC4);
        put_char(9, c, 0xC4);
    }
    for (int r = 0; r <= 5; r++) put_char(r, 28, 0xB3);
    for (int r = 7; r <= 9; r++) put_char(r, 42, 0xB3);
    put_char(6, 28, 0xC1);
    put_char(6, 42, 0xC2);
    put_char(9, 42, 0xC1);

    set_back_colour(colour_scheme.footer_back);
    set_text_colour(colour_scheme.footer_fore);
    clear_region(24, 0, 24, 79);
    print_string(24, 0, " <ESC> Exit  <F1> Configuration  <Space> Scroll Lock");
    printf_at(24, 64, DRVK_VERSION ".%s", log_source_revision);
    // Over the end of the revision: five of its digits stay visible.
    print_string(24, 64 + static_cast<int>(sizeof(DRVK_VERSION)) + 5, ".x32");
    main_colours();

    if (cpu_name != nullptr && cpu_name[0] != 0) print_string(0, 30, cpu_name);
    if (cpu_profile.tsc_rate_khz != 0)
        printf_at(1, 10, "%iMHz", static_cast<int>(cpu_profile.tsc_rate_khz / 1000));
    if (cpu_profile.ext_features & cpu_ext_feature_lm)
        print_string(4, 75, " [LM]");
    else if (cpu_profile.features & cpu_feature_pae)
        print_string(4, 75, "[PAE]");
    if (cpu_profile.l1_kb != 0) printf_at(2, 9, "%6kB", cpu_profile.l1_kb);
    if (cpu_profile.l2_kb != 0) printf_at(3, 9, "%6kB", cpu_profile.l2_kb);
    if (cpu_profile.l3_kb != 0) printf_at(4, 9, "%6kB", cpu_profile.l3_kb);
    if (cpu_profile.speed_l1 != 0) printf_at(2, 18, "%S6kB/s", cpu_profile.speed_l1);
    if (cpu_profile.speed_l2 != 0) printf_at(3, 18, "%S6kB/s", cpu_profile.speed_l2);
    if (cpu_profile.speed_l3 != 0) printf_at(4, 18, "%S6kB/s", cpu_profile.speed_l3);
    if (cpu_profile.speed_mem != 0) printf_at(5, 18, "%S6kB/s", cpu_profile.speed_mem);
    // Pages to kB, in whole MB rounded down, as the log's mem_mb, the report
    // and the "Testing:" line count them; 64-bit because 4 KB pages of more
    // than 16 GB overflow 32 bits of kB-times-four arithmetic.
    uint64_t kb = ((static_cast<uint64_t>(total_pages) * 4) >> 10) << 10;
    printf_at(5, 9, "%6kB", static_cast<uint32_t>(kb > 0xFFFFFFFFu ? 0xFFFFFC00u : kb));

    msg_row = 12;
}

void display_cpu_line() {
    clear_region(7, 31, 7, 41);
    if (num_active > 1) {
        static constexpr const char* mode_names[3] = {"PAR", "SEQ", "RR "};
        int mode = cpu_seq_mode >= 0 && cpu_seq_mode <= 2 ? cpu_seq_mode : 0;
        printf_at(7, 31, "%uT (%s)", static_cast<uint32_t>(num_active), mode_names[mode]);
    } else {
        print_string(7, 31, "Disabled");
    }

    cpu_profile_record& p = cpu_profile;
    int n = cpus_found > 0 ? cpus_found : 1;
    bool htt = (p.features & cpu_feature_htt) != 0;
    if (p.cores <= 0) {
        p.cores = p.threads = n;
        if (htt && n > 1 && n % 2 == 0) p.cores = n / 2;
    }
    int packages = 1;
    if (p.threads > 0 && p.threads < n && n % p.threads == 0) packages = n / p.threads;

    clear_region(7, 5, 7, 25);
    if (p.hybrid) {
        if (p.pcores > 1) {
            if (htt && p.threads_per_core > 1 && p.pcores == p.threads - p.ecores) p.pcores /= 2;
            printf_at(7, 5, "%uP+%uE-Cores (%uT)", static_cast<uint32_t>(p.pcores),
                      static_cast<uint32_t>(p.ecores), static_cast<uint32_t>(p.threads));
        } else {
            printf_at(7, 5, "%u Threads (Hybrid)", static_cast<uint32_t>(p.threads));
        }
    } else if (packages > 1) {
        printf_at(7, 5, "%uS / %uC / %uT", static_cast<uint32_t>(packages),
                  static_cast<uint32_t>(p.cores * packages), static_cast<uint32_t>(p.threads * packages));
    } else if (p.threads <= 99) {
        printf_at(7, 5, "%u Cores %u Threads", static_cast<uint32_t>(p.cores), static_cast<uint32_t>(p.threads));
    } else {
        printf_at(7, 5, "%u Cores (%uT)", static_cast<uint32_t>(p.cores), static_cast<uint32_t>(p.threads));
    }
}

void display_memory_info() {
    dmi_show_board_name();
    int info_rows = spd_scan_and_show();
    if (info_rows == 0) {
        dmi_show_memory();
        info_rows = static_cast<int>(dmi_memory_group_count < 8 ? dmi_memory_group_count : 8);
    }
    // Messages go below the memory information and above the board name
    // (row 23), never over either.
    if (info_rows > 0) {
        msg_top_row = info_rows < 9 ? 13 + info_rows : 22;
        msg_bottom_row = 22;
        msg_row = msg_top_row - 1;
    }

    const char* half = "";
    if (imc_timings.speed != 0) {
        const imc_timings_record& t = imc_timings;
        half = t.tCL_half ? ".5" : "";
        const char* type = t.type_name != nullptr ? t.type_name : "";
        print_string(8, 0, "IMC: ");
        if (type[0] != 0 && type[1] != 0 && type[2] != 0 && type[3] == '5')
            printf_at(8, 5, "%s-%u / CAS %u%s-%u-%u-%u", type, t.speed, t.tCL, half, t.tRCD, t.tRP, t.tRAS);
        else
            printf_at(8, 5, "%uMHz (%s-%u) CAS %u%s-%u-%u-%u", t.speed / 2, type, t.speed, t.tCL, half,
                      t.tRCD, t.tRP, t.tRAS);
        timing_line = 2;
    } else if (spd_summary.speed != 0 && spd_summary.tCL != 0) {
        const spd_summary_record& s = spd_summary;
        half = s.tCL_half ? ".5" : "";
        print_string(8, 0, "RAM: ");
        if (s.speed <= 166)
            printf_at(8, 5, "%uMHz (%s PC%u) CAS %u-%u-%u-%u", s.speed, s.type_name, s.speed, s.tCL, s.tRCD,
                      s.tRP, s.tRAS);
        else
            printf_at(8, 5, "%uMHz (%s-%u) CAS %u%s-%u-%u-%u", s.speed / 2, s.type_name, s.speed, s.tCL, half,
                      s.tRCD, s.tRP, s.tRAS);
        timing_line = 1;
    } else {
        timing_line = 0;
    }
}

bool display_cpu_temperature(int t) {
    if (t == temp_invalid) return false;
    if (cpu_temp_max == temp_invalid || t > cpu_temp_max) cpu_temp_max = t;
    clear_region(1, 18, 1, 27);
    int col = 25 - (temp_digits(t) + temp_digits(cpu_temp_max) + 1);
    printf_at(1, col, "%i/%i%cC", t, cpu_temp_max, degree_sign);
    return true;
}

void display_temperatures() {
    if (cpu_temp_shown && !display_cpu_temperature(cpu_temp_read())) {
        // Never readable: hide it for the rest of the run. Readable before:
        // the last value stays.
        if (cpu_temp_max == temp_invalid) cpu_temp_shown = false;
        return;
    }
    if (ram_temp_shown && dmi_memory_type == dmi_type_ddr5 && !contains(cpu_profile.vendor, "Loongson")) {
        for (const spd_slot_info_record& s : spd_slot_info) {
            if (!s.present || !s.ddr5_hub) continue;
            int t = ram_temp_read(s.slot);
            if (t != temp_invalid) printf_at(13 + s.order, 76, "%i%cC", t, degree_sign);
        }
    }
}

void display_test_start_screen() {
    if (!trace_enabled && !memory_info_enabled) {
        clear_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
        msg_row = status_layout::lower_first_row + 1;
    }
    clear_region(7, 49, 7, 57);
    if (ecc_polling_active) {
        clear_region(8, 49, 8, 53);
        clear_region(8, 61, 8, 68);
        clear_region(8, 74, 8, 79);
    } else {
        clear_region(8, 49, 8, 59);
        clear_region(8, 68, 8, 79);
    }
    print_string(status_layout::pass_count.row, status_layout::pass_count.col, "0");
    tests_started = 0;
    display_time_left_clear();
    errors_total = 0;
    display_errors();

    uint32_t khz = cpu_profile.tsc_rate_khz;
    if (khz != 0) {
        start_tsc = platform::rdtsc();
        next_spin_tsc = start_tsc + static_cast<uint64_t>(khz) * 100;
    }
    last_second = -1;
    second_done = false;
    put_char(7, 77, '-');
    print_string(status_layout::run_status.row, status_layout::run_status.col, "Testing");
    if (console_enabled) serial_mirror_region(0, 0, 24, 79);
}

void display_pass_start() {
    clear_region(1, 39, 1, 79);
    printf_at(1, 34, "%3i", 0);
    // The first pass runs a third of each test's iterations: a quick look
    // before the full passes. Beside the pass count, where the ECC counters
    // leave room.
    if (!ecc_polling_active) print_string(8, 54, pass_counter == 0 ? "quick" : "     ");
    pass_bar_len = 0;
    __atomic_store_n(&pass_ticks, 0, __ATOMIC_SEQ_CST);
    pass_start_tsc = platform::rdtsc();
    display_time_left_clear();
}

void display_test_start() {
    clear_region(2, 39, 3, 79);
    clear_region(status_layout::test_detail.row, status_layout::test_detail.col, status_layout::test_detail.row,
                 status_layout::test_detail.last_col);
    clear_region(status_layout::pattern.row, status_layout::pattern.col, status_layout::pattern.row,
                 status_layout::pattern.last_col);
    clear_region(3, 36, 3, 37);
    printf_at(2, 34, "%3i", 0);
    int test = current_test >= 0 && current_test < num_tests ? current_test : 0;
    printf_at(3, 36, "%-2i", test);
    print_string(3, 39, test_table[test].name);
    test_bar_len = 0;
    __atomic_store_n(&test_ticks, 0, __ATOMIC_SEQ_CST);
    if (tests_started < 2) tests_started++;
}

void display_errors() {
    if (ecc_polling_active) {
        print_count(8, 62, errors_total, 7);
        print_count(8, 74, corrected_ecc_total, 6);
    } else {
        print_count(8, 68, errors_total, 12);
    }
}

void display_banner(bool pass) {
    if (!big_status || banner_shown) return;
    save_screen_area(banner_row0, banner_col0, banner_row1, banner_col1, banner_saved);
    set_back_colour(colour_scheme.banner_back);
    set_text_colour(pass ? colour_green : colour_red);
    clear_region(banner_row0, banner_col0, banner_row1, banner_col1);
    const char* const* rows = pass ? pass_rows : fail_rows;
    for (int i = 0; i < 7; i++) print_string(13 + i, 23, rows[i]);
    // A pass that skipped memory it could not map passed only in part.
    print_string(20, 23, "                                    ");
    if (pass && pass_untested_pages != 0)
        printf_at(20, 24, "PASS (partial): %u MB not tested", pages_to_mb_up(pass_untested_pages));
    print_string(21, 23, "Press any key to remove this banner ");
    main_colours();
    banner_shown = true;
    banner_pass = pass;
    // What the banner covers of the diagnosis block is drawn again once
    // it goes.
    diagnosis_mark_stale();
}

bool banner_up() { return banner_shown; }

void display_banner_note(int row, const char* text) {
    if (!banner_shown || (row != 21 && row != 22)) return;
    set_back_colour(colour_scheme.banner_back);
    set_text_colour(banner_pass ? colour_green : colour_red);
    clear_region(row, banner_col0 + 1, row, banner_col1 - 1);
    int len = static_cast<int>(str_len(text));
    if (len > banner_col1 - banner_col0 - 1) len = banner_col1 - banner_col0 - 1;
    char line[44];
    for (int i = 0; i < len; i++) line[i] = text[i];
    line[len] = 0;
    print_string(row, (banner_col0 + banner_col1 + 1 - len) / 2, line);
    main_colours();
    if (console_enabled) serial_mirror_region(row, banner_col0, row, banner_col1);
}

namespace {

// "earlier run had N errors" (runs, when more than one ended in a restart).
void earlier_runs_text(char* text, uint32_t size) {
    format_to_buffer(text, size, "earlier run%s had %u errors", earlier_run_count > 1 ? "s" : "",
                     static_cast<uint32_t>(earlier_errors_total));
}

}  // namespace

void display_time_left_clear() {
    if (!time_left_shown) return;
    for (int c = time_left_col0; c < 80; c++) put_char(time_left_row, c, 0xC4);
    time_left_shown = false;
}

void display_earlier_runs() {
    if (earlier_run_count == 0) return;
    // On the frame line under the run's counters, where no message reaches.
    for (int c = 43; c < 80; c++) put_char(9, c, 0xC4);
    char text[40];
    earlier_runs_text(text, sizeof text);
    printf_at(9, 44, " %s ", text);
    if (console_enabled) serial_mirror_region(9, 0, 9, 79);
}

void display_earlier_runs_banner_line() {
    if (!banner_shown || earlier_errors_total == 0) return;
    char text[40];
    earlier_runs_text(text, sizeof text);
    set_back_colour(colour_scheme.banner_back);
    set_text_colour(colour_red);
    clear_region(20, banner_col0 + 1, 20, banner_col1 - 1);
    const int len = static_cast<int>(str_len(text));
    print_string(20, (banner_col0 + banner_col1 + 1 - len) / 2, text);
    main_colours();
}

void display_diagnosis_line() {
    if (!banner_shown) return;
    char text[43];
    diagnosis_banner_text(text, sizeof text);
    if (text[0] == 0) return;
    set_back_colour(colour_scheme.banner_back);
    set_text_colour(colour_red);
    clear_region(20, banner_col0 + 1, 20, banner_col1 - 1);
    int len = static_cast<int>(str_len(text));
    print_string(20, (banner_col0 + banner_col1 + 1 - len) / 2, text);
    main_colours();
}

void remove_banner() {
    if (!banner_shown) return;
    restore_screen_area(banner_row0, banner_col0, banner_row1, banner_col1, banner_saved);
    banner_shown = false;
}

void set_scroll_lock(bool on) {
    scroll_lock = on;
    set_text_colour(colour_scheme.footer_fore);
    print_string(24, 48, on ? "unlock" : "lock  ");
    set_text_colour(colour_scheme.main_fore);
}

void toggle_scroll_lock() { set_scroll_lock(!scroll_lock); }

int msg_top_row = 12, msg_bottom_row = 23;

int next_message_row() {
    // Whoever clears the lower area sets msg_row back to its top: the rows
    // the memory information kept are gone with it.
    if (msg_row + 1 < msg_top_row) {
        msg_top_row = 12;
        msg_bottom_row = 23;
    }
    if (msg_row < msg_bottom_row) return ++msg_row;
    if (scroll_lock && my_cpu_number() == lead_cpu) {
        uint8_t saved = text_attr;
        // The hint covers the footer's right end (the version text); it is
        // put back as it was once the step is taken.
        uint16_t footer[24];
        save_screen_area(24, 56, 24, 79, footer);
        set_text_colour(colour_scheme.footer_fore);
        print_string(24, 56, "<Enter> Single step     ");
        // The trace lines before this point were written to the screen
        // only; a serial terminal must show the same screen that waits.
        if (console_enabled) serial_mirror_region(0, 0, 24, 79);
        single_step_wait = true;
        key_wait waiting;
        while (single_step_wait && scroll_lock) {
            poll_keys();
            udelay(1000);
        }
        single_step_wait = false;
        restore_screen_area(24, 56, 24, 79, footer);
        text_attr = saved;
    }
    // Rows 10 and 11 hold the headings of the area and stay, and so do the
    // rows of the memory information.
    if (msg_top_row < msg_bottom_row) scroll_region_up(msg_top_row, 0, msg_bottom_row, 79);
    msg_row = msg_bottom_row;
    return msg_bottom_row;
}

void display_message(int cpu, const char* format, ...) {
    lock_acquire(report_lock);
    lock_acquire(screen_lock);
    // The banner stays whole: the message goes into the area beneath it,
    // and the banner is drawn again over it.
    const bool banner = banner_shown;
    if (banner) {
        save_screen_area(banner_row0, banner_col0, banner_row1, banner_col1, banner_cells);
        restore_screen_area(banner_row0, banner_col0, banner_row1, banner_col1, banner_saved);
    }
    int row = next_message_row();
    clear_region(row, 0, row, 79);
    // The CPU column belongs to the trace, under its "CPU" heading; in front
    // of any other message a bare number would mean nothing.
    if (trace_enabled) printf_at(row, 0, "%2i", cpu);
    va_list_t args;
    drvk_va_start(args, format);
    vprintf_at(row, 4, format, args);
    drvk_va_end(args);
    if (banner) {
        save_screen_area(banner_row0, banner_col0, banner_row1, banner_col1, banner_saved);
        restore_screen_area(banner_row0, banner_col0, banner_row1, banner_col1, banner_cells);
    }
    lock_release(screen_lock);
    lock_release(report_lock);
}

void poll_keys() { run_on_big_stack(handle_key_elsewhere); }

void progress_tick(int cpu) {
    test_barrier_wait();
    if (cpu == lead_cpu) {
        run_on_big_stack(handle_key_at_tick);
        refresh_errors();
    }
    test_barrier_wait();
    if (cpu != lead_cpu) return;

    // Other processors are testing again and may be drawing an error report.
    lock_acquire(screen_lock);
    __atomic_add_fetch(&pass_ticks, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&test_ticks, 1, __ATOMIC_SEQ_CST);
    update_progress();

    int seconds = 0;
    uint32_t khz = cpu_profile.tsc_rate_khz;
    if (khz != 0) {
        uint64_t now = platform::rdtsc();
        uint64_t elapsed = now > start_tsc ? (now - start_tsc) / (static_cast<uint64_t>(khz) * 1000) : 0;
        seconds = elapsed > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(elapsed);
        printf_at(7, 50, "%2i:%02i:%02i", seconds / 3600, (seconds / 60) % 60, seconds % 60);
        if (now >= next_spin_tsc) {
            next_spin_tsc += static_cast<uint64_t>(khz) * 100;
            advance_spinner();
        }
    } else {
        advance_spinner();
    }
    lock_release(screen_lock);

    // A new second is noticed before the work is looked at, so the work runs
    // exactly once in each second, at its first tick (noticing it afterwards
    // would run it a second time whenever a second had a single tick before).
    if (seconds != last_second) {
        last_second = seconds;
        second_done = false;
    }
    // Without a clock the seconds never advance and the once-a-second work
    // would stop after the first tick; the canary check is cheap, so it then
    // runs at every tick rather than never again.
    if (!second_done || khz == 0) check_stack_canaries();
    if (!second_done) {
        lock_acquire(screen_lock);
        update_escape_notice();
        imc_poll_ecc();
        display_temperatures();
        update_time_left(khz != 0 ? platform::rdtsc() : 0, khz);
        int interval = serial_refresh_interval > 0 ? serial_refresh_interval : 1;
        if (console_enabled && seconds % interval == 0) {
            serial_mirror_region(1, 34, 5, 79);
            serial_mirror_region(time_left_row, time_left_col0, time_left_row, 79);
            serial_mirror_region(7, 0, 8, 79);
            if (cpu_temp_shown) serial_mirror_region(1, 16, 1, 26);
            if (serial_error_area_due) {
                serial_error_area_due = false;
                serial_mirror_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
            }
        }
        lock_release(screen_lock);
        second_done = true;
    }
}
